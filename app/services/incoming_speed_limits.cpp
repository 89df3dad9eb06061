/*
 * Caches the limited incoming shares of the current account and formats rates for display.
 * refresh() joins or starts a load, load_() hands a good answer to take(), and each replacement of
 * the map raises the notifier. An account change runs clear(), whose new sequence number makes a
 * load still under way harmless to the state that follows.
 */
#include "app/services/incoming_speed_limits.h"

#include <QStringList>

#include "app/localization/translations.h"
#include "app/models/share_load.h"
#include "app/services/my_api.h"

namespace tolvan::services {

IncomingSpeedLimits& IncomingSpeedLimits::instance() {
  static IncomingSpeedLimits limits;
  return limits;
}

IncomingSpeedLimits::IncomingSpeedLimits() {
  MyAPI::accountRevision().addListener([this](const int&) { clear(); });
}

async::Task<> IncomingSpeedLimits::refresh() {
  if (!enabled || !MyAPI::auth()) co_return;
  // At 299 s the cache stands, at 300 s it is read again. Only take() sets the time, so a failed
  // load does not start the throttle.
  if (loadedAt_ && now() - *loadedAt_ < kReloadAfter) co_return;
  if (!pending_) {
    pending_.emplace(load_());
  }
  // A copy, because load_() and clear() empty pending_ while this caller waits.
  const SharedTask<std::monostate> load = *pending_;
  co_await load.get();
}

async::Task<std::monostate> IncomingSpeedLimits::load_() {
  const int seq = loadSeq_;
  const int revision = MyAPI::accountRevision().value();
  DataOrFailure<std::vector<models::IncomingShare>> answer;
  try {
    answer = co_await MyAPI::getIncomingShares();
  } catch (...) {
    if (seq == loadSeq_) pending_.reset();
    throw;
  }
  // If clear() ran meanwhile, pending_ may already hold the next account's load: a load begun at 0
  // finds 1 here and must leave it alone.
  if (seq != loadSeq_) co_return std::monostate{};
  pending_.reset();
  if (revision == MyAPI::accountRevision().value() && answer.isSuccess() && answer.data)
    take(*answer.data);
  co_return std::monostate{};
}

void IncomingSpeedLimits::take(const std::vector<models::IncomingShare>& shares) {
  loadedAt_ = now();
  Shares kept;
  for (const auto& share : shares) {
    // An empty per-service map counts as no limit.
    if (!share.speedLimit && (!share.speedLimits || share.speedLimits->empty())) continue;
    kept.insert_or_assign(share.shareId, share);
  }
  setForTesting(std::move(kept));
}

std::optional<models::SpeedLimitValue> IncomingSpeedLimits::of(std::int64_t shareId,
                                                               const std::string& serviceId) const {
  if (shareId <= 0) return std::nullopt;
  const auto found = shares_.find(shareId);
  if (found == shares_.end()) return std::nullopt;
  return found->second.speedLimitFor(serviceId);
}

void IncomingSpeedLimits::clear() {
  // Must change with the reset of pending_, or the abandoned load would still store its answer.
  ++loadSeq_;
  loadedAt_.reset();
  pending_.reset();
  setForTesting({});
}

void IncomingSpeedLimits::setForTesting(Shares shares) {
  // The map is replaced before the notifier is raised, so listeners read the new shares. take()
  // and clear() come through here too.
  shares_ = std::move(shares);
  limits.setValue(limits.value() + 1);
}

namespace {

// Up to three decimals, as typed into the editor: 64 kbit/s is 0.064, not 0.1.
QString mbits(std::int64_t kbps) {
  return QString::fromStdString(models::speedLimitKbpsToMbps(kbps));
}

}  // namespace

QString speedLimitValueText(std::optional<std::int64_t> downloadKbps,
                            std::optional<std::int64_t> uploadKbps) {
  // Only absent rates mean unlimited; a given 0 is shown as a number.
  if (!downloadKbps && !uploadKbps) return app::tr(QStringLiteral("speed_limit_mode_unlimited"));
  QStringList parts;
  if (downloadKbps) parts << QStringLiteral("↓ ") + mbits(*downloadKbps);
  if (uploadKbps) parts << QStringLiteral("↑ ") + mbits(*uploadKbps);
  return parts.join(QStringLiteral(" · ")) + QLatin1Char(' ') +
         app::tr(QStringLiteral("speed_unit"));
}

}  // namespace tolvan::services
