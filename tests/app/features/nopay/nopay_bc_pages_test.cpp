// Flow B's quiz page with its country sheet, and the ended page of flows B
// and C, in a real offscreen window over an engine whose view each test
// sets, with a screenshot of each state. Hand-overs are checked on the quiz
// session the page was given, and every close with the events it logs.

#include <QQuickItem>
#include <QTest>

#include "app/features/nopay/flow_b/quiz_components.h"
#include "app/features/nopay/flow_b/quiz_country_sheet.h"
#include "app/features/nopay/flow_b/quiz_page.h"
#include "app/features/nopay/flow_bc/bc_tr.h"
#include "app/features/nopay/flow_bc/nopay_bc_ended_page.h"
#include "app/features/nopay/flow_c/nopay_c_checks_page.h"
#include "app/features/nopay/flow_c/nopay_c_gate_page.h"
#include "app/features/nopay/flow_c/nopay_custom_check.h"
#include "app/features/nopay/price/nopay_price.h"
#include "app/features/nopay/screens/nopay_ended_page.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/localization/translations.h"
#include "app/pages/pages_module.h"
#include "app/utils/qml_urls.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "tests/app/features/nopay/nopay_trial_fakes.h"
#include "tests/app/support/qml_view_fixture.h"
#include "tests/app/support/tab_through_list.h"

namespace tolvan::nopay {
namespace {

constexpr int kBcWait = 30'000;  // only a fault waits this long
// NOPAY_SCREENSHOT_DIR comes from the build and must expand to a string literal, since
// QStringLiteral takes nothing else.
const QString kBcShots = QStringLiteral(NOPAY_SCREENSHOT_DIR);

using BcEngine = fakes::ViewEngine;

// The braces fill NopayQuizExit by position, so a change in the order of its fields must be
// followed here. The last field stays empty.
NopayQuizExit bcExit(const char* cid, const char* code, const char* name, std::int64_t ms) {
  return {cid, code, name, ms, std::nullopt};
}

// A Russian user whose pair entry is at home and whose own sites may go direct.
NopayQuizStarted bcHomeStart() {
  NopayQuizStarted s;
  s.homeCountry = "RU";
  s.homeCountryName = "Russia";
  // A direct country brings question 2 into the quiz. Tests that want a shorter quiz set this
  // field to an empty string.
  s.directCountry = "RU";
  s.directCountryName = "Russia";
  s.network = "wifi";
  s.minutes = 15;
  s.exits = {bcExit("de1", "DE", "Germany", 0), bcExit("fi1", "FI", "Finland", 0)};
  // The entry country equals the home country, and that match is what adds question 4. A test that
  // puts NL here or clears the field gets a quiz without it.
  s.entryCountry = "RU";
  s.entryCountryName = "Russia";
  s.entryCity = "Moscow";
  return s;
}

// The one flag sets every pair field together, so a measurement can't say that a pair is available
// and name no exit for it. The single exits are independent of it: an empty list with pair true
// gives the case where the pair is the one plan left.
NopayQuizMeasure bcMeasure(std::vector<NopayQuizExit> exits, bool pair) {
  NopayQuizMeasure m;
  m.exits = std::move(exits);
  m.entryCount = pair ? 1 : 0;
  m.pairAvailable = pair;
  m.homeCountry = "RU";
  m.pairExitName = pair ? "Finland" : "";
  m.pairExitCountry = pair ? "FI" : "";
  return m;
}

// Prices are 5 for a single and 9 for a pair, in EUR. The quiz test reads the pair's price back
// from the page as "9 EUR", so a change of amount or currency here must be made there too.
std::shared_ptr<const NopayPriceStrings> bcPrices(bool homeEntry) {
  NopayPriceInputs in;
  in.hint = PriceHint::fromJson(Json{{"route", "gateway"}, {"one", "5"}, {"pair", "9"},
                                     {"currency", "EUR"}, {"trial_available", true}});
  in.storeName = "Store";
  return std::make_shared<const NopayPriceStrings>(in, homeEntry);
}

// Fixture for the tests that load real QML. The engine is a fake whose view a test sets before it
// opens a page, the events that reach the engine are read back with named(), and each close lands
// in pops. The hooks it replaces are static, so they outlive a test and have to be put back in
// TearDown.
class BcPages : public tolvan::testing::QmlViewFixture {
 protected:
  void SetUp() override {
    // Loading is asynchronous and must be finished before a page or an expectation asks for a
    // text, because the tests compare what is on screen with npTr and npBcTr results.
    async::waitFor(app::Translations::instance().initialize(QString("en")));
    app::Translations::instance().useLocale("en");
    // appQmlBase() gives a reference to shared state that SetUp overwrites, so the old value is
    // kept for TearDown.
    savedBase_ = app::appQmlBase();
    app::appQmlBase() = QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR)).toString();
    // Closing a page just records its result here and the page stays in the window. That lets a
    // test click again after the close and prove that no second result is sent. The lambda holds
    // this, so it must not stay installed after the fixture is gone.
    NopayRoutes::pop = [this](QQuickItem*, QVariant result) { pops.push_back(result); };
  }
  void TearDown() override {
    // The base tears down first, while the hooks and the QML base are still those the page was
    // opened with.
    QmlViewFixture::TearDown();
    app::appQmlBase() = savedBase_;
    NopayRoutes::pop = nopayPopOwnRoute;
    // The fakes put in these hooks capture locals of a test by reference. Left in place, they
    // would be called by a later test with dangling references.
    NopayQuizPageState::chooseCountry = nullptr;
    NopayQuizCountryState::load = nullptr;
    NopayCChecksPageState::openCustom = nullptr;
    NopayCustomCheckState::checkerFor = nullptr;
  }
  // The file name is joined to the directory with no separator, so TOLVAN_APP_QML_DIR has to end
  // in a slash. A name may start with "../" to reach the tests' own QML. The default size is tall
  // and narrow, like a phone.
  void open(const QString& file, QVariantMap properties, QSize size = {420, 1000}) {
    show(QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR) + file), size,
         [&](QQmlEngine& engine) {
           app::installPages(engine);
           // Initial properties count only if they are set before the component is created, which
           // is why this happens in the callback and not after show().
           view_->setInitialProperties(properties);
         });
    // Runs the events queued while the page was built, so that a test can look at the page right
    // after open().
    QCoreApplication::processEvents();
  }
  // The page gets a shared pointer to the same session the test keeps. The test can therefore add
  // a measurement while the page is open and read the answers and the plan afterwards.
  void openQuiz(std::shared_ptr<NopayQuizSession> session) {
    open("features/nopay/flow_b/NopayQuizPage.qml",
         {{"engine", QVariant::fromValue<QObject*>(&engine)},
          {"session", QVariant::fromValue(std::move(session))}});
  }
  // One QML page serves both flows, and flowC picks the wording, the logged screen and whether a
  // continue button is possible.
  void openEnded(const NopayEndInfo& end, bool flowC) {
    open("features/nopay/flow_bc/NopayBcEndedPage.qml",
         {{"engine", QVariant::fromValue<QObject*>(&engine)},
          {"end", nopayEndInfoVariant(end)},
          {"flowC", flowC}});
  }
  // Depth-first search for the first visible item with this object name. A name that occurs twice
  // gives the item that comes first in child order.
  QQuickItem* findShown(const QString& name) const {
    QQuickItem* found = nullptr;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      // An invisible item ends the walk for its whole subtree, so a name inside a hidden section
      // counts as not shown. Position is not looked at: an item scrolled out of the window still
      // counts.
      if (found || !item || !item->isVisible()) return;
      if (item->objectName() == name) found = item;
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(view_->contentItem());
    return found;
  }
  bool shown(const QString& name) const { return findShown(name) != nullptr; }
  // Polls while events keep running and returns as soon as the item appears, so a passing test
  // does not spend the whole timeout.
  bool waitShown(const QString& name) {
    return QTest::qWaitFor([&] { return shown(name); }, kBcWait);
  }
  // Waits for the item before the click; a plain click() is used where the item must be there
  // already or where a click is expected to do nothing. A failed ASSERT leaves just this helper,
  // and the calling test goes on with its next line.
  void tap(const QString& name) {
    ASSERT_TRUE(waitShown(name)) << name.toStdString();
    click(name);
  }
  // A missing item gives an empty string in place of a crash. An item with no text looks the same,
  // so a check against "" does not prove that the item exists.
  QString text(const QString& name) const {
    QQuickItem* item = findShown(name);
    return item ? item->property("text").toString() : QString();
  }
  // Minus one means that the row of dots is not shown, which keeps it apart from a row with a
  // count of 0.
  int dots() const {
    QQuickItem* row = findShown("nopay-quiz-dots");
    return row ? row->property("count").toInt() : -1;
  }
  // Lists names in child order, so a comparison with a QStringList checks the order of the cards
  // as well as their presence.
  QStringList visibleCards(const QString& prefix) const {
    QStringList out;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (!item || !item->isVisible()) return;
      // The button check drops items that share the prefix but are not cards, such as
      // "nopay-b5-scheme". The go button is a button too and stays in the list for the prefix
      // "nopay-b5-".
      if (item->objectName().startsWith(prefix) && item->inherits("QQuickAbstractButton"))
        out << item->objectName();
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(view_->contentItem());
    return out;
  }
  // Returns the properties of the events with this name in the order they were logged. Tests that
  // run several cases clear the recorded events in between, or the counts would add up.
  std::vector<Json> named(const char* name) const {
    std::vector<Json> out;
    for (const auto& [n, props] : engine.recorded.events)
      if (n == name) out.push_back(props);
    return out;
  }
  void shot(const QString& name) { shoot(kBcShots, name); }
  // The plan the page handed over; fails when it handed none.
  NopayPickPlan handedOver(const std::shared_ptr<NopayQuizSession>& session) {
    const auto planned = session->planSignal();
    EXPECT_TRUE(QTest::qWaitFor([&] { return planned->isCompleted(); }, kBcWait));
    // The completer goes in as a parameter, not as a capture. A coroutine keeps its parameters in
    // its own frame, while captures belong to the temporary lambda object, which is gone once this
    // statement ends.
    const std::optional<NopayPickPlan> plan = async::waitFor([](auto p) -> async::Task<std::optional<NopayPickPlan>> {
      co_return co_await *p;
    }(planned));
    EXPECT_TRUE(plan.has_value());
    // Without a plan the EXPECT above has already failed the test. The empty plan lets callers
    // read fields without touching an empty optional.
    return plan.value_or(NopayPickPlan{});
  }

  // Pages hold a plain pointer to this object. Writing engine.v sets the view for the next page to
  // open, and engine.set() is what the tests use to change it under an open one.
  BcEngine engine;
  // What each close passed on: true from the quiz, a word such as "later" from the ended page and
  // the gate.
  std::vector<QVariant> pops;
  QString savedBase_;
};

