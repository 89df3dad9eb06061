/*
 * Shows the end of a flow B or C test and brings the user's choice back as one word.
 * showNopayBcEndedPage pushes the page and waits; start then takes one home view, builds the model
 * from it and logs the screen; close logs the word and pops the route with it, which becomes the
 * awaited result. The model is not rebuilt after start, so texts, prices and buttons stay as they
 * were when the page opened.
 */
#include "app/features/nopay/flow_bc/nopay_bc_ended_page.h"

#include "app/features/nopay/flow_b/quiz_components.h"
#include "app/features/nopay/flow_bc/bc_tr.h"
#include "app/features/nopay/flow_bc/nopay_bc_live.h"
#include "app/features/nopay/price/nopay_price.h"
#include "app/features/nopay/screens/nopay_ended_page.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/utils/link_pages.h"
#include "app/utils/qml_urls.h"

namespace tolvan::nopay {

namespace {

using screen_text::b;
using screen_text::t;

// Both ends of the page use this list: close ignores a word that is not in it, and
// showNopayBcEndedPage turns one into none. A new button therefore needs its word here as well.
const QStringList kCloseWords{"keep", "card_trial", "bonus", "later"};

}  // namespace

bool nopayBcOffersContinue(const NopayHomeView& view, const NopayEndInfo& end, bool flowC) {
  return flowC && view.signedIn && end.reason == QLatin1String("expired") && view.bc &&
         view.bc->stage2Offer;
}

QVariantMap nopayBcEndedModel(const NopayHomeView& view, const NopayEndInfo& end, bool flowC,
                              bool offersContinue) {
  std::optional<NopayPriceLine> keep, trial;
  if (view.prices) {
    // A pair has its own keep price, in a short form for flow C. A price that is missing leaves
    // the keep line empty, while the button's label is still supplied.
    if (view.isPair())
      keep = flowC ? view.prices->keepPairShort() : view.prices->keepPair();
    else
      keep = view.prices->keepOne();
    trial = view.isPair() ? view.prices->pairTrial() : view.prices->trial();
    // A pair without a trial price of its own borrows the single one. If that is missing too,
    // cardTrialShown becomes false.
    if (view.isPair() && !trial) trial = view.prices->trial();
  }
  const QString text = nopayEndText(end);

  QStringList checked = nopayEndCheckedLines(view, end);
  // The speed line is added only when a figure exists, so an unfinished measurement leaves no gap.
  if (flowC && view.bc && view.bc->mbps)
    checked << b("c8_speed", {{"n", QString::number(*view.bc->mbps)}});

  // Flow B sums up the quiz it asked: the answers and the route they made.
  const bool quizShown = !flowC && view.bc && view.bc->answers;
  QStringList chips;
  QVariantList schemes;
  // Without quiz answers both lists stay empty and quizShown is false.
  if (quizShown) {
    // The entry place is read only for a pair; a single route leaves both names empty, which the
    // steps below take as "no entry".
    const QString entryCountry = view.isPair() ? view.entryPlace->countryName : QString();
    chips = nopayAnswerChips(*view.bc->answers, view.directCountryName, entryCountry);
    const QString entryCity = view.isPair() ? view.entryPlace->cityName : QString();
    QStringList vpn{b("scheme_you")};
    if (!entryCity.isEmpty()) vpn << entryCity;
    vpn << view.exitPlace.countryName << b("scheme_foreign");
    // A pair through city X to country Y reads: you, X, Y, foreign. A single route leaves out X.
    schemes << QVariantMap{{"labels", vpn}, {"direct", false}};
    // The second line, for traffic that stays local, exists only with direct routing. It passes
    // through the entry city of a pair, or shows the direct label when there is no city.
    if (view.directRouting)
      schemes << QVariantMap{
          {"labels", QStringList{b("scheme_you"), entryCity.isEmpty() ? b("scheme_direct") : entryCity,
                                 b("scheme_local")}},
          {"direct", true}};
  }
  return {{"awayShown", end.endedUnseen},
          {"awayLabel", t("end_away_label")},
          {"title", flowC ? b("c8_title") : t("end_title")},
          {"text", text},
          {"checkedHeader", t("end_checked")},
          {"checked", checked},
          {"quizShown", quizShown},
          {"chips", chips},
          {"schemes", schemes},
          {"keepLabel", t("cta_keep")},
          {"keepLine", keep ? npPrice(*keep) : QString()},
          {"continueShown", offersContinue},
          {"continueLabel",
           b("c8_continue", {{"m", QString::number(view.bc ? view.bc->bonusMinutes : 0)}})},
          {"cardTrialShown", trial.has_value()},
          {"cardTrialLabel", b("c8_week")},
          {"trialLine", trial ? npPrice(*trial) : QString()},
          {"laterLabel", t("think")}};
}

NopayBcEndedPageState::NopayBcEndedPageState(QObject* parent) : QObject(parent) {}
NopayBcEndedPageState::~NopayBcEndedPageState() = default;

void NopayBcEndedPageState::start(QQuickItem* page, QObject* engine, const QVariantMap& endMap,
                                  bool flowC) {
  // engine_ doubles as the mark that start has run; a second call would log the screen and the end
  // twice.
  if (engine_) return;
  page_ = page;
  engine_ = &nopayEngineOf(engine);
  const NopayEndInfo end = nopayEndInfoOf(endMap);
  const NopayHomeView view = engine_->view();
  // Fixed once: a later sign-in does not change the buttons or the variant logged.
  const bool offersContinue = nopayBcOffersContinue(view, end, flowC);
  log_ = std::make_unique<NopayBcEvents>(engine_->sink());
  log_->screen(flowC ? QStringLiteral("C8") : QStringLiteral("B11"), end.reason, std::nullopt,
               offersContinue ? std::optional<QString>(QStringLiteral("bonus")) : std::nullopt);
  log_->endShown(end.reason, end.endedUnseen);
  view_ = nopayBcEndedModel(view, end, flowC, offersContinue);
  Q_EMIT changed();
}

void NopayBcEndedPageState::close(const QString& word) {
  // The first accepted word wins. Before start there is no engine or log to use, so the call is
  // dropped.
  if (closed_ || !engine_ || !kCloseWords.contains(word)) return;
  // The bonus word is checked against the model as well, so it cannot get through when the button
  // was not offered.
  if (word == QLatin1String("bonus") && !view_.value("continueShown").toBool()) return;
  // Set before logging and popping, so a second tap during the close neither logs nor pops again.
  closed_ = true;
  log_->endAction(word);
  NopayRoutes::pop(page_.data(), word);
}

// The engine travels as a bare QObject pointer and the end info as a variant, because QML
// properties carry them; start converts both back.
app::PageSpec nopayBcEndedPage(NopayEngine& engine, const NopayEndInfo& end, bool flowC) {
  return {app::appQmlUrl(QStringLiteral("features/nopay/flow_bc/NopayBcEndedPage.qml")),
          {{"engine", QVariant::fromValue<QObject*>(&engine)},
           {"end", nopayEndInfoVariant(end)},
           {"flowC", flowC}}};
}

// The end info is taken by value because the coroutine can outlast the caller's own object.
async::Task<std::optional<QString>> showNopayBcEndedPage(app::NavigatorState* navigator,
                                                         NopayEngine& engine, NopayEndInfo end,
                                                         bool flowC) {
  if (navigator == nullptr) co_return std::nullopt;
  auto pushed = navigator->push(app::routes::kNopayEnded, nopayBcEndedPage(engine, end, flowC));
  const QVariant result = co_await pushed;
  // A page removed without a word gives a result whose text is not in the list, and that is
  // reported as none.
  if (!kCloseWords.contains(result.toString())) co_return std::nullopt;
  co_return result.toString();
}

}  // namespace tolvan::nopay
