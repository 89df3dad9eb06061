#pragma once

// Turns a running or spent test into a paid VPN: the keep action, a reopened
// test cart, a guest's sign-in first, the order of the tested exit, the
// subscription page with the trial's checkout context, and after payment the
// hand-over from the test's tunnel to the bought VPN.
//
// Every run is bound to the account scope it captured and re-checks it after
// each wait: once the account changed nothing of that run acts any more. One
// `busy` flag keeps runs from overlapping. Split intents go out one at a time
// per flow, the latest wanted choice next, so the backend ends on the user's
// last choice whatever order answers arrive in.

#include <QPointer>
#include <QQuickItem>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

#include "app/features/checkout/trial_welcome.h"
#include "app/features/nopay/checkout/nopay_checkout.h"
#include "app/features/nopay/checkout/nopay_checkout_context.h"
#include "app/features/nopay/engine/nopay_engine.h"
#include "app/features/nopay/home/nopay_home_callbacks.h"
#include "app/features/nopay/screens/signin_sheet.h"
#include "app/utils/navigator_state.h"

namespace tolvan::nopay {

// The home callbacks the keep flow may use.
struct NopayKeepHost {
  std::function<async::Task<>()> addNewServer;
  std::function<async::Task<>()> resetAndReload;
  std::function<int()> ownVpnCount;
  std::function<async::Task<bool>()> connectOwn;
};

// How the keep flow shows its pages; tests fill these.
struct NopayKeepPages {
  // Pushes a page under a route name and waits until it is popped; the app
  // navigator's when empty.
  static inline std::function<async::Task<QVariant>(QQuickItem* context, QString route,
                                                    app::PageSpec page)>
      push;
  // The after-payment page, pushed as "Nopay Yours Page" and awaited until it
  // is popped; `openNopayAfterPayment` when empty.
  static inline std::function<async::Task<>(QQuickItem* context, NopayEngine& engine,
                                            NopayOrderPlan plan, bool switched, bool direct)>
      yours;
};

class NopayKeepFlow {
 public:
  NopayKeepFlow(NopayEngine& engine, NopayKeepHost host);
  ~NopayKeepFlow();
  NopayKeepFlow(const NopayKeepFlow&) = delete;
  NopayKeepFlow& operator=(const NopayKeepFlow&) = delete;

  // Flows B and C give the trial sign-in sheet their own copy.
  std::function<NopaySigninCopy()> signinCopy;

  async::Task<> keep(QQuickItem* context, bool preferTrial = false,
                     NpRegisterReason reason = NpRegisterReason::keep);
  // True when the trial took the request (a checkout ran, or it was refused
  // as busy); false when the caller opens its own fallback.
  async::Task<bool> openTestCart(QQuickItem* context, bool hasFreeVpn, bool oneTime,
                                 std::function<async::Task<>()> fallback, bool shared,
                                 QString source, bool trial,
                                 std::optional<app::TrialOffer> trialOffer);
  async::Task<> signInForBonus(QQuickItem* context);
  // Moves the computer from the test's tunnel to the user's new VPN; with a
  // plan, the after-payment page follows.
  async::Task<> switchToPaid(QQuickItem* context, std::optional<NopayOrderPlan> plan,
                             bool homeDirect, services::ScopePtr accountScope = nullptr);
  std::optional<NpRegisterReason> takePendingKeepReason() { return std::exchange(pending_, {}); }
  NopayUiEvents& ui() const;

