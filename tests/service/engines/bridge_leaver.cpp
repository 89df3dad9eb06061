// A service that brings an engine up in its namespace and waits to be
// killed: what it leaves is the next start-up clean-up's work.
//   bridge_leaver <state folder> <program-data folder> connected
//     a tunnel as a connect leaves it, then "ready <engine pid>"
//   bridge_leaver <state folder> <program-data folder> openvpn
//     an OpenVPN connect under way (the engine in <state>/vpn never brings
//     its tunnel up), then "ready 0"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "service/engines/process_utils.h"
#include "service/engines/protected_config.h"
#include "service/engines/vpn_bridge.h"

using namespace tolvan::service;

namespace {

int connected(VpnBridge& bridge, const VpnBridge::Options& options) {
  auto& net = bridge.net();
  const Luid wintun = FindInterfaceLuid(net, "wintun");
  if (wintun == 0 || AddRoute(net, wintun, "0.0.0.0/0", "", 5) != 0) return 3;
  // The server's host route and the IPv6 capture routes, made as the
  // engines' connects make them.
  if (bridge.nativeRoutes.AddViaGateway(net, "203.0.113.9/32", "192.0.2.1", 1) != 0) return 4;
  for (const char* six : {"::/1", "8000::/1"}) {
    if (bridge.nativeRoutes.Add(net, wintun, six, "", 1) != 0) return 9;
  }
  if (!BlockIPv6(net, bridge.network, nullptr)) return 5;
  // The service and the engine outlast every wait of the test: only the
  // child job can end them in time.
  tolvan::svc::SpawnOptions service;
  service.argv = {"/bin/sleep", "300"};
  if (bridge.services().install(kWireGuardService, service) != 0) return 6;
  std::string error;
  if (!WriteProtectedConfig(WireGuardConfigPath(options.programDataDir), "PrivateKey = k",
                            &error)) {
    return 7;
  }
  bridge.engineProcess = LaunchHiddenProcess("/bin/sleep", "301", "");
  if (!bridge.engineProcess.valid()) return 8;
  bridge.state = kConnected;
  bridge.activeProtocol = "wireguard";
  std::printf("ready %d\n", static_cast<int>(bridge.engineProcess.pid()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::filesystem::path state = argv[1];
  VpnBridge::Options options;
  options.vpnDir = state / "vpn";
  options.programDataDir = argv[2];
  options.legacyConfigDir = state / "legacy";
  options.dnsRecord = folderRecord((state / "values").string());
  options.services = tolvan::svc::processServiceManager(state / "services", ChildJob());
  auto bridge = VpnBridge::Create(options);

  if (std::strcmp(argv[3], "connected") == 0) {
    if (const int code = connected(*bridge, options)) return code;
  } else {
    const std::string profile = "client\ndev tun\nproto udp\nremote 203.0.113.9 1194\n";
    bridge->HandleVpnCall(
        tolvan::channels::MethodCall{
            "openvpnConnect",
            tolvan::channels::EncodableMap{{tolvan::channels::EncodableValue("config"),
                                            tolvan::channels::EncodableValue(profile)}}},
        std::make_unique<tolvan::channels::MethodResult>("openvpnConnect", [](auto) {}));
    std::printf("ready 0\n");
  }
  std::fflush(stdout);
  for (;;) ::pause();
}
