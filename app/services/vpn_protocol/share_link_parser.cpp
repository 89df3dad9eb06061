#include "app/services/vpn_protocol/share_link_parser.h"

#include <map>

#include "common/json/json_decode.h"
#include "common/text/text_codec.h"

namespace tolvan::vpn {

namespace {

using models::Json;
namespace json = models::json;

constexpr int kUserLevel = 8;

[[noreturn]] void fail(const std::string& why) {
  throw ShareLinkError(why);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes undone; a malformed escape stays as written. `plusIsSpace`
// for query values, which forms encode that way.
std::string percentDecode(std::string_view text, bool plusIsSpace = false) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else if (plusIsSpace && text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

int parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) fail("missing or malformed port");
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') fail("malformed port");
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) fail("port out of range");
  return port;
}

// scheme://userinfo@host:port/path?query#fragment, the parts a share link uses.
struct LinkParts {
  std::string userInfo;  // percent-decoded
  bool hasUserInfo = false;
  std::string host;
  int port = 0;
  std::map<std::string, std::string> query;  // percent-decoded; the first of a repeated key wins
};

LinkParts splitLink(std::string_view rest) {
  LinkParts parts;
  rest = rest.substr(0, rest.find('#'));  // the remark names the server for people only
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    std::string_view query = rest.substr(question + 1);
    rest = rest.substr(0, question);
    while (!query.empty()) {
      const size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      const size_t eq = pair.find('=');
      const std::string key = percentDecode(pair.substr(0, eq), true);
      const std::string value =
          eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true);
      if (!key.empty()) parts.query.emplace(key, value);
      if (amp == std::string_view::npos) break;
      query = query.substr(amp + 1);
    }
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userInfo = percentDecode(authority.substr(0, at));
    parts.hasUserInfo = true;
    authority = authority.substr(at + 1);
  }
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) fail("unclosed IPv6 host");
    parts.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (after.empty() || after.front() != ':') fail("missing port");
    portText = after.substr(1);
  } else {
    const size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) fail("missing port");
    parts.host = percentDecode(authority.substr(0, colon));
    portText = authority.substr(colon + 1);
  }
  if (json::trim(parts.host).empty()) fail("missing host");
  parts.port = parsePort(portText);
  return parts;
}

std::string param(const std::map<std::string, std::string>& query, const std::string& key,
                  const std::string& fallback = {}) {
  auto it = query.find(key);
  return it == query.end() || it->second.empty() ? fallback : it->second;
}

std::vector<std::string> commaList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    std::string item = json::trim(text.substr(start, comma - start));
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Transport and security, from a link's query (or a vmess body mapped to the
// same names). Empty values are left out.
Json streamSettings(const std::map<std::string, std::string>& q, const std::string& address,
                    const std::string& defaultSecurity) {
  const std::string network = json::toLower(param(q, "type", "tcp"));
  const std::string security = json::toLower(param(q, "security", defaultSecurity));
  const std::string host = param(q, "host");
  const std::string path = param(q, "path");
  Json stream = Json::object();
  stream["network"] = network;
  stream["security"] = security;

  if (network == "ws") {
    Json ws{{"path", path.empty() ? "/" : path}};
    if (!host.empty()) ws["headers"] = Json{{"Host", host}};
    stream["wsSettings"] = std::move(ws);
  } else if (network == "grpc") {
    stream["grpcSettings"] = Json{{"serviceName", param(q, "serviceName", path)},
                                  {"multiMode", param(q, "mode") == "multi"}};
  } else if (network == "xhttp" || network == "splithttp") {
    Json settings{{"path", path.empty() ? "/" : path}};
    if (!host.empty()) settings["host"] = host;
    if (const std::string mode = param(q, "mode"); !mode.empty()) settings["mode"] = mode;
    stream[network == "xhttp" ? "xhttpSettings" : "splithttpSettings"] = std::move(settings);
  } else if (network == "httpupgrade") {
    Json settings{{"path", path.empty() ? "/" : path}};
    if (!host.empty()) settings["host"] = host;
    stream["httpupgradeSettings"] = std::move(settings);
  } else if (network == "h2" || network == "http") {
    Json settings{{"path", path.empty() ? "/" : path}};
    if (!host.empty()) settings["host"] = commaList(host);
    stream["httpSettings"] = std::move(settings);
  } else if (network == "kcp" || network == "mkcp") {
    Json kcp{{"header", {{"type", param(q, "headerType", "none")}}}};
    if (const std::string seed = param(q, "seed"); !seed.empty()) kcp["seed"] = seed;
    stream["network"] = "kcp";
    stream["kcpSettings"] = std::move(kcp);
  } else if (network == "quic") {
    Json quic{{"security", param(q, "quicSecurity", "none")},
              {"header", {{"type", param(q, "headerType", "none")}}}};
    if (const std::string key = param(q, "key"); !key.empty()) quic["key"] = key;
    stream["quicSettings"] = std::move(quic);
  } else if (network == "tcp" && param(q, "headerType") == "http") {
    Json request{{"path", Json::array({path.empty() ? "/" : path})}};
    if (!host.empty()) request["headers"] = Json{{"Host", commaList(host)}};
    stream["tcpSettings"] = Json{{"header", {{"type", "http"}, {"request", std::move(request)}}}};
  }

  const std::string serverName = param(q, "sni", param(q, "peer", host.empty() ? address : host));
  if (security == "tls") {
    Json tls{{"serverName", serverName}};
    const std::string insecure = json::toLower(param(q, "allowInsecure", param(q, "insecure")));
    if (insecure == "1" || insecure == "true") tls["allowInsecure"] = true;
    if (const auto alpn = commaList(param(q, "alpn")); !alpn.empty()) tls["alpn"] = alpn;
    if (const std::string fp = param(q, "fp"); !fp.empty()) tls["fingerprint"] = fp;
    stream["tlsSettings"] = std::move(tls);
  } else if (security == "reality") {
    Json reality{{"serverName", serverName}, {"publicKey", param(q, "pbk")}};
    if (const std::string sid = param(q, "sid"); !sid.empty()) reality["shortId"] = sid;
    if (const std::string spx = param(q, "spx"); !spx.empty()) reality["spiderX"] = spx;
    reality["fingerprint"] = param(q, "fp", "chrome");
    stream["realitySettings"] = std::move(reality);
  }
  return stream;
}

