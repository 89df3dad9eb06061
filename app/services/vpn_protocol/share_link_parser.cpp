#include "app/services/vpn_protocol/share_link_parser.h"

#include <map>

#include "app/models/json_read.h"
#include "app/models/text_codec.h"
#include "app/services/vpn_protocol/config_lines.h"
#include "app/services/vpn_protocol/proxy_uri.h"

namespace tolvan::vpn {

namespace {

using models::Json;
using Params = std::map<std::string, std::string>;
namespace text = models::text;

struct LinkError {
  std::string message;
};

Params queryParams(const std::optional<std::string>& query) {
  Params out;
  if (!query) return out;
  size_t start = 0;
  while (start <= query->size()) {
    const size_t end = query->find('&', start);
    const std::string pair =
        query->substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? query->size() + 1 : end + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const auto key = percentDecode(pair.substr(0, eq));
    const auto value = percentDecode(eq == std::string::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) throw LinkError{"malformed query parameter"};
    out.emplace(*key, *value);
  }
  return out;
}

std::string param(const Params& params, const char* key, std::string fallback = {}) {
  const auto it = params.find(key);
  return it == params.end() || it->second.empty() ? fallback : it->second;
}

std::string checkedHost(const std::string& host) {
  if (host.empty()) throw LinkError{"the link names no server"};
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7F) throw LinkError{"the server name is malformed"};
  }
  return host;
}

std::int64_t checkedPort(std::optional<std::int64_t> port) {
  if (!port) throw LinkError{"the link names no port"};
  if (*port < 1 || *port > 65535) throw LinkError{"the port is not from 1 to 65535"};
  return *port;
}

std::string decodedUserInfo(const std::string& userInfo) {
  const auto decoded = percentDecode(userInfo);
  if (!decoded || decoded->empty()) throw LinkError{"the link carries no credentials"};
  return *decoded;
}

