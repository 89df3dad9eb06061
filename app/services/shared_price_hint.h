#pragma once

// The lowest monthly price of a shared plan in the last package list, for
// notice buttons that name it; forgotten once the account moves on.

#include <QString>
#include <optional>
#include <vector>

#include "app/models/vpn_package_model.h"

namespace tolvan::services {

class SharedPriceHint {
 public:
  static void remember(const std::vector<models::VpnCountry>& countries);
  // None for another account revision, nothing remembered, or US dollars.
  static std::optional<QString> price();
  static void resetForTesting();

 private:
  static inline std::optional<double> amount_;
  static inline std::optional<QString> currency_;
  static inline int revision_ = -1;
};

// "2.90 EUR/month": the per-month price text where no store template exists.
QString formatPerMonthFallback(const QString& currency, double amount);

// The button text of a notice action; the shared plan's names its price.
QString noticeButtonLabel(const QString& key);

}  // namespace tolvan::services
