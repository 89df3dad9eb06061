// The sharing page's incoming tab: the VPNs other accounts share with the
// user, leaving one, and the share code that opens the accept share page.

#include "app/features/links/share_links.h"
#include "app/localization/translations.h"
#include "app/pages/settings/sharing_page.h"
#include "app/services/app_action_events.h"
#include "app/services/incoming_speed_limits.h"
#include "app/services/my_api.h"

namespace tolvan::app {

using models::IncomingShare;
using models::ShareScope;
using services::MyAPI;

// Uses the location from the share's own service list. An id that is not listed, or has an empty
// location, gives a name such as "VPN #42".
QString SharingPageModel::incomingServiceName(const IncomingShare& share,
                                              const std::string& serviceId) const {
  for (const models::SharedServiceSummary& s : share.services)
    if (s.id == serviceId && !s.location.empty()) return QString::fromStdString(s.location);
  return QStringLiteral("VPN #") + QString::fromStdString(serviceId);
}

// Prefers the per-service limits; the share's single limit is read when that map is absent. A map
// that is present but empty gives no lines, even if the single limit is set.
QVariantList SharingPageModel::incomingSpeedLines(const IncomingShare& share) const {
  QVariantList out;
  const auto owner = [](const models::SpeedLimitValue& v) {
    return app::tr(QStringLiteral("speed_limit_owner_limited"),
              {{"value", services::speedLimitValueText(v.downloadKbps, v.uploadKbps)}});
  };
  if (!share.speedLimits) {
    if (share.speedLimit)
      out.push_back(QVariantMap{{"key", QStringLiteral("sharing-incoming-speed-%1").arg(share.shareId)},
                                {"text", owner(*share.speedLimit)}});
    return out;
  }
  for (const auto& [id, value] : *share.speedLimits) {
    // The VPN's name is put in front when the share covers several services, as otherwise the
    // lines could not be told apart.
    const QString text = share.services.size() <= 1
                             ? owner(value)
                             : incomingServiceName(share, id) + QStringLiteral(": ") + owner(value);
    // The service id keeps the keys of one share distinct: share 5 and service "12" give
    // "sharing-incoming-speed-5-12".
    out.push_back(QVariantMap{{"key", QStringLiteral("sharing-incoming-speed-%1-").arg(share.shareId) +
                                          QString::fromStdString(id)},
                              {"text", text}});
  }
  return out;
}

// Builds a card per incoming share. A service share is described by the location of its first
// service, and one with an empty service list falls back to the general shared badge.
QVariantList SharingPageModel::incomingCards() const {
  QVariantList out;
  for (const IncomingShare& share : incomingShares_) {
    QString scope;
    if (share.scope == ShareScope::account)
      scope = app::tr(QStringLiteral("sharing_scope_account_label"));
    else if (!share.services.empty())
      scope = app::tr(QStringLiteral("sharing_scope_service_label"),
                 {{"location", QString::fromStdString(share.services.front().location)}});
    else
      scope = app::tr(QStringLiteral("shared_badge"));
    QStringList chips;
    // Caps the chips at six while servicesCount keeps the full number: a share with 8 services
    // shows 6 chips and a count of 8.
    for (std::size_t i = 0; i < share.services.size() && i < 6; ++i)
      chips << QString::fromStdString(share.services[i].location);
    out.push_back(QVariantMap{
        {"id", QVariant::fromValue<qint64>(share.shareId)},
        {"avatar", shareAvatarLetter(share.ownerEmailMasked)},
        {"title", QString::fromStdString(share.ownerEmailMasked)},
        {"scopeLine", scope},
        {"servicesCount", app::tr(QStringLiteral("sharing_services_count"),
                             {{"count", QString::number(share.services.size())}})},
        {"speedLines", incomingSpeedLines(share)},
        {"chips", chips},
        {"busy", busyId_ == share.shareId}});
  }
  return out;
}

// Passes a copy, because the reload after leaving replaces incomingShares_ while leaveNow is still
// running.
void SharingPageModel::leave(qint64 shareId) {
  for (const IncomingShare& share : incomingShares_)
    if (share.shareId == shareId) return async::detach(leaveNow(share));
}

// Follows the same path as revokeNow: confirmation, request, then runShareAction's event, note and
// reload, which fetches the incoming list anew.
async::Task<> SharingPageModel::leaveNow(IncomingShare share) {
  if (busyId_ || !ports_.confirm) co_return;
  auto life = life_;
  const QString title = app::tr(QStringLiteral("sharing_leave_confirm_title"));
  const QString body = app::tr(QStringLiteral("sharing_leave_confirm_body"),
                               {{"owner", QString::fromStdString(share.ownerEmailMasked)}});
  const QString yesText = app::tr(QStringLiteral("sharing_leave_confirm_yes"));
  const QString key = QStringLiteral("sharing-leave-confirm-%1").arg(share.shareId);
  auto asked = ports_.confirm(title, body, yesText, key, true, true);
  const std::optional<bool> yes = co_await std::move(asked);
  // Anything but an explicit yes stops here. The dialog does not hold the busy marker, so another
  // action may have begun while it was open.
  if (yes != true || !*life || busyId_) co_return;
  const qint64 shareId = share.shareId;
  ShareActionRequest request = [shareId]() -> async::Task<std::optional<QString>> {
    const auto result = co_await MyAPI::leaveShare(shareId);
    // A missing server message becomes an empty string, because an absent value would be read as
    // success.
    if (!result.isSuccess()) co_return result.message.value_or(QString());
    co_return std::nullopt;
  };
  nlohmann::ordered_json props{{"share_id", share.shareId},
                               {"scope", share.scope == ShareScope::account ? "account" : "service"}};
  const QString done = app::tr(QStringLiteral("sharing_left_message"));
  auto running =
      runShareAction(share.shareId, std::move(request), "share_left", std::move(props), done);
  co_await std::move(running);
}

// Turns typed text into a token and lets the accept share page do the rest. It does not take the
// busy marker, since the accepting happens behind the port.
async::Task<> SharingPageModel::pasteCodeNow() {
  if (!ports_.askCode) co_return;
  auto life = life_;
  const std::optional<QString> text = co_await ports_.askCode();
  // A cancelled entry and blank text both end quietly; the invalid-code error is kept for text
  // that was really entered.
  if (!*life || !text || text->trimmed().isEmpty()) co_return;
  const std::optional<QString> token = ShareLinks::tokenFromText(text->trimmed());
  if (!token) {
    // Stays visible until the next load or share action resets error_.
    error_ = app::tr(QStringLiteral("sharing_code_invalid"));
    Q_EMIT changed();
    co_return;
  }
  // Tested after the token, so a wrong code is reported even when no accept page is connected.
  if (!ports_.acceptShare) co_return;
  const QVariant accepted = co_await ports_.acceptShare(*token);
  // The type is checked because QVariant converts loosely: a string such as "abc" would also give
  // true from toBool(). The lists are reloaded just for a real boolean true.
  if (*life && accepted.typeId() == QMetaType::Bool && accepted.toBool()) co_await reloadNow();
}

}  // namespace tolvan::app
