// The files a protocol entry carries (configurations, QR images, keys,
// certificates), read from the versioned bundle or the legacy flat map, and
// the checks that decide whether their bytes can be trusted.
//
// Values are made once from the backend's JSON and never change; every check
// decodes and hashes again, bounded by the size limits below.

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/json_read.h"

namespace tolvan::models {

// Whether `kind` is "peer", decimal digits and `suffix` ("peer12_conf");
// without `digitsRequired` the digits may be missing ("peer_conf").
bool isPeerKind(std::string_view kind, std::string_view suffix, bool digitsRequired);

class ProtocolArtifact {
 public:
  static constexpr size_t kMaxBase64Chars = 20'971'520;
  static constexpr size_t kMaxDecodedBytes = 10'485'760;
  static constexpr size_t kMaxFileNameChars = 120;
  static constexpr const char* kLegacySchema = "legacy-flat-v0";

  ProtocolArtifact() = default;
  ProtocolArtifact(std::string kind, std::string schemaVersion, std::string encoding,
                   std::string contentBase64, std::string mediaType, std::string fileName,
                   std::string sha256, bool isLegacy = false);

  // One artifact object of a bundle; `schemaVersion` is the bundle's.
  static ProtocolArtifact fromJson(const Json& object, const std::string& schemaVersion,
                                   const std::string& fallbackKind = {});
  // An artifact of the legacy flat form; none when the kind or text is empty
  // or the text does not decode.
  static std::optional<ProtocolArtifact> fromLegacy(const std::string& kind,
                                                    const std::string& base64);
  // A placeholder for an unreadable entry at `position`; it never verifies.
  static ProtocolArtifact invalid(size_t position, const std::string& schemaVersion);

  Json toJson() const;

  const std::string& kind() const { return kind_; }
  const std::string& schemaVersion() const { return schemaVersion_; }
  const std::string& encoding() const { return encoding_; }
  const std::string& contentBase64() const { return contentBase64_; }
  const std::string& mediaType() const { return mediaType_; }
  const std::string& fileName() const { return fileName_; }
  const std::string& sha256() const { return sha256_; }
  bool isLegacy() const { return isLegacy_; }

  // The content, when every check passes; none otherwise.
  std::optional<std::string> verifiedBytes() const;
  std::string normalizedSha256() const;
  bool hasValidChecksum() const;
  bool hasValidMediaType() const;
  bool hasSafeFileName() const;
  bool hasExpectedKindMetadata() const;
  bool hasSupportedSchema() const;

  // A file name safe to save under on every desktop system.
  static std::string sanitizedFileName(const std::string& text);
  // Lenient base64 within the artifact size limits; none on any failure.
  static std::optional<std::string> decodeBase64(const std::string& text);

  bool operator==(const ProtocolArtifact&) const = default;

 private:
  std::string kind_;
  std::string schemaVersion_;
  std::string encoding_;
  std::string contentBase64_;
  std::string mediaType_;
  std::string fileName_;
  std::string sha256_;
  bool isLegacy_ = false;
};

class ProtocolArtifactBundle {
 public:
  static constexpr size_t kMaxArtifacts = 32;
  static constexpr size_t kMaxTotalBytes = 20'971'520;
  static constexpr const char* kVersionMismatch = "__version_mismatch__";

  ProtocolArtifactBundle() = default;
  ProtocolArtifactBundle(std::string schemaVersion, std::vector<ProtocolArtifact> artifacts)
      : schemaVersion_(std::move(schemaVersion)), artifacts_(std::move(artifacts)) {}

  // The bundle of one protocol entry's JSON object; none when it carries none.
  static std::optional<ProtocolArtifactBundle> fromProtocolJson(const Json& entry);

  Json toJson() const;

  const std::string& schemaVersion() const { return schemaVersion_; }
  const std::vector<ProtocolArtifact>& artifacts() const { return artifacts_; }

  bool hasSupportedSchema() const;
  // All or nothing: every artifact verifies, kinds and safe names are unique,
  // counts and sizes stay in their limits.
  bool isValid() const;
  std::vector<ProtocolArtifact> verifiedArtifacts() const;
  // The first artifact in bundle order whose kind is wanted; none when the
  // bundle is not valid.
  std::optional<ProtocolArtifact> firstByKinds(const std::vector<std::string>& kinds) const;

  bool operator==(const ProtocolArtifactBundle&) const = default;

 private:
  std::string schemaVersion_;
  std::vector<ProtocolArtifact> artifacts_;
};

}  // namespace tolvan::models
