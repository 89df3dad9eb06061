#pragma once

// The bridge between the home page and the no-payment trial: the page hands
// it its callbacks and a rebuild, and reads back what the trial wants shown
// (its stage, its card, its protocol pill, its look of the ring). Once the
// home page has drawn its first frame the hooks build the trial engine and
// follow its stage, tunnel look and minutes; until then, and while no
// engine runs, the stage stays hidden and the home page shows what it
// shows without a trial.

#include <QMetaObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "app/features/checkout/trial_welcome.h"
#include "app/features/nopay/home/nopay_end_notices.h"
#include "app/features/nopay/home/nopay_guest_sheet.h"
#include "app/features/nopay/home/nopay_home_callbacks.h"
#include "app/features/nopay/home/nopay_home_rows.h"
#include "app/features/nopay/home/nopay_trial_card.h"
#include "app/features/nopay/home/nopay_home_stage.h"
#include "app/features/nopay/engine/nopay_engine.h"
#include "platform/async/task.h"

namespace tolvan::nopay {
class NopayFlowA;
}

namespace tolvan::app {

using NopayHomeStage = nopay::NopayHomeStage;

// The trial's action inside the home page's trial welcome.
struct NopayBannerAction {
  int minutes = 0;
  std::function<void()> onTap;
};

// What a test-cart door asks of the keep flow's checkout.
struct NopayTestCartWish {
  bool oneTime = false;
  bool shared = false;
  bool trial = false;
  std::optional<TrialOffer> trialOffer;
};

// What the trial shows on the home page.
struct NopayHomeView {
  NopayHomeStage stage = NopayHomeStage::hidden;
  // An offer is being loaded outside a running trial.
  bool offerLoading = false;
  // The engine's own view, which the card, the rows and the pill are built from.
  nopay::NopayHomeView trial;
  // "idle", "connecting", "connected", "disconnecting" or "reconnecting"
  // while the trial owns the ring.
  std::optional<QString> tunnelLook;
  // The minutes the test offers, and the flow's start of it.
  int minutes = 0;
  std::function<void()> startTapped;
};

// The row at the top of the guest sheet: the start row, or the trial
// location row while a test runs.
struct NopayGuestRow {
  std::optional<nopay::NopayStartRow> start;
  std::optional<nopay::NopayTrialLocationRow> trial;
  // The measured wrapper's report of the row's laid-out height.
  std::function<void(double)> onSize;
};

// What a signed-in user without a VPN sees in the sheet while a test runs.
struct NopaySignedInRows {
  QVariantMap heading;  // {title, line}
  nopay::NopayTrialLocationRow row;
};

class NopayHomeHooks {
 public:
  NopayHomeHooks(NopayHomeCallbacks callbacks, std::function<void()> rebuild,
                 std::function<QQuickItem*()> contextOf = {});
  ~NopayHomeHooks();

  // How the hooks wait for the home page's first frame; the window sets it.
  // None: the next turn of the event loop.
  static inline std::function<void(std::function<void()>)> afterFirstFrame;
  // The app's language for the trial: deprecated codes mapped, "en" when unreadable.
  static QString trialLanguage(const QString& localeName);

  void attach();
  void detach();
  // Hands the home page's refresh to the trial engine, and follows it.
  async::Task<> refresh();
  // The app came to the foreground ("resumed": the end notices hear it, then
  // a refresh) or left it ("paused", "hidden"); other states change nothing.
  void didChangeAppLifecycleState(const std::string& state);
  // Asked first on every ring press: true when the test took the tap (a
  // guest's offer, picking, running, tunnel off, a failed start).
  bool ringTapped();
  // The flow controller of the offer's flow, made on first use.
  nopay::NopayFlowA& flow();
  bool attached() const { return attached_; }
  const NopayHomeCallbacks& callbacks() const { return callbacks_; }

  const NopayHomeView& view() const { return view_; }
  // The trial flow's new view; the page rebuilds while attached.
  void setView(NopayHomeView view);
  // Called instead of the rebuild when only what the page draws of the
  // trial moved (the countdown of a running test, once a second): the page
  // then redraws those items, not all of itself. Unset, the page rebuilds.
  void setRedraw(std::function<void()> redraw) { redraw_ = std::move(redraw); }

