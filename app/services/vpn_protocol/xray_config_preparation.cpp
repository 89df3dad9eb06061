// Turning a service's Xray-family configuration (a full Xray document, a
// share link, or SOCKS key=value lines) into the document the service hands
// to Xray, with the service's resolvers, an xhttp connection limit and
// certificate checks left on.

#include <QDebug>

#include "app/models/json_read.h"
#include "app/services/vpn_protocol/share_link_parser.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "app/services/vpn_protocol/windows_vpn_protocol.h"
#include "common/json/json_decode.h"
#include "common/text/text_codec.h"
#include "common/vpn_protocol/config_lines.h"

namespace tolvan::vpn {

namespace {

using models::Json;
namespace json = models::json;

std::optional<Json> decodeObject(const std::string& text) {
  try {
    Json value = ::orvix::json::DecodeOrThrow<Json>(text);
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

Json dnsBlock() {
  return Json{{"servers", VPNProtocolFactory::fallbackXrayDnsServers()}};
}

Json defaultSocksInbound() {
  return Json{{"tag", "socks"},
              {"port", 10808},
              {"listen", "127.0.0.1"},
              {"protocol", "socks"},
              {"settings", {{"auth", "noauth"}, {"udp", true}}}};
}

bool startsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

std::vector<std::string> VPNProtocolFactory::fallbackXrayDnsServers() {
  if (!serviceDnsServers.empty()) return serviceDnsServers;
  return {"8.8.8.8", "9.9.9.9", "77.88.8.8", "1.1.1.1"};
}

std::vector<std::string> VPNProtocolFactory::socksTcpDnsServers() {
  std::vector<std::string> out;
  for (const std::string& server : fallbackXrayDnsServers()) out.push_back("tcp://" + server);
  return out;
}

std::vector<std::string> VPNProtocolFactory::ipv4DnsServers(
    const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  for (const std::string& server : servers) {
    if (config_lines::addressFamily(server) == 4) out.push_back(server);
  }
  return out;
}

std::string VPNProtocolFactory::applyFallbackXrayDns(const std::string& config) {
  auto document = decodeObject(config);
  if (!document) return config;
  (*document)["dns"] = dnsBlock();
  return document->dump();
}

std::string VPNProtocolFactory::applyXhttpXmuxLimit(const std::string& config) {
  auto document = decodeObject(config);
  if (!document) return config;
  Json* outbounds = &(*document)["outbounds"];
  if (!outbounds->is_array()) return config;
  bool changed = false;
  for (Json& outbound : *outbounds) {
    if (!outbound.is_object()) continue;
    auto stream = outbound.find("streamSettings");
    if (stream == outbound.end() || !stream->is_object()) continue;
    const Json* network = json::field(*stream, "network");
    if (network == nullptr || !network->is_string()) continue;
    const std::string name = json::toLower(json::trim(network->get<std::string>()));
    if (name != "xhttp" && name != "splithttp") continue;

    const char* key = stream->contains("xhttpSettings")       ? "xhttpSettings"
                      : stream->contains("splithttpSettings") ? "splithttpSettings"
                                                              : "xhttpSettings";
    const Json* current = json::field(*stream, key);
    Json settings = current != nullptr && current->is_object() ? *current : Json::object();
    const Json* xmux = json::field(settings, "xmux");
    if (xmux != nullptr && xmux->is_object() &&
        (xmux->contains("maxConnections") || xmux->contains("maxConcurrency"))) {
      continue;
    }
    Json limited = xmux != nullptr && xmux->is_object() ? *xmux : Json::object();
    limited["maxConnections"] = 3;
    settings["xmux"] = std::move(limited);
    (*stream)[key] = std::move(settings);
    changed = true;
  }
  return changed ? document->dump() : config;
}

std::string VPNProtocolFactory::pinInsecureTlsCerts(const std::string& config) {
  auto document = decodeObject(config);
  if (!document) return config;
  auto outbounds = document->find("outbounds");
  if (outbounds == document->end() || !outbounds->is_array()) return config;
  bool changed = false;
  for (Json& outbound : *outbounds) {
    if (!outbound.is_object()) continue;
    auto stream = outbound.find("streamSettings");
    if (stream == outbound.end() || !stream->is_object()) continue;
    if (json::strictText(*stream, "security") != "tls") continue;
    auto tls = stream->find("tlsSettings");
    if (tls == stream->end() || !tls->is_object()) continue;
    const Json* insecure = json::field(*tls, "allowInsecure");
    if (insecure == nullptr || !insecure->is_boolean() || !insecure->get<bool>()) continue;
    // Pinning what the network shows now would trust whoever sits on the
    // path: only a pin from the service itself may stand in for the checks.
    tls->erase("allowInsecure");
    changed = true;
  }
  return changed ? document->dump() : config;
}

std::optional<std::string> VPNProtocolFactory::socksXrayConfigFromKeyValue(
    const std::string& text) {
  std::map<std::string, std::string> values;
  for (const std::string& rawLine : config_lines::splitLines(text)) {
    const std::string line = models::text::trim(rawLine);
    const size_t eq = line.find('=');
    if (line.empty() || eq == std::string::npos || eq == 0 || eq + 1 == line.size()) continue;
    values[json::toLower(models::text::trim(line.substr(0, eq)))] =
        models::text::trim(line.substr(eq + 1));
  }
  auto first = [&](std::initializer_list<const char*> keys) -> std::optional<std::string> {
    for (const char* key : keys) {
      if (auto it = values.find(key); it != values.end()) return it->second;
    }
    return std::nullopt;
  };
  const auto host = first({"proxyipaddress", "host", "server", "ip"});
  const auto portText = first({"port"});
  const auto port = portText ? json::parseDecimal(*portText) : std::nullopt;
  if (!host || host->empty() || !port || *port < 1 || *port > 65535) return std::nullopt;
  const std::string user = first({"user", "username"}).value_or("");
  const std::string pass = first({"password", "pass"}).value_or("");

  Json server{{"address", *host}, {"port", *port}};
  if (!user.empty() && !pass.empty()) {
    server["users"] = Json::array({Json{{"user", user}, {"pass", pass}}});
  }
  auto plain = [](const char* tag, const char* protocol) {
    return Json{{"tag", tag}, {"protocol", protocol}, {"settings", Json::object()}};
  };
  Json config = Json::object();
  config["log"] = Json{{"loglevel", "warning"}};
  config["inbounds"] = Json::array(
      {Json{{"tag", "in_proxy"},
            {"port", 10808},
            {"protocol", "socks"},
            {"listen", "127.0.0.1"},
            {"settings", {{"auth", "noauth"}, {"udp", true}}},
            {"sniffing", {{"enabled", true}, {"destOverride", Json::array({"http", "tls"})}}}}});
  config["outbounds"] =
      Json::array({Json{{"tag", "proxy"},
                        {"protocol", "socks"},
                        {"settings", {{"servers", Json::array({std::move(server)})}}}},
                   plain("direct", "freedom"), plain("blackhole", "blackhole"),
                   Json{{"tag", "dns_out"}, {"protocol", "dns"}}});
  config["dns"] = Json{{"servers", socksTcpDnsServers()}, {"queryStrategy", "UseIPv4"}};
  config["routing"] = Json{{"domainStrategy", "AsIs"},
                           {"rules", Json::array({Json{{"type", "field"},
                                                       {"inboundTag", "in_proxy"},
                                                       {"network", "udp"},
                                                       {"port", 53},
                                                       {"outboundTag", "dns_out"}}})}};
  try {
    return config.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // a value that is not UTF-8
  }
}

std::string WindowsVPNProtocol::prepareXrayConfig(VPNProtocolType type, const std::string& raw) {
  const std::string config = models::text::trim(raw);
  if (type == VPNProtocolType::socks5 && !startsWith(config, "{")) {
    if (auto socks = VPNProtocolFactory::socksXrayConfigFromKeyValue(config)) return *socks;
  }
  if (startsWith(config, "{")) {
    auto document = decodeObject(config);
    if (!document) return config;
    const Json* inbounds = json::field(*document, "inbounds");
    if (inbounds != nullptr && !inbounds->is_null() && !inbounds->is_array()) return config;
    if (inbounds == nullptr || inbounds->is_null() || inbounds->empty()) {
      (*document)["inbounds"] = Json::array({defaultSocksInbound()});
    }
    (*document)["dns"] = dnsBlock();
    try {
      return VPNProtocolFactory::applyXhttpXmuxLimit(document->dump());
    } catch (const nlohmann::json::exception&) {
      return config;
    }
  }
  for (const char* scheme : {"vmess://", "vless://", "trojan://", "socks://", "ss://"}) {
    if (!startsWith(config, scheme)) continue;
    try {
      const std::string full = ShareLinkParser::fullConfigText(config);
      return VPNProtocolFactory::applyXhttpXmuxLimit(
          VPNProtocolFactory::applyFallbackXrayDns(full));
    } catch (const std::exception& e) {
      qDebug("Xray parseFromURL error: %s", e.what());
      return config;
    }
  }
  return config;
}

}  // namespace tolvan::vpn
