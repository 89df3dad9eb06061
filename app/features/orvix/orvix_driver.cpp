/*
 * Drives the tunnel core over a method channel and judges configuration text by its shape. A stop
 * sends its call and then reads the status back, so its answer rests on the state the core reports
 * and not on the call having returned. Exceptions from the channel calls are logged and turned
 * into false or unknown. The shape checks depend on their argument alone and use no channel.
 */
#include <QDebug>
#include <memory>

#include "app/features/orvix/orvix_vpn_protocol.h"
#include "app/main/app_host.h"
#include "app/models/json_read.h"
#include "app/models/text_codec.h"
#include "platform/async/channel_call.h"

namespace tolvan::orvix {

namespace {

std::shared_ptr<channels::MethodChannel> coreChannel() {
  return std::make_shared<channels::MethodChannel>(app::AppHost::instance().messenger(),
                                                   OrvixVPNProtocol::kCoreChannel);
}

// Compared as a double, so 1 and 1.0 both pass, while the text "1" fails the number test.
bool isSchemaVersionOne(const models::Json& object, const char* key) {
  const models::Json* v = models::json::field(object, key);
  return v != nullptr && v->is_number() && v->get<double>() == 1.0;
}

}  // namespace

async::Task<vpn::ConnectResult> OrvixVPNProtocol::connect(std::string, std::vector<std::string>) {
  co_return vpn::ConnectResult(vpn::ConnectResultReason::platformRejected,
                               "ORVIX_NATIVE_UNAVAILABLE: core start is not available");
}

async::Task<bool> OrvixVPNProtocol::disconnect() {
  auto channel = coreChannel();
  try {
    co_await async::invokeMethod(*channel, "disconnect");
  } catch (const std::exception& e) {
    qDebug("[ORVIX] disconnect failed: %s", e.what());
    co_return false;
  }
  // A status call that fails reads as unknown and so makes the stop answer false.
  co_return co_await status() == vpn::ConnectionStatus::disconnected;
}

async::Task<vpn::ConnectionStatus> OrvixVPNProtocol::status() {
  auto channel = coreChannel();
  try {
    const channels::EncodableValue reply = co_await async::invokeMethod(*channel, "status");
    if (const auto* text = reply.getIf<std::string>())
      co_return vpn::connectionStatusFromReply(*text);
  } catch (const std::exception& e) {
    qDebug("[ORVIX] status failed: %s", e.what());
  }
  co_return vpn::ConnectionStatus::unknown;
}

bool OrvixVPNProtocol::hasEnvelope(const std::string& config) {
  if (config.size() > 16'777'216) return false;
  // Exceptions are off here: malformed text gives a discarded value, which is no object and fails
  // the next test.
  const models::Json doc = models::Json::parse(config, nullptr, false);
  if (!doc.is_object() || !isSchemaVersionOne(doc, "schema_version")) return false;
  for (const char* key : {"key_id", "payload", "signature"}) {
    const models::Json* v = models::json::field(doc, key);
    if (v == nullptr || !v->is_string()) return false;
  }
  // The loop above proved the key present and a string. The length counts decoded bytes: 64 of
  // them take 88 characters of padded base64.
  const auto signature = models::text::decodeBase64(doc["signature"].get<std::string>());
  return signature && signature->size() == 64;
}

bool OrvixVPNProtocol::isEnrollmentDescriptor(const std::string& config) {
  if (config.size() > 4096) return false;
  const models::Json doc = models::Json::parse(config, nullptr, false);
  if (!doc.is_object()) return false;
  const models::Json* protocol = models::json::field(doc, "protocol");
  const models::Json* required = models::json::field(doc, "enrollment_required");
  // Values are compared with their type: the text "true" or the number 1 does not equal the
  // boolean.
  return protocol != nullptr && *protocol == "tolvan-orvix" &&
         isSchemaVersionOne(doc, "profile_schema_version") && required != nullptr &&
         *required == true;
}

}  // namespace tolvan::orvix
