// The checks of the proxy protocols that the Xray engine runs: share links
// (vless, vmess, trojan, ss) and full Xray JSON configurations, and the
// SOCKS settings text or link. A share link passes the client's own check
// and, as well, the share-link parser's reading of it must describe the same
// kind of server.

#include <set>

#include "app/models/json_read.h"
#include "app/services/vpn_protocol/proxy_uri.h"
#include "app/services/vpn_protocol/share_link_parser.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "common/json/json_decode.h"
#include "common/text/text_codec.h"
#include "common/vpn_protocol/config_lines.h"
#include "common/vpn_protocol/xray_document.h"

namespace tolvan::vpn {

namespace {

namespace text = models::text;
using models::Json;
using T = VPNProtocolType;

const std::set<std::string>& outboundProtocols(VPNProtocolType type) {
  static const std::set<std::string> none;
  static const std::set<std::string> vless{"vless"};
  static const std::set<std::string> xray{"vmess", "vless", "trojan"};
  static const std::set<std::string> shadowsocks{"shadowsocks"};
  switch (type) {
    case T::vless:
    case T::vlessXhttp:
      return vless;
    case T::v2ray:
    case T::xray:
      return xray;
    case T::shadowsocks:
    case T::outlineVpn:
      return shadowsocks;
    default:
      return none;
  }
}

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.rfind(prefix, 0) == 0;
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The first element of a non-empty array member, when it is an object.
const Json* firstObject(const Json& object, const char* key) {
  const Json* array = member(object, key);
  if (array == nullptr || !array->is_array() || array->empty() || !(*array)[0].is_object()) {
    return nullptr;
  }
  return &(*array)[0];
}

// The share-link parser's configuration, or none when it cannot read the link.
std::optional<std::string> parsedShareLink(const std::string& link) {
  try {
    return ShareLinkParser::fullConfigText(link);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool hasHostAndPort(const ParsedUri& uri) {
  return VPNProtocolFactory::isValidHost_(uri.host) && uri.port && *uri.port >= 1 &&
         *uri.port <= 65535;
}

}  // namespace

bool VPNProtocolFactory::hasProxyUriAuthority_(const ParsedUri& uri) {
  return !text::trim(uri.userInfo).empty() && hasHostAndPort(uri);
}

bool VPNProtocolFactory::isValidShadowsocksCredentials_(const std::string& userInfo) {
  const std::string trimmed = text::trim(userInfo);
  if (trimmed.empty()) return false;
  const auto decoded = decodeFlexibleBase64_(trimmed);
  return decoded && hasCredentialSeparator_(*decoded);
}

bool VPNProtocolFactory::isValidShadowsocksUri_(const std::string& s) {
  const auto uri = parseUri(s);
  return uri && startsWith(s, "ss://") && hasHostAndPort(*uri) &&
         isValidShadowsocksCredentials_(uri->userInfo);
}

bool VPNProtocolFactory::isValidVmessUri_(const std::string& s) {
  static const std::set<std::string> networks{"tcp",  "kcp",  "ws",   "h2",
                                              "http", "quic", "grpc", "xhttp"};
  if (!startsWith(s, "vmess://")) return false;
  const auto body = decodeFlexibleBase64_(s.substr(8));
  if (!body) return false;
  const Json object = ::orvix::json::Decode<Json>(*body);
  if (object.is_discarded() || !object.is_object()) return false;
  const Json* address = member(object, "add");
  const Json* id = member(object, "id");
  const Json* net = member(object, "net");
  return address && isValidHostValue_(*address) && validPortValue_(member(object, "port")) && id &&
         isValidUuidValue_(*id) && net && net->is_string() &&
         networks.count(net->get<std::string>()) != 0;
}

bool VPNProtocolFactory::isValidProxyOutbound_(const std::string& protocol, const Json& outbound) {
  const Json* settings = member(outbound, "settings");
  if (settings == nullptr || !settings->is_object()) return false;
  if (protocol == "vless" || protocol == "vmess") {
    const Json* server = firstObject(*settings, "vnext");
    if (server == nullptr) return false;
    const Json* address = member(*server, "address");
    const Json* user = firstObject(*server, "users");
    const Json* id = user ? member(*user, "id") : nullptr;
    return address && isValidHostValue_(*address) && validPortValue_(member(*server, "port")) &&
           id && isValidUuidValue_(*id);
  }
  const Json* server = firstObject(*settings, "servers");
  if (server == nullptr) return false;
  const Json* address = member(*server, "address");
  const Json* password = member(*server, "password");
  if (!address || !isValidHostValue_(*address) || !validPortValue_(member(*server, "port")) ||
      !password || !isNonBlankString_(*password)) {
    return false;
  }
  if (protocol != "shadowsocks") return true;
  const Json* method = member(*server, "method");
  return method && isNonBlankString_(*method);
}

bool VPNProtocolFactory::isValidProxyJson_(VPNProtocolType type, const std::string& s) {
  const Json config = ::orvix::json::Decode<Json>(s);
  if (config.is_discarded() || xray::documentRefusal(config)) return false;
  const Json* outbounds = member(config, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) return false;
  const auto& accepted = outboundProtocols(type);
  for (const Json& outbound : *outbounds) {
    if (!outbound.is_object()) continue;
    const Json* protocol = member(outbound, "protocol");
    if (protocol == nullptr || !protocol->is_string()) continue;
    const std::string& name = protocol->get_ref<const std::string&>();
    if (accepted.count(name) && isValidProxyOutbound_(name, outbound)) return true;
  }
  return false;
}

bool VPNProtocolFactory::nativeProxyParserAccepts_(VPNProtocolType type, const std::string& s) {
  const auto config = parsedShareLink(s);
  return config && isValidProxyJson_(type, *config);
}

bool VPNProtocolFactory::isValidProxyConfig_(VPNProtocolType type,
                                             const std::optional<std::string>& raw) {
  if (isBlank_(raw)) return false;
  const std::string s = text::trim(*raw);
  if (s[0] == '{') return isValidProxyJson_(type, s);
  const auto uri = parseUri(s);
  if (!uri) return false;
  bool linkOk = false;
  switch (type) {
    case T::vless:
    case T::vlessXhttp:
      linkOk =
          startsWith(s, "vless://") && hasProxyUriAuthority_(*uri) && isValidUuid_(uri->userInfo);
      break;
    case T::v2ray:
    case T::xray:
      if (startsWith(s, "vmess://")) {
        linkOk = isValidVmessUri_(s);
      } else if (startsWith(s, "vless://") || startsWith(s, "trojan://")) {
        linkOk = hasProxyUriAuthority_(*uri) &&
                 (!startsWith(s, "vless://") || isValidUuid_(uri->userInfo));
      }
      break;
    case T::shadowsocks:
    case T::outlineVpn:
      linkOk = startsWith(s, "ss://") && isValidShadowsocksUri_(s);
      break;
    default:
      return false;
  }
  return linkOk && nativeProxyParserAccepts_(type, s);
}

bool VPNProtocolFactory::isValidSocksConfig_(const std::optional<std::string>& raw) {
  if (isBlank_(raw)) return false;
  const std::string s = text::trim(*raw);
  if (startsWith(s, "socks://")) {
    const auto uri = parseUri(s);
    if (!uri || !hasHostAndPort(*uri)) return false;
    if (!uri->userInfo.empty()) {
      const auto decoded = decodeFlexibleBase64_(uri->userInfo);
      if (!decoded || !hasCredentialSeparator_(*decoded)) return false;
    }
    return parsedShareLink(s).has_value();
  }
  std::map<std::string, std::string> settings;
  for (std::string line : config_lines::splitLines(s)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq < 1 || eq + 1 == line.size()) continue;
    settings[models::json::toLower(text::trim(line.substr(0, eq)))] =
        text::trim(line.substr(eq + 1));
  }
  std::optional<std::string> host;
  for (const char* key : {"proxyipaddress", "host", "server", "ip"}) {
    if (const auto it = settings.find(key); it != settings.end()) {
      host = it->second;
      break;
    }
  }
  const auto port = settings.find("port");
  if (!host || !isValidHost_(host) || port == settings.end()) return false;
  const Json portText = port->second;
  return validPortValue_(&portText);
}

}  // namespace tolvan::vpn
