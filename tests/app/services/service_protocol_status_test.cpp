// The status of each protocol of a service and the reinstall list.

#include <gtest/gtest.h>

#include "app/services/service_protocol_status.h"
#include "tests/app/services/vpn_protocol/protocol_fixtures.h"

namespace tolvan::services {
namespace {

using namespace vpn::fixtures;
using Status = ServiceProtocolStatus;
using T = vpn::VPNProtocolType;

std::optional<models::ServiceProtocol> entryOf(const models::ActiveService& service,
                                               const char* name) {
  for (const auto& e : service.protocols) {
    if (e.identifier() == name) return e;
  }
  return std::nullopt;
}

TEST(ServiceProtocolStatus, EachRule) {
  Json json = fullService();
  // A SOCKS file without a port: carried, but not accepted here.
  for (Json& protocol : json["protocols"]) {
    if (protocol["name"] == "socks5") protocol["artefacts"]["return_txt"] = b64("host=a.example");
  }
  json["protocols"].push_back(Json{{"name", "xray"}, {"artefact_kinds", {"client_url_txt"}}});
  json["protocols"].push_back(Json{{"id", "v2ray-next"},
                                   {"name", "v2ray"},
                                   {"artifact_contract_version", "2"},
                                   {"client_artifacts", Json::array()}});
  json["protocols"].push_back(Json{{"id", "outline-broken"},
                                   {"name", "outline"},
                                   {"artifact_contract_version", "1"},
                                   {"client_artifacts", Json::array({"bad"})}});
  json["protocols"].push_back(Json{{"name", "socks5"}});
  json["selected_protocol_id"] = "socks5";
  const models::ActiveService svc = service(json);
  const std::tuple<T, const char*, Status> cases[] = {
      {T::tolvan, "tolvan", Status::ready},
      {T::wireguard, "wireguard", Status::ready},
      {T::pptp, "pptp", Status::deprecated},            // even though configured
      {T::openconnect, "openconnect", Status::manual},  // configured, not run here
      {T::xray, "xray", Status::manual},                // only declared kinds
      {T::vless, "vless", Status::manual},              // files, but not accepted here
      {T::v2ray, "v2ray-next", Status::updateRequired},
      {T::outlineVpn, "outline-broken", Status::unavailable},
      {T::socks5, "socks5", Status::manual},  // the first socks5 entry carries a file
      {T::trustTunnel, "nothing", Status::unavailable},
  };
  for (const auto& [type, name, expected] : cases) {
    EXPECT_EQ(serviceProtocolStatus(svc, type, entryOf(svc, name)), expected) << name;
  }
  // Nothing yet, but it is the service's preferred protocol.
  EXPECT_EQ(serviceProtocolStatus(svc, T::socks5,
                                  models::ServiceProtocol::fromJson(Json{{"name", "socks5"}})),
            Status::configuring);
}

TEST(ServiceProtocolStatus, ReinstallList) {
  const models::ActiveService svc = service(
      Json{{"id", "s"},
           {"protocols",
            Json::array({entry("wireguard", {{"peer1_conf", b64(wireGuardConfig())}}),
                         Json{{"name", "vless"}, {"artefact_kinds", {"client_url_txt"}}}})}});
  EXPECT_EQ(reinstallRequiredProtocols(
                svc, {"wireguard", "vless", "tolvan-orvix", "pptp", "hysteria", "bogus"}),
            (std::vector<T>{T::tolvanOrvix, T::hysteria}));
  EXPECT_TRUE(reinstallRequiredProtocols(svc, {}).empty());

  Json shared = fullService();
  shared["vpn_tier"] = "shared";
  shared["protocols"] = Json::array();
  EXPECT_EQ(reinstallRequiredProtocols(service(shared), {"wireguard", "tolvan-orvix", "pptp"}),
            std::vector<T>{T::tolvanOrvix});
}

}  // namespace
}  // namespace tolvan::services
