// Signed profile envelopes: the signature against the trust roots, the
// profile's protocol and expiry, whether it belongs to the service, and
// whether it carries the split routing the user last saved.

#include <QRegularExpression>

#include "app/services/api_deployment.h"
#include "app/services/my_api.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "common/crypto/crypto.h"
#include "common/json/json_decode.h"
#include "common/profile/signed_profile.h"

namespace tolvan::orvix {

using services::FormatError;
using services::MyAPI;
namespace protocol = ::orvix::protocol;

namespace {

std::optional<std::string>& trustRootsOverride() {
  static std::optional<std::string> roots;
  return roots;
}

struct SavedRouting {
  std::optional<int64_t> minimum;
  uint64_t registration = 0;
};
std::map<std::pair<QString, QString>, SavedRouting>& savedRouting() {
  static std::map<std::pair<QString, QString>, SavedRouting> saved;
  return saved;
}
uint64_t registrations = 0;

std::pair<QString, QString> savedRoutingKey(const QString& serviceId) {
  return {MyAPI::accessTokenOwner(MyAPI::accessToken), serviceId};
}

QDateTime toQt(protocol::Time t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC);
}

std::optional<QDateTime> timeField(const nlohmann::json& payload, const char* key) {
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  auto parsed = protocol::ParseRFC3339(it->get<std::string>());
  if (!parsed) return std::nullopt;
  return toQt(parsed.value());
}

std::string textField(const nlohmann::json& map, const char* key) {
  const auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isInteger(const nlohmann::json& map, const char* key, int64_t value) {
  const auto it = map.find(key);
  return it != map.end() && it->is_number_integer() && it->get<int64_t>() == value;
}

}  // namespace

std::string OrvixVPNProtocol::trustRoots() {
  if (trustRootsOverride()) return *trustRootsOverride();
  return services::ApiDeployment::current().orvixTrustRoots.toStdString();
}

void OrvixVPNProtocol::setTrustRootsForTesting(std::optional<std::string> roots) {
  trustRootsOverride() = std::move(roots);
}

nlohmann::json OrvixVPNProtocol::verifyEnvelope(const std::string& text) {
  if (!hasEnvelope(text)) throw FormatError("ORVIX invalid envelope");
  const nlohmann::json envelope = ::orvix::json::DecodeOrThrow<nlohmann::json>(text);
  const nlohmann::json roots = ::orvix::json::Decode<nlohmann::json>(trustRoots());
  const std::string keyId = envelope["key_id"].get<std::string>();
  const auto root = roots.is_object() ? roots.find(keyId) : roots.end();
  if (!roots.is_object() || root == roots.end() || !root->is_string())
    throw FormatError("ORVIX unknown signing key");
  const auto payload = protocol::DecodeBase64Strict(envelope["payload"].get<std::string>());
  if (!payload) throw FormatError("ORVIX invalid envelope");
  if (payload.value().size() > protocol::kMaxPayloadSize)
    throw FormatError("ORVIX oversized profile");
  const auto key = protocol::DecodeBase64Strict(root->get<std::string>());
  const auto signature = protocol::DecodeBase64Strict(envelope["signature"].get<std::string>());
  std::vector<uint8_t> message(protocol::kProfileSignatureContext.begin(),
                               protocol::kProfileSignatureContext.end());
  message.insert(message.end(), payload.value().begin(), payload.value().end());
  if (!key || key.value().size() != 32 || !signature ||
      !protocol::VerifyEd25519(key.value(), message, signature.value()))
    throw FormatError("ORVIX invalid signature");

  const nlohmann::json map = ::orvix::json::DecodeBytes<nlohmann::json>(payload.value());
  if (!map.is_object()) throw FormatError("ORVIX invalid or expired profile");
  const QDateTime now = MyAPI::nowUtc().toUTC();
  const auto issued = timeField(map, "issued_at");
  const auto expires = timeField(map, "expires_at");
  if (issued)
    observeServerClock(*issued, now);
  else if (expires)
    observeServerClock(expires->addSecs(-86'400), now);
  if (textField(map, "protocol") != "tolvan-orvix" ||
      !isInteger(map, "profile_schema_version", 1) || !isInteger(map, "wire_major", 1) ||
      textField(map, "subsystem") != "tolvan-orvix" || !expires || *expires < now)
    throw FormatError("ORVIX invalid or expired profile");
  return map;
}

bool OrvixVPNProtocol::profileMatchesService(const nlohmann::json& payload,
                                             const QString& serviceId) {
  if (!payload.is_object()) return false;
  const bool free = textField(payload, "profile_type") == "free";
  if (serviceId.startsWith(QLatin1String("free:"))) {
    static const QRegularExpression id(
        QStringLiteral("^free:[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$"));
    const auto session = payload.find("free_session_id");
    return id.match(serviceId).hasMatch() && free && session != payload.end() &&
           session->is_string() && session->get<std::string>() == serviceId.mid(5).toStdString();
  }
  return !free && !payload.contains("free_session_id");
}

bool OrvixVPNProtocol::routingSatisfiesSave(const QString& serviceId, const std::string& text,
                                            const nlohmann::json& payload) {
  const auto it = savedRouting().find(savedRoutingKey(serviceId));
  if (it == savedRouting().end()) return true;
  try {
    const nlohmann::json envelope = ::orvix::json::DecodeOrThrow<nlohmann::json>(text);
    const auto routing = envelope.find("routing");
    const auto digest = payload.find("routing_sha256");
    if (!it->second.minimum) {
      const bool noRouting = routing == envelope.end() || routing->is_null() ||
                             (routing->is_string() && routing->get<std::string>().empty());
      const bool noDigest =
          digest == payload.end() || (digest->is_string() && digest->get<std::string>().empty());
      return noRouting && noDigest;
    }
    if (routing == envelope.end() || !routing->is_string() || digest == payload.end() ||
        !digest->is_string())
      return false;
    const std::string& plan = routing->get_ref<const std::string&>();
    if (plan.empty()) return false;
    const auto sha =
        protocol::Sha256(std::span(reinterpret_cast<const uint8_t*>(plan.data()), plan.size()));
    if (protocol::LowerHex(sha) != digest->get<std::string>()) return false;
    const nlohmann::json doc = ::orvix::json::DecodeOrThrow<nlohmann::json>(plan);
    const auto revision = doc.find("revision");
    return revision != doc.end() && revision->is_number_integer() &&
           revision->get<int64_t>() >= *it->second.minimum;
  } catch (...) {
    return false;
  }
}

std::function<void()> OrvixVPNProtocol::requireSavedRouting(const QString& serviceId,
                                                            std::optional<int64_t> minimum) {
  const auto key = savedRoutingKey(serviceId);
  const uint64_t registration = ++registrations;
  savedRouting()[key] = {minimum, registration};
  return [key, registration] {
    const auto it = savedRouting().find(key);
    if (it != savedRouting().end() && it->second.registration == registration)
      savedRouting().erase(it);
  };
}

}  // namespace tolvan::orvix
