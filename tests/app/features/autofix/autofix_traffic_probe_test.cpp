// The autofix traffic probe: the core's tunnel is judged by how recently its
// carriers heard from the node, WireGuard's, AmneziaWG's and OpenVPN's by
// how recently their server was, never by the API's answer; an engine that
// measures nothing, or figures that cannot be read, give no verdict.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <stdexcept>

#include "app/features/autofix/autofix_network.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::app {
namespace {

using nlohmann::json;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;
using vpn::VPNProtocolType;

TEST(AutofixTrafficProbe, TheCoresCarriersDecideWhateverTheApiSays) {
  // The API answers throughout: it is reached outside the tunnel, so it
  // must not make a silent tunnel look alive.
  TestbedBackend backend;
  QTemporaryDir dir;
  ApiBaseOverride api(QStringList{backend.base()}, ApiBaseOverride::memorySessions(dir.path()));
  const auto reply = [](json heard) {
    json r{{"live", true}, {"carriers", 2}, {"metrics", "{}"}};
    r.update(heard);
    return json(r.dump());
  };
  struct Case {
    const char* name;
    std::optional<VPNProtocolType> protocol;
    std::optional<json> quality;  // none: the read throws
    std::optional<bool> verdict;
  };
  const Case cases[] = {
      {"heard just now", VPNProtocolType::tolvanOrvix,
       reply({{"heard_ms", 800}, {"heard_every_ms", 5000}}), true},
      {"silent past two asks", VPNProtocolType::tolvanOrvix,
       reply({{"heard_ms", 40000}, {"heard_every_ms", 5000}}), false},
      {"no tunnel in the core", VPNProtocolType::tolvanOrvix, json(R"({"live":false})"), false},
      {"a core without the figure", VPNProtocolType::tolvanOrvix, reply(json::object()),
       std::nullopt},
      {"the core unloaded", VPNProtocolType::tolvanOrvix, json(nullptr), std::nullopt},
      {"the read fails", VPNProtocolType::tolvanOrvix, std::nullopt, std::nullopt},
      {"WireGuard's server silent past its ask", VPNProtocolType::wireguard,
       reply({{"heard_ms", 400000}, {"heard_every_ms", 10000}, {"asked_ms", 30000}}), false},
      {"the tolvan engine's server silent past its ask", VPNProtocolType::tolvan,
       reply({{"heard_ms", 400000}, {"heard_every_ms", 10000}, {"asked_ms", 30000}}), false},
      {"OpenVPN's server heard lately", VPNProtocolType::openvpn,
       reply({{"heard_ms", 3000}, {"heard_every_ms", 10000}}), true},
      {"WireGuard's server asked just now", VPNProtocolType::wireguard,
       reply({{"heard_ms", 400000}, {"heard_every_ms", 10000}, {"asked_ms", 0}}), std::nullopt},
      {"an engine that measures nothing", VPNProtocolType::hysteria,
       reply({{"heard_ms", 40000}, {"heard_every_ms", 5000}}), std::nullopt},
      {"no engine", std::nullopt, reply({{"heard_ms", 800}}), std::nullopt},
  };
  for (const Case& c : cases) {
    int reads = 0;
    const auto read = [&reads, &c]() -> async::Task<json> {
      ++reads;
      if (!c.quality) throw std::runtime_error("no handler");
      co_return *c.quality;
    };
    EXPECT_EQ(async::waitFor(AutofixNetwork::trafficProbe(c.protocol, read)), c.verdict) << c.name;
    const bool measured =
        c.protocol &&
        (*c.protocol == VPNProtocolType::tolvanOrvix || *c.protocol == VPNProtocolType::wireguard ||
         *c.protocol == VPNProtocolType::tolvan || *c.protocol == VPNProtocolType::openvpn);
    EXPECT_EQ(reads, measured ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace tolvan::app
