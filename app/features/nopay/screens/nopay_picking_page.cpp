/*
 * Turns the engine's home view into the map that the picking page draws: the route scheme, the
 * step list, the probe results and the check chips. The page state rebuilds that whole map on
 * every engine change, so nothing in it is updated piecemeal. Minimizing only closes the page,
 * while stopping asks first and then cancels the pick in the live engine.
 */
#include "app/features/nopay/screens/nopay_picking_page.h"

#include <algorithm>

#include "app/features/nopay/engine/nopay_live_engine.h"
#include "app/features/nopay/flow_bc/nopay_bc_card.h"
#include "app/features/nopay/screens/nopay_dialogs.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/screens/nopay_screen_kit.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/utils/link_pages.h"
#include "app/utils/qml_urls.h"

namespace tolvan::nopay {

namespace {

// Stands in for a missing time when sorting. At 2^30 milliseconds, about twelve days, it comes
// after any real probe time.
constexpr std::int64_t kNoTime = std::int64_t(1) << 30;
const QString kGreen = QStringLiteral("#6FD39B");
const QString kAmber = QStringLiteral("#FFA25C");
const QString kGreyBlue = QStringLiteral("#8fa6d1");

using screen_text::t;

// Sort rank of a probe: 0 answered, 1 still waiting, 2 failed. An empty `answer` means no result
// yet, which is not the same as false.
int answerClass(const NopayProbeRow& row) {
  if (!row.answer) return 1;
  return *row.answer ? 0 : 2;
}

QVariantMap node(const QString& label, const QString& flag, const QString& icon, bool highlighted) {
  return {{"label", label}, {"flag", flag}, {"icon", icon}, {"highlighted", highlighted}};
}

// `child` names the block drawn inside the step: "probes" under the search, "chips" under the
// checks, nothing elsewhere.
QVariantMap step(const char* state, const QString& title, const QString& detail = {},
                 const QString& detailColor = kGreyBlue, const QString& child = {}) {
  return {{"state", QString::fromLatin1(state)},
          {"title", title},
          {"detail", detail},
          {"detailColor", detailColor},
          {"child", child}};
}

QVariantMap probeRow(const NopayProbeRow& row, bool chosen, int size) {
  // The ellipsis stays while there is no result. An answer under 100 ms is green, so 99 is green
  // and 100 amber; a failed probe shows its text in grey-blue.
  QString result = QStringLiteral("\u2026"), color = kGreyBlue;
  if (row.answer && *row.answer) {
    const std::int64_t ms = row.ms.value_or(0);
    result = t("ms", {{"ms", QString::number(ms)}});
    color = ms < 100 ? kGreen : kAmber;
  } else if (row.answer) {
    result = t("pick_no_answer");
  }
  return {{"flag", row.place.countryCode.toLower()},
          {"label", nopayPlaceLabel(row.place)},
          {"chosen", chosen},
          {"result", result},
          {"resultColor", color},
          {"size", size}};
}

// Gives one of three shapes, told apart by `mode`: "none" without single probes, "progress" until
// the measuring is over, then "measured" with the rows. `showAll` depends on that last word.
// Probes of another kind are left out of rows and totals alike.
QVariantMap probes(const NopayPickView& pick) {
  std::vector<NopayProbeRow> singles;
  for (const auto& [label, row] : pick.probes)
    if (row.kind == QLatin1String("single")) singles.push_back(row);
  const qsizetype total = qsizetype(singles.size());
  if (singles.empty()) return {{"mode", "none"}};
  if (!pick.measured) {
    // Counts finished probes, failed ones included: five answers and one failure out of eight give
    // 6 of 8.
    const auto done = std::count_if(singles.begin(), singles.end(),
                                    [](const NopayProbeRow& r) { return r.answer.has_value(); });
    return {{"mode", "progress"},
            {"progress", t("pick_progress", {{"done", QString::number(done)},
                                             {"total", QString::number(total)}})}};
  }
  const auto ok = std::count_if(singles.begin(), singles.end(), [](const NopayProbeRow& r) {
    return r.answer.value_or(false);
  });
  QString badge;
  // The time is the slowest probe in seconds with one decimal, so 1240 ms reads 1.2, with the
  // point replaced by the language's own sign. Without an answer, or without that time, the badge
  // gives counts only.
  if (ok > 0 && pick.slowestProbe) {
    const QString sec = QString::number(double(*pick.slowestProbe) / 1000.0, 'f', 1)
                            .replace(QLatin1Char('.'), t("decimal_point"));
    badge = t("pick_answered", {{"ok", QString::number(ok)},
                                {"total", QString::number(total)},
                                {"sec", sec}});
  } else {
    badge = t("pick_none_answered", {{"ok", QString::number(ok)}, {"total", QString::number(total)}});
  }
  const std::vector<NopayProbeRow> ordered = nopayOrderedProbes(singles);
  const auto isExit = [&](const NopayProbeRow& r) {
    return pick.exitPlace && r.place == *pick.exitPlace;
  };
  QVariantList shown;
  // The chosen exit leads the short list even if its probe failed. Up to three other places that
  // answered follow, fastest first, so the list has four rows at most.
  if (pick.exitPlace) {
    auto exit = std::find_if(ordered.begin(), ordered.end(), isExit);
    if (exit != ordered.end()) shown << probeRow(*exit, true, 13);
  }
  int answered = 0;
  for (const NopayProbeRow& r : ordered) {
    if (answered == 3) break;
    if (r.answer.value_or(false) && !isExit(r)) {
      shown << probeRow(r, false, 13);
      ++answered;
    }
  }
  QVariantList all;
  for (const NopayProbeRow& r : ordered) all << probeRow(r, isExit(r), 14);
  QVariantMap m{{"mode", "measured"},
                {"badge", badge},
                {"badgeOk", ok > 0},
                {"rows", shown},
                {"all", all},
                {"allTitle", t("pick_all_title", {{"n", QString::number(total)}})}};
  // Offered only if the short list leaves something out: ten probes with four shown get the
  // button, while three probes all shown do not.
  if (shown.size() < total) m.insert("showAll", t("pick_show_all", {{"n", QString::number(total)}}));
  return m;
}

QVariantList steps(const NopayHomeView& view, const NopayPickView& pick) {
  QVariantList out;
  out << step(pick.measured ? "done" : "active", t("pick_step_search"), {}, kGreyBlue,
              QStringLiteral("probes"));
  // Choosing waits for the measuring, is active until an exit or a pair is known, and is done
  // after that.
  const char* choose = !pick.measured ? "waiting"
                       : (pick.exitPlace || pick.pair) ? "done"
                                                       : "active";
  QString chooseDetail;
  if (pick.measured && pick.pair)
    chooseDetail = t("pick_choose_pair");
  else if (pick.measured && pick.exitPlace)
    chooseDetail = t("pick_choose_single");
  out << step(choose, t("pick_step_choose"), chooseDetail);
  // Connecting becomes active once there is an exit to connect to. A pair uses this state for its
  // exit step, a single VPN for its connect step.
  const char* connect = pick.connected ? "done" : pick.exitPlace ? "active" : "waiting";
  if (pick.pair) {
    QString entryDetail;
    if (pick.entryPlace)
      entryDetail = pick.entryRtt ? t("place_ms", {{"place", nopayPlaceLabel(*pick.entryPlace)},
                                                   {"ms", QString::number(*pick.entryRtt)}})
                                  : nopayPlaceLabel(*pick.entryPlace);
    // The entry step is done once its round trip is measured; until then it names the place
    // without a time, or nothing if no entry is known.
    out << step(pick.entryRtt ? "done" : "active",
                t(view.entryAtHome ? "pick_step_entry" : "pick_step_entry_near"), entryDetail,
                kGreen);
    out << step(connect, t("pick_step_exit"),
                pick.exitPlace ? pick.exitPlace->countryName + QStringLiteral(" · ") +
                                     t("pick_checking")
                               : QString());
  } else {
    out << step(connect,
                pick.exitPlace ? t("pick_step_connect", {{"place", nopayPlaceLabel(*pick.exitPlace)}})
                               : t("pick_step_connect_any"),
                pick.exitPlace && !pick.connected ? t("pick_checking") : QString());
  }
  out << step(pick.connected ? "active" : "waiting", t("pick_step_checks"), {}, kGreyBlue,
              QStringLiteral("chips"));
  // The list is never empty here, since the search step is always added. The final step is marked
  // after the branches, so the mark does not depend on how many steps a pair adds.
  QVariantMap last = out.takeLast().toMap();
  last.insert("last", true);
  out << last;
  return out;
}

}  // namespace

std::vector<NopayProbeRow> nopayOrderedProbes(std::vector<NopayProbeRow> rows) {
  // Ranks first, then time within a rank, so a failed probe never passes a waiting one because of
  // its time. For example 80 ms, failed, waiting, 40 ms become 40 ms, 80 ms, waiting, failed. The
  // stable sort keeps equal rows in their given order, so they do not swap places between
  // rebuilds.
  std::stable_sort(rows.begin(), rows.end(), [](const NopayProbeRow& a, const NopayProbeRow& b) {
    const int ca = answerClass(a), cb = answerClass(b);
    if (ca != cb) return ca < cb;
    return a.ms.value_or(kNoTime) < b.ms.value_or(kNoTime);
  });
  return rows;
}

QVariantMap nopayPickingModel(const NopayHomeView& view) {
  const NopayPickView& pick = view.pick;
  const QString you = pick.countryCode.toLower();
  QVariantList scheme;
  // A single VPN gives three nodes, a pair four. Until the entry of a pair is known, its node
  // carries the flag of the user's own country; an unknown exit shows a lock icon instead of a
  // flag.
  scheme << node(t("pick_you"), you, {}, false);
  if (pick.pair)
    scheme << node(t("pick_entry"), pick.entryPlace ? pick.entryPlace->countryCode.toLower() : you,
                   {}, true);
  scheme << node(t(pick.pair ? "pick_exit" : "pick_vpn"),
                 pick.exitPlace ? pick.exitPlace->countryCode.toLower() : QString(),
                 pick.exitPlace ? QString() : QStringLiteral("vpn_lock"), !pick.pair);
  scheme << node(t("pick_internet"), {}, QStringLiteral("public"), false);
  QVariantList chips;
  for (const NopayChip& chip : view.chips)
    chips << nopayCheckChipLook(chip, view.directCountryName, !pick.connected);
  QString footnote;
  if (pick.pair && view.prices)
    if (auto line = view.prices->pairFootnote()) footnote = npPrice(*line);
  return {{"header", t("pick_header")},
          {"minimize", t("pick_minimize")},
          {"title", t(pick.pair ? (view.entryAtHome ? "pick_pair_title" : "pick_pair_title_near")
                                : "pick_title")},
          {"whereShown", !pick.countryName.isEmpty()},
          {"countryCode", you},
          {"countryName", pick.countryName},
          {"scheme", scheme},
          {"steps", steps(view, pick)},
          {"probes", probes(pick)},
          {"chips", chips},
          {"notCounting", t("pick_not_counting")},
          {"stopLabel", t("pick_stop")},
          {"footnote", footnote}};
}

void NopayPickingPageState::start(QQuickItem* page, QObject* engine) {
  // Only the first call binds the page; a repeated one would connect `rebuild` twice and log the
  // screen again.
  if (engine_) return;
  page_ = page;
  engine_ = &nopayEngineOf(engine);
  nopayUiOf(*engine_).screen(NpScreen::a3);
  connect(engine_.data(), &NopayEngine::changed, this, &NopayPickingPageState::rebuild);
  rebuild();
}

void NopayPickingPageState::rebuild() {
  if (!engine_) return;
  last_ = engine_->view();
  // A pick can turn into a pair after the page has opened. The flag logs that screen once,
  // although `rebuild` runs on every engine change.
  if (last_.pick.pair && !pairLogged_) {
    pairLogged_ = true;
    nopayUiOf(*engine_).screen(NpScreen::a3b);
  }
  view_ = nopayPickingModel(last_);
  Q_EMIT changed();
}

void NopayPickingPageState::minimize() {
  // The pick goes on without the page. Popping needs no engine, so the page can still be closed
  // when the engine is gone.
  if (engine_) nopayUiOf(*engine_).tap(NpTarget::collapse);
  NopayRoutes::pop(page_.data(), QVariant());
}

void NopayPickingPageState::stop() {
  if (stopping_ || !engine_) return;
  async::detach(runStop());
}

async::Task<> NopayPickingPageState::runStop() {
  // The page can be destroyed while the question is open, so `self` is checked before any member
  // is read after the wait.
  QPointer<NopayPickingPageState> self(this);
  stopping_ = true;
  Q_EMIT changed();
  // Clears the mark on every way out, a throwing step included.
  struct Clear {
    QPointer<NopayPickingPageState> state;
    ~Clear() {
      if (state) {
        state->stopping_ = false;
        Q_EMIT state->changed();
      }
    }
  } clear{self};
  // Kept as a local so that the function being called lives as long as the wait, even if the
  // member changes. An unset `confirmStop` means the normal stop dialog.
  std::function<async::Task<bool>(QQuickItem*, NopayUiEvents&)> ask = confirmStop;
  if (!ask) ask = [](QQuickItem* context, NopayUiEvents& ui) {
    return NopayDialogs::stopPick(context, ui);
  };
  auto asking = ask(page_.data(), nopayUiOf(*engine_));
  const bool confirmed = co_await asking;
  if (!self || !confirmed || !engine_) co_return;
  nopayUiOf(*engine_).tap(NpTarget::stop);
  // The pick is cancelled before the page closes. Without a live engine there is nothing to
  // cancel, and the page still closes.
  if (NopayLiveEngine* live = nopayLiveOf(*engine_)) live->cancelPick();
  if (page_) NopayRoutes::pop(page_.data(), QVariant());
}

void NopayPickingPageState::showAll() {
  const QVariantMap p = view_.value(QStringLiteral("probes")).toMap();
  // The rows exist only in "measured" mode, so a call in an earlier mode opens nothing.
  if (p.value(QStringLiteral("mode")).toString() != QLatin1String("measured")) return;
  // The sheet shows this build's rows and does not follow the pick.
  async::detach([](QPointer<QQuickItem> page, QVariantMap rows) -> async::Task<> {
    if (!page) co_return;
    auto shown = showNopaySheet<QString>(
        page.data(), app::appQmlUrl(QStringLiteral("features/nopay/screens/NopayAllProbes.qml")),
        {{"title", rows.value(QStringLiteral("allTitle"))}, {"rows", rows.value(QStringLiteral("all"))}},
        {.scrolls = true, .tall = true});
    (void)co_await shown;
  }(page_, p));
}

// The engine travels as a plain QObject pointer without ownership, so it has to be alive when the
// page hands it to `start`.
app::PageSpec nopayPickingPage(NopayEngine& engine) {
  return {app::routes::pageUrl(app::routes::kNopayPicking),
          {{"engine", QVariant::fromValue<QObject*>(&engine)}}};
}

}  // namespace tolvan::nopay
