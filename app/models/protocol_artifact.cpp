/*
 * Reads bundles of client configuration files from protocol JSON and hands out their content only
 * after checking it. Reading is lenient: a malformed entry becomes a placeholder, a missing field
 * an empty string, and conflicting versions an empty bundle with a marker version. The verdict
 * falls later, when the bundle verifies every artifact, and one failure makes the whole bundle
 * yield nothing. Artifacts in the older form of a bare kind and base64 text take a separate way
 * in, where name, media type and checksum are derived instead of read.
 */
#include "app/models/protocol_artifact.h"

#include <algorithm>
#include <set>

#include "common/text/text_codec.h"

namespace tolvan::models {

namespace {

std::string lowerTrim(const std::string& s) {
  return json::toLower(text::trim(s));
}

// The first present key's value as text; keys that are absent fall through.
std::optional<std::string> firstText(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (const Json* value = json::field(object, key)) {
      // A key that is there but has no text gives an empty string, so neither the later keys nor
      // the caller's fallback apply.
      if (auto t = json::textOf(*value)) return t;
      return std::string();
    }
  }
  return std::nullopt;
}

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}
bool endsWith(const std::string& s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a text shorter than the
  // suffix.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The digits are optional here, so both "peer_conf" and "peer12_conf" count.
bool isPeerConfKind(const std::string& kind) {
  return kind == "client_conf" || isPeerKind(kind, "_conf", false);
}
bool isPeerPngKind(const std::string& kind) {
  return kind == "peer_qr" || isPeerKind(kind, "_png", false);
}

// A media-type token: a letter or digit, then letters, digits and "!#$&^_.+-".
bool isMediaTypeToken(std::string_view token) {
  // Only lower-case letters are accepted, which works because fromJson lowers the media type
  // before storing it.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (token.empty() || !alnum(token[0])) return false;
  return std::all_of(token.begin(), token.end(), [&](char c) {
    return alnum(c) || std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
  });
}

struct LegacyMetadata {
  std::string fileName;
  std::string mediaType;
};

// The name and type chosen for a kind have to satisfy hasExpectedKindMetadata for that same kind,
// or verifiedBytes refuses what fromLegacy builds. Change the two together.
LegacyMetadata legacyMetadata(const std::string& kind) {
  if (isPeerConfKind(kind)) return {"tolvan-" + kind + ".conf", "text/plain"};
  if (isPeerPngKind(kind)) return {"tolvan-" + kind + ".png", "image/png"};
  if (endsWith(kind, "_ovpn") || kind == "openvpn_log") {
    return {"tolvan-client.ovpn", "application/x-openvpn-profile"};
  }
  if (kind == "client_png") return {"tolvan-client.png", "image/png"};
  if (kind == "credentials_json") return {"tolvan-credentials.json", "application/json"};
  if (kind == "config_json") return {"tolvan-config.json", "application/json"};
  if (kind == "trusttunnel_config") return {"tolvan-trusttunnel.toml", "text/plain"};
  if (kind == "mobileconfig" || kind == "client_mobileconfig") {
    return {"tolvan-ikev2.mobileconfig", "application/x-apple-aspen-config"};
  }
  if (kind == "client_yaml" || kind == "client_config_yaml") {
    return {"tolvan-client.yaml", "application/yaml"};
  }
  if (kind == "ca_certificate" || kind == "ca_cert" || kind == "ca_crt") {
    return {"tolvan-ca.crt", "application/x-x509-ca-cert"};
  }
  // An unlisted kind goes into the name as it is: "a/b" gives "tolvan-a/b.txt", which
  // hasSafeFileName then refuses.
  return {"tolvan-" + kind + ".txt", "text/plain"};
}

// Decides which content verifiedBytes also requires to be strict UTF-8 without NUL bytes.
// "application/x-openvpn-profile" is not among these types.
bool isTextMediaType(const std::string& type) {
  return startsWith(type, "text/") || type == "application/json" || type == "application/yaml" ||
         type == "application/xml" || endsWith(type, "+json") || endsWith(type, "+xml");
}

bool hasValidPngHeader(const std::string& bytes) {
  // Must come before the reads below, which reach up to byte 23.
  if (bytes.size() < 33) return false;
  static constexpr unsigned char kSignature[] = {137, 80, 78, 71, 13,  10,  26,  10,
                                                 0,   0,  0,  13, 'I', 'H', 'D', 'R'};
  for (size_t i = 0; i < sizeof(kSignature); ++i) {
    if (static_cast<unsigned char>(bytes[i]) != kSignature[i]) return false;
  }
  auto be32 = [&](size_t at) {
    std::uint64_t v = 0;
    // The first byte is the highest: 0, 0, 1, 0 gives 256. The cast to unsigned keeps bytes from
    // 128 up from turning negative.
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  const std::uint64_t width = be32(16);
  const std::uint64_t height = be32(20);
  // The product is a limit of its own: 4000 x 4000 just passes, while 4096 x 4096 is 16,777,216
  // and fails although each side is allowed.
  return width >= 1 && width <= 4096 && height >= 1 && height <= 4096 &&
         width * height <= 16'000'000;
}

// "v1" and "1" are the same version, but no other spelling is matched up, so "v2" and "2"
// disagree. An empty list agrees.
bool versionsAgree(const std::vector<std::string>& versions) {
  std::optional<std::string> first;
  for (const std::string& v : versions) {
    const std::string normal = v == "v1" ? "1" : v;
    if (!first) {
      first = normal;
    } else if (*first != normal) {
      return false;
    }
  }
  return true;
}

// Having no artifacts, this bundle can never pass isValid. It still lets a caller tell a version
// conflict from an entry without a bundle.
ProtocolArtifactBundle invalidBundle() {
  return {ProtocolArtifactBundle::kVersionMismatch, {}};
}

std::vector<ProtocolArtifact> fromList(const Json& list, const std::string& version) {
  std::vector<ProtocolArtifact> out;
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& element = list[i];
    // A bad element is replaced and not skipped. Its placeholder fails verification and takes the
    // bundle with it, where skipping would pass off a shortened list as complete.
    out.push_back(element.is_object() ? ProtocolArtifact::fromJson(element, version)
                                      : ProtocolArtifact::invalid(i, version));
  }
  return out;
}

ProtocolArtifactBundle fromMap(const Json& object, const std::string& handedIn) {
  std::vector<std::string> versions;
  // The version from the enclosing entry goes first, so its spelling is the one kept when all
  // agree.
  if (!handedIn.empty()) versions.push_back(handedIn);
  for (const char* key : {"schema_version", "artifact_contract_version"}) {
    // A version key without a text form counts as "null", so it conflicts with a real version
    // instead of being overlooked.
    if (const Json* v = json::field(object, key))
      versions.push_back(lowerTrim(json::textOf(*v).value_or("null")));
  }
  if (!versionsAgree(versions)) return invalidBundle();
  const std::string version = versions.empty() ? std::string() : versions.front();
  const Json* artifacts = nullptr;
  for (const char* key : {"artifacts", "client_artifacts", "files"}) {
    if ((artifacts = json::present(object, key)) != nullptr) break;
  }
  // Stays empty when the value found is neither a list nor an object, and isValid refuses an empty
  // bundle.
  std::vector<ProtocolArtifact> out;
  if (artifacts != nullptr && artifacts->is_array()) {
    out = fromList(*artifacts, version);
  } else if (artifacts != nullptr && artifacts->is_object()) {
    size_t position = 0;
    for (const auto& [kind, value] : artifacts->items()) {
      // The map's key is only the fallback kind; a "kind" inside the object wins over it.
      out.push_back(value.is_object() ? ProtocolArtifact::fromJson(value, version, kind)
                                      : ProtocolArtifact::invalid(position, version));
      // Counts good entries as well, so each placeholder's number is its place in the map and no
      // two share a kind.
      ++position;
    }
  }
  return {version, std::move(out)};
}

}  // namespace

