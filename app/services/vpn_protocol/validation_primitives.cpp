// The checks every configuration validator shares: blank texts, host names,
// endpoints, networks, keys, UUIDs, ports and the lenient decoders.

#include <algorithm>
#include <string_view>

#include "app/models/json_read.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "common/text/text_codec.h"
#include "common/vpn_protocol/config_lines.h"

namespace tolvan::vpn {

namespace {

namespace text = models::text;
using config_lines::addressFamily;
using config_lines::isAsciiAlnum;
using config_lines::splitCommas;

bool isHexDigitChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool VPNProtocolFactory::isBlank_(const std::optional<std::string>& s) {
  return text::isBlankOrAbsent(s);
}

std::optional<std::string> VPNProtocolFactory::artifactText_(
    const std::optional<models::ProtocolArtifact>& artifact) {
  if (!artifact) return std::nullopt;
  const auto bytes = artifact->verifiedBytes();
  if (!bytes || !text::isStrictUtf8(*bytes)) return std::nullopt;
  return text::trim(*bytes);
}

std::optional<std::int64_t> VPNProtocolFactory::lenientInt_(const std::string& raw) {
  return config_lines::lenientInt(raw);
}

bool VPNProtocolFactory::isPortText_(const std::string& s) {
  return config_lines::isPortText(s);
}

bool VPNProtocolFactory::isValidHost_(const std::optional<std::string>& raw) {
  return raw && config_lines::isValidHost(*raw);
}

bool VPNProtocolFactory::isValidHostValue_(const models::Json& value) {
  return value.is_string() && isValidHost_(value.get<std::string>());
}

bool VPNProtocolFactory::isValidEndpoint_(const std::optional<std::string>& raw) {
  if (isBlank_(raw)) return false;
  const std::string s = text::trim(*raw);
  std::string host;
  std::string port;
  if (s[0] == '[') {
    const size_t i = s.find(']');
    if (i == std::string::npos || i < 2 || i + 2 >= s.size() || s[i + 1] != ':') return false;
    host = s.substr(1, i - 1);
    if (addressFamily(host) != 6) return false;
    port = s.substr(i + 2);
  } else {
    const size_t i = s.rfind(':');
    if (i == std::string::npos || i < 1 || i + 1 == s.size()) return false;
    host = s.substr(0, i);
    if (host.find(':') != std::string::npos) return false;
    port = s.substr(i + 1);
  }
  return isValidHost_(host) && isPortText_(port);
}

bool VPNProtocolFactory::validPortValue_(const models::Json* value) {
  if (value == nullptr) return false;
  if (value->is_number_integer()) {
    const auto port = value->is_number_unsigned()
                          ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                value->get<std::uint64_t>(), static_cast<std::uint64_t>(INT64_MAX)))
                          : value->get<std::int64_t>();
    return port >= 1 && port <= 65535;
  }
  // A real number's decimal form ("443.0", "443.5") is no integer text.
  if (value->is_number_float()) return false;
  return value->is_string() && isPortText_(value->get<std::string>());
}

bool VPNProtocolFactory::isValidNetwork_(const std::string& s) {
  const size_t i = s.rfind('/');
  if (i == std::string::npos || i == 0 || i + 1 == s.size()) return false;
  const int family = addressFamily(s.substr(0, i));
  if (family == 0) return false;
  const auto prefix = lenientInt_(s.substr(i + 1));
  return prefix && *prefix >= 0 && *prefix <= (family == 4 ? 32 : 128);
}

bool VPNProtocolFactory::isValidNetworkList_(const std::optional<std::string>& raw) {
  if (isBlank_(raw)) return false;
  for (const std::string& item : splitCommas(*raw)) {
    if (!isValidNetwork_(item)) return false;
  }
  return true;
}

bool VPNProtocolFactory::isValidInterfaceAddressList_(const std::optional<std::string>& raw) {
  if (isBlank_(raw)) return false;
  for (const std::string& item : splitCommas(*raw)) {
    if (addressFamily(item) == 0 && !isValidNetwork_(item)) return false;
  }
  return true;
}

bool VPNProtocolFactory::isValidWireGuardKey_(const std::optional<std::string>& raw) {
  if (isBlank_(raw)) return false;
  const std::string key = text::trim(*raw);
  if (key.size() % 4 != 0 || key.find('%') != std::string::npos) return false;
  const auto bytes = text::decodeBase64(key);
  return bytes && bytes->size() == 32;
}

bool VPNProtocolFactory::isWireGuardKey_(const std::string& raw) {
  const std::string key = text::trim(raw);
  // 32 bytes in canonical base64: the last character before "=" carries
  // four bits of key and two zero bits.
  if (key.size() != 44 || key.back() != '=') return false;
  for (size_t i = 0; i < 42; ++i)
    if (!isAsciiAlnum(key[i]) && key[i] != '+' && key[i] != '/') return false;
  if (std::string_view("AEIMQUYcgkosw048").find(key[42]) == std::string_view::npos) return false;
  const auto bytes = text::decodeBase64(key);
  return bytes && bytes->size() == 32;
}

bool VPNProtocolFactory::isNonBlankString_(const models::Json& value) {
  return value.is_string() && !text::isBlank(value.get_ref<const std::string&>());
}

bool VPNProtocolFactory::isValidUuid_(const std::string& raw) {
  // 32 hex digits, bare or grouped 8-4-4-4-12.
  const std::string id = text::trim(raw);
  if (id.size() == 32) return std::all_of(id.begin(), id.end(), isHexDigitChar);
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !isHexDigitChar(id[i])) return false;
  }
  return true;
}

bool VPNProtocolFactory::isValidUuidValue_(const models::Json& value) {
  return value.is_string() && isValidUuid_(value.get<std::string>());
}

bool VPNProtocolFactory::hasCredentialSeparator_(const std::string& s) {
  const size_t colon = s.find(':');
  return colon != std::string::npos && colon >= 1 && colon + 1 < s.size();
}

std::optional<std::string> VPNProtocolFactory::decodeFlexibleBase64_(const std::string& raw) {
  auto bytes = text::decodeBase64(text::trim(raw));
  if (!bytes || !text::isStrictUtf8(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace tolvan::vpn
