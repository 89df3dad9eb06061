// The WireGuard-family checks: the WireGuard configuration, and the tolvan
// (AmneziaWG-based) configuration with its obfuscation keys.
//
// Both configurations go to an engine that runs with full network rights, so
// only the keys the engines need are accepted: a wg-quick style hook
// (PostUp, PreDown, ...) or SaveConfig would let the text run commands or
// write files, and any other unknown key is refused with its name.

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "app/models/json_read.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "common/text/text_codec.h"
#include "common/vpn_protocol/config_lines.h"
#include "common/vpn_protocol/wireguard_config.h"

namespace tolvan::vpn {

namespace {

using Settings = std::map<std::string, std::string>;
namespace text = models::text;

struct IniConfig {
  Settings interface;
  std::vector<Settings> peers;
  std::optional<std::string> refusal;
};

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One packet tag: "<b 0x" and hexadecimal digits, "<r ", "<rc " or "<rd " and
// one to four digits, or "<t>".
bool isCpsTag(std::string_view tag) {
  const std::string_view inner = tag.substr(1, tag.size() - 2);
  if (inner == "t") return true;
  if (inner.rfind("b 0x", 0) == 0) {
    const std::string_view hex = inner.substr(4);
    return !hex.empty() && std::all_of(hex.begin(), hex.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
  }
  for (std::string_view prefix : {"r ", "rc ", "rd "}) {
    if (inner.rfind(prefix, 0) == 0) {
      const std::string_view digits = inner.substr(prefix.size());
      return digits.size() <= 4 && allDigits(digits);
    }
  }
  return false;
}

// The settings as the service reads them; the tolvan engine's retired keys are refused wherever
// they stand.
IniConfig readIni(const std::string& source, wireguard::Family family) {
  IniConfig config;
  const wireguard::Reading reading = wireguard::read(source, family);
  if (reading.error) {
    config.refusal = reading.error;
    return config;
  }
  for (const wireguard::Section& section : reading.sections) {
    for (const wireguard::Setting& setting : section.settings) {
      const std::string& key = setting.key;
      if (family == wireguard::Family::tolvan &&
          (key == "j1" || key == "j2" || key == "j3" || key == "itime")) {
        config.refusal = setting.shown + " is not supported in a tolvan configuration";
        return config;
      }
    }
    if (section.peer) {
      config.peers.push_back(wireguard::merged(section));
    } else {
      for (const auto& [key, value] : wireguard::merged(section)) config.interface[key] = value;
    }
  }
  return config;
}

std::optional<std::string> get(const Settings& settings, const char* key) {
  auto it = settings.find(key);
  return it == settings.end() ? std::nullopt : std::optional<std::string>(it->second);
}

struct HeaderRange {
  std::int64_t start;
  std::int64_t end;
};

}  // namespace

bool VPNProtocolFactory::passesWireGuardRules_(
    const std::map<std::string, std::string>& interface,
    const std::vector<std::map<std::string, std::string>>& peers) {
  if (!isValidWireGuardKey_(get(interface, "privatekey"))) return false;
  if (!isValidInterfaceAddressList_(get(interface, "address"))) return false;
  if (auto pub = get(interface, "publickey"); pub && !isValidWireGuardKey_(pub)) return false;
  if (peers.empty()) return false;
  for (const Settings& peer : peers) {
    if (!isValidWireGuardKey_(get(peer, "publickey"))) return false;
    if (!isValidNetworkList_(get(peer, "allowedips"))) return false;
    if (!isValidEndpoint_(get(peer, "endpoint"))) return false;
    if (auto psk = get(peer, "presharedkey"); psk && !isValidWireGuardKey_(psk)) return false;
  }
  return true;
}

std::optional<std::string> VPNProtocolFactory::wireGuardConfigRefusal(
    const std::optional<std::string>& raw) {
  const std::string invalid = "not a valid WireGuard configuration";
  if (isBlank_(raw)) return invalid;
  const IniConfig config = readIni(*raw, wireguard::Family::wireGuard);
  if (config.refusal) return config.refusal;
  if (!passesWireGuardRules_(config.interface, config.peers)) return invalid;
  return std::nullopt;
}

bool VPNProtocolFactory::isValidWireGuardConfig(const std::optional<std::string>& text) {
  return !wireGuardConfigRefusal(text);
}

std::optional<std::int64_t> VPNProtocolFactory::parseUnsigned_(const std::string& raw,
                                                               std::int64_t max) {
  const std::string s = text::trim(raw);
  if (!allDigits(s)) return std::nullopt;
  std::int64_t value = 0;
  for (char c : s) {
    if (value > (max - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool VPNProtocolFactory::isValidCpsPacket_(const std::string& raw) {
  const std::string s = text::trim(raw);
  if (s.empty()) return false;
  size_t tags = 0;
  std::string rest;
  size_t last = 0;
  while (true) {
    const size_t open = s.find('<', last);
    const size_t close = open == std::string::npos ? open : s.find('>', open);
    if (close == std::string::npos) break;
    ++tags;
    rest += s.substr(last, open - last);
    if (!isCpsTag(std::string_view(s).substr(open, close - open + 1))) return false;
    last = close + 1;
  }
  rest += s.substr(last);
  return tags > 0 && text::trim(rest).empty();
}

std::optional<std::string> VPNProtocolFactory::tolvanConfigRefusal(
    const std::optional<std::string>& raw) {
  const std::string invalid = "not a valid tolvan configuration";
  if (isBlank_(raw)) return invalid;
  const IniConfig config = readIni(*raw, wireguard::Family::tolvan);
  if (config.refusal) return config.refusal;
  // The WireGuard rules, over the keys the tolvan engine accepts.
  if (!passesWireGuardRules_(config.interface, config.peers)) return invalid;
  const Settings& in = config.interface;
  Settings peer;
  for (const Settings& p : config.peers) {
    for (const auto& [k, v] : p) peer[k] = v;
  }
  auto parseRange = [](const std::string& value) -> std::optional<HeaderRange> {
    constexpr std::int64_t kMax = 4'294'967'295;
    const std::string s = text::trim(value);
    if (auto n = parseUnsigned_(s, kMax)) return HeaderRange{*n, *n};
    // "low - high", blanks around the hyphen allowed.
    const size_t dash = s.find('-');
    if (dash == std::string::npos) return std::nullopt;
    size_t lowEnd = dash;
    while (lowEnd > 0 && config_lines::isAsciiSpace(s[lowEnd - 1])) --lowEnd;
    size_t highStart = dash + 1;
    while (highStart < s.size() && config_lines::isAsciiSpace(s[highStart])) ++highStart;
    const std::string low = s.substr(0, lowEnd);
    const std::string high = s.substr(highStart);
    if (!allDigits(low) || !allDigits(high)) return std::nullopt;
    const auto first = parseUnsigned_(low, kMax);
    const auto second = parseUnsigned_(high, kMax);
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
