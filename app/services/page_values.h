#pragma once

// The values pages receive as QVariants from their openers: the account
// scope the opener captured and the unpaid order a page continues.

#include <QMetaType>

#include "app/models/pending_order.h"
#include "app/services/account_request_scope.h"

Q_DECLARE_METATYPE(tolvan::services::ScopePtr)
Q_DECLARE_METATYPE(tolvan::models::PendingOrder)