Json vnext(const std::string& address, int port, Json user) {
  return Json{
      {"vnext",
       Json::array({Json{{"address", address}, {"port", port}, {"users", Json::array({user})}}})}};
}

Json vlessOutbound(std::string_view rest) {
  const LinkParts link = splitLink(rest);
  const std::string id = json::trim(link.userInfo);
  if (id.empty()) fail("vless link without a user id");
  Json user{{"id", id}, {"encryption", param(link.query, "encryption", "none")}};
  if (const std::string flow = param(link.query, "flow"); !flow.empty()) user["flow"] = flow;
  user["level"] = kUserLevel;
  return Json{{"tag", "proxy"},
              {"protocol", "vless"},
              {"settings", vnext(link.host, link.port, std::move(user))},
              {"streamSettings", streamSettings(link.query, link.host, "none")}};
}

Json trojanOutbound(std::string_view rest) {
  const LinkParts link = splitLink(rest);
  if (link.userInfo.empty()) fail("trojan link without a password");
  Json server{{"address", link.host}, {"port", link.port}, {"password", link.userInfo}};
  if (const std::string flow = param(link.query, "flow"); !flow.empty()) server["flow"] = flow;
  server["level"] = kUserLevel;
  return Json{{"tag", "proxy"},
              {"protocol", "trojan"},
              {"settings", {{"servers", Json::array({std::move(server)})}}},
              {"streamSettings", streamSettings(link.query, link.host, "tls")}};
}

// A JSON value of a vmess body as text: numbers and texts alike.
std::string bodyText(const Json& body, const char* key) {
  return json::trim(json::text(body, key));
}

Json vmessOutbound(std::string_view rest) {
  const auto decoded = models::text::decodeBase64(rest);
  if (!decoded) fail("vmess body is not base64");
  Json body;
  try {
    body = ::orvix::json::DecodeOrThrow<Json>(*decoded);
  } catch (const std::exception&) {
    fail("vmess body is not JSON");
  }
  if (!body.is_object()) fail("vmess body is not an object");
  const std::string address = bodyText(body, "add");
  if (address.empty()) fail("vmess link without an address");
  const int port = parsePort(bodyText(body, "port"));
  const std::string id = bodyText(body, "id");
  if (id.empty()) fail("vmess link without a user id");
  const auto alterId = json::parseDecimal(bodyText(body, "aid")).value_or(0);

  std::map<std::string, std::string> q;
  q["type"] = bodyText(body, "net");
  q["headerType"] = bodyText(body, "type");
  q["host"] = bodyText(body, "host");
  q["path"] = bodyText(body, "path");
  q["security"] = bodyText(body, "tls");
  q["sni"] = bodyText(body, "sni");
  q["alpn"] = bodyText(body, "alpn");
  q["fp"] = bodyText(body, "fp");
  if (q["type"] == "grpc") q["serviceName"] = q["path"];
  if (q["security"] != "tls" && q["security"] != "reality") q["security"] = "none";

  Json user{{"id", id},
            {"alterId", alterId},
            {"security", bodyText(body, "scy").empty() ? "auto" : bodyText(body, "scy")},
            {"level", kUserLevel}};
  return Json{{"tag", "proxy"},
              {"protocol", "vmess"},
              {"settings", vnext(address, port, std::move(user))},
              {"streamSettings", streamSettings(q, address, "none")}};
}

