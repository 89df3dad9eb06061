#pragma once

// What a notification's payload asks for: a change of IP, a renewal.

#include <QString>
#include <QVariantMap>
#include <optional>

namespace tolvan::app {

// "change_ip:<service id>".
std::optional<QString> changeIpServiceId(const std::optional<QString>& payload);
// "service_renewal:<id>" (optionally ":autorenew") or "renew:<id>".
std::optional<QString> renewalServiceId(const std::optional<QString>& payload);
// {"payload": …, "renewal_offer": …}: whether the renewal should renew automatically.
bool renewalWantsAutorenew(const QVariantMap& data);
// The analytics record of a tap on a gift renewal.
void reportGiftRenewTap(const QVariantMap& data, const QString& serviceId);

}  // namespace tolvan::app
