// The sharing page's speed limits: whether they are offered at all (the
// probe), the badges of a share card, the VPN whose limit is edited and the
// opening of the share speed limit page.

#include "app/localization/translations.h"
#include "app/pages/settings/sharing_page.h"
#include "app/services/incoming_speed_limits.h"
#include "app/services/my_api.h"
#include "app/widgets/speed_limit/speed_limit_texts.h"

namespace tolvan::app {

using models::OutgoingShare;
using models::ShareScope;
using models::SpeedLimit;
using models::SpeedLimitMode;
using services::MyAPI;

namespace {

// Limit mode with neither a download nor an upload rate counts as having nothing to show, so
// speedBadges leaves it out.
bool speedLimitHasRate(const SpeedLimit& limit) {
  return limit.mode == SpeedLimitMode::limit && (limit.downloadKbps || limit.uploadKbps);
}

}  // namespace

// Decides for the whole page by asking the server about one sample, the first outgoing share that
// carries a speed limit. Runs at the end of load().
async::Task<> SharingPageModel::probeSpeedLimit() {
  auto life = life_;
  const OutgoingShare* first = nullptr;
  for (const OutgoingShare& share : outgoing_.shares) {
    if (share.speedLimit) {
      first = &share;
      break;
    }
  }
  // Without a sample there is nothing to ask about, so the feature is switched off with no
  // request.
  if (first == nullptr) {
    if (speedLimitAvailable_) {
      speedLimitAvailable_ = false;
      Q_EMIT changed();
    }
    co_return;
  }
  // Uses the service the share or page points to, else the first one that could be picked. If
  // there is none either, the request goes out without a service id.
  std::optional<std::string> service = speedLimitServiceOf(*first);
  if (!service) {
    const auto choices = speedLimitChoices(*first);
    if (!choices.empty()) service = choices.front();
  }
  // first points into outgoing_, which another load may replace during the wait, so what the
  // request needs is copied out beforehand.
  const std::int64_t shareId = first->shareId;
  const std::optional<QString> serviceId =
      service ? std::optional<QString>(QString::fromStdString(*service)) : std::nullopt;
  auto probe = MyAPI::getShareSpeedLimit(shareId, serviceId);
  const auto result = co_await std::move(probe);
  if (!*life) co_return;
  // A failed request counts as not available, which hides the badges and speed buttons instead of
  // showing an error.
  const bool available = result.isSuccess() && result.data && result.data->available;
  if (available == speedLimitAvailable_) co_return;
  speedLimitAvailable_ = available;
  Q_EMIT changed();
}

// Finds the VPN whose limit is meant without asking the user. If the page was opened for service
// "7", an account share gives "7", while a service share for "9" still gives "9". An account share
// on a page without a service gives none, and openSpeedLimitNow then has to ask.
std::optional<std::string> SharingPageModel::speedLimitServiceOf(const OutgoingShare& share) const {
  if (service_) {
    if (share.scope == ShareScope::account) return service_->id;
    if (share.serviceId == service_->id) return service_->id;
  }
  if (share.scope == ShareScope::service) return share.serviceId;
  return std::nullopt;
}

// The ids of the per-service limits take precedence, even when that map is empty. The user's own
// services are offered when the share has no such map.
std::vector<std::string> SharingPageModel::speedLimitChoices(const OutgoingShare& share) const {
  std::vector<std::string> out;
  if (share.speedLimits) {
    for (const auto& [id, limit] : *share.speedLimits) out.push_back(id);
    return out;
  }
  for (const models::ActiveService& s : ownedServices_) out.push_back(s.id);
  return out;
}

// Tries the user's own services first, then the location stored in the share, which applies just
// when the share is for this very service. The last resort is the id, as in "VPN #42".
QString SharingPageModel::serviceName(const std::string& serviceId,
                                      const OutgoingShare& share) const {
  for (const models::ActiveService& s : ownedServices_)
    if (s.id == serviceId && !s.location.empty()) return QString::fromStdString(s.location);
  if (share.serviceId == serviceId && share.serviceLocation && !share.serviceLocation->empty())
    return QString::fromStdString(*share.serviceLocation);
  return QStringLiteral("VPN #") + QString::fromStdString(serviceId);
}

QVariantList SharingPageModel::speedBadges(const OutgoingShare& share) const {
  QVariantList out;
  const std::optional<std::string> service = speedLimitServiceOf(share);
  // No single VPN is meant here, so every service with a rate gets its own badge, with the VPN's
  // name in the text. In the other case one badge is enough and the name is left out.
  if (!service && share.speedLimits) {
    for (const auto& [id, limit] : *share.speedLimits) {
      if (!speedLimitHasRate(limit)) continue;
      out.push_back(QVariantMap{
          {"key", QStringLiteral("sharing-speed-badge-%1-").arg(share.shareId) +
                      QString::fromStdString(id)},
          {"text", serviceName(id, share) + QStringLiteral(" · ") +
                       services::speedLimitValueText(limit.downloadKbps, limit.uploadKbps)}});
    }
    return out;
  }
  const std::optional<SpeedLimit> limit = share.speedLimitFor(service);
  if (!limit || !speedLimitHasRate(*limit)) return out;
  out.push_back(QVariantMap{{"key", QStringLiteral("sharing-speed-badge-%1").arg(share.shareId)},
                            {"text", speedLimitSummary(*limit)}});
  return out;
}

// Returns an empty function when no eligible service matches or the port is not set, and callers
// must test for that. The page's own service is tried before the loaded ones.
std::function<void()> SharingPageModel::recreateAction(const std::string& serviceId) const {
  std::vector<models::ActiveService> candidates;
  if (service_) candidates.push_back(*service_);
  candidates.insert(candidates.end(), ownedServices_.begin(), ownedServices_.end());
  for (const models::ActiveService& s : candidates) {
    // service_ comes from the constructor and has not passed the guest filter in load(), so access
    // is checked here too.
    if (s.id != serviceId || s.access == "guest" || s.isCorporate()) continue;
    if (!ports_.openRecreate) return {};
    // Captures copies of the port and the service, so the action does not refer back to the model
    // and can be kept by the speed limit page.
    return [open = ports_.openRecreate, s] { open(s); };
  }
  return {};
}

void SharingPageModel::openSpeedLimit(qint64 shareId) {
  for (const OutgoingShare& share : outgoing_.shares)
    if (share.shareId == shareId) return async::detach(openSpeedLimitNow(share));
}

// Skips the dialog when there is just one candidate. No candidates, a missing port and a closed
// dialog all give no service, which ends the opening.
async::Task<std::optional<std::string>> SharingPageModel::pickSpeedLimitService(
    OutgoingShare share) {
  const std::vector<std::string> choices = speedLimitChoices(share);
  if (choices.size() == 1) co_return choices.front();
  if (choices.empty() || !ports_.pick) co_return std::nullopt;
  QVariantList rows;
  for (const std::string& id : choices) {
    // Rows start as unlimited. With per-service limits each row shows its own value; without them,
    // the share's single limit is shown on all rows.
    SpeedLimit limit = SpeedLimit::unlimitedLimit();
    if (share.speedLimits) {
      const auto it = share.speedLimits->find(id);
      if (it != share.speedLimits->end()) limit = it->second;
    } else if (share.speedLimit) {
      limit = *share.speedLimit;
    }
    const QString subtitle = limit.mode == SpeedLimitMode::limit
                                 ? services::speedLimitValueText(limit.downloadKbps, limit.uploadKbps)
                                 : app::tr(QStringLiteral("speed_limit_mode_unlimited"));
    rows.push_back(QVariantMap{{"key", "sharing-speed-pick-" + QString::fromStdString(id)},
                               {"text", serviceName(id, share)},
                               {"subtitle", subtitle},
                               {"value", QString::fromStdString(id)}});
  }
  const QString title = app::tr(QStringLiteral("speed_limit_pick_vpn"));
  auto asked = ports_.pick(title, rows);
  const std::optional<QString> picked = co_await std::move(asked);
  if (!picked || picked->isEmpty()) co_return std::nullopt;
  co_return picked->toStdString();
}

// Finds the service, asking if necessary, and opens the speed limit page with a copy of the share.
// It does not set busyId_, so it just refuses to start during another action.
async::Task<> SharingPageModel::openSpeedLimitNow(OutgoingShare share) {
  if (busyId_ || !ports_.openSpeedLimit) co_return;
  auto life = life_;
  std::optional<std::string> service = speedLimitServiceOf(share);
  if (!service) service = co_await pickSpeedLimitService(share);
  // The picker may have outlived the page, and the calls below read service_ and ownedServices_,
  // so the check has to come before them.
  if (!service || !*life) co_return;
  ShareSpeedLimitTarget target{share, QString::fromStdString(*service),
                               serviceName(*service, share), recreateAction(*service)};
  co_await ports_.openSpeedLimit(std::move(target));
  // Reloads whatever happened on the limit page, so that changed limits reach the badges and the
  // availability is probed again.
  if (*life) co_await reloadNow();
}

}  // namespace tolvan::app
