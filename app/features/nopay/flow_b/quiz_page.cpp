/*
 * Runs the quiz page: it takes taps, moves between question steps and the result, and builds the
 * maps the page draws from. Each answer is stored first, then the next step is worked out from the
 * answers as they now stand, and the page moves on after a short pause. The measurement may arrive
 * at any point; until it does the result shows as measuring, and from then on each view builds the
 * plan afresh from answers and measurement. Every way out goes through submit(), which hands one
 * plan to the session and then closes the page. The session must therefore be in place before any
 * step is shown.
 */
#include "app/features/nopay/flow_b/quiz_page.h"

#include <QTimer>
#include <algorithm>

#include "app/features/nopay/flow_b/quiz_components.h"
#include "app/features/nopay/flow_b/quiz_country_sheet.h"
#include "app/features/nopay/flow_bc/bc_tr.h"
#include "app/features/nopay/price/nopay_price.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/utils/link_pages.h"
#include "app/utils/qml_urls.h"

namespace tolvan::nopay {

namespace {

// How long a chosen card stays visible before the next step.
constexpr int kAnswerPauseMs = 160;
// The result comes after question numbers 1 to 4. Those numbers are names, not positions: question
// 4 is asked before 2 and 3.
constexpr int kResult = 5;

using screen_text::b;

// The flag starts out empty so that every card has the same keys; a card that needs one overwrites
// it.
QVariantMap option(const char* key, const char* icon, QString title, QString sub,
                   const QString& value, bool selected, QString badge = {}) {
  return {{"key", QString::fromLatin1(key)}, {"icon", QString::fromLatin1(icon)},
          {"title", std::move(title)},      {"sub", std::move(sub)},
          {"value", value},                 {"selected", selected},
          {"badge", std::move(badge)},      {"flag", QString()}};
}

QVariantMap schemeLine(QStringList labels, bool direct) {
  return {{"labels", labels}, {"direct", direct}};
}

// Accepts a word only if it belongs to one of the listed values. Callers leave out "skipped" and
// "not_asked", so a tap can never set those.
template <typename E>
std::optional<E> wireValue(const QString& word, std::initializer_list<E> values) {
  for (E v : values)
    if (wireWord(v) == word) return v;
  return std::nullopt;
}

}  // namespace

// With the entry in the user's own country and a direct country known, the order is 1, 4, 2, 3,
// and a yes to question 4 shortens it to 1, 4, 3. Question 2 drops out because that yes already
// settles it. With neither known it is 1, 3.
std::vector<int> nopayQuizAskOrder(const NopayQuizStarted& start, const NopayQuizAnswers& answers) {
  std::vector<int> order{1};
  if (start.entryHome()) order.push_back(4);
  if (!start.directCountry.isEmpty() && answers.entry != NopayQuizEntry::yes) order.push_back(2);
  order.push_back(3);
  return order;
}

// What is possible comes before what was chosen: if no pair can be had, an earlier pair choice is
// ignored. A choice made on the result then outranks the entry answer.
bool nopayQuizPairMode(const std::optional<NopayB5Plan>& plan, const NopayQuizAnswers& answers,
                       std::optional<bool> pairChoice) {
  if (!plan) return false;
  if (!plan->pairPossible) return !plan->top.has_value();
  if (pairChoice) return *pairChoice;
  return answers.entry == NopayQuizEntry::yes || plan->pairOnly;
}

NopayQuizPageState::NopayQuizPageState(QObject* parent) : QObject(parent) {}

NopayQuizPageState::~NopayQuizPageState() {
  *alive_ = false;
}

void NopayQuizPageState::start(QQuickItem* page, QObject* engine, const QVariant& session) {
  // A set engine marks the page as started, so a repeated call does not listen or log twice.
  if (engine_) return;
  page_ = page;
  engine_ = &nopayEngineOf(engine);
  session_ = session.value<std::shared_ptr<NopayQuizSession>>();
  // Later code uses session_ without a null check, so a missing session is replaced by a fresh
  // one.
  if (!session_) session_ = std::make_shared<NopayQuizSession>();
  // Takes a measurement that is already there at once, so the first view need not wait for the
  // listener.
  measure_ = session_->measure;
  async::detach(listenForMeasure(session_->measureSignal()));
  Q_EMIT changed();
  after(step_);
}

// The signal is taken by value, which keeps it alive while this waits. Nothing of the page may be
// touched after the wait until the weak pointer has been checked, since the page can close before
// the measurement comes.
async::Task<> NopayQuizPageState::listenForMeasure(
    std::shared_ptr<NopayQuizSession::Measured> measured) {
  const std::weak_ptr<bool> alive = alive_;
  std::optional<NopayQuizMeasure> value = co_await *measured;
  if (alive.expired()) co_return;
  measure_ = std::move(value);
  Q_EMIT changed();
}

// Created on first use because it needs the engine's sink, so it must not be called before start()
// has set the engine.
NopayBcEvents& NopayQuizPageState::log() {
  if (!log_) log_ = std::make_unique<NopayBcEvents>(engine_->sink());
  return *log_;
}

NopayQuizStarted NopayQuizPageState::start() const {
  // Without a start record the empty one has no entry or direct country, which leaves just
  // questions 1 and 3.
  return session_ && session_->started ? *session_->started : NopayQuizStarted{};
}

std::vector<int> NopayQuizPageState::order() const {
  return nopayQuizAskOrder(start(), answers_);
}

// Reads the order from the current answers, so callers must store the new answer first. After
// question 4, a yes leads to 3, while a no leads to 2 if a direct country is known. A question
// that is last, or no longer in the order, leads to the result.
int NopayQuizPageState::next(int question) const {
  const std::vector<int> o = order();
  const auto at = std::find(o.begin(), o.end(), question);
  if (at == o.end() || at + 1 == o.end()) return kResult;
  return *(at + 1);
}

// Time the current step has been on screen, from the mark shown() sets on the session's clock.
std::int64_t NopayQuizPageState::sinceShown() const {
  return session_->elapsedMs() - shownAtMs_;
}

void NopayQuizPageState::goTo(int step) {
  step_ = step;
  Q_EMIT changed();
  after(step);
}

// Screen events follow the frame that shows the step.
void NopayQuizPageState::after(int step) {
  QTimer::singleShot(0, this, [this, step] {
    // The step may have changed before the timer fires, and a step already left must not be logged
    // as shown.
    if (step_ == step) shown();
  });
}

void NopayQuizPageState::shown() {
  if (!page_ || !engine_) return;
  // Restarts the answer time for each step, including a return to an earlier question.
  shownAtMs_ = session_->elapsedMs();
  // Indexed by step, so the order must follow the question numbers; index 0 is a filler because
  // steps start at 1.
  static const char* const screens[] = {"", "B2", "B3", "B4", "B2e", "B5"};
  if (step_ == kResult) {
    log().screen(QStringLiteral("B5"),
                 measure_ ? std::nullopt : std::optional<QString>(QStringLiteral("measuring")));
    // The result is not a question, so it must not reach quizShown below.
    return;
  }
  log().screen(QString::fromLatin1(screens[step_]));
  log().quizShown(step_);
}

void NopayQuizPageState::answer(int question, const QString& value) {
  // A tap from a card of a step already left is ignored, as is any tap after the plan went out.
  if (submitted_ || !engine_ || question != step_) return;
  const NopayQuizStarted s = start();
  int following = 0;
  switch (question) {
    case 1: {
      const auto purpose = wireValue(value, {NopayQuizPurpose::foreignAny,
                                             NopayQuizPurpose::country, NopayQuizPurpose::speed});
      if (!purpose) return;
      if (*purpose == NopayQuizPurpose::country) {
        // A country needs a second choice, so nothing is stored or logged here; pickCountry does
        // both once a country is chosen.
        async::detach(pickCountry());
        return;
      }
      // Starts from fresh answers and carries over just the direct and network ones. The old
      // country, its name and the entry answer go, so the entry question counts as not asked
      // again.
      NopayQuizAnswers a;
      a.purpose = purpose;
      a.direct = answers_.direct;
      a.net = answers_.net;
      answers_ = a;
      log().quizAnswered(1, answers_.purposeWire(), sinceShown());
      following = next(1);
      break;
    }
    case 2: {
      const auto direct = wireValue(value, {NopayQuizDirect::yes, NopayQuizDirect::no});
      if (!direct) return;
      answers_.direct = *direct;
      log().quizAnswered(2, value, sinceShown());
      log().ruDirectInQuiz(s.directCountry, *direct == NopayQuizDirect::yes);
      following = next(2);
      break;
    }
    case 3: {
      const auto net =
          wireValue(value, {NopayQuizNet::mobile, NopayQuizNet::wifi, NopayQuizNet::both});
      if (!net) return;
      answers_.net = *net;
      log().quizAnswered(3, value, sinceShown());
      // Question 3 is last in every order, so the result follows directly.
      following = kResult;
      break;
    }
    case 4: {
      const auto entry = wireValue(value, {NopayQuizEntry::yes, NopayQuizEntry::no});
      if (!entry) return;
      const bool yes = *entry == NopayQuizEntry::yes;
      answers_.entry = *entry;
      // A yes takes question 2 out of the order, so its answer is filled in here. Without a direct
      // country there is nothing to route directly and the answer stays as it was.
      if (yes && !s.directCountry.isEmpty()) answers_.direct = NopayQuizDirect::yes;
      // A pair or single choice made earlier on the result would otherwise outrank this new
      // answer.
      pairChoice_.reset();
      log().quizAnswered(4, value, sinceShown());
      log().entryInQuiz(s.entryCountry, s.entryHome(), yes);
      following = next(4);
      break;
    }
    default:
      return;
  }
  Q_EMIT changed();
  // The tapped card shows as chosen for a moment before the page moves on.
  QTimer::singleShot(kAnswerPauseMs, this, [this, question, following] {
    // The step check stops a late timer from moving a page that has already gone on, and the
    // submitted check one that is closing.
    if (page_ && !submitted_ && step_ == question) goTo(following);
  });
}

async::Task<> NopayQuizPageState::pickCountry() {
  // Keeps a second tap from opening another sheet while one is up.
  if (choosing_) co_return;
  choosing_ = true;
  const std::weak_ptr<bool> alive = alive_;
  log().screen(QStringLiteral("B2a"));
  // Before the measurement arrives, the exits listed at the start stand in, so the sheet can be
  // used without waiting.
  const std::vector<NopayQuizExit> exits = measure_ ? measure_->exits : start().exits;
  // chooseCountry, when set, replaces the real sheet; both get the country chosen before, or an
  // empty string.
  auto choosing = chooseCountry
                      ? chooseCountry(page_.data(), *engine_, exits, answers_.countryWanted.value_or(QString()))
                      : showNopayQuizCountrySheet(page_.data(), *engine_, exits,
                                                  answers_.countryWanted.value_or(QString()));
  const std::optional<NopayQuizCountry> chosen = co_await choosing;
  // The sheet can outlive the page state, so this check must come before any member is used, even
  // choosing_.
  if (alive.expired()) co_return;
  choosing_ = false;
  // A dismissed sheet leaves the earlier answers as they were.
  if (!chosen || !page_ || submitted_) co_return;
  // Worked out for the log: the exit a test would use for this country, which may lie in another
  // one.
  const std::optional<NopayQuizExit> exit = nopayTestExitFor(chosen->code, exits);
  log().countryChosen(chosen->code, exit ? std::optional<QString>(exit->country) : std::nullopt);
  answers_.purpose = NopayQuizPurpose::country;
  answers_.countryWanted = chosen->code;
  answers_.countryWantedName = chosen->name;
  log().quizAnswered(1, answers_.purposeWire(), sinceShown());
  Q_EMIT changed();
  // Must follow the stored answers, because next() reads them.
  const int following = next(1);
  QTimer::singleShot(kAnswerPauseMs, this, [this, following] {
    if (page_ && !submitted_ && step_ == 1) goTo(following);
  });
}

void NopayQuizPageState::skip() {
  if (submitted_ || !engine_) return;
  log().quizSkipped(step_);
  // Passes whether the entry question belongs to this quiz, so that it is marked as skipped even
  // when the user never got that far.
  answers_ = nopaySkippedAnswers(answers_, step_, start().entryHome());
  submit(false, true);
}

void NopayQuizPageState::back() {
  // On a question, going back means leaving the quiz with the automatic choice, not returning to
  // the question before. From the result it returns to the last question asked.
  if (step_ != kResult) {
    skip();
    return;
  }
  goTo(order().back());
}

void NopayQuizPageState::change() {
  // Goes back to the first question with all answers kept, so the cards show the earlier choices.
  if (step_ == kResult && !submitted_) goTo(1);
}

void NopayQuizPageState::choosePair(bool pair) {
  if (step_ != kResult || submitted_) return;
  pairChoice_ = pair;
  Q_EMIT changed();
}

// Does nothing while the measurement is missing, since there is no plan yet. The mode is worked
// out as resultView() does it, so what is sent matches the card shown as chosen.
void NopayQuizPageState::go() {
  const std::optional<NopayB5Plan> p = plan();
  if (step_ != kResult || !p) return;
  submit(nopayQuizPairMode(p, answers_, pairChoice_), false);
}

void NopayQuizPageState::submit(bool pair, bool skipped) {
  if (submitted_ || !engine_) return;
  // Set before anything else, so that a second tap or a pending timer cannot send another plan or
  // move the page.
  submitted_ = true;
  // Stored before the plan goes out, so the answers are there for whoever was waiting on it.
  session_->answers = answers_;
  if (skipped || !measure_) {
    session_->submit(nopaySkipPlan(answers_, measure_));
  } else {
    const NopayB5Plan p = nopayPlanB5(answers_, *measure_);
    // A pair must be possible to be taken, and without a single exit the mode is pair whatever was
    // asked.
    const bool mode = (pair && p.pairPossible) || !p.top;
    // The second value is true for a single exit, or for a pair when nothing else was available;
    // it is false for a pair taken while a single exit existed.
    log().planChosen(mode, mode == p.pairOnly);
    session_->submit(p.pickPlan(answers_, mode));
  }
  Q_EMIT changed();
  // Comes last, so the plan is already with the session when the page's caller resumes. The true
  // is what showNopayQuizPage returns.
  NopayRoutes::pop(page_.data(), true);
}

// Built anew on each call, so changed answers reorder the exits without another measurement.
std::optional<NopayB5Plan> NopayQuizPageState::plan() const {
  if (!measure_) return std::nullopt;
  return nopayPlanB5(answers_, *measure_);
}

QVariantMap NopayQuizPageState::view() const {
  // The page may ask for its view before start() has run; the builders below need the engine.
  if (!engine_) return {};
  QVariantMap v = step_ == kResult ? resultView() : questionView();
  const NopayQuizStarted s = start();
  v.insert("step", step_);
  v.insert("header", b("quiz_header"));
  v.insert("skipLabel", b("quiz_skip_auto"));
  v.insert("countryCode", s.homeCountry);
  v.insert("countryChip", s.homeCountryName.isEmpty()
                              ? b("quiz_country_unknown")
                              : b("quiz_country", {{"country", s.homeCountryName}}));
  return v;
}

QVariantMap NopayQuizPageState::questionView() const {
  const NopayQuizStarted s = start();
  const std::vector<int> o = order();
  // The dots show the place in the order, not the question number: question 4 in 1, 4, 2, 3 is
  // shown as 2 of 4. The total can change once question 4 is answered.
  const auto at = std::find(o.begin(), o.end(), step_);
  const int index = at == o.end() ? 0 : int(at - o.begin());
  QVariantMap v{{"dotCount", int(o.size())},
                {"dotIndex", index},
                {"dotsLabel", b("quiz_progress", {{"n", QString::number(index + 1)},
                                                  {"total", QString::number(o.size())}})}};
  QVariantList options, schemes, benefits;
  QString title, sub, footer, nowIcon, nowText;
  switch (step_) {
    case 1: {
      // False for every card until a purpose is set, so a new quiz shows nothing chosen.
      const auto is = [&](NopayQuizPurpose p) { return answers_.purpose == p; };
      title = b("q1_title");
      sub = b("q1_sub");
      options << option("nopay-q1-foreign", "globe", b("q1_foreign"), b("q1_foreign_sub"),
                        "foreign_any", is(NopayQuizPurpose::foreignAny));
      options << option("nopay-q1-country", "flag", b("q1_country"),
                        is(NopayQuizPurpose::country) && !answers_.countryWantedName.isEmpty()
                            ? answers_.countryWantedName
                            : b("q1_country_sub"),
                        "country", is(NopayQuizPurpose::country));
      options << option("nopay-q1-speed", "bolt", b("q1_speed"), b("q1_speed_sub"), "speed",
                        is(NopayQuizPurpose::speed));
      break;
    }
    case 2: {
      // Russia has its own wording; any other country is named in the title.
      const bool ru = s.directCountry.toUpper() == QLatin1String("RU");
      title = ru ? b("q2_title_ru") : b("q2_title", {{"country", s.directCountryName}});
      sub = ru ? b("q2_sub_ru") : b("q2_sub");
      options << option("nopay-q2-yes", "bank", b("q2_yes"), ru ? b("q2_yes_sub_ru") : b("q2_yes_sub"),
                        "yes", answers_.direct == NopayQuizDirect::yes, npTr("recommended"));
      options << option("nopay-q2-no", "vpn_lock", b("q2_no"), ru ? b("q2_no_sub_ru") : b("q2_no_sub"),
                        "no", answers_.direct == NopayQuizDirect::no);
      schemes << schemeLine({b("scheme_you"), b("scheme_vpn"), b("scheme_foreign")}, false);
      schemes << schemeLine(
          {b("scheme_you"), b("scheme_direct"), ru ? b("scheme_local_ru") : b("scheme_local")}, true);
      break;
    }
    case 3: {
      title = b("q3_title");
      sub = b("q3_sub");
      options << option("nopay-q3-mobile", "cellular", b("q3_mobile"), b("q3_mobile_sub"), "mobile",
                        answers_.net == NopayQuizNet::mobile);
      options << option("nopay-q3-wifi", "wifi", b("q3_wifi"), b("q3_wifi_sub"), "wifi",
                        answers_.net == NopayQuizNet::wifi);
      options << option("nopay-q3-both", "swap", b("q3_both"), b("q3_both_sub"), "both",
                        answers_.net == NopayQuizNet::both);
      // For any other network value the note about the current connection stays empty.
      if (s.network == QLatin1String("cellular") || s.network == QLatin1String("wifi")) {
        nowIcon = s.network == QLatin1String("wifi") ? "wifi" : "cellular";
        nowText = s.network == QLatin1String("wifi") ? b("q3_now_wifi") : b("q3_now_cellular");
      }
      break;
    }
    case 4: {
      const bool homeRu = s.homeCountry.toUpper() == QLatin1String("RU");
      title = homeRu ? b("qe_title_ru") : b("qe_title");
      sub = b("qe_sub");
      // The gain of direct access is listed just when there is a direct country to reach.
      if (!s.directCountry.isEmpty())
        benefits << QVariantMap{{"icon", "bank"},
                                {"title", homeRu ? b("qe_b_direct_ru") : b("qe_b_direct")},
                                {"text", homeRu ? b("qe_b_direct_ru_text") : b("qe_b_direct_text")}};
      benefits << QVariantMap{{"icon", "bolt"}, {"title", b("qe_b_speed")}, {"text", b("qe_b_speed_text")}};
      benefits << QVariantMap{{"icon", "shield"}, {"title", b("qe_b_blocks")}, {"text", b("qe_b_blocks_text")}};
      const NopayHomeView hv = engine_->view();
      // A price can be missing because none are loaded or because this one is unknown. Either way
      // the card falls back to a text without a figure.
      const auto price = [&](bool pair) -> std::optional<QString> {
        if (!hv.prices) return std::nullopt;
        return pair ? hv.prices->inputs().pairPrice() : hv.prices->inputs().onePrice();
      };
      QString place = s.entryCountryName;
      if (!s.entryCity.isEmpty()) place += QStringLiteral(" · ") + s.entryCity;
      const auto pairPrice = price(true), onePrice = price(false);
      QVariantMap yes = option("nopay-qe-yes", "alt_route", b("qe_yes", {{"place", place}}),
                               pairPrice ? b("qe_yes_price", {{"price", *pairPrice}})
                                         : b("qe_yes_price_unknown"),
                               "yes", answers_.entry == NopayQuizEntry::yes, b("qe_badge_split"));
      // Replaces the empty flag that option() put in.
      yes.insert("flag", s.entryCountry);
      options << yes;
      options << option("nopay-qe-no", "shield", b("qe_no"),
                        onePrice ? b("qe_no_price", {{"price", *onePrice}}) : b("qe_no_sub"), "no",
                        answers_.entry == NopayQuizEntry::no);
      footer = b("qe_footer");
      break;
    }
    default:
      break;
  }
  v.insert("title", title);
  v.insert("sub", sub);
  v.insert("options", options);
  v.insert("schemes", schemes);
  v.insert("benefits", benefits);
  v.insert("footer", footer);
  v.insert("nowIcon", nowIcon);
  v.insert("nowText", nowText);
  return v;
}

QVariantMap NopayQuizPageState::resultView() const {
  const NopayQuizStarted s = start();
  const NopayHomeView hv = engine_->view();
  const std::optional<NopayB5Plan> p = plan();
  const bool entryYes = answers_.entry == NopayQuizEntry::yes;
  // The same rule go() uses, so picture, cards and submitted plan agree.
  const bool pair = nopayQuizPairMode(p, answers_, pairChoice_);
  QVariantMap v{{"title", b("b5_title")},
                {"chips", nopayAnswerChips(answers_, s.directCountryName, s.entryCountryName)},
                {"changeLabel", b("b5_change")},
                {"measuring", !p.has_value()},
                {"goLabel", b("b5_go", {{"minutes", QString::number(s.minutes)}})},
                {"goEnabled", p.has_value()},
                {"caption", b("b5_caption")}};
  // While measuring, the page gets just the chips, labels and a disabled button; everything below
  // needs a plan.
  if (!p) return v;
  // Carries its own leading space, so a missing price leaves no gap at the end of the subtitle.
  const auto priceText = [&](bool forPair) -> QString {
    if (!hv.prices) return {};
    const auto line = forPair ? hv.prices->afterTestPair() : hv.prices->afterTestOne();
    return line ? QStringLiteral(" ") + npPrice(*line) : QString();
  };
  // The route picture.
  const std::optional<NopayQuizExit> exit = pair ? std::nullopt : p->top;
  QVariantMap scheme{{"pair", pair},
                     {"you", b("scheme_you")},
                     {"flag", exit ? exit->country : QString()},
                     {"hasFlag", exit.has_value()}};
  if (pair) {
    scheme.insert("name", p->pairPossible && measure_ ? measure_->pairExitName : QString());
    scheme.insert("ms", QString());
    scheme.insert("under", hv.entryAtHome ? b("scheme_via_entry") : b("scheme_via_entry_near"));
  } else {
    scheme.insert("name", exit ? exit->countryName : QString());
    // 0 means not measured and must not be shown as a time.
    scheme.insert("ms", exit && exit->ms > 0
                            ? QStringLiteral(" · ") + npTr("ms", {{"ms", QString::number(exit->ms)}})
                            : QString());
    scheme.insert("under", b("scheme_foreign"));
  }
  // A skipped answer still draws the direct line; just a no, or an unknown direct country, hides
  // it.
  const bool direct = answers_.direct != NopayQuizDirect::no && !s.directCountry.isEmpty();
  scheme.insert("directText", !direct ? QString()
                              : s.directCountry.toUpper() == QLatin1String("RU") ? b("b5_direct_ru")
                                                                                 : b("b5_direct"));
  v.insert("scheme", scheme);
  QVariantList strips;
  // Names both countries: the one the test will use and the one that was wanted but has no exit
  // here.
  if (p->wantedMissing && p->top)
    strips << QVariantMap{{"key", "nopay-b5-not-in-test"},
                          {"text", b("b5_not_in_test", {{"test", p->top->countryName},
                                                        {"wanted", *p->wantedMissing}})}};
  if (p->pairOnly) strips << QVariantMap{{"key", "nopay-b5-pair-blocked"}, {"text", b("b5_pair_blocked")}};
  // The user asked for the entry but no pair can be had, so the strip names the single exit used
  // in its place.
  if (entryYes && !p->pairPossible && p->top)
    strips << QVariantMap{{"key", "nopay-b5-entry-down"},
                          {"text", b("b5_entry_down", {{"country", p->top->countryName}})}};
  v.insert("strips", strips);
  // `chosen` reflects the answer to question 4 and sets wording and badge, while the highlight
  // follows `pair`, which a tap on the result can change.
  const auto pairCard = [&](bool chosen) {
    const QString badge = p->pairOnly ? npTr("recommended") : chosen ? b("b5_your_choice") : QString();
    const QString name = measure_ ? measure_->pairExitName : QString();
    return option("nopay-b5-pair", "alt_route",
                  hv.entryAtHome ? b("b5_pair", {{"country", name}}) : b("b5_pair_near", {{"country", name}}),
                  (chosen ? b("b5_pair_sub_chosen") : b("b5_pair_sub")) + priceText(true), "pair", pair,
                  badge);
  };
  QVariantList cards;
  // The pair leads if the user asked for the entry; otherwise the single exit leads and the pair
  // follows below. The two pair conditions exclude each other, so the card appears at most once.
  if (entryYes && p->pairPossible) cards << pairCard(true);
  if (p->top)
    cards << option("nopay-b5-single", "shield", b("b5_single", {{"country", p->top->countryName}}),
                    (entryYes && p->pairPossible ? b("b5_single_sub_alt") : b("b5_single_sub")) +
                        priceText(false),
                    "single", !pair, p->pairOnly || entryYes ? QString() : npTr("recommended"));
  if (!entryYes && p->pairPossible) cards << pairCard(false);
  v.insert("cards", cards);
  return v;
}

// The session travels as a shared pointer inside a variant, the type start() unpacks, so the page
// holds its own share of it.
app::PageSpec nopayQuizPage(NopayEngine& engine, std::shared_ptr<NopayQuizSession> session) {
  return {app::appQmlUrl(QStringLiteral("features/nopay/flow_b/NopayQuizPage.qml")),
          {{"engine", QVariant::fromValue<QObject*>(&engine)},
           {"session", QVariant::fromValue(std::move(session))}}};
}

async::Task<std::optional<bool>> showNopayQuizPage(app::NavigatorState* navigator,
                                                   NopayEngine& engine,
                                                   std::shared_ptr<NopayQuizSession> session) {
  // None means the page was never shown or closed without a result; a page closed by submit()
  // gives true.
  if (navigator == nullptr) co_return std::nullopt;
  auto pushed = navigator->push(app::routes::kNopayQuiz, nopayQuizPage(engine, std::move(session)));
  const QVariant result = co_await pushed;
  if (!result.isValid() || result.isNull()) co_return std::nullopt;
  co_return result.toBool();
}

}  // namespace tolvan::nopay