Json list(const std::string& commaSeparated) {
  Json out = Json::array();
  for (const std::string& item : config_lines::splitCommas(commaSeparated)) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// The transport and security settings a link's parameters describe.
Json streamSettings(const Params& p, const std::string& defaultSni) {
  const std::string network = param(p, "type", "tcp");
  const std::string security = param(p, "security", "none");
  const std::string host = param(p, "host");
  const std::string path = param(p, "path");
  Json stream = Json::object();
  stream["network"] = network;
  stream["security"] = security;
  const std::string sni = param(p, "sni", host.empty() ? defaultSni : host);
  if (security == "tls") {
    Json tls = Json::object();
    tls["serverName"] = sni;
    tls["allowInsecure"] = param(p, "allowInsecure") == "1" || param(p, "allowInsecure") == "true";
    if (!param(p, "fp").empty()) tls["fingerprint"] = param(p, "fp");
    if (!param(p, "alpn").empty()) tls["alpn"] = list(param(p, "alpn"));
    stream["tlsSettings"] = tls;
  } else if (security == "reality") {
    Json reality = Json::object();
    reality["serverName"] = sni;
    reality["fingerprint"] = param(p, "fp", "chrome");
    reality["publicKey"] = param(p, "pbk");
    reality["shortId"] = param(p, "sid");
    reality["spiderX"] = param(p, "spx");
    stream["realitySettings"] = reality;
  }
  if (network == "ws") {
    Json ws = {{"path", path.empty() ? "/" : path}};
    if (!host.empty()) ws["headers"] = {{"Host", host}};
    stream["wsSettings"] = ws;
  } else if (network == "grpc") {
    stream["grpcSettings"] = {{"serviceName", param(p, "serviceName")},
                              {"multiMode", param(p, "mode") == "multi"}};
  } else if (network == "xhttp" || network == "splithttp") {
    Json xhttp = {{"path", path.empty() ? "/" : path}};
    if (!host.empty()) xhttp["host"] = host;
    if (!param(p, "mode").empty()) xhttp["mode"] = param(p, "mode");
    stream["xhttpSettings"] = xhttp;
  } else if (network == "h2" || network == "http") {
    Json http = {{"path", path.empty() ? "/" : path}};
    if (!host.empty()) http["host"] = list(host);
    stream["httpSettings"] = http;
  } else if (network == "kcp") {
    Json kcp = {{"header", {{"type", param(p, "headerType", "none")}}}};
    if (!param(p, "seed").empty()) kcp["seed"] = param(p, "seed");
    stream["kcpSettings"] = kcp;
  } else if (network == "quic") {
    stream["quicSettings"] = {{"security", param(p, "quicSecurity", "none")},
                              {"key", param(p, "key")},
                              {"header", {{"type", param(p, "headerType", "none")}}}};
  } else if (network == "tcp" && param(p, "headerType") == "http") {
    Json request = {{"path", list(path.empty() ? "/" : path)}};
    if (!host.empty()) request["headers"] = {{"Host", list(host)}};
    stream["tcpSettings"] = {{"header", {{"type", "http"}, {"request", request}}}};
  }
  return stream;
}

Json vnextOutbound(const char* protocol, const std::string& address, std::int64_t port, Json user,
                   Json stream) {
  Json server = {{"address", address}, {"port", port}, {"users", Json::array({std::move(user)})}};
  return {{"tag", "proxy"},
          {"protocol", protocol},
          {"settings", {{"vnext", Json::array({std::move(server)})}}},
          {"streamSettings", std::move(stream)}};
}

Json serversOutbound(const char* protocol, Json server, std::optional<Json> stream) {
  Json out = {{"tag", "proxy"},
              {"protocol", protocol},
              {"settings", {{"servers", Json::array({std::move(server)})}}}};
  if (stream) out["streamSettings"] = std::move(*stream);
  return out;
}

std::string textField(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return {};
}

Json vmessOutbound(const std::string& link) {
  const auto body = text::decodeBase64(link.substr(8));
  if (!body || !text::isStrictUtf8(*body)) throw LinkError{"the vmess body is not base64 text"};
  const Json fields = Json::parse(*body, nullptr, false);
  if (fields.is_discarded() || !fields.is_object()) {
    throw LinkError{"the vmess body is not a JSON object"};
  }
  const std::string address = checkedHost(text::trim(textField(fields, "add")));
  const auto port = models::json::parseDecimal(text::trim(textField(fields, "port")));
  const std::string id = text::trim(textField(fields, "id"));
  if (id.empty()) throw LinkError{"the vmess link carries no user id"};
  Params p;
  p["type"] = textField(fields, "net");
  p["headerType"] = textField(fields, "type");
  p["host"] = textField(fields, "host");
  p["path"] = textField(fields, "path");
  p["security"] = textField(fields, "tls");
  p["sni"] = textField(fields, "sni");
  p["alpn"] = textField(fields, "alpn");
  p["fp"] = textField(fields, "fp");
  if (p["headerType"] == "none") p.erase("headerType");
  if (p["type"] == "grpc") p["serviceName"] = p["path"];
  const auto alterId = models::json::parseDecimal(textField(fields, "aid")).value_or(0);
  Json user = {{"id", id},
               {"alterId", alterId},
               {"security", textField(fields, "scy").empty() ? "auto" : textField(fields, "scy")},
               {"level", 8}};
  return vnextOutbound("vmess", address, checkedPort(port), std::move(user),
                       streamSettings(p, address));
}

// "method:password", base64 or as written.
std::pair<std::string, std::string> shadowsocksCredentials(const std::string& userInfo) {
  std::string pair;
  if (auto decoded = text::decodeBase64(userInfo); decoded && text::isStrictUtf8(*decoded)) {
    pair = *decoded;
  } else {
    pair = decodedUserInfo(userInfo);
  }
  const size_t colon = pair.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == pair.size()) {
    throw LinkError{"the shadowsocks credentials are not method:password"};
  }
  return {pair.substr(0, colon), pair.substr(colon + 1)};
}

