#include "app/features/nopay/nopay_home_hooks.h"

namespace tolvan::app {

NopayHomeHooks::NopayHomeHooks(NopayHomeCallbacks callbacks, std::function<void()> rebuild)
    : callbacks_(std::move(callbacks)), rebuild_(std::move(rebuild)) {}

void NopayHomeHooks::setView(NopayHomeView view) {
  view_ = std::move(view);
  if (attached_ && rebuild_) rebuild_();
}

bool NopayHomeHooks::active() const {
  return view_.stage == NopayStage::picking || view_.stage == NopayStage::running ||
         view_.stage == NopayStage::vpnOff;
}

bool NopayHomeHooks::connectingLine(std::optional<double> ringSpace) const {
  if (view_.offerLoading && !active()) return false;
  return !(cardVisible() && ringSpace && *ringSpace <= 120);
}

std::optional<QString> NopayHomeHooks::ringLook() const {
  if (active()) return view_.tunnelLook.value_or(QStringLiteral("idle"));
  if (view_.offerLoading) return QStringLiteral("connecting");
  return std::nullopt;
}

std::optional<NopayBannerAction> NopayHomeHooks::bannerAction(bool signedIn) const {
  if (view_.stage != NopayStage::offer || !signedIn) return std::nullopt;
  return NopayBannerAction{view_.minutes, view_.startTapped};
}

async::Task<bool> NopayHomeHooks::openTestCart(QString, bool, bool) {
  // No test cart without a running keep flow: the caller's checkout runs.
  co_return false;
}

async::Task<> NopayHomeHooks::guestRing() {
  const std::shared_ptr<bool> busy = guestRingBusy_;
  if (*busy || !attached_ || !callbacks_.signUp) co_return;
  *busy = true;
  // No test is offered without a running trial, so the guest goes on to sign up.
  auto signingUp = callbacks_.signUp(true);
  try {
    co_await std::move(signingUp);
  } catch (...) {
    *busy = false;
    throw;
  }
  *busy = false;
}

}  // namespace tolvan::app
