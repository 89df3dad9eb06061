#include "app/services/incoming_speed_limits.h"

#include <QStringList>

#include "app/localization/translations.h"
#include "app/services/my_api.h"

namespace tolvan::services {

IncomingSpeedLimits& IncomingSpeedLimits::instance() {
  static IncomingSpeedLimits limits;
  return limits;
}

async::Task<> IncomingSpeedLimits::load() {
  if (!MyAPI::auth()) co_return;
  const int seq = ++loadSeq_;
  const int revision = MyAPI::accountRevision().value();
  const auto answer = co_await MyAPI::getIncomingShares();
  if (seq != loadSeq_ || revision != MyAPI::accountRevision().value()) co_return;
  if (!answer.isSuccess() || !answer.data) co_return;
  Shares shares;
  for (const auto& share : *answer.data)
    if (share.shareId > 0) shares.emplace(share.shareId, share);
  setForTesting(std::move(shares));
}

std::optional<models::SpeedLimitValue> IncomingSpeedLimits::of(std::int64_t shareId,
                                                               const std::string& serviceId) const {
  if (shareId <= 0) return std::nullopt;
  const auto found = shares_.find(shareId);
  if (found == shares_.end()) return std::nullopt;
  return found->second.speedLimitFor(serviceId);
}

void IncomingSpeedLimits::clear() {
  ++loadSeq_;
  setForTesting({});
}

void IncomingSpeedLimits::setForTesting(Shares shares) {
  shares_ = std::move(shares);
  limits.setValue(limits.value() + 1);
}

namespace {

QString mbits(std::int64_t kbps) {
  return QString::number(static_cast<double>(kbps) / 1000.0, 'f', kbps % 1000 == 0 ? 0 : 1);
}

}  // namespace

QString speedLimitValueText(std::optional<std::int64_t> downloadKbps,
                            std::optional<std::int64_t> uploadKbps) {
  if (!downloadKbps && !uploadKbps) return app::tr(QStringLiteral("speed_limit_mode_unlimited"));
  QStringList parts;
  if (downloadKbps) parts << QStringLiteral("↓ ") + mbits(*downloadKbps);
  if (uploadKbps) parts << QStringLiteral("↑ ") + mbits(*uploadKbps);
  return parts.join(QStringLiteral(" · ")) + QLatin1Char(' ') +
         app::tr(QStringLiteral("speed_unit"));
}

}  // namespace tolvan::services
