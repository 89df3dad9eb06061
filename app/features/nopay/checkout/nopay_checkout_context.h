#pragma once

// What the subscription page sees of a no-payment trial's checkout: whether
// its order is an entry-and-exit pair, whether the trial should be preferred,
// the trial engine's current view of the trial, and the action the page
// leaves for the trial flow once it closes.

#include <QMetaType>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/features/nopay/checkout/nopay_checkout.h"
#include "app/models/vpn_package_model.h"
#include "app/services/account_request_scope.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

class QQuickItem;

namespace tolvan::nopay {
class NopayEngine;
}

namespace tolvan::app {

enum class NopayCheckoutAction { none, exitOnly, sharedExitOnly, change, freeConnected };

// "NopayCheckoutAction.exitOnly"
inline QString nopayCheckoutActionText(NopayCheckoutAction a) {
  static const char* names[] = {"none", "exitOnly", "sharedExitOnly", "change", "freeConnected"};
  return QStringLiteral("NopayCheckoutAction.") + QLatin1String(names[static_cast<int>(a)]);
}

// The trial engine's current home view, as far as the checkout reads it.
struct NopayEngineView {
  QString country;
  // Whether the price inputs allow the trial with the checkout; none without price strings.
  std::optional<bool> trialAvailable;
};

struct NopayCheckoutContext {
  bool pair = false;  // the order is an entry at home and an exit abroad
  // The exit plan's package, when the pair's exit is a shared one.
  std::optional<models::VpnPackage> sharedExitPackage;
  bool preferTrial = false;
  bool oneTime = false;
  NopayEngineView view;
  NopayCheckoutAction pendingAction = NopayCheckoutAction::none;

  // The keep flow's order and its wiring back into the flow.
  std::optional<nopay::NopayOrderPlan> plan;
  nopay::NopayEngine* engine = nullptr;
  bool shared = false;
  ValueNotifier<bool> homeDirect{false};
  std::function<void(bool)> onHomeDirect;
  // Signs a guest in before paying; none when the sign-in was not completed.
  std::function<async::Task<services::ScopePtr>(QQuickItem* page)> signIn;

  bool subscribe() const { return !oneTime; }
  // A pair's order takes no promo code.
  bool hidePromo() const { return pair; }
};

}  // namespace tolvan::app

// The subscription page takes the context as a route property.
Q_DECLARE_METATYPE(std::shared_ptr<tolvan::app::NopayCheckoutContext>)
