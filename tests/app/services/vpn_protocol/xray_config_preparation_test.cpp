// Preparing Xray-family configurations for the engine: full documents, share
// links and SOCKS lines, the resolver, xmux and certificate-check rewrites.

#include <gtest/gtest.h>

#include "app/services/vpn_protocol/share_link_parser.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "app/services/vpn_protocol/windows_vpn_protocol.h"
#include "common/text/text_codec.h"
#include "tests/app/services/vpn_protocol/xray_engine_check.h"

namespace tolvan::vpn {
namespace {

using models::Json;
using F = VPNProtocolFactory;
using T = VPNProtocolType;

// One well-formed user id shared by the link and document cases, so a case that is refused fails
// for the part it varies and not for its id.
const char* kXrayUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

class XrayPreparationTest : public ::testing::Test {
 protected:
  void TearDown() override { F::serviceDnsServers.clear(); }
};

// Parsing the result is a check in itself: a text that comes back unprepared, such as a refused
// link, makes the parse throw and fails the test. Cases that expect raw text therefore call
// prepareXrayConfig directly.
Json prepared(T type, const std::string& text) {
  return Json::parse(WindowsVPNProtocol::prepareXrayConfig(type, text));
}

TEST_F(XrayPreparationTest, FullDocumentsGetAnInboundAndTheServiceResolvers) {
  // The fallback used while serviceDnsServers is empty. Arrays compare element by element, so the
  // order of the four counts too.
  const Json fourFixed = Json::array({"8.8.8.8", "9.9.9.9", "77.88.8.8", "1.1.1.1"});
  // An empty inbound list gets the default SOCKS inbound; the old DNS goes.
  Json config = prepared(T::xray, R"(  {"inbounds": [], "dns": {"hosts": {}}, "outbounds": []} )");
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(config["inbounds"].dump(),
            R"([{"tag":"socks","port":10808,"listen":"127.0.0.1","protocol":"socks",)"
            R"("settings":{"auth":"noauth","udp":true}}])");
  // The whole object is compared, which shows that the old "hosts" key is gone and not merely that
  // "servers" was added.
  EXPECT_EQ(config["dns"], Json({{"servers", fourFixed}}));

  // Own inbounds stay; the service's IPv4 resolvers replace the DNS.
  F::serviceDnsServers = F::ipv4DnsServers({"2001:db8::53", "192.0.2.53", "bogus", "192.0.2.54"});
  // The filter drops the IPv6 address and the word that is no address, and keeps the rest in
  // order: four entries in, two out.
  EXPECT_EQ(F::serviceDnsServers, (std::vector<std::string>{"192.0.2.53", "192.0.2.54"}));
  // The type is vless here, yet a text that is a full document is still prepared as a document and
  // not read as a link.
  config = prepared(T::vless, R"({"inbounds": [{"tag": "mine", "port": 1}], "outbounds": []})");
  EXPECT_EQ(config["inbounds"][0]["tag"], "mine");
  EXPECT_EQ(config["dns"], Json({{"servers", {"192.0.2.53", "192.0.2.54"}}}));
  EXPECT_EQ(F::socksTcpDnsServers(),
            (std::vector<std::string>{"tcp://192.0.2.53", "tcp://192.0.2.54"}));

  // Only IPv6 resolvers: the four fixed ones.
  F::serviceDnsServers = F::ipv4DnsServers({"2001:db8::53"});
  // The filter leaves an empty list here, and an empty list means the fallback. A null inbound
  // list does not stop the preparation, unlike the object in the next cases.
  EXPECT_EQ(prepared(T::xray, R"({"inbounds": null})")["dns"]["servers"], fourFixed);

  // Texts that cannot be prepared go as they are, trimmed.
  for (const char* text : {R"( {"inbounds": {"tag": "x"}, "dns": 1} )", " {not json ", " [1] ",
                           " VLESS://x@h:1 ", " plain text "}) {
    EXPECT_EQ(WindowsVPNProtocol::prepareXrayConfig(T::xray, text), models::text::trim(text))
        << text;
  }
}

// 30,000 levels in 60 KB beside one valid outbound: the check refuses the
// document, and the preparation leaves it as it came instead of copying and
// writing it out level by level (which ended the process).
TEST_F(XrayPreparationTest, DocumentsNestedTooDeepAreRefusedNotCopied) {
  const std::string outbound =
      R"({"protocol":"vless","settings":{"vnext":[{"address":"vpn.example.com","port":443,)"
      R"("users":[{"id":")" +
      std::string(kXrayUuid) + R"("}]}]}})";
  const std::string good = R"({"outbounds":[)" + outbound + "]}";
  // The shallow document has to pass first. Only then does the refusal below point to the nesting
  // and not to a mistake in the outbound.
  ASSERT_TRUE(F::isValidProxyConfig_(T::xray, good));
  // The 30,000 opening brackets are matched by as many closing ones, so the text is well-formed
  // JSON and depth is the only thing wrong with it.
  const std::string deep = R"({"outbounds":[)" + outbound + R"(],"x":)" + std::string(30'000, '[') +
                           std::string(30'000, ']') + "}";
  EXPECT_FALSE(F::isValidProxyConfig_(T::xray, deep));
  // The text has no outer blanks, so trimming changes nothing and the result must equal the input
  // byte for byte. The two rewrites below take raw text as well, so each must hold the depth limit
  // when called by itself.
  EXPECT_EQ(WindowsVPNProtocol::prepareXrayConfig(T::xray, deep), deep);
  EXPECT_EQ(F::applyXhttpXmuxLimit(deep), deep);
  EXPECT_EQ(F::pinInsecureTlsCerts(deep), deep);
}

TEST_F(XrayPreparationTest, ShareLinksBecomeFullDocuments) {
  const std::string link = std::string("vless://") + kXrayUuid +
                           "@edge.example.net:443?security=tls&type=xhttp&path=%2Fx&sni=edge."
                           "example.net#edge";
  // The blanks and the line break around the link must be removed before it is parsed, as happens
  // with pasted text.
  const Json config = prepared(T::vlessXhttp, "  " + link + "\n");
  std::vector<std::string> keys;
  for (const auto& [key, value] : config.items()) keys.push_back(key);
  // The keys are collected in document order, so this checks the order of the sections and also
  // that there are no others.
  EXPECT_EQ(keys, (std::vector<std::string>{"log", "inbounds", "outbounds", "dns", "routing"}));
  EXPECT_EQ(config["inbounds"][0]["tag"], "in_proxy");
  // A link gets the parser's own inbound on 10807, while a full document without inbounds gets the
  // default one on 10808.
  EXPECT_EQ(config["inbounds"][0]["port"], 10807);
  EXPECT_EQ(config["outbounds"][0]["protocol"], "vless");
  EXPECT_EQ(config["outbounds"][1]["tag"], "direct");
  EXPECT_EQ(config["outbounds"][2]["tag"], "blackhole");
  EXPECT_EQ(config["dns"]["servers"].size(), 4u) << "the parser's resolvers are replaced";
  // The link says nothing about xmux. The value shows that the limit from applyXhttpXmuxLimit is
  // also applied to documents built from links.
  EXPECT_EQ(config["outbounds"][0]["streamSettings"]["xhttpSettings"]["xmux"],
            Json({{"maxConnections", 3}}));
  EXPECT_EQ(config["routing"], Json({{"domainStrategy", "UseIp"}, {"rules", Json::array()}}));

  // A link the parser refuses goes on as it stands.
  EXPECT_EQ(WindowsVPNProtocol::prepareXrayConfig(T::vless, " vless://x@host:99999 "),
            "vless://x@host:99999");
}

// The limit is added only to xhttp or splithttp outbounds that set neither maxConcurrency nor
// maxConnections. Other xmux keys, like "a" in the second case, are kept and do not block it.
TEST_F(XrayPreparationTest, XmuxLimitTable) {
  struct Case {
    const char* label;
    const char* outbound;
    const char* expectedStream;  // null: the input comes back unchanged
  };
  // The network name is trimmed and lowercased for the comparison only: " XHTTP " matches but is
  // written back as it was. Settings that are no object, such as 5, are replaced by a new object
  // holding just the limit.
  const Case cases[] = {
      {"upper case with blanks, no settings", R"({"streamSettings": {"network": " XHTTP "}})",
       R"({"network":" XHTTP ","xhttpSettings":{"xmux":{"maxConnections":3}}})"},
      {"splithttp keeps its key",
       R"({"streamSettings": {"network": "splithttp", "splithttpSettings": {"path": "/p", "xmux": {"a": 1}}}})",
       R"({"network":"splithttp","splithttpSettings":{"path":"/p","xmux":{"a":1,"maxConnections":3}}})"},
      {"settings that are no object",
       R"({"streamSettings": {"network": "xhttp", "xhttpSettings": 5}})",
       R"({"network":"xhttp","xhttpSettings":{"xmux":{"maxConnections":3}}})"},
      {"own concurrency stands",
       R"({"streamSettings": {"network": "splithttp", "splithttpSettings": {"xmux": {"maxConcurrency": "16-32"}}}})",
       nullptr},
      {"own connections stand",
       R"({"streamSettings": {"network": "xhttp", "xhttpSettings": {"xmux": {"maxConnections": 9}}}})",
       nullptr},
      {"other transports", R"({"streamSettings": {"network": "ws"}})", nullptr},
      {"network that is no text", R"({"streamSettings": {"network": 1}})", nullptr},
  };
  for (const Case& c : cases) {
    // The leading 7 is an outbound that is no object. It must be stepped over without an error and
    // keep its place, which is why the result is read at index 1.
    const std::string input = std::string(R"({"outbounds": [7, )") + c.outbound + "]}";
    const std::string output = F::applyXhttpXmuxLimit(input);
    if (c.expectedStream == nullptr) {
      // The raw texts are compared. A needless parse and dump would already fail here, because it
      // would drop the blank after "[7,".
      EXPECT_EQ(output, input) << c.label;
    } else {
      EXPECT_EQ(Json::parse(output)["outbounds"][1]["streamSettings"].dump(), c.expectedStream)
          << c.label;
    }
  }
  // A list of the wrong kind, or a document that is no object, comes back as it was instead of
  // raising an error.
  EXPECT_EQ(F::applyXhttpXmuxLimit(R"({"outbounds": {}})"), R"({"outbounds": {}})");
  EXPECT_EQ(F::applyFallbackXrayDns("[]"), "[]");
}

TEST_F(XrayPreparationTest, InsecureTlsKeepsCertificateChecks) {
  // The TLS settings are pasted in as raw JSON, so a case can pass values of the wrong type, such
  // as "true" in quotes.
  auto outbound = [](const char* tls, const char* security = "tls") {
    return std::string(R"({"outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": )"
                       R"("192.0.2.9", "port": 443}]}, "streamSettings": {"security": ")") +
           security + R"(", "tlsSettings": )" + tls + "}}]}";
  };
  struct Case {
    const char* label;
    std::string input;
    const char* expectedTls;  // null: unchanged
  };
  // Only a boolean true under security "tls" triggers the rewrite, which removes allowInsecure and
  // leaves the other keys alone. A pin is kept exactly as given, blanks included. Without a pin
  // the certificate checks simply apply, so a server with a self-signed certificate is then
  // refused by the engine.
  const Case cases[] = {
      {"service pin stands alone",
       outbound(R"({"allowInsecure": true, "pinnedPeerCertSha256": " ab12 "})"),
       R"({"pinnedPeerCertSha256":" ab12 "})"},
      {"no pin: nothing is fetched, the checks stay on",
       outbound(R"({"serverName": "edge.example", "allowInsecure": true})"),
       R"({"serverName":"edge.example"})"},
      {"blank pin", outbound(R"({"allowInsecure": true, "pinnedPeerCertSha256": "  "})"),
       R"({"pinnedPeerCertSha256":"  "})"},
      {"allowInsecure as text", outbound(R"({"allowInsecure": "true"})"), nullptr},
      {"allowInsecure false", outbound(R"({"allowInsecure": false})"), nullptr},
      {"reality, not tls", outbound(R"({"allowInsecure": true})", "reality"), nullptr},
      {"a malformed server needs no probe either",
       std::string(
           R"({"outbounds": [{"settings": {"vnext": [{"address": 5, "port": "x"}]},)"
           R"( "streamSettings": {"security": "tls", "tlsSettings": {"allowInsecure": true}}}]})"),
       "{}"},
  };
  for (const Case& c : cases) {
    const std::string output = F::pinInsecureTlsCerts(c.input);
    if (c.expectedTls == nullptr) {
      EXPECT_EQ(output, c.input) << c.label;
    } else {
      // When allowInsecure was the only key, an empty object stays behind, as the last case
      // expects with "{}".
      EXPECT_EQ(Json::parse(output)["outbounds"][0]["streamSettings"]["tlsSettings"].dump(),
                c.expectedTls)
          << c.label;
    }
  }
  EXPECT_EQ(F::pinInsecureTlsCerts("not json"), "not json");
  EXPECT_EQ(F::pinInsecureTlsCerts(R"({"outbounds": 1})"), R"({"outbounds": 1})");
}

