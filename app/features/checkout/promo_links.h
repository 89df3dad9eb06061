#pragma once

// A promo code that a link carries ("promo" in its query) is kept for the
// next order.

#include <QString>

#include "platform/async/task.h"

namespace tolvan::app {

class PromoLinks {
 public:
  static constexpr const char* kPendingKey = "pending_order_promo";
  static async::Task<void> consider(QString text);
};

}  // namespace tolvan::app
