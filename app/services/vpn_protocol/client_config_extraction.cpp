// Picking the one configuration text an engine starts with from a service's
// artifacts: which entry, which artifact kinds in which order, how the text
// is decoded and checked, and the WireGuard address and OpenVPN MTU rewrites.

#include <algorithm>

#include "app/models/json_read.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "common/text/text_codec.h"
#include "common/vpn_protocol/config_lines.h"

namespace tolvan::vpn {

namespace {

namespace text = models::text;
using T = VPNProtocolType;

// Kinds accepted for hysteria, openconnect and pptp, whose text has no format check here beyond
// not being blank.
const std::vector<std::string> kLooseKinds{"client_url_txt",     "client_key_txt",   "client_yaml",
                                           "client_config_yaml", "credentials_json", "client_conf",
                                           "config_json",        "openvpn_log",      "return_txt"};

using config_lines::splitCommas;
using config_lines::splitLines;

// "Key = value" with blanks around, the key in any letter case: the text up to
// the value, and the value (which holds no line break). By hand: std::regex
// recurses once per character and overflows the stack on a long line.
std::optional<std::pair<std::string, std::string>> settingLine(const std::string& line,
                                                               std::string_view key) {
  size_t i = 0;
  while (i < line.size() && config_lines::isAsciiSpace(line[i])) ++i;
  // The length is compared first, so a line shorter than the key is refused at once.
  if (line.size() - i < key.size() ||
      models::json::toLower(line.substr(i, key.size())) != models::json::toLower(key)) {
    return std::nullopt;
  }
  i += key.size();
  while (i < line.size() && config_lines::isAsciiSpace(line[i])) ++i;
  // Only blanks may stand between the key and the equals sign, so a longer key that merely begins
  // with `key` does not match.
  if (i == line.size() || line[i] != '=') return std::nullopt;
  ++i;
  while (i < line.size() && config_lines::isAsciiSpace(line[i])) ++i;
  const std::string value = line.substr(i);
  if (value.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  // The first part keeps the blanks after the equals sign, so a caller can put a new value behind
  // it without changing the layout: "Address = x" splits into "Address = " and "x".
  return std::make_pair(line.substr(0, i), value);
}

}  // namespace

// None for a missing or blank input, for text that is not base64 and for bytes that are not strict
// UTF-8, so binary data is not passed on as a configuration. Encoded blanks come out as an empty
// string and not as none, which is why `getConfigForService` still tests for blank.
std::optional<std::string> VPNProtocolFactory::decodeBase64ToString(
    const std::optional<std::string>& raw) {
  if (isBlank_(raw)) return std::nullopt;
  const auto bytes = models::ProtocolArtifact::decodeBase64(*raw);
  if (!bytes || !text::isStrictUtf8(*bytes)) return std::nullopt;
  return text::trim(*bytes);
}

// The order of `kinds` is the order of preference. Each kind is looked up by itself, so an
// artifact that fails to decode or to validate does not hide a good one of a later kind.
std::optional<std::string> VPNProtocolFactory::firstValidDecodedArtefact_(
    const models::ServiceProtocol& entry, VPNProtocolType type,
    const std::vector<std::string>& kinds) {
  for (const std::string& kind : kinds) {
    auto decoded = decodeBase64ToString(entry.firstArtefactByKeys({kind}));
    if (isValidConfigForProtocol(type, decoded)) return decoded;
  }
  return std::nullopt;
}

// Collects the peer configurations still in base64: the numbered ones by rising number, then
// "peer_conf", then "client_conf". The caller takes the first that validates, so this order
// decides which peer is used.
std::vector<std::string> VPNProtocolFactory::orderedPeerConfigArtefacts_(
    const models::ServiceProtocol& entry) {
  const auto artefacts = entry.effectiveArtefacts();
  std::vector<std::tuple<std::int64_t, std::string, std::string>> numbered;
  for (const auto& [kind, value] : artefacts) {
    if (text::isBlank(value) || !models::isPeerKind(kind, "_conf", true)) continue;
    // Cuts the four characters of "peer" and the five of "_conf": "peer12_conf" has 11 characters,
    // so two are left and give 12.
    const auto number = models::json::parseDecimal(kind.substr(4, kind.size() - 9));
    if (number && *number > 0) numbered.emplace_back(*number, kind, value);
  }
  // Sorts by the parsed number, so peer 2 comes before peer 10, which a sort by name would
  // reverse. Equal numbers fall back to the kind and then the value, so the result does not depend
  // on the input order.
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::string> out;
  for (const auto& [number, kind, value] : numbered) out.push_back(value);
  for (const char* kind : {"peer_conf", "client_conf"}) {
    auto it = artefacts.find(kind);
    if (it != artefacts.end() && !text::isBlank(it->second)) out.push_back(it->second);
  }
  return out;
}

// Gets the decoded text of one entry, or none when no artifact fits the type. Most types name
// their kinds in order of preference and take the first that passes `isValidConfigForProtocol`. A
// type added to the enumeration needs a case here and in that check, or both end in their negative
// answer.
std::optional<std::string> VPNProtocolFactory::getConfigFromProtocol(
    const models::ServiceProtocol& entry, VPNProtocolType type) {
  switch (type) {
    case T::tolvan:
    case T::wireguard:
      // Both types read the same artifacts and differ in the check. Only WireGuard text has its
      // addresses rewritten, after it has passed.
      for (const std::string& base64 : orderedPeerConfigArtefacts_(entry)) {
        auto decoded = decodeBase64ToString(base64);
        if (isValidConfigForProtocol(type, decoded)) {
          return type == T::wireguard ? normalizeWireGuardAddresses(*decoded) : *decoded;
        }
      }
      return std::nullopt;
    case T::tolvanOrvix:
      return firstValidDecodedArtefact_(entry, type, {"config_json"});
    case T::socks5:
      return firstValidDecodedArtefact_(entry, type, {"return_txt", "client_url_txt"});
    case T::vlessXhttp:
      return firstValidDecodedArtefact_(entry, type,
                                        {"xhttp_client_url_txt", "vless_xhttp_client_url_txt"});
    case T::shadowsocks:
    case T::outlineVpn:
      return firstValidDecodedArtefact_(entry, type, {"client_key_txt", "return_txt"});
    case T::vless:
    case T::v2ray:
    case T::xray:
      return firstValidDecodedArtefact_(
          entry, type, {"client_url_txt", "return_txt", "client_key_txt", "config_json"});
    case T::openvpn:
      // An entry served by softether gives no text under the OpenVPN type, even if it holds a
      // usable profile. Such an entry is served through the softether case below.
      if (entry.effectiveServerImplementation() == "softether") return std::nullopt;
      return firstValidDecodedArtefact_(
          entry, type, {"client_ovpn", "client_conf", "openvpn_log", "return_txt"});
    case T::hysteria:
    case T::openconnect:
    case T::pptp:
      // Takes the decoded text without a validity check, so it may be empty; `getConfigForService`
      // passes over a blank result.
      return decodeBase64ToString(entry.firstArtefactByKeys(kLooseKinds));
    case T::lightway:
      return validatedLightwayConfig_(entry);
    case T::strongswan:
    case T::ikev2Ipsec:
      return validatedIkeV2Artifact_(entry);
    case T::softether:
      return validatedSoftEtherProfile_(entry);
    case T::trustTunnel:
      return firstValidDecodedArtefact_(entry, type,
                                        {"trusttunnel_config", "client_url_txt", "return_txt"});
  }
  return std::nullopt;
}

// Decides whether a decoded text can be used for the type. A missing text is never valid, so
// callers can hand over the result of a failed decoding as it is.
bool VPNProtocolFactory::isValidConfigForProtocol(VPNProtocolType type,
                                                  const std::optional<std::string>& config) {
  if (!config) return false;
  const std::string& s = *config;
  switch (type) {
    case T::tolvan:
      return isValidTolvanConfig(s);
    // Two forms are accepted, the envelope and the enrollment descriptor; either one is enough.
    case T::tolvanOrvix:
      return orvix::OrvixVPNProtocol::hasEnvelope(s) ||
             orvix::OrvixVPNProtocol::isEnrollmentDescriptor(s);
    case T::wireguard:
      return isValidWireGuardConfig(s);
    case T::socks5:
      return isValidSocksConfig_(s);
    case T::vlessXhttp:
    case T::shadowsocks:
    case T::outlineVpn:
    case T::vless:
    case T::v2ray:
    case T::xray:
      return isValidProxyConfig_(type, s);
    case T::openvpn:
    case T::softether:
      return isValidSafeOpenVpnProfile_(s);
    case T::hysteria:
    case T::openconnect:
    case T::pptp:
      return !text::isBlank(s);
    case T::lightway:
      // Lightway text is checked in `validatedLightwayConfig_`. Sending this type through
      // `firstValidDecodedArtefact_` would therefore find nothing.
      return false;
    case T::strongswan:
    case T::ikev2Ipsec:
      return isValidIkeV2CredentialsJson_(s);
    case T::trustTunnel:
      return trustTunnelConfigFromRaw(s).has_value();
  }
  return false;
}

// Softether is included because its text is an OpenVPN profile as well, checked by the same rule.
std::string VPNProtocolFactory::withMobileSafeMtu_(VPNProtocolType type,
                                                   const std::string& config) {
  return type == T::openvpn || type == T::softether ? applyMobileSafeOpenVpnMtu(config) : config;
}

// Finds the text to start an engine with: the first entry of the matching type whose text is not
// blank. An entry without a usable text does not end the search, so a later one of the same type
// can still serve.
std::optional<std::string> VPNProtocolFactory::getConfigForService(
    const models::ActiveService& service, VPNProtocolType type) {
  // Comes before any search, so a protocol the service does not allow gives none even when its
  // artifacts are present.
  if (!service.allowsVpnProtocol(backendName(type))) return std::nullopt;
  if (type == T::wireguard) {
    for (const models::ServiceProtocol& entry : service.protocols) {
      if (typeFromServiceProtocol(entry) != T::wireguard) continue;
      auto config = getConfigFromProtocol(entry, T::wireguard);
      if (!isBlank_(config)) return config;
    }
    // WireGuard has a branch of its own for this fallback: when no entry gave a text, the
    // configuration stored on the service itself is tried. It must pass the same check and gets
    // the same address rewrite as one from an entry.
    auto legacy = decodeBase64ToString(service.configBase64);
    if (legacy && isValidWireGuardConfig(legacy)) return normalizeWireGuardAddresses(*legacy);
    return std::nullopt;
  }
  // The VLESS-XHTTP links travel among the VLESS entry's artifacts.
  const VPNProtocolType entryType = type == T::vlessXhttp ? T::vless : type;
  for (const models::ServiceProtocol& entry : service.protocols) {
    if (typeFromServiceProtocol(entry) != entryType) continue;
    auto config = getConfigFromProtocol(entry, type);
    if (!isBlank_(config))
      return type == T::vlessXhttp ? *config : withMobileSafeMtu_(type, *config);
  }
  return std::nullopt;
}

// Gives bare interface addresses a prefix length and adds an IPv6 route to peers that list none.
// Other lines pass unchanged, and the result is joined with line feeds, with none added at the
// end.
std::string VPNProtocolFactory::normalizeWireGuardAddresses(const std::string& config) {
  std::vector<std::string> lines = splitLines(config);
  std::string section;
  for (std::string& line : lines) {
    const std::string trimmed = text::trim(line);
    if (!trimmed.empty() && trimmed[0] == '[') {
      // The header is lowered for comparison only; the line keeps its spelling. Lines before the
      // first header belong to no section and are left alone.
      section = models::json::toLower(trimmed);
      continue;
    }
    if (const auto m = section == "[interface]" ? settingLine(line, "Address") : std::nullopt) {
      std::vector<std::string> items = splitCommas(m->second);
      bool changed = false;
      for (std::string& item : items) {
        // A family of 0 leaves the item as it is. Otherwise the added prefix covers exactly one
        // address, 128 bits for IPv6 and 32 for IPv4.
        if (const int family = config_lines::addressFamily(item)) {
          item += family == 6 ? "/128" : "/32";
          changed = true;
        }
      }
      // The line is rebuilt only if an item changed, because joining with ", " would otherwise
      // alter the spacing of a list that needed nothing.
      if (changed) {
        std::string joined;
        for (size_t i = 0; i < items.size(); ++i) joined += (i ? ", " : "") + items[i];
        line = m->first + joined;
      }
    } else if (const auto a =
                   section == "[peer]" ? settingLine(line, "AllowedIPs") : std::nullopt) {
      const auto items = splitCommas(a->second);
      const bool hasV6 = std::any_of(items.begin(), items.end(), [](const std::string& i) {
        return i.find(':') != std::string::npos;
      });
      if (!hasV6) line += ", ::/0";
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Adds "tun-mtu 1300" and "mssfix 1300" where the profile does not set them. A value the profile
// sets wins, whatever it is: with "mssfix 1400" present, only the tun-mtu line is added.
std::string VPNProtocolFactory::applyMobileSafeOpenVpnMtu(const std::string& profile) {
  bool hasTunMtu = false;
  bool hasMssfix = false;
  std::optional<std::string> block;
  for (const std::string& raw : splitLines(profile)) {
    const std::string line = text::trim(raw);
    if (line.empty()) continue;
    if (block) {
      // Inside an inline block such as a certificate, only the matching closing tag counts. Its
      // content is data, and a line in it must not be taken for a directive.
      if (line == "</" + *block + ">") block.reset();
      continue;
    }
    if (line.size() >= 2 && line.front() == '<' && line.back() == '>' && line.rfind("</", 0) != 0) {
      block = text::trim(line.substr(1, line.size() - 2));
      continue;
    }
    if (line[0] == '#' || line[0] == ';') continue;
    // Compares the whole first word, so "tun-mtu 1500" counts as set while "tun-mtu-extra 32" does
    // not. A directive without arguments has no blank to stop at, and the whole line is taken.
    const std::string directive =
        models::json::toLower(line.substr(0, line.find_first_of(" \t\v\f\r")));
    hasTunMtu = hasTunMtu || directive == "tun-mtu";
    hasMssfix = hasMssfix || directive == "mssfix";
  }
  // With both set, the profile goes back untouched, without even a line feed added.
  if (hasTunMtu && hasMssfix) return profile;
  std::string out = profile;
  // Without this line feed, the first added directive would run into the last line of a profile
  // that does not end in one.
  if (out.empty() || out.back() != '\n') out += '\n';
  std::vector<std::string> missing;
  if (!hasTunMtu) missing.push_back("tun-mtu 1300");
  if (!hasMssfix) missing.push_back("mssfix 1300");
  for (size_t i = 0; i < missing.size(); ++i) out += (i ? "\n" : "") + missing[i];
  return out + "\n";
}

}  // namespace tolvan::vpn
