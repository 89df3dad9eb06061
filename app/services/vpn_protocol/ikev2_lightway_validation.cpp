// The IKEv2 credentials check and the Lightway configuration and CA checks,
// with the pickers that take a service's artifacts through them.

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <map>
#include <memory>

#include "app/models/json_read.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "common/json/json_decode.h"
#include "common/text/text_codec.h"
#include "common/vpn_protocol/config_lines.h"

namespace tolvan::vpn {

namespace {

namespace text = models::text;
using config_lines::isAsciiSpace;
using models::Json;
using models::json::toLower;

// Text that does not parse and JSON that is not an object, such as an array, give the same empty
// result.
std::optional<Json> jsonObject(const std::string& s) {
  Json value = ::orvix::json::Decode<Json>(s);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

struct PemBlock {
  size_t start;  // of the BEGIN marker
  size_t end;    // after the END marker
  std::string body;
};

// The next block at or after `from`: the BEGIN marker, white space, a body of
// base64 characters and line breaks, white space, the END marker.
std::optional<PemBlock> nextBlock(const std::string& s, size_t from) {
  // A marker that starts no well-formed block is passed over and the search resumes one byte
  // later. The caller then finds the skipped text in the gap before the next block and refuses it.
  for (size_t begin = s.find(kBegin, from); begin != std::string::npos;
       begin = s.find(kBegin, begin + 1)) {
    const size_t runStart = begin + kBegin.size();
    size_t runEnd = runStart;
    while (runEnd < s.size() && (isBase64Char(s[runEnd]) || isAsciiSpace(s[runEnd]))) ++runEnd;
    // The run stops at the first "-", which is not a base64 character, so the END marker must
    // begin exactly there.
    if (s.compare(runEnd, kEnd.size(), kEnd) != 0) continue;
    size_t bodyStart = runStart;
    while (bodyStart < runEnd && isAsciiSpace(s[bodyStart])) ++bodyStart;
    size_t bodyEnd = runEnd;
    while (bodyEnd > bodyStart && isAsciiSpace(s[bodyEnd - 1])) --bodyEnd;
    // White space is required on both sides of the body, and a body of white space alone does not
    // count.
    if (bodyStart == runStart || bodyEnd == runEnd || bodyStart == bodyEnd) continue;
    std::string body = s.substr(bodyStart, bodyEnd - bodyStart);
    bool onlyBreaks = true;
    // The run above also let blanks and tabs through; inside the body only line breaks may
    // separate the characters.
    for (char c : body) onlyBreaks = onlyBreaks && (isBase64Char(c) || c == '\r' || c == '\n');
    if (!onlyBreaks) continue;
    return PemBlock{begin, runEnd + kEnd.size(), std::move(body)};
  }
  return std::nullopt;
}

bool loadsIntoFreshTrustStore(const std::string& pem) {
  // The BIO reads from the string's own memory without copying it, so pem must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return false;
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return false;
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  // The store takes its own reference to the certificate, so both owners can release theirs.
  return store && X509_STORE_add_cert(store.get(), cert.get()) == 1;
}

}  // namespace

// Accepts an object with a closed set of names, a non-blank password and a login under one of two
// names. The IKEv2 check builds on it and adds the server, key and port rules.
bool VPNProtocolFactory::isValidUsernamePasswordJson_(const std::optional<std::string>& raw) {
  if (isBlank_(raw)) return false;
  const auto object = jsonObject(*raw);
  if (!object) return false;
  for (const auto& [name, value] : object->items()) {
    if (name != "username" && name != "user" && name != "password" && name != "server" &&
        name != "psk" && name != "ports") {
      return false;
    }
  }
  auto nonBlank = [&](const char* key) {
    const auto it = object->find(key);
    return it != object->end() && isNonBlankString_(*it);
  };
  // Comparing the two results demands exactly one login: "username" and "user" both filled is
  // refused, and so is neither, while a blank one beside a filled one passes.
  return nonBlank("username") != nonBlank("user") && nonBlank("password");
}

// Each item must be a port number followed by "/udp": "500/udp,4500/udp" passes, while "500",
// "500/tcp" or an empty item between two commas refuses the whole list.
bool VPNProtocolFactory::isValidIpsecPorts_(const std::string& s) {
  for (const std::string& item : config_lines::splitCommas(s)) {
    const size_t slash = item.find('/');
    // The slash position equals the digit count, so at most five digits are read and the sum below
    // cannot exceed 99999.
    if (slash == std::string::npos || slash < 1 || slash > 5 || item.substr(slash) != "/udp") {
      return false;
    }
    std::int64_t port = 0;
    for (size_t i = 0; i < slash; ++i) {
      if (item[i] < '0' || item[i] > '9') return false;
      port = port * 10 + (item[i] - '0');
    }
    if (port < 1 || port > 65535) return false;
  }
  return true;
}

bool VPNProtocolFactory::isValidIkeV2CredentialsJson_(const std::optional<std::string>& raw) {
  if (!isValidUsernamePasswordJson_(raw)) return false;
  // Dereferenced without a test because the call above has already parsed the same text as an
  // object.
  const Json object = *jsonObject(*raw);
  // Ports are optional, and a null value counts as absent; a number instead of a string is
  // refused.
  if (const auto it = object.find("ports"); it != object.end() && !it->is_null()) {
    if (!it->is_string() || !isValidIpsecPorts_(it->get<std::string>())) return false;
  }
  const auto server = object.find("server");
  const auto psk = object.find("psk");
  return server != object.end() && isValidHostValue_(*server) && psk != object.end() &&
         isNonBlankString_(*psk);
}

std::optional<std::string> VPNProtocolFactory::validatedIkeV2Artifact_(
    const models::ServiceProtocol& entry) {
  const std::string identifier = toLower(text::trim(entry.identifier()));
  // Only these two identifiers must also agree with the entry's effective protocol and server;
  // entries with other identifiers go straight to the credentials.
  if ((identifier == "strongswan" || identifier == "strong-swan") &&
      (entry.effectiveClientProtocol() != "ikev2-ipsec" ||
       entry.effectiveServerImplementation() != "strongswan")) {
    return std::nullopt;
  }
  auto credentials = artifactText_(entry.firstExportableArtifactByKinds({"credentials_json"}));
  if (!credentials || !isValidIkeV2CredentialsJson_(credentials)) return std::nullopt;
  return credentials;
}

// Reads a flat list of "key: value" lines, not general YAML. A "#" starts a comment only at the
// head of a line, so "mode: udp # fast" has the value "udp # fast" and fails.
bool VPNProtocolFactory::isValidLightwayConfig_(const std::optional<std::string>& raw) {
  if (isBlank_(raw)) return false;
  std::map<std::string, std::string> values;
  for (const std::string& line : config_lines::trimmedLines(*raw)) {
    if (line.empty() || line[0] == '#') continue;
    // The first colon divides the line, so "server: host:443" keeps "host:443" as its value.
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon < 1 || colon + 1 == line.size()) return false;
    const std::string key = toLower(text::trim(line.substr(0, colon)));
    if (key != "server" && key != "mode" && key != "user" && key != "password") return false;
    // A repeated key is refused rather than letting the last one win.
    if (values.count(key)) return false;
    std::string value = text::trim(line.substr(colon + 1));
    // Quotes must come as a matching pair around at least one character. A quote that only ends
    // the value is refused too.
    if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
      if (value.size() < 2 || value.back() != value[0]) return false;
      value = value.substr(1, value.size() - 2);
      if (value.empty()) return false;
    } else if (value.empty() || value.back() == '"' || value.back() == '\'') {
      return false;
    }
    values[key] = value;
  }
  // With unknown and repeated keys already refused, four entries mean that all four keys are
  // present.
  if (values.size() != 4) return false;
  return isValidEndpoint_(values["server"]) && toLower(values["mode"]) == "udp" &&
         !isBlank_(values["user"]) && !isBlank_(values["password"]);
}

