#pragma once

// The values pages receive as QVariants from their openers: the account
// scope the opener captured, the unpaid order a page continues, the free
// tier's upsell the opener came with and the opener's liveness test.

#include <QMetaType>
#include <functional>

#include "app/models/free_vpn_capabilities.h"
#include "app/models/pending_order.h"
#include "app/services/account_request_scope.h"

namespace tolvan::app {

// The opener's liveness test as a page receives it (a QVariant property).
struct PageLiveness {
  std::function<bool()> test;
  bool holds() const { return !test || test(); }
};

}  // namespace tolvan::app

Q_DECLARE_METATYPE(tolvan::services::ScopePtr)
Q_DECLARE_METATYPE(tolvan::app::PageLiveness)
Q_DECLARE_METATYPE(tolvan::models::PendingOrder)
Q_DECLARE_METATYPE(tolvan::models::FreeUpsell)
