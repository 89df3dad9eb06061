#include "app/models/service_protocol.h"

namespace tolvan::models {

namespace {

std::optional<std::string> defaultClientProtocol(const std::string& key) {
  if (key == "strongswan" || key == "strong-swan") return "ikev2-ipsec";
  if (key == "softether" || key == "softether-openvpn" || key == "soft-ether") return "openvpn";
  return std::nullopt;
}

std::optional<std::string> defaultServerImplementation(const std::string& key) {
  if (key == "strongswan" || key == "strong-swan") return "strongswan";
  if (key == "softether" || key == "softether-openvpn" || key == "soft-ether") return "softether";
  return std::nullopt;
}

}  // namespace

ServiceProtocol ServiceProtocol::fromJson(const Json& object) {
  ServiceProtocol protocol;
  if (const Json* artefacts = json::field(object, "artefacts");
      artefacts != nullptr && artefacts->is_object()) {
    for (const auto& [kind, value] : artefacts->items()) {
      if (value.is_string()) protocol.artefacts[kind] = value.get<std::string>();
    }
  }
  protocol.id = json::optionalText(object, "id");
  protocol.name = json::text(object, "name");
  const std::string idKey = protocol.id ? json::trim(*protocol.id) : std::string();
  const std::string lookup =
      json::toLower(json::trim(idKey.empty() ? protocol.name : *protocol.id));
  if (const Json* bundle = json::field(object, "client_artifact_bundle");
      bundle != nullptr && bundle->is_object()) {
    protocol.clientArtifactBundle = *bundle;
  }
  if (const Json* kinds = json::present(object, "artefact_kinds")) {
    if (!kinds->is_array()) throw JsonFormatError("service protocol: artefact_kinds");
    for (const Json& kind : *kinds) {
      if (kind.is_string()) protocol.artefactKinds.push_back(kind.get<std::string>());
    }
  }
  protocol.displayName = json::optionalText(object, "display_name");
  protocol.clientProtocol = json::optionalText(object, "client_protocol");
  if (!protocol.clientProtocol) protocol.clientProtocol = defaultClientProtocol(lookup);
  protocol.serverImplementation = json::optionalText(object, "server_implementation");
  if (!protocol.serverImplementation) {
    protocol.serverImplementation = defaultServerImplementation(lookup);
  }
  protocol.artifactContractVersion = json::optionalText(object, "artifact_contract_version");
  if (!protocol.artifactContractVersion && protocol.clientArtifactBundle) {
    protocol.artifactContractVersion =
        json::optionalText(*protocol.clientArtifactBundle, "schema_version");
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
  if (clientArtifactBundle) out["client_artifact_bundle"] = *clientArtifactBundle;
  Json artefactsJson = Json::object();
  for (const auto& [kind, value] : artefacts) artefactsJson[kind] = value;
  out["artefacts"] = std::move(artefactsJson);
  return out;
}

std::string ServiceProtocol::identifier() const {
  std::string trimmedId = id ? json::trim(*id) : std::string();
  return trimmedId.empty() ? json::trim(name) : trimmedId;
}

}  // namespace tolvan::models
