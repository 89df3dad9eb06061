// A runner that brings an engine up in its namespace and waits to be
// killed: what it leaves is the next start-up clean-up's work.
//   bridge_leaver <state folder> <program-data folder>

#include <unistd.h>

#include <cstdio>

#include "runner/bridge/process_utils.h"
#include "runner/bridge/protected_config.h"
#include "runner/bridge/vpn_bridge.h"

using namespace tolvan::runner;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path state = argv[1];
  VpnBridge::Options options;
  options.programDataDir = argv[2];
  options.legacyConfigDir = state / "legacy";
  options.dnsRecord = folderRecord((state / "values").string());
  options.services = tolvan::svc::processServiceManager(state / "services", ChildJob());
  auto bridge = VpnBridge::Create(options);
  auto& net = bridge->net();

  const Luid wintun = FindInterfaceLuid(net, "wintun");
  if (wintun == 0 || AddRoute(net, wintun, "0.0.0.0/0", "", 5) != 0) return 3;
  if (AddHostRouteViaGateway(net, "203.0.113.9/32", "192.0.2.1", 0) != 0) return 4;
  if (!BlockIPv6(net, bridge->network, nullptr)) return 5;
  tolvan::svc::SpawnOptions service;
  service.argv = {"/bin/sleep", "60"};
  if (bridge->services().install(kWireGuardService, service) != 0) return 6;
  std::string error;
  if (!WriteProtectedConfig(WireGuardConfigPath(options.programDataDir), "PrivateKey = k",
                            &error)) {
    return 7;
  }
  bridge->engineProcess = LaunchHiddenProcess("/bin/sleep", "61", "");
  if (!bridge->engineProcess.valid()) return 8;
  bridge->state = kConnected;
  bridge->activeProtocol = "wireguard";
  std::printf("ready %d\n", static_cast<int>(bridge->engineProcess.pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
