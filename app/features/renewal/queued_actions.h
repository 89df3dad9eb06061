#pragma once

// Actions that open a page as soon as possible and survive a restart: a
// service renewal (service_renewal_action.h) and a change of IP
// (change_ip_action.h).

#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "app/features/checkout/purchase_entry.h"
#include "app/features/renewal/change_ip_action.h"
#include "app/features/renewal/service_renewal_action.h"
#include "app/services/account_request_scope.h"
#include "app/services/my_api.h"
#include "platform/async/task.h"
