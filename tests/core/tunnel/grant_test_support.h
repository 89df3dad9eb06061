/*
 * Serializes a grant to JSON, signs those bytes behind a context prefix, and puts payload and
 * signature in base64 into an outer object whose other members the signature does not cover.
 */
#pragma once

// Feature texts with a grant signed by a test trust root, valid for 12 hours
// from now, and the local options beside it.

#include <chrono>
#include <string>
#include <vector>

#include "core/tunnel/features.h"
#include "tests/core/protocol/profile_test_support.h"

namespace orvix::tunnel::testing {

// Nothing here ties keyId to root, so a caller can name one key and sign with another.
inline std::string signedFeatures(const protocol::testing::TestKey& root, const std::string& keyId,
                                  const std::string& deviceId,
                                  const std::vector<std::string>& features,
                                  const protocol::Json& options = protocol::Json::object()) {
  using namespace std::chrono_literals;
  const auto now = protocol::Time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  // Issued an hour back, so now lies inside the window: at 10:00 it runs from 09:00 to 22:00.
  // Dumped once, because the signature holds only for these exact bytes.
  const std::string payload = protocol::Json{{"kind", "tolvan-orvix-features"},
                                             {"schema_version", 1},
                                             {"service_id", 42},
                                             {"device_id", deviceId},
                                             {"canary", true},
                                             {"features", features},
                                             {"issued_at", protocol::FormatRFC3339(now - 1h)},
                                             {"expires_at", protocol::FormatRFC3339(now + 12h)}}
                                  .dump();
  // The context is signed but not sent in the payload, so a check must prepend the same bytes.
  std::vector<uint8_t> message(kFeatureSignatureContext.begin(), kFeatureSignatureContext.end());
  message.insert(message.end(), payload.begin(), payload.end());
  // Options go in first, so the four fields set below replace any of the same name.
  protocol::Json text = options;
  text["schema_version"] = 1;
  text["key_id"] = keyId;
  text["payload"] = protocol::EncodeBase64(protocol::testing::bytesOf(payload));
  text["signature"] = protocol::EncodeBase64(root.sign(message));
  return text.dump();
}

}  // namespace orvix::tunnel::testing
