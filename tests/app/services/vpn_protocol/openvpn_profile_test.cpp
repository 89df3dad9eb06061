// The OpenVPN profile check: what a safe profile may hold, and that every
// directive which runs a command, loads code or names a file is refused by
// name.

#include <gtest/gtest.h>

#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "tests/app/services/vpn_protocol/protocol_fixtures.h"

namespace tolvan::vpn {
namespace {

using namespace fixtures;
using F = VPNProtocolFactory;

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

TEST(OpenVpnProfile, AcceptsAndRefuses) {
  const std::pair<std::string, bool> cases[] = {
      {kMinimal, true},
      {"\xEF\xBB\xBF" + kMinimal, true},  // a byte-order mark is white space
      {"client\r\ndev tun\r\nremote 10.0.0.1 1194\r\n", true},
      {with("--persist-key"), true},
      {"CLIENT\nDEV TUN0\nRemote vpn.example.com 1194 udp\n", true},
      {"tls-client\ndev TAP\nremote vpn.example.com 443 tcp-client\n", true},
      {with("tls-auth [inline] 1\n<tls-auth>\nkey\n</tls-auth>"), true},
      {with("tls-auth [inline] 2"), false},
      {with("tls-crypt [inline] 1"), false},
      {with("persist-key yes"), false},
      {with("comp-lzo"), true},
      {with("comp-lzo yes"), true},
      {with("comp-lzo yes no"), false},
      {with("setenv opt block-outside-dns"), true},
      {with("setenv FORWARD_COMPATIBLE 1"), true},
      {with("setenv forward_compatible 1"), false},
      {with("setenv PATH /tmp"), false},
      {with("ignore-unknown-option block-outside-dns"), true},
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
      {with("<key>\nup /bin/sh\n</KEY>"), true},
      {"", false},
      {" \n\t", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(F::isValidSafeOpenVpnProfile_(text), valid) << text;
  }
  EXPECT_EQ(F::openVpnProfileRefusal(kMinimal), std::nullopt);
}

TEST(OpenVpnProfile, NamesWhatItRefuses) {
  const std::pair<std::string, std::string> cases[] = {
      {"up /tmp/x.sh", "up is not allowed in an OpenVPN profile: it would run a command"},
      {"down /tmp/x.sh", "down is not allowed in an OpenVPN profile: it would run a command"},
      {"route-up /tmp/x.sh",
       "route-up is not allowed in an OpenVPN profile: it would run a command"},
      {"script-security 2",
       "script-security is not allowed in an OpenVPN profile: it would run a command"},
      {"--Tls-Verify /tmp/x.sh",
       "tls-verify is not allowed in an OpenVPN profile: it would run a command"},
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
      {"ifconfig 10.0.0.2 10.0.0.1", "ifconfig is not allowed in an OpenVPN profile"},
      {"<dh>", "<dh> is not allowed in an OpenVPN profile"},
      // A name that is not UTF-8 is shown with its bad bytes replaced.
      {"up\xFF /x", "up\xEF\xBF\xBD is not allowed in an OpenVPN profile"},
  };
  for (const auto& [line, reason] : cases) {
    EXPECT_EQ(F::openVpnProfileRefusal(with(line)), reason) << line;
    EXPECT_FALSE(F::isValidSafeOpenVpnProfile_(with(line))) << line;
  }
}

TEST(OpenVpnProfile, SoftEtherPicker) {
  const std::string good = b64(kMinimal);
  const std::string bad = b64("client\ndev tun\nup /bin/sh\nremote a.example 1\n");
  const auto pick = [](Json json) {
    return F::validatedSoftEtherProfile_(models::ServiceProtocol::fromJson(json));
  };
  // The first *_ovpn file that passes, in the entry's order.
  EXPECT_EQ(pick(Json{{"name", "softether"},
                      {"artefacts", {{"a_ovpn", bad}, {"b_ovpn", good}, {"c_txt", good}}}}),
            models::text::trim(kMinimal));
  EXPECT_EQ(pick(Json{{"name", "softether"}, {"artefacts", {{"a_ovpn", bad}}}}), std::nullopt);
  // Not served by SoftEther: nothing, whatever the files.
  EXPECT_EQ(pick(Json{{"name", "openvpn"}, {"artefacts", {{"a_ovpn", good}}}}), std::nullopt);
}

}  // namespace
}  // namespace tolvan::vpn
