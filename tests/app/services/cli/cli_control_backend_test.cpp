// The choices of the app's control operations: which service a typed name
// picks, which protocol a typed name means, and the protocol list.

#include <gtest/gtest.h>

#include "app/services/cli_control_backend.h"

namespace tolvan::services {
namespace {

// Sets only the id and the location, the two values the picking tests search and print.
models::ActiveService cliBackendService(const std::string& id, const std::string& location) {
  models::ActiveServiceFields fields;
  fields.id = id;
  fields.location = location;
  return models::ActiveService(std::move(fields));
}

// Folds both outcomes into one string, so a table can hold successes and errors side by side. Only
// CliError is caught; another exception fails the test. The empty last argument means no service
// is preferred.
std::string cliPickError(const std::vector<models::ActiveService>& services,
                         const std::optional<std::string>& wanted) {
  try {
    return "picked " + AppCliControlBackend::pickService(services, wanted, "").id;
  } catch (const CliError& error) {
    return error.code() + ": " + error.message();
  }
}

TEST(CliControlBackendChoices, PicksByExactIdThenByAUniquePartOfTheName) {
  const std::vector<models::ActiveService> services = {
      cliBackendService("7", "Frankfurt"), cliBackendService("17", "Frankfurt 17"),
      cliBackendService("3", "  "), cliBackendService("4", "Oslo")};
  struct Case {
    std::optional<std::string> wanted;
    const char* result;
  };
  // With nothing wanted and nothing preferred the first service is taken. "OSL" shows that case
  // does not matter, and "frankfurt" occurs in two names, so it is refused with both listed
  // instead of settling on the first.
  const std::vector<Case> cases = {
      {std::nullopt, "picked 7"},
      {"17", "picked 17"},  // the id wins over "Frankfurt 17" containing it
      {"7", "picked 7"},
      {"OSL", "picked 4"},
      {"service 3", "picked 3"},
      {"frankfurt",
       "bad_request: \"frankfurt\" matches several VPNs: 7 Frankfurt, 17 Frankfurt 17"},
      {"Paris",
       "no_such_service: no VPN matches \"Paris\" (have: 7 Frankfurt, 17 Frankfurt 17, 3 "
       "service 3, 4 Oslo)"},
  };
  for (const Case& c : cases) EXPECT_EQ(cliPickError(services, c.wanted), c.result);
  // An empty account gets its own message, which does not mention the wanted name.
  EXPECT_EQ(cliPickError({}, "x"), "no_such_service: this account has no active VPNs");
  // With no name given, the id in the last argument decides: service 4 is picked although 7 comes
  // first.
  EXPECT_EQ(AppCliControlBackend::pickService(services, std::nullopt, "4").id, "4");
}

// Folding goes further than lowercasing: "ß" folds to "ss", so "STRASSE" finds "Straße 5", which a
// plain lowercase comparison would miss.
TEST(CliControlBackendChoices, NamesMatchWithUnicodeCaseFolding) {
  const std::vector<models::ActiveService> services = {
      cliBackendService("1", "Москва"), cliBackendService("2", "München"),
      cliBackendService("3", "Straße 5"), cliBackendService("4", "Αθήνα")};
  const std::pair<const char*, const char*> cases[] = {
      {"москва", "picked 1"}, {"МОСКВА", "picked 1"},  {"MÜNCHEN", "picked 2"},
      {"münch", "picked 2"},  {"STRASSE", "picked 3"}, {"ΑΘΉΝΑ", "picked 4"},
      {"αθήνα", "picked 4"},
  };
  for (const auto& [wanted, result] : cases)
    EXPECT_EQ(cliPickError(services, wanted), result) << wanted;
  // Folding does not strip accents, so "u" does not match "ü". rfind with position 0 tests only
  // whether the text starts with the code.
  EXPECT_EQ(cliPickError(services, "munchen").rfind("no_such_service", 0), 0u);
}

TEST(CliControlBackendChoices, ProtocolsComeInTheirOrderWithThisBuildsEngines) {
  const auto list = AppCliControlBackend::protocolList(false);
  // Fatal, because the checks below index into the list as far as entry 16. The names compared
  // next fix which protocol each index means.
  ASSERT_EQ(list.size(), 19u);
  std::vector<std::string> names;
  for (const auto& entry : list) names.push_back(entry.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "tolvan", "wireguard", "openvpn", "vless", "vless-xhttp", "xray", "v2ray",
                "outline-vpn", "shadowsocks", "socks5", "ikev2-ipsec", "tolvan-orvix", "hysteria",
                "lightway", "strongswan", "openconnect", "softether", "pptp", "trusttunnel"}));
  // An available entry carries "engine" and no "reason"; an unavailable one, such as entry 10
  // below, carries "reason" and no "engine". Comparing the dumped text also fixes the key order.
  EXPECT_EQ(list[0].toJson().dump(),
            R"({"name":"tolvan","title":"TolvanVPN","available":true,"engine":"amneziawg-go"})");
  EXPECT_EQ(list[10].toJson().dump(),
            R"({"name":"ikev2-ipsec","title":"IKEv2/IPsec","available":false,)"
            R"("reason":"this build carries no engine for this protocol"})");
  EXPECT_EQ(list[12].engine, "libhysteria_core.so + tun2socks");
  EXPECT_EQ(list[16].engine, "openvpn");
  EXPECT_TRUE(list[11].available);
  // The flag alone turns entry 11, tolvan-orvix, from available to unavailable.
  EXPECT_FALSE(AppCliControlBackend::protocolList(true)[11].available);

  EXPECT_EQ(AppCliControlBackend::pickProtocol(std::nullopt), std::nullopt);
  // Surrounding spaces and letter case are ignored, while no name at all gives no protocol and no
  // error.
  EXPECT_EQ(AppCliControlBackend::pickProtocol(" WireGuard "), vpn::VPNProtocolType::wireguard);
  // Caught by hand because both the code and the message are checked. ADD_FAILURE covers the case
  // where nothing is thrown, which would otherwise pass unnoticed.
  try {
    (void)AppCliControlBackend::pickProtocol("pptp");
    ADD_FAILURE() << "pptp has no engine";
  } catch (const CliError& error) {
    EXPECT_EQ(error.code(), "no_such_protocol");
    EXPECT_EQ(error.message(),
              "PPTP has no engine in this build; run `tolvanvpn list --protocols` to see "
              "what this machine can run");
  }
  try {
    (void)AppCliControlBackend::pickProtocol("carrier-pigeon");
    ADD_FAILURE() << "an unknown name was taken";
  } catch (const CliError& error) {
    EXPECT_EQ(error.message(), "this app does not know the protocol \"carrier-pigeon\"");
  }
}

// The time is passed in, so the limit is tested to the millisecond without waiting: 299,999 ms
// after learning the address is still there, at 300 s it is not. An address with no learning time
// is never returned.
TEST(CliControlBackendChoices, TheAccountsEmailIsRememberedForFiveMinutes) {
  const QDateTime learned = QDateTime::fromString("2026-12-28T09:00:00Z", Qt::ISODate);
  const AccountEmailMemo memo{std::string("user@example.test"), learned};
  EXPECT_EQ(memo.value(learned), "user@example.test");
  EXPECT_EQ(memo.value(learned.addMSecs(299'999)), "user@example.test");
  EXPECT_EQ(memo.value(learned.addSecs(300)), std::nullopt) << "five minutes on it is gone";
  EXPECT_EQ((AccountEmailMemo{std::string("user@example.test"), std::nullopt}).value(learned),
            std::nullopt);
}

}  // namespace
}  // namespace tolvan::services