// By hand rather than with std::regex, whose recursion grows with the text:
// kinds come from the server and may be of any length.
bool isPeerKind(std::string_view kind, std::string_view suffix, bool digitsRequired) {
  // The length test goes first, so that the subtractions here and below cannot wrap.
  if (kind.size() < 4 + suffix.size() || kind.substr(0, 4) != "peer" ||
      kind.substr(kind.size() - suffix.size()) != suffix) {
    return false;
  }
  // "peer12_conf" has 11 characters, so with the suffix "_conf" the middle is 11 - 4 - 5 = 2 long:
  // "12".
  const std::string_view digits = kind.substr(4, kind.size() - 4 - suffix.size());
  // Needs its own test because all_of is true for an empty range.
  if (digitsRequired && digits.empty()) return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Stores the arguments as given. Trimming and lower-casing are the caller's part, as fromLegacy
// does for kind and content.
ProtocolArtifact::ProtocolArtifact(std::string kind, std::string schemaVersion,
                                   std::string encoding, std::string contentBase64,
                                   std::string mediaType, std::string fileName, std::string sha256,
                                   bool isLegacy)
    : kind_(std::move(kind)),
      schemaVersion_(std::move(schemaVersion)),
      encoding_(std::move(encoding)),
      contentBase64_(std::move(contentBase64)),
      mediaType_(std::move(mediaType)),
      fileName_(std::move(fileName)),
      sha256_(std::move(sha256)),
      isLegacy_(isLegacy) {}

// Nothing is rejected here: gaps become empty strings or the handed-in fallbacks, and
// verifiedBytes judges them later. Kind, encoding, media type and checksum are lowered because
// later checks compare them with lower-case text; the file name keeps its case.
ProtocolArtifact ProtocolArtifact::fromJson(const Json& object, const std::string& schemaVersion,
                                            const std::string& fallbackKind) {
  ProtocolArtifact a;
  a.contentBase64_ = text::trim(
      firstText(object, {"content_base64", "data_base64", "content", "value"}).value_or(""));
  a.sha256_ = lowerTrim(firstText(object, {"sha256", "checksum_sha256", "checksum"}).value_or(""));
  a.kind_ = lowerTrim(firstText(object, {"kind"}).value_or(fallbackKind));
  a.schemaVersion_ = lowerTrim(firstText(object, {"schema_version"}).value_or(schemaVersion));
  // Only the key "content_base64" implies its encoding. Content under another key, such as
  // "data_base64", needs an explicit "encoding", or verifiedBytes refuses it.
  const std::string impliedEncoding = json::field(object, "content_base64") ? "base64" : "";
  a.encoding_ = lowerTrim(firstText(object, {"encoding"}).value_or(impliedEncoding));
  a.mediaType_ = lowerTrim(firstText(object, {"media_type", "mime_type"}).value_or(""));
  a.fileName_ = text::trim(firstText(object, {"file_name", "filename"}).value_or(""));
  return a;
}

// Gives none for an empty kind or for content that does not decode. The checksum is taken from the
// decoded bytes themselves, as this form brings none along, so that the result can go through the
// same verifiedBytes as the others.
std::optional<ProtocolArtifact> ProtocolArtifact::fromLegacy(const std::string& rawKind,
                                                             const std::string& base64) {
  const std::string kind = lowerTrim(rawKind);
  const std::string content = text::trim(base64);
  if (kind.empty() || content.empty()) return std::nullopt;
  const auto bytes = decodeBase64(content);
  if (!bytes) return std::nullopt;
  const LegacyMetadata meta = legacyMetadata(kind);
  return ProtocolArtifact(kind, kLegacySchema, "base64", content, meta.mediaType, meta.fileName,
                          text::sha256Hex(*bytes), true);
}

// Sets only a kind and a version, so there is no content that verifiedBytes could accept. The
// position keeps the kinds of several placeholders apart.
ProtocolArtifact ProtocolArtifact::invalid(size_t position, const std::string& schemaVersion) {
  ProtocolArtifact a;
  a.kind_ = "__invalid_" + std::to_string(position);
  a.schemaVersion_ = schemaVersion;
  return a;
}

// Each key is the first one that fromJson looks for, so the output can be read back. The legacy
// mark itself is not written.
Json ProtocolArtifact::toJson() const {
  Json out = Json::object();
  out["kind"] = kind_;
  out["schema_version"] = schemaVersion_;
  out["encoding"] = encoding_;
  out["content_base64"] = contentBase64_;
  out["media_type"] = mediaType_;
  out["file_name"] = fileName_;
  out["sha256"] = sha256_;
  return out;
}

// Legacy artifacts pass whatever their version says.
bool ProtocolArtifact::hasSupportedSchema() const {
  return isLegacy_ || schemaVersion_ == "1" || schemaVersion_ == "v1";
}

std::string ProtocolArtifact::normalizedSha256() const {
  std::string s = lowerTrim(sha256_);
  // Lowering comes first, so "SHA256:" is stripped as well. 7 is the length of the prefix.
  if (startsWith(s, "sha256:")) s.erase(0, 7);
  return s;
}

bool ProtocolArtifact::hasValidChecksum() const {
  const std::string sum = normalizedSha256();
  return sum.size() == 64 && sum.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Splits at the first slash, so a second one lands in the subtype and fails as a token. Parameters
// fail too: "text/plain; charset=utf-8" is refused for its semicolon and space.
bool ProtocolArtifact::hasValidMediaType() const {
  const size_t slash = mediaType_.find('/');
  return slash != std::string::npos &&
         isMediaTypeToken(std::string_view(mediaType_).substr(0, slash)) &&
         isMediaTypeToken(std::string_view(mediaType_).substr(slash + 1));
}

// The name is compared and not repaired: it passes only if sanitizing would leave it unchanged.
bool ProtocolArtifact::hasSafeFileName() const {
  return !fileName_.empty() && fileName_ == sanitizedFileName(fileName_);
}

bool ProtocolArtifact::hasExpectedKindMetadata() const {
  // The name is lowered for the comparison because it is stored in its own case; the media type
  // needs no such step.
  const std::string name = json::toLower(fileName_);
  auto nameEndsWithAny = [&](std::initializer_list<const char*> suffixes) {
    for (const char* s : suffixes) {
      if (endsWith(name, s)) return true;
    }
    return false;
  };
  auto typeIsAny = [&](std::initializer_list<const char*> types) {
    for (const char* t : types) {
      if (mediaType_ == t) return true;
    }
    return false;
  };
  const std::string& k = kind_;
  if (k == "openvpn_log") {
    return nameEndsWithAny({".ovpn"}) && typeIsAny({"application/x-openvpn-profile", "text/plain"});
  }
  if (k == "client_png") return nameEndsWithAny({".png"}) && typeIsAny({"image/png"});
  if (k == "credentials_json" || k == "config_json") {
    return nameEndsWithAny({".json"}) && typeIsAny({"application/json"});
  }
  if (k == "client_url_txt" || k == "client_key_txt" || k == "return_txt") {
    return nameEndsWithAny({".txt"}) && typeIsAny({"text/plain"});
  }
  if (k == "trusttunnel_config") {
    return nameEndsWithAny({".toml", ".txt"}) && typeIsAny({"text/plain", "application/toml"});
  }
  if (k == "mobileconfig" || k == "client_mobileconfig") {
    return nameEndsWithAny({".mobileconfig"}) &&
           typeIsAny({"application/x-apple-aspen-config", "application/xml", "text/xml"});
  }
  if (k == "client_yaml" || k == "client_config_yaml") {
    return nameEndsWithAny({".yaml", ".yml"}) &&
           typeIsAny({"application/yaml", "text/yaml", "text/plain"});
  }
  if (k == "ca_certificate" || k == "ca_cert" || k == "ca_crt") {
    return nameEndsWithAny({".crt", ".pem", ".cer"}) &&
           typeIsAny(
               {"application/x-x509-ca-cert", "application/pem-certificate-chain", "text/plain"});
  }
  if (endsWith(k, "_ovpn")) {
    return nameEndsWithAny({".ovpn"}) && typeIsAny({"application/x-openvpn-profile", "text/plain"});
  }
  if (isPeerConfKind(k)) {
    return nameEndsWithAny({".conf"}) && typeIsAny({"text/plain", "application/wireguard-profile"});
  }
  if (isPeerPngKind(k)) return nameEndsWithAny({".png"}) && typeIsAny({"image/png"});
  // A kind without a rule passes here, and the other checks of verifiedBytes still apply to it.
  return true;
}

std::optional<std::string> ProtocolArtifact::decodeBase64(const std::string& raw) {
  const std::string trimmed = text::trim(raw);
  // The encoded length is checked before decoding, so that an oversized text costs no decoding
  // work. The decoded size has its own limit below, and an empty result counts as a failure.
  if (trimmed.empty() || trimmed.size() > kMaxBase64Chars) return std::nullopt;
  auto bytes = text::decodeBase64(trimmed);
  if (!bytes || bytes->empty() || bytes->size() > kMaxDecodedBytes) return std::nullopt;
  return bytes;
}

// Runs the cheap checks on the metadata first and decodes and hashes only what passes them. The
// checks on the content itself come last, on bytes that already match the checksum.
std::optional<std::string> ProtocolArtifact::verifiedBytes() const {
  if (!hasSupportedSchema()) return std::nullopt;
  if (encoding_ != "base64" || kind_.empty()) return std::nullopt;
  if (!hasSafeFileName() || !hasValidMediaType() || !hasExpectedKindMetadata()) return std::nullopt;
  if (!hasValidChecksum() || contentBase64_.empty()) return std::nullopt;
  auto bytes = decodeBase64(contentBase64_);
  if (!bytes) return std::nullopt;
  // Both sides must be bare hex digits, hence the normalized checksum without its prefix.
  if (!text::equalsInConstantTime(text::sha256Hex(*bytes), normalizedSha256())) return std::nullopt;
  if (mediaType_ == "image/png" && !hasValidPngHeader(*bytes)) return std::nullopt;
  // Looks for NUL separately because it is valid UTF-8 and would pass the first test.
  if (isTextMediaType(mediaType_) &&
      (!text::isStrictUtf8(*bytes) || bytes->find('\0') != std::string::npos)) {
    return std::nullopt;
  }
  return bytes;
}

std::string ProtocolArtifact::sanitizedFileName(const std::string& input) {
  // Byte-wise: every byte outside the safe ASCII set, UTF-8 included, becomes "_"
  // per code point.
  std::string s;
  for (size_t i = 0; i < input.size();) {
    const auto c = static_cast<unsigned char>(input[i]);
    size_t length = 1;
    // The lead byte tells how many bytes the code point takes, so "é.conf" becomes "_.conf" with
    // one underscore and not two. The length is cut at the end of the input so that a broken
    // sequence cannot carry the index past it.
    if (c >= 0xC0) {
      length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      while (length > 1 && i + length > input.size()) --length;
    }
    const bool safe =
        length == 1 && (std::isalnum(c) || c == '.' || c == '_' || c == ' ' || c == '-');
    s += safe ? static_cast<char>(c) : '_';
    i += length;
  }
  // Windows drops trailing dots and spaces from file names, so they are removed here.
  s = text::trim(s);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  // A run of spaces before a dot becomes one underscore.
  std::string collapsed;
  // "a  .conf" becomes "a_.conf", while the spaces in "my  file.conf" stay as they are.
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      size_t j = i;
      while (j < s.size() && s[j] == ' ') ++j;
      if (j < s.size() && s[j] == '.') {
        collapsed += '_';
      } else {
        collapsed.append(j - i, ' ');
      }
      i = j;
    } else {
      collapsed += s[i++];
    }
  }
  s = collapsed;
  while (!s.empty() && s.front() == '.') s.erase(0, 1);
  // Reached with nothing left for names such as "" or "...".
  if (s.empty()) s = "tolvan-vpn-config";
  // The stem ends at the first dot, because Windows reserves device names with an extension too:
  // "con.tar.gz" becomes "_con.tar.gz".
  const std::string stem = json::toUpper(text::trim(s.substr(0, s.find('.'))));
  // Matches COM1 to COM9 and LPT1 to LPT9, but not COM0 or COM10.
  const bool numbered = stem.size() == 4 &&
                        (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) &&
                        stem[3] >= '1' && stem[3] <= '9';
  if (numbered || stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") s = "_" + s;
  if (s.size() <= kMaxFileNameChars) return s;
  // The base is shortened and not the extension, which hasExpectedKindMetadata relies on. A
  // 5-character extension leaves kMaxFileNameChars - 5 for the base.
  const size_t dot = s.rfind('.');
  const std::string extension = dot != std::string::npos && dot > 0 ? s.substr(dot) : std::string();
  const std::string base = s.substr(0, s.size() - extension.size());
  // The comparison keeps the unsigned subtraction from wrapping for a very long extension.
  const size_t keep =
      extension.size() >= kMaxFileNameChars ? 1 : kMaxFileNameChars - extension.size();
  return base.substr(0, std::max<size_t>(1, keep)) + extension;
}

// None means that the entry has no bundle at all. A bundle that is there but unusable is still
// returned, and isValid tells the difference.
std::optional<ProtocolArtifactBundle> ProtocolArtifactBundle::fromProtocolJson(const Json& entry) {
  std::vector<std::string> versions;
  for (const char* key : {"artifact_contract_version", "artifact_schema_version"}) {
    if (const Json* v = json::field(entry, key))
      versions.push_back(lowerTrim(json::textOf(*v).value_or("null")));
  }
  const Json* raw = nullptr;
  // A version key alone already counts as a bundle, one without artifacts.
  bool hasBundle = !versions.empty();
  for (const char* key :
       {"client_artifact_bundle", "artifact_bundle", "client_artifacts", "artifacts"}) {
    // The first key found wins even if its value is neither an object nor a list; the bundle is
    // then empty and later keys are not tried.
    if (const Json* v = json::field(entry, key)) {
      raw = v;
      hasBundle = true;
      break;
    }
  }
  // Declared out here because `raw` may point to it until the end of the function.
  Json wrapped;
  if (!hasBundle) {
    // Looked at only when no newer key was found. A list always counts, an object only if at least
    // one of its values is an object, so a map of plain strings gives none.
    if (const Json* legacy = json::field(entry, "artefacts")) {
      if (legacy->is_array()) {
        raw = legacy;
        hasBundle = true;
      } else if (legacy->is_object()) {
        for (const auto& [kind, value] : legacy->items()) {
          if (value.is_object()) {
            // Wrapped so that fromMap reads the whole object as a map from kind to artifact and
            // does not search the kinds for its own keys.
            wrapped = Json{{"artifacts", *legacy}};
            raw = &wrapped;
            hasBundle = true;
            break;
          }
        }
      }
    }
  }
  if (!hasBundle) return std::nullopt;
  if (!versionsAgree(versions)) return invalidBundle();
  const std::string version = versions.empty() ? std::string() : versions.front();
  // The entry's version goes along so that fromMap can also detect a conflict with the versions
  // inside the bundle.
  if (raw != nullptr && raw->is_object()) return fromMap(*raw, version);
  if (raw != nullptr && raw->is_array())
    return ProtocolArtifactBundle(version, fromList(*raw, version));
  return ProtocolArtifactBundle(version, {});
}

// Uses keys that fromMap reads, and writes the artifacts as a list even if they came as a map.
Json ProtocolArtifactBundle::toJson() const {
  Json list = Json::array();
  for (const ProtocolArtifact& a : artifacts_) list.push_back(a.toJson());
  Json out = Json::object();
  out["schema_version"] = schemaVersion_;
  out["artifacts"] = std::move(list);
  return out;
}

bool ProtocolArtifactBundle::hasSupportedSchema() const {
  return schemaVersion_ == "1" || schemaVersion_ == "v1";
}

// All or nothing: one bad artifact, a repeated kind or name, or too many bytes in total fails the
// bundle. Every call decodes and hashes all the content again, as no result is kept.
bool ProtocolArtifactBundle::isValid() const {
  if (!hasSupportedSchema() || artifacts_.empty() || artifacts_.size() > kMaxArtifacts)
    return false;
  std::set<std::string> kinds;
  std::set<std::string> names;
  size_t total = 0;
  for (const ProtocolArtifact& a : artifacts_) {
    const auto bytes = a.verifiedBytes();
    if (!bytes) return false;
    if (!kinds.insert(a.kind()).second) return false;
    // Names are compared in lower case because "A.conf" and "a.conf" would be one file on a file
    // system that ignores case.
    if (!names.insert(json::toLower(ProtocolArtifact::sanitizedFileName(a.fileName()))).second) {
      return false;
    }
    total += bytes->size();
    // Tested after each addition, so the loop stops at the first artifact that goes over the
    // limit.
    if (total > kMaxTotalBytes) return false;
  }
  return true;
}

// An invalid bundle gives an empty list, never the part that would have passed.
std::vector<ProtocolArtifact> ProtocolArtifactBundle::verifiedArtifacts() const {
  return isValid() ? artifacts_ : std::vector<ProtocolArtifact>{};
}

// The bundle's order decides, not that of `kinds`: asked for a and b, it returns b if b comes
// first in the bundle. The wanted kinds are lowered to match the stored ones.
std::optional<ProtocolArtifact> ProtocolArtifactBundle::firstByKinds(
    const std::vector<std::string>& kinds) const {
  if (!isValid()) return std::nullopt;
  std::set<std::string> wanted;
  for (const std::string& k : kinds) wanted.insert(json::toLower(k));
  for (const ProtocolArtifact& a : artifacts_) {
    if (wanted.count(a.kind())) return a;
  }
  return std::nullopt;
}

}  // namespace tolvan::models