  // Picking, running or vpnOff: the trial hides the home banners.
  bool active() const;
  // Never while hidden; while offered only to a signed-in user or with a
  // permission or system-extension issue to show.
  bool cardVisible() const;
  // The card, always compact; `height` (the space the page measured) is not used.
  nopay::NopayTrialCard card(QQuickItem* context, std::optional<double> height);
  // The card's laid-out height; a change of 0.5 or less rebuilds nothing.
  void cardSized(double height);
  std::optional<double> cardHeight() const;
  bool cardCompact() const { return cardCompact_; }
  std::optional<NopayGuestRow> guestRow(QQuickItem* context);
  nopay::NopayTrialLocationRow trialRow(QQuickItem* context);
  // None unless the stage is active.
  std::optional<NopaySignedInRows> signedInRows(QQuickItem* context);
  void guestRowSized(double height);
  // The guest row's height: measured, else 56 for the start row and 55 (58
  // with the split chip) for the trial row; none without a guest row.
  std::optional<double> guestRowHeight() const;
  std::optional<nopay::NopayGuestSheet> guestSheet(double actionsHeight, double bottomPadding,
                                                   double height, double tvInset,
                                                   double width) const;
  // Not while an offer loads outside a trial, nor beside a visible card in a ring space of 120 or
  // less.
  bool connectingLine(std::optional<double> ringSpace) const;
  // None unless the stage is active; busy while the tunnel moves or switches.
  std::optional<nopay::NopayProtocolPill> protocolPill() const;
  // The trial's look of the ring: its tunnel while active, connecting while an offer loads.
  std::optional<QString> ringLook() const;
  // The welcome's action for a signed-in user while the test is offered; none
  // otherwise. Its events are logged the first time it is given.
  std::optional<NopayBannerAction> bannerAction(bool signedIn);
  // Hands a purchase to the keep flow's test cart; not true: the caller runs `fallback` itself.
  async::Task<bool> openTestCart(QQuickItem* context, std::function<async::Task<>()> fallback,
                                 QString source, NopayTestCartWish wish = {});
  // A guest's ring tap, one at a time while the page is attached: a spent
  // test's end page, else the test when one is offered, else the sign-up page.
  async::Task<> guestRing();
  bool offerLoading() const { return offerLoading_; }
  // The tray's lines of the trial as the hooks last saw it; its turn-off stops the engine's test.
  std::optional<nopay::NopayTrayLines> trayLines() const;

 private:
  void follow();
  void noteBackground();
  static bool inBackground();
  void sync();
  void changed(const nopay::NopayHomeView& view);
  void takeNoticeTap(const nopay::NopayHomeView& view);
  void logStage(const nopay::NopayHomeView& view);
  void ownVpnSeen(const nopay::NopayHomeView& view);
  // Runs `work` on the next turn of the event loop with the home page's item, when it is mounted.
  void afterFrame(std::function<void(QQuickItem*)> work);
  QQuickItem* context() const;
  // The test-cart link's handler: false unless attached over a mounted page.
  async::Task<bool> openFromNotice(std::weak_ptr<bool> alive,
                                   std::function<async::Task<>()> fallback, bool shared,
                                   QString source);
  async::Task<> ensureAfterFrame();
  // Runs a flow tap with the page's item of the moment, when it is mounted.
  std::function<void()> flowTap(std::function<void(nopay::NopayFlowA&, QQuickItem*)> tap);
  // What the page draws of the trial, to rebuild only when it changed.
  QVariantMap shownState();

  NopayHomeCallbacks callbacks_;
  std::function<void()> rebuild_;
  std::function<void()> redraw_;
  std::function<QQuickItem*()> contextOf_;
  std::unique_ptr<nopay::NopayFlowA> flow_;
  nopay::NopayFlow flowKind_ = nopay::NopayFlow::a;
  std::optional<NopayHomeStage> loggedStage_;
  std::optional<bool> loggedSignedIn_;
  bool offerLoading_ = false, bonusTapPending_ = false, ownVpnBusy_ = false;
  int pendingListener_ = -1;
  int lifecycleListener_ = -1;
  QMetaObject::Connection warnings_;
  NopayHomeView view_;
  bool attached_ = false;
  bool frameAsked_ = false;
  // A countdown step came while the window was in the background.
  bool redrawPending_ = false;
  bool following_ = false;
  int changesListener_ = -1;
  int accountListener_ = -1;
  QMetaObject::Connection engineChanged_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Shared, so a tap still running when the page goes clears a flag that outlives it.
  std::shared_ptr<bool> guestRingBusy_ = std::make_shared<bool>(false);
  bool cardCompact_ = false, bannerLogged_ = false;
  std::map<bool, double> cardHeights_;
  std::optional<double> measuredRowHeight_;
  QVariantMap shown_;
};

}  // namespace tolvan::app
