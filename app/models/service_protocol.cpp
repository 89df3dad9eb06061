/*
 * Reads and writes one protocol entry and answers which client protocol, server implementation and
 * files it stands for. fromJson fills gaps from defaults tied to the id or name, and the effective
 * methods apply the same defaults again for entries built or changed in another way. Files come
 * from two sources, the flat artefacts map and the artifact bundle. Once a bundle is there it
 * decides alone, and the flat map isn't consulted even if the bundle yields nothing.
 */
#include "app/models/service_protocol.h"

#include <set>

#include "common/text/text_codec.h"

namespace tolvan::models {

// Keys are compared exactly, so callers pass them trimmed and lower-cased; "StrongSwan" as it
// stands would find nothing.
std::optional<std::string> ServiceProtocol::defaultClientProtocol(const std::string& key) {
  if (key == "strongswan" || key == "strong-swan") return "ikev2-ipsec";
  if (key == "softether" || key == "softether-openvpn" || key == "soft-ether") return "openvpn";
  return std::nullopt;
}

// Must know the same spellings as defaultClientProtocol, or an entry would get one default without
// the other.
std::optional<std::string> ServiceProtocol::defaultServerImplementation(const std::string& key) {
  if (key == "strongswan" || key == "strong-swan") return "strongswan";
  if (key == "softether" || key == "softether-openvpn" || key == "soft-ether") return "softether";
  return std::nullopt;
}

ServiceProtocol ServiceProtocol::fromJson(const Json& object) {
  ServiceProtocol protocol;
  if (const Json* artefacts = json::field(object, "artefacts");
      artefacts != nullptr && artefacts->is_object()) {
    for (const auto& [kind, value] : artefacts->items()) {
      // Values that aren't strings are skipped one by one, so a bad entry doesn't cost the others.
      if (value.is_string()) protocol.artefacts[kind] = value.get<std::string>();
    }
  }
  protocol.id = json::optionalText(object, "id");
  protocol.name = json::text(object, "name");
  // A blank id counts as missing: id "  " with name "StrongSwan" gives the lookup key
  // "strongswan", hence "ikev2-ipsec" as the default client protocol.
  const std::string idKey = protocol.id ? json::trim(*protocol.id) : std::string();
  const std::string lookup =
      json::toLower(json::trim(idKey.empty() ? protocol.name : *protocol.id));
  protocol.clientArtifactBundle = ProtocolArtifactBundle::fromProtocolJson(object);
  if (const Json* kinds = json::present(object, "artefact_kinds")) {
    // Stricter than artefacts above, where a value of the wrong type is ignored: here the whole
    // read fails, though single entries that aren't strings are still skipped.
    if (!kinds->is_array()) throw JsonFormatError("service protocol: artefact_kinds");
    for (const Json& kind : *kinds) {
      if (kind.is_string()) protocol.artefactKinds.push_back(kind.get<std::string>());
    }
  }
  protocol.displayName = json::optionalText(object, "display_name");
  protocol.clientProtocol = json::optionalText(object, "client_protocol");
  // The default is stored in the field itself, so toJson later writes it out like a value that was
  // received.
  if (!protocol.clientProtocol) protocol.clientProtocol = defaultClientProtocol(lookup);
  protocol.serverImplementation = json::optionalText(object, "server_implementation");
  if (!protocol.serverImplementation) {
    protocol.serverImplementation = defaultServerImplementation(lookup);
  }
  protocol.artifactContractVersion = json::optionalText(object, "artifact_contract_version");
  // Needs the bundle read above; an explicit version in the entry wins over the bundle's schema
  // version.
  if (!protocol.artifactContractVersion && protocol.clientArtifactBundle) {
    protocol.artifactContractVersion = protocol.clientArtifactBundle->schemaVersion();
  }
  return protocol;
}

Json ServiceProtocol::toJson() const {
  Json out = Json::object();
  if (!artefactKinds.empty()) out["artefact_kinds"] = artefactKinds;
  json::putIfPresent(out, "id", id);
  out["name"] = name;
  json::putIfPresent(out, "display_name", displayName);
  json::putIfPresent(out, "client_protocol", clientProtocol);
  json::putIfPresent(out, "server_implementation", serverImplementation);
  json::putIfPresent(out, "artifact_contract_version", artifactContractVersion);
  if (clientArtifactBundle) out["client_artifact_bundle"] = clientArtifactBundle->toJson();
  Json artefactsJson = Json::object();
  for (const auto& [kind, value] : artefacts) artefactsJson[kind] = value;
  // Written even when empty, as {}, while artefact_kinds is left out when it has no entries.
  out["artefacts"] = std::move(artefactsJson);
  return out;
}

std::string ServiceProtocol::identifier() const {
  std::string trimmedId = id ? json::trim(*id) : std::string();
  return trimmedId.empty() ? json::trim(name) : trimmedId;
}

std::string ServiceProtocol::effectiveClientProtocol() const {
  const std::string own = json::toLower(json::trim(clientProtocol.value_or("")));
  if (!own.empty()) return own;
  const std::string key = json::toLower(identifier());
  // Without a default the key itself is the protocol: id "WireGuard" gives "wireguard". The result
  // is empty when id and name are both blank.
  return defaultClientProtocol(key).value_or(key);
}

std::optional<std::string> ServiceProtocol::effectiveServerImplementation() const {
  const std::string own = json::toLower(json::trim(serverImplementation.value_or("")));
  if (!own.empty()) return own;
  // Unlike the client protocol, an unknown key isn't used as the answer; the result is none.
  return defaultServerImplementation(json::toLower(identifier()));
}

std::map<std::string, std::string> ServiceProtocol::effectiveArtefacts() const {
  if (!clientArtifactBundle) return artefacts;
  std::map<std::string, std::string> out;
  for (const ProtocolArtifact& a : clientArtifactBundle->verifiedArtifacts()) {
    // If two artifacts share a kind, the later one replaces the earlier.
    out[a.kind()] = a.contentBase64();
  }
  return out;
}

std::vector<ProtocolArtifact> ServiceProtocol::exportableArtifacts() const {
  if (clientArtifactBundle) return clientArtifactBundle->verifiedArtifacts();
  std::vector<ProtocolArtifact> out;
  for (const auto& [kind, value] : artefacts) {
    auto artifact = ProtocolArtifact::fromLegacy(kind, value);
    // Flat values that can't be turned into an artifact or don't verify are left out singly; the
    // rest keep the map's key order.
    if (artifact && artifact->verifiedBytes()) out.push_back(std::move(*artifact));
  }
  return out;
}

bool ServiceProtocol::hasAnyArtefact() const {
  // Announced kinds are enough, so true doesn't promise that exportableArtifacts returns a file.
  return !artefactKinds.empty() || !exportableArtifacts().empty();
}

std::optional<std::string> ServiceProtocol::firstArtefactByKeys(
    const std::vector<std::string>& keys) const {
  if (clientArtifactBundle) {
    if (auto artifact = clientArtifactBundle->firstByKinds(keys)) return artifact->contentBase64();
    // No fallback to the flat map, even if it holds one of the keys.
    return std::nullopt;
  }
  for (const std::string& key : keys) {
    auto it = artefacts.find(key);
    if (it != artefacts.end() && !text::isBlank(it->second)) return it->second;
  }
  return std::nullopt;
}

std::optional<ProtocolArtifact> ServiceProtocol::firstExportableArtifactByKinds(
    const std::vector<std::string>& kinds) const {
  std::set<std::string> wanted;
  for (const std::string& k : kinds) wanted.insert(json::toLower(k));
  // The order of the artifacts decides, not that of the kinds: asking for {b, a} when a comes
  // first returns a. The loop keeps the temporary vector alive and nobody else holds it, so moving
  // an element out is allowed.
  for (ProtocolArtifact& a : exportableArtifacts()) {
    if (wanted.count(a.kind())) return std::move(a);
  }
  return std::nullopt;
}

}  // namespace tolvan::models
