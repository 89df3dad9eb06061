/*
 * Reads and writes the short prefixed texts that say what a notification opens, and classifies
 * notifications by them. Small readers each take one prefix and check what follows; the FromData
 * readers add a fallback to separate fields of the push data, and openedKind and bellActionFor try
 * the readers in a fixed order where the first match wins. Writers use the same prefix constants
 * as the readers, so both sides change together. A push can also be packed whole into one text by
 * pushTargetPayload and unpacked by parsePushTarget. Apart from reportGiftRenewTap, which sends an
 * event, the functions only compute an answer from their arguments.
 */
#include "app/features/notifications/notification_payloads.h"

#include <QRegularExpression>
#include <QUrlQuery>
#include <nlohmann/json.hpp>

#include "app/features/links/device_links.h"
#include "app/features/links/link_hosts.h"
#include "app/features/notifications/notice_target.h"
#include "app/features/notifications/reminder_plan.h"
#include "app/services/app_action_events.h"
#include "common/json/json_decode.h"

namespace tolvan::app {

namespace {

// The gate that the vpn, change-IP and renewal readers pass their remainder through, so none of
// them returns an id that was not checked.
std::optional<QString> serviceId(const QString& text) {
  if (!isPayloadServiceId(text)) return std::nullopt;
  return text;
}

const QString kVpn = QStringLiteral("vpn:");
const QString kChangeIp = QStringLiteral("change_ip:");
const QString kRenewal = QStringLiteral("service_renewal:");
// "service_renewal:42" does not start with this prefix, so the order in which renewalServiceId
// tests the two does not matter.
const QString kGiftRenew = QStringLiteral("renew:");
const QString kAutorenew = QStringLiteral(":autorenew");
const QString kAgentToken = QStringLiteral("agent_confirm:");
// Neither agent prefix begins the other, since one goes on with ":" where the other has "_"; a
// payload can match at most one of them.
const QString kAgentId = QStringLiteral("agent_confirm_id:");
const QString kAnnouncement = QStringLiteral("announcement:");
const QString kSupport = QStringLiteral("support_ticket:");
const QString kLoginApproval = QStringLiteral("login_approval:");
const QString kPushTarget = QStringLiteral("push_target_v1:");

// A missing key gives an empty text and a number gives its digits, so "service_id" may arrive as
// 42 or "42".
QString text(const QVariantMap& data, const char* key) {
  return data.value(QLatin1String(key)).toString();
}

// "category" and "action" count only as texts.
bool isWord(const QVariantMap& data, const char* key, QLatin1String word) {
  const QVariant v = data.value(QLatin1String(key));
  return v.typeId() == QMetaType::QString && v.toString() == word;
}

// Signed and unsigned integers keep their own 64-bit types, so large ids do not lose digits by
// passing through a double. Objects and arrays are converted recursively.
QVariant variantOf(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return QString::fromStdString(value.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return QVariant::fromValue<qlonglong>(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return QVariant::fromValue<qulonglong>(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return value.get<double>();
    case nlohmann::json::value_t::object: {
      QVariantMap map;
      for (const auto& [k, v] : value.items()) map.insert(QString::fromStdString(k), variantOf(v));
      return map;
    }
    case nlohmann::json::value_t::array: {
      QVariantList list;
      for (const auto& v : value) list.push_back(variantOf(v));
      return list;
    }
    // Null ends up here and becomes an invalid QVariant, which text() reads as empty.
    default:
      return {};
  }
}

bool isGiftTemplate(const QString& templ) {
  return templ == QLatin1String("gift_ending") ||
         templ.startsWith(QLatin1String("notif_gift_ending"));
}

}  // namespace

bool isPayloadServiceId(const QString& text) {
  static const QRegularExpression id(QStringLiteral("^[1-9][0-9]{0,18}$"));
  return id.match(text).hasMatch();
}

// The payload is not trimmed here: " vpn:5" gives none. Callers that accept outer spaces trim
// first, as bellActionFor does.
std::optional<QString> vpnOpenServiceId(const std::optional<QString>& payload) {
  if (!payload || !payload->startsWith(kVpn)) return std::nullopt;
  return serviceId(payload->mid(kVpn.size()));
}

std::optional<QString> changeIpServiceId(const std::optional<QString>& payload) {
  if (!payload || !payload->startsWith(kChangeIp)) return std::nullopt;
  return serviceId(payload->mid(kChangeIp.size()));
}

QString changeIpPayload(const QString& id) {
  return kChangeIp + id;
}

std::optional<QString> changeIpTargetFromData(const QVariantMap& data) {
  if (const auto id = changeIpServiceId(text(data, "payload"))) return id;
  if (!isWord(data, "action", QLatin1String("change_ip"))) return std::nullopt;
  // Putting the prefix back sends the separate field through the same check as a payload; an empty
  // "service_id" therefore gives none.
  return changeIpServiceId(kChangeIp + text(data, "service_id"));
}

std::optional<QString> renewalServiceId(const std::optional<QString>& payload) {
  if (!payload) return std::nullopt;
  if (payload->startsWith(kRenewal)) {
    QString rest = payload->mid(kRenewal.size());
    // "service_renewal:42:autorenew" becomes "42" here. The gift form has no such suffix, so
    // "renew:42:autorenew" fails the id check.
    if (rest.endsWith(kAutorenew)) rest.chop(kAutorenew.size());
    return serviceId(rest);
  }
  if (payload->startsWith(kGiftRenew)) return serviceId(payload->mid(kGiftRenew.size()));
  return std::nullopt;
}

QString renewalPayload(const QString& id) {
  return kRenewal + id;
}
QString renewalAutorenewPayload(const QString& id) {
  return kRenewal + id + kAutorenew;
}

// A valid id in the payload wins over "service_id", even when the two differ. A malformed renewal
// payload does not end the search; the fields are still tried.
std::optional<QString> renewalTargetFromData(const QVariantMap& data) {
  if (const auto id = renewalServiceId(text(data, "payload"))) return id;
  if (!isWord(data, "category", QLatin1String("renewal")) &&
      !isWord(data, "action", QLatin1String("service_renewal")))
    return std::nullopt;
  return renewalServiceId(kRenewal + text(data, "service_id"));
}

// Looks only at the marks and does not check the id; renewalTargetFromData is what decides whether
// there is a renewal at all.
bool renewalWantsAutorenew(const QVariantMap& data) {
  if (text(data, "renewal_offer") == QLatin1String("autorenew")) return true;
  const QString payload = text(data, "payload");
  return payload.startsWith(kRenewal) && payload.endsWith(kAutorenew);
}

std::optional<int> preferredRenewalTerm(const QVariantMap& data) {
  if (text(data, "preferred_term_months") == QLatin1String("12")) return 12;
  return std::nullopt;
}

// Either sign is enough: the gift payload prefix or a gift template name.
bool isGiftRenewal(const QVariantMap& data) {
  return text(data, "payload").startsWith(kGiftRenew) || isGiftTemplate(text(data, "template"));
}

void reportGiftRenewTap(const QVariantMap& data, const QString& id) {
  if (!isGiftRenewal(data)) return;
  bool ok = false;
  const qlonglong number = id.toLongLong(&ok);
  // The id is sent as a number when it fits 64 signed bits, else as text. An id of 19 digits can
  // be too large: 9999999999999999999 exceeds 9223372036854775807 and goes out as a string.
  services::AppActionEvents::send("gift_renew_clicked",
                                  {{"service_id", ok ? nlohmann::ordered_json(number)
                                                     : nlohmann::ordered_json(id.toStdString())}});
}

std::optional<QString> bellAgentConfirmToken(const QString& payload) {
  const QString trimmed = payload.trimmed();
  if (!trimmed.startsWith(kAgentToken)) return std::nullopt;
  const QString token = trimmed.mid(kAgentToken.size()).trimmed();
  // Only the length is checked, after trimming; the characters of the token are not.
  if (token.size() < 32 || token.size() > 64) return std::nullopt;
  return token;
}

std::optional<qint64> bellAgentConfirmProposalId(const QString& payload) {
  const QString trimmed = payload.trimmed();
  if (!trimmed.startsWith(kAgentId)) return std::nullopt;
  bool ok = false;
  const qint64 id = trimmed.mid(kAgentId.size()).trimmed().toLongLong(&ok);
  // Rejects text that is not a number, a number that overflows, zero and negatives. Leading zeros
  // pass, unlike in service ids: "007" gives 7.
  if (!ok || id <= 0) return std::nullopt;
  return id;
}

bool bellIsAgentConfirm(const QString& payload) {
  return bellAgentConfirmToken(payload) || bellAgentConfirmProposalId(payload);
}

// Trims before testing the prefix, while announcementSlug needs the prefix at the very start of
// the data's payload.
std::optional<QString> bellAnnouncementSlug(const QString& payload) {
  const QString trimmed = payload.trimmed();
  if (!trimmed.startsWith(kAnnouncement)) return std::nullopt;
  const QString slug = trimmed.mid(kAnnouncement.size()).trimmed();
  if (slug.isEmpty()) return std::nullopt;
  return slug;
}

std::optional<QString> supportTicketFromPayload(const QString& payload) {
  static const QRegularExpression ticket(QStringLiteral("^S[0-9]{6,12}$"));
  const QString trimmed = payload.trimmed();
  if (!trimmed.startsWith(kSupport)) return std::nullopt;
  const QString rest = trimmed.mid(kSupport.size()).trimmed();
  // The capital S is required and the digits are counted: "S123456" passes, "s123456" and "S12345"
  // do not.
  if (!ticket.match(rest).hasMatch()) return std::nullopt;
  return rest;
}

std::optional<QString> loginApprovalCode(const QVariantMap& data) {
  const QString trimmed = text(data, "payload").trimmed();
  if (!trimmed.startsWith(kLoginApproval)) return std::nullopt;
  return DeviceLinks::codeFromText(trimmed.mid(kLoginApproval.size()));
}

std::optional<QString> announcementSlug(const QVariantMap& data) {
  const QString payload = text(data, "payload");
  if (!payload.startsWith(kAnnouncement)) return std::nullopt;
  const QString slug = payload.mid(kAnnouncement.size()).trimmed();
  if (slug.isEmpty()) return std::nullopt;
  return slug;
}

bool isCheckoutPayload(const QVariantMap& data) {
  return reminderPayloadIsActionable(text(data, "payload").trimmed());
}

std::optional<PushTarget> parsePushTarget(const QString& payload) {
  // The limit counts the prefix too and is tested before decoding, which bounds the work spent on
  // an oversized text.
  if (!payload.startsWith(kPushTarget) || payload.size() > kPushTargetMaxChars) return std::nullopt;
  // Characters outside Latin-1 turn into "?", which is not in the base64url alphabet, so with the
  // abort flag they fail the decoding instead of being skipped.
  const auto decoded = QByteArray::fromBase64Encoding(
      payload.mid(kPushTarget.size()).toLatin1(),
      QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  const QByteArray bytes = decoded.decoded;
  const nlohmann::json value = ::orvix::json::DecodeBytes<nlohmann::json>(bytes);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto data = value.find("data");
  const auto title = value.find("title");
  const auto body = value.find("body");
  // Each iterator is compared with end() before it is read; the order inside these conditions must
  // stay.
  if (data == value.end() || !data->is_object() || title == value.end() || !title->is_string() ||
      body == value.end() || !body->is_string())
    return std::nullopt;
  return PushTarget{variantOf(*data).toMap(), QString::fromStdString(title->get<std::string>()),
                    QString::fromStdString(body->get<std::string>())};
}

QString pushTargetPayload(const QVariantMap& data, const QString& title, const QString& body) {
  nlohmann::ordered_json kept = nlohmann::ordered_json::object();
  for (const char* key : {"payload", "action", "category", "service_id", "notification_id",
                          "template", "preferred_term_months"}) {
    if (!data.contains(QLatin1String(key))) continue;
    const QString value = text(data, key);
    // An overlong value is left out whole rather than cut, since a shortened payload or id could
    // mean something else.
    if (value.size() > 512) continue;
    kept[key] = value.toStdString();
  }
  const nlohmann::ordered_json target{
      {"data", kept}, {"title", title.toStdString()}, {"body", body.toStdString()}};
  const QByteArray json = QByteArray::fromStdString(target.dump());
  return kPushTarget + QString::fromLatin1(json.toBase64(QByteArray::Base64UrlEncoding));
}

QString renewalPushPayload(const QVariantMap& data, const QString& id) {
  // The term comes first because the short payloads have no place for it; only the packed push
  // carries "preferred_term_months" along. In that case the id argument is not used, and the id
  // has to come from the packed data. A gift stays recognisable, as "template" and "payload" are
  // packed too.
  if (preferredRenewalTerm(data)) {
    const QString title =
        data.contains(QStringLiteral("title")) ? text(data, "title") : QStringLiteral("TolvanVPN");
    return pushTargetPayload(data, title, text(data, "body"));
  }
  // Gift wins over automatic renewal: a gift push with "renewal_offer" set to "autorenew" still
  // gives "renew:42" for id 42.
  if (isGiftRenewal(data)) return kGiftRenew + id;
  if (renewalWantsAutorenew(data)) return renewalAutorenewPayload(id);
  return renewalPayload(id);
}

// The order decides mixed data: category "renewal" with a valid "service_id" counts as a renewal
// even when the payload is a support ticket. The vpn test reads the untrimmed payload, the later
// payload tests the trimmed one.
QString openedKind(const QVariantMap& data) {
  const QString payload = text(data, "payload");
  const QString trimmed = payload.trimmed();
  if (loginApprovalCode(data)) return QStringLiteral("login_approval");
  if (vpnOpenServiceId(payload)) return QStringLiteral("vpn");
  if (changeIpTargetFromData(data)) return QStringLiteral("change_ip");
  if (renewalTargetFromData(data)) return QStringLiteral("renewal");
  if (bellIsAgentConfirm(trimmed)) return QStringLiteral("agent_confirm");
  // The prefix alone is enough here, so "announcement:" without a slug still counts as an
  // announcement, while bellActionFor asks for a slug.
  if (trimmed.startsWith(kAnnouncement)) return QStringLiteral("announcement");
  if (supportTicketFromPayload(trimmed)) return QStringLiteral("support");
  // Only the bare words match; "checkout:trial" is counted as "other".
  if (trimmed == QLatin1String("catalog") || trimmed == QLatin1String("checkout") ||
      trimmed == QLatin1String("home"))
    return trimmed;
  return trimmed.isEmpty() ? QStringLiteral("text") : QStringLiteral("other");
}

// The enum value is the index, so this list must follow the order of BellAction.
const char* bellActionName(BellAction action) {
  static const char* names[] = {
      "BellAction.openVpn",  "BellAction.renewal",      "BellAction.offer",
      "BellAction.changeIp", "BellAction.agentConfirm", "BellAction.support",
      "BellAction.checkout", "BellAction.announcement", "BellAction.text"};
  return names[static_cast<int>(action)];
}

BellAction bellActionFor(const QString& category, const QString& key, const QString& rawPayload,
                         const std::optional<QString>& id) {
  const QString payload = rawPayload.trimmed();
  if (vpnOpenServiceId(payload)) return BellAction::openVpn;
  // The data holds no "action", so a renewal is found by the payload, or by the category together
  // with a valid id.
  QVariantMap data{{QStringLiteral("payload"), payload}, {QStringLiteral("category"), category}};
  if (id) data.insert(QStringLiteral("service_id"), *id);
  if (renewalTargetFromData(data)) return BellAction::renewal;
  // Comes after the renewal: "renewal_due_today" in category "renewal" is a renewal when it has a
  // valid id and an offer when it has none. It comes before the checkout test, so a key with an
  // offer keeps its buttons even when its payload is "checkout".
  if (noticeOfferFor(key, id)) return BellAction::offer;
  if (changeIpServiceId(payload)) return BellAction::changeIp;
  if (bellIsAgentConfirm(payload)) return BellAction::agentConfirm;
  if (supportTicketFromPayload(payload)) return BellAction::support;
  if (reminderPayloadIsActionable(payload)) return BellAction::checkout;
  // These keys lead to the checkout only when the payload is empty; with a payload that no reader
  // accepts, the item is plain text.
  if (payload.isEmpty()) {
    static const QStringList buying = {
        QStringLiteral("order_nudge"),      QStringLiteral("order_unpaid_day2"),
        QStringLiteral("payment_failed"),   QStringLiteral("payfail_winback"),
        QStringLiteral("first_hour_store"), QStringLiteral("conversion_payment_alternative")};
    if (buying.contains(key.trimmed().toLower())) return BellAction::checkout;
  }
  if (bellAnnouncementSlug(payload)) return BellAction::announcement;
  return BellAction::text;
}

std::optional<QString> changeIpLinkTarget(const QUrl& uri) {
  const QString scheme = uri.scheme().toLower();
  if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) return std::nullopt;
  if (!isWebSiteHost(uri.host().toLower())) return std::nullopt;
  const QStringList segments = uri.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
  // Only the last two segments are compared, so a leading part such as "/en" is allowed, and
  // skipping empty parts allows a trailing slash. The size test comes first because size() - 2
  // would be a negative index for a shorter path.
  if (segments.size() < 2 || segments.at(segments.size() - 2) != QLatin1String("account-page") ||
      segments.last() != QLatin1String("active-services"))
    return std::nullopt;
  const QString wanted =
      QUrlQuery(uri).queryItemValue(QStringLiteral("change_ip"), QUrl::FullyDecoded).trimmed();
  // "auto" is the one accepted value that is not an id; a missing parameter reads as empty and
  // gives none.
  if (wanted == QLatin1String("auto")) return wanted;
  return serviceId(wanted);
}

}  // namespace tolvan::app
