// One protocol a service offers: how a client speaks it and the files it
// carries, in the legacy flat map, as an artifact bundle, or both.

#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/models/json_read.h"
#include "app/models/protocol_artifact.h"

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
  std::optional<ProtocolArtifactBundle> clientArtifactBundle;

  // Throws JsonFormatError when "artefact_kinds" is neither a list nor absent.
  static ServiceProtocol fromJson(const Json& object);
  Json toJson() const;

  // The client protocol and server implementation that SoftEther and
  // strongSwan entries imply, by their lower-cased id or name.
  static std::optional<std::string> defaultClientProtocol(const std::string& key);
  static std::optional<std::string> defaultServerImplementation(const std::string& key);

  // id trimmed when not empty, else name trimmed.
  std::string identifier() const;
  // Lower-cased; the defaults of the identifier fill what the entry leaves out.
  std::string effectiveClientProtocol() const;
  std::optional<std::string> effectiveServerImplementation() const;
  // Kind → base64 text: the flat artefacts without a bundle, the bundle's
  // contents when it is valid, nothing when it is not.
  std::map<std::string, std::string> effectiveArtefacts() const;
  // The artifacts a user may save: the bundle's verified ones (all or none),
  // else the flat artefacts that verify as legacy artifacts.
  std::vector<ProtocolArtifact> exportableArtifacts() const;
  bool hasAnyArtefact() const;
  // With a bundle, the first of its artifacts (bundle order) of a wanted kind;
  // else the first key, in the order given, whose flat value is not blank.
  std::optional<std::string> firstArtefactByKeys(const std::vector<std::string>& keys) const;
  std::optional<ProtocolArtifact> firstExportableArtifactByKinds(
      const std::vector<std::string>& kinds) const;

  bool operator==(const ServiceProtocol&) const = default;
};

}  // namespace tolvan::models