  bool busy() const { return busy_; }
  ValueNotifier<bool>& busyNotifier() { return busyNotifier_; }
  bool preferTrial() const { return preferTrial_; }
  bool checkoutOpened() const { return checkoutOpened_; }
  bool switched() const { return switched_; }
  void setCheckoutOpened(bool opened) { checkoutOpened_ = opened; }
  void setSwitched(bool switched) { switched_ = switched; }
  std::optional<NpRegisterReason> takePendingReason() { return takePendingKeepReason(); }
  void setPendingReason(std::optional<NpRegisterReason> reason) { pending_ = reason; }
  // The checkout context of the subscription page while it is open.
  std::shared_ptr<app::NopayCheckoutContext> openCheckout() const { return openCheckout_.lock(); }
  // A split intent the backend did not take: its home-direct choice.
  std::optional<bool> pendingSplitChoice() const {
    return pendingSplit_ ? std::optional<bool>(pendingSplit_->homeDirect) : std::nullopt;
  }
  // The fresh connect's clock and pause; tests put their own clock here.
  void setFreshTiming(NopayFreshVpnTiming timing) { freshTiming_ = std::move(timing); }

 private:
  struct Entry {
    bool fromKeep = true;
    QString source = QStringLiteral("nopay_keep");
    bool trial = false, oneTime = false, shared = false;
    std::function<async::Task<>()> fallback;
  };
  struct Split {
    NopayOrderPlan plan;
    bool homeDirect = false;
    services::ScopePtr scope;
    std::optional<services::NopayCarryoverSession> session;
    bool proven = false;
  };
  struct Run;

  async::Task<> runKeep(QPointer<QQuickItem> context, NpRegisterReason reason);
  async::Task<services::ScopePtr> signIn(QPointer<QQuickItem> context, NpRegisterReason reason);
  async::Task<> checkout(QPointer<QQuickItem> context, services::ScopePtr scope,
                         QString why = QStringLiteral("ok"),
                         NpRegisterReason reason = NpRegisterReason::keep);
  async::Task<> checkoutLoop(QPointer<QQuickItem> context, std::shared_ptr<Run> run,
                             NpRegisterReason reason);
  async::Task<std::optional<NopayOrderPlan>> plan(const QString& language,
                                                  const std::optional<Carryover>& carryover,
                                                  const NopayPlace& exit, const QString& exitCountry,
                                                  const std::optional<NopayPlace>& entry,
                                                  const std::optional<NopayTestCart>& cart);
  async::Task<std::optional<NopayCatalogue>> catalog();
  std::optional<CarryoverDirect> testDirect(const std::optional<NopayTestCart>& cart);
  std::optional<QString> priceShown(const NopayOrderPlan& plan);
  async::Task<> bridged(std::function<async::Task<>()> action);
  async::Task<QVariant> push(QPointer<QQuickItem> context, QString route, app::PageSpec page);
  async::Task<> openSubscription(QPointer<QQuickItem> context, std::shared_ptr<Run> run);
  void cartOpened(const QString& route, bool signedInFirst,
                  const std::optional<NopayOrderPlan>& plan);
  void keepResult(const QString& result, const QString& reason,
                  std::optional<QString> detail = std::nullopt);
  void setBusy(bool busy);
  void requireCurrent(const services::ScopePtr& scope);
  bool current(const services::ScopePtr& scope);
  void dropSplitOf(const services::ScopePtr& scope);
  bool guest();

  async::Task<> afterCheckout(QPointer<QQuickItem> context, std::optional<NopayOrderPlan> plan,
                              services::ScopePtr scope, int ownBefore, bool homeDirect);
  async::Task<> split(NopayOrderPlan plan, bool homeDirect, services::ScopePtr scope, bool proven,
                      std::optional<services::NopayCarryoverSession> session);
  async::Task<> resendSplit();

  QPointer<NopayEngine> engine_;
  NopayKeepHost host_;
  bool busy_ = false;
  ValueNotifier<bool> busyNotifier_{false};
  bool preferTrial_ = false;
  Entry entry_;
  services::ScopePtr scope_;
  bool checkoutOpened_ = false;
  bool switched_ = false;
  std::optional<NpRegisterReason> pending_;
  std::optional<Split> pendingSplit_;
  // The split sender: the choice waiting to go out, and whether one is in flight.
  std::optional<Split> wantedSplit_;
  bool splitSending_ = false;
  std::weak_ptr<app::NopayCheckoutContext> openCheckout_;
  NopayFreshVpnTiming freshTiming_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::nopay
