// Verifies arbitrary envelopes. Inputs starting with "P" are taken as a
// profile payload instead and signed with the fuzz key first, so that the
// profile rules past the signature check are reached too.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/protocol/profile.h"
#include "tests/fuzz/protocol_profile_fuzz_support.h"

using namespace orvix::protocol;
using namespace orvix::protocol::fuzzing;

namespace {

void check(const std::string& envelope) {
  auto profile = VerifyProfile(envelope, fuzzTrustedKeys(), fuzzNow());
  if (!profile) {
    const auto code = profile.error().code();
    if (code != Code::PolicyDenied && code != Code::FeatureUnsupported) std::abort();
    return;
  }
  if (!profile.value().verified()) std::abort();
  (void)profile.value().Limits();
  (void)profile.value().SSHConfigAt(nullptr, fuzzNow());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (!text.empty() && text[0] == 'P') {
    // "P", the payload, then optionally "\x00" and the routing text.
    std::string payload = text.substr(1);
    std::string routing;
    if (const size_t split = payload.find('\0'); split != std::string::npos) {
      routing = payload.substr(split + 1);
      payload.resize(split);
    }
    Json envelope = {
        {"schema_version", 1},
        {"key_id", "fuzz-root"},
        {"payload",
         EncodeBase64(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()))},
        {"signature", fuzzSignature(payload)}};
    if (!routing.empty()) envelope["routing"] = routing;
    check(envelope.dump(-1, ' ', false, Json::error_handler_t::replace));
    return 0;
  }
  check(text);
  return 0;
}
