#include <QDebug>
#include <memory>

#include "app/models/json_read.h"
#include "app/services/app_host.h"
#include "app/services/orvix/orvix_blocked_notices.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "common/json/json_decode.h"
#include "common/text/text_codec.h"
#include "platform/async/channel_call.h"
#include "platform/async/timeout.h"

namespace tolvan::orvix {

namespace core_calls = channels::core_calls;

namespace {

using channels::EncodableMap;
using channels::EncodableValue;

bool isSchemaVersionOne(const models::Json& object, const char* key) {
  const models::Json* v = models::json::field(object, key);
  return v != nullptr && v->is_number() && v->get<double>() == 1.0;
}

// The reply of a query; none when the call fails in any way.
async::Task<std::optional<EncodableValue>> query(std::string method) {
  auto channel = orvixCoreChannel();
  try {
    co_return co_await async::invokeMethod(*channel, method);
  } catch (const std::exception& e) {
    qDebug("ORVIX %s failed: %s", method.c_str(), e.what());
  }
  co_return std::nullopt;
}

const EncodableValue* field(const EncodableValue& reply, const char* name) {
  const auto* map = reply.getIf<EncodableMap>();
  if (map == nullptr) return nullptr;
  const auto it = map->find(EncodableValue(std::string(name)));
  return it == map->end() ? nullptr : &it->second;
}

bool isTrue(const EncodableValue* v) {
  return v != nullptr && *v == EncodableValue(true);
}

async::Task<bool> plainDisconnect() {
  auto channel = orvixCoreChannel();
  const EncodableValue reply = co_await async::invokeMethod(*channel, core_calls::kDisconnect);
  co_return reply == EncodableValue(true);
}

}  // namespace

async::Task<bool> OrvixVPNProtocol::disconnect() {
  const OperationPtr operation = windowsOperation;
  app::OrvixBlockedNotices::retire(blockedNoticeStart);
  if (!operation)
    throwPlatform(channels::refusal::kOperationUnknown,
                  "No original operation belongs to this handler");
  co_return co_await operation->stop();
}

async::Task<std::string> orvixCoreStatusOrThrow() {
  auto channel = orvixCoreChannel();
  const EncodableValue reply = co_await async::invokeMethod(*channel, core_calls::kStatus);
  const auto* text = reply.getIf<std::string>();
  co_return text ? *text : std::string();
}

async::Task<std::string> orvixCoreStatus() {
  const std::optional<EncodableValue> reply = co_await query(core_calls::kStatus);
  const auto* text = reply ? reply->getIf<std::string>() : nullptr;
  co_return text ? *text : std::string();
}

async::Task<vpn::ConnectionStatus> OrvixVPNProtocol::status() {
  const std::optional<EncodableValue> reply = co_await query(core_calls::kStatus);
  if (reply)
    if (const auto* text = reply->getIf<std::string>())
      co_return vpn::connectionStatusFromReply(*text);
  co_return vpn::ConnectionStatus::unknown;
}

async::Task<OrvixVPNProtocol::TunnelAdapterState> OrvixVPNProtocol::tunnelAdapterState() {
  const std::optional<EncodableValue> reply = co_await query(core_calls::kAdapterState);
  if (!reply || !isTrue(field(*reply, core_calls::reply::kKnown)))
    co_return TunnelAdapterState::unknown;
  const EncodableValue* ipv4 = field(*reply, core_calls::reply::kIpv4);
  const EncodableValue* dns = field(*reply, core_calls::reply::kDns);
  if (ipv4 == nullptr || dns == nullptr || !ipv4->is<bool>() || !dns->is<bool>())
    co_return TunnelAdapterState::unknown;
  if (!isTrue(ipv4)) co_return TunnelAdapterState::noAddress;
  co_return isTrue(dns) ? TunnelAdapterState::ready : TunnelAdapterState::noDns;
}

async::Task<std::optional<bool>> OrvixVPNProtocol::routesCaptured() {
  const std::optional<EncodableValue> reply = co_await query(core_calls::kRouteCheck);
  if (!reply || !isTrue(field(*reply, core_calls::reply::kKnown))) co_return std::nullopt;
  co_return isTrue(field(*reply, core_calls::reply::kCaptured));
}

async::Task<std::vector<std::string>> OrvixVPNProtocol::diagnostics() {
  std::vector<std::string> lines;
  const std::optional<EncodableValue> reply = co_await query(core_calls::kDiagnostics);
  if (reply)
    if (const auto* list = reply->getIf<channels::EncodableList>())
      for (const auto& line : *list)
        if (const auto* text = line.getIf<std::string>()) lines.push_back(*text);
  co_return lines;
}

async::Task<void> OrvixVPNProtocol::clearDiagnostics() {
  (void)co_await query(core_calls::kClearDiagnostics);
}

async::Task<void> OrvixVPNProtocol::abortNativeStart_(std::function<bool()> isCurrent,
                                                      bool strict) {
  if (!strict) {
    try {
      (void)co_await async::timeout(plainDisconnect(), plainStopLimit);
    } catch (const std::exception& e) {
      qDebug("ORVIX plain cleanup: %s", e.what());
    }
    co_return;
  }
  const bool stopped = co_await plainDisconnect();
  if (!stopped || !isCurrent())
    throw services::StateError("ORVIX owned cleanup not acknowledged/current");
  auto channel = orvixCoreChannel();
  const EncodableValue state = co_await async::invokeMethod(*channel, core_calls::kStatus);
  if (state != EncodableValue(channels::state_word::kDisconnected) || !isCurrent())
    throw services::StateError("ORVIX owned cleanup not disconnected/current");
}

bool OrvixVPNProtocol::hasEnvelope(const std::string& config) {
  if (config.size() > 16'777'216) return false;
  const models::Json doc = ::orvix::json::Decode<models::Json>(config);
  if (!doc.is_object() || !isSchemaVersionOne(doc, "schema_version")) return false;
  for (const char* key : {"key_id", "payload", "signature"}) {
    const models::Json* v = models::json::field(doc, key);
    if (v == nullptr || !v->is_string()) return false;
  }
  const auto signature = models::text::decodeBase64(doc["signature"].get<std::string>());
  return signature && signature->size() == 64;
}

bool OrvixVPNProtocol::isEnrollmentDescriptor(const std::string& config) {
  if (config.size() > 4096) return false;
  const models::Json doc = ::orvix::json::Decode<models::Json>(config);
  if (!doc.is_object()) return false;
  const models::Json* protocol = models::json::field(doc, "protocol");
  const models::Json* required = models::json::field(doc, "enrollment_required");
  return protocol != nullptr && *protocol == "tolvan-orvix" &&
         isSchemaVersionOne(doc, "profile_schema_version") && required != nullptr &&
         *required == true;
}

}  // namespace tolvan::orvix
