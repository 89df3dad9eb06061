/*
 * Builds the ended page's content, logs what happens on it and carries the chosen action back to
 * the caller. showNopayEndedPage() packs the engine and the end record into route arguments and
 * waits; start() unpacks them and fills the view, and close() pops the route with a wire word that
 * the waiting caller turns back into an NpEndAction. start() has to come first, since close() does
 * nothing without an engine. The view is a snapshot taken in start(), so later engine changes do
 * not show.
 */
#include "app/features/nopay/screens/nopay_ended_page.h"

#include <algorithm>

#include "app/features/nopay/flow_bc/bc_tr.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/utils/link_pages.h"

namespace tolvan::nopay {

namespace {

using screen_text::t;

}  // namespace

// A line is added just when its data exists, so the list can be short or even empty.
QStringList nopayEndCheckedLines(const NopayHomeView& view, const NopayEndInfo& end) {
  QStringList lines;
  if (!view.exitPlace.countryName.isEmpty() || !view.exitPlace.cityName.isEmpty())
    lines << nopayPlaceLabel(view.exitPlace);
  if (end.usedS) lines << t("end_in_vpn", {{"dur", npDuration(*end.usedS)}});
  // Local direct access is left out here because the direct routing line further down covers it.
  std::vector<NopayCheckCategory> opened;
  for (const NopayChip& chip : view.chips)
    if (chip.state == NopayChipState::ok && chip.category != NopayCheckCategory::localDirect)
      opened.push_back(chip.category);
  const auto has = [&](NopayCheckCategory c) {
    return std::find(opened.begin(), opened.end(), c) != opened.end();
  };
  // The summary line needs these four categories together. With foreign and video alone, the list
  // names those two, joined by a comma; with nothing opened there is no line at all.
  if (has(NopayCheckCategory::foreign) && has(NopayCheckCategory::video) &&
      has(NopayCheckCategory::social) && has(NopayCheckCategory::messenger)) {
    lines << t("end_all_opened");
  } else if (!opened.empty()) {
    QStringList names;
    for (NopayCheckCategory c : opened) names << npCheckName(c, view.directCountryName);
    lines << t("end_opened", {{"list", names.join(QStringLiteral(", "))}});
  }
  if (view.directRouting) lines << t("check_direct", {{"country", view.directCountryName}});
  // Relies on isPair() being true only while entryPlace is set, as it is dereferenced without
  // another check.
  if (view.isPair()) lines << t("end_via_entry", {{"place", nopayPlaceLabel(*view.entryPlace)}});
  return lines;
}

// The order matters: a traffic cap wins even when the end went unseen, and an unseen end without a
// recorded time falls back to the plain text.
QString nopayEndText(const NopayEndInfo& end) {
  if (end.reason == QLatin1String("traffic_cap")) return t("end_cap_text");
  if (end.endedUnseen && end.endedAt) return t("end_away_text", {{"time", npClock(*end.endedAt)}});
  return t("end_text");
}

QVariantMap nopayEndedModel(const NopayHomeView& view, const NopayEndInfo& end) {
  std::optional<NopayPriceLine> keep, trial;
  if (view.prices) {
    keep = view.isPair() ? view.prices->keepPair() : view.prices->keepOne();
    trial = view.isPair() ? view.prices->pairTrial() : view.prices->trial();
    // A pair without a trial line of its own borrows the single one. The keep line has no such
    // fallback and stays empty.
    if (view.isPair() && !trial) trial = view.prices->trial();
  }
  const QString text = nopayEndText(end);
  // awayShown follows endedUnseen alone, so it can be true next to the traffic cap text. Without
  // prices the keep line is empty and the card trial is off, but the keep label is still there.
  return {{"awayShown", end.endedUnseen},
          {"awayLabel", t("end_away_label")},
          {"title", t("end_title")},
          {"text", text},
          {"checkedHeader", t("end_checked")},
          {"checked", nopayEndCheckedLines(view, end)},
          {"keepLabel", t("cta_keep")},
          {"keepLine", keep ? npPrice(*keep) : QString()},
          {"bonusShown", view.bonusAvailable && !view.signedIn},
          {"bonusLabel", t("signin_bonus")},
          {"cardTrialShown", trial.has_value()},
          {"cardTrialLabel", npBcTr(QStringLiteral("c8_week"))},
          {"trialLine", trial ? npPrice(*trial) : QString()},
          {"laterLabel", t("think")}};
}

// Unset values are left out of the map instead of stored as zero. The key names must match those
// nopayEndInfoOf() reads.
QVariantMap nopayEndInfoVariant(const NopayEndInfo& end) {
  QVariantMap m{{"reason", end.reason}, {"unseen", end.endedUnseen}};
  if (end.endedAt) m.insert("endedAt", *end.endedAt);
  if (end.usedS) m.insert("usedS", qint64(*end.usedS));
  return m;
}

NopayEndInfo nopayEndInfoOf(const QVariantMap& map) {
  NopayEndInfo end;
  end.reason = map.value(QStringLiteral("reason")).toString();
  end.endedUnseen = map.value(QStringLiteral("unseen")).toBool();
  if (map.contains(QStringLiteral("endedAt")))
    end.endedAt = map.value(QStringLiteral("endedAt")).toDateTime();
  // Testing for the key keeps 0 seconds used apart from an unknown time: the first still gives a
  // duration line, the second gives none.
  if (map.contains(QStringLiteral("usedS")))
    end.usedS = map.value(QStringLiteral("usedS")).toLongLong();
  return end;
}

// A new end action has to join this list; otherwise close() ignores its button and the caller gets
// no action for it.
std::optional<NpEndAction> nopayEndActionNamed(const QString& word) {
  for (NpEndAction a : {NpEndAction::keep, NpEndAction::bonus, NpEndAction::cardTrial,
                        NpEndAction::later})
    if (wireWord(a) == word) return a;
  return std::nullopt;
}

// A repeated call is ignored while the engine lives, so the screen and the end are not logged
// twice.
void NopayEndedPageState::start(QQuickItem* page, QObject* engine, const QVariantMap& end) {
  if (engine_) return;
  page_ = page;
  engine_ = &nopayEngineOf(engine);
  end_ = nopayEndInfoOf(end);
  NopayUiEvents& ui = nopayUiOf(*engine_);
  ui.screen(NpScreen::a9, end_.reason);
  ui.endShown(end_.reason, end_.endedUnseen);
  view_ = nopayEndedModel(engine_->view(), end_);
  Q_EMIT changed();
}

void NopayEndedPageState::close(const QString& action) {
  const std::optional<NpEndAction> chosen = nopayEndActionNamed(action);
  // One close per page: a second tap while the route leaves changes nothing.
  if (!chosen || closed_ || !engine_) return;
  // Set before the log and the pop, so a call arriving during either already finds the page
  // closed.
  closed_ = true;
  nopayUiOf(*engine_).endAction(*chosen);
  NopayRoutes::pop(page_.data(), wireWord(*chosen));
}

// The engine travels as a plain QObject pointer that the page does not own.
app::PageSpec nopayEndedPage(NopayEngine& engine, const NopayEndInfo& end) {
  return {app::routes::pageUrl(app::routes::kNopayEnded),
          {{"engine", QVariant::fromValue<QObject*>(&engine)},
           {"end", nopayEndInfoVariant(end)}}};
}

async::Task<std::optional<NpEndAction>> showNopayEndedPage(app::NavigatorState* navigator,
                                                            NopayEngine& engine, NopayEndInfo end) {
  if (navigator == nullptr) co_return std::nullopt;
  auto pushed = navigator->push(app::routes::kNopayEnded, nopayEndedPage(engine, end));
  const QVariant result = co_await pushed;
  // A page that leaves without a result yields text that names no action, which becomes nullopt,
  // the same answer as for a null navigator.
  co_return nopayEndActionNamed(result.toString());
}

}  // namespace tolvan::nopay
