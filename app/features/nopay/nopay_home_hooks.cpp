/*
 * Connects the home page to the trial engine. sync() is the hub: it reads the engine's view, lets
 * changed() act on it, stores it in view_ and asks the page to redraw or rebuild. The methods that
 * build the card, the rows and the pill then read view_, and taps go back through flow() to the
 * flow in use at that moment. Engine changes keep view_ current even while detached, but page work
 * waits for attach(). Postponed callbacks hold a weak copy of alive_ and test it before they touch
 * a member.
 */
#include "app/features/nopay/nopay_home_hooks.h"

#include <QLocale>
#include <cmath>
#include <QTimer>

#include "app/features/desktop/tray_trial_lines.h"
#include "app/features/nopay/engine/nopay_live_engine.h"
#include "app/features/nopay/flow_b/nopay_flow_b.h"
#include "app/features/nopay/flow_bc/nopay_bc_card.h"
#include "app/features/nopay/flow_bc/nopay_flow_for.h"
#include "app/features/checkout/checkout_notices.h"
#include "app/features/nopay/nopay_end_tap.h"
#include "app/features/nopay/screens/nopay_dialogs.h"
#include "app/features/nopay/screens/nopay_screen_engine.h"
#include "app/features/nopay/engine/nopay_runtime.h"
#include "app/localization/translations.h"
#include "app/services/app_lifecycle.h"
#include "app/services/my_api.h"

