/*
 * Turns the channel's untyped argument map into the typed values the driver works with.
 * ReadConnectArguments stops at the first error, so later fields of its output may still be unset
 * when it returns one. The seed goes into a SecretText, whose buffer is zeroed before it is filled
 * again, while the other fields are plain strings.
 */
#include "service/driver/orvix_connect_arguments.h"

#include <string.h>

#include "service/driver/orvix_relays.h"
#include "service/driver/owned_operation.h"

namespace tolvan::service {

using channels::EncodableMap;
using channels::EncodableValue;

void SecretText::assign(std::string_view text) {
  // Zeroed first, because the new text may be shorter than the old or move to a new allocation,
  // and either would leave old bytes in memory.
  wipe();
  bytes_.assign(text.begin(), text.end());
  bytes_.push_back('\0');
}

void SecretText::assignBase64(const std::vector<uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The old text goes before the buffer is resized. For 32 bytes the new size is (32 + 2) / 3 * 4
  // + 1 = 45: 44 characters and the NUL.
  wipe();
  // Sized once, so no reallocation leaves a copy behind.
  bytes_.assign((bytes.size() + 2) / 3 * 4 + 1, '\0');
  size_t out = 0;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes; missing bytes count as zero and their
    // characters become '='. A lone 0x4D gives the indexes 19 and 16 and two pads: "TQ==".
    const uint32_t group = (uint32_t(bytes[i]) << 16) |
                           (i + 1 < bytes.size() ? uint32_t(bytes[i + 1]) << 8 : 0) |
                           (i + 2 < bytes.size() ? uint32_t(bytes[i + 2]) : 0);
    bytes_[out++] = kAlphabet[(group >> 18) & 63];
    bytes_[out++] = kAlphabet[(group >> 12) & 63];
    bytes_[out++] = i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    bytes_[out++] = i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
}

void SecretText::wipe() {
  // Unlike a plain memset before a free, explicit_bzero is not optimised away. The size stays, so
  // a wiped secret still reports empty() as false while c_str() gives an empty text.
  if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
}

const EncodableValue* FindArgument(const EncodableMap& arguments, const char* key) {
  auto it = arguments.find(EncodableValue(key));
  return it == arguments.end() ? nullptr : &it->second;
}

std::string StringArgument(const EncodableMap& arguments, const char* key) {
  const EncodableValue* value = FindArgument(arguments, key);
  const auto* text = value ? value->getIf<std::string>() : nullptr;
  return text ? *text : std::string();
}

bool BoolArgument(const EncodableMap& arguments, const char* key) {
  const EncodableValue* value = FindArgument(arguments, key);
  const auto* flag = value ? value->getIf<bool>() : nullptr;
  return flag && *flag;
}

std::string FeaturesArgument(const EncodableMap& arguments) {
  std::string features = StringArgument(arguments, channels::core_calls::arg::kFeatures);
  if (features.size() > 16384) features.clear();
  return features;
}

bool OperationIdArgument(const EncodableMap* arguments, std::string& id) {
  id.clear();
  if (arguments == nullptr) return true;
  const EncodableValue* value = FindArgument(*arguments, channels::core_calls::arg::kOperationId);
  if (value == nullptr) return true;
  const auto* text = value->getIf<std::string>();
  // A value of another type is refused like a malformed text, so a caller's mistake is not taken
  // for a request without an id.
  if (text == nullptr || !IsOperationId(*text)) return false;
  id = *text;
  return true;
}

std::optional<ArgumentError> ReadConnectArguments(const EncodableValue& arguments,
                                                  OrvixConnectArguments& out) {
  const auto* args = arguments.getIf<EncodableMap>();
  if (args == nullptr) return ArgumentError{channels::refusal::kInvalidArgs, "Expected map arguments"};
  out.profile = StringArgument(*args, channels::core_calls::arg::kProfile);
  out.trustRoots = StringArgument(*args, channels::core_calls::arg::kTrustRoots);
  if (out.profile.empty() || out.trustRoots.empty())
    return ArgumentError{channels::refusal::kMissingArgs, "profile and trust_roots are required"};
  if (!OperationIdArgument(args, out.operationId))
    return ArgumentError{channels::refusal::kOperationOwnerRequired, "Expected original operation_id"};
  if (const EncodableValue* seed = FindArgument(*args, channels::core_calls::arg::kSeed)) {
    // Raw bytes are encoded to base64, a text is taken as it stands, and another type leaves the
    // seed empty, which the check below refuses.
    if (const auto* bytes = seed->getIf<channels::ByteList>()) {
      out.seed.assignBase64(*bytes);
    } else if (const auto* text = seed->getIf<std::string>()) {
      out.seed.assign(*text);
    }
  }
  if (out.seed.empty())
    return ArgumentError{channels::refusal::kMissingArgs, "Original identity seed is required"};
  out.features = FeaturesArgument(*args);
  out.forceV1 = BoolArgument(*args, channels::core_calls::arg::kForceOrvix1);
  out.appRoutes = BuildAppRoutesJson(*args);
  // A start of a driver-made id never owns notices.
  if (!out.operationId.empty() && FindArgument(*args, channels::core_calls::arg::kBlockNoticeConfiguration)) {
    out.noticeConfiguration = BuildNoticeConfiguration(*args);
    if (!out.noticeConfiguration.empty()) {
      // Dereferenced unchecked, relying on a non-empty configuration having come from a map
      // argument.
      const auto& config =
          *FindArgument(*args, channels::core_calls::arg::kBlockNoticeConfiguration)->getIf<EncodableMap>();
      out.noticeOwnerEpoch = StringArgument(config, channels::core_calls::arg::kOwnerEpoch);
      out.noticeCommandNonce = StringArgument(config, channels::core_calls::arg::kCommandNonce);
    }
  }
  return std::nullopt;
}

}  // namespace tolvan::service
