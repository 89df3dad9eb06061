#pragma once

// The arguments of the core channel's calls, read from the channel's map
// through one lookup: the connect's read once into one struct, with the
// errors a caller sees when one is missing or malformed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/channels/encodable_value.h"
#include "platform/channels/service_calls.h"

namespace tolvan::service {

// A text that must not outlive its use (the identity seed): NUL-terminated,
// overwritten with zeros by wipe() and on destruction.
class SecretText {
 public:
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }
  void assign(std::string_view text);
  // Standard base64 with padding, written straight into the buffer.
  void assignBase64(const std::vector<uint8_t>& bytes);
  const char* c_str() const { return bytes_.empty() ? "" : bytes_.data(); }
  bool empty() const { return bytes_.size() <= 1; }
  void wipe();
  // The buffer as it is, NUL included (zeros after wipe()).
  const std::vector<char>& buffer() const { return bytes_; }

 private:
  std::vector<char> bytes_;
};

// The value of `key`, else null.
const channels::EncodableValue* FindArgument(const channels::EncodableMap& arguments,
                                             const char* key);
// A string value of the map, else empty.
std::string StringArgument(const channels::EncodableMap& arguments, const char* key);
// True only for a present bool that is true.
bool BoolArgument(const channels::EncodableMap& arguments, const char* key);
// `features`, empty when absent or longer than 16 KiB.
std::string FeaturesArgument(const channels::EncodableMap& arguments);
// `operation_id`: absent gives an empty id; present and malformed, false.
bool OperationIdArgument(const channels::EncodableMap* arguments, std::string& id);

struct ArgumentError {
  std::string code;
  std::string message;
};

struct OrvixConnectArguments {
  std::string profile;
  SecretText seed;
  std::string trustRoots;
  std::string features;
  bool forceV1 = false;
  // Empty when the caller gave none: the driver makes one, and such a
  // connect owns no block notices.
  std::string operationId;
  // `app_routes` as the core takes it.
  std::string appRoutes = "{}";
  // The canonical block-notice configuration and the owner it names; empty
  // without an operation id or a valid configuration.
  std::string noticeConfiguration;
  std::string noticeOwnerEpoch;
  std::string noticeCommandNonce;
};

// Fills `out` from the connect's channel arguments; the first error, in the
// order a caller fixes them (map, profile and roots, id, seed), else none.
std::optional<ArgumentError> ReadConnectArguments(const channels::EncodableValue& arguments,
                                                  OrvixConnectArguments& out);

}  // namespace tolvan::service
