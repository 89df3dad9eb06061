#pragma once

// What the subscription page sees of a no-payment trial's checkout: the order
// of the tested location, the trial engine, the wishes that shape the offer,
// the user's direct-routing choice and the action the page leaves for the
// trial flow once it closes.

#include <QMetaType>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/features/nopay/checkout/nopay_checkout.h"
#include "app/features/nopay/engine/nopay_engine.h"
#include "app/models/vpn_package_model.h"
#include "app/services/account_request_scope.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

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

struct NopayCheckoutContext : std::enable_shared_from_this<NopayCheckoutContext> {
  bool pair = false;  // the order is an entry at home and an exit abroad
  // The exit plan's package, when the pair's exit is a shared one.
  std::optional<models::VpnPackage> sharedExitPackage;
  bool preferTrial = false;
  bool oneTime = false;
  NopayEngineView view;
  NopayCheckoutAction action = NopayCheckoutAction::none;

  nopay::NopayOrderPlan plan;
  QPointer<nopay::NopayEngine> engine;
  bool shared = false;
  // Starts with the plan's direct choice; the keep flow reads it after the page closes.
  ValueNotifier<bool> homeDirect{plan.direct && plan.direct->on};
  std::function<void(bool)> onHomeDirect;
  // A guest's sign-in before paying: the new account's scope, none when the user gave up.
  std::function<async::Task<services::ScopePtr>(QQuickItem* context)> signIn;

  bool subscribe() const { return !oneTime; }
  // A pair's order takes no promo code.
  bool hidePromo() const { return pair; }
  // The checkout card's inputs, as the page hands them to it; `currencyNote`
  // when the selected payment method charges in another currency. Empty for a
  // context that no shared owner holds.
  QVariantMap card(bool currencyNote) const;
};

using NopayCheckoutContextPtr = std::shared_ptr<NopayCheckoutContext>;

// A context for `plan`: its pair flag and direct choice follow the plan, the
// page's view of the engine is the engine's view now.
NopayCheckoutContextPtr makeNopayCheckoutContext(nopay::NopayOrderPlan plan,
                                                 nopay::NopayEngine* engine, bool shared,
                                                 bool preferTrial, bool oneTime);

}  // namespace tolvan::app

Q_DECLARE_METATYPE(tolvan::app::NopayCheckoutContextPtr)
