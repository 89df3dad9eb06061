#pragma once

// The texts the service builds for the core: the canonical block-notice
// configuration, block-notice requests and the app-routes table. Fixed key
// order, no white space, and the strings quoted as the core quotes its own.

#include <string>
#include <string_view>

#include "platform/channels/encodable_value.h"

namespace tolvan::service {

// Every block-notice request that cannot be forwarded gets this reply.
inline constexpr std::string_view kDefaultNoticeReply =
    R"({"schema_version":1,"supported":false,"events":[],"native_notice_producer":false})";

// The value of `block_notice_configuration` (else `configuration`) in its
// canonical form; empty when it is not a valid configuration.
std::string BuildNoticeConfiguration(const channels::EncodableMap& arguments);

// The request forwarded to the core; `configuration` is added unquoted when
// not empty.
std::string BuildNoticeRequest(const std::string& request, const std::string& ownerEpoch,
                               const std::string& commandNonce, const std::string& authBinding,
                               const std::string& configuration);

// `app_routes` as a JSON object: entries with a 1-1024 byte key and a
// 0-64 byte value, in key order, at most 512; "{}" when none.
std::string BuildAppRoutesJson(const channels::EncodableMap& arguments);

}  // namespace tolvan::service