TEST_F(XrayPreparationTest, SocksKeyValueLines) {
  // One text covers the reading rules: a comment line, an upper-case key, blanks around key and
  // value, a Windows line end, an empty key, an empty value and a line without "=". None of these
  // may stop the host and port from being found.
  const std::string text =
      "# comment\n  HOST  =  proxy.example.net \r\nport=1080\nuser = alice\n=x\nkey=\nhost2\n";
  const auto config = F::socksXrayConfigFromKeyValue(text);
  ASSERT_TRUE(config);
  const Json document = Json::parse(*config);
  // The port is text in the input but must be written as the number 1080.
  EXPECT_EQ(document["outbounds"][0].dump(),
            R"({"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":)"
            R"("proxy.example.net","port":1080}]}})")
      << "a user without a password gives no users";
  EXPECT_EQ(document["dns"].dump(),
            R"({"servers":["tcp://8.8.8.8","tcp://9.9.9.9","tcp://77.88.8.8","tcp://1.1.1.1"],)"
            R"("queryStrategy":"UseIPv4"})");
  // DNS queries that arrive over UDP on port 53 are sent to the dns_out outbound. The rule stands
  // first, and the engine takes the first rule that matches.
  EXPECT_EQ(document["routing"]["rules"][0].dump(),
            R"({"type":"field","inboundTag":"in_proxy","network":"udp","port":53,)"
            R"("outboundTag":"dns_out"})");

  // Both server and ip can name the address, and server wins here. For a repeated key the last
  // value counts, so pw2 replaces pw.
  const Json withUser = Json::parse(*F::socksXrayConfigFromKeyValue(
      "server=192.0.2.1\nip=192.0.2.2\nport=1\nusername=bob\npass=pw\npass=pw2"));
  EXPECT_EQ(withUser["outbounds"][0]["settings"]["servers"][0].dump(),
            R"({"address":"192.0.2.1","port":1,"users":[{"user":"bob","pass":"pw2"}]})");

  // The port must be a number from 1 to 65535 and the host must not be blank: 0 and 65536 are the
  // nearest values outside the range, and the last text has a host of blanks only.
  for (const char* refused : {"host=h\nport=0", "host=h\nport=65536", "host=h\nport=99999",
                              "host=h\nport=x", "host=h", "port=1080", "host= \nport=1"}) {
    EXPECT_FALSE(F::socksXrayConfigFromKeyValue(refused)) << refused;
  }
  // A refused text goes to the engine as it came, trimmed.
  EXPECT_EQ(WindowsVPNProtocol::prepareXrayConfig(T::socks5, " host=h\nport=0 "), "host=h\nport=0");
  // The highest port is still accepted, the counterpart of the refused 65536 above.
  EXPECT_EQ(
      prepared(T::socks5, "host=h\nport=65535")["outbounds"][0]["settings"]["servers"][0]["port"],
      65535);
  // Only for SOCKS5.
  EXPECT_EQ(WindowsVPNProtocol::prepareXrayConfig(T::xray, "host=h\nport=1"), "host=h\nport=1");
}

