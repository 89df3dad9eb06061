#pragma once

// Turns a running or spent test into a paid plan. This holds the door the
// flow controllers call: a signed-in keep opens the page where a VPN is
// bought, a guest is asked to sign in first on the trial's own sheet.

#include <QPointer>
#include <QQuickItem>
#include <functional>
#include <optional>

#include "app/features/nopay/engine/nopay_engine.h"
#include "app/features/nopay/home/nopay_home_callbacks.h"

namespace tolvan::nopay {

// The home callbacks the keep flow may use.
struct NopayKeepHost {
  std::function<async::Task<>()> addNewServer;
  std::function<async::Task<>()> resetAndReload;
  std::function<int()> ownVpnCount;
  std::function<async::Task<bool>()> connectOwn;
  // A guest's way in before buying: the sign-up page when true, else the sign-in page.
  std::function<async::Task<>(bool signUp)> openSignIn;
  std::function<async::Task<>(QString autoStart)> openSignInAutoStart;
};

class NopayKeepFlow {
 public:
  NopayKeepFlow(NopayEngine& engine, NopayKeepHost host);

  async::Task<> keep(QQuickItem* context, bool preferTrial = false,
                     NpRegisterReason reason = NpRegisterReason::keep);
  // The trial's sign-in sheet for the bonus minutes, then the page it chose.
  async::Task<> signInForBonus(QQuickItem* context);

  bool busy() const { return busy_; }
  bool checkoutOpened() const { return checkoutOpened_; }
  bool switched() const { return switched_; }
  void setCheckoutOpened(bool opened) { checkoutOpened_ = opened; }
  void setSwitched(bool switched) { switched_ = switched; }
  std::optional<NpRegisterReason> takePendingReason() { return std::exchange(pending_, {}); }
  void setPendingReason(std::optional<NpRegisterReason> reason) { pending_ = reason; }

 private:
  async::Task<> signInThenKeep(QQuickItem* context, NpRegisterReason reason);

  QPointer<NopayEngine> engine_;
  NopayKeepHost host_;
  bool busy_ = false, checkoutOpened_ = false, switched_ = false;
  std::optional<NpRegisterReason> pending_;
};

}  // namespace tolvan::nopay
