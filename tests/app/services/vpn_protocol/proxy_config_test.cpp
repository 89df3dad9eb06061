// The proxy checks (share links and Xray JSON) and the SOCKS settings check.

#include <gtest/gtest.h>

#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "common/vpn_protocol/xray_document.h"
#include "tests/app/services/vpn_protocol/protocol_fixtures.h"
#include "tests/app/services/vpn_protocol/xray_engine_check.h"

namespace tolvan::vpn {
namespace {

using namespace fixtures;
using F = VPNProtocolFactory;
using T = VPNProtocolType;

const std::string kUuid = "123e4567-e89b-12d3-a456-426614174000";
const std::string kVless = "vless://" + kUuid + "@vpn.example.com:443?security=tls&sni=a.example#x";
const std::string kTrojan = "trojan://p%40ss@vpn.example.com:443?sni=vpn.example.com";
const std::string kShadowsocks = "ss://" + b64("aes-256-gcm:pw") + "@vpn.example.com:8388#n";

std::string vmess(Json fields) {
  return "vmess://" + b64(fields.dump());
}
Json vmessFields() {
  return Json{{"v", "2"},    {"add", "vpn.example.com"},
              {"port", 443}, {"id", kUuid},
              {"net", "ws"}, {"path", "/ws"},
              {"tls", "tls"}};
}

// Accepted for exactly the `accepted` types among the six proxy types.
void expectAcceptedOnlyFor(const std::string& text, const std::vector<T>& accepted) {
  for (T type : {T::vless, T::vlessXhttp, T::v2ray, T::xray, T::shadowsocks, T::outlineVpn}) {
    const bool expected = std::find(accepted.begin(), accepted.end(), type) != accepted.end();
    EXPECT_EQ(F::isValidProxyConfig_(type, text), expected) << toString(type) << " " << text;
  }
}

TEST(ProxyConfig, ShareLinksByType) {
  Json textPort = vmessFields();
  textPort["port"] = "443";
  Json noNet = vmessFields();
  noNet.erase("net");
  Json grpc2 = vmessFields();
  grpc2["net"] = "grpc2";
  const std::string notUuid = "vless://user@vpn.example.com:443";
  struct Case {
    std::string text;
    std::vector<T> accepted;  // among vless, vlessXhttp, v2ray, xray, shadowsocks, outlineVpn
  };
  const Case cases[] = {
      {kVless, {T::vless, T::vlessXhttp, T::v2ray, T::xray}},
      {"  " + kVless + "\n", {T::vless, T::vlessXhttp, T::v2ray, T::xray}},
      {notUuid, {}},
      {kTrojan, {T::v2ray, T::xray}},
      {"trojan://@vpn.example.com:443", {}},
      {vmess(vmessFields()), {T::v2ray, T::xray}},
      {vmess(textPort), {T::v2ray, T::xray}},
      {vmess(noNet), {}},
      {vmess(grpc2), {}},
      {"vmess://not-base64!", {}},
      {kShadowsocks, {T::shadowsocks, T::outlineVpn}},
      {"ss://aes-256-gcm:pw@vpn.example.com:8388", {}},            // plain credentials
      {"ss://" + b64("aes-256-gcm:pw@vpn.example.com:8388"), {}},  // the whole link in base64
      {"ss://" + b64("aes-256-gcm") + "@vpn.example.com:8388", {}},
      // No port, port 0 or above 65535: refused for every scheme.
      {"vless://" + kUuid + "@vpn.example.com", {}},
      {"vless://" + kUuid + "@vpn.example.com:0", {}},
      {"trojan://pw@vpn.example.com:65536", {}},
      {"ss://" + b64("aes-256-gcm:pw") + "@vpn.example.com", {}},
      {"vless://" + kUuid + "@bad..host:443", {}},
      {"vless://" + kUuid + "@vpn exa.com:443", {}},
      {"vless://" + kUuid + "@vpn.example.com:443?a=\x01", {}},
      // Remarks as links carry them in the wild.
      {kVless + " Frankfurt \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA",
       {T::vless, T::vlessXhttp, T::v2ray, T::xray}},
      {"socks://vpn.example.com:1080", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    expectAcceptedOnlyFor(c.text, c.accepted);
    EXPECT_FALSE(F::isValidProxyConfig_(T::socks5, c.text));
  }
}

TEST(ProxyConfig, XrayJson) {
  const Json vlessOutbound = {
      {"protocol", "vless"},
      {"settings",
       {{"vnext", Json::array({{{"address", "vpn.example.com"},
                                {"port", 443},
                                {"users", Json::array({{{"id", kUuid}}})}}})}}}};
  const Json ssOutbound = {{"protocol", "shadowsocks"},
                           {"settings",
                            {{"servers", Json::array({{{"address", "vpn.example.com"},
                                                       {"port", "8388"},
                                                       {"method", "aes-256-gcm"},
                                                       {"password", "pw"}}})}}}};
  // An array always: a braced list of one element is a copy of it for some
  // compilers.
  const auto config = [](std::initializer_list<Json> outbounds) {
    return Json{{"outbounds", Json(std::vector<Json>(outbounds))}}.dump();
  };
  Json noMethod = ssOutbound;
  noMethod["settings"]["servers"][0].erase("method");
  Json badId = vlessOutbound;
  badId["settings"]["vnext"][0]["users"][0]["id"] = "x";
  Json trojan = ssOutbound;
  trojan["protocol"] = "trojan";
  trojan["settings"]["servers"][0].erase("method");
  const Json freedom = {{"protocol", "freedom"}, {"settings", Json::object()}};
  struct Case {
    std::string text;
    std::vector<T> accepted;
  };
  const Case cases[] = {
      {config({freedom, vlessOutbound}), {T::vless, T::vlessXhttp, T::v2ray, T::xray}},
      {config({"junk", {{"protocol", 7}}, vlessOutbound}),
       {T::vless, T::vlessXhttp, T::v2ray, T::xray}},
      {config({ssOutbound}), {T::shadowsocks, T::outlineVpn}},
      {config({noMethod}), {}},
      {config({trojan}), {T::v2ray, T::xray}},
      {config({badId}), {}},
      {config({freedom}), {}},
      {Json{{"outbounds", vlessOutbound}}.dump(), {}},
      {"[]", {}},
      {"{", {}},
  };
  for (const Case& c : cases) {
    expectAcceptedOnlyFor(c.text, c.accepted);
  }
}

// No file, no control port and no inbound beyond this computer, in the app's
// check and in the service's (the same policy).
TEST(ProxyConfig, XrayDocumentsUseNoFilesAndListenOnLoopbackOnly) {
  const Json outbound = {{"protocol", "vless"},
                         {"settings",
                          {{"vnext", Json::array({{{"address", "vpn.example.com"},
                                                   {"port", 443},
                                                   {"users", Json::array({{{"id", kUuid}}})}}})}}}};
  const auto socks = [](const char* listen) {
    Json inbound = {{"tag", "socks"},
                    {"port", 10808},
                    {"protocol", "socks"},
                    {"settings", {{"auth", "noauth"}, {"udp", true}}}};
    if (listen != nullptr) inbound["listen"] = listen;
    return inbound;
  };
  const Json accepted = {{"log", {{"loglevel", "warning"}, {"access", "none"}, {"error", ""}}},
                         {"inbounds", Json::array({socks("127.0.0.1"), socks("::1")})},
                         {"outbounds", Json::array({outbound})}};
  EXPECT_EQ(xray::documentRefusal(accepted), std::nullopt);
  EXPECT_TRUE(F::isValidProxyConfig_(T::vless, accepted.dump()));
  EXPECT_TRUE(
      F::isValidProxyConfig_(T::vless, Json{{"outbounds", Json::array({outbound})}}.dump()));

  const auto with = [&](const std::function<void(Json&)>& change) {
    Json document = accepted;
    change(document);
    return document;
  };
  Json tls = outbound;
  tls["streamSettings"] = {
      {"security", "tls"},
      {"tlsSettings", {{"certificates", Json::array({{{"certificateFile", "/etc/shadow"}}})}}}};
  Json keyFile = tls;
  keyFile["streamSettings"]["tlsSettings"]["certificates"][0] = {{"keyFile", "/root/key"}};
  Json unixSocket = outbound;
  unixSocket["streamSettings"] = {{"network", "domainsocket"},
                                  {"dsSettings", {{"path", "/run/x.sock"}}}};
  const std::pair<std::string, Json> refused[] = {
      {"log.access", with([](Json& d) { d["log"]["access"] = "/etc/passwd"; })},
      {"log.error", with([](Json& d) { d["log"]["error"] = "/root/.bashrc"; })},
      {"certificateFile", with([&](Json& d) { d["outbounds"].push_back(tls); })},
      {"keyFile", with([&](Json& d) { d["outbounds"].push_back(keyFile); })},
      {"unix socket", with([&](Json& d) { d["outbounds"].push_back(unixSocket); })},
      {"rule file", with([](Json& d) {
         d["routing"] = {{"rules", Json::array({{{"domain", Json::array({"ext:../../etc/x:t"})},
                                                 {"outboundTag", "direct"}}})}};
       })},
      {"api", with([](Json& d) {
         d["api"] = {{"tag", "api"}, {"services", {"StatsService"}}};
       })},
      {"api inbound", with([](Json& d) {
         Json api = {{"tag", "api"},
                     {"listen", "127.0.0.1"},
                     {"port", 10085},
                     {"protocol", "dokodemo-door"}};
         d["inbounds"].push_back(api);
       })},
      {"metrics", with([](Json& d) {
         d["metrics"] = {{"listen", "127.0.0.1:11111"}};
       })},
      {"0.0.0.0", with([&](Json& d) { d["inbounds"][0] = socks("0.0.0.0"); })},
      {"::", with([&](Json& d) { d["inbounds"][0] = socks("::"); })},
      {"a public address", with([&](Json& d) { d["inbounds"][0] = socks("192.0.2.1"); })},
      {"a name", with([&](Json& d) { d["inbounds"][0] = socks("localhost"); })},
      {"a unix socket", with([&](Json& d) { d["inbounds"][0] = socks("/run/xray.sock"); })},
      {"no listen", with([&](Json& d) { d["inbounds"][0] = socks(nullptr); })},
      {"fallbacks", with([&](Json& d) {
         d["inbounds"][0]["settings"]["fallbacks"] = Json::array({{{"dest", "/run/sshd.sock"}}});
       })},
  };
  for (const auto& [what, document] : refused) {
    EXPECT_NE(xray::documentRefusal(document), std::nullopt) << what;
    EXPECT_FALSE(F::isValidProxyConfig_(T::vless, document.dump())) << what;
  }
  EXPECT_EQ(xray::documentRefusal(refused[0].second),
            "log.access is not allowed in an Xray configuration: it would use files on this "
            "computer");
}

// A TCP socket listening on `port` of the unspecified address, of either family.
bool listensOnEveryAddress(int port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    QFile file(table);
    if (!file.open(QIODevice::ReadOnly)) continue;
    for (const QByteArray& line : file.readAll().split('\n')) {
      const QList<QByteArray> fields = line.simplified().split(' ');
      if (fields.size() < 4 || fields[3] != "0A") continue;  // listening
      const QByteArray& local = fields[1];
      const QByteArray address = local.left(local.size() - 5);
      if (local.endsWith(wanted) && address.count('0') == address.size()) return true;
    }
  }
  return false;
}

// The engine's decoder matches keys to its fields in any letter case and
// takes the last of two that match one: Debian's v2ray, which decodes as
// the engine does, run on such a document writes the log it names and
// listens on every address. The check reads the keys the same way.
TEST(ProxyConfig, XrayKeysCountInAnyLetterCaseAsTheEngineReadsThem) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string marker = dir.filePath("access.log").toStdString();
  const int port = [] {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("no loopback port");
    return static_cast<int>(probe.serverPort());
  }();
  const Json hostile = {{"Log", {{"Access", marker}}},
                        {"inbounds", Json::array({{{"listen", "127.0.0.1"},
                                                   {"Listen", "0.0.0.0"},
                                                   {"port", port},
                                                   {"protocol", "socks"},
                                                   {"settings", {{"auth", "noauth"}}}}})},
                        {"outbounds", Json::array({{{"protocol", "freedom"}}})}};
  bool marked = false;
  bool open = false;
  std::string output;
  const bool ran = testing::whileV2rayRuns(
      hostile.dump(),
      [&] {
        marked = QFile::exists(QString::fromStdString(marker));
        open = listensOnEveryAddress(port);
      },
      &output);
  if (QStandardPaths::findExecutable("v2ray").isEmpty()) {
    ADD_FAILURE() << "v2ray is not installed";
  } else {
    ASSERT_TRUE(ran) << output;
    EXPECT_TRUE(marked) << output;
    EXPECT_TRUE(open) << output;
  }
  EXPECT_EQ(xray::documentRefusal(hostile),
            "the key Listen appears twice in one object of the Xray configuration");
  EXPECT_FALSE(F::isValidProxyConfig_(T::vless, hostile.dump()));