TEST(ShareLinkParser, LinksTable) {
  // The "aid" is text here on purpose: the table expects the alterId to come out as the number 2.
  const std::string vmessBody =
      R"({"add":"vm.example.net","port":443,"id":"0b2c4f38-7b53-4b8e-9b43-3c5d7d7c1f10","aid":"2",)"
      R"("net":"ws","host":"cdn.example.net","path":"/v","tls":"tls"})";
  struct Case {
    std::string link;
    const char* protocol;
    const char* pointer;  // a JSON pointer into the outbound
    Json value;
  };
  // Each row checks one derived value. An IPv6 host loses its brackets, %40 in a password becomes
  // @, and trojan without an sni uses the host as server name. For ss, base64 may cover only
  // method and password or everything before the "#".
  const Case cases[] = {
      {std::string("vless://") + kXrayUuid +
           "@[2001:db8::1]:8443?encryption=none&flow=xtls-rprx-vision",
       "vless", "/settings/vnext/0/address", "2001:db8::1"},
      {std::string("vless://") + kXrayUuid + "@h.example:8443?flow=xtls-rprx-vision", "vless",
       "/settings/vnext/0/users/0/flow", "xtls-rprx-vision"},
      {std::string("vless://") + kXrayUuid +
           "@h.example:443?security=reality&pbk=KEY&sid=ab&sni=s.example",
       "vless", "/streamSettings/realitySettings/publicKey", "KEY"},
      {std::string("vless://") + kXrayUuid + "@h.example:443?security=tls&allowInsecure=1", "vless",
       "/streamSettings/tlsSettings/allowInsecure", true},
      {"vmess://" + models::text::encodeBase64(vmessBody), "vmess",
       "/streamSettings/wsSettings/headers/Host", "cdn.example.net"},
      {"vmess://" + models::text::encodeBase64(vmessBody), "vmess",
       "/settings/vnext/0/users/0/alterId", 2},
      {"trojan://p%40ss@t.example:443#name", "trojan", "/settings/servers/0/password", "p@ss"},
      {"trojan://pw@t.example:443", "trojan", "/streamSettings/tlsSettings/serverName",
       "t.example"},
      {"ss://" + models::text::encodeBase64("aes-128-gcm:pw") + "@s.example:8388#x", "shadowsocks",
       "/settings/servers/0/method", "aes-128-gcm"},
      {"ss://" + models::text::encodeBase64("aes-128-gcm:pw@s.example:8388") + "#old",
       "shadowsocks", "/settings/servers/0/port", 8388},
      {"socks://" + models::text::encodeBase64("u:p") + "@192.0.2.1:1080", "socks",
       "/settings/servers/0/users/0/pass", "p"},
      {"socks://192.0.2.1:1080", "socks", "/settings/servers/0/address", "192.0.2.1"},
  };
  for (const Case& c : cases) {
    const Json outbound = ShareLinkParser::proxyOutbound(c.link);
    EXPECT_EQ(outbound["tag"], "proxy") << c.link;
    EXPECT_EQ(outbound["protocol"], c.protocol) << c.link;
    // A path that does not exist yields null instead of throwing, so a missing key is reported
    // with its link and the remaining rows still run.
    EXPECT_EQ(outbound.value(Json::json_pointer(c.pointer), Json()), c.value) << c.link;
  }
  // The refused links lack a port, user or host, use port 0, leave an IPv6 bracket open, carry an
  // unusable body or have an unknown scheme. The password %FF decodes to a byte that cannot occur
  // in UTF-8.
  for (const std::string& refused :
       {std::string("VLESS://") + kXrayUuid + "@h:1",
        std::string("vless://") + kXrayUuid + "@h.example",
        std::string("vless://") + kXrayUuid + "@h.example:0", std::string("vless://@h.example:1"),
        std::string("vless://") + kXrayUuid + "@:443",
        std::string("vless://") + kXrayUuid + "@[::1:443", std::string("vmess://not-base64!"),
        std::string("vmess://") + models::text::encodeBase64("[]"),
        std::string("trojan://@t.example:443"), std::string("ss://bm9wZQ@s.example:1"),
        std::string("trojan://%FF@t.example:443"), std::string("http://h:1")}) {
    // The parser throws, whereas prepareXrayConfig passes such a link on unchanged.
    EXPECT_THROW(ShareLinkParser::proxyOutbound(refused), ShareLinkError) << refused;
  }
}

