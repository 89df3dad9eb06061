// The backend's protocol catalogue and the sets of names derived from it.

#include <gtest/gtest.h>

#include "app/services/vpn_protocol_catalog.h"

namespace tolvan::models {
namespace {

TEST(VpnProtocolCatalog, ReadsDefinitions) {
  const auto catalog = VpnProtocolCatalog::fromJson(Json::parse(R"({
    "default_protocol_id": " WireGuard ",
    "protocols": [
      {"id": "WireGuard", "display_name": " WireGuard ", "available": true, "orderable": true,
       "aliases": ["a", null, 3], "artifact_kinds": "peer1_conf", "ipv6_unsupported": true},
      {"id": " wireguard ", "available": true, "orderable": true},
      "not a definition",
      {"id": "softether-openvpn", "available": true, "orderable": true},
      {"id": "strongswan", "available": true, "orderable": false},
      {"id": "hysteria2", "available": "true", "orderable": true},
      {"id": "vmess", "available": true, "orderable": true, "ipv6_unsupported": true},
      {"id": "OpenVPN", "client_protocol": " OpenVPN ", "server_implementation": "SoftEther",
       "available": true, "orderable": true},
      {"id": "", "available": true, "orderable": true}
    ]})"));
  EXPECT_EQ(catalog.defaultProtocolId, "wireguard");
  ASSERT_EQ(catalog.protocols.size(), 8u);
  const VpnProtocolDefinition& wg = catalog.protocols[0];
  EXPECT_EQ(wg.id, "wireguard");
  EXPECT_EQ(wg.displayName, "WireGuard");
  EXPECT_EQ(wg.clientProtocol, "wireguard");
  EXPECT_EQ(wg.serverImplementation, "");
  EXPECT_EQ(wg.aliases, (std::vector<std::string>{"a", "3"}));
  EXPECT_TRUE(wg.artifactKinds.empty());
  EXPECT_EQ(catalog.protocols[1].displayName, "wireguard");
  EXPECT_TRUE(catalog.protocols[2].isSoftEtherOpenVpn());
  EXPECT_TRUE(catalog.protocols[3].isStrongSwanIkeV2());

  const auto canonical = catalog.canonicalProtocols();
  std::vector<std::string> ids;
  for (const auto& d : canonical) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"wireguard", "softether-openvpn", "strongswan",
                                           "hysteria2", "vmess", "openvpn"}));
  // SoftEther's OpenVPN counts as "softether"; a text "true" is no switch; unknown ids add nothing.
  EXPECT_EQ(catalogAvailableIds(canonical), (std::set<std::string>{"wireguard", "softether"}));
  EXPECT_EQ(catalogIpv6UnsupportedIds(canonical), std::set<std::string>{"wireguard"});
  EXPECT_TRUE(catalogAvailableIds({}).empty());
}

}  // namespace
}  // namespace tolvan::models