  const Json outbound = {{"protocol", "freedom"}};
  const std::string kelvin = "\xE2\x84\xAA";  // K, as the Kelvin sign
  const std::string longS = "\xC5\xBF";       // s, as the long s
  const std::pair<Json, std::string> refused[] = {
      {{{"Log", {{"ACCESS", "/etc/passwd"}}}, {"outbounds", {outbound}}},
       "log.access is not allowed"},
      {{{"log", {{"Error", "/root/x"}}}, {"outbounds", {outbound}}}, "log.error is not allowed"},
      {{{"API", {{"tag", "api"}}}, {"outbounds", {outbound}}}, "api is not allowed"},
      {{{"Metrics", Json::object()}, {"outbounds", {outbound}}}, "metrics is not allowed"},
      {{{"outbounds", {{{"CertificateFile", "/etc/shadow"}}}}}, "CertificateFile is not allowed"},
      {{{"outbounds",
         {{{"streamSettings", {{"tlsSettings", {{"masterKeyLog", "/root/.bashrc"}}}}}}}}},
       "masterKeyLog is not allowed"},
      {{{"outbounds", {{{kelvin + "eyFile", "/root/key"}}}}}, "eyFile is not allowed"},
      {{{"outbounds", {{{"d" + longS + "Settings", {{"path", "/run/x"}}}}}}}, "Settings is not"},
      {{{"outbounds", {{{"network", "DomainSocket"}}}}}, "network DomainSocket is not allowed"},
      {{{"outbounds", {{{"network", "domain" + longS + "ocket"}}}}}, "is not allowed"},
      {{{"Inbounds", {{{"port", 1080}, {"protocol", "socks"}}}}}, "listens beyond this computer"},
      {{{"inbounds", {{{"LISTEN", "0.0.0.0"}, {"port", 1080}}}}}, "listens beyond this computer"},
      {{{"inbounds", {{{"Tag", "api"}, {"listen", "127.0.0.1"}}}}}, "the api inbound"},
      {{{"Routing", {{"rules", {{{"domain", {"ext:x.dat:t"}}}}}}}}, "the rule ext:x.dat:t"},
      {{{"log", Json::object()}, {"Log", {{"loglevel", "none"}}}}, "the key Log appears twice"},
  };
  for (const auto& [document, reason] : refused) {
    const auto refusal = xray::documentRefusal(document);
    ASSERT_NE(refusal, std::nullopt) << document.dump();
    EXPECT_NE(refusal->find(reason), std::string::npos) << *refusal;
  }
  // A loopback inbound spelled in another case still passes.
  EXPECT_EQ(xray::documentRefusal({{"Inbounds", {{{"Listen", "127.0.0.1"}, {"port", 1080}}}},
                                   {"outbounds", {outbound}}}),
            std::nullopt);
}

TEST(ProxyConfig, Socks) {
  const std::pair<std::string, bool> cases[] = {
      {"host=vpn.example.com\nport=1080", true},
      {"HOST = vpn.example.com\r\nPort = 0x438\n", true},
      {"host=vpn.example.com", false},
      {"host=vpn.example.com\nport=0", false},
      {"proxyipaddress=bad..host\nhost=vpn.example.com\nport=1080", false},  // the first key wins
      {"proxyipaddress= \nhost=vpn.example.com\nport=1080", false},          // even when empty
      {"proxyipaddress=\nhost=vpn.example.com\nport=1080", true},            // no value, no setting
      {"server=10.0.0.1\nport=1080\nport=1081", true},
      {"ip=10.0.0.1\n=x\nport=", false},
      {"socks://vpn.example.com:1080", true},
      {"socks://" + b64("user:pass") + "@vpn.example.com:1080", true},
      {"socks://user:pass@vpn.example.com:1080", false},
      {"socks://" + b64("userpass") + "@vpn.example.com:1080", false},
      {"socks://vpn.example.com", false},
      {"socks://vpn.example.com:0", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(F::isValidSocksConfig_(text), valid) << text;
}

}  // namespace
}  // namespace tolvan::vpn
