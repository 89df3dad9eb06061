/*
 * Turns the engine's home view into one map of ready texts, flags and fractions that the QML page
 * binds to. start() has to run first: it stores the page, engine and actions, creates the event
 * log and builds the first map. After that each engine notice runs rebuild(), which replaces the
 * whole map and logs a screen event when the test reaches a new phase. Ladder widths are the
 * exception: QML asks for them through ladder(), which uses the minutes kept by the last rebuild.
 * Taps go out through the actions or the route.
 */
#include "app/features/nopay/flow_c/nopay_c_checks_page.h"

#include <algorithm>
#include <cmath>

#include "app/features/nopay/flow_bc/bc_tr.h"
#include "app/features/nopay/flow_bc/nopay_bc_live.h"
#include "app/features/nopay/flow_c/nopay_custom_check.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/utils/link_pages.h"
#include "app/utils/qml_urls.h"

namespace tolvan::nopay {

namespace {

constexpr double kGap = 6;
constexpr std::int64_t kSoonSeconds = 60;

using screen_text::b;

QString iconOf(NopayCheckCategory c) {
  switch (c) {
    case NopayCheckCategory::foreign: return QStringLiteral("public");
    case NopayCheckCategory::video: return QStringLiteral("play");
    case NopayCheckCategory::social: return QStringLiteral("people_outline");
    case NopayCheckCategory::messenger: return QStringLiteral("chat_bubble");
    case NopayCheckCategory::localDirect: return QStringLiteral("home");
    case NopayCheckCategory::speed: return QStringLiteral("speed");
  }
  return {};
}

// A rule that was applied shows the same mark as a check that passed; an unverified one gets a
// mark of its own and does not count as failed.
QString markOf(NopayChipState s) {
  switch (s) {
    case NopayChipState::ok:
    case NopayChipState::applied: return QStringLiteral("ok");
    case NopayChipState::failed: return QStringLiteral("failed");
    case NopayChipState::unverified: return QStringLiteral("unknown");
    case NopayChipState::pending: return QStringLiteral("pending");
  }
  return {};
}

}  // namespace

// Width 212 with 5 and 25 minutes: 200 is usable, paid gets 30, and the other 170 splits into
// about 28.3 and 141.7. The first label then stands at about 98.1 (28.3 + 6 + 63.75) and the
// second is about 115.7 wide.
NopayLadderGeometry nopayLadderGeometry(double width, std::int64_t m1, std::int64_t m2) {
  // The widths leave out the gaps, so the row has to add them itself. A row narrower than 12 gives
  // three widths of 0.
  const double usable = std::max(0.0, width - 2 * kGap);
  NopayLadderGeometry g;
  g.paid = usable * 0.15;
  const double shared = usable - g.paid;
  // Offer minutes of 0 with a bonus that rounds to 0 would divide by zero.
  const double total = double(std::max<std::int64_t>(m1, 0) + std::max<std::int64_t>(m2, 0));
  // Negative minutes count as 0, so the share stays within 0…1.
  const double firstShare = total > 0 ? double(std::max<std::int64_t>(m1, 0)) / total : 0.5;
  g.first = shared * firstShare;
  g.second = shared - g.first;
  g.firstLabel = g.first + kGap + 0.45 * g.second;
  g.secondLabel = std::max(0.0, g.second - 26);
  return g;
}

double nopaySegmentProgress(std::optional<std::int64_t> segmentSeconds, std::int64_t secondsLeft) {
  if (!segmentSeconds || *segmentSeconds < 1) return 0;
  // With 300 s in the segment and 240 left this is 0.2. The clamp matters when more time is left
  // than the segment holds, which would otherwise give a negative fill.
  return std::clamp(double(*segmentSeconds - secondsLeft) / double(*segmentSeconds), 0.0, 1.0);
}

QString nopayCheckSeconds(std::int64_t ms) {
  // Rounding to whole tenths before splitting lets a carry reach the seconds: 1,960 ms becomes 20
  // tenths, shown as 2 and 0. Rounding the fraction alone could yield a 10 after the decimal
  // point.
  const auto tenths = std::int64_t(std::llround(double(ms) / 100.0));
  return QString::number(tenths / 10) + npTr(QStringLiteral("decimal_point")) +
         QString::number(tenths % 10);
}

NopayCChecksPageState::NopayCChecksPageState(QObject* parent) : QObject(parent) {}

NopayCChecksPageState::~NopayCChecksPageState() {
  // The members go before the QObject base drops its connections, so the link is cut here, while
  // rebuild() could still use the log and the map.
  QObject::disconnect(listening_);
}

// Later calls do nothing while the engine lives, so the opening screen event is not logged twice
// and only one connection exists.
void NopayCChecksPageState::start(QQuickItem* page, QObject* engine, const QVariant& actions) {
  if (engine_) return;
  page_ = page;
  engine_ = &nopayEngineOf(engine);
  // A variant of another type yields a null pointer here; keep() and signIn() check for it and
  // then do nothing.
  actions_ = actions.value<NopayCChecksActionsPtr>();
  log_ = std::make_unique<NopayBcEvents>(engine_->sink());
  const NopayHomeView view = engine_->view();
  // Set before the first rebuild(), so a page opened in the second segment logs C6 once and not
  // again from there. Without flow data it stays empty, which compares unequal to 2 and logs C3.
  if (view.bc) lastStage_ = view.bc->ladderStage;
  log_->screen(lastStage_ == 2 ? QStringLiteral("C6") : QStringLiteral("C3"));
  listening_ = connect(engine_.data(), &NopayEngine::changed, this, [this] { rebuild(); });
  rebuild();
}

void NopayCChecksPageState::rebuild() {
  if (!engine_) return;
  const NopayHomeView v = engine_->view();
  // Without flow data the test is treated as being in its first segment. Stages 0 and 1 both count
  // as early below.
  const int stage = v.bc ? v.bc->ladderStage : 1;
  const std::int64_t left = v.secondsLeft.value_or(0);
  const std::optional<std::int64_t> segment = v.bc ? v.bc->segmentSeconds : std::nullopt;
  m1_ = v.bc ? v.bc->minutes : v.minutes;
  m2_ = v.bc ? v.bc->bonusMinutes : 25;
  const bool early = stage == 0 || stage == 1;
  // Exactly 60 seconds left already counts as soon. A signed-in user never gets the strip, and
  // neither does a test that is not in the running stage.
  const bool soon = early && !v.signedIn && v.stage == NopayHomeStage::running && left <= kSoonSeconds;
  const bool offerMore = early && !v.signedIn;
  // The flag is never reset, so C4 is logged at most once per page even if the condition comes and
  // goes.
  if (soon && !soonLogged_) {
    soonLogged_ = true;
    log_->screen(QStringLiteral("C4"));
  }
  // lastStage_ only ever moves to 2 here, which keeps C6 to one event per page.
  if (stage == 2 && lastStage_ != 2) {
    lastStage_ = 2;
    log_->screen(QStringLiteral("C6"));
  }
  const bool connected = v.tunnelLook == NopayTunnelLook::connected;
  const bool pair = v.isPair();
  const double progress = nopaySegmentProgress(segment, left);
  QVariantList checks;
  for (const NopayChip& chip : v.chips) {
    QString note;
    bool stacked = false;
    // The direct check carries a fixed note and never a time, whatever its state. Others show a
    // time only when they passed and one was measured; otherwise the note stays empty.
    if (chip.category == NopayCheckCategory::localDirect) {
      note = b("c3_direct_note");
      stacked = true;
    } else if (chip.state == NopayChipState::ok && v.bc) {
      const auto ms = v.bc->checkMs.find(chip.category);
      if (ms != v.bc->checkMs.end())
        note = npTr(QStringLiteral("sec"), {{"s", nopayCheckSeconds(ms->second)}});
    }
    checks << QVariantMap{{"key", QStringLiteral("nopay-c3-check-") + wireWord(chip.category)},
                          {"icon", iconOf(chip.category)},
                          {"title", npCheckName(chip.category, v.directCountryName)},
                          {"note", note},
                          {"stacked", stacked},
                          {"mark", markOf(chip.state)}};
  }
  const std::optional<std::int64_t> mbps = v.bc ? v.bc->mbps : std::nullopt;
  // One progress value feeds whichever bar is current: in stage 2 the first bar is full and the
  // second moves, before that the second stays at 0. The total shown is never below the countdown,
  // so 310 s left of a 300 s segment reads as a total of 310 s. The entry place is read only for a
  // pair.
  view_ = QVariantMap{
      {"header", b("c3_header")},
      {"soon", soon},
      {"offerMore", offerMore},
      {"stripText", b("c4_strip", {{"m", QString::number(m2_)}})},
      {"stripLink", b("c4_signin") + QStringLiteral(" \u203a")},
      {"connected", connected},
      {"status", connected ? b("c3_connected") : npTr(QStringLiteral("row_connecting"))},
      {"countdown", npCountdown(left)},
      {"of", segment ? b("c3_of", {{"total", npCountdown(std::max(*segment, left))}}) : QString()},
      {"place", nopayPlaceLabel(v.exitPlace)},
      {"pair", pair},
      {"exitFlag", v.exitPlace.countryCode},
      {"entryFlag", pair ? v.entryPlace->countryCode : QString()},
      {"route", pair ? b("c3_entry", {{"city", v.entryPlace->cityName.isEmpty()
                                                     ? v.entryPlace->countryName
                                                     : v.entryPlace->cityName}})
                     : b("c3_orvix")},
      {"firstFill", stage == 2 ? 1.0 : progress},
      {"secondFill", stage == 2 ? progress : 0.0},
      {"secondOutlined", early},
      {"firstLabel", early ? b("c3_stage1_now", {{"m", QString::number(m1_)}})
                           : b("c3_stage1", {{"m", QString::number(m1_)}})},
      {"firstLabelNow", early},
      {"secondLabel", early ? b("c3_stage2", {{"m", QString::number(m2_)}})
                            : b("c3_stage2_now", {{"m", QString::number(m2_)}})},
      {"secondLabelNow", !early},
      {"foreverLabel", b("c3_forever")},
      {"opens", b("c3_opens")},
      {"checks", checks},
      {"speedTitle", npTr(QStringLiteral("check_speed"))},
      {"speed", mbps ? b("c3_mbps", {{"n", QString::number(*mbps)}}) : b("c3_speed_measuring")},
      {"speedKnown", mbps.has_value()},
      {"addressTitle", b("c3_address")},
      {"addressCountry", v.exitPlace.countryName},
      {"customLabel", b("c3_custom")},
      {"keepLabel", npTr(QStringLiteral("cta_keep")).toUpper()},
      {"moreLabel", b("c3_more", {{"m", QString::number(m2_)}})},
  };
  Q_EMIT changed();
}

// Computed on demand, so a resized row needs no rebuild. Before the first rebuild the minutes are
// 0 and 25, which gives the first segment no width.
QVariantMap NopayCChecksPageState::ladder(double width) const {
  const NopayLadderGeometry g = nopayLadderGeometry(width, m1_, m2_);
  return {{"first", g.first}, {"second", g.second}, {"paid", g.paid},
          {"firstLabel", g.firstLabel}, {"secondLabel", g.secondLabel}};
}

void NopayCChecksPageState::keep() {
  if (actions_ && actions_->onKeep) actions_->onKeep(page_.data());
}

void NopayCChecksPageState::signIn() {
  if (actions_ && actions_->onSignIn) actions_->onSignIn(page_.data());
}

// Needs both the page and the engine alive. The sheet's task is detached because a QML call cannot
// await it; a set openCustom replaces the real sheet.
void NopayCChecksPageState::custom() {
  if (!engine_ || !page_) return;
  async::detach(openCustom ? openCustom(page_.data(), *engine_)
                           : showNopayCustomCheck(page_.data(), *engine_));
}

void NopayCChecksPageState::back() {
  NopayRoutes::pop(page_.data(), QVariant());
}

// The actions move into a shared pointer so that a QVariant can carry them to start(). The engine
// travels as a plain pointer and is not owned by the page.
app::PageSpec nopayCChecksPage(NopayEngine& engine, NopayCChecksActions actions) {
  return {app::appQmlUrl(QStringLiteral("features/nopay/flow_c/NopayCChecksPage.qml")),
          {{"engine", QVariant::fromValue<QObject*>(&engine)},
           {"actions", QVariant::fromValue(std::make_shared<NopayCChecksActions>(std::move(actions)))}}};
}

async::Task<> showNopayCChecksPage(app::NavigatorState* navigator, NopayEngine& engine,
                                   NopayCChecksActions actions) {
  if (navigator == nullptr) co_return;
  auto pushed = navigator->push(app::routes::kNopayTestDrive,
                                nopayCChecksPage(engine, std::move(actions)));
  // The result is dropped, so closing by back() or by any other pop looks the same to the caller.
  co_await pushed;
}

}  // namespace tolvan::nopay
