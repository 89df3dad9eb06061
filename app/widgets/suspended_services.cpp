#include "app/widgets/suspended_services.h"

#include <algorithm>
#include <cmath>

namespace tolvan::app {

std::string tidyServicePrice(const std::string& price, const std::string& currency) {
  const QString trimmed = QString::fromStdString(price).trimmed();
  if (trimmed.isEmpty()) return {};
  bool number = false;
  const double value = trimmed.toDouble(&number);
  QString text = trimmed;
  if (number && std::isfinite(value)) {
    text = value == std::floor(value) ? QString::number(value, 'f', 0)
                                      : QString::number(value, 'f', 2);
  }
  if (!currency.empty()) text += QLatin1Char(' ') + QString::fromStdString(currency);
  return text.toStdString();
}

SuspendedNoticeText suspendedNoticeText(std::vector<models::SuspendedService> services) {
  std::stable_sort(services.begin(), services.end(), [](const auto& a, const auto& b) {
    if (!a.restoreUntil) return false;
    if (!b.restoreUntil) return true;
    return *a.restoreUntil < *b.restoreUntil;
  });
  SuspendedNoticeText out;
  if (services.empty()) return out;
  out.first = services.front();
  out.count = static_cast<int>(services.size());
  const bool one = out.count == 1;
  const bool dated = out.first.restoreUntil.has_value();
  out.titleKey = one ? "suspended_banner_title_one" : "suspended_banner_title_many";
  if (one) {
    out.bodyKey = dated ? "suspended_banner_body_one" : "suspended_banner_body_one_nodate";
  } else {
    out.bodyKey = dated ? "suspended_banner_body_many" : "suspended_banner_body_many_nodate";
  }
  out.showAll = !one;
  return out;
}

bool suspendedLoadErrorShown(bool failed, bool hasSuspended, bool hasActiveServices,
                             std::optional<int> loadRevision, const QString& loadOwner,
                             int currentRevision, const QString& currentOwner) {
  if (!failed) return false;
  const bool current =
      !loadRevision || (*loadRevision == currentRevision && loadOwner == currentOwner);
  return current && (hasSuspended || !hasActiveServices);
}

}  // namespace tolvan::app
