#include "app/features/notifications/notification_payloads.h"

#include <QRegularExpression>

#include "app/services/client_diagnostics.h"

namespace tolvan::app {

namespace {

std::optional<QString> serviceId(const QString& text) {
  static const QRegularExpression id(QStringLiteral("^[1-9][0-9]{0,18}$"));
  if (!id.match(text).hasMatch()) return std::nullopt;
  return text;
}

const QString kChangeIp = QStringLiteral("change_ip:");
const QString kRenewal = QStringLiteral("service_renewal:");
const QString kGiftRenew = QStringLiteral("renew:");
const QString kAutorenew = QStringLiteral(":autorenew");

}  // namespace

std::optional<QString> changeIpServiceId(const std::optional<QString>& payload) {
  if (!payload || !payload->startsWith(kChangeIp)) return std::nullopt;
  return serviceId(payload->mid(kChangeIp.size()));
}

std::optional<QString> renewalServiceId(const std::optional<QString>& payload) {
  if (!payload) return std::nullopt;
  if (payload->startsWith(kRenewal)) {
    QString rest = payload->mid(kRenewal.size());
    if (rest.endsWith(kAutorenew)) rest.chop(kAutorenew.size());
    return serviceId(rest);
  }
  if (payload->startsWith(kGiftRenew)) return serviceId(payload->mid(kGiftRenew.size()));
  return std::nullopt;
}

bool renewalWantsAutorenew(const QVariantMap& data) {
  if (data.value(QStringLiteral("renewal_offer")).toString() == QLatin1String("autorenew"))
    return true;
  const QString payload = data.value(QStringLiteral("payload")).toString();
  return payload.startsWith(kRenewal) && payload.endsWith(kAutorenew);
}

void reportGiftRenewTap(const QVariantMap& data, const QString& serviceId) {
  services::ClientDiagnostics::record(
      "gift_renew_tap",
      {{"payload", data.value(QStringLiteral("payload")).toString().toStdString()},
       {"service_id", serviceId.toStdString()}});
}

}  // namespace tolvan::app
