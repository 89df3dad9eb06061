#pragma once

// Feature grants: the service switches tunnel features on for one device of
// one service, for a limited time, with a signed grant inside the "features"
// text of a connect. The same JSON object carries a few unsigned local
// options (start mode, bulk learning, battery saver, carrier ports, local
// DNS). A grant that fails its check never fails a start: the start goes on
// with no features and keeps the reason for the feature reply.
//
// Envelope: {"schema_version": 1, "key_id": root name, "payload": base64 of
// the grant JSON, "signature": base64 Ed25519 signature over
// kFeatureSignatureContext followed by the payload bytes}.

#include <chrono>
#include <set>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "core/protocol/profile.h"

namespace orvix::tunnel {

// The fixed line in front of every signed grant; the signing service puts
// the same line in front.
inline constexpr std::string_view kFeatureSignatureContext = "tolvan-orvix-features-v1\n";
static_assert(kFeatureSignatureContext.size() == 25);

inline constexpr std::size_t kMaxFeatureText = 16384;
inline constexpr std::size_t maxFeatures = 16;
// An expired grant is still honoured this long after its expiry.
inline constexpr std::chrono::seconds featureOfflineGrace{2592000};
// A grant may expire no later than this after the check.
inline constexpr std::chrono::seconds featureLatestExpiry{86700};

using FeatureSet = std::set<std::string>;

struct featureCheck {
  FeatureSet features;
  // The expiry of a grant honoured past it; zero otherwise.
  protocol::Time expiredAt{};
  bool stale() const { return expiredAt != protocol::Time{}; }
};

// The grant's check; an empty text is no grant and no error.
Result<featureCheck> checkFeatures(const std::string& features, const std::string& roots,
                                   const std::string& deviceId, protocol::Time now);
// "u1", "u2" or "auto"; "u1" whenever protocol v1 is forced.
std::string startMode(const std::string& features);
bool bulkLearning(const FeatureSet& set, const std::string& features);

// The engines a start may build: the v1 pool alone, v2 raced against v1,
// or the hybrid pool.
enum class startEngine : int { U1 = 0, U2 = 1, Hybrid = 2 };
startEngine chooseEngine(const FeatureSet& set, const std::string& mode);

struct grantedStart {
  FeatureSet features;
  std::string mode;
  startEngine engine = startEngine::U1;
};
// What a start takes from its features text: the grant's check (a refusal
// is kept as the feature error and leaves no features), the log line of a
// grant honoured past its expiry, the start mode, the carrier ports, the
// engine, bulk learning and the mode the status shows.
grantedStart applyFeatureGrant(const std::string& features, const std::string& roots,
                               const std::string& deviceId, protocol::Time now);

// Which behaviours of a v1 pool are on.
struct v1Behaviours {
  bool stallSteering = false;
  bool udpRehome = false;
  bool dnsHedge = false;
};
// The feature reply of a tunnel on a v1 pool: the words of what is in
// force, then why a grant was ignored.
std::string v1FeaturesReply(v1Behaviours on);
// The replies of tunnels on the hybrid and the v2 pool.
inline constexpr const char* kHybridFeaturesReply = "orvix2,hybrid,dgram_dup";
inline constexpr const char* kOrvix2FeaturesReply = "orvix2,dgram_dup";

}  // namespace orvix::tunnel
