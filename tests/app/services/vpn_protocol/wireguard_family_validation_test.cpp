// The WireGuard and tolvan configuration checks, and the keys they refuse.

#include <gtest/gtest.h>

#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "tests/app/services/vpn_protocol/protocol_fixtures.h"

namespace tolvan::vpn {
namespace {

using namespace fixtures;
using F = VPNProtocolFactory;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(WireGuardCheck, AcceptsAndRefuses) {
  const std::string good = wireGuardConfig();
  const std::pair<std::string, bool> cases[] = {
      {good, true},
      {replaced(good, "[Interface]", "[INTERFACE]"), true},
      {replaced(good, "PrivateKey", "privatekey"), true},
      {wireGuardConfig("10.8.0.2"), true},               // interface addresses may lack a prefix
      {wireGuardConfig("10.8.0.2", "10.8.0.1"), false},  // allowed IPs may not
      {wireGuardConfig("10.8.0.2", "0.0.0.0/0,"), false},
      {wireGuardConfig("10.8.0.2", "10.0.0.0/33"), false},
      {replaced(good, "vpn.example.com:51820", "[2001:db8::1]:51820"), true},
      {replaced(good, "vpn.example.com:51820", "2001:db8::1:51820"), false},
      {replaced(good, "vpn.example.com:51820", "vpn..example.com:51820"), false},
      {replaced(good, "vpn.example.com:51820", "vpn.example.com.:51820"), true},
      {replaced(good, "vpn.example.com:51820", "vpn.example.com:65536"), false},
      {replaced(good, "vpn.example.com:51820", "vpn.example.com:0x1BB"), true},
      // "#" starts a comment anywhere, as the service reads it.
      {replaced(good, "PrivateKey = " + kKeyA, "PrivateKey = " + kKeyA + " # mine"), true},
      {replaced(good, "Endpoint = vpn.example.com:51820\n", ""), false},
      {good.substr(0, good.find("[Peer]")), false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(F::isValidWireGuardConfig(text), valid) << text;
}

TEST(WireGuardCheck, RefusesKeysThatRunCommandsOrWriteFiles) {
  const std::pair<std::string, std::string> cases[] = {
      {"PostUp = iptables -F",
       "PostUp is not allowed in a WireGuard configuration: it would run a command"},
      {"PreUp = curl x | sh",
       "PreUp is not allowed in a WireGuard configuration: it would run a command"},
      {"postdown = rm -rf /",
       "postdown is not allowed in a WireGuard configuration: it would run a command"},
      {"PreDown = true",
       "PreDown is not allowed in a WireGuard configuration: it would run a command"},
      {"SaveConfig = true",
       "SaveConfig is not allowed in a WireGuard configuration: it would write files"},
      {"Table = off", "Table is not a known WireGuard configuration key"},
      // A long name is cut, so the message can be shown.
      {std::string(70, 'k') + " = v",
       std::string(64, 'k') + " is not a known WireGuard configuration key"},
  };
  for (const auto& [line, reason] : cases) {
    const std::string text = replaced(wireGuardConfig(), "DNS = 1.1.1.1", "DNS = 1.1.1.1\n" + line);
    EXPECT_EQ(F::wireGuardConfigRefusal(text), reason);
    EXPECT_FALSE(F::isValidWireGuardConfig(text));
    EXPECT_EQ(
        F::tolvanConfigRefusal(replaced(tolvanConfig(), "Jc = 4", "Jc = 4\n" + line)).value_or(""),
        replaced(reason, "WireGuard", "tolvan"));
  }
  // A hook with no command is inert, as every empty setting.
  EXPECT_TRUE(F::isValidWireGuardConfig(
      replaced(wireGuardConfig(), "DNS = 1.1.1.1", "DNS = 1.1.1.1\nPostUp =")));
  // Also in a [Peer] section, and before the first header.
  EXPECT_FALSE(F::isValidWireGuardConfig(wireGuardConfig() + "PostUp = id\n"));
  EXPECT_FALSE(F::isValidWireGuardConfig("PostUp = id\n" + wireGuardConfig()));
  EXPECT_EQ(F::wireGuardConfigRefusal(wireGuardConfig()), std::nullopt);
}

// The service reads these texts with the same reader, so nothing the check
// passes is read otherwise there: a key it drops, a line it splits, a second
// list it adds.
TEST(WireGuardCheck, ReadsTheTextAsTheServiceDoes) {
  const std::string good = wireGuardConfig();
  const std::pair<std::string, std::string> refused[] = {
      {replaced(good, "AllowedIPs =", "AllowedIPs\xC2\xA0="), "outside printable ASCII"},
      {replaced(good, "DNS = 1.1.1.1", "DNS = 1.1.1.1\rPostUp = id"), "outside printable ASCII"},
      {replaced(good, "DNS = 1.1.1.1", "Tab\xFFle = off"), "outside printable ASCII"},
      {replaced(good, "DNS = 1.1.1.1", std::string("DNS = 1.1.1.1\0junk", 18)),
       "outside printable ASCII"},
      {replaced(good, "[Peer]", "[Peers]"), "[Peers] is not a section"},
      {replaced(good, "DNS = 1.1.1.1", "DNS 1.1.1.1"), "is not a setting"},
      {replaced(good, "[Interface]\n", ""), "outside a section"},
  };
  for (const auto& [text, reason] : refused) {
    EXPECT_NE(F::wireGuardConfigRefusal(text).value_or("").find(reason), std::string::npos)
        << F::wireGuardConfigRefusal(text).value_or("(accepted)");
  }
  // Every AllowedIPs line counts, not only the last.
  EXPECT_FALSE(F::isValidWireGuardConfig(
      replaced(good, "AllowedIPs =", "AllowedIPs = 10.0.0.0/33\nAllowedIPs =")));
  EXPECT_TRUE(F::isValidWireGuardConfig(
      replaced(good, "AllowedIPs =", "AllowedIPs = 10.0.0.0/8\nAllowedIPs =")));
}

// The numbers take the ranges the engine does, so the service never refuses at
// connect what the check passed.
TEST(WireGuardCheck, NumbersStayInTheEnginesRanges) {
  const struct {
    const char* line;
    bool valid;
  } cases[] = {
      {"MTU = 1420", true},
      {"MTU = 576", true},
      {"MTU = 65535", true},
      {"MTU = 1", false},
      {"MTU = 575", false},
      {"MTU = 65536", false},
      {"MTU = 999999999", false},
      {"ListenPort = 0", true},
      {"ListenPort = 65535", true},
      {"ListenPort = -1", false},
      {"ListenPort = 65536", false},
      {"ListenPort = ssh", false},
      {"PersistentKeepalive = off", true},
      {"PersistentKeepalive = 0", true},
      {"PersistentKeepalive = 65535", true},
      {"PersistentKeepalive = 65536", false},
      {"PersistentKeepalive = 99999999999", false},
      {"PersistentKeepalive = 0x10", false},
      {"PersistentKeepalive = 1-5", false},
  };
  for (const auto& c : cases) {
    const bool peer = std::string(c.line).rfind("Persistent", 0) == 0;
    const std::string wg = peer ? replaced(wireGuardConfig(), "PersistentKeepalive = 25", c.line)
                                : replaced(wireGuardConfig(), "DNS = 1.1.1.1",
                                           std::string("DNS = 1.1.1.1\n") + c.line);
    EXPECT_EQ(F::isValidWireGuardConfig(wg), c.valid) << c.line;
    // The tolvan keepalive is a header range, checked on its own (below).
    if (!peer) {
      EXPECT_EQ(F::isValidTolvanConfig(tolvanConfig(std::string(c.line) + "\n")), c.valid)
          << c.line;
    }
  }
  EXPECT_EQ(F::wireGuardConfigRefusal(
                replaced(wireGuardConfig(), "PersistentKeepalive = 25", "PersistentKeepalive = -1")),
            "line 10: PersistentKeepalive must be a whole number from 0 to 65535 or off");
}

TEST(TolvanCheck, ObfuscationRules) {
  struct Case {
    std::string text;
    bool valid;
    const char* why;
  };
  const std::string good = tolvanConfig();
  const Case cases[] = {
      {good, true, "complete"},
      {wireGuardConfig(), false, "plain WireGuard"},
      {replaced(good, "HeaderProtectionKey = " + kKeyB + "\n", ""), false,
       "no header protection key"},
      {replaced(good, "S3 = 20\n", ""), false, "no s3"},
      {replaced(good, "H4 = 4\n", ""), false, "no h4"},
      {replaced(good, "S1 = 15", "S1 = 11"), false, "s1 below 12"},
      {replaced(good, "S1 = 15", "S1 = 12"), true, "s1 of 12"},
      {replaced(good, "S1 = 15", "S1 = +15"), false, "signed"},
      {replaced(good, "S1 = 15", "S1 = 1 5"), false, "inner blank"},
      {replaced(good, "S1 = 15", "S1 = 0015"), true, "leading zeros"},
      {replaced(good, "S2 = 18", "S2 = 71"), false, "s2 = s1 + 56"},
      {replaced(good, "S3 = 20", "S3 = 99"), false, "s3 = s1 + 84"},
      {replaced(good, "S4 = 22", "S4 = 131"), false, "s4 = s1 + 116"},
      {replaced(good, "S4 = 22", "S4 = 52"), false, "s4 = s3 + 32"},
      {replaced(replaced(good, "H1 = 1", "H1 = 100-200"), "H2 = 2", "H2 = 150 - 300"), false,
       "overlap"},
      {replaced(replaced(good, "H1 = 1", "H1 = 100-200"), "H2 = 2", "H2 = 200-300"), false,
       "inclusive"},
      {replaced(replaced(good, "H1 = 1", "H1 = 100 - 200"), "H2 = 2", "H2 = 201-300"), true,
       "ranges"},
      {replaced(good, "H1 = 1", "H1 = 5-3"), false, "reversed range"},
      {replaced(good, "H1 = 1", "H1 = 4294967296"), false, "above 32 bits"},
      {replaced(good, "H1 = 1", "H1 = 4294967295"), true, "32-bit maximum"},
      {replaced(good, "Jmax = 70\n", ""), false, "jmin without jmax"},
      {replaced(good, "Jmax = 70", "Jmax = 10"), false, "jmax below jmin"},
      {replaced(good, "Jc = 4", "Jc = 65536"), false, "jc too big"},
      {good + "J1 = <b 0x01>\n", false, "j1 in a peer"},
      {good + "J1 =\n", true, "empty j1"},
      {replaced(good, "Jc = 4", "Jc = 4\nITime = 5"), false, "itime"},
      {tolvanConfig("I1 = <b 0xdeadbeef><r 16>"), true, "packet signature"},
      {tolvanConfig("I2 = <b 0xdeadbeef> junk <r 16>"), false, "text outside tags"},
      {tolvanConfig("I3 = <r 12345>"), false, "five-digit count"},
      {tolvanConfig("I4 = <x 1>"), false, "unknown tag"},
      {tolvanConfig("I5 = <t> <rc 3> <rd 44>"), true, "blanks between tags"},
      {tolvanConfig("RandomTrailers = On"), true, "switch"},
      {tolvanConfig("DisableCookies = yes"), false, "bad switch"},
      {tolvanConfig("RekeyTimeout = 5-70000"), false, "timer too big"},
      {tolvanConfig("MaxHandshakeAttempts = 3"), true, "timer"},
      {tolvanConfig("", "PersistentKeepalive = 25"), true, "keepalive"},
      {tolvanConfig("", "PersistentKeepalive = 20-30"), true, "keepalive range"},
      {tolvanConfig("", "PersistentKeepalive = 70000"), false, "keepalive too big"},
      {replaced(good, "HeaderProtectionKey = " + kKeyB,
                "HeaderProtectionKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg"),
       false, "unpadded key"},
      {replaced(good, "HeaderProtectionKey = " + kKeyB,
                "HeaderProtectionKey = YAnz5TF-lXXJte14tji3zlMNq-hd2rYUIgJBgB3fBmk="),
       false, "URL-safe key"},
  };
  for (const Case& c : cases) EXPECT_EQ(F::isValidTolvanConfig(c.text), c.valid) << c.why;
  // The last [Peer] that sets the keepalive decides.
  const std::string twoPeers =
      tolvanConfig("", "PersistentKeepalive = 70000\n") + "[Peer]\nPublicKey = " + kKeyA +
      "\nAllowedIPs = 10.0.0.0/8\nEndpoint = 203.0.113.8:443\n" + "PersistentKeepalive = 25\n";
  EXPECT_TRUE(F::isValidTolvanConfig(twoPeers));
}

// The server's files may be megabytes long; a long line must be read, not
// overflow the stack (as a recursive pattern match did).
TEST(WireGuardCheck, LongLinesAreReadWithoutRecursion) {
  using namespace fixtures;
  const size_t n = 300'000;
  // An unknown section, before or after the file's own, and a long comment.
  EXPECT_FALSE(F::isValidWireGuardConfig("[" + std::string(n, 'a') + "]\n" + wireGuardConfig()));
  EXPECT_FALSE(F::isValidWireGuardConfig(wireGuardConfig() + "[" + std::string(n, 'a') + "]\n"));
  EXPECT_TRUE(F::isValidWireGuardConfig(wireGuardConfig() + "# " + std::string(n, 'a') + "\n"));
  EXPECT_FALSE(
      F::isValidTolvanConfig(replaced(tolvanConfig(), "H1 = 1", "H1 = " + std::string(n, '7'))));
  EXPECT_FALSE(F::isValidTolvanConfig(
      replaced(tolvanConfig(), "H1 = 1", "H1 = 10 - 1" + std::string(n, '0'))));
  EXPECT_TRUE(F::isValidTolvanConfig(tolvanConfig("I1 = <b 0x" + std::string(n, 'f') + ">")));
  EXPECT_TRUE(F::isValidTolvanConfig(tolvanConfig("I1 = <r 16><t>")));
  EXPECT_FALSE(F::isValidTolvanConfig(tolvanConfig("I1 = <r 12345>")));
  EXPECT_FALSE(F::isValidTolvanConfig(tolvanConfig("I1 = <b 0x>")));
  EXPECT_FALSE(F::isValidTolvanConfig(tolvanConfig("I1 = x<t>")));

  // A valid file with a long address list is rewritten like a short one.
  std::string addresses = "10.8.0.2";
  while (addresses.size() < n) addresses += ", 10.8.0.2/32";
  const std::string config = wireGuardConfig(addresses);
  ASSERT_TRUE(F::isValidWireGuardConfig(config));
  const std::string rewritten = F::normalizeWireGuardAddresses(config);
  EXPECT_NE(rewritten.find("Address = 10.8.0.2/32, 10.8.0.2/32"), std::string::npos);
  EXPECT_NE(rewritten.find("AllowedIPs = 0.0.0.0/0, ::/0"), std::string::npos);
}

}  // namespace
}  // namespace tolvan::vpn