// "method:password", base64 or plain (percent-decoded already).
std::pair<std::string, std::string> credentials(const std::string& userInfo) {
  const auto decoded = models::text::decodeBase64(userInfo);
  const std::string text = decoded && models::text::isStrictUtf8(*decoded) ? *decoded : userInfo;
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return {text, ""};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

Json shadowsocksOutbound(std::string_view rest) {
  std::string link(rest);
  const size_t hash = link.find('#');
  // The older form encodes "method:password@host:port" whole.
  if (link.substr(0, hash).find('@') == std::string::npos) {
    const auto decoded = models::text::decodeBase64(link.substr(0, hash));
    if (!decoded) fail("shadowsocks link without a server");
    link = *decoded + (hash == std::string::npos ? "" : link.substr(hash));
  }
  const LinkParts parts = splitLink(link);
  const auto [method, password] = credentials(parts.userInfo);
  if (json::trim(method).empty() || password.empty()) fail("shadowsocks link without credentials");
  Json server{{"address", parts.host},
              {"port", parts.port},
              {"method", json::trim(method)},
              {"password", password},
              {"level", kUserLevel}};
  return Json{{"tag", "proxy"},
              {"protocol", "shadowsocks"},
              {"settings", {{"servers", Json::array({std::move(server)})}}}};
}

Json socksOutbound(std::string_view rest) {
  const LinkParts link = splitLink(rest);
  Json server{{"address", link.host}, {"port", link.port}};
  if (link.hasUserInfo && !link.userInfo.empty()) {
    const auto [user, pass] = credentials(link.userInfo);
    server["users"] = Json::array({Json{{"user", user}, {"pass", pass}, {"level", kUserLevel}}});
  }
  return Json{{"tag", "proxy"},
              {"protocol", "socks"},
              {"settings", {{"servers", Json::array({std::move(server)})}}}};
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

Json outboundOf(std::string_view link) {
  if (startsWith(link, "vless://")) return vlessOutbound(link.substr(8));
  if (startsWith(link, "vmess://")) return vmessOutbound(link.substr(8));
  if (startsWith(link, "trojan://")) return trojanOutbound(link.substr(9));
  if (startsWith(link, "ss://")) return shadowsocksOutbound(link.substr(5));
  if (startsWith(link, "socks://")) return socksOutbound(link.substr(8));
  fail("not a share link");
}

}  // namespace

Json ShareLinkParser::proxyOutbound(const std::string& raw) {
  const std::string link = json::trim(raw);
  Json outbound = outboundOf(link);
  // Escapes can decode to bytes that are not UTF-8, which no JSON text can carry.
  try {
    (void)outbound.dump();
  } catch (const nlohmann::json::exception&) {
    fail("share link holds text that is not UTF-8");
  }
  return outbound;
}

Json ShareLinkParser::fullConfig(const std::string& link) {
  Json config = Json::object();
  config["log"] = Json{{"loglevel", "error"}};
  config["inbounds"] = Json::array(
      {Json{{"tag", "in_proxy"},
            {"port", 10807},
            {"listen", "127.0.0.1"},
            {"protocol", "socks"},
            {"settings", {{"auth", "noauth"}, {"udp", true}, {"userLevel", kUserLevel}}},
            {"sniffing", {{"enabled", false}}}}});
  config["outbounds"] = Json::array(
      {proxyOutbound(link),
       Json{{"tag", "direct"}, {"protocol", "freedom"}, {"settings", Json::object()}},
       Json{{"tag", "blackhole"}, {"protocol", "blackhole"}, {"settings", Json::object()}}});
  config["dns"] = Json{{"servers", Json::array({"8.8.8.8", "8.8.4.4"})}};
  config["routing"] = Json{{"domainStrategy", "UseIp"}, {"rules", Json::array()}};
  return config;
}

std::string ShareLinkParser::fullConfigText(const std::string& link) {
  return fullConfig(link).dump();
}

}  // namespace tolvan::vpn
