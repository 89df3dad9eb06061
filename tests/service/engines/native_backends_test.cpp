// What the OpenVPN and WireGuard-family backends read out of configuration
// texts, and the engine request made from them.

#include <gtest/gtest.h>

#include "service/engines/openvpn_backend.h"
#include "service/engines/wireguard_backend.h"
#include "service/engines/wireguard_tunnel.h"
#include "tests/support/loopback_only_child.h"

namespace tolvan::service {
namespace {

// The configuration carries keys in base64, while the engine request carries them in hex. kHexA
// therefore spells the same 32 bytes as kKeyA, and kHexB those of kKeyB; change a pair together or
// the request comparison below fails.
constexpr const char* kKeyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kHexA = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kKeyB = "//////////////////////////////////////////8=";
constexpr const char* kHexB = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";

TEST(NativeConfigTextTest, RemoteAndEndpointHostsComeFromTheFirstRealLine) {
  // Leading blanks, a trailing carriage return, commented lines and the body of an inline block
  // such as <ca> must not hide or supply the host, and quotes around it are dropped. The keyword
  // is case sensitive here: "Remote node1" gives no host, as does a remote line with nothing after
  // it.
  const std::vector<std::pair<std::string, std::string>> remotes = {
      {"client\n  remote node1 1194 udp\nremote node2 1194\n", "node1"},
      {"#remote a\n;remote b\n\t remote 192.0.2.7\r\n", "192.0.2.7"},
      {"remote\tnode1 1194\n", "node1"},  // the engine's blanks
      {"<ca>\nremote inside 1\n</ca>\nremote \"node3\" 1\n", "node3"},
      {"Remote node1\nclient\n", ""},
      {"remote   \n", ""},
  };
  for (const auto& [text, host] : remotes) EXPECT_EQ(ParseRemoteHost(text), host) << text;

  // The port is optional and is cut off, along with the brackets of an IPv6 address, so
  // [2001:db8::1]:51820 gives 2001:db8::1. Keys match in either case, unlike the OpenVPN keyword
  // above, and the first peer's endpoint wins. A no-break space before the equals sign gives no
  // host at all.
  const std::vector<std::pair<std::string, std::string>> endpoints = {
      {"[Peer]\nEndpoint = vpn.example.com:51820\n", "vpn.example.com"},
      {"[Peer]\r\nEndpoint =   [2001:db8::1]:51820\r\n", "2001:db8::1"},
      {"[Peer]\nEndpoint=192.0.2.9", "192.0.2.9"},
      {"[Peer]\n# Endpoint = a:1\n  endpoint = b:2 # the server\n[Peer]\nEndpoint = c:3\n", "b"},
      {"Endpoint = a:1\n", ""},  // outside a section: refused
      {"[Peer]\nEndpoint =\n", ""},
      {"[Peer]\nEndpoint\xC2\xA0= a:1\n", ""},
  };
  for (const auto& [text, host] : endpoints) EXPECT_EQ(ParseEndpointHost(text), host) << text;
}

// Extra lines land at the end of the Interface section and peer lines at the end of the Peer
// section. The tests below replace exact pieces of this text and count its lines, so a change to
// the wording or order here has to be carried into them.
std::string wgText(const std::string& extra = "", const std::string& peer = "") {
  return std::string("[Interface]\nPrivateKey = ") + kKeyA +
         "\nAddress = 10.66.0.2/24, fd00::2\nDNS = 10.66.0.1, corp.example\nMTU = 1380\n" + extra +
         "\n[Peer]\nPublicKey = " + kKeyB +
         "\nEndpoint = 127.0.0.1:51820 # the server\nAllowedIPs = 10.44.0.0/16, ::/0\n"
         "PersistentKeepalive = 25\n" +
         peer;
}

TEST(NativeConfigTextTest, WireGuardConfigBecomesTheEngineRequest) {
  WgConfig config;
  std::string error;
  ASSERT_TRUE(ParseWgConfig(wgText(), false, config, error)) << error;
  // An address without a prefix becomes a single host, fd00::2/128, and the DNS list keeps the
  // address but not the search domain corp.example.
  EXPECT_EQ(config.addresses, (std::vector<std::string>{"10.66.0.2/24", "fd00::2/128"}));
  EXPECT_EQ(config.dns, (std::vector<std::string>{"10.66.0.1"}));
  EXPECT_EQ(config.mtu, 1380u);
  EXPECT_EQ(WgCaptureProbe(config), "10.44.0.0");
  std::string request;
  ASSERT_TRUE(WgUapiRequest(config, request, error)) << error;
  // Addresses, DNS and MTU stay out of the request. The comment after the endpoint is gone too,
  // and the request ends with an empty line.
  EXPECT_EQ(request, std::string("set=1\nprivate_key=") + kHexA +
                         "\nreplace_peers=true\npublic_key=" + kHexB +
                         "\nendpoint=127.0.0.1:51820\npersistent_keepalive_interval=25\n"
                         "replace_allowed_ips=true\nallowed_ip=10.44.0.0/16\nallowed_ip=::/0\n\n");

  ASSERT_TRUE(ParseWgConfig(wgText("", "AllowedIPs = 0.0.0.0/0\n"), false, config, error));
  EXPECT_EQ(WgCaptureProbe(config), "1.1.1.1");
  // Peers that route no IPv4 are checked over IPv6, never not at all.
  for (const auto& [allowed, probe] : std::vector<std::pair<std::string, std::string>>{
           {"::/0", "2606:4700:4700::1111"},
           {"fd00:1:2::/48, ::/0", "2606:4700:4700::1111"},
           {"fd00:1:2:3::9/48", "fd00:1:2::"}}) {
    // The 18 is the length of the AllowedIPs value being replaced. A default route again wins over
    // a narrower one listed first, and otherwise the host bits are cleared: fd00:1:2:3::9/48 is
    // probed at fd00:1:2::.
    std::string text = wgText();
    text.replace(text.find("10.44.0.0/16, ::/0"), 18, allowed);
    ASSERT_TRUE(ParseWgConfig(text, false, config, error)) << error;
    EXPECT_EQ(WgCaptureProbe(config), probe) << allowed;
  }

  // AmneziaWG: only settings that change the protocol reach the engine.
  const std::string awg = "Jc = 4\nJmin = 0\nS1 = 15\nH1 = 1\nH2 = 7\n";
  // The flag picks the family: the same text is refused as plain WireGuard and taken as AmneziaWG.
  EXPECT_FALSE(ParseWgConfig(wgText(awg), false, config, error));
  EXPECT_NE(error.find("Jc is not a known WireGuard configuration key"), std::string::npos)
      << error;
  ASSERT_TRUE(ParseWgConfig(wgText(awg), true, config, error)) << error;
  ASSERT_TRUE(WgUapiRequest(config, request, error));
  // The settings belong to the interface, so they come before replace_peers. Jmin = 0 and H1 = 1
  // are what plain WireGuard already does, and are left out.
  EXPECT_NE(request.find("\nh2=7\njc=4\ns1=15\nreplace_peers=true\n"), std::string::npos)
      << request;
  EXPECT_EQ(request.find("jmin="), std::string::npos);
  EXPECT_EQ(request.find("h1="), std::string::npos);
}

TEST(NativeConfigTextTest, BrokenWireGuardConfigsAreRefusedWithTheirReason) {
  // The unknown peer name fails on this machine, never at the system's resolver.
  if (!tolvan::test::inLoopbackOnlyChild()) return tolvan::test::runInLoopbackOnlyChild();
  const std::string good = wgText();
  // Only the first match is replaced, and the text must be there: replace throws when find gives
  // npos.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {with(kKeyA, "short"), "PrivateKey is not a valid key"},
      {with(kKeyB, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh!="), "PublicKey"},
      {with("[Peer]", "[Other]"), "[Other] is not a section"},
      {std::string("[Peer]\nPublicKey = ") + kKeyB + "\nAllowedIPs = 10.0.0.0/8\n",
       "no Interface section"},
      {with("10.44.0.0/16", "10.44.0.0/33"), "AllowedIPs entry 10.44.0.0/33"},
      // The app's check refuses these with the same words: one reader for both.
      {with("MTU = 1380", "MTU = 12"), "MTU must be a whole number from 576 to 65535"},
      {with("MTU = 1380", "MTU = 999999999"), "MTU must be a whole number from 576 to 65535"},
      {with("MTU", "ListenPort = -1\nMTU"), "ListenPort must be a whole number from 0 to 65535"},
      {with("Address = ", "Address = nonsense, "), "Address nonsense/32"},
      {with("MTU", "Just words\nMTU"), "line 5 of the tolvan configuration is not a setting"},
      // The service refuses what the app refuses: hooks, unknown keys, blanks it would not see.
      {with("MTU", "PostUp = rm -rf /\nMTU"), "PostUp is not allowed"},
      {with("MTU", "Table = off\nMTU"), "Table is not a known tolvan configuration key"},
      {with("AllowedIPs =", "AllowedIPs\xC2\xA0="), "outside printable ASCII"},
      {with("AllowedIPs = 10.44.0.0/16, ::/0", "AllowedIPs ="), "has no AllowedIPs"},
      {with("AllowedIPs = 10.44.0.0/16, ::/0", "# AllowedIPs = 0.0.0.0/0"), "has no AllowedIPs"},
  };
  for (const auto& [text, reason] : cases) {
    WgConfig config;
    std::string error;
    // These are read as AmneziaWG, which is why the messages say "tolvan" where the test above
    // expects "WireGuard".
    EXPECT_FALSE(ParseWgConfig(text, true, config, error)) << reason;
    EXPECT_NE(error.find(reason), std::string::npos) << reason << ": " << error;
  }
  WgConfig config;
  std::string error;
  // Parsing looks up no names, so an endpoint that cannot be resolved passes here and fails only
  // when the request is built. Names under .invalid are reserved and never resolve.
  ASSERT_TRUE(
      ParseWgConfig(with("127.0.0.1:51820", "no-such-host.invalid:51820"), false, config, error));
  std::string request;
  EXPECT_FALSE(WgUapiRequest(config, request, error));
  EXPECT_NE(error.find("no-such-host.invalid does not resolve"), std::string::npos) << error;
}

}  // namespace
}  // namespace tolvan::service
