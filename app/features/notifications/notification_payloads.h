#pragma once

// The payload texts that say what a notification or inbox item opens, and
// the readers of push data. Every reader answers none or false on malformed
// input and never fails.

#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <optional>

namespace tolvan::app {

// 1 to 19 decimal digits without a sign or a leading zero.
bool isPayloadServiceId(const QString& text);

// "vpn:<service id>".
std::optional<QString> vpnOpenServiceId(const std::optional<QString>& payload);
// "change_ip:<service id>".
std::optional<QString> changeIpServiceId(const std::optional<QString>& payload);
QString changeIpPayload(const QString& serviceId);
// The data's "change_ip:" payload, else its "service_id" when "action" is "change_ip".
std::optional<QString> changeIpTargetFromData(const QVariantMap& data);
// "service_renewal:<id>" (optionally ":autorenew") or "renew:<id>".
std::optional<QString> renewalServiceId(const std::optional<QString>& payload);
QString renewalPayload(const QString& serviceId);
QString renewalAutorenewPayload(const QString& serviceId);
// The data's renewal payload, else its "service_id" when "category" is
// "renewal" or "action" is "service_renewal".
std::optional<QString> renewalTargetFromData(const QVariantMap& data);
// {"payload": …, "renewal_offer": …}: whether the renewal should renew automatically.
bool renewalWantsAutorenew(const QVariantMap& data);
// 12 when "preferred_term_months" is "12".
std::optional<int> preferredRenewalTerm(const QVariantMap& data);
bool isGiftRenewal(const QVariantMap& data);
// "gift_renew_clicked" for a gift renewal.
void reportGiftRenewTap(const QVariantMap& data, const QString& serviceId);

// "agent_confirm:<32 to 64 characters>".
std::optional<QString> bellAgentConfirmToken(const QString& payload);
// "agent_confirm_id:<integer above 0>".
std::optional<qint64> bellAgentConfirmProposalId(const QString& payload);
bool bellIsAgentConfirm(const QString& payload);
// "announcement:<slug>", the slug trimmed and not empty.
std::optional<QString> bellAnnouncementSlug(const QString& payload);
// "support_ticket:S<6 to 12 digits>": the ticket.
std::optional<QString> supportTicketFromPayload(const QString& payload);

// The code of a "login_approval:" payload, read as a device-link code.
std::optional<QString> loginApprovalCode(const QVariantMap& data);
// The data's "announcement:" payload: its slug, trimmed and not empty.
std::optional<QString> announcementSlug(const QVariantMap& data);
// "catalog", "checkout" or "checkout:…".
bool isCheckoutPayload(const QVariantMap& data);

// A whole push kept in a local toast: "push_target_v1:" and the base64url
// JSON {"data", "title", "body"}, at most 32768 characters.
struct PushTarget {
  QVariantMap data;
  QString title;
  QString body;
};
constexpr qsizetype kPushTargetMaxChars = 32768;
std::optional<PushTarget> parsePushTarget(const QString& payload);
// Keeps of the data only the keys a replay reads, as texts of at most 512 characters.
QString pushTargetPayload(const QVariantMap& data, const QString& title, const QString& body);
// What the local toast of a renewal push carries.
QString renewalPushPayload(const QVariantMap& data, const QString& serviceId);

// How an opened notification is counted: "login_approval", "vpn",
// "change_ip", "renewal", "agent_confirm", "announcement", "support", the
// payload "catalog"/"checkout"/"home", "other", or "text" when empty.
QString openedKind(const QVariantMap& data);

enum class BellAction {
  openVpn,
  renewal,
  offer,
  changeIp,
  agentConfirm,
  support,
  checkout,
  announcement,
  text
};
const char* bellActionName(BellAction action);  // "BellAction.openVpn"
// What opening an inbox item does, first match wins.
BellAction bellActionFor(const QString& category, const QString& key, const QString& payload,
                         const std::optional<QString>& serviceId);

// The change-IP request of a link to the account's active services on one
// of the service's own web hosts: "auto" or a service id.
std::optional<QString> changeIpLinkTarget(const QUrl& uri);

}  // namespace tolvan::app
