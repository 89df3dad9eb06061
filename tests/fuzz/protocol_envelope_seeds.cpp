/*
 * Builds one signed envelope and two bare profile payloads as starting inputs for the envelope
 * target. The payloads begin with "P", which makes the target sign them itself; the envelope
 * begins with a brace and is verified as it stands.
 */
#include <string>
#include <vector>

#include "core/protocol/ssh_key.h"
#include "tests/fuzz/protocol_profile_fuzz_support.h"

using namespace orvix::protocol;
using namespace orvix::protocol::fuzzing;

namespace {

// The same fill gives the same key line on every run; the profile uses 1 and 2 so that its two
// keys differ.
std::string keyLine(uint8_t fill) {
  std::array<uint8_t, 32> raw;
  raw.fill(fill);
  return AuthorizedKey(Ed25519PublicKey(raw));
}

std::vector<uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

}  // namespace

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  const std::string routing =
      R"({"revision":2,"entry_service_id":"e","rules":[{"domains":["bank.example"],"destination":"direct"},{"networks":["10.0.0.0/8","2001:db8::/32"],"destination":"block"}],"others":"tunnel"})";
  Json profile = {
      {"protocol", "tolvan-orvix"},
      {"profile_schema_version", 1},
      {"wire_major", 1},
      {"device_id", "0123456789abcdef0123456789abcdef"},
      {"expires_at", "2026-12-16T04:00:00Z"},
      {"endpoint",
       {{"host", "192.0.2.7"},
        {"ipv6", "2001:db8::1"},
        {"port", 22},
        {"username", "vq_0123456789abcdef01234567"},
        {"host_key", keyLine(1)}}},
      {"credential", {{"key_id", "k"}, {"public_key", keyLine(2)}}},
      {"subsystem", "tolvan-orvix"},
      {"dns", {"10.203.0.1"}},
      {"mtu", 1280},
      {"required_features", {"tcp", "udp", "ipv6"}},
  };
  // Dumped before the fields below are added, so this payload has no routing digest and no free
  // policy.
  const std::string paid = profile.dump();
  // The digest covers the exact bytes of routing, so the same string must go into the envelope and
  // the last seed; even a changed space would break the match.
  profile["routing_sha256"] =
      LowerHex(Sha256(std::span(reinterpret_cast<const uint8_t*>(routing.data()), routing.size())));
  profile["profile_type"] = "free";
  profile["free_session_id"] = "01234567-89ab-cdef-0123-456789abcdef";
  profile["free_policy"] = {{"mandatory", true},        {"country_code", "DE"},
                            {"rules_version", "r1"},    {"domains", {"bank.example"}},
                            {"rate_kbps", 10000},       {"max_locations", 2},
                            {"selected_city_ids", {3}}, {"default_exit_city_id", 3}};
  const std::string free = profile.dump();
  const Json envelope = {{"routing", routing},
                         {"schema_version", 1},
                         {"key_id", "fuzz-root"},
                         {"payload", EncodeBase64(bytes(free))},
                         {"signature", fuzzSignature(free)}};
  // The one-byte string is needed for the separator: appending the literal "\0" would add nothing,
  // and the target would find no place to split payload from routing.
  return {bytes(envelope.dump()), bytes("P" + paid),
          bytes("P" + free + std::string(1, '\0') + routing)};
}