TEST(ShareLinkParser, SharedTransportsLoadIntoTheEngine) {
  // Debian's v2ray reads vless, vmess, trojan, shadowsocks and socks over
  // tcp, ws, h2, kcp and quic; xhttp and reality are Xray's own, and grpc is
  // newer than that v2ray, so those are checked as text only.
  const std::string links[] = {
      std::string("vless://") + kXrayUuid +
          "@h.example:443?security=tls&type=ws&path=%2Fa&host=c.example",
      std::string("vless://") + kXrayUuid +
          "@192.0.2.3:443?type=tcp&headerType=http&host=a.example,b.example",
      std::string("vless://") + kXrayUuid +
          "@192.0.2.4:443?type=kcp&seed=s&headerType=wechat-video",
      "vmess://" +
          models::text::encodeBase64(R"({"add":"vm.example","port":"80","id":")" +
                                     std::string(kXrayUuid) + R"(","net":"h2","tls":"tls"})"),
      "trojan://pw@t.example:443?type=tcp&headerType=none",
      "ss://" + models::text::encodeBase64("aes-256-gcm:pw") + "@[2001:db8::2]:8388",
      "socks://" + models::text::encodeBase64("u:p") + "@192.0.2.1:1080",
  };
  // The engine gets the fully prepared document, so the inbounds, DNS and routing added around the
  // outbound are tested along with the link.
  for (const std::string& link : links) {
    const auto verdict =
        testing::loadIntoV2ray(WindowsVPNProtocol::prepareXrayConfig(T::xray, link));
    // An empty verdict means that no v2ray was found. That fails the test rather than skipping it.
    ASSERT_TRUE(verdict) << "v2ray is not installed (scripts/install-deps.sh installs it)";
    EXPECT_TRUE(verdict->accepted) << link << "\n" << verdict->output;
  }
  // Name and password are both given, so the document holds a users entry, which a name alone
  // would not produce.
  const auto socks = F::socksXrayConfigFromKeyValue("host=192.0.2.1\nport=1080\nuser=u\npass=p");
  const auto verdict = testing::loadIntoV2ray(*socks);
  ASSERT_TRUE(verdict);
  EXPECT_TRUE(verdict->accepted) << verdict->output;
}

}  // namespace
}  // namespace tolvan::vpn
