#pragma once

// Finding an unpaid order of the account and leading the user back into
// paying it, or into the checkout the user left.

#include <QString>
#include <functional>
#include <optional>

#include "app/features/notifications/checkout_breadcrumb.h"
#include "app/models/pending_order.h"
#include "app/services/account_request_scope.h"
#include "app/utils/navigator_state.h"
#include "platform/async/task.h"

namespace tolvan::app {

// The pending orders read with `lang` within 6 s: known with the first order
// of that service (or invoice), known without one, or not known.
async::Task<models::PendingOrderTarget> pendingOrderForService(QString serviceId, QString lang);
async::Task<models::PendingOrderTarget> pendingOrderForInvoice(QString invoiceId, QString lang);

QString pendingCheckoutLabel(const ResolvedCheckout& resolved);

// A left checkout: its trial offer's location page when it was a free trial
// with an offer still there, else the location page of a new order.
async::Task<> openPendingCheckout(NavigatorState* context,
                                  std::optional<ResolvedCheckout> resolved = std::nullopt);

// The change-location page on the unpaid order, while the scope is this
// device's current session and `isCurrent` (when given) holds.
async::Task<> openPendingOrder(NavigatorState* context, models::PendingOrder order,
                               services::ScopePtr accountScope = nullptr,
                               std::function<bool()> isCurrent = nullptr);

// The navigator pages from sheets open on: the root one while it exists.
NavigatorState* rootNavigatorOr(NavigatorState* context);

}  // namespace tolvan::app