namespace tolvan::app {

namespace {
// The hooks whose handler the test-cart link holds.
const NopayHomeHooks*& cartLinkOwner() {
  static const NopayHomeHooks* owner = nullptr;
  return owner;
}
}  // namespace

NopayHomeHooks::NopayHomeHooks(NopayHomeCallbacks callbacks, std::function<void()> rebuild,
                               std::function<QQuickItem*()> contextOf)
    : callbacks_(std::move(callbacks)),
      rebuild_(std::move(rebuild)),
      contextOf_(std::move(contextOf)) {}

// detach() leaves the listeners that follow() adds in place, and returns at once if the hooks are
// not attached, so those listeners are removed here.
NopayHomeHooks::~NopayHomeHooks() {
  detach();
  *alive_ = false;
  if (changesListener_ >= 0) nopay::Nopay::changes().removeListener(changesListener_);
  if (accountListener_ >= 0) services::MyAPI::accountRevision().removeListener(accountListener_);
  QObject::disconnect(engineChanged_);
}

// Reduces a locale name to a lower-case language code: "pt-BR" gives "pt", and "in_ID" gives "in",
// which becomes "id". The three replaced codes are the old forms for Indonesian, Hebrew and
// Yiddish. An empty name or the "C" locale falls back to "en".
QString NopayHomeHooks::trialLanguage(const QString& localeName) {
  QString code = localeName.section(u'_', 0, 0).section(u'-', 0, 0).toLower();
  if (code == QLatin1String("in")) code = QStringLiteral("id");
  if (code == QLatin1String("iw")) code = QStringLiteral("he");
  if (code == QLatin1String("ji")) code = QStringLiteral("yi");
  if (code.isEmpty() || code == QLatin1String("c")) code = QStringLiteral("en");
  return code;
}

// A second call while attached does nothing. attached_ is set before follow() because follow()
// connects the engine's warnings only for attached hooks; the other way round, they would stay
// unconnected until a later follow().
void NopayHomeHooks::attach() {
  if (attached_) return;
  attached_ = true;
  follow();
  std::weak_ptr<bool> alive = alive_;
  pendingListener_ = NopayEndTap::pending().addListener([this, alive](const std::optional<QString>&) {
    if (alive.lock() && attached_) sync();
  });
  lifecycleListener_ = services::AppLifecycle::instance().state().addListener(
      [this, alive](const std::string& state) {
        if (alive.lock() && attached_) didChangeAppLifecycleState(state);
      });
  noteBackground();
  NopayTestCartLink::registered() = [this, alive](std::function<async::Task<>()> fallback,
                                                  bool shared, QString source) {
    return openFromNotice(alive, std::move(fallback), shared, std::move(source));
  };
  cartLinkOwner() = this;
  TrayTrialLines::fill(this, [this] { return trayLines(); });
  // The start of the runtime is asked for once per object, so attaching again after a detach
  // restores the listeners without queuing a second start.
  if (frameAsked_) return;
  frameAsked_ = true;
  auto afterFrame = [this, alive] {
    if (!alive.lock() || !attached_) return;
    async::detach(ensureAfterFrame());
  };
  if (afterFirstFrame) {
    afterFirstFrame(afterFrame);
  } else {
    QTimer::singleShot(0, afterFrame);
  }
}

async::Task<bool> NopayHomeHooks::openFromNotice(std::weak_ptr<bool> alive,
                                                 std::function<async::Task<>()> fallback,
                                                 bool shared, QString source) {
  // The order of the tests matters: attached_ and context() belong to this object, so they are
  // read only once alive has locked.
  if (!alive.lock() || !attached_ || !nopay::nopayMounted(context())) co_return false;
  NopayTestCartWish wish;
  wish.shared = shared;
  wish.trial = !shared;
  auto opening = openTestCart(context(), std::move(fallback), std::move(source), std::move(wish));
  co_return co_await std::move(opening);
}

// Undoes attach() but keeps the engine and account listeners, so sync() goes on updating view_ and
// a later attach() finds current data. The listener ids return to -1, the value that means nothing
// is registered.
void NopayHomeHooks::detach() {
  if (!attached_) return;
  attached_ = false;
  if (pendingListener_ >= 0) NopayEndTap::pending().removeListener(pendingListener_);
  pendingListener_ = -1;
  if (lifecycleListener_ >= 0)
    services::AppLifecycle::instance().state().removeListener(lifecycleListener_);
  lifecycleListener_ = -1;
  // Another home page's hooks may hold the slot by now: theirs stays.
  if (cartLinkOwner() == this) {
    NopayTestCartLink::registered() = nullptr;
    cartLinkOwner() = nullptr;
  }
  TrayTrialLines::empty(this);
  QObject::disconnect(warnings_);
  warnings_ = {};
}

QQuickItem* NopayHomeHooks::context() const {
  return contextOf_ ? contextOf_() : nullptr;
}

// Builds the flow on first use and records its kind, which changed() later compares with the
// view's. The flow can be replaced when the engine or the view's flow changes, so call this at the
// moment of use rather than keeping the reference.
nopay::NopayFlowA& NopayHomeHooks::flow() {
  if (!flow_) {
    flowKind_ = nopay::Nopay::engine().view().flow;
    flow_ = nopay::nopayFlowFor(flowKind_, nopay::Nopay::engine(), callbacks_);
  }
  return *flow_;
}

// Runs work on a later pass of the event loop. changed() calls this before sync() has stored the
// new view, so the delay lets work see the updated view_. The page is looked up again at that
// time, and work is dropped if the page is no longer mounted.
void NopayHomeHooks::afterFrame(std::function<void(QQuickItem*)> work) {
  std::weak_ptr<bool> alive = alive_;
  QTimer::singleShot(0, [this, alive, work = std::move(work)] {
    if (!alive.lock()) return;
    QPointer<QQuickItem> ctx = context();
    if (nopay::nopayMounted(ctx)) work(ctx);
  });
}

async::Task<> NopayHomeHooks::ensureAfterFrame() {
  // Copied before the wait, because the hooks may be destroyed while the runtime starts and alive_
  // could not be read afterwards.
  std::weak_ptr<bool> alive = alive_;
  const QString locale = Translations::instance().locale();
  const QString language = trialLanguage(locale.isEmpty() ? QLocale().name() : locale);
  co_await nopay::NopayRuntime::ensure(language);
  if (!alive.lock()) co_return;
  co_await refresh();
}

// Can be called repeatedly: each part is guarded by its own flag or connection handle, so a repeat
// only adds what is missing. attach(), refresh() and the engine-change listener all rely on this.
void NopayHomeHooks::follow() {
  if (!following_) {
    following_ = true;
    std::weak_ptr<bool> alive = alive_;
    changesListener_ = nopay::Nopay::changes().addListener([this, alive](const int&) {
      if (!alive.lock()) return;
      // The old engine's connections are cut and their handles blanked first, since the follow()
      // call below connects only where a handle tests false. Without this the hooks would not
      // listen to the new engine.
      QObject::disconnect(engineChanged_);
      QObject::disconnect(warnings_);
      engineChanged_ = {};
      warnings_ = {};
      // Nothing carries over from the old engine's controller.
      flowKind_ = nopay::Nopay::engine().view().flow;
      flow_ = nopay::nopayFlowFor(flowKind_, nopay::Nopay::engine(), callbacks_);
      follow();
      if (attached_) noteBackground();
      sync();
    });
    // A sign-in or sign-out changes what the trial offers.
    accountListener_ = services::MyAPI::accountRevision().addListener([this, alive](const int&) {
      if (!alive.lock() || !attached_) return;
      async::detach(refresh());
    });
  }
  if (!engineChanged_) {
    std::weak_ptr<bool> alive = alive_;
    engineChanged_ = QObject::connect(&nopay::Nopay::engine(), &nopay::NopayEngine::changed,
                                      &nopay::Nopay::engine(), [this, alive] {
                                        if (alive.lock()) sync();
                                      });
  }
  // Warnings come only from the live engine and need an attached page to appear on. detach() cuts
  // this connection, and the next attach() restores it through here.
  auto* live = dynamic_cast<nopay::NopayLiveEngine*>(&nopay::Nopay::engine());
  if (!warnings_ && live && attached_) {
    std::weak_ptr<bool> alive = alive_;
    warnings_ = QObject::connect(live, &nopay::NopayLiveEngine::warned, live,
                                 [this, alive](std::int64_t seconds) {
                                   if (!alive.lock() || !attached_) return;
                                   QPointer<QQuickItem> ctx = context();
                                   if (nopay::nopayMounted(ctx))
                                     async::detach(flow().warning(ctx, seconds));
                                 });
  }
}

void NopayHomeHooks::sync() {
  nopay::NopayEngine& engine = nopay::Nopay::engine();
  // Before the view is read: a test stopped because the user has a VPN of
  // their own ends quietly only once the engine knows of that VPN.
  if (auto* live = dynamic_cast<nopay::NopayLiveEngine*>(&engine);
      live && attached_ && callbacks_.ownVpnCount)
    live->setOwnVpns(callbacks_.ownVpnCount());
  const nopay::NopayHomeView v = engine.view();
  // Runs before view_ is overwritten, so code reached from changed() must use the view passed to
  // it; view_ and active() still describe the previous state.
  if (attached_) changed(v);
  NopayHomeView next;
  next.stage = v.stage;
  next.tunnelLook = nopay::memberName(v.tunnelLook);
  next.minutes = int(v.minutes);
  std::weak_ptr<bool> alive = alive_;
  next.startTapped = [this, alive] {
    if (!alive.lock()) return;
    QPointer<QQuickItem> ctx = context();
    if (nopay::nopayMounted(ctx)) async::detach(flow().startTapped(ctx));
  };
  // Compares what shapes the page: stage, tunnel look and whole minutes. The finer content of the
  // card and rows is compared separately through shownState().
  const bool same = next.stage == view_.stage && next.tunnelLook == view_.tunnelLook &&
                    next.minutes == view_.minutes;
  if (!same) {
    qInfo().noquote() << "[NOPAY] home stage" << nopay::memberName(v.stage) << "look"
                      << *next.tunnelLook;
  }
  // Copied field by field so that view_.offerLoading, which guestRing() sets while it waits,
  // survives a sync in between. Assigning next as a whole would reset it.
  view_.stage = next.stage;
  view_.tunnelLook = next.tunnelLook;
  view_.minutes = next.minutes;
  view_.startTapped = next.startTapped;
  view_.trial = v;
  // The engine changes once a second while a test runs; the page rebuilds
  // only when what it draws of the trial moved.
  QVariantMap shown = shownState();
  const bool drawnSame = shown == shown_;
  shown_ = std::move(shown);
  if (!attached_) return;
  // If only drawn details moved, such as the countdown within the same minute, the light redraw_
  // is enough. A new stage, look or minute takes the full rebuild_, as does a changed detail when
  // no redraw_ is set. If nothing moved, neither runs.
  if (same && !drawnSame && redraw_) {
    // A window in the background draws nothing: the countdown catches up on its return.
    if (inBackground())
      redrawPending_ = true;
    else
      redraw_();
  } else if ((!same || !drawnSame) && rebuild_)
    rebuild_();
}

// Collects the trial content the page would draw, so that two syncs can be compared by value. A
// part that is not shown leaves out its key or, for the card, gives an empty map, so appearing and
// vanishing count as changes too. Anything newly drawn from the trial has to be added here, or a
// change in it alone will not refresh the page.
QVariantMap NopayHomeHooks::shownState() {
  QVariantMap m{{"card", cardVisible() ? nopay::NopayTrialCard{view_.trial}.model() : QVariantMap()}};
  if (const auto pill = protocolPill()) m.insert("pill", pill->busy);
  if (guestRowHeight()) {
    m.insert("row", active() ? nopay::NopayTrialLocationRow{view_.trial}.model()
                             : QVariantMap{{"minutes", qlonglong(view_.trial.minutes)}});
  }
  if (active()) m.insert("heading", nopaySignedInHeading(view_.trial));
  return m;
}

// Wraps a tap so that the flow and the page are looked up when the tap happens, not when the card
// is built. A card drawn before a flow change therefore acts on the new flow, and a tap after the
// page is gone does nothing.
std::function<void()> NopayHomeHooks::flowTap(
    std::function<void(nopay::NopayFlowA&, QQuickItem*)> tap) {
  std::weak_ptr<bool> alive = alive_;
  return [this, alive, tap = std::move(tap)] {
    if (!alive.lock()) return;
    QPointer<QQuickItem> ctx = context();
    if (nopay::nopayMounted(ctx)) tap(flow(), ctx);
  };
}

bool NopayHomeHooks::cardVisible() const {
  const nopay::NopayHomeView& v = view_.trial;
  switch (view_.stage) {
    case NopayHomeStage::hidden:
      return false;
    case NopayHomeStage::offer:
      // A guest with a plain offer gets no card, because guestRow() shows the start row instead.
      // Signing in, a permission hint or a system extension state brings the card up.
      return v.signedIn || v.permissionHint || v.sysext.has_value();
    default:
      return true;
  }
}

nopay::NopayTrialCard NopayHomeHooks::card(QQuickItem*, std::optional<double>) {
  // logStage() passes this flag along with the screens it reports, so building the card affects
  // later log entries.
  cardCompact_ = true;
  nopay::NopayTrialCard card{view_.trial, true};
  card.onAction = flowTap([](nopay::NopayFlowA& f, QQuickItem* c) { async::detach(f.ctaTapped(c)); });
  // The flow picks by the card's state: permission settings, system
  // extension settings, or the change of country.
  card.onLink = flowTap(
      [](nopay::NopayFlowA& f, QQuickItem* c) { async::detach(f.changeCountry(c)); });
  card.onFailedTap = card.onLink;
  return card;
}

void NopayHomeHooks::cardSized(double height) {
  const auto kept = cardHeights_.find(true);
  // Differences of up to half a unit are ignored, so that rounding in the layout cannot keep a
  // measure and rebuild cycle going. With 120 stored, 120.4 is dropped, while 120.6 is stored and
  // rebuilds the page. The comparison is with the stored value, so small drifts still add up to an
  // update.
  if (kept != cardHeights_.end() && std::abs(kept->second - height) <= 0.5) return;
  cardHeights_[true] = height;
  if (attached_ && rebuild_) rebuild_();
}

std::optional<double> NopayHomeHooks::cardHeight() const {
  const auto kept = cardHeights_.find(true);
  if (kept == cardHeights_.end()) return std::nullopt;
  return kept->second;
}

nopay::NopayTrialLocationRow NopayHomeHooks::trialRow(QQuickItem*) {
  nopay::NopayTrialLocationRow row{view_.trial};
  row.onTap = flowTap([](nopay::NopayFlowA& f, QQuickItem* c) { async::detach(f.rowTapped(c)); });
  row.onGear = flowTap([](nopay::NopayFlowA& f, QQuickItem* c) { async::detach(f.gearTapped(c)); });
  return row;
}

// Gives the start row for a guest with an offer, the trial row while a test is active, and nothing
// otherwise; a signed-in user with an offer gets no row here. The row reports its drawn height
// through onSize, which guestRowHeight() then prefers to its estimates.
std::optional<NopayGuestRow> NopayHomeHooks::guestRow(QQuickItem* context) {
  NopayGuestRow row;
  const nopay::NopayHomeView& v = view_.trial;
  if (view_.stage == NopayHomeStage::offer && !v.signedIn) {
    nopay::NopayStartRow start;
    start.minutes = v.minutes;
    start.onTap =
        flowTap([](nopay::NopayFlowA& f, QQuickItem* c) { async::detach(f.startTapped(c)); });
    start.title = nopay::nopayBcStartTitle(v);
    start.caption = nopay::nopayBcStartCaption(v);
    if (v.bc && v.flow == nopay::NopayFlow::c) start.icon = QStringLiteral("alt_route_rounded");
    if (v.bc && v.flow == nopay::NopayFlow::b) start.icon = QStringLiteral("tune_rounded");
    row.start = std::move(start);
  } else if (active()) {
    row.trial = trialRow(context);
  } else {
    return std::nullopt;
  }
  std::weak_ptr<bool> alive = alive_;
  row.onSize = [this, alive](double height) {
    if (alive.lock()) guestRowSized(height);
  };
  return row;
}

// Uses the same half-unit tolerance as cardSized(), for the same reason. A single measurement
// serves both the start row and the trial row.
void NopayHomeHooks::guestRowSized(double height) {
  if (measuredRowHeight_ && std::abs(*measuredRowHeight_ - height) <= 0.5) return;
  measuredRowHeight_ = height;
  if (attached_ && rebuild_) rebuild_();
}

std::optional<NopaySignedInRows> NopayHomeHooks::signedInRows(QQuickItem* context) {
  if (!active()) return std::nullopt;
  return NopaySignedInRows{nopay::nopaySignedInHeading(view_.trial), trialRow(context)};
}

// Its conditions must match those of guestRow(), since the sheet reserves space by this height.
// Until a row has been measured it returns an estimate: 56 for the start row, 58 for a trial row
// with direct routing, and 55 for one without.
std::optional<double> NopayHomeHooks::guestRowHeight() const {
  const bool startRow = view_.stage == NopayHomeStage::offer && !view_.trial.signedIn;
  if (!startRow && !active()) return std::nullopt;
  if (measuredRowHeight_) return measuredRowHeight_;
  if (startRow) return 56.0;
  return view_.trial.directRouting ? 58.0 : 55.0;
}

std::optional<nopay::NopayGuestSheet> NopayHomeHooks::guestSheet(double actionsHeight,
                                                                 double bottomPadding,
                                                                 double height, double tvInset,
                                                                 double width) const {
  const std::optional<double> row = guestRowHeight();
  if (!row) return std::nullopt;
  return nopay::NopayGuestSheet::withRow(actionsHeight, bottomPadding, height, *row, tvInset,
                                         width);
}

// The pill exists only while a test is active. It counts as busy during a tunnel transition and
// also while a switch target is set, even if the tunnel look itself is steady. Its tap is only
// reported as a UI event here.
std::optional<nopay::NopayProtocolPill> NopayHomeHooks::protocolPill() const {
  if (!active()) return std::nullopt;
  const nopay::NopayHomeView& v = view_.trial;
  nopay::NopayProtocolPill pill;
  pill.busy = v.tunnelLook == nopay::NopayTunnelLook::connecting ||
              v.tunnelLook == nopay::NopayTunnelLook::disconnecting ||
              v.tunnelLook == nopay::NopayTunnelLook::reconnecting || v.switchingTo.has_value();
  pill.onTap = [] { nopay::nopayUiOf(nopay::Nopay::engine()).tap(nopay::NpTarget::protocolPill); };
  return pill;
}

// Hands the engine the count of the user's own VPNs before asking it to refresh, so the refresh
// can take it into account. The hooks may be gone after the wait, hence the test before follow()
// and sync(). A missing signedIn callback counts as signed out.
async::Task<> NopayHomeHooks::refresh() {
  std::weak_ptr<bool> alive = alive_;
  nopay::NopayEngine& engine = nopay::Nopay::engine();
  if (auto* live = dynamic_cast<nopay::NopayLiveEngine*>(&engine); live && callbacks_.ownVpnCount)
    live->setOwnVpns(callbacks_.ownVpnCount());
  const bool signedIn = callbacks_.signedIn && callbacks_.signedIn();
  co_await engine.refresh(signedIn);
  if (!alive.lock()) co_return;
  follow();
  sync();
}

void NopayHomeHooks::noteBackground() {
  // A window already in the background when the hooks or a new engine came.
  const std::string& state = services::AppLifecycle::instance().state().value();
  // Only background states are passed on; replaying "resumed" here would start an extra refresh.
  if (state == "paused" || state == "hidden") didChangeAppLifecycleState(state);
}

bool NopayHomeHooks::inBackground() {
  const std::string& state = services::AppLifecycle::instance().state().value();
  return state == "paused" || state == "hidden";
}

void NopayHomeHooks::didChangeAppLifecycleState(const std::string& state) {
  auto* live = dynamic_cast<nopay::NopayLiveEngine*>(&nopay::Nopay::engine());
  // Any state other than paused or hidden releases the redraw that sync() held back, so "inactive"
  // is enough for that, while only "resumed" also starts a refresh. The flag is cleared before the
  // redraw runs.
  if (redrawPending_ && state != "paused" && state != "hidden") {
    redrawPending_ = false;
    if (redraw_) redraw_();
  }
  if (state == "resumed") {
    if (live) live->notices().lifecycle(true);
    async::detach(refresh());
  } else if (state == "paused" || state == "hidden") {
    if (live) live->notices().lifecycle(false);
  }
}

// Returns whether the trial claims the ring tap. It asks the engine directly instead of reading
// view_. An offer is claimed only if both the engine and the app see a guest. A claimed tap
// returns true even when the page is not mounted and no flow starts, so the caller must not treat
// true as proof that something opened.
bool NopayHomeHooks::ringTapped() {
  const nopay::NopayHomeView v = nopay::Nopay::engine().view();
  bool taken = false;
  switch (v.stage) {
    case NopayHomeStage::offer:
      taken = !v.signedIn && !(callbacks_.signedIn && callbacks_.signedIn());
      break;
    case NopayHomeStage::picking:
    case NopayHomeStage::running:
    case NopayHomeStage::vpnOff:
    case NopayHomeStage::failed:
    case NopayHomeStage::offline:
    case NopayHomeStage::apiDown:
      taken = true;
      break;
    case NopayHomeStage::hidden:
    case NopayHomeStage::returnWindow:
      break;
  }
  if (!taken) return false;
  QPointer<QQuickItem> ctx = context();
  if (nopay::nopayMounted(ctx)) async::detach(flow().ringTapped(ctx));
  return true;
}

void NopayHomeHooks::setView(NopayHomeView view) {
  view_ = std::move(view);
  // Other methods read the stage from either copy, so the two have to agree. This path bypasses
  // changed(), and the next sync() replaces the stage and trial given here.
  view_.trial.stage = view_.stage;
  if (attached_ && rebuild_) rebuild_();
}

bool NopayHomeHooks::active() const {
  return view_.stage == NopayHomeStage::picking || view_.stage == NopayHomeStage::running ||
         view_.stage == NopayHomeStage::vpnOff;
}

// The line is hidden while an offer is being looked up, and when a visible card leaves the ring
// 120 or less. With a card up, 120 hides it and 121 shows it; an unknown space shows it.
bool NopayHomeHooks::connectingLine(std::optional<double> ringSpace) const {
  if (view_.offerLoading && !active()) return false;
  return !(cardVisible() && ringSpace && *ringSpace <= 120);
}

std::optional<QString> NopayHomeHooks::ringLook() const {
  // An active test takes priority over the offer lookup, and a missing tunnel look reads as
  // "idle". With neither, the result is empty.
  if (active()) return view_.tunnelLook.value_or(QStringLiteral("idle"));
  if (view_.offerLoading) return QStringLiteral("connecting");
  return std::nullopt;
}

std::optional<NopayBannerAction> NopayHomeHooks::bannerAction(bool signedIn) {
  if (view_.stage != NopayHomeStage::offer || !signedIn) return std::nullopt;
  // The page can ask for this on each build, so the flag keeps the banner's events from being
  // reported again.
  if (!bannerLogged_) {
    bannerLogged_ = true;
    nopay::NopayUiEvents& ui = nopay::nopayUiOf(nopay::Nopay::engine());
    ui.cta(QStringLiteral("banner"));
    ui.screen(nopay::NpScreen::a1b, QStringLiteral("signed_in"));
  }
  return NopayBannerAction{view_.minutes, view_.startTapped};
}

async::Task<bool> NopayHomeHooks::openTestCart(QQuickItem* context,
                                               std::function<async::Task<>()> fallback,
                                               QString source, NopayTestCartWish wish) {
  const bool hasFree = callbacks_.hasFreeVpn && callbacks_.hasFreeVpn();
  auto opening = flow().keepFlow().openTestCart(context, hasFree, wish.oneTime, std::move(fallback),
                                                wish.shared, std::move(source), wish.trial,
                                                std::move(wish.trialOffer));
  co_return co_await std::move(opening);
}

// Handles a guest's ring tap that ringTapped() does not claim. A test already used up shows its
// end page; otherwise the engine is asked for an offer, which leads to the start of a test or to
// sign-in. Taps made while an earlier one is still being handled are dropped.
async::Task<> NopayHomeHooks::guestRing() {
  const std::shared_ptr<bool> busy = guestRingBusy_;
  if (*busy || !attached_) co_return;
  if (ringTapped() || (callbacks_.signedIn && callbacks_.signedIn())) co_return;
  QPointer<QQuickItem> ctx = context();
  // Only while the home page's route is on top: the test's pages open over it.
  const auto quizMayOpen = [&ctx] { return nopay::nopayQuizMayOpen(ctx); };
  // A missing page is let through on purpose and handled further down by opening sign-in; a page
  // that exists but is unmounted or covered stops the tap here.
  if (ctx && (!nopay::nopayMounted(ctx) || !quizMayOpen())) co_return;
  std::weak_ptr<bool> alive = alive_;
  *busy = true;
  // Lowers the busy flag on every way out, including exceptions. It shares ownership of the flag,
  // so clearing it works even if the hooks are destroyed during a wait.
  struct Clear {
    std::shared_ptr<bool> flag;
    ~Clear() { *flag = false; }
  } clear{busy};
  if (!ctx) {
    // Without a page to show the test on, the guest still gets the way to an account.
    if (callbacks_.openSignIn) co_await callbacks_.openSignIn(true);
    co_return;
  }
  auto* live = dynamic_cast<nopay::NopayLiveEngine*>(&nopay::Nopay::engine());
  if (const std::optional<nopay::NopayEndInfo> end = live ? live->spentEnd() : std::nullopt) {
    nopay::nopayUiOf(*live).tap(nopay::NpTarget::ring);
    co_await flow().showEnd(ctx, *end);
    co_return;
  }
  offerLoading_ = true;
  view_.offerLoading = true;
  if (rebuild_) rebuild_();
  bool available = false;
  try {
    // Without a live engine available stays false, and the guest is led to sign-in.
    if (live) available = co_await live->offerAvailable();
  } catch (...) {
    // The loading look must end before the exception travels on, or the ring would go on showing
    // "connecting".
    if (alive.lock()) {
      offerLoading_ = view_.offerLoading = false;
      if (rebuild_) rebuild_();
    }
    throw;
  }
  if (!alive.lock()) co_return;
  offerLoading_ = view_.offerLoading = false;
  if (rebuild_) rebuild_();
  // The user may have moved to another page during the lookup, so both conditions are tested again
  // before anything opens.
  if (!nopay::nopayMounted(ctx) || !quizMayOpen()) co_return;
  if (available) {
    co_await flow().startTapped(ctx, nopay::NpTarget::ring);
    co_return;
  }
  nopay::nopayUiOf(nopay::Nopay::engine()).tap(nopay::NpTarget::sheetSignup);
  if (callbacks_.openSignIn) co_await callbacks_.openSignIn(true);
}

void NopayHomeHooks::changed(const nopay::NopayHomeView& v) {
  auto* live = dynamic_cast<nopay::NopayLiveEngine*>(&nopay::Nopay::engine());
  // Comes first because it may set bonusTapPending_, which the handling of the test's end below
  // reads in the same pass.
  takeNoticeTap(v);
  // A busy flow is left in place, and the swap happens at a later sync once it is idle. The
  // checkout state, the switched mark and the pending reason move to the new flow, so a purchase
  // under way is not forgotten.
  if (flow_ && v.flow != flowKind_ && !flow_->keepFlow().busy()) {
    const auto reason = flow_->keepFlow().takePendingReason();
    const bool opened = flow_->keepFlow().checkoutOpened(), switched = flow_->keepFlow().switched();
    flowKind_ = v.flow;
    flow_ = nopay::nopayFlowFor(flowKind_, nopay::Nopay::engine(), callbacks_);
    flow_->keepFlow().setCheckoutOpened(opened);
    flow_->keepFlow().setSwitched(switched);
    flow_->keepFlow().setPendingReason(reason);
  }
  const int own = callbacks_.ownVpnCount ? callbacks_.ownVpnCount() : 0;
  // Resumes a postponed keep request once the user is signed in and has no VPN of their own.
  // ownVpnSeen() needs a count above zero, so the two do not both act on the same count. Busy is
  // tested again later because another flow may have started in between.
  if (flow_ && v.signedIn && !flow_->keepFlow().busy() && own == 0) {
    if (const auto reason = flow_->keepFlow().takePendingReason()) {
      afterFrame([this, reason](QQuickItem* ctx) {
        if (!flow().keepFlow().busy()) async::detach(flow().keep(ctx, false, *reason));
      });
    }
  }
  if (live && live->takeExistingCustomer() && callbacks_.resetAndReload)
    async::detach(callbacks_.resetAndReload());
  ownVpnSeen(v);
  // takeResumedRunning() is asked only once the stage is running, so the call is not made before
  // the notice can be shown.
  if (live && v.stage == NopayHomeStage::running && live->takeResumedRunning()) {
    const std::int64_t left = v.secondsLeft.value_or(0);
    afterFrame([live = QPointer<nopay::NopayLiveEngine>(live), left](QQuickItem* ctx) {
      if (live) nopay::NopaySnackbars::restored(ctx, nopay::nopayUiOf(*live), left);
    });
  }
  logStage(v);
  // Repeats the test in active() on v, because view_ still holds the previous stage here.
  const bool testActive = v.stage == NopayHomeStage::picking ||
                          v.stage == NopayHomeStage::running || v.stage == NopayHomeStage::vpnOff;
  // A new test's start may still carry the last test's end: its page waits for this one.
  if (v.end && !testActive && nopay::nopayMounted(context())) {
    // A bonus tap goes straight to sign-in instead of the end page, but only if the bonus is on
    // offer, not yet granted, and the user is a guest. The pending mark is cleared either way, so
    // it applies to one end only.
    const bool bonus = bonusTapPending_ && v.bonusAvailable && !v.bonusGranted && !v.signedIn;
    bonusTapPending_ = false;
    const nopay::NopayEndInfo end = *v.end;
    afterFrame([this, bonus, end, live = QPointer<nopay::NopayLiveEngine>(live)](QQuickItem* ctx) {
      if (bonus) {
        if (live) async::detach(live->endSeen());
        async::detach(flow().signIn(ctx));
      } else {
        async::detach(flow().showEnd(ctx, end));
      }
    });
  }
}

void NopayHomeHooks::takeNoticeTap(const nopay::NopayHomeView& v) {
  if (v.stage == NopayHomeStage::running) bonusTapPending_ = false;
  if (!dynamic_cast<nopay::NopayLiveEngine*>(&nopay::Nopay::engine())) return;
  // Without a mounted page the tap is left pending, so a later sync() can still pick it up.
  if (!NopayEndTap::pending().value() || !nopay::nopayMounted(context())) return;
  // The app's notification handler already reported the tap to the engine.
  const QString kind = *NopayEndTap::take();
  // With a purchase page open the tap has been consumed but leads nowhere, so the purchase is not
  // interrupted.
  if (NopayEndTap::purchaseOpen()) return;
  // A notice opens the keep page only while it still fits the stage: "warn" while the test runs or
  // its VPN is off, a reminder during the return window. A "warn" tapped after the test has
  // failed, for example, opens nothing.
  const bool keeps =
      (kind == QLatin1String("warn") &&
       (v.stage == NopayHomeStage::running || v.stage == NopayHomeStage::vpnOff)) ||
      ((kind == QLatin1String("remind_2h") || kind == QLatin1String("remind_1d")) &&
       v.stage == NopayHomeStage::returnWindow);
  if (kind == QLatin1String("end_extend")) bonusTapPending_ = true;
  if (keeps) afterFrame([this](QQuickItem* ctx) { async::detach(flow().keep(ctx)); });
}

// Ends or moves the test once a signed-in user has a VPN of their own. It skips a flow that is
// busy or already switched, since that flow is handling the change itself.
void NopayHomeHooks::ownVpnSeen(const nopay::NopayHomeView& v) {
  const int count = callbacks_.ownVpnCount ? callbacks_.ownVpnCount() : 0;
  const bool activeStage = v.stage == NopayHomeStage::picking ||
                           v.stage == NopayHomeStage::running ||
                           v.stage == NopayHomeStage::vpnOff;
  if (count <= 0 || !activeStage || !v.signedIn || ownVpnBusy_) return;
  if (flow_ && (flow_->keepFlow().busy() || flow_->keepFlow().switched())) return;
  auto* live = dynamic_cast<nopay::NopayLiveEngine*>(&nopay::Nopay::engine());
  if (!live) return;
  // Raised before the timer is queued, because sync() can run again before it fires and would
  // otherwise queue the same work twice.
  ownVpnBusy_ = true;
  std::weak_ptr<bool> alive = alive_;
  const bool homeDirect = v.directRouting;
  QTimer::singleShot(0, [this, alive, homeDirect, live = QPointer<nopay::NopayLiveEngine>(live)] {
    if (!alive.lock()) return;
    // The coroutine takes its data as parameters, which are copied into its frame. Captures would
    // live in the lambda object, which is gone after the first suspension.
    async::detach([](NopayHomeHooks* self, std::weak_ptr<bool> alive,
                     QPointer<nopay::NopayLiveEngine> live, bool homeDirect) -> async::Task<> {
      struct Clear {
        NopayHomeHooks* self;
        std::weak_ptr<bool> alive;
        // Runs when the coroutine ends by any path; the flag belongs to the hooks, so it is
        // written only if they still exist.
        ~Clear() {
          if (alive.lock()) self->ownVpnBusy_ = false;
        }
      } clear{self, alive};
      // The VPN this flow's checkout bought: the test's tunnel moves over to it.
      QPointer<QQuickItem> ctx = self->context();
      if (self->flow().keepFlow().checkoutOpened() && nopay::nopayMounted(ctx)) {
        auto switching = self->flow().keepFlow().switchToPaid(ctx, std::nullopt, homeDirect);
        co_await std::move(switching);
        co_return;
      }
      if (live) co_await live->ownVpnFound();
      if (!alive.lock()) co_return;
      // The test ended for a reason the user did not see happen: say it.
      if (live && nopay::nopayMounted(ctx))
        nopay::NopaySnackbars::ownVpnEndsTest(ctx, nopay::nopayUiOf(*live));
      if (self->callbacks_.resetAndReload) co_await self->callbacks_.resetAndReload();
    }(this, alive, live, homeDirect));
  });
}

void NopayHomeHooks::logStage(const nopay::NopayHomeView& v) {
  // Sign-in state is part of the comparison: signing in during a running test logs again, now as
  // a4e, while the syncs of an unchanged stage log nothing.
  if (loggedStage_ == v.stage && loggedSignedIn_ == v.signedIn) return;
  loggedStage_ = v.stage;
  loggedSignedIn_ = v.signedIn;
  // Flows B and C log their own screen for some stages.
  if (nopay::nopayBcLogStage(nopay::Nopay::engine(), v, cardCompact_)) return;
  nopay::NopayUiEvents& ui = nopay::nopayUiOf(nopay::Nopay::engine());
  using nopay::NpScreen;
  switch (v.stage) {
    case NopayHomeStage::offer:
      ui.cta(QStringLiteral("home_card"));
      ui.screen(NpScreen::a1, v.signedIn ? QStringLiteral("signed_in") : QStringLiteral("guest"));
      break;
    case NopayHomeStage::picking:
      ui.screen(NpScreen::a3c);
      break;
    case NopayHomeStage::running:
      // Being signed in outranks the pair: a signed-in user with a pair is logged as a4e, a guest
      // with a pair as a4b, and other guests as a4.
      ui.screen(v.signedIn ? NpScreen::a4e : (v.isPair() ? NpScreen::a4b : NpScreen::a4),
                std::nullopt, cardCompact_);
      break;
    case NopayHomeStage::vpnOff:
      ui.screen(NpScreen::a4, QStringLiteral("vpn_off"));
      break;
    case NopayHomeStage::failed:
      ui.screen(NpScreen::a10, v.pairTried ? QStringLiteral("pair") : QStringLiteral("single"));
      break;
    case NopayHomeStage::offline:
      ui.screen(NpScreen::a13, QStringLiteral("offline"));
      break;
    case NopayHomeStage::apiDown:
      ui.screen(NpScreen::a13, QStringLiteral("api_unreachable"));
      break;
    case NopayHomeStage::returnWindow:
      ui.screen(NpScreen::a1, QStringLiteral("return_window"));
      break;
    case NopayHomeStage::hidden:
      break;
  }
}

// attach() registers this as the source of the tray's lines and detach() withdraws it. The action
// looks up the engine when it is chosen, so it turns off the engine in use at that time.
std::optional<nopay::NopayTrayLines> NopayHomeHooks::trayLines() const {
  return nopay::nopayTrayLines(view_.trial,
                               [] { async::detach(nopay::Nopay::engine().turnOff()); });
}

}  // namespace tolvan::app
