#pragma once

// How checkout opens for this account, as the account record says: its open
// mode and the A/B marker that checkout analytics carry.

#include <QString>
#include <nlohmann/json.hpp>

namespace tolvan::app {

class CheckoutOpenPolicy {
 public:
  static void set(QString openMode, QString abMarker) {
    openMode_ = std::move(openMode);
    ab_ = std::move(abMarker);
  }
  static const QString& openMode() { return openMode_; }
  static const QString& ab() { return ab_; }
  // Adds "checkout_ab" when the marker is not blank.
  static void abProps(nlohmann::ordered_json& props) {
    const QString marker = ab_.trimmed();
    if (!marker.isEmpty()) props["checkout_ab"] = marker.toStdString();
  }

 private:
  static inline QString openMode_;
  static inline QString ab_;
};

}  // namespace tolvan::app
