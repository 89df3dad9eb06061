// The checks every configuration validator shares: blank texts, host names,
// endpoints, networks, keys, UUIDs, ports and the lenient decoders.

#include <algorithm>
#include <string_view>

#include "app/models/config_lines.h"
#include "app/models/json_read.h"
#include "app/models/text_codec.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"

namespace tolvan::vpn {

namespace {

namespace text = models::text;
using config_lines::addressFamily;
using config_lines::splitCommas;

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
  std::string s = text::trim(raw);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.erase(0, 2);
  }
  if (s.empty()) return std::nullopt;
  // Magnitudes up to 2^63, so that INT64_MIN parses too.
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(INT64_MAX) + 1;
  std::uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (value > (kLimit - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  if (!negative && value == kLimit) return std::nullopt;
  if (negative) return value == kLimit ? INT64_MIN : -static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value);
}

bool VPNProtocolFactory::isPortText_(const std::string& s) {
  const auto port = lenientInt_(s);
  return port && *port >= 1 && *port <= 65535;
}

namespace {

bool isAsciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isHexDigitChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One DNS label: 1 to 63 letters, digits and inner dashes.
bool isHostLabel(std::string_view part) {
  if (part.empty() || part.size() > 63 || !isAsciiAlnum(part.front()) || !isAsciiAlnum(part.back()))
    return false;
  for (const char c : part)
    if (!isAsciiAlnum(c) && c != '-') return false;
  return true;
}

}  // namespace

bool VPNProtocolFactory::isValidHost_(const std::optional<std::string>& raw) {
  if (isBlank_(raw)) return false;
  std::string host = text::trim(*raw);
  if (addressFamily(host) != 0) return true;
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    const std::string part =
        host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!isHostLabel(part)) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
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
