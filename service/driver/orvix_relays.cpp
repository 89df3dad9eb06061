#include "service/driver/orvix_relays.h"

#include <array>

#include "common/json/json_text.h"
#include "service/driver/orvix_connect_arguments.h"

namespace tolvan::service {

using channels::EncodableMap;
using channels::EncodableValue;
using ::orvix::json::Quote;

std::string BuildNoticeConfiguration(const EncodableMap& arguments) {
  const EncodableValue* value = FindArgument(arguments, channels::core_calls::arg::kBlockNoticeConfiguration);
  if (value == nullptr) value = FindArgument(arguments, channels::core_calls::arg::kConfiguration);
  const auto* config = value ? value->getIf<EncodableMap>() : nullptr;
  if (config == nullptr || config->size() != 11) return {};
  const EncodableValue* version = FindArgument(*config, channels::core_calls::arg::kSchemaVersion);
  const EncodableValue* enabled = FindArgument(*config, channels::core_calls::arg::kEnabled);
  if (!version || !version->isInteger() || version->longValue() != 1) return {};
  if (!enabled || !enabled->is<bool>()) return {};
  std::string text = R"({"schema_version":1,"enabled":)";
  text += *enabled->getIf<bool>() ? "true" : "false";
  static constexpr std::array kTextKeys = {
      channels::core_calls::arg::kOwnerEpoch,    channels::core_calls::arg::kAuthBinding,
      channels::core_calls::arg::kPayloadSha256, channels::core_calls::arg::kCommandNonce,
      channels::core_calls::arg::kServiceId,     channels::core_calls::arg::kTitle,
      channels::core_calls::arg::kBody,          channels::core_calls::arg::kActionTitle,
      channels::core_calls::arg::kPermission};
  for (const char* key : kTextKeys) {
    const EncodableValue* entry = FindArgument(*config, key);
    const auto* textValue = entry ? entry->getIf<std::string>() : nullptr;
    if (textValue == nullptr || textValue->size() > 1024) return {};
    text += ',';
    text += Quote(key);
    text += ':';
    text += Quote(*textValue);
  }
  text += '}';
  return text;
}

std::string BuildNoticeRequest(const std::string& request, const std::string& ownerEpoch,
                               const std::string& commandNonce, const std::string& authBinding,
                               const std::string& configuration) {
  std::string text = R"({"orvix_request":)" + Quote(request);
  text += R"(,"owner_epoch":)" + Quote(ownerEpoch);
  text += R"(,"command_nonce":)" + Quote(commandNonce);
  text += R"(,"auth_binding":)" + Quote(authBinding);
  if (!configuration.empty()) text += R"(,"configuration":)" + configuration;
  text += '}';
  return text;
}

std::string BuildAppRoutesJson(const EncodableMap& arguments) {
  const EncodableValue* value = FindArgument(arguments, channels::core_calls::arg::kAppRoutes);
  const auto* routes = value ? value->getIf<EncodableMap>() : nullptr;
  if (routes == nullptr) return "{}";
  std::string text = "{";
  int kept = 0;
  for (const auto& [key, route] : *routes) {
    const auto* path = key.getIf<std::string>();
    const auto* word = route.getIf<std::string>();
    if (!path || path->empty() || path->size() > 1024 || !word || word->size() > 64) continue;
    if (++kept > 512) break;
    if (kept > 1) text += ',';
    text += Quote(*path);
    text += ':';
    text += Quote(*word);
  }
  text += '}';
  return text;
}

}  // namespace tolvan::service
