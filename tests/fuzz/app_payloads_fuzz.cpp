// Feeds arbitrary bytes to the readers of what servers send the app's
// assistant and notifications: a Qel message and action as JSON, the
// payload texts of notifications and inbox items, and a whole push kept in
// a local toast with the readers of its data. None may crash or fail in an
// undocumented way; an accepted value must read back as it was written.

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include <QString>
#include <QUrl>
#include <QVariantMap>

#include "app/features/notifications/notification_payloads.h"
#include "app/services/qel_protocol.h"
#include "app/utils/app_errors.h"
#include "common/json/json_decode.h"

using namespace tolvan::app;

namespace {

void readQel(std::string_view text) {
  const auto json = orvix::json::Decode<tolvan::models::Json>(text);
  if (json.is_discarded()) return;
  try {
    const QelAction action = QelAction::fromJson(json);
    // What the app keeps of an action reads back as the same action.
    const QelAction again = QelAction::fromJson(action.toJson());
    if (again.id != action.id || again.kind != action.kind || again.status != action.status ||
        again.parameters != action.parameters || again.expiresAt != action.expiresAt ||
        again.requiresConfirmation != action.requiresConfirmation)
      std::abort();
  } catch (const FormatException&) {
  } catch (const std::invalid_argument&) {
  }
  try {
    const QelMessage message = QelMessage::fromJson(json);
    if (message.role != "user" && message.role != "assistant") std::abort();
  } catch (const FormatException&) {
  } catch (const std::invalid_argument&) {
  }
  if (json.is_object()) {
    (void)QelRequestFailure::fromResponse(400, json).messageKey();
  }
}

void readData(const QVariantMap& data) {
  if (const auto id = changeIpTargetFromData(data); id && id->isEmpty()) std::abort();
  if (const auto id = renewalTargetFromData(data); id && id->isEmpty()) std::abort();
  (void)renewalWantsAutorenew(data);
  if (const auto term = preferredRenewalTerm(data); term && *term <= 0) std::abort();
  (void)isGiftRenewal(data);
  (void)loginApprovalCode(data);
  if (const auto slug = announcementSlug(data); slug && slug->trimmed().isEmpty()) std::abort();
  (void)isCheckoutPayload(data);
  (void)openedKind(data);
}

void readPayload(const QString& payload) {
  (void)isPayloadServiceId(payload);
  if (const auto id = vpnOpenServiceId(payload); id && !isPayloadServiceId(*id)) std::abort();
  if (const auto id = changeIpServiceId(payload)) {
    if (!isPayloadServiceId(*id) || changeIpServiceId(changeIpPayload(*id)) != id) std::abort();
  }
  if (const auto id = renewalServiceId(payload)) {
    if (renewalServiceId(renewalPayload(*id)) != id) std::abort();
  }
  (void)bellAgentConfirmToken(payload);
  if (const auto id = bellAgentConfirmProposalId(payload); id && *id <= 0) std::abort();
  (void)bellIsAgentConfirm(payload);
  if (const auto slug = bellAnnouncementSlug(payload); slug && slug->trimmed().isEmpty())
    std::abort();
  (void)supportTicketFromPayload(payload);
  (void)bellActionFor(payload.left(8), payload.mid(8, 8), payload, std::nullopt);
  (void)bellActionFor(QStringLiteral("renewal"), {}, payload, QStringLiteral("42"));
  (void)changeIpLinkTarget(QUrl(payload));
  readData({{QStringLiteral("payload"), payload}});
  readData({{QStringLiteral("action"), payload}, {QStringLiteral("service_id"), payload}});

  if (const auto target = parsePushTarget(payload)) {
    readData(target->data);
    const QString kept = pushTargetPayload(target->data, target->title, target->body);
    if (kept.size() <= kPushTargetMaxChars) {
      const auto again = parsePushTarget(kept);
      if (!again || again->title != target->title || again->body != target->body) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  readQel(text);
  readPayload(QString::fromUtf8(text.data(), qsizetype(text.size())));
  return 0;
}