// Accepts one or more certificates with nothing but white space before, between and after them.
// Each must decode as base64 and also load through OpenSSL.
bool VPNProtocolFactory::isValidPemCertificate_(const std::optional<std::string>& raw) {
  if (isBlank_(raw)) return false;
  const std::string& s = *raw;
  size_t cursor = 0;
  bool any = false;
  while (const auto block = nextBlock(s, cursor)) {
    // This gap starts at the end of the previous block, so stray text or a malformed block between
    // two certificates is caught here.
    if (!text::isBlank(std::string_view(s).substr(cursor, block->start - cursor))) return false;
    std::string compact;
    for (char c : block->body) {
      if (!isAsciiSpace(c)) compact.push_back(c);
    }
    // Base64 writes three bytes as four characters, so a padded body has a length divisible by
    // four once its line breaks are gone.
    if (compact.size() % 4 != 0) return false;
    const auto der = text::decodeBase64(compact);
    if (!der || der->size() < 64 || der->size() > 1'048'576) return false;
    if (!loadsIntoFreshTrustStore(s.substr(block->start, block->end - block->start) + "\n")) {
      return false;
    }
    cursor = block->end;
    any = true;
  }
  // Text without a single block never enters the loop and fails on the flag; the rest after the
  // last block must be blank.
  return any && text::isBlank(std::string_view(s).substr(cursor));
}

std::optional<std::string> VPNProtocolFactory::validatedLightwayConfig_(
    const models::ServiceProtocol& entry) {
  if (entry.effectiveClientProtocol() != "lightway") return std::nullopt;
  auto config =
      artifactText_(entry.firstExportableArtifactByKinds({"client_config_yaml", "client_yaml"}));
  // The CA is checked but not returned: a missing or malformed one withholds the configuration as
  // well.
  const auto ca =
      artifactText_(entry.firstExportableArtifactByKinds({"ca_certificate", "ca_cert", "ca_crt"}));
  if (!config || !isValidLightwayConfig_(config) || !isValidPemCertificate_(ca)) {
    return std::nullopt;
  }
  return config;
}

}  // namespace tolvan::vpn
