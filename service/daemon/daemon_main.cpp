// tolvan-vpnd: the privileged service. It hosts what needs network
// administration rights (the engines and their backends, the core, routes,
// addresses, interface DNS, DNS confinement, the reconnect hold's filters,
// tunnel services and the installer launch) and serves their channels to the
// windows of every local user over one Unix socket. Qt Core only: nothing
// here draws, runs QML or speaks HTTP.

#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/channels/service_socket.h"
#include "platform/channels/socket_channel_server.h"
#include "platform/channels/standard_codec.h"
#include "platform/svc/cgroup.h"
#include "platform/svc/vpn_dir.h"
#include "platform/sys/quit_signals.h"
#include "service/daemon/access_rule.h"
#include "service/daemon/ownership_gate.h"
#include "service/daemon/service_manager.h"
#include "service/daemon/window_cgroups.h"
#include "service/driver/orvix_driver.h"
#include "service/engines/bridge_log.h"
#include "service/engines/vpn_bridge.h"
#include "service/install/installer_launch.h"
#include "service/install/package_install.h"
#include "service/netctl/reconnect_hold.h"
#include "tolvan_identity.h"

namespace {

// To the journal under systemd, with the line's level; off it to stderr and
// to the bridge's log as well, which keeps what the service says.
void daemonLog(const std::string& text,
               tolvan::service::LogLevel level = tolvan::service::LogLevel::info) {
  using tolvan::service::LogLevel;
  tolvan::service::SystemLog(level, "tolvan-vpnd", text);
  if (tolvan::service::StderrIsJournal()) return;
  tolvan::service::BridgeLog(level == LogLevel::error     ? "ERROR: " + text
                             : level == LogLevel::warning ? "WARNING: " + text
                                                          : text);
}

constexpr auto kError = tolvan::service::LogLevel::error;
// How long a stop waits for running work before it leaves it.
constexpr std::chrono::milliseconds kStopWait{2000};
constexpr auto kWarning = tolvan::service::LogLevel::warning;

// The install helper: the service started it for a package release, and it
// outlives the service's restart by the package's scripts. Some when the
// arguments name this mode.
std::optional<int> installHelper(int argc, char** argv) {
  using namespace tolvan::service;
  std::string package, status, asker, version;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    for (auto [flag, value] : {std::pair{kInstallPackageFlag, &package}, std::pair{kInstallStatusFlag, &status},
                               std::pair{kInstallForFlag, &asker}, std::pair{kInstallVersionFlag, &version}})
      if (argument.starts_with(flag)) *value = std::string(argument.substr(std::strlen(flag)));
  }
  if (package.empty()) return std::nullopt;
  if (status.empty() || asker.empty() || asker.find_first_not_of("0123456789") != std::string::npos) {
    std::fprintf(stderr, "tolvan-vpnd: %s needs %s and %s<uid>\n", kInstallPackageFlag, kInstallStatusFlag,
                 kInstallForFlag);
    return 2;
  }
  std::vector<std::string> command = PackageInstallCommand();
  command.push_back(package);
  return RunPackageInstall(command, status, static_cast<uid_t>(std::stoul(asker)), version);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvan;
  if (const auto code = installHelper(argc, argv)) return *code;
  // Only this process speaks for the unit, never an engine it starts.
  service::ForgetServiceManager();
  // Who may call besides root and the users of a seat: the service's group,
  // or another one (by name or number) that a test bed names.
  std::string accessGroup = service::kAccessGroup;
  // Any other argument (a --help among them) is answered, never taken for a
  // start: the service would come up in the caller's terminal.
  constexpr const char* kUsage =
      "usage: tolvan-vpnd [--access-group=<group>]\n"
      "The Tolvan VPN system service; systemd starts it as tolvan-vpnd.service.\n";
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument.starts_with("--access-group=")) {
      accessGroup = std::string(argument.substr(std::strlen("--access-group=")));
    } else if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "tolvan-vpnd: unknown argument \"%s\"\n%s", argv[i], kUsage);
      return 2;
    }
  }
  // Off systemd the bridge's log goes to the service's state folder (purge
  // removes it; the unit names its data home), never into the program's
  // folder; it is open from the first line, as the journal is.
  if (!service::StderrIsJournal()) {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const std::filesystem::path state = dataHome && dataHome[0] == '/' ? dataHome : "/var/lib";
    service::SetBridgeLogFolder(state / "TolvanVPN" / "log");
  }
  service::OpenBridgeLog(svc::GetProgramDir() / "vpn");
  const std::string socketPath = channels::ServiceSocketPath();
  const std::string folder = std::filesystem::path(socketPath).parent_path().string();
  std::string error;
  if (!channels::PrepareServiceFolder(folder, error)) {
    daemonLog(error, kError);
    return 1;
  }
  // One service per socket: a second one would take the socket from the first.
  const std::string lockPath = socketPath + ".lock";
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    daemonLog("another tolvan-vpnd serves " + socketPath + " (or " + lockPath +
                  " cannot be locked: " + std::strerror(errno) + ")",
              kError);
    return 1;
  }
  // Before any socket: the reconnect hold lets this process's sockets through
  // by its cgroup, and the programs it starts leave it. Under systemd all of
  // them stay below the unit's own cgroup.
  svc::adoptUnitCgroup();
  if (const int e = svc::enterOwnCgroup(svc::cgroupBase() + "/daemon")) {
    daemonLog(std::string("no cgroup of its own (") + std::strerror(e) +
                  "): the reconnect hold lets only its marked sockets through",
              kWarning);
  }

  QCoreApplication application(argc, argv);
  // Its callers are other users: an installer runs only as a signed newer
  // release, opened with the caller's rights.
  service::VpnBridge::Options options;
  // A caller's waiting calls count against them, and go with their window.
  options.workOrigin = [] {
    const auto caller = channels::SocketChannelServer::currentCaller();
    if (!caller) return service::WorkerPool::Origin{};
    return service::WorkerPool::Origin{caller->uid, caller->connection};
  };
  options.signedReleases = service::VpnBridge::Options::SignedReleases{
      svc::GetProgramDir(), TOLVAN_VERSION, []() -> std::optional<service::InstallerCaller> {
        const auto caller = channels::SocketChannelServer::currentCaller();
        if (!caller) return std::nullopt;
        return service::InstallerCaller{caller->uid, caller->gid};
      }};
  auto bridge = service::VpnBridge::Create(std::move(options));
  if (!bridge->missingRight().empty()) daemonLog(bridge->missingRight(), kError);
  auto orvix = service::OrvixDriver::Create(bridge);
  service::HoldSources holdSources = service::HoldSources::ofThisSystem();
  // The app's sockets are the window's, not this process's: the hold lets
  // through the caller's process, moved into a cgroup of its user.
  service::WindowCgroups windows;
  holdSources.callerAppId = [&windows]() -> std::optional<filter::AppId> {
    const auto caller = channels::SocketChannelServer::currentCaller();
    if (!caller) return std::nullopt;
    std::string why;
    auto id = windows.admit(caller->pid, caller->uid, why);
    if (!id) daemonLog("the window stays outside the reconnect hold's allowance: " + why, kWarning);
    return id;
  };
  holdSources.callerReleased = [&windows] { windows.releaseAll(); };
  service::ReconnectHold hold(filter::nftablesEngine(), holdSources);

  channels::SocketChannelServer server;
  // Every call passes the owner's check before its handler sees it.
  const auto running = [&] {
    return bridge->HoldsWork() || orvix->registry().State() != 0 || hold.armed();
  };
  service::AccessRule access(accessGroup, service::LogindSeatSessions());
  service::OwnershipGate gate(
      server, {running, [&] { orvix->ClearTraces(); },
               [&](const channels::SocketPeer& peer) { return access.allows(peer); }});
  // Refused at the door: a stranger holds no connection, and no slot of those
  // kept for root and the owner. Each refused user is logged once.
  std::set<uid_t> refusedLogged;
  server.setDoor({[&](const channels::SocketPeer& peer) -> std::optional<channels::ByteList> {
                    if (access.allows(peer)) return std::nullopt;
                    if (refusedLogged.size() < 4096 && refusedLogged.insert(peer.uid).second) {
                      daemonLog("uid " + std::to_string(peer.uid) +
                                    " refused: outside the access rule (group " + accessGroup +
                                    ", root, or an active session at a seat)",
                                kWarning);
                    }
                    return channels::StandardMethodCodec::encodeErrorEnvelope(
                        service::kNotAllowedCode, service::kNotAllowedMessage);
                  },
                  [&](const channels::SocketPeer& peer) {
                    return peer.uid == 0 || gate.owner() == std::optional<uid_t>(peer.uid);
                  }});
  // A window that goes away (quits, crashes, is killed) takes its tunnel and
  // hold with it, as the bridge's shutdown did when the window hosted them:
  // once the owner's last connection ends, before its socket closes.
  // Its calls that wait for a worker go with it, and what ends runs off this
  // loop, which serves everyone else meanwhile.
  server.setDisconnectHandler([&](const channels::SocketPeer& peer) {
    if (const size_t dropped = bridge->DropWaitingCalls(peer.connection)) {
      daemonLog("connection " + std::to_string(peer.connection) + " of uid " +
                std::to_string(peer.uid) + " went away: " + std::to_string(dropped) +
                " waiting call(s) dropped");
    }
    const auto owner = gate.owner();
    if (!owner || *owner != peer.uid || server.connectionsOf(peer.uid) != 0) return;
    if (!running()) return;
    daemonLog("the window of uid " + std::to_string(peer.uid) +
              " went away: its tunnel and reconnect hold end");
    hold.ReleaseHold("the window went away", false, 0);
    bridge->EndWorkInBackground();
  });
  // In the order the window registered them when it served them itself.
  bridge->RegisterVpnChannel(gate);
  orvix->RegisterOrvixChannel(gate);
  hold.RegisterReconnectHold(gate);
  if (!server.listen(socketPath, 0666, error)) {
    daemonLog(error, kError);
    bridge->Shutdown();
    return 1;
  }
  daemonLog("serving " + socketPath);
  // A stop may follow the readiness at once: it is heard from here on.
  sys::QuitOnTerminationSignals();
  if (!service::NotifyServiceManager("READY=1", error)) daemonLog(error, kWarning);
  const int code = QCoreApplication::exec();
  if (!service::NotifyServiceManager("STOPPING=1", error)) daemonLog(error, kWarning);
  // No new calls while the work is undone, which the shutdown does once.
  server.setDisconnectHandler({});
  server.close();
  hold.ShutdownHold();
  // A stop is asked for (SIGTERM): the waiting calls are dropped, and running
  // work is waited for briefly, so that the service ends within systemd's patience.
  bridge->Shutdown(kStopWait);
  // Its cgroup goes with it (another service still in it keeps it).
  if (const int e = svc::leaveOwnCgroup())
    daemonLog(std::string("its cgroup stays: ") + std::strerror(e), kWarning);
  daemonLog("stopped");
  ::close(lock);
  return code;
}
