// One protocol a service offers, with its configuration artefacts.

#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/models/json_read.h"

namespace tolvan::models {

struct ServiceProtocol {
  std::vector<std::string> artefactKinds;
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> displayName;
  std::map<std::string, std::string> artefacts;  // kind → base64 text
  std::optional<std::string> clientProtocol;
  std::optional<std::string> serverImplementation;
  std::optional<std::string> artifactContractVersion;
  // The artefact bundle, kept as sent ("client_artifact_bundle") until the
  // protocol layer reads it.
  std::optional<Json> clientArtifactBundle;

  // Throws JsonFormatError when "artefact_kinds" is neither a list nor absent.
  static ServiceProtocol fromJson(const Json& object);
  Json toJson() const;

  // id trimmed when not empty, else name trimmed.
  std::string identifier() const;

  bool operator==(const ServiceProtocol&) const = default;
};

}  // namespace tolvan::models
