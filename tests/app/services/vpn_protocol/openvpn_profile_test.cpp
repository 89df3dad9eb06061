// The OpenVPN profile check: what a safe profile may hold, and that every
// directive which runs a command, loads code or names a file is refused by
// name.

#include <gtest/gtest.h>

#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "common/vpn_protocol/openvpn_profile.h"
#include "tests/app/services/vpn_protocol/protocol_fixtures.h"
#include "tests/support/hostile_openvpn_profiles.h"

namespace tolvan::vpn {
namespace {

using namespace fixtures;
using F = VPNProtocolFactory;

// Tests the profile check from three sides: the yes-or-no verdict, the wording of a refusal, and
// the profile written back for the engine. Most inputs are this accepted profile with one more
// line at its end, so the verdict depends on that line. A check yields either a refusal and an
// empty profile, or no refusal and a rewritten profile that reads back as the same directives. The
// last test sends profiles through the picker that chooses among a service's files.
const std::string kMinimal =
    "client\n"
    "dev tun\n"
    "remote vpn.example.com 1194\n"
    "ca [inline]\n"
    "<ca>\n" +
    kTestCaPem + "</ca>\n";

std::string with(const std::string& line) {
  return kMinimal + line + "\n";
}

// A profile needs client, a tun or tap device and at least one remote with a port. The device type
// may be in any case and may carry a number, so TUN0 passes while tunnel does not. Directive names
// and block tags must match in lower case, and so a block opened as <key> is not closed by </KEY>.
TEST(OpenVpnProfile, AcceptsAndRefuses) {
  // Some limits in numbers: "verb " and 248 digits make 253 bytes and pass, one digit more is
  // refused. The route line passes with 14 words, the directive included, and fails with 15. Two
  // literals need their odd form. "verb\xC2\xA0" is split from "3" because a hex escape takes in
  // every hex digit that follows it. The comment holding a NUL is given with its length of 10,
  // because a string built from a bare literal would end before the NUL.
  const std::pair<std::string, bool> cases[] = {
      {kMinimal, true},
      {"\xEF\xBB\xBF" + kMinimal, true},  // a byte-order mark is white space
      {"client\r\ndev tun\r\nremote 10.0.0.1 1194\r\n", true},
      {with("--persist-key"), true},
      {"client\ndev TUN0\nremote vpn.example.com 1194 udp\n", true},
      // The engine knows its names in lower case only.
      {"CLIENT\ndev tun\nremote vpn.example.com 1194 udp\n", false},
      {"tls-client\ndev TAP\nremote vpn.example.com 443 tcp-client\n", true},
      {with("tls-auth [inline] 1\n<tls-auth>\nkey\n</tls-auth>"), true},
      {with("tls-auth [inline] 2"), false},
      {with("tls-crypt [inline] 1"), false},
      {with("persist-key yes"), false},
      {with("comp-lzo"), true},
      {with("comp-lzo yes"), true},
      {with("comp-lzo yes no"), false},
      // Each would let the engine pass over directives it does not know.
      {with("setenv opt block-outside-dns"), false},
      {with("setenv FORWARD_COMPATIBLE 1"), false},
      {with("setenv forward_compatible 1"), false},
      {with("setenv PATH /tmp"), false},
      {with("ignore-unknown-option block-outside-dns"), false},
      {with("ignore-unknown-option up"), false},
      {with("remote-cert-tls server"), true},
      {with("remote-cert-tls client"), false},
      {with("key-direction 2"), false},
      {with("proto tcp6-client"), true},
      {with("proto sctp"), false},
      {with("verb"), false},  // an ordinary directive needs an argument
      {with("verb 3 # loud"), true},
      {"client\ndev tun\nremote vpn.example.com\n", false},
      {"client\ndev tun\nremote vpn.example.com 1194 udp extra\n", false},
      {"client\ndev tun\nremote vpn.example.com 1194 sctp\n", false},
      {"client\ndev tun\nremote vpn.example.com 0\n", false},
      {"client\ndev tun\nremote bad..host 1194\n", false},
      {"client\ndev wg0\nremote vpn.example.com 1194\n", false},
      {"client\ndev tunnel\nremote vpn.example.com 1194\n", false},
      {"dev tun\nremote vpn.example.com 1194\n", false},  // no client
      {"client\nremote vpn.example.com 1194\n", false},   // no device
      {"client\ndev tun\n", false},                       // no remote
      {with("ca /etc/ssl/ca.pem"), false},
      {with("<ca>\nagain\n</ca>"), false},  // each block once
      {with("<key>\nnever closed"), false},
      {with("</ca>"), false},
      {with("<connection>\nremote a 1\n</connection>"), false},
      {with("<ca"), false},
      // Inside a block nothing is examined.
      {with("<key>\nup /bin/sh\n</key>"), true},
      {with("<key>\nup /bin/sh\n</KEY>"), false},  // never closed for the engine
      {with("<KEY>\nx\n</KEY>"), false},
      {with("\"<key>\"\nup /bin/sh\n  </key> trailing words"), true},
      // Quotes, escapes and comments as the engine reads them.
      {with("verify-x509-name \"CN=a b\" subject"), true},
      {with("verify-x509-name 'CN=a\\b' subject"), true},
      {with("verify-x509-name \"open"), false},
      {with("verify-x509-name a\\qb"), false},
      {with("verify-x509-name ab\\"), false},
      {with("\\#up /bin/sh"), true},  // an escaped comment sign still starts a comment
      {with("; up /bin/sh"), true},
      // Outside blocks: printable ASCII, with CRLF line ends.
      {with("verb\xC2\xA0"
            "3"),
       false},
      {with("verb 3\r"), true},
      {with("verb 3\rup /bin/sh"), false},
      {with("verb\v3"), false},
      {with("verb 3 \x7F"), false},
      {with("<key>\ncaf\xC3\xA9\r\x01\n</key>"), true},  // inside a block anything but NUL
      {with(std::string("<key>\na\0b\n</key>", 14)), false},
      {with(std::string("verb 3 # \0", 10)), false},
      // The engine reads lines of 254 bytes and the line feed.
      {with("verb " + std::string(248, '3')), true},
      {with("verb " + std::string(249, '3')), false},
      {with("route 10.0.0.0 255.0.0.0 a b c d e f g h i j k"), true},
      {with("route 10.0.0.0 255.0.0.0 a b c d e f g h i j k l"), false},
      // Windows-only directives are accepted and left out for the engine.
      {with("block-outside-dns\nregister-dns\nwindows-driver wintun"), true},
      {"", false},
      {" \n\t", false},
  };
  // The profile is printed with a failure, as the table has no names for its cases.
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(F::isValidSafeOpenVpnProfile_(text), valid) << text;
  }
  // An accepted profile has no refusal text: nullopt, not an empty string.
  EXPECT_EQ(F::openVpnProfileRefusal(kMinimal), std::nullopt);
}

// The wording is compared in full, so changing a message means changing this table too. A
// directive known to be harmful gets a reason after the colon, while one that is merely not on the
// list, such as ifconfig, gets the plain sentence. Tls-Verify falls in the second group, because
// its capitals keep it from matching the known name.
TEST(OpenVpnProfile, NamesWhatItRefuses) {
  const std::pair<std::string, std::string> cases[] = {
      {"up /tmp/x.sh", "up is not allowed in an OpenVPN profile: it would run a command"},
      {"down /tmp/x.sh", "down is not allowed in an OpenVPN profile: it would run a command"},
      {"route-up /tmp/x.sh",
       "route-up is not allowed in an OpenVPN profile: it would run a command"},
      {"script-security 2",
       "script-security is not allowed in an OpenVPN profile: it would run a command"},
      {"--tls-verify /tmp/x.sh",
       "tls-verify is not allowed in an OpenVPN profile: it would run a command"},
      {"Tls-Verify /tmp/x.sh", "Tls-Verify is not allowed in an OpenVPN profile"},
      {"setenv FORWARD_COMPATIBLE 1",
       "setenv FORWARD_COMPATIBLE is not allowed in an OpenVPN profile: it would hide directives "
       "from this check"},
      {"setenv opt up /x",
       "setenv opt is not allowed in an OpenVPN profile: it would hide directives from this "
       "check"},
      {"ignore-unknown-option plugin",
       "ignore-unknown-option plugin is not allowed in an OpenVPN profile: it would hide "
       "directives from this check"},
      {"setenv PATH /tmp", "setenv is not allowed in an OpenVPN profile"},
      {"auth-user-pass-verify /tmp/x.sh via-env",
       "auth-user-pass-verify is not allowed in an OpenVPN profile: it would run a command"},
      {"learn-address /tmp/x.sh",
       "learn-address is not allowed in an OpenVPN profile: it would run a command"},
      {"plugin /tmp/evil.so",
       "plugin is not allowed in an OpenVPN profile: it would load code into the engine"},
      {"management 0.0.0.0 7505",
       "management is not allowed in an OpenVPN profile: it would open a control port"},
      {"log /etc/passwd",
       "log is not allowed in an OpenVPN profile: it would write or use files on this computer"},
      {"writepid /etc/shadow",
       "writepid is not allowed in an OpenVPN profile: it would write or use files on this "
       "computer"},
      {"status /root/.bashrc",
       "status is not allowed in an OpenVPN profile: it would write or use files on this "
       "computer"},
      {"auth-user-pass",
       "auth-user-pass is not allowed in an OpenVPN profile: it would ask for a password"},
      {"auth-user-pass /tmp/creds",
       "auth-user-pass is not allowed in an OpenVPN profile: it would ask for a password"},
      {"ca /etc/ssl/ca.pem", "ca must be inline in an OpenVPN profile, not name a file"},
      // The engine reads "[inline]" as a file name unless the block comes after it.
      {"ca [inline]",
       "ca [inline] must come before its <ca> block in an OpenVPN profile: the engine would read "
       "a file of that name"},
      {"tls-auth [inline] 1",
       "tls-auth [inline] must come before its <tls-auth> block in an OpenVPN profile: the engine "
       "would read a file of that name"},
      {"<tls-auth>\nk\n</tls-auth>\ntls-auth [inline] 1",
       "tls-auth [inline] must come before its <tls-auth> block in an OpenVPN profile: the engine "
       "would read a file of that name"},
      {"ifconfig 10.0.0.2 10.0.0.1", "ifconfig is not allowed in an OpenVPN profile"},
      {"<dh>\nx\n</dh>", "<dh> is not allowed in an OpenVPN profile"},
      {"up\xFF /x", "line 17 of the OpenVPN profile holds a character outside printable ASCII"},
      {"<key>\nnever closed", "not a valid OpenVPN profile: the block <key> is not closed"},
      {"verb \"3", "not a valid OpenVPN profile: a quotation is not closed at line 17"},
      {"verb " + std::string(300, '3'),
       "not a valid OpenVPN profile: line 17 is longer than the engine reads"},
  };
  for (const auto& [line, reason] : cases) {
    // The result is an optional, so a profile that was accepted by mistake compares unequal to any
    // reason and fails here.
    EXPECT_EQ(F::openVpnProfileRefusal(with(line)), reason) << line;
    // The verdict and the refusal text come from separate calls, and they must agree on each case.
    EXPECT_FALSE(F::isValidSafeOpenVpnProfile_(with(line))) << line;
  }
}

TEST(OpenVpnProfile, RefusesEveryProfileThatHidesADirective) {
  // The same certificate fills all three places, since these cases are about hidden directives and
  // not about keys. The path is just text inside the profiles; the test runs no engine.
  for (const auto& hostile :
       test::hostileOpenVpnProfiles({kTestCaPem, kTestCaPem, kTestCaPem}, "/tmp/markers")) {
    // Which reason is given does not matter here, just that there is one.
    EXPECT_NE(F::openVpnProfileRefusal(hostile.text), std::nullopt) << hostile.what;
    // A refused text yields an empty profile, so a caller that overlooks the refusal has nothing
    // to hand to the engine.
    EXPECT_EQ(openvpn::check(hostile.text).profile, "") << hostile.what;
  }
}

// The engine gets a profile built from the directives as they were read, not the received bytes,
// so both sides work from one reading of the text.
TEST(OpenVpnProfile, TheEngineIsHandedWhatWasAcceptedWrittenBack) {
  // Longer than a line may be outside a block. Inside one it is accepted, and it must come back
  // unchanged.
  const std::string longLine(300, 'B');
  const std::string body = kTestCaPem + longLine + "\n";
  // Gathers the forms the reader accepts but the writer does not keep: a byte-order mark,
  // comments, CRLF, leading dashes and spaces, single quotes, a quoted block tag and words after a
  // closing tag.
  const std::string received =
      "\xEF\xBB\xBF# from the service\r\nclient\r\n--dev tun\n"
      "  remote vpn.example.com 1194 ; the first\nremote 10.0.0.2 443 tcp\n"
      "verify-x509-name \"CN=a b\\\"c\" 'name'\nblock-outside-dns\n"
      "\"<ca>\"\n" +
      body + "  </ca> and the rest\n";
  const auto checked = openvpn::check(received);
  // Stops the test on a refusal, since the comparisons below would then add nothing but noise.
  ASSERT_EQ(checked.refusal, std::nullopt);
  // One directive per line in the received order. Quotes stay where a word needs them: "CN=a b\"c"
  // has a space and a quotation mark in it, while 'name' is written bare. block-outside-dns is
  // dropped, and the block's body is copied byte for byte.
  const std::string expected =
      "client\ndev tun\nremote vpn.example.com 1194\nremote 10.0.0.2 443 tcp\n"
      "verify-x509-name \"CN=a b\\\"c\" name\n<ca>\n" +
      body + "</ca>\n";
  EXPECT_EQ(checked.profile, expected);
  // Read again, the written profile is the same directives.
  EXPECT_EQ(openvpn::check(checked.profile).profile, checked.profile);
  const auto again = openvpn::read(checked.profile);
  ASSERT_EQ(again.error, std::nullopt);
  // Client, dev, two remotes, verify-x509-name and the <ca> block make six. The assertion stops
  // the test before the indexes 4 and 5 below could reach past the end.
  ASSERT_EQ(again.directives.size(), 6u);
  // The words are held without quotes and escapes; these exist just in the written text.
  EXPECT_EQ(again.directives[4].words,
            (std::vector<std::string>{"verify-x509-name", "CN=a b\"c", "name"}));
  // The body keeps its last line feed but not the closing tag.
  EXPECT_EQ(again.directives[5].body, body);
}

TEST(OpenVpnProfile, SoftEtherPicker) {
  const std::string good = b64(kMinimal);
  // Has all that a profile needs, so the `up` line is the one reason for its refusal.
  const std::string bad = b64("client\ndev tun\nup /bin/sh\nremote a.example 1\n");
  const auto pick = [](Json json) {
    return F::validatedSoftEtherProfile_(models::ServiceProtocol::fromJson(json));
  };
  // The first *_ovpn file that passes, in the entry's order.
  EXPECT_EQ(pick(Json{{"name", "softether"},
                      {"artefacts", {{"a_ovpn", bad}, {"b_ovpn", good}, {"c_txt", good}}}}),
            models::text::trim(kMinimal));
  // With no file that passes, the picker returns nothing and does not fall back to a refused one.
  EXPECT_EQ(pick(Json{{"name", "softether"}, {"artefacts", {{"a_ovpn", bad}}}}), std::nullopt);
  // Not served by SoftEther: nothing, whatever the files.
  EXPECT_EQ(pick(Json{{"name", "openvpn"}, {"artefacts", {{"a_ovpn", good}}}}), std::nullopt);
}

}  // namespace
}  // namespace tolvan::vpn
