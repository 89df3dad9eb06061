// The WireGuard-family checks: the shared host, endpoint, network and key
// checks, the WireGuard configuration, and the tolvan (AmneziaWG-based)
// configuration with its obfuscation keys.
//
// Both configurations go to an engine that runs with full network rights, so
// only the keys the engines need are accepted: a wg-quick style hook
// (PostUp, PreDown, ...) or SaveConfig would let the text run commands or
// write files, and any other unknown key is refused with its name.

#include <map>
#include <regex>
#include <set>

#include "app/models/json_read.h"
#include "app/models/text_codec.h"
#include "app/services/vpn_protocol/config_lines.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"

namespace tolvan::vpn {

namespace {

using Settings = std::map<std::string, std::string>;
namespace text = models::text;

struct IniConfig {
  Settings interface;
  std::vector<Settings> peers;
  std::optional<std::string> refusal;
};

const std::set<std::string>& wireGuardInterfaceKeys() {
  static const std::set<std::string> keys{"privatekey", "address",    "dns",
                                          "mtu",        "listenport", "publickey"};
  return keys;
}
const std::set<std::string>& peerKeys() {
  static const std::set<std::string> keys{"publickey", "presharedkey", "allowedips", "endpoint",
                                          "persistentkeepalive"};
  return keys;
}
const std::set<std::string>& tolvanInterfaceKeys() {
  static const std::set<std::string> keys = [] {
    std::set<std::string> k = wireGuardInterfaceKeys();
    for (const char* extra : {"headerprotectionkey",
                              "s1",
                              "s2",
                              "s3",
                              "s4",
                              "h1",
                              "h2",
                              "h3",
                              "h4",
                              "jc",
                              "jmin",
                              "jmax",
                              "rekeyaftertime",
                              "rekeytimeout",
                              "rejectaftertime",
                              "keepalivetimeout",
                              "maxhandshakeattempts",
                              "contentpaddingaddition",
                              "randomtrailers",
                              "disablecookies",
                              "i1",
                              "i2",
                              "i3",
                              "i4",
                              "i5"}) {
      k.insert(extra);
    }
    return k;
  }();
  return keys;
}

bool isHookKey(const std::string& key) {
  return key == "preup" || key == "postup" || key == "predown" || key == "postdown";
}

std::string refusalFor(const std::string& rawKey, const std::string& key, const char* family) {
  if (isHookKey(key)) {
    return rawKey + " is not allowed in a " + family + " configuration: it would run a command";
  }
  if (key == "saveconfig") {
    return rawKey + " is not allowed in a " + family + " configuration: it would write files";
  }
  return rawKey + " is not a known " + family + " configuration key";
}

using config_lines::addressFamily;
using config_lines::splitCommas;
using config_lines::trimmedLines;

// The WireGuard reader. `interfaceKeys` are the [Interface] keys the engine
// accepts; the tolvan engine also refuses its retired keys wherever they stand.
IniConfig readIni(const std::string& source, const std::set<std::string>& interfaceKeys,
                  const char* family, bool refuseTolvanRetiredKeys) {
  static const std::regex header("^\\[([^\\]]+)\\]$");
  IniConfig config;
  std::string section;
  Settings* peer = nullptr;
  for (const std::string& line : trimmedLines(source)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    std::smatch m;
    if (std::regex_match(line, m, header)) {
      section = models::json::toLower(text::trim(m[1].str()));
      if (section == "peer") {
        config.peers.emplace_back();
        peer = &config.peers.back();
      } else {
        peer = nullptr;
      }
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq < 1) continue;
    const std::string rawKey = text::trim(line.substr(0, eq));
    const std::string key = models::json::toLower(rawKey);
    const std::string value = text::trim(line.substr(eq + 1));
    if (value.empty()) continue;
    if (refuseTolvanRetiredKeys && (key == "j1" || key == "j2" || key == "j3" || key == "itime")) {
      config.refusal = rawKey + " is not supported in a tolvan configuration";
      return config;
    }
    const std::set<std::string>& allowed = section == "peer" ? peerKeys() : interfaceKeys;
    if (!allowed.count(key)) {
      config.refusal = refusalFor(rawKey, key, family);
      return config;
    }
    if (section == "interface") {
      config.interface[key] = value;
    } else if (section == "peer" && peer != nullptr) {
      (*peer)[key] = value;
    }
  }
  return config;
}

std::optional<std::string> get(const Settings& settings, const char* key) {
  auto it = settings.find(key);
  return it == settings.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// The platform's lenient integer: blanks around, an optional sign, decimal
// digits or "0x" and hexadecimal digits, within 64 bits.
std::optional<std::int64_t> lenientInt(const std::string& raw) {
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

bool isPortText(const std::string& s) {
  const auto port = lenientInt(s);
  return port && *port >= 1 && *port <= 65535;
}

struct HeaderRange {
  std::int64_t start;
  std::int64_t end;
};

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

bool VPNProtocolFactory::isValidHost_(const std::optional<std::string>& raw) {
  static const std::regex label("^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$");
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
    if (!std::regex_match(part, label)) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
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
  return isValidHost_(host) && isPortText(port);
}

bool VPNProtocolFactory::isValidNetwork_(const std::string& s) {
  const size_t i = s.rfind('/');
  if (i == std::string::npos || i == 0 || i + 1 == s.size()) return false;
  const int family = addressFamily(s.substr(0, i));
  if (family == 0) return false;
  const auto prefix = lenientInt(s.substr(i + 1));
  return prefix && *prefix >= 0 && *prefix <= (family == 4 ? 32 : 128);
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
  static const std::regex canonical("^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=$");
  const std::string key = text::trim(raw);
  if (!std::regex_match(key, canonical)) return false;
  const auto bytes = text::decodeBase64(key);
  return bytes && bytes->size() == 32;
}

bool VPNProtocolFactory::passesWireGuardRules_(
    const std::map<std::string, std::string>& interface,
    const std::vector<std::map<std::string, std::string>>& peers) {
  if (!isValidWireGuardKey_(get(interface, "privatekey"))) return false;
  if (!isValidInterfaceAddressList_(get(interface, "address"))) return false;
  if (auto pub = get(interface, "publickey"); pub && !isValidWireGuardKey_(pub)) return false;
  if (peers.empty()) return false;
  for (const Settings& peer : peers) {
    if (!isValidWireGuardKey_(get(peer, "publickey"))) return false;
    const auto allowed = get(peer, "allowedips");
    if (isBlank_(allowed)) return false;
    for (const std::string& item : splitCommas(*allowed)) {
      if (!isValidNetwork_(item)) return false;
    }
    if (!isValidEndpoint_(get(peer, "endpoint"))) return false;
    if (auto psk = get(peer, "presharedkey"); psk && !isValidWireGuardKey_(psk)) return false;
  }
  return true;
}

std::optional<std::string> VPNProtocolFactory::wireGuardConfigRefusal(
    const std::optional<std::string>& raw) {
  const std::string invalid = "not a valid WireGuard configuration";
  if (isBlank_(raw)) return invalid;
  const IniConfig config = readIni(*raw, wireGuardInterfaceKeys(), "WireGuard", false);
  if (config.refusal) return config.refusal;
  if (!passesWireGuardRules_(config.interface, config.peers)) return invalid;
  return std::nullopt;
}

bool VPNProtocolFactory::isValidWireGuardConfig(const std::optional<std::string>& text) {
  return !wireGuardConfigRefusal(text);
}

std::optional<std::int64_t> VPNProtocolFactory::parseUnsigned_(const std::string& raw,
                                                               std::int64_t max) {
  static const std::regex digits("^\\d+$");
  const std::string s = text::trim(raw);
  if (!std::regex_match(s, digits)) return std::nullopt;
  std::int64_t value = 0;
  for (char c : s) {
    if (value > (max - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool VPNProtocolFactory::isValidCpsPacket_(const std::string& raw) {
  static const std::regex tag("<[^>]*>");
  static const std::regex allowed("^<(?:b 0x[0-9a-fA-F]+|r \\d{1,4}|rc \\d{1,4}|rd \\d{1,4}|t)>$");
  const std::string s = text::trim(raw);
  if (s.empty()) return false;
  size_t tags = 0;
  std::string rest;
  size_t last = 0;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), tag); it != std::sregex_iterator();
       ++it) {
    ++tags;
    rest += s.substr(last, static_cast<size_t>(it->position()) - last);
    last = static_cast<size_t>(it->position() + it->length());
    if (!std::regex_match(it->str(), allowed)) return false;
  }
  rest += s.substr(last);
  return tags > 0 && text::trim(rest).empty();
}

std::optional<std::string> VPNProtocolFactory::tolvanConfigRefusal(
    const std::optional<std::string>& raw) {
  const std::string invalid = "not a valid tolvan configuration";
  if (isBlank_(raw)) return invalid;
  const IniConfig config = readIni(*raw, tolvanInterfaceKeys(), "tolvan", true);
  if (config.refusal) return config.refusal;
  // The WireGuard rules, over the keys the tolvan engine accepts.
  if (!passesWireGuardRules_(config.interface, config.peers)) return invalid;
  const Settings& in = config.interface;
  Settings peer;
  for (const Settings& p : config.peers) {
    for (const auto& [k, v] : p) peer[k] = v;
  }
  auto parseRange = [](const std::string& value) -> std::optional<HeaderRange> {
    static const std::regex range("^(\\d+)\\s*-\\s*(\\d+)$");
    constexpr std::int64_t kMax = 4'294'967'295;
    const std::string s = text::trim(value);
    if (auto n = parseUnsigned_(s, kMax)) return HeaderRange{*n, *n};
    std::smatch m;
    if (!std::regex_match(s, m, range)) return std::nullopt;
    const auto first = parseUnsigned_(m[1].str(), kMax);
    const auto second = parseUnsigned_(m[2].str(), kMax);
    if (!first || !second || *second < *first) return std::nullopt;
    return HeaderRange{*first, *second};
  };
  auto smallRange = [&](const std::optional<std::string>& value) {
    if (!value) return true;
    const auto r = parseRange(*value);
    return r && r->end <= 65535;
  };
  if (!isWireGuardKey_(get(in, "headerprotectionkey").value_or(""))) return invalid;
  for (const char* key : {"s1", "s2", "s3", "s4", "h1", "h2", "h3", "h4"}) {
    if (!get(in, key)) return invalid;
  }
  const auto jmin = get(in, "jmin");
  const auto jmax = get(in, "jmax");
  if (jmin.has_value() != jmax.has_value()) return invalid;
  if (jmin) {
    const auto low = parseUnsigned_(*jmin, 65535);
    const auto high = parseUnsigned_(*jmax, 65535);
    if (!low || !high || *high < *low) return invalid;
  }
  if (auto jc = get(in, "jc"); jc && !parseUnsigned_(*jc, 65535)) return invalid;
  std::set<std::int64_t> paddedSizes;
  const std::pair<const char*, int> sizes[] = {{"s1", 148}, {"s2", 92}, {"s3", 64}, {"s4", 32}};
  for (const auto& [key, base] : sizes) {
    const auto value = parseUnsigned_(*get(in, key), 65535);
    if (!value || *value < 12) return invalid;
    if (!paddedSizes.insert(*value + base).second) return invalid;
  }
  std::vector<HeaderRange> ranges;
  for (const char* key : {"h1", "h2", "h3", "h4"}) {
    const auto r = parseRange(*get(in, key));
    if (!r) return invalid;
    for (const HeaderRange& e : ranges) {
      if (r->start <= e.end && r->end >= e.start) return invalid;
    }
    ranges.push_back(*r);
  }
  for (const char* key : {"rekeyaftertime", "rekeytimeout", "rejectaftertime", "keepalivetimeout",
                          "maxhandshakeattempts", "contentpaddingaddition"}) {
    if (!smallRange(get(in, key))) return invalid;
  }
  for (const char* key : {"randomtrailers", "disablecookies"}) {
    if (auto v = get(in, key)) {
      const std::string lower = models::json::toLower(*v);
      if (lower != "on" && lower != "off" && lower != "true" && lower != "false") return invalid;
    }
  }
  for (const char* key : {"i1", "i2", "i3", "i4", "i5"}) {
    if (auto v = get(in, key); v && !isValidCpsPacket_(*v)) return invalid;
  }
  if (!smallRange(get(peer, "persistentkeepalive"))) return invalid;
  return std::nullopt;
}

bool VPNProtocolFactory::isValidTolvanConfig(const std::optional<std::string>& text) {
  return !tolvanConfigRefusal(text);
}

}  // namespace tolvan::vpn