Json proxyOutbound(const std::string& link) {
  if (link.rfind("vmess://", 0) == 0) return vmessOutbound(link);
  std::string readable = link;
  // The older shadowsocks form encodes everything up to the remark in base64.
  if (link.rfind("ss://", 0) == 0) {
    const size_t hash = link.find('#');
    const std::string body = link.substr(5, hash == std::string::npos ? hash : hash - 5);
    if (body.find('@') == std::string::npos) {
      const auto decoded = text::decodeBase64(body);
      if (!decoded || !text::isStrictUtf8(*decoded)) throw LinkError{"malformed shadowsocks link"};
      readable = "ss://" + *decoded + (hash == std::string::npos ? "" : link.substr(hash));
    }
  }
  const auto uri = parseUri(readable);
  if (!uri || !uri->hasAuthority) throw LinkError{"the link is not a URI with a server"};
  const std::string address = checkedHost(uri->host);
  const std::int64_t port = checkedPort(uri->port);
  const Params p = queryParams(uri->query);
  if (uri->scheme == "vless") {
    Json user = {{"id", decodedUserInfo(uri->userInfo)},
                 {"encryption", param(p, "encryption", "none")},
                 {"level", 8}};
    if (!param(p, "flow").empty()) user["flow"] = param(p, "flow");
    return vnextOutbound("vless", address, port, std::move(user), streamSettings(p, address));
  }
  if (uri->scheme == "trojan") {
    Params withTls = p;
    if (param(p, "security").empty()) withTls["security"] = "tls";
    Json server = {{"address", address},
                   {"port", port},
                   {"password", decodedUserInfo(uri->userInfo)},
                   {"level", 8}};
    return serversOutbound("trojan", std::move(server), streamSettings(withTls, address));
  }
  if (uri->scheme == "ss") {
    if (uri->userInfo.empty()) throw LinkError{"the link carries no credentials"};
    auto [method, password] = shadowsocksCredentials(uri->userInfo);
    Json server = {{"address", address},
                   {"port", port},
                   {"method", method},
                   {"password", password},
                   {"level", 8}};
    return serversOutbound("shadowsocks", std::move(server), std::nullopt);
  }
  if (uri->scheme == "socks") {
    Json server = {{"address", address}, {"port", port}};
    if (!uri->userInfo.empty()) {
      std::string pair;
      if (auto decoded = text::decodeBase64(uri->userInfo);
          decoded && text::isStrictUtf8(*decoded)) {
        pair = *decoded;
      } else {
        pair = decodedUserInfo(uri->userInfo);
      }
      const size_t colon = pair.find(':');
      server["users"] = Json::array(
          {{{"user", pair.substr(0, colon)},
            {"pass", colon == std::string::npos ? std::string() : pair.substr(colon + 1)},
            {"level", 8}}});
    }
    return serversOutbound("socks", std::move(server), std::nullopt);
  }
  throw LinkError{"unsupported link scheme"};
}

}  // namespace

orvix::Result<std::string> xrayConfigFromShareLink(const std::string& raw) {
  const std::string link = text::trim(raw);
  try {
    Json proxy = proxyOutbound(link);
    Json config = Json::object();
    config["log"] = {{"loglevel", "error"}};
    config["inbounds"] =
        Json::array({{{"tag", "in_proxy"},
                      {"listen", "127.0.0.1"},
                      {"port", 10807},
                      {"protocol", "socks"},
                      {"settings", {{"auth", "noauth"}, {"udp", true}, {"userLevel", 8}}},
                      {"sniffing", {{"enabled", false}}}}});
    config["outbounds"] = Json::array(
        {std::move(proxy),
         {{"tag", "direct"}, {"protocol", "freedom"}, {"settings", Json::object()}},
         {{"tag", "blackhole"}, {"protocol", "blackhole"}, {"settings", Json::object()}}});
    config["dns"] = {{"servers", {"8.8.8.8", "8.8.4.4"}}};
    config["routing"] = {{"domainStrategy", "UseIp"}, {"rules", Json::array()}};
    // Texts from the link may hold any bytes; replace what is not UTF-8.
    return config.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const LinkError& e) {
    return orvix::Error::New(e.message);
  }
}

}  // namespace tolvan::vpn
