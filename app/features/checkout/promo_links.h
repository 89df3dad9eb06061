#pragma once

// A promo code that a link carries ("promo" in its query) is kept for the
// next order, in its normalised form, until the plans page clears it.

#include <QString>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::app {

class PromoLinks {
 public:
  static constexpr const char* kPendingKey = "pending_order_promo";
  // Trimmed and upper-cased; none unless it matches ^[A-Z0-9][A-Z0-9_-]{2,63}$.
  static std::optional<QString> normalize(const std::optional<QString>& code);
  // The code of a link's text: an own https host or "tolvanvpn://order"
  // ("promo=..." alone is read as the main site's query); none for any text
  // over 2048 characters.
  static std::optional<QString> fromText(const std::optional<QString>& text);
  static async::Task<void> save(std::optional<QString> code);
  static async::Task<void> consider(std::optional<QString> text);
  static async::Task<std::optional<QString>> pending();
  static async::Task<void> clear();
};

}  // namespace tolvan::app