// ---- Quiz order ------------------------------------------------------------

TEST(NopayQuizAskOrder, FollowsTheEntryAtHomeTheDirectCountryAndTheEntryAnswer) {
  // Home is RU and the entry is now in NL, so the two differ and question 4 drops out, leaving 1,
  // 2, 3.
  NopayQuizStarted noEntry = bcHomeStart();
  noEntry.entryCountry = "NL";
  // A default record has no countries at all. Only the questions that need none remain: 1 and 3.
  NopayQuizStarted bare;
  // The order depends on the answers too, so it can change in the middle of a quiz: 1, 4, 2, 3
  // becomes 1, 4, 3 once the entry is answered with yes.
  NopayQuizAnswers entryYes;
  entryYes.entry = NopayQuizEntry::yes;
  NopayQuizAnswers entryNo;
  entryNo.entry = NopayQuizEntry::no;
  NopayQuizStarted noDirect = bcHomeStart();
  noDirect.directCountry = "";
  const struct {
    const char* name;
    NopayQuizStarted start;
    NopayQuizAnswers answers;
    std::vector<int> order;
  } cases[] = {
      {"entry at home and a direct country", bcHomeStart(), {}, {1, 4, 2, 3}},
      {"yes on the entry drops the direct question", bcHomeStart(), entryYes, {1, 4, 3}},
      {"no on the entry keeps it", bcHomeStart(), entryNo, {1, 4, 2, 3}},
      {"entry abroad", noEntry, {}, {1, 2, 3}},
      {"no direct country", noDirect, {}, {1, 4, 3}},
      {"no start record", bare, {}, {1, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(nopayQuizAskOrder(c.start, c.answers), c.order) << c.name;
}

// Chips follow a fixed order: purpose, entry, direct sites, network. The country names for the
// entry and the direct chip are passed in separately from the answers.
TEST(NopayQuizChips, NameThePurposeTheCountriesAndTheNetwork) {
  app::Translations::instance().useLocale("en");
  NopayQuizAnswers a;
  a.purpose = NopayQuizPurpose::country;
  a.countryWanted = "DE";
  a.countryWantedName = "Germany";
  a.entry = NopayQuizEntry::yes;
  a.direct = NopayQuizDirect::yes;
  a.net = NopayQuizNet::wifi;
  EXPECT_EQ(nopayAnswerChips(a, "Russia", "Russia"),
            (QStringList{npBcTr("chip_address", {{"country", "Germany"}}),
                         npBcTr("chip_entry", {{"country", "Russia"}}),
                         npTr("check_direct", {{"country", "Russia"}}), npBcTr("chip_wifi")}));
  // Without names the countries drop out; a skipped network adds nothing.
  a.countryWantedName = "";
  a.net = NopayQuizNet::skipped;
  // The wanted code is still DE and both yes answers are still set. Only the names are gone, so
  // the purpose falls back to its general chip and the entry and direct chips are left out.
  EXPECT_EQ(nopayAnswerChips(a, "", ""), QStringList{npTr("check_foreign")});
  // The name is still empty here, but this purpose needs none and has a chip of its own.
  a.purpose = NopayQuizPurpose::speed;
  a.net = NopayQuizNet::both;
  EXPECT_EQ(nopayAnswerChips(a, "", ""), (QStringList{npBcTr("chip_speed"), npBcTr("chip_both")}));
}

// ---- Quiz page ---------------------------------------------------------------

TEST_F(BcPages, EntryAtHomeAsksFourThenThreeAndGoHandsOverThePlan) {
  // The view has to be complete before the page opens: the entry question takes its price line
  // from these prices.
  engine.v.entryAtHome = true;
  engine.v.prices = bcPrices(true);
  auto session = std::make_shared<NopayQuizSession>();
  // The session is marked as started before the page sees it, so the page can go to question 1
  // without waiting for a start record.
  session->markStarted(bcHomeStart());
  openQuiz(session);
  ASSERT_TRUE(waitShown("nopay-q1-foreign"));
  EXPECT_EQ(dots(), 4);
  EXPECT_TRUE(shown("nopay-quiz-country-chip"));
  shot("quiz_q1");
  tap("nopay-q1-foreign");
  ASSERT_TRUE(waitShown("nopay-qe-yes"));
  // Question 4 is on screen but not answered, so the count is still for the order 1, 4, 2, 3.
  EXPECT_EQ(dots(), 4);
  EXPECT_TRUE(shown("nopay-qe-benefits"));
  EXPECT_EQ(text("nopay-qe-yes-sub"), npBcTr("qe_yes_price", {{"price", "9 EUR"}}));
  shot("quiz_q4_entry");
  tap("nopay-qe-yes");
  // Yes on the entry answers the direct question too: network comes next.
  ASSERT_TRUE(waitShown("nopay-q3-wifi"));
  // The yes has removed question 2, which leaves 1, 4, 3 and one dot fewer.
  EXPECT_EQ(dots(), 3);
  // The line about the current network follows network "wifi" in the start record, not an answer
  // of the user.
  EXPECT_EQ(text("nopay-q3-now"), npBcTr("q3_now_wifi"));
  shot("quiz_q3_network");
  tap("nopay-q3-wifi");
  // No measurement yet: the skeleton, and go does nothing.
  ASSERT_TRUE(waitShown("nopay-b5-skeleton"));
  shot("quiz_result_skeleton");
  // A click without a wait, as nothing is expected to follow. Neither a close nor a plan may come
  // out while there is no measurement to choose from.
  click("nopay-b5-go");
  EXPECT_TRUE(pops.empty());
  EXPECT_FALSE(session->planSignal()->isCompleted());
  // The measurement arrives: the pair is chosen and first.
  session->measure = bcMeasure({bcExit("de1", "DE", "Germany", 48), bcExit("fi1", "FI", "Finland", 31)}, true);
  // The measurement is stored in the session first and then announced, so whoever wakes on the
  // signal finds the same value in both places.
  session->measureSignal()->complete(session->measure);
  ASSERT_TRUE(waitShown("nopay-b5-pair"));
  EXPECT_FALSE(shown("nopay-b5-skeleton"));
  EXPECT_EQ(visibleCards("nopay-b5-"), (QStringList{"nopay-b5-pair", "nopay-b5-single", "nopay-b5-go"}));
  EXPECT_TRUE(findShown("nopay-b5-pair")->property("selected").toBool());
  EXPECT_FALSE(shown("nopay-b5-single-badge"));
  shot("quiz_result_pair_chosen");
  tap("nopay-b5-go");
  ASSERT_EQ(pops.size(), 1u);
  EXPECT_EQ(pops[0], QVariant(true));
  // The plan is read after the close. Its ru_direct is "yes" although question 2 was never asked,
  // because the yes on the entry filled it in.
  const NopayPickPlan plan = handedOver(session);
  EXPECT_TRUE(plan.pair);
  EXPECT_EQ(plan.quiz.value("entry", ""), "yes");
  EXPECT_EQ(plan.quiz.value("ru_direct", ""), "yes");
  EXPECT_EQ(plan.quiz.value("net", ""), "wifi");
  ASSERT_EQ(named("nopay_plan_chosen").size(), 1u);
  EXPECT_EQ(named("nopay_plan_chosen")[0], (Json{{"mode", "pair"}, {"recommended", false}}));
  // Screens in order, each logged once.
  QStringList screens;
  for (const Json& e : named("nopay_screen_shown"))
    screens << QString::fromStdString(e.value("screen", "") + "/" + e.value("state", ""));
  // B5 carries the state "measuring" because the result was opened with no measurement. Its
  // arrival changes the same screen and must not log B5 again.
  EXPECT_EQ(screens, (QStringList{"B2/", "B2e/", "B4/", "B5/measuring"}));
  // A second go after the hand-over changes nothing.
  click("nopay-b5-go");
  EXPECT_EQ(pops.size(), 1u);
}

// Three ways out of the quiz lead to the same end: the page closes with true, as after a finished
// quiz, and a plan marked as skipped is handed over so that a trial can still start from it.
TEST_F(BcPages, SkipsHandOverTheSkipPlan) {
  const struct {
    const char* name;
    int answersBefore;  // 0: skip on question 1; 1: on question 4
    bool measured;
    const char* how;  // "link", "close" or "back"
    const char* entry;
    const char* skippedAt;
  } cases[] = {
      {"skip link on the entry question", 1, true, "link", "skipped", "q4"},
      {"close before the measurement", 0, false, "close", "skipped", "q1"},
      {"system back on a question", 1, false, "back", "skipped", "q4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by the cases of the loop. Without clearing both records, the exact
    // counts below would fail from the second case on.
    pops.clear();
    engine.recorded.events.clear();
    auto session = std::make_shared<NopayQuizSession>();
    session->markStarted(bcHomeStart());
    // Set before the page opens, so this session has its measurement from the first question on.
    if (c.measured) session->measure = bcMeasure({bcExit("de1", "DE", "Germany", 40)}, true);
    openQuiz(session);
    ASSERT_TRUE(waitShown("nopay-q1-speed"));
    if (c.answersBefore) {
      tap("nopay-q1-speed");
      ASSERT_TRUE(waitShown("nopay-qe-no"));
    }
    if (std::string(c.how) == "link")
      tap("nopay-quiz-skip");
    else if (std::string(c.how) == "close")
      tap("nopay-quiz-close");
    else
      QTest::keyClick(view_.get(), Qt::Key_Escape);
    // Checked with no wait: the page must close within the click or key press itself.
    ASSERT_EQ(pops.size(), 1u);
    EXPECT_EQ(pops[0], QVariant(true));
    const NopayPickPlan plan = handedOver(session);
    // An entry question that was not reached counts as skipped, just like one that was shown and
    // left. The close on question 1 gives "skipped" here as well.
    EXPECT_EQ(plan.quiz.value("entry", ""), c.entry);
    EXPECT_EQ(plan.quiz.value("skipped_at", ""), c.skippedAt);
    // Leaving the quiz is not a choice of plan, so it logs nopay_quiz_skipped and no
    // nopay_plan_chosen.
    EXPECT_TRUE(named("nopay_plan_chosen").empty());
    ASSERT_EQ(named("nopay_quiz_skipped").size(), 1u);
    // With nothing measured there is no order of exits to hand over and no pair to promise.
    if (!c.measured) {
      EXPECT_TRUE(plan.orderCids.empty());
      EXPECT_FALSE(plan.pair);
    }
    ASSERT_TRUE(session->answers.has_value());
    // The answers keep the bare question number and the plan writes it with a "q": 4 here is "q4"
    // there.
    EXPECT_EQ(session->answers->skippedAt, c.answersBefore ? 4 : 1);
  }
}

TEST_F(BcPages, ResultScreenShowsEachPlan) {
  // With neither an entry at home nor a direct country the quiz is 1, 3, so the taps below go from
  // the purpose straight to the network.
  NopayQuizStarted abroad = bcHomeStart();
  abroad.entryCountry = "";
  abroad.directCountry = "";
  // Each case fixes what the measurement offers and expects the cards, the notice strip and the
  // plan. With no single exits only the pair card is left, next to a strip saying so, and go hands
  // over a pair. With a yes on the entry but no pair available, the single card and the entry-down
  // strip show, and the plan is no pair.
  const struct {
    const char* name;
    NopayQuizStarted start;
    NopayQuizMeasure measure;
    const char* entryAnswer;  // on question 4, or "" when it is not asked
    QStringList cards;
    const char* strip;
    bool pairGo;
  } cases[] = {
      {"single", abroad, bcMeasure({bcExit("de1", "DE", "Germany", 48)}, false), "",
       {"nopay-b5-single"}, "", false},
      {"pair only", abroad, bcMeasure({}, true), "", {"nopay-b5-pair"}, "nopay-b5-pair-blocked", true},
      {"entry down", bcHomeStart(), bcMeasure({bcExit("de1", "DE", "Germany", 48)}, false), "yes",
       {"nopay-b5-single"}, "nopay-b5-entry-down", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pops.clear();
    engine.recorded.events.clear();
    auto session = std::make_shared<NopayQuizSession>();
    session->markStarted(c.start);
    session->measure = c.measure;
    openQuiz(session);
    tap("nopay-q1-foreign");
    if (std::string(c.entryAnswer) == "yes") tap("nopay-qe-yes");
    if (!c.start.directCountry.isEmpty() && std::string(c.entryAnswer) != "yes") tap("nopay-q2-yes");
    tap("nopay-q3-mobile");
    ASSERT_TRUE(waitShown("nopay-b5-scheme"));
    QStringList cards = visibleCards("nopay-b5-");
    // The go button shares the prefix of the cards and is on screen in each case, so it is taken
    // out before the comparison.
    cards.removeAll("nopay-b5-go");
    EXPECT_EQ(cards, c.cards);
    if (std::string(c.strip).empty()) {
      EXPECT_FALSE(shown("nopay-b5-pair-blocked"));
      EXPECT_FALSE(shown("nopay-b5-entry-down"));
    } else {
      EXPECT_TRUE(shown(c.strip));
    }
    // This case has a single exit measured at 48 ms, so the scheme can show no other time.
    if (std::string(c.name) == "single") {
      EXPECT_EQ(text("nopay-b5-scheme-ms"), " · " + npTr("ms", {{"ms", "48"}}));
    }
    // The case name becomes a file name: "pair only" is saved as quiz_result_pair_only.
    shot(QString("quiz_result_") + QString(c.name).replace(' ', '_'));
    tap("nopay-b5-go");
    EXPECT_EQ(handedOver(session).pair, c.pairGo);
  }
}

TEST_F(BcPages, BackFromTheResultAndChangeKeepTheAnswers) {
  NopayQuizStarted abroad = bcHomeStart();
  // Only the entry is cleared. The direct country stays, so the quiz is 1, 2, 3 and includes
  // question 2.
  abroad.entryCountry = "";
  auto session = std::make_shared<NopayQuizSession>();
  session->markStarted(abroad);
  session->measure = bcMeasure({bcExit("de1", "DE", "Germany", 48)}, false);
  openQuiz(session);
  tap("nopay-q1-speed");
  tap("nopay-q2-no");
  tap("nopay-q3-both");
  ASSERT_TRUE(waitShown("nopay-b5-single"));
  // Back on the result goes to the last question, selected as answered.
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  ASSERT_TRUE(waitShown("nopay-q3-both"));
  EXPECT_TRUE(findShown("nopay-q3-both")->property("selected").toBool());
  EXPECT_TRUE(pops.empty());
  // The option is already selected, and tapping it again must still move on to the result.
  tap("nopay-q3-both");
  ASSERT_TRUE(waitShown("nopay-b5-change"));
  // Change starts over at question 1, unlike back, which goes to the last question. In both cases
  // the old answer is still marked.
  tap("nopay-b5-change");
  ASSERT_TRUE(waitShown("nopay-q1-speed"));
  EXPECT_TRUE(findShown("nopay-q1-speed")->property("selected").toBool());
  EXPECT_TRUE(pops.empty());
  // Moving back and forth must not hand over a plan, as the session's signal can complete just
  // once.
  EXPECT_FALSE(session->planSignal()->isCompleted());
}

TEST_F(BcPages, CountryPurposeTakesTheSheetsChoiceAndADismissalStays) {
  // The fake sheet reads this variable each time it is called. It is empty for the first tap,
  // which plays a dismissal, and holds Austria for the second.
  std::optional<NopayQuizCountry> answer;
  std::vector<NopayQuizExit> offered;
  // Replaces the real sheet, so this test covers just what the page offers and what it does with
  // the reply.
  NopayQuizPageState::chooseCountry = [&](QQuickItem*, NopayEngine&, std::vector<NopayQuizExit> exits,
                                          QString) -> async::Task<std::optional<NopayQuizCountry>> {
    offered = exits;
    co_return answer;
  };
  auto session = std::make_shared<NopayQuizSession>();
  NopayQuizStarted abroad = bcHomeStart();
  abroad.entryCountry = "";
  abroad.directCountry = "";
  session->markStarted(abroad);
  openQuiz(session);
  tap("nopay-q1-country");
  // There is no measurement, so the two exits offered can only be those of the start record.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !named("nopay_screen_shown").empty() && offered.size() == 2; }, kBcWait));
  // Dismissed: still question 1, nothing answered.
  EXPECT_TRUE(waitShown("nopay-q1-country"));
  EXPECT_TRUE(named("nopay_quiz_answered").empty());
  EXPECT_FALSE(findShown("nopay-q1-country")->property("selected").toBool());
  answer = NopayQuizCountry{"AT", "Austria", {}};
  tap("nopay-q1-country");
  // The choice answers question 1, and with a quiz of 1, 3 the network question comes next.
  ASSERT_TRUE(waitShown("nopay-q3-mobile"));
  ASSERT_EQ(named("nopay_order_country_chosen").size(), 1u);
  tap("nopay-quiz-skip");
  const NopayPickPlan plan = handedOver(session);
  // The quiz was left on the network question, yet the country chosen earlier is in the plan, once
  // inside the purpose and once as its own field.
  EXPECT_EQ(plan.quiz.value("purpose", ""), "country:AT");
  EXPECT_EQ(plan.quiz.value("country_wanted", ""), "AT");
}

// ---- Country sheet -----------------------------------------------------------

TEST(NopayQuizCountryMerge, AddsMissingExitCountriesAndSortsExitCountriesFirst) {
  // DE occurs twice in different case and must come out once. FI is missing here and has to be
  // added from the exits.
  const std::vector<NopayQuizCountry> loaded{{"NL", "Netherlands", {"Amsterdam"}},
                                            {"DE", "Germany", {"Berlin"}},
                                            {"de", "Germany again", {}},
                                            {"AT", "Austria", {"Vienna"}}};
  // The third exit has a code of three letters and must not become a country in the list.
  const std::vector<NopayQuizExit> exits{bcExit("d", "DE", "Germany", 10), bcExit("f", "FI", "Finland", 20),
                                         bcExit("x", "XYZ", "Nowhere", 5)};
  QStringList codes;
  for (const NopayQuizCountry& c : nopayQuizCountryMerge(loaded, exits)) codes << c.code;
  // Countries with an exit come first and each group is sorted by name: Finland, Germany, then
  // Austria, Netherlands. Sorting by code would put DE before FI, and so would sorting by the
  // times 10 and 20.
  EXPECT_EQ(codes, (QStringList{"FI", "DE", "AT", "NL"}));
  // The search text is trimmed, ignores case and may be part of a city's name: "  amster " finds
  // Amsterdam. An empty text matches.
  EXPECT_TRUE(nopayQuizCountryMatches(loaded[0], "  amster "));
  EXPECT_TRUE(nopayQuizCountryMatches(loaded[0], ""));
  EXPECT_FALSE(nopayQuizCountryMatches(loaded[0], "berlin"));
}

// Runs the real sheet over a bare page, with the country list replaced by three fixed entries.
TEST_F(BcPages, CountrySheetSearchesMarksExitsAndReturnsTheChoice) {
  NopayQuizCountryState::load = [](NopayEngine&, QString) -> async::Task<std::vector<NopayQuizCountry>> {
    co_return std::vector<NopayQuizCountry>{{"AT", "Austria", {"Vienna"}},
                                            {"DE", "Germany", {"Berlin", "Frankfurt"}},
                                            {"PL", "Poland", {"Warsaw"}}};
  };
  open("../tests/app/features/nopay/qml/nopay_bare.qml", {});
  const std::vector<NopayQuizExit> exits{bcExit("d", "DE", "Germany", 10), bcExit("f", "FI", "Finland", 20)};
  // The task stays open while the sheet is up, and the test works the sheet before it waits for
  // the result. Waiting here would block, with nobody to make the choice.
  auto choosing = showNopayQuizCountrySheet(root(), engine, exits, "XX");
  ASSERT_TRUE(waitShown("nopay-quiz-country-AT"));
  // A test exit's country missing from the list is there; the chosen one before is not.
  EXPECT_TRUE(shown("nopay-quiz-country-FI"));
  EXPECT_EQ(findShown("nopay-quiz-country-DE-badge")->property("text").toString(), npBcTr("q1a_can_try"));
  // Austria has no exit, so its badge names an exit country instead. Germany is both the first
  // exit in the list and the one with the lower time.
  EXPECT_EQ(findShown("nopay-quiz-country-AT-badge")->property("text").toString(),
            npBcTr("q1a_test_exit", {{"country", "Germany"}}));
  // Nothing is picked yet, so there is nothing to return. The button opens up after the tap on
  // Poland.
  EXPECT_FALSE(findShown("nopay-quiz-country-choose")->isEnabled());
  tap("nopay-quiz-country-PL");
  ASSERT_TRUE(QTest::qWaitFor([&] { return findShown("nopay-quiz-country-choose")->isEnabled(); }, kBcWait));
  // A search by a city shows its country and keeps the selection.
  QQuickItem* search = findShown("nopay-quiz-country-search");
  ASSERT_NE(search, nullptr);
  // Setting the property stands in for typing. "frank" is part of Frankfurt, which leaves Germany
  // as the match.
  search->setProperty("text", "frank");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !shown("nopay-quiz-country-AT"); }, kBcWait));
  EXPECT_TRUE(shown("nopay-quiz-country-DE"));
  EXPECT_FALSE(shown("nopay-quiz-country-PL"));
  // Poland is filtered out of the list but still selected, so choose stays enabled and returns PL
  // below, not the Germany on screen.
  EXPECT_TRUE(findShown("nopay-quiz-country-choose")->isEnabled());
  shot("quiz_country_sheet_search");
  tap("nopay-quiz-country-choose");
  const std::optional<NopayQuizCountry> chosen = async::waitFor(std::move(choosing));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->code, "PL");
  EXPECT_EQ(chosen->name, "Poland");

  // Dismissed: nothing.
  auto dismissing = showNopayQuizCountrySheet(root(), engine, exits, "DE");
  ASSERT_TRUE(waitShown("nopay-quiz-country-DE"));
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  // Escape ends the task with an empty optional, which callers must tell apart from a country.
  EXPECT_FALSE(async::waitFor(std::move(dismissing)).has_value());
}

TEST_F(BcPages, TabGoesThroughTheCountrySheetsLongListInItsOrder) {
  NopayQuizCountryState::load = [](NopayEngine&, QString) -> async::Task<std::vector<NopayQuizCountry>> {
    std::vector<NopayQuizCountry> countries;
    // Eighty rows with distinct codes, AA for 0, BA for 26 and DB for 79. The numbers run from 100
    // to 179, all of three digits, so sorting the names as text keeps the order of the loop.
    for (int i = 0; i < 80; ++i) {
      const QString code = QString(QChar('A' + i / 26)) + QChar('A' + i % 26);
      countries.push_back({code, "Country " + QString::number(100 + i), {}});
    }
    co_return countries;
  };
  open("../tests/app/features/nopay/qml/nopay_bare.qml", {});
  // No exits are passed, so no country is moved to the front and the order is by name alone.
  auto choosing = showNopayQuizCountrySheet(root(), engine, {}, "");
  ASSERT_TRUE(waitShown("nopay-quiz-country-AA"));
  QQuickItem* list = findShown("nopay-quiz-country-list");
  ASSERT_NE(list, nullptr);
  // The helper gets the list itself, because focus has to move through rows that are scrolled into
  // view on the way.
  tolvan::testing::tabThroughScrolledList(view_.get(), list);
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  EXPECT_FALSE(async::waitFor(std::move(choosing)).has_value());
}

// ---- Ended page of flows B and C -------------------------------------------

TEST(NopayBcEnded, ContinueOnlyForASignedInFlowCWhoseFirstSegmentExpired) {
  // This view meets every condition for a continue. The variants below are copies that each break
  // one, so a failing case points at the condition that was lost.
  NopayHomeView open;
  open.signedIn = true;
  open.bc = NopayBcView{};
  open.bc->stage2Offer = true;
  NopayHomeView guest = open;
  guest.signedIn = false;
  NopayHomeView closed = open;
  closed.bc->stage2Offer = false;
  NopayHomeView noBc = open;
  // With the optional empty there is no offer to read, and the answer must be no, not a crash.
  noBc.bc.reset();
  const NopayEndInfo expired{"expired", false, std::nullopt, std::nullopt};
  const NopayEndInfo stopped{"stopped", false, std::nullopt, std::nullopt};
  const NopayEndInfo cap{"traffic_cap", false, std::nullopt, std::nullopt};
  const struct {
    const char* name;
    NopayHomeView view;
    NopayEndInfo end;
    bool flowC, offered;
  } cases[] = {
      {"flow C, all true", open, expired, true, true},
      {"flow B", open, expired, false, false},
      {"stopped", open, stopped, true, false},
      {"traffic cap", open, cap, true, false},
      {"guest", guest, expired, true, false},
      {"segment closed", closed, expired, true, false},
      {"no B/C view", noBc, expired, true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(nopayBcOffersContinue(c.view, c.end, c.flowC), c.offered) << c.name;
}

// Both models are built from the same view and the same end. What differs between them can
// therefore come only from the flowC argument.
TEST(NopayBcEnded, KeepLineSpeedAndQuizBlockFollowTheFlow) {
  app::Translations::instance().useLocale("en");
  NopayHomeView pair;
  pair.prices = bcPrices(true);
  pair.exitPlace = {"FI", "Finland", "Helsinki"};
  pair.entryPlace = NopayPlace{"RU", "Russia", "Moscow"};
  pair.directRouting = true;
  pair.directCountryName = "Russia";
  pair.bc = NopayBcView{};
  pair.bc->mbps = 87;
  const NopayEndInfo end{"expired", false, std::nullopt, 300};
  const QVariantMap c = nopayBcEndedModel(pair, end, true, false);
  const QVariantMap b = nopayBcEndedModel(pair, end, false, false);
  EXPECT_EQ(c.value("keepLine").toString(), npPrice(*pair.prices->keepPairShort()));
  EXPECT_EQ(b.value("keepLine").toString(), npPrice(*pair.prices->keepPair()));
  // Guards the two checks above: if both price texts were ever equal, those checks would pass even
  // with the flows mixed up.
  EXPECT_NE(c.value("keepLine"), b.value("keepLine"));
  EXPECT_EQ(c.value("checked").toStringList().last(), npBcTr("c8_speed", {{"n", "87"}}));
  // Flow B has the same checked lines without the speed, so its list is shorter by that one entry.
  EXPECT_EQ(b.value("checked").toStringList().size(), c.value("checked").toStringList().size() - 1);
  EXPECT_EQ(c.value("title").toString(), npBcTr("c8_title"));
  EXPECT_EQ(b.value("title").toString(), npTr("end_title"));
  // Flow B without answers: no quiz block.
  EXPECT_FALSE(b.value("quizShown").toBool());
  pair.bc->answers = NopayQuizAnswers{};
  pair.bc->answers->net = NopayQuizNet::mobile;
  const QVariantMap withQuiz = nopayBcEndedModel(pair, end, false, false);
  EXPECT_TRUE(withQuiz.value("quizShown").toBool());
  // Default answers already give the general purpose chip, and the network adds the second. The
  // entry and direct questions were not answered and add nothing.
  EXPECT_EQ(withQuiz.value("chips").toStringList(), (QStringList{npTr("check_foreign"), npBcTr("chip_mobile")}));
  const QVariantList schemes = withQuiz.value("schemes").toList();
  // Two paths are drawn: foreign sites through the entry in Moscow and the exit in Finland, and
  // local sites from Moscow directly. The size is asserted first because the elements are then
  // read by index.
  ASSERT_EQ(schemes.size(), 2);
  EXPECT_EQ(schemes[0].toMap().value("labels").toStringList(),
            (QStringList{npBcTr("scheme_you"), "Moscow", "Finland", npBcTr("scheme_foreign")}));
  EXPECT_EQ(schemes[1].toMap().value("labels").toStringList(),
            (QStringList{npBcTr("scheme_you"), "Moscow", npBcTr("scheme_local")}));
  EXPECT_TRUE(schemes[1].toMap().value("direct").toBool());
  // Flow C never shows the quiz block; a single keeps the one-VPN line.
  EXPECT_FALSE(nopayBcEndedModel(pair, end, true, false).value("quizShown").toBool());
  // Removing the entry place turns the pair into a single, and the keep line must switch to the
  // price of one.
  NopayHomeView single = pair;
  single.entryPlace.reset();
  EXPECT_EQ(nopayBcEndedModel(single, end, true, false).value("keepLine").toString(),
            npPrice(*single.prices->keepOne()));
}

// Three pages are opened one after another in one window. pops is cleared between them so that
// each close can be counted alone.
TEST_F(BcPages, EndedPagesCloseOnceWithTheirWord) {
  engine.v = NopayHomeView{};
  engine.v.signedIn = true;
  engine.v.prices = bcPrices(true);
  engine.v.exitPlace = {"DE", "Germany", "Frankfurt"};
  engine.v.chips = {{NopayCheckCategory::foreign, NopayChipState::ok}};
  engine.v.bc = NopayBcView{};
  engine.v.bc->stage2Offer = true;
  // The bonus minutes end up in the label of the continue button, as 25.
  engine.v.bc->bonusMinutes = 25;
  engine.v.bc->mbps = 64;
  const NopayEndInfo expired{"expired", false, std::nullopt, 300};
  openEnded(expired, true);
  ASSERT_TRUE(waitShown("nopay-ended-continue"));
  EXPECT_TRUE(shown("nopay-ended-c"));
  EXPECT_EQ(findShown("nopay-ended-continue")->property("label").toString(),
            npBcTr("c8_continue", {{"m", "25"}}));
  EXPECT_FALSE(shown("nopay-ended-quiz"));
  shot("ended_c_continue");
  // The variant "bonus" is logged because the offer was on the page. The flow B page below logs
  // its event without that key.
  ASSERT_EQ(named("nopay_screen_shown").size(), 1u);
  EXPECT_EQ(named("nopay_screen_shown")[0],
            (Json{{"screen", "C8"}, {"state", "expired"}, {"variant", "bonus"}}));
  // A later change of the view does not take the offer back.
  engine.v.signedIn = false;
  click("nopay-ended-continue");
  // The page has already closed with the first click. This second one must neither send another
  // word nor log another action.
  click("nopay-ended-keep");
  ASSERT_EQ(pops.size(), 1u);
  EXPECT_EQ(pops[0].toString(), "bonus");
  ASSERT_EQ(named("nopay_end_action").size(), 1u);

  // Flow B with the quiz's answers: no continue, the quiz block, back is later.
  pops.clear();
  engine.recorded.events.clear();
  // Undoes the sign-out from above, so that the missing continue button is due to flow B and not
  // to a guest.
  engine.v.signedIn = true;
  engine.v.bc->answers = NopayQuizAnswers{};
  engine.v.bc->answers->purpose = NopayQuizPurpose::speed;
  openEnded(expired, false);
  ASSERT_TRUE(waitShown("nopay-ended-b"));
  EXPECT_FALSE(shown("nopay-ended-continue"));
  EXPECT_TRUE(shown("nopay-ended-quiz"));
  EXPECT_TRUE(shown("nopay-ended-card-trial"));
  shot("ended_b_quiz");
  EXPECT_EQ(named("nopay_screen_shown")[0], (Json{{"screen", "B11"}, {"state", "expired"}}));
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  ASSERT_EQ(pops.size(), 1u);
  EXPECT_EQ(pops[0].toString(), "later");
  ASSERT_EQ(named("nopay_end_action").size(), 1u);
  EXPECT_EQ(named("nopay_end_action")[0].value("action", ""), "later");
  ASSERT_EQ(named("nopay_end_shown").size(), 1u);

  // No checked lines: the card with its header still shows.
  pops.clear();
  engine.v = NopayHomeView::hidden();
  // The second field is true here, and it is what brings up the "away" notice. The hidden view has
  // no passed checks to list.
  openEnded({"stopped", true, std::nullopt, std::nullopt}, false);
  ASSERT_TRUE(waitShown("nopay-ended-checked"));
  EXPECT_TRUE(shown("nopay-ended-away"));
  // The close button gives the same word as the back key, so callers need not tell the two apart.
  tap("nopay-bc-close");
  ASSERT_EQ(pops.size(), 1u);
  EXPECT_EQ(pops[0].toString(), "later");
}

// ---- Test drive ------------------------------------------------------------

TEST(NopayCLadderGeometry, SharesTheRowByMinutesAndNeverGoesBelowZero) {
  // The expected numbers follow from 12 for the gaps, then 15 percent of the rest for the paid
  // part and 85 percent for the two segments. Width 412 leaves 400, so 60 is paid and 340 is split
  // 5 to 25, about 56.7 and 283.3. Width 212 leaves 200: 30 paid and 85 each. Width 8 is less than
  // the gaps, so every part is 0.
  const struct {
    const char* name;
    double width;
    std::int64_t m1, m2;
    double first, second, paid;
  } cases[] = {
      {"by minutes", 412, 5, 25, 340.0 * 5 / 30, 340.0 * 25 / 30, 60},
      {"no minutes at all: evenly", 212, 0, 0, 85, 85, 30},
      {"a negative count counts as none", 212, -5, 0, 85, 85, 30},
      {"narrower than the gaps", 8, 5, 25, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NopayLadderGeometry g = nopayLadderGeometry(c.width, c.m1, c.m2);
    EXPECT_NEAR(g.first, c.first, 1e-9);
    EXPECT_NEAR(g.second, c.second, 1e-9);
    EXPECT_NEAR(g.paid, c.paid, 1e-9);
    EXPECT_GE(g.firstLabel, 0);
    EXPECT_GE(g.secondLabel, 0);
    // The first label reaches past its own segment, over a gap of 6 and into 45 percent of the
    // second. At width 412 that is 56.7 + 6 + 127.5, about 190.2.
    EXPECT_NEAR(g.firstLabel, g.first + 6 + 0.45 * g.second, 1e-9);
  }
  // At width 40 the second segment still has a width of about 19.8, but its label is left with no
  // room and must be 0, not negative.
  EXPECT_EQ(nopayLadderGeometry(40, 5, 25).secondLabel, 0);
}

// Times are rounded to the nearest tenth, halves up: 50 ms shows as 0.1, 49 ms as 0.0, and 999 ms
// carries over to 1.0. The decimal sign comes from the translation.
TEST(NopayCTestDrive, SecondsWithOneDecimalAndTheSegmentsProgress) {
  app::Translations::instance().useLocale("en");
  const QString dp = npTr("decimal_point");
  EXPECT_EQ(nopayCheckSeconds(1234), "1" + dp + "2");
  EXPECT_EQ(nopayCheckSeconds(50), "0" + dp + "1");
  EXPECT_EQ(nopayCheckSeconds(49), "0" + dp + "0");
  EXPECT_EQ(nopayCheckSeconds(999), "1" + dp + "0");
  // The arguments are the length of the segment and the seconds left, so the result is the part
  // already used: 150 left of 300 is 0.5.
  EXPECT_EQ(nopaySegmentProgress(300, 150), 0.5);
  EXPECT_EQ(nopaySegmentProgress(300, 400), 0);  // more left than the segment: clamped
  EXPECT_EQ(nopaySegmentProgress(300, -5), 1);
  EXPECT_EQ(nopaySegmentProgress(std::nullopt, 100), 0);
  // A segment of length 0 must give 0, as dividing by it would not give a usable number.
  EXPECT_EQ(nopaySegmentProgress(0, 0), 0);
}

// A running flow C trial at a given stage with the given seconds left. The chips cover the states
// ok, failed, pending and applied. The times are chosen to differ from the chips: video has a time
// but failed, and messenger passed but has no time, so neither may show one.
NopayHomeView bcDrivingView(int stage, std::int64_t left, bool signedIn) {
  NopayHomeView v;
  v.flow = NopayFlow::c;
  v.stage = NopayHomeStage::running;
  v.tunnelLook = NopayTunnelLook::connected;
  v.signedIn = signedIn;
  v.secondsLeft = left;
  v.exitPlace = {"DE", "Germany", "Frankfurt"};
  v.directCountryName = "Russia";
  v.chips = {{NopayCheckCategory::foreign, NopayChipState::ok},
             {NopayCheckCategory::video, NopayChipState::failed},
             {NopayCheckCategory::social, NopayChipState::pending},
             {NopayCheckCategory::messenger, NopayChipState::ok},
             {NopayCheckCategory::localDirect, NopayChipState::applied}};
  v.bc = NopayBcView{};
  v.bc->flow = NopayFlow::c;
  v.bc->ladderStage = stage;
  // The length is the same for both stages, so a fill can be worked out from the seconds left
  // alone: 100 left means 200 of 300 used.
  v.bc->segmentSeconds = 300;
  v.bc->minutes = 5;
  v.bc->bonusMinutes = 25;
  v.bc->checkMs = {{NopayCheckCategory::foreign, 1234}, {NopayCheckCategory::video, 800}};
  return v;
}

TEST_F(BcPages, TestDriveShowsTheSoonStripOnceAndLogsEachStage) {
  int keeps = 0, signIns = 0;
  // One second above the limit at which the strip appears, for a user who is not signed in.
  engine.v = bcDrivingView(1, 61, false);
  // The page calls these functions in place of opening other pages, and the test just counts the
  // calls.
  auto actions = std::make_shared<NopayCChecksActions>();
  actions->onKeep = [&](QQuickItem*) { ++keeps; };
  actions->onSignIn = [&](QQuickItem*) { ++signIns; };
  open("features/nopay/flow_c/NopayCChecksPage.qml",
       {{"engine", QVariant::fromValue<QObject*>(&engine)}, {"actions", QVariant::fromValue(actions)}});
  ASSERT_TRUE(waitShown("nopay-c3-checks"));
  EXPECT_FALSE(shown("nopay-c4-strip"));
  EXPECT_EQ(findShown("nopay-c3-countdown")->property("color").value<QColor>(), QColor(Qt::white));
  EXPECT_EQ(text("nopay-c3-of"), npBcTr("c3_of", {{"total", npCountdown(300)}}));
  // Times only for passed checks with a time; the direct check's note under its title.
  EXPECT_EQ(text("nopay-c3-check-foreign-note"), npTr("sec", {{"s", nopayCheckSeconds(1234)}}));
  EXPECT_FALSE(shown("nopay-c3-check-video-note"));
  EXPECT_FALSE(shown("nopay-c3-check-messenger-note"));
  EXPECT_EQ(text("nopay-c3-check-local_direct-stacked"), npBcTr("c3_direct_note"));
  EXPECT_TRUE(shown("nopay-c3-check-video-mark-failed"));
  EXPECT_TRUE(shown("nopay-c3-check-social-mark-pending"));
  EXPECT_EQ(text("nopay-c3-speed"), npBcTr("c3_speed_measuring"));
  EXPECT_TRUE(shown("nopay-c3-more"));
  shot("test_drive_stage1");
  ASSERT_EQ(named("nopay_screen_shown").size(), 1u);
  EXPECT_EQ(named("nopay_screen_shown")[0].value("screen", ""), "C3");

  // Sixty seconds is the first value that shows the strip and turns the countdown orange, so the
  // limit itself is included.
  engine.set(bcDrivingView(1, 60, false));
  ASSERT_TRUE(waitShown("nopay-c4-strip"));
  EXPECT_EQ(findShown("nopay-c3-countdown")->property("color").value<QColor>(), QColor("#FFA25C"));
  // One more tick with the strip already up. It must not log C4 again, which the list of screens
  // at the end proves.
  engine.set(bcDrivingView(1, 59, false));
  shot("test_drive_soon");
  // The strip's link is a Tab stop the keyboard can use as the pointer does.
  QQuickItem* link = findShown("nopay-c4-signin");
  ASSERT_TRUE(link);
  // Tabs until the link has the focus, with a bound of eight so that a link left out of the chain
  // fails the test and does not hang it.
  for (int i = 0; i < 8 && view_->activeFocusItem() != link; ++i)
    QTest::keyClick(view_.get(), Qt::Key_Tab);
  ASSERT_EQ(view_->activeFocusItem(), link) << "Tab never reached the strip's link";
  QTest::keyClick(view_.get(), Qt::Key_Space);
  EXPECT_EQ(signIns, 1);
  tap("nopay-c4-signin");
  tap("nopay-c3-more");
  tap("nopay-c3-keep");
  // One sign-in from the Space key, one from tapping the strip's link and one from the "more"
  // offer.
  EXPECT_EQ(signIns, 3);
  EXPECT_EQ(keeps, 1);

  // The second segment: logged once, no strip or offer once signed in.
  NopayHomeView second = bcDrivingView(2, 200, true);
  second.bc->mbps = 87;
  engine.set(second);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !shown("nopay-c4-strip"); }, kBcWait));
  // The same view is set a second time, as a repeated update would do. C6 must still be logged
  // once.
  engine.set(second);
  EXPECT_FALSE(shown("nopay-c3-more"));
  EXPECT_EQ(text("nopay-c3-speed"), npBcTr("c3_mbps", {{"n", "87"}}));
  EXPECT_EQ(text("nopay-c3-stage2-label"), npBcTr("c3_stage2_now", {{"m", "25"}}));
  shot("test_drive_stage2");
  QStringList screens;
  for (const Json& e : named("nopay_screen_shown")) screens << QString::fromStdString(e.value("screen", ""));
  // Three stages, three events, although the view was set five times.
  EXPECT_EQ(screens, (QStringList{"C3", "C4", "C6"}));
  // The back key closes the page.
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  EXPECT_EQ(pops.size(), 1u);
}

// A page opened late must log the stage it finds, not begin with C3.
TEST_F(BcPages, TestDriveOpenedInTheSecondSegmentLogsC6AndBuildsWithoutABcView) {
  engine.v = bcDrivingView(2, 100, true);
  // No actions are passed here, so the page also has to build without them.
  open("features/nopay/flow_c/NopayCChecksPage.qml", {{"engine", QVariant::fromValue<QObject*>(&engine)}});
  ASSERT_TRUE(waitShown("nopay-c3-ladder"));
  ASSERT_EQ(named("nopay_screen_shown").size(), 1u);
  EXPECT_EQ(named("nopay_screen_shown")[0].value("screen", ""), "C6");
  // In the second stage the first segment is complete, whatever the seconds left say, since these
  // belong to the second.
  EXPECT_EQ(findShown("nopay-c3-segment-1")->property("fill").toDouble(), 1.0);
  EXPECT_NEAR(findShown("nopay-c3-segment-2")->property("fill").toDouble(), 200.0 / 300, 1e-9);
  // No B/C view: the first segment, 25 bonus minutes and no measurements.
  engine.recorded.events.clear();
  engine.v = NopayHomeView::hidden();
  open("features/nopay/flow_c/NopayCChecksPage.qml", {{"engine", QVariant::fromValue<QObject*>(&engine)}});
  ASSERT_TRUE(waitShown("nopay-c3-ladder"));
  EXPECT_EQ(named("nopay_screen_shown")[0].value("screen", ""), "C3");
  EXPECT_EQ(text("nopay-c3-stage2-label"), npBcTr("c3_stage2", {{"m", "25"}}));
  // Without a B/C view the length of the segment is unknown, so the "of" line with the total is
  // left out.
  EXPECT_FALSE(shown("nopay-c3-of"));
}

// ---- Custom check sheet ------------------------------------------------------

struct BcCountingChecker {
  // Counts the checks that were started. The port reports 5 minus this number as what is left.
  int used = 0;
  QStringList asked;
  // While this is set, a check waits on it and stays unfinished until the test completes it. That
  // is how the test clicks into a running check.
  std::shared_ptr<async::Completer<NopayCheckResult>> held;
  NopayCheckResult next{true, 1234, std::nullopt};
  // Both functions hold this, so the checker must outlive the sheet that uses the port. The test
  // waits for the sheet to end before the checker goes out of scope.
  NopayCustomChecker port() {
    return {[this] { return 5 - used; },
            [this](QString text) -> async::Task<NopayCheckResult> {
              // Counted before any waiting, so a check that is still running has already used up
              // its turn.
              ++used;
              asked << text;
              if (held) co_return co_await *held;
              co_return next;
            }};
  }
};

TEST_F(BcPages, CustomChecksListNewestFirstAndStopAfterTheFifth) {
  BcCountingChecker checker;
  // The sheet asks this hook for a checker when it is shown. With no hook set, as at the end of
  // this test, it finds none and disables its input.
  NopayCustomCheckState::checkerFor = [&](NopayEngine&) { return std::optional(checker.port()); };
  open("../tests/app/features/nopay/qml/nopay_bare.qml", {});
  auto showing = showNopayCustomCheck(root(), engine);
  ASSERT_TRUE(waitShown("nopay-custom-field"));
  QQuickItem* field = findShown("nopay-custom-field");
  // Sets the text and presses go, as a user would, but returns without waiting for the check to
  // finish.
  const auto enter = [&](const QString& t) {
    field->setProperty("text", t);
    tap("nopay-custom-go");
  };
  EXPECT_EQ(text("nopay-custom-status"), npBcTr("c3_custom_left", {{"n", "5"}}));
  // Blanks do nothing; a bad address counts nothing.
  enter("   ");
  EXPECT_EQ(text("nopay-custom-status"), npBcTr("c3_custom_left", {{"n", "5"}}));
  // Three reasons to refuse: a scheme other than the web's, a user name before the host and a
  // blank inside the host.
  for (const char* bad : {"ftp://example.com", "https://user@example.com", "exa mple.com"}) {
    enter(bad);
    EXPECT_EQ(text("nopay-custom-status"), npBcTr("c3_custom_bad")) << bad;
  }
  enter(QString(201, 'a'));
  EXPECT_EQ(text("nopay-custom-status"), npBcTr("c3_custom_bad"));
  // Refused input must not reach the checker, or a typing error would cost one of the five checks.
  EXPECT_EQ(checker.used, 0);
  // A host with a path and no scheme: listed by its host.
  enter("example.com/some/path");
  ASSERT_TRUE(waitShown("nopay-custom-result-0"));
  EXPECT_EQ(text("nopay-custom-result-0-label"), "example.com");
  EXPECT_EQ(text("nopay-custom-result-0-text"),
            npBcTr("c3_custom_ok", {{"t", npTr("sec", {{"s", nopayCheckSeconds(1234)}})}}));
  // The field is emptied after a check went through, ready for the next address.
  EXPECT_EQ(field->property("text").toString(), "");
  // A failing one, newest first; a second tap while it runs does nothing.
  checker.held = async::Completer<NopayCheckResult>::create();
  // Set by hand and not through enter(), because this check has to stay open while go is pressed
  // twice and the field's accepted signal is sent.
  field->setProperty("text", "down.example");
  click("nopay-custom-go");
  click("nopay-custom-go");
  QMetaObject::invokeMethod(field, "accepted");
  checker.held->complete(NopayCheckResult{false, 3000, QStringLiteral("503")});
  // Waiting for the second row shows that the new result is in. It takes index 0 and pushes
  // example.com to index 1.
  ASSERT_TRUE(waitShown("nopay-custom-result-1"));
  // Two in total: the first address and this one. Three attempts to start it counted once.
  EXPECT_EQ(checker.used, 2);
  // From here on checks answer at once with the stored result again.
  checker.held.reset();
  EXPECT_EQ(text("nopay-custom-result-0-label"), "down.example");
  EXPECT_EQ(text("nopay-custom-result-0-text"), npBcTr("c3_custom_fail"));
  shot("custom_check_results");
  for (const char* host : {"a.example", "b.example", "c.example"}) {
    enter(host);
    // Waits until the check was asked for and the button is no longer busy. The next address would
    // be dropped if it were entered while the check still ran.
    ASSERT_TRUE(QTest::qWaitFor([&] { return checker.asked.contains(host) && !findShown("nopay-custom-go")->property("busy").toBool(); }, kBcWait));
  }
  // Two checks before the loop and three inside it make five, so none are left.
  ASSERT_TRUE(QTest::qWaitFor([&] { return text("nopay-custom-status") == npBcTr("c3_custom_none"); }, kBcWait));
  EXPECT_FALSE(field->isEnabled());
  EXPECT_FALSE(findShown("nopay-custom-go")->isEnabled());
  shot("custom_check_none_left");
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  // The sheet's task has to finish before the checker on this test's stack is destroyed.
  async::waitFor(std::move(showing));
  EXPECT_EQ(checker.used, 5);

  // Another engine than the live one: no checks, input disabled.
  NopayCustomCheckState::checkerFor = nullptr;
  auto off = showNopayCustomCheck(root(), engine);
  ASSERT_TRUE(waitShown("nopay-custom-field"));
  EXPECT_FALSE(findShown("nopay-custom-field")->isEnabled());
  EXPECT_EQ(text("nopay-custom-status"), npBcTr("c3_custom_none"));
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  async::waitFor(std::move(off));
}

// ---- Gate --------------------------------------------------------------------

TEST(NopayCGate, PassedChecksAndTheSpeedMakeTheBox) {
  app::Translations::instance().useLocale("en");
  NopayHomeView v;
  // Seven differs from the 5 minutes used elsewhere, so the label can only have come from the home
  // view.
  v.minutes = 7;
  EXPECT_FALSE(nopayGateModel(v).value("checkedShown").toBool());
  // Without a B/C view: the home view's minutes and 25 for the second segment.
  EXPECT_EQ(nopayGateModel(v).value("label").toString(), npBcTr("c5_label", {{"m", "7"}}));
  EXPECT_EQ(nopayGateModel(v).value("text").toString(), npBcTr("c5_text", {{"m", "25"}}));
  v.bc = NopayBcView{};
  v.bc->mbps = 40;
  // A speed alone is enough to fill the box, with no passed check.
  EXPECT_EQ(nopayGateModel(v).value("chips").toStringList(), QStringList{npBcTr("c3_mbps", {{"n", "40"}})});
  v.directCountryName = "Russia";
  v.chips = {{NopayCheckCategory::foreign, NopayChipState::ok},
             {NopayCheckCategory::video, NopayChipState::failed},
             {NopayCheckCategory::localDirect, NopayChipState::applied}};
  // A failed check is left out, while "applied" counts as passed for the direct sites. The speed
  // comes last.
  EXPECT_EQ(nopayGateModel(v).value("chips").toStringList(),
            (QStringList{npCheckName(NopayCheckCategory::foreign, "Russia"),
                         npCheckName(NopayCheckCategory::localDirect, "Russia"),
                         npBcTr("c3_mbps", {{"n", "40"}})}));
}

// Each case opens the gate anew and closes it in one way. The table keeps the word returned to the
// caller apart from the logged action: e-mail and Google are two choices but both log "signin",
// and only the method of the auth attempt tells them apart.
TEST_F(BcPages, GateClosesWithItsChoiceAndLogsTheAuthAttemptOnlyForSignIn) {
  const struct {
    const char* name;
    const char* tapped;  // "" for the back key
    const char* choice;
    const char* action;
    const char* method;  // "" for none
  } cases[] = {
      {"e-mail", "nopay-gate-email", "email", "signin", "email_signup"},
      {"google", "nopay-gate-google", "google", "signin", "google"},
      {"keep", "nopay-gate-keep", "keep", "keep", ""},
      {"back key", "", "later", "later", ""},
      {"close", "nopay-bc-close", "later", "later", ""},
  };
  engine.v = NopayHomeView{};
  engine.v.chips = {{NopayCheckCategory::foreign, NopayChipState::ok}};
  engine.v.bc = NopayBcView{};
  engine.v.bc->mbps = 52;
  bool shotTaken = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pops.clear();
    engine.recorded.events.clear();
    open("features/nopay/flow_c/NopayCGatePage.qml", {{"engine", QVariant::fromValue<QObject*>(&engine)}});
    ASSERT_TRUE(waitShown("nopay-gate-google"));
    if (!shotTaken) {
      // The Google button shows the brand's image, not a letter.
      EXPECT_TRUE(QTest::qWaitFor(
          [&] {
            QQuickItem* image = findShown("nopay-gate-google-image");
            // Status 1 is Image.Ready in Qt Quick, so the picture has really been loaded and is
            // not just present as an item.
            return image && image->property("status").toInt() == 1;
          },
          5000));
      EXPECT_TRUE(shown("nopay-c5-chip-1"));
      shot("gate_with_checks");
      shotTaken = true;
    }
    std::vector<QString> order;
    for (const auto& [name, props] : engine.recorded.events) order.push_back(name);
    // Opening the gate logs exactly these three events in this order, before the user does
    // anything.
    EXPECT_EQ(order, (std::vector<QString>{"nopay_screen_shown", "nopay_gate_shown", "nopay_register_shown"}));
    if (std::string(c.tapped).empty())
      QTest::keyClick(view_.get(), Qt::Key_Escape);
    else
      tap(c.tapped);
    ASSERT_EQ(pops.size(), 1u);
    EXPECT_EQ(pops[0].toString(), c.choice);
    // The word must turn back into a known choice, since a caller gets just the string.
    EXPECT_EQ(nopayGateChoiceNamed(pops[0].toString()).has_value(), true);
    ASSERT_EQ(named("nopay_gate_action").size(), 1u);
    EXPECT_EQ(named("nopay_gate_action")[0].value("action", ""), c.action);
    if (std::string(c.method).empty()) {
      EXPECT_TRUE(named("nopay_auth_attempt").empty());
    } else {
      ASSERT_EQ(named("nopay_auth_attempt").size(), 1u);
      EXPECT_EQ(named("nopay_auth_attempt")[0].value("method", ""), c.method);
    }
  }
  // Nothing passed and no speed: no box.
  engine.v = NopayHomeView{};
  // The view is empty, so neither a check nor a speed can fill the box, and the page has to leave
  // it out and not show it blank.
  open("features/nopay/flow_c/NopayCGatePage.qml", {{"engine", QVariant::fromValue<QObject*>(&engine)}});
  ASSERT_TRUE(waitShown("nopay-gate-google"));
  EXPECT_FALSE(shown("nopay-c5-checked"));
  shot("gate_without_checks");
}

}  // namespace
}  // namespace tolvan::nopay
