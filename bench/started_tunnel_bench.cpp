// The tunnel as the service starts it: the core library loaded with dlopen,
// an owned start with a signed profile for the test node under sshd, and
// routes pointed at the TUN device it made. Two measurements, each against
// a baseline of the same run:
//  - throughput of the kernel's TCP through the started tunnel, on the v1
//    pool of four SSH connections and on a v2 session, to a sink behind the
//    node (upload) and from a source behind the node (download), with one
//    flow and with eight, against OpenSSH's `ssh -L` through the same sshd;
//  - one and eight flows' throughput through the delay line at 20 ms one
//    way and 1 % loss, on both, against `ssh -L` through the same line;
//  - the time from OrvixStartPrepared to the first byte through the tunnel
//    over the delay line at a 40 ms round trip, with the pipelined login
//    against the ordinary one;
//  - eight bulk flows from the source in hybrid mode (v1 and v2 together)
//    against the same eight flows on each pool of the run;
//  - Jain's fairness index of eight downloads while small requests open
//    beside them, on v1, v2 and hybrid mode;
//  - eight flows from the kernel on one adapter queue against four, on
//    both pools, with where a v2 run's time goes: the pumps' CPU, the
//    session lock's waits and the ciphers' share of the process's CPU (a
//    profile by perf, when it is installed);
//  - where one flow's upload went: the busiest threads of the process and
//    how long the kernel's sender waited for the receiver's window, against
//    the same wait under `ssh -L`;
//  - where one flow's download went: the busiest threads of the client's
//    processes and the node's (sshd, the node program), through the tunnel
//    and through `ssh -L`;
//  - small answers (a new flow, a request, 2 KiB back) through the delay
//    line at 40 ms and 1 % loss, idle and beside eight bulk downloads: their
//    median and p90 against the idle median, and the bulk's throughput, on
//    both and through `ssh -L`;
//  - memory per idle flow: the resident size of the process that holds
//    the core with 2048 idle TCP flows through the tunnel, on both, against
//    `ssh -L` holding 2048 idle forwarded connections.
// Needs root (namespaces, TUN, sshd).
//
//   started_tunnel_bench [MiB,...] [runs] [only] [pool]   (the throughput
//                                         lines at each size, 128 and 1024
//                                         by default, the rest at the last;
//                                         the median of the runs counts; 0 MiB
//                                         measures only the connect; only
//                                         "flows" or "lossy" runs just that
//                                         measurement, "hybrid" hybrid mode's
//                                         line with the pools' eight
//                                         downloads, "fair" Jain's index of
//                                         eight downloads with requests beside,
//                                         "upload" the flows to the sink
//                                         ("upload1" only one of them,
//                                         "upload8" only eight, "download1"
//                                         or "download8" one or eight flows
//                                         from the source),
//                                         "queues"
//                                         the adapter queues with the
//                                         profile, "idle" the memory per
//                                         idle flow; pool "v1" or "v2" runs
//                                         the flows, the lossy path or the
//                                         small answers on that pool alone;
//                                         "interactive" only the small
//                                         answers beside bulk)

#include <dirent.h>
#include <fcntl.h>
#include <linux/tcp.h>  // the window-limited times of tcp_info, past the C library's copy
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/ssh_bench_support.h"
#include "bench/started_core.h"
#include "service/driver/orvix_core_library.h"
#include "testbed/netns/delay_line.h"
#include "tests/core/tunnel/grant_test_support.h"
#include "tests/e2e/e2e_support.h"
#include "tests/platform/ssh/node_sshd.h"

using namespace orvix;
using tolvan::bench::addressOf;
using tolvan::bench::Clock;
using tolvan::bench::kCipher;
using tolvan::bench::kForwardPort;
using tolvan::bench::kForwardSourcePort;
using tolvan::bench::kSinkPort;
using tolvan::bench::kSourcePort;
using tolvan::bench::must;
using tolvan::bench::since;
using tolvan::bench::threadCpu;
using namespace tolvan::bench::started;
using tolvan::testbed::NetNamespace;
namespace sshtest = tolvan::ssh::test;

namespace {

constexpr int kIdleFlows = 2048;
// The adapter queues measured against one.
constexpr int kQueues = 4;

// ---- the connect, in round trips

constexpr auto kOneWay = std::chrono::milliseconds(20);
constexpr double kRoundTripMs = 2.0 * kOneWay.count();
constexpr uint16_t kWireguardPort = 51820;

double ms(double seconds) {
  return seconds * 1e3;
}
double trips(double milliseconds) {
  return milliseconds / kRoundTripMs;
}

// The median of a measurement's runs: the best of them would hide a slow
// start that most runs pay.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 != 0 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// The round trips on the wire of the first connection that the node
// accepted between `begin` and `end` (the carrier the first byte comes
// through): each time the client sends a SYN or data after the node has
// answered counts one, so that overlapping flights count once, as the
// round trip they cost. `at` holds when each turn left, in ms since `begin`.
struct WireTurns {
  std::vector<double> at;
  int count() const { return int(at.size()); }
};

WireTurns clientTurns(const std::vector<tolvan::testbed::PacketRecord>& packets,
                      Clock::time_point begin, Clock::time_point end) {
  uint16_t port = 0;
  for (const auto& p : packets) {
    if (p.at >= begin && p.at <= end && !p.fromA && p.protocol == 6 && p.tcpFlags == 0x12) {
      port = p.destinationPort;
      break;
    }
  }
  WireTurns turns;
  bool answered = true;
  for (const auto& p : packets) {
    if (p.at < begin || p.at > end || p.protocol != 6) continue;
    if ((p.fromA ? p.sourcePort : p.destinationPort) != port) continue;
    const bool carries = p.payload > 0 || (p.tcpFlags & 0x02) != 0;
    if (!carries) continue;
    if (p.fromA && answered)
      turns.at.push_back(std::chrono::duration<double, std::milli>(p.at - begin).count());
    answered = !p.fromA;
  }
  return turns;
}

// OpenSSH's client from its start to the first byte through its -L
// forward: TCP, key exchange, login, the forward's listener and channel.
double sshForwardFirstByte(const NetNamespace& client, uint16_t sshPort, const std::string& key) {
  std::vector<std::string> args = {"/usr/bin/ip", "netns", "exec", client.name()};
  const auto ssh = tolvan::bench::opensshClient(key);
  args.insert(args.end(), ssh.begin(), ssh.end());
  args.insert(args.end(), {"-N", "-o", "ExitOnForwardFailure=yes", "-L",
                           "127.0.0.1:" + std::to_string(kForwardPort) + ":" + kTarget + ":" +
                               std::to_string(kGreeterPort),
                           "-p", std::to_string(sshPort), "root@10.78.0.2"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto begin = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start ssh");
  const bool got = readFirstByte(client, "127.0.0.1", kForwardPort, true);
  const double took = since(begin);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  if (!got) throw std::runtime_error("no first byte through ssh -L");
  return took;
}

// What `cmd` prints in `ns`, without its line end; `input` goes to its stdin.
std::string commandOutput(const NetNamespace& ns, const std::string& cmd,
                          const std::string& input = "") {
  std::string out;
  must(ns.run({"sh", "-c", input.empty() ? cmd : "printf '%s' '" + input + "' | " + cmd}, &out),
       cmd.c_str());
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Starts `args` with its output to /dev/null; its pid, or -1.
pid_t spawnQuiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&quiet);
  return pid;
}

// wireguard-go at both ends of its own delay line, configured and up; the
// greeter is reached through it. The handshake runs when the first packet
// goes, so connect to first byte is handshake, TCP and the byte.
class WireguardPair {
 public:
  WireguardPair() : client_("sdwc"), node_("sdwn"), line_(client_, node_, {.delay = kOneWay}) {
    must(client_.run({"ip", "link", "set", "lo", "up"}), "wg client set-up");
    nodeSetUp(node_, "", "");
    greeter_ = std::make_unique<Greeter>(node_);
    clientKey_ = commandOutput(client_, "wg genkey");
    nodeKey_ = commandOutput(node_, "wg genkey");
    nodePublic_ = commandOutput(node_, "wg pubkey", nodeKey_);
    clientPublic_ = commandOutput(client_, "wg pubkey", clientKey_);
    up(client_, kClientDevice, "10.77.0.1/24", clientKey_);
    up(node_, kNodeDevice, "10.77.0.2/24", nodeKey_);
    must(
        node_.run({"wg", "set", kNodeDevice, "peer", clientPublic_, "allowed-ips", "10.77.0.1/32"}),
        "wg node peer");
    must(client_.run({"ip", "route", "add", std::string(kTarget) + "/32", "dev", kClientDevice}),
         "wg route");
  }
  // A fresh handshake each time: the client forgets its peer and learns it again.
  double firstByte() {
    client_.run({"wg", "set", kClientDevice, "peer", nodePublic_, "remove"});
    must(client_.run({"wg", "set", kClientDevice, "peer", nodePublic_, "endpoint",
                      "10.78.0.2:" + std::to_string(kWireguardPort), "allowed-ips",
                      "10.77.0.2/32," + std::string(kTarget) + "/32"}),
         "wg client peer");
    const auto begin = Clock::now();
    if (!readFirstByte(client_, kTarget, kGreeterPort, false))
      throw std::runtime_error("no first byte through wireguard-go");
    return since(begin);
  }

 private:
  // The devices' control sockets share one folder across namespaces: each
  // end has a name of its own.
  static constexpr const char* kClientDevice = "wgbench0";
  static constexpr const char* kNodeDevice = "wgbench1";

  // Ends the programs however the set-up went.
  struct Programs {
    std::vector<pid_t> pids;
    ~Programs() {
      for (pid_t pid : pids) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  };

  void up(const NetNamespace& ns, const std::string& device, const std::string& address,
          const std::string& key) {
    const pid_t pid = spawnQuiet(
        {"/usr/bin/ip", "netns", "exec", ns.name(), "/usr/bin/wireguard-go", "-f", device});
    if (pid < 0) throw std::runtime_error("cannot start wireguard-go");
    programs_.pids.push_back(pid);
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (ns.run({"ip", "link", "show", device}) != 0) {
      if (Clock::now() > end) throw std::runtime_error("wireguard-go made no device");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string keyFile = "/tmp/tolvan-wgbench-" + ns.name();
    must(ns.run({"sh", "-c", "umask 077; printf '%s' '" + key + "' > " + keyFile}), "wg key");
    must(ns.run({"wg", "set", device, "private-key", keyFile, "listen-port",
                 std::to_string(kWireguardPort)}),
         "wg set");
    std::filesystem::remove(keyFile);
    must(ns.run({"ip", "addr", "add", address, "dev", device}), "wg address");
    must(ns.run({"ip", "link", "set", device, "up"}), "wg up");
  }

  NetNamespace client_, node_;
  tolvan::testbed::DelayLine line_;
  std::unique_ptr<Greeter> greeter_;
  std::string clientKey_, nodeKey_, clientPublic_, nodePublic_;
  Programs programs_;
};

// The core's connect stages of the running start, from its quality reply.
nlohmann::json connectStages(const OwnedCore& owned) {
  const auto quality =
      nlohmann::json::parse(owned.reply(owned.core().OrvixQualityMetrics()), nullptr, false);
  if (!quality.is_object() || !quality.contains("stages")) return nlohmann::json::object();
  const auto& stages = quality["stages"];
  return stages.is_string() ? nlohmann::json::parse(stages.get<std::string>(), nullptr, false)
                            : stages;
}

// One start through the delay line, from OrvixStartPrepared to the first
// byte, with where its time went.
struct ConnectRun {
  double started = 0, routed = 0, first = 0;  // seconds since the call
  WireTurns turns;
  nlohmann::json stages;
};

void connectInRoundTrips(OwnedCore& owned, tolvan::bench::ClientKey& key,
                         const protocol::testing::TestKey& root, const std::string& roots,
                         const std::string& seed, const std::string& user, int runs,
                         int& operations) {
  NetNamespace client("sdcl"), node("sdnd");
  tolvan::testbed::DelayLine line(client, node, {.delay = kOneWay, .record = true});
  must(client.run({"ip", "link", "set", "lo", "up"}), "client set-up");
  must(client.run({"ip", "route", "add", "default", "via", "10.78.0.2"}), "client route");
  nodeSetUp(node, "", "");
  // Port 22 too, as the nodes serve it: a start dials it first.
  sshtest::NodeSshd sshd(key.signer()->PublicKey(), {.program = ORVIX_NODE_PATH,
                                                     .ns = &node,
                                                     .listenAddress = "10.78.0.2",
                                                     .extraConfig = "ListenAddress 10.78.0.2:22\n",
                                                     .loginUser = user});
  Greeter greeter(node);
  const std::string envelope =
      tolvan::test::signedNodeProfile(root, tolvan::test::kDevice, "10.78.0.2", sshd.port(),
                                      sshd.hostKey(), key.signer()->PublicKey());
  const std::string pipelined = tunnel::testing::signedFeatures(
      root, "root-1", tolvan::test::kDevice, {"v1_ssh_pipelined_auth"});
  WireguardPair wireguard;
  std::vector<ConnectRun> ordinaryRuns, fastRuns;
  std::vector<double> sshForwards, wgs;
  for (int i = 0; i < runs; ++i) {
    for (const bool pipelining : {false, true}) {
      const std::string id = operationId(++operations);
      ConnectRun run;
      const auto begin = Clock::now();
      owned.start(client, id, pipelining ? pipelined : "", envelope, seed, roots, &run.started);
      run.routed = since(begin);
      if (!readFirstByte(client, kTarget, kGreeterPort, false))
        throw std::runtime_error("no first byte through the tunnel");
      run.first = since(begin);
      run.turns = clientTurns(line.packets(), begin, Clock::now());
      run.stages = connectStages(owned);
      owned.stop(id);
      (pipelining ? fastRuns : ordinaryRuns).push_back(std::move(run));
    }
    // Alternating, so that a busy spell of the machine hits every kind.
    sshForwards.push_back(sshForwardFirstByte(client, sshd.port(), key.path()));
    wgs.push_back(wireguard.firstByte());
  }
  // The median run of each kind, with its stages.
  const auto middle = [](std::vector<ConnectRun>& list) {
    std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.first < b.first; });
    return &list[list.size() / 2];
  };
  const ConnectRun* ordinary = middle(ordinaryRuns);
  const ConnectRun* fast = middle(fastRuns);
  const double sshForward = median(sshForwards), wg = median(wgs);
  // Where the time of one start went: the core's stamps (since its start
  // began) and the bench's own (since the call), then the first carrier's
  // client turns on the wire. The turns of a pipelined start are, in order:
  // SYN, version and KEXINIT, ECDH_INIT, NEWKEYS with the login, the
  // channel open, the subsystem request, the v1 Hello, the first flow.
  const auto printStages = [](const char* login, const ConnectRun& run) {
    const auto& st = run.stages;
    const auto stage = [&](const char* name) -> double {
      if (std::string(name) == "tcp_ms" || std::string(name) == "ready_ms") {
        if (!st.contains("carriers") || !st["carriers"].is_array() || st["carriers"].empty())
          return -1;
        return st["carriers"][0].value(name, -1.0);
      }
      return st.value(name, -1.0);
    };
    std::string turns;
    for (double at : run.turns.at) {
      char one[32];
      std::snprintf(one, sizeof one, "%s%.0f", turns.empty() ? "" : " ", at);
      turns += one;
    }
    std::printf(
        "started_tunnel_bench: connect stages over the delay line at a %.0f ms round trip, %s "
        "login, ms (RTT) from OrvixStartPrepared: profile checked %.0f (%.1f), dial: carrier TCP "
        "%.0f (%.1f), SSH, login and v1 session: carrier session ready %.0f (%.1f), carriers "
        "connected %.0f (%.1f), adapter: start returned %.0f (%.1f), routes set %.0f (%.1f), "
        "first flow open %.0f (%.1f), first byte %.0f (%.1f); the first carrier's %d client "
        "turns on the wire left at %s ms\n",
        kRoundTripMs, login, stage("profile_ms"), trips(stage("profile_ms")), stage("tcp_ms"),
        trips(stage("tcp_ms")), stage("ready_ms"), trips(stage("ready_ms")), stage("connected_ms"),
        trips(stage("connected_ms")), ms(run.started), trips(ms(run.started)), ms(run.routed),
        trips(ms(run.routed)), stage("first_flow_ms"), trips(stage("first_flow_ms")), ms(run.first),
        trips(ms(run.first)), run.turns.count(), turns.c_str());
  };
  printStages("ordinary", *ordinary);
  printStages("pipelined", *fast);
  std::printf(
      "started_tunnel_bench: start to the first byte over the delay line at a %.0f ms round "
      "trip: ordinary login %.0f ms (%.1f RTT, %d on the wire), pipelined login %.0f ms (%.1f RTT, "
      "%d on the wire); baselines: ssh -L from its start %.0f ms (%.1f RTT), wireguard-go "
      "handshake "
      "%.0f ms (%.1f RTT); ratio ssh -L / pipelined %.2fx (above 1: ours is faster), "
      "ordinary / pipelined %.2fx\n",
      kRoundTripMs, ms(ordinary->first), trips(ms(ordinary->first)), ordinary->turns.count(),
      ms(fast->first), trips(ms(fast->first)), fast->turns.count(), ms(sshForward),
      trips(ms(sshForward)), ms(wg), trips(ms(wg)), sshForward / fast->first,
      ordinary->first / fast->first);
  std::fflush(stdout);
}

// The client and the node joined by the delay line at 20 ms one way and
// 1 % loss each way, the node's sshd serving v1 and v2, and its profile.
struct LossyBed {
  LossyBed(const char* clientName, const char* nodeName, tolvan::bench::ClientKey& key,
           const protocol::testing::TestKey& root, const std::string& user)
      : client(clientName),
        node(nodeName),
        line(client, node, {.delay = kOneWay, .loss = 0.01}),
        ready(setUp()),
        sshd(key.signer()->PublicKey(), {.program = ORVIX_NODE_PATH,
                                         .ns = &node,
                                         .listenAddress = "10.78.0.2",
                                         .hub = true,
                                         .loginUser = user,
                                         .execProgram = ORVIX_NODE_PATH,
                                         .execArguments = {"--orvix2"}}),
        envelope(tolvan::test::signedNodeProfile(root, tolvan::test::kDevice, "10.78.0.2",
                                                 sshd.port(), sshd.hostKey(),
                                                 key.signer()->PublicKey())),
        v2Grant(tunnel::testing::signedFeatures(root, "root-1", tolvan::test::kDevice, {"v2"})) {}

  NetNamespace client, node;
  tolvan::testbed::DelayLine line;
  bool ready;  // the line checked and both ends addressed, before sshd starts
  sshtest::NodeSshd sshd;
  const std::string envelope, v2Grant;

 private:
  bool setUp() const {
    if (!line.ok()) throw std::runtime_error("delay line: " + line.error());
    must(client.run({"ip", "link", "set", "lo", "up"}), "client set-up");
    must(client.run({"ip", "route", "add", "default", "via", "10.78.0.2"}), "client route");
    nodeSetUp(node, "", "");
    return true;
  }
};

// The pools the lossy bed measures, and what each must start on.
const char* const lossyPools[] = {"4-carrier v1 pool", "v2 session"};
const char* const lossyProtocols[] = {"protocol ORVIX/1", "protocol ORVIX/2"};

// The v1 pool's figures of a line beside v2's: its ratio to ssh -L, and v2's
// rate against the pool's. Each ratio has its own ssh -L runs, which move by
// a tenth between runs; the pools' own rates compare them directly.
std::string besideV1(double v1Ratio, double v1Seconds, double v2Seconds) {
  char text[160];
  std::snprintf(text, sizeof text,
                "; the v1 pool's ratio %.2fx; v2 against the v1 pool %.2fx (its rate against "
                "the pool's)",
                v1Ratio, v1Seconds / v2Seconds);
  return text;
}

// Throughput of one flow to a sink behind the node through the delay line
// at 20 ms one way and 1 % loss each way, on the v1 pool and on v2, against
// `ssh -L` through the same sshd and the same line.
void lossyThroughput(OwnedCore& owned, tolvan::bench::ClientKey& key,
                     const protocol::testing::TestKey& root, const std::string& roots,
                     const std::string& seed, const std::string& user, int runs, int& operations,
                     uint64_t total, const std::function<bool(int)>& measured) {
  LossyBed bed("slcl", "slnd", key, root, user);
  NetNamespace& client = bed.client;
  const NetNamespace& node = bed.node;
  const std::string& envelope = bed.envelope;
  const std::string& v2Grant = bed.v2Grant;
  const sshtest::NodeSshd& sshd = bed.sshd;
  tolvan::bench::Sink sink(node, kTarget);
  tolvan::bench::SshForward forward(client, sshd.port(), "10.78.0.2", key.path(), kTarget);
  double v1Ratio[2] = {}, v1Seconds[2] = {};
  for (int p = 0; p < 2; ++p) {
    if (!measured(p)) continue;
    const std::string id = startOn(owned, client, operations, p == 0 ? "" : v2Grant, lossyPools[p],
                                   lossyProtocols[p], envelope, seed, roots);
    for (int f = 0; f < 2; ++f) {
      const int flows = f == 0 ? 1 : 8;
      std::vector<double> bases, mines;
      for (int i = 0; i < runs; ++i) {
        bases.push_back(tolvan::bench::send(client, sink, "127.0.0.1", kForwardPort, flows, total));
        mines.push_back(tolvan::bench::send(client, sink, kTarget, kSinkPort, flows, total));
      }
      const double base = median(bases), mine = median(mines);
      const double mib = double(total) / (1 << 20), ratio = base / mine;
      std::string beside;
      if (p == 0) {
        v1Ratio[f] = ratio;
        v1Seconds[f] = mine;
      } else if (measured(0)) {
        beside = besideV1(v1Ratio[f], v1Seconds[f], mine);
      }
      std::printf(
          "started_tunnel_bench: %.0f MiB over %d TCP flow%s to a sink behind the node through "
          "the delay line at %d ms one way and 1%% loss, %s: ssh -L %.1f MiB/s, started tunnel "
          "(TUN, %s) %.1f MiB/s, ratio %.2fx (above 1: ours is faster)%s\n",
          mib, flows, flows == 1 ? "" : "s", static_cast<int>(kOneWay.count()), kCipher, mib / base,
          lossyPools[p], mib / mine, ratio, beside.c_str());
      std::fflush(stdout);
    }
    owned.stop(id);
  }
}

// ---- small answers beside bulk

constexpr int kAnswers = 20;
constexpr uint64_t kAnswerBytes = 2048;
constexpr int kBulkFlows = 8;
// The started v1 pool's sessions: four slots of two.
constexpr size_t kV1Sessions = 8;

// Seconds from the connect to the end of one small answer from the source.
double smallAnswer(const NetNamespace& client, const char* host, uint16_t port) {
  double took = -1;
  client.enter([&] {
    const auto begin = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto a = addressOf(host, port);
    uint64_t got = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::write(fd, &kAnswerBytes, sizeof kAnswerBytes) == ssize_t(sizeof kAnswerBytes)) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got += uint64_t(n);
    }
    ::close(fd);
    if (got == kAnswerBytes) took = since(begin);
  });
  if (took < 0) throw std::runtime_error("a small answer did not come whole");
  return took;
}

// Downloads from the source that run until stopped, counting what they read.
class BulkDownloads {
 public:
  BulkDownloads(const NetNamespace& client, const char* host, uint16_t port, int flows)
      : fds_(tolvan::bench::connectFlows(client, host, port, flows)) {
    if (int(fds_.size()) != flows) {
      stop();
      throw std::runtime_error("cannot connect the bulk downloads");
    }
    for (size_t i = 0; i < fds_.size(); ++i)
      readers_.emplace_back([fd = fds_[i], &mine = each_[i], this] {
        ::pthread_setname_np(::pthread_self(), "bench bulk");
        const uint64_t endless = uint64_t(1) << 50;
        if (::write(fd, &endless, sizeof endless) != ssize_t(sizeof endless)) return;
        std::vector<char> buf(1 << 16);
        for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
          mine += uint64_t(n);
          got_ += uint64_t(n);
        }
      });
  }
  ~BulkDownloads() { stop(); }
  uint64_t got() const { return got_.load(); }
  // What each flow has read so far.
  std::vector<uint64_t> each() const {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < fds_.size(); ++i) out.push_back(each_[i].load());
    return out;
  }
  // Until `bytes` more have come, so that every flow is past its start.
  void warm(uint64_t bytes) {
    const uint64_t until = got() + bytes;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (got() < until) {
      if (Clock::now() > deadline) throw std::runtime_error("the bulk downloads do not move");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  void stop() {
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& r : readers_) r.join();
    for (int fd : fds_) ::close(fd);
    readers_.clear();
    fds_.clear();
  }
  std::vector<int> fds_;
  std::unique_ptr<std::atomic<uint64_t>[]> each_ =
      std::make_unique<std::atomic<uint64_t>[]>(fds_.size());
  std::vector<std::thread> readers_;
  std::atomic<uint64_t> got_{0};
};

// Jain's fairness index of eight downloads from the source while small
// requests open beside them (a new TCP flow for 2 KiB every 100 ms, as a
// user's clicks do), over the time the downloads move `total`: (sum x)^2 /
// (n sum x^2) over what each flow moved, 1 when every flow moved as much.
struct Fairness {
  double index = 0;
  double slowest = 0;  // the slowest flow against the median one
};
Fairness fairBesideRequests(const NetNamespace& client, const char* host, uint16_t port,
                            uint64_t total) {
  BulkDownloads bulk(client, host, port, kBulkFlows);
  bulk.warm(32 << 20);
  std::atomic<bool> done{false};
  std::string failed;
  std::thread requests([&] {
    ::pthread_setname_np(::pthread_self(), "bench requests");
    try {
      while (!done.load()) {
        smallAnswer(client, host, port);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    } catch (const std::exception& e) {
      failed = e.what();
    }
  });
  const std::vector<uint64_t> before = bulk.each();
  bulk.warm(total);
  const std::vector<uint64_t> after = bulk.each();
  done = true;
  requests.join();
  if (!failed.empty()) throw std::runtime_error("a request beside the downloads: " + failed);
  std::vector<double> moved;
  double sum = 0, squares = 0;
  for (size_t i = 0; i < after.size(); ++i) {
    moved.push_back(double(after[i] - before[i]));
    sum += moved.back();
    squares += moved.back() * moved.back();
  }
  Fairness f;
  f.index = squares > 0 ? sum * sum / (double(moved.size()) * squares) : 0;
  const double mid = median(moved);
  f.slowest = mid > 0 ? *std::min_element(moved.begin(), moved.end()) / mid : 0;
  return f;
}

// The started tunnel's quality metrics, read live; an empty object when it
// gives none.
nlohmann::json tunnelMetrics(const OwnedCore& owned) {
  const auto quality =
      nlohmann::json::parse(owned.reply(owned.core().OrvixQualityMetrics()), nullptr, false);
  if (!quality.is_object() || !quality.contains("metrics") || !quality["metrics"].is_string())
    return nlohmann::json::object();
  auto metrics = nlohmann::json::parse(quality["metrics"].get<std::string>(), nullptr, false);
  return metrics.is_object() ? metrics : nlohmann::json::object();
}

// A metric's number; 0 when it has none.
double metricNumber(const nlohmann::json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_number() ? j[key].get<double>() : 0.0;
}

// A metric's list; an empty one when it has none.
nlohmann::json metricList(const nlohmann::json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_array() ? j[key] : nlohmann::json::array();
}

// Waits until `ready` holds for the started tunnel's metrics; `what` says
// what did not happen within 30 s.
void waitMetrics(const OwnedCore& owned, const std::function<bool(const nlohmann::json&)>& ready,
                 const std::function<std::string()>& what) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!ready(tunnelMetrics(owned))) {
    if (Clock::now() > deadline) throw std::runtime_error(what());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Until the started tunnel's quality metrics list `sessions` v1 sessions
// (every slot of its v1 pool up): a flow stays on the carrier it opened on,
// so eight flows opened while the last slots still dial measure the start,
// not the pool's shares.
void waitCarriersUp(const OwnedCore& owned, size_t sessions) {
  size_t up = 0;
  waitMetrics(
      owned,
      [&](const nlohmann::json& metrics) {
        up = metricList(metrics, "sessions").size();
        return up >= sessions;
      },
      [&] {
        return "only " + std::to_string(up) + " of " + std::to_string(sessions) +
               " v1 sessions came up";
      });
}

// Until the started tunnel's quality metrics show no open flow on either
// engine: the v1 sessions' flows and the v2 session's streams.
void waitFlowsEnded(const OwnedCore& owned) {
  double open = 0;
  waitMetrics(
      owned,
      [&](const nlohmann::json& metrics) {
        open = metrics.contains("orvix2") ? metricNumber(metrics["orvix2"], "streams") : 0;
        for (const auto& session : metricList(metrics, "sessions"))
          open += metricNumber(session, "flows");
        return open == 0;
      },
      [&] {
        return std::to_string(static_cast<long long>(open)) + " flows still open 30 s after a run";
      });
}

// What each engine of a started tunnel has received so far, in bytes, read
// live from its quality metrics: the wire bytes of the v1 sessions and the
// bytes of the v2 carriers. (The journal's pool line says the same but is
// written once a minute, so a short run ends before it.)
struct EngineBytes {
  double v1 = 0, v2 = 0;
  double v1Sent = 0, v2Sent = 0;  // what the client sent the node
};
EngineBytes engineBytes(const OwnedCore& owned) {
  EngineBytes got;
  const auto metrics = tunnelMetrics(owned);
  for (const auto& session : metricList(metrics, "sessions")) {
    got.v1 += metricNumber(session, "wire_received_bytes");
    got.v1Sent += metricNumber(session, "wire_sent_bytes");
  }
  if (metrics.contains("orvix2"))
    for (const auto& carrier : metricList(metrics["orvix2"], "carriers")) {
      got.v2 += metricNumber(carrier, "received");
      got.v2Sent += metricNumber(carrier, "sent");
    }
  return got;
}

// The median index of `runs` runs, with the slowest flow of that run.
Fairness medianFairness(const OwnedCore& owned, const NetNamespace& client, const char* host,
                        uint16_t port, uint64_t total, int runs) {
  std::vector<Fairness> all;
  for (int i = 0; i < runs; ++i) {
    // Eight flows opened while the last run's still close would be placed
    // beside those, as if they stayed.
    waitFlowsEnded(owned);
    all.push_back(fairBesideRequests(client, host, port, total));
  }
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.index < b.index; });
  return all[all.size() / 2];
}

struct AnswerTimes {
  double median = 0, p90 = 0;
};
AnswerTimes answers(const NetNamespace& client, const char* host, uint16_t port) {
  std::vector<double> t;
  for (int i = 0; i < kAnswers; ++i) {
    t.push_back(smallAnswer(client, host, port));
    // A user's clicks, not a loop: each answer meets the bulk flows as they are.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::sort(t.begin(), t.end());
  return {(t[kAnswers / 2 - 1] + t[kAnswers / 2]) / 2, t[(kAnswers * 9 + 9) / 10 - 1]};
}

// 20 small answers (a connect, a request and 2 KiB back) through the delay
// line at 20 ms one way and 1 % loss on an idle tunnel, then beside eight
// bulk downloads: their median and 90th percentile against the idle
// median, and what the bulk moved meanwhile; on the v1 pool, on v2 and
// through `ssh -L`.
void interactiveBesideBulk(OwnedCore& owned, tolvan::bench::ClientKey& key,
                           const protocol::testing::TestKey& root, const std::string& roots,
                           const std::string& seed, const std::string& user, int& operations,
                           const std::function<bool(int)>& measured) {
  LossyBed bed("sicl", "sind", key, root, user);
  NetNamespace& client = bed.client;
  const NetNamespace& node = bed.node;
  const std::string& envelope = bed.envelope;
  const std::string& v2Grant = bed.v2Grant;
  const sshtest::NodeSshd& sshd = bed.sshd;
  tolvan::bench::Source source(node, kTarget);
  const auto measure = [&](const char* name, const char* host, uint16_t port) {
    smallAnswer(client, host, port);  // the path's first flow pays for what it opens
    const AnswerTimes idle = answers(client, host, port);
    BulkDownloads bulk(client, host, port, kBulkFlows);
    bulk.warm(32 << 20);
    const uint64_t before = bulk.got();
    const auto begin = Clock::now();
    const AnswerTimes busy = answers(client, host, port);
    const double mbit = double(bulk.got() - before) * 8 / 1e6 / since(begin);
    std::printf(
        "started_tunnel_bench: %d small answers (%llu bytes each, a new TCP flow each) through "
        "the delay line at %d ms one way and 1%% loss, %s: idle median %.0f ms (p90 %.0f), "
        "beside %d bulk downloads median %.0f ms (p90 %.0f), the bulk moving %.0f Mbit/s; "
        "beside bulk against idle %.2fx (goal at most 1.5x)\n",
        kAnswers, static_cast<unsigned long long>(kAnswerBytes), int(kOneWay.count()), name,
        ms(idle.median), ms(idle.p90), kBulkFlows, ms(busy.median), ms(busy.p90), mbit,
        busy.median / idle.median);
    std::fflush(stdout);
  };
  for (int p = 0; p < 2; ++p) {
    if (!measured(p)) continue;
    const std::string id = startOn(owned, client, operations, p == 0 ? "" : v2Grant, lossyPools[p],
                                   lossyProtocols[p], envelope, seed, roots);
    measure(lossyPools[p], kTarget, kSourcePort);
    owned.stop(id);
  }
  tolvan::bench::SshForward forward(client, sshd.port(), "10.78.0.2", key.path(), kTarget);
  measure("ssh -L", "127.0.0.1", kForwardSourcePort);
}

// ---- where the time goes, and memory per idle flow

// A process's resident size in KiB.
long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  throw std::runtime_error("no VmRSS for " + std::to_string(pid));
}

// The session lock's waits, summed over every v2 session in the quality
// reply (whose parts may be JSON texts of their own).
struct LockWaits {
  uint64_t waits = 0, us = 0;
};
void addLockWaits(const nlohmann::json& j, LockWaits& into) {
  if (j.is_string()) {
    const auto& text = j.get_ref<const std::string&>();
    if (!text.empty() && (text[0] == '{' || text[0] == '['))
      addLockWaits(nlohmann::json::parse(text, nullptr, false), into);
    return;
  }
  if (!j.is_structured()) return;
  if (j.is_object()) {
    if (j.contains("lock_waits")) into.waits += j["lock_waits"].get<uint64_t>();
    if (j.contains("lock_wait_us")) into.us += j["lock_wait_us"].get<uint64_t>();
  }
  for (const auto& item : j) addLockWaits(item, into);
}
LockWaits lockWaits(const OwnedCore& owned) {
  LockWaits waits;
  addLockWaits(
      nlohmann::json::parse(owned.reply(owned.core().OrvixQualityMetrics()), nullptr, false),
      waits);
  return waits;
}

// A CPU profile of this process by perf while it lives: the share of its
// samples in OpenSSL's libcrypto, the ciphers; -1 without one, with why.
class CipherProfile {
 public:
  CipherProfile() : file_("/tmp/tolvan-startbench-" + std::to_string(::getpid()) + ".perf") {
    if (!std::filesystem::exists("/usr/bin/perf")) return;
    pid_ = spawnQuiet({"/usr/bin/perf", "record", "-q", "-F", "999", "-p",
                       std::to_string(::getpid()), "-o", file_});
    why_ = pid_ > 0 ? "perf record wrote nothing" : "perf did not start";
    // Recording once the file has its header.
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && Clock::now() < end &&
           !(std::filesystem::exists(file_) && std::filesystem::file_size(file_) > 0))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~CipherProfile() {
    stop();
    std::filesystem::remove(file_);
  }
  double cipherShare() {
    stop();
    if (!recorded_) return -1;
    const std::string cmd =
        "/usr/bin/perf report -i " + file_ + " --stdio -q --sort dso 2>/dev/null";
    std::FILE* report = ::popen(cmd.c_str(), "r");
    why_ = "perf report gave no figures";
    if (!report) return -1;
    double share = 0;
    bool read = false;
    char line[512];
    while (std::fgets(line, sizeof line, report)) {
      double percent = 0;
      char dso[256] = "";
      if (std::sscanf(line, " %lf%% %255s", &percent, dso) != 2) continue;
      read = true;
      if (std::string(dso).find("libcrypto") != std::string::npos) share += percent / 100;
    }
    ::pclose(report);
    return read ? share : -1;
  }
  // Why cipherShare has no share.
  const std::string& why() const { return why_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    // perf ends on SIGINT with status 130, its record written.
    ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    recorded_ = std::filesystem::file_size(file_, ec) > 0 && !ec;
    pid_ = -1;
  }
  std::string file_;
  std::string why_ = "no perf";
  pid_t pid_ = -1;
  bool recorded_ = false;
};

double processCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return tolvan::bench::cpuSeconds(ru);
}

// CPU seconds of each thread of this process, by thread id, with its name.
struct TaskCpu {
  std::string name;
  double seconds = 0;
};
std::map<std::string, TaskCpu> taskCpu() {
  std::map<std::string, TaskCpu> out;
  const double tick = double(::sysconf(_SC_CLK_TCK));
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    TaskCpu t;
    t.name = tolvan::bench::procName(task.path().string());
    const std::string stat = tolvan::bench::procText(task.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i == 14 || i == 15) t.seconds += std::stod(field) / tick;
    out[task.path().filename().string()] = t;
  }
  return out;
}

// One flow to the sink; the share of its sender's busy time that the
// kernel spent waiting for the receiver's window (-1 when it cannot tell).
double sendWaitingForWindow(const NetNamespace& client, tolvan::bench::Sink& sink, const char* host,
                            uint16_t port, uint64_t total, double* wall) {
  double share = -1;
  *wall = tolvan::bench::send(client, sink, host, port, 1, total, [&share](int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        len >= offsetof(tcp_info, tcpi_sndbuf_limited) && info.tcpi_busy_time > 0)
      share = double(info.tcpi_rwnd_limited) / double(info.tcpi_busy_time);
  });
  return share;
}

// The `count` busiest of the threads `read` lists while `run` runs, in
// shares of one core, and the seconds it took.
// The CPU seconds each thread that `read` lists spent while `run` ran, with
// its name, busiest first; `wall` gets what `run` returns.
std::vector<std::pair<double, std::string>> cpuWhile(
    const std::function<std::map<std::string, TaskCpu>()>& read, const std::function<double()>& run,
    double* wall) {
  const auto before = read();
  // Threads that end with the flow (readers, the node's per-flow threads)
  // count with their last reading.
  auto last = before;
  std::mutex lastMu;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    ::pthread_setname_np(::pthread_self(), "bench sampler");
    while (!done.load()) {
      auto now = read();
      {
        std::lock_guard lock(lastMu);
        for (auto& [id, t] : now) last[id] = std::move(t);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  *wall = run();
  done = true;
  sampler.join();
  for (auto& [id, t] : read()) last[id] = std::move(t);
  std::vector<std::pair<double, std::string>> used;
  for (const auto& [id, t] : last) {
    const auto was = before.find(id);
    used.emplace_back(t.seconds - (was == before.end() ? 0 : was->second.seconds), t.name);
  }
  std::sort(used.begin(), used.end(), std::greater<>());
  return used;
}

std::string busiestWhile(const std::function<std::map<std::string, TaskCpu>()>& read, size_t count,
                         const std::function<double()>& run, double* wall) {
  const auto used = cpuWhile(read, run, wall);
  std::string busiest;
  for (size_t i = 0; i < std::min(used.size(), count); ++i) {
    char one[64];
    std::snprintf(one, sizeof one, "%s%s %.0f%%", busiest.empty() ? "" : ", ",
                  used[i].second.c_str(), 100 * used[i].first / *wall);
    busiest += one;
  }
  return busiest;
}

// Where one flow's upload through the tunnel went: this process's busiest
// threads (the core's and the bench's own sender and sink) in shares of one
// core, and how long the kernel's sender waited for the receiver's window,
// through the tunnel (the stack's window) and through `ssh -L` (ssh's).
void oneUploadProfile(const NetNamespace& client, tolvan::bench::Sink& sink, const char* pool,
                      uint64_t total) {
  double sshWall = 0, wall = 0;
  const double sshWaits =
      sendWaitingForWindow(client, sink, "127.0.0.1", tolvan::bench::kForwardPort, total, &sshWall);
  const double cpuBefore = processCpu();
  double waits = -1;
  const std::string busiest = busiestWhile(
      taskCpu, 5,
      [&] {
        double took = 0;
        waits = sendWaitingForWindow(client, sink, kTarget, tolvan::bench::kSinkPort, total, &took);
        return took;
      },
      &wall);
  const double cpu = processCpu() - cpuBefore;
  const auto percent = [](double share) {
    return share < 0 ? std::string("unknown") : std::to_string(int(100 * share + 0.5)) + "%";
  };
  std::printf(
      "started_tunnel_bench: where one flow's %.0f MiB from the kernel through the %s went, in "
      "%.2f s (%.0f MiB/s): the process %.1f CPU s (%.0f%% of one core); busiest threads %s of "
      "one core; the kernel's sender waited for the receiver's window %s of its busy time "
      "(through ssh -L, %.0f MiB/s: %s)\n",
      double(total) / (1 << 20), pool, wall, double(total) / (1 << 20) / wall, cpu,
      100 * cpu / wall, busiest.c_str(), percent(waits).c_str(),
      double(total) / (1 << 20) / sshWall, percent(sshWaits).c_str());
  std::fflush(stdout);
}

// CPU seconds of every thread of this process and of its descendants (ssh,
// sshd and the node's processes), by process and thread id, with the
// thread's name.
std::map<std::string, TaskCpu> familyCpu() {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string stat = tolvan::bench::procText(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    if (fields >> state >> ppid) parent[std::stoi(name)] = ppid;
  }
  const pid_t self = ::getpid();
  const auto ours = [&](pid_t pid) {
    for (int depth = 0; pid > 1 && depth < 16; ++depth) {
      if (pid == self) return true;
      const auto up = parent.find(pid);
      if (up == parent.end()) return false;
      pid = up->second;
    }
    return false;
  };
  std::map<std::string, TaskCpu> out;
  const double tick = double(::sysconf(_SC_CLK_TCK));
  for (const auto& [pid, ppid] : parent) {
    if (!ours(pid)) continue;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      TaskCpu t;
      t.name = tolvan::bench::procName(task.path().string());
      const std::string stat = tolvan::bench::procText(task.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      std::string field;
      for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) t.seconds += std::stod(field) / tick;
      out[std::to_string(pid) + "/" + task.path().filename().string()] = t;
    }
  }
  return out;
}

// Where one flow's download went, through the tunnel and through `ssh -L`:
// the busiest threads of the client's processes and the node's (sshd, the
// node program). One connection's sshd is one process, which bounds a
// flow that stays on one carrier as it bounds `ssh -L`.
void oneDownloadProfile(const NetNamespace& client, const char* pool, uint64_t total) {
  double sshWall = 0, wall = 0;
  const std::string ssh = busiestWhile(
      familyCpu, 6,
      [&] { return tolvan::bench::receive(client, "127.0.0.1", kForwardSourcePort, 1, total); },
      &sshWall);
  const std::string ours = busiestWhile(
      familyCpu, 6, [&] { return tolvan::bench::receive(client, kTarget, kSourcePort, 1, total); },
      &wall);
  const double mib = double(total) / (1 << 20);
  std::printf(
      "started_tunnel_bench: where one flow's %.0f MiB from the source through the %s went, in "
      "%.2f s (%.0f MiB/s): busiest threads of the client and the node %s of one core; through "
      "ssh -L (%.0f MiB/s): %s\n",
      mib, pool, wall, mib / wall, ours.c_str(), mib / sshWall, ssh.c_str());
  std::fflush(stdout);
}

// Where eight flows' bytes went, through the tunnel and through `ssh -L`:
// the CPU seconds per GiB of the client's processes and the node's, in
// all and by kind of thread (numbered threads of one kind together), with
// the busiest thread of each kind in shares of one core. Eight flows fill
// the bench's cores, so the CPU a GiB costs decides these lines.
void eightFlowProfile(const OwnedCore& owned, const NetNamespace& client, tolvan::bench::Sink& sink,
                      const char* pool, int way, uint64_t total) {
  const auto profile = [&](const char* host, uint16_t port) {
    double wall = 0;
    const auto used = cpuWhile(
        familyCpu,
        [&] {
          return way == 0 ? tolvan::bench::send(client, sink, host, port, 8, total)
                          : tolvan::bench::receive(client, host, port, 8, total);
        },
        &wall);
    struct Kind {
      double seconds = 0, busiest = 0;
      int threads = 0;
    };
    std::map<std::string, Kind> kinds;
    double all = 0;
    for (const auto& [seconds, name] : used) {
      if (seconds <= 0) continue;
      std::string kind = name;
      while (!kind.empty() &&
             (std::isdigit(static_cast<unsigned char>(kind.back())) || kind.back() == ' '))
        kind.pop_back();
      Kind& k = kinds[kind];
      k.seconds += seconds;
      k.busiest = std::max(k.busiest, seconds);
      ++k.threads;
      all += seconds;
    }
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [name, k] : kinds) order.emplace_back(k.seconds, name);
    std::sort(order.begin(), order.end(), std::greater<>());
    const double gib = double(total) / (1 << 30);
    char head[96];
    std::snprintf(head, sizeof head,
                  "%.0f MiB/s, %.2f CPU s a GiB: ", double(total) / (1 << 20) / wall, all / gib);
    std::string text = head;
    for (size_t i = 0; i < std::min<size_t>(order.size(), 6); ++i) {
      const Kind& k = kinds[order[i].second];
      char one[128];
      std::snprintf(one, sizeof one, "%s%s %.2f (%d, busiest %.0f%%)", i == 0 ? "" : ", ",
                    order[i].second.c_str(), k.seconds / gib, k.threads, 100 * k.busiest / wall);
      text += one;
    }
    return text;
  };
  const bool up = way == 0;
  const std::string ssh =
      profile("127.0.0.1", up ? tolvan::bench::kForwardPort : kForwardSourcePort);
  const EngineBytes before = engineBytes(owned);
  const std::string ours = profile(kTarget, up ? tolvan::bench::kSinkPort : kSourcePort);
  const EngineBytes after = engineBytes(owned);
  // Against the flow: on a download the client's acknowledgements (v2) or
  // window adjustments (v1), each a write of its carrier and a wake of the
  // node's sshd; on an upload the node's.
  const double back = up ? after.v1 + after.v2 - before.v1 - before.v2
                         : after.v1Sent + after.v2Sent - before.v1Sent - before.v2Sent;
  std::printf(
      "started_tunnel_bench: where eight flows' %.0f MiB %s went, through the %s: %s; %.0f KiB "
      "a GiB the other way; through ssh -L: %s (CPU s a GiB by thread, with how many threads "
      "and the busiest's share of one core)\n",
      double(total) / (1 << 20), up ? "to the sink" : "from the source", pool, ours.c_str(),
      back / 1024 / (double(total) / (1 << 30)), ssh.c_str());
  std::fflush(stdout);
}

// Bytes each idle flow moves each way before it idles, as a real
// connection does: buffers made for them and kept after are what an idle
// flow costs.
constexpr std::size_t kIdleBytes = 16;

// Reads exactly `n` bytes from a blocking socket; false on an error or end.
bool readFully(int fd, char* into, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::read(fd, into + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Accepts every connection to kHolderTarget on the sink's port in the node
// namespace, answers its first kIdleBytes with as many, and keeps it open,
// idle, until closeAll.
class Holder {
 public:
  explicit Holder(const NetNamespace& ns) {
    ns.enter([&] { fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = addressOf(kHolderTarget, tolvan::bench::kSinkPort);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4096) != 0)
      throw std::runtime_error("holder cannot listen");
    // One poll over the listener and every connection still to answer: a
    // connection whose bytes come late holds up no other.
    thread_ = std::thread([this] {
      std::vector<pollfd> waiting{{fd_, POLLIN, 0}};
      std::map<int, std::size_t> got;
      while (::poll(waiting.data(), waiting.size(), -1) >= 0) {
        if (waiting[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
        std::vector<pollfd> next{waiting[0]};
        for (std::size_t i = 1; i < waiting.size(); ++i) {
          const int c = waiting[i].fd;
          if (waiting[i].revents == 0) {
            next.push_back(waiting[i]);
            continue;
          }
          char bytes[kIdleBytes] = {};
          const ssize_t r = ::recv(c, bytes, kIdleBytes - got[c], MSG_DONTWAIT);
          if (r <= 0) {
            got.erase(c);
            ::close(c);
            continue;
          }
          if ((got[c] += static_cast<std::size_t>(r)) < kIdleBytes) {
            next.push_back(waiting[i]);
            continue;
          }
          got.erase(c);
          const char answer[kIdleBytes] = {};
          if (::write(c, answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) {
            ::close(c);
            continue;
          }
          std::lock_guard lock(mu_);
          held_.push_back(c);
        }
        if (waiting[0].revents & POLLIN) {
          const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) break;
          next.push_back({c, POLLIN, 0});
        }
        waiting = std::move(next);
      }
      for (std::size_t i = 1; i < waiting.size(); ++i) ::close(waiting[i].fd);
    });
  }
  ~Holder() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    closeAll();
  }
  size_t held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  void closeAll() {
    std::lock_guard lock(mu_);
    for (int c : held_) ::close(c);
    held_.clear();
  }

 private:
  int fd_ = -1;
  std::mutex mu_;
  std::vector<int> held_;
  std::thread thread_;
};

// Opens kIdleFlows connections from `client` to host:port, sends
// kIdleBytes on each and reads as many back, and waits until the holder
// holds them all; the connections, to close.
std::vector<int> openIdleFlows(const NetNamespace& client, Holder& holder, const char* host,
                               uint16_t port) {
  std::vector<int> fds;
  client.enter([&] {
    for (int i = 0; i < kIdleFlows; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto a = addressOf(host, port);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        for (int open : fds) ::close(open);
        throw std::runtime_error("idle flow " + std::to_string(i) + ": " + std::strerror(e));
      }
      fds.push_back(fd);
      const char bytes[kIdleBytes] = {};
      if (::write(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
        for (int open : fds) ::close(open);
        throw std::runtime_error("idle flow " + std::to_string(i) + " cannot send");
      }
    }
  });
  for (std::size_t i = 0; i < fds.size(); ++i) {
    const timeval limit{30, 0};
    ::setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char bytes[kIdleBytes];
    if (!readFully(fds[i], bytes, sizeof bytes)) {
      for (int open : fds) ::close(open);
      throw std::runtime_error("idle flow " + std::to_string(i) + " got no answer");
    }
  }
  const auto end = Clock::now() + std::chrono::seconds(120);
  while (holder.held() < size_t(kIdleFlows)) {
    if (Clock::now() > end) {
      for (int fd : fds) ::close(fd);
      throw std::runtime_error("the node holds " + std::to_string(holder.held()) + " of " +
                               std::to_string(kIdleFlows) + " idle flows");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fds;
}

// A process's thread count.
long threadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  throw std::runtime_error("no Threads for " + std::to_string(pid));
}

// The growth of `pid`'s resident size with the idle flows open, in KiB per
// flow, and its threads with them open; for this process (the core's), the
// growth of its heap in use too, where the resident size's comes from.
struct IdleCost {
  double kibPerFlow = 0;
  long threads = 0;
  double heapKibPerFlow = 0;
};
long heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return long(m.uordblks + m.hblkhd);
}
IdleCost idleFlowCost(pid_t pid, const NetNamespace& client, Holder& holder, const char* host,
                      uint16_t port) {
  // Free pages the heap kept from earlier work (another pool's flows) would
  // take this pool's flows without growing the resident size.
  if (pid == ::getpid()) malloc_trim(0);
  const long before = rssKiB(pid);
  const long heapBefore = heapInUse();
  auto fds = openIdleFlows(client, holder, host, port);
  // Idle for a while, as idle flows are: what a flow lets go of once its
  // bytes have moved is not its idle cost.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long after = rssKiB(pid);
  const long heapAfter = heapInUse();
  const long threads = threadCount(pid);
  for (int fd : fds) ::close(fd);
  holder.closeAll();
  return {double(after - before) / kIdleFlows, threads,
          double(heapAfter - heapBefore) / 1024 / kIdleFlows};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::printf(
        "usage: started_tunnel_bench [MiB,...] [runs] [only] [pool]\n"
        "  MiB   per transfer, a list: the throughput lines at each, the rest at the last\n"
        "        (default 128,1024; 0: only the connect)\n"
        "  runs  the median of them counts (default 5)\n"
        "  only  flows, upload (the flows to the sink), upload1 or upload8 (one or eight of\n"
        "        them), download1 or download8 (one or eight flows from the source), hybrid\n"
        "        (hybrid mode's eight downloads beside each pool's), fair (Jain's index of\n"
        "        eight downloads with small requests beside, on v1, v2 and hybrid), queues\n"
        "        (the adapter queues and where the time goes), idle (memory per idle flow),\n"
        "        lossy or interactive (small answers beside bulk downloads at 1%% loss): just\n"
        "        that one\n"
        "  pool  v1 or v2: the flows, the lossy path or the small answers on that pool alone\n");
    return 0;
  }
  // The transfers' sizes, MiB: the throughput lines run at each; the other
  // measurements at the last.
  std::vector<uint64_t> sizes;
  {
    std::istringstream list(argc > 1 ? argv[1] : "128,1024");
    for (std::string one; std::getline(list, one, ',');) sizes.push_back(std::stoull(one) << 20);
    if (sizes.empty()) sizes.push_back(0);
  }
  const uint64_t total = sizes.back();
  // Five: one run moves by a tenth on a shared machine, and the median of
  // five lets two stray where that of three lets one.
  const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
  const std::string only = argc > 3 ? argv[3] : "";
  const std::string pool = argc > 4 ? argv[4] : "";
  // Which throughput lines run: way 0 up, 1 down; f 0 one flow, 1 eight.
  const auto wantLine = [&only](int way, int f) {
    if (only.empty() || only == "flows") return true;
    if (only == "upload") return way == 0;
    if (only == "upload1" || only == "upload8") return way == 0 && f == (only == "upload8");
    if (only == "download1" || only == "download8") return way == 1 && f == (only == "download8");
    // Hybrid mode's line sets eight downloads on each pool beside its own.
    return only == "hybrid" && way == 1 && f == 1;
  };
  const bool wantFair = only.empty() || only == "fair";
  // Pool p (0: v1, 1: v2) is measured.
  const auto measured = [&pool](int p) { return pool.empty() || pool == (p == 0 ? "v1" : "v2"); };
  const bool download = only == "download1" || only == "download8";
  // The other measurements compare both pools' figures of the run.
  const bool pooled = only == "flows" || only == "upload" || only == "upload1" ||
                      only == "upload8" || only == "download1" || only == "download8" ||
                      only == "lossy" || only == "interactive" || only == "fair";
  if (!pool.empty() && ((pool != "v1" && pool != "v2") || !pooled)) {
    std::fprintf(stderr,
                 "started_tunnel_bench: pool v1 or v2 goes with flows, upload, upload1, "
                 "upload8, download1, download8, lossy, interactive or fair\n");
    return 2;
  }
  if (!sshtest::NodeSshd::available() || !tolvan::testbed::haveNetAdmin()) {
    std::printf("started_tunnel_bench: needs root, /usr/sbin/sshd and /dev/net/tun; skipped\n");
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The idle flows hold thousands of descriptors here, in ssh and in the node.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  useQueues(kQueues);
  try {
    OwnedCore owned;
    tolvan::bench::ClientKey key("startbench");
    protocol::testing::TestKey root;
    const std::string roots = tolvan::test::rootsOf(root);
    const std::string seed = protocol::EncodeBase64(sshtest::readOpenSshEd25519Seed(key.path()));
    const std::string user = tolvan::test::loginUser(tolvan::test::kDevice);
    int operations = 0;

    if (total > 0 && only != "lossy" && only != "interactive") {
      NetNamespace client("sbcl"), node("sbnd");
      must(client.veth("veth0", node, "veth1"), "veth");
      for (auto& cmd : std::vector<std::vector<std::string>>{
               {"ip", "link", "set", "lo", "up"},
               {"ip", "addr", "add", "10.79.0.1/24", "dev", "veth0"},
               {"ip", "link", "set", "veth0", "up"},
               {"ip", "route", "add", "default", "via", "10.79.0.2"}})
        must(client.run(cmd), "client set-up");
      nodeSetUp(node, "10.79.0.2/24", "veth1");
      // One sshd for both protocols: the subsystem for v1, the exec command
      // for v2, and the forwarding baseline.
      sshtest::NodeSshd sshd(key.signer()->PublicKey(), {.program = ORVIX_NODE_PATH,
                                                         .ns = &node,
                                                         .listenAddress = "10.79.0.2",
                                                         .hub = true,
                                                         .loginUser = user,
                                                         .execProgram = ORVIX_NODE_PATH,
                                                         .execArguments = {"--orvix2"}});
      tolvan::bench::Sink sink(node, kTarget);
      tolvan::bench::Source source(node, kTarget);
      const std::string envelope =
          tolvan::test::signedNodeProfile(root, tolvan::test::kDevice, "10.79.0.2", sshd.port(),
                                          sshd.hostKey(), key.signer()->PublicKey());
      const std::string v2Grant =
          tunnel::testing::signedFeatures(root, "root-1", tolvan::test::kDevice, {"v2"});
      struct pool {
        const char* name;
        std::string features;
        const char* protocol;  // what the journal must say it started on
      };
      const pool pools[] = {{"4-carrier v1 pool", "", "protocol ORVIX/1"},
                            {"v2 session", v2Grant, "protocol ORVIX/2"}};
      // The v1 pool's ratios and seconds by size, direction and flows,
      // printed beside v2's.
      std::map<uint64_t, std::array<std::array<double, 2>, 2>> v1Ratio, v1Seconds;
      // Eight flows from the source on each pool by size, seconds, beside
      // hybrid mode's.
      std::map<uint64_t, std::array<double, 2>> eightDown;
      // Jain's index with requests beside: v1, v2, hybrid.
      std::array<std::optional<Fairness>, 3> fairness;
      auto forward = std::make_unique<tolvan::bench::SshForward>(client, sshd.port(), "10.79.0.2",
                                                                 key.path(), kTarget);
      for (int p = 0; p < 2 && only != "queues" && only != "idle"; ++p) {
        if (!measured(p)) continue;
        const std::string id = startOn(owned, client, operations, pools[p].features, pools[p].name,
                                       pools[p].protocol, envelope, seed, roots);
        for (const uint64_t size : sizes) {
          for (int way = 0; way < 2; ++way) {
            for (int f = 0; f < 2; ++f) {
              if (!wantLine(way, f)) continue;
              const int flows = f == 0 ? 1 : 8;
              std::vector<double> bases, mines;
              // Alternating, so that a busy spell of the machine hits both.
              for (int i = 0; i < runs; ++i) {
                if (way == 0) {
                  bases.push_back(
                      tolvan::bench::send(client, sink, "127.0.0.1", kForwardPort, flows, size));
                  mines.push_back(
                      tolvan::bench::send(client, sink, kTarget, kSinkPort, flows, size));
                } else {
                  bases.push_back(
                      tolvan::bench::receive(client, "127.0.0.1", kForwardSourcePort, flows, size));
                  mines.push_back(
                      tolvan::bench::receive(client, kTarget, kSourcePort, flows, size));
                }
              }
              const double base = median(bases), mine = median(mines);
              if (way == 1 && f == 1) eightDown[size][p] = mine;
              const double mib = double(size) / (1 << 20);
              const double ratio = base / mine;
              std::string beside;
              if (p == 0) {
                v1Ratio[size][way][f] = ratio;
                v1Seconds[size][way][f] = mine;
              } else if (measured(0) && v1Ratio.contains(size)) {
                beside = besideV1(v1Ratio[size][way][f], v1Seconds[size][way][f], mine);
              }
              std::printf(
                  "started_tunnel_bench: %.0f MiB over %d TCP flow%s %s, %s: ssh -L %.0f MiB/s, "
                  "started tunnel (TUN, %s) %.0f MiB/s, ratio %.2fx (above 1: ours is "
                  "faster; medians of %d runs)%s\n",
                  mib, flows, flows == 1 ? "" : "s",
                  way == 0 ? "from the kernel to a sink behind the node"
                           : "from a source behind the node to the kernel",
                  kCipher, mib / base, pools[p].name, mib / mine, ratio, runs, beside.c_str());
              std::fflush(stdout);
              if (only == "hybrid") continue;
              if (way == 0 && flows == 1) oneUploadProfile(client, sink, pools[p].name, size);
              if (way == 1 && flows == 1) oneDownloadProfile(client, pools[p].name, size);
              if (flows == 8) eightFlowProfile(owned, client, sink, pools[p].name, way, size);
            }
          }
        }
        if (wantFair) {
          if (p == 0) waitCarriersUp(owned, kV1Sessions);
          fairness[p] = medianFairness(owned, client, kTarget, kSourcePort, sizes.back(), runs);
        }
        owned.stop(id);
      }
      if (only == "flows" || only == "upload" || only == "upload1" || only == "upload8" || download)
        return 0;

      // Eight bulk flows in hybrid mode, against both pools' figures of this
      // run. One download of a few MiB first teaches the pool that the source
      // sends bulk: from then on, on a path it has seen fast, all but the
      // first of eight flows opening together ride v1.
      if (only != "queues" && only != "idle") {
        const std::string hybridGrant = tunnel::testing::signedFeatures(
            root, "root-1", tolvan::test::kDevice, {"v2", "u2_hybrid"});
        const std::string id = operationId(++operations);
        owned.start(client, id, hybridGrant, envelope, seed, roots);
        const std::string journal = owned.reply(owned.core().OrvixDiagnostics());
        if (journal.find("ORVIX/1+2") == std::string::npos)
          throw std::runtime_error("hybrid mode did not start on both engines:\n" + journal);
        tolvan::bench::receive(client, kTarget, kSourcePort, 1, 4 << 20);
        for (const uint64_t size : sizes) {
          if (!wantLine(1, 1)) break;
          // Alternating with ssh -L as the pools' runs are, so that all three
          // lines meet the same spells of the machine.
          std::vector<double> bases, mines;
          EngineBytes carried;
          for (int i = 0; i < runs; ++i) {
            bases.push_back(
                tolvan::bench::receive(client, "127.0.0.1", kForwardSourcePort, 8, size));
            const EngineBytes before = engineBytes(owned);
            mines.push_back(tolvan::bench::receive(client, kTarget, kSourcePort, 8, size));
            const EngineBytes after = engineBytes(owned);
            // A v1 session that ended meanwhile takes its count with it.
            carried.v1 += std::max(after.v1 - before.v1, 0.0);
            carried.v2 += std::max(after.v2 - before.v2, 0.0);
          }
          const double base = median(bases), mine = median(mines);
          const double mib = double(size) / (1 << 20);
          const auto& pooled = eightDown[size];
          const int faster = pooled[0] > 0 && pooled[0] < pooled[1] ? 0 : 1;
          std::printf(
              "started_tunnel_bench: %.0f MiB over 8 bulk TCP flows from a source behind the "
              "node to the kernel: ssh -L %.0f MiB/s, %s %.0f MiB/s, %s %.0f MiB/s, hybrid mode "
              "%.0f MiB/s "
              "(medians of %d runs; the runs' bytes came %.0f MiB by v1, %.0f MiB by v2); "
              "hybrid against the faster pool (%s) %.2fx, against the v2 session %.2fx (above "
              "1: hybrid is faster)\n",
              mib, mib / base, pools[0].name, mib / pooled[0], pools[1].name, mib / pooled[1],
              mib / mine, runs, carried.v1 / (1 << 20), carried.v2 / (1 << 20), pools[faster].name,
              pooled[faster] / mine, pooled[1] / mine);
          std::fflush(stdout);
        }
        if (wantFair) {
          waitCarriersUp(owned, kV1Sessions);
          fairness[2] = medianFairness(owned, client, kTarget, kSourcePort, sizes.back(), runs);
        }
        owned.stop(id);
      }
      if (wantFair) {
        const char* names[] = {pools[0].name, pools[1].name, "hybrid mode"};
        std::string figures;
        for (int i = 0; i < 3; ++i) {
          if (!fairness[i]) continue;
          char one[160];
          std::snprintf(one, sizeof one, "%s%s %.2f (its slowest flow %.2fx the median)",
                        figures.empty() ? "" : ", ", names[i], fairness[i]->index,
                        fairness[i]->slowest);
          figures += one;
        }
        std::printf(
            "started_tunnel_bench: Jain's fairness index of 8 downloads from a source behind the "
            "node over %.0f MiB, while small requests open beside them (a new TCP flow for %llu "
            "bytes every 100 ms): %s (the median of %d runs; 1: every flow moves as much, goal at "
            "least 0.9)\n",
            double(sizes.back()) / (1 << 20), static_cast<unsigned long long>(kAnswerBytes),
            figures.c_str(), runs);
        std::fflush(stdout);
      }
      if (only == "fair" || only == "hybrid") return 0;

      // Eight flows from the kernel, on one adapter queue and on kQueues
      // (each with its pump), against ssh -L; a last v2 run on kQueues with
      // where its time went.
      for (int p = 0; p < 2 && only != "idle"; ++p) {
        double onQueues[2] = {};
        std::vector<double> bases;
        for (int q = 0; q < 2; ++q) {
          useQueues(q == 0 ? 1 : kQueues);
          const std::string id = startOn(owned, client, operations, pools[p].features,
                                         pools[p].name, pools[p].protocol, envelope, seed, roots);
          std::vector<double> mines;
          for (int i = 0; i < runs; ++i) {
            bases.push_back(tolvan::bench::send(client, sink, "127.0.0.1", kForwardPort, 8, total));
            mines.push_back(tolvan::bench::send(client, sink, kTarget, kSinkPort, 8, total));
          }
          onQueues[q] = median(mines);
          if (p == 1 && q == 1) {
            const auto pumpsBefore = threadCpu("orvix pump");
            const auto carriersBefore = threadCpu("orvix2 carrier");
            const LockWaits locksBefore = lockWaits(owned);
            const double cpuBefore = processCpu();
            CipherProfile profile;
            const double wall = tolvan::bench::send(client, sink, kTarget, kSinkPort, 8, total);
            const double ciphers = profile.cipherShare();
            const double cpu = processCpu() - cpuBefore;
            const LockWaits locks = lockWaits(owned);
            std::string pumps;
            for (const auto& [name, seconds] : threadCpu("orvix pump")) {
              const auto was = pumpsBefore.find(name);
              const double used = seconds - (was == pumpsBefore.end() ? 0 : was->second);
              char one[64];
              std::snprintf(one, sizeof one, "%s%.0f%%", pumps.empty() ? "" : " ",
                            100 * used / wall);
              pumps += one;
            }
            // The carriers' threads, all of one name: their sum.
            double carriers = 0;
            for (const auto& [name, seconds] : threadCpu("orvix2 carrier")) {
              const auto was = carriersBefore.find(name);
              carriers += seconds - (was == carriersBefore.end() ? 0 : was->second);
            }
            char cipherText[96];
            std::snprintf(cipherText, sizeof cipherText, "ciphers not profiled (%s)",
                          profile.why().c_str());
            if (ciphers >= 0)
              std::snprintf(cipherText, sizeof cipherText,
                            "ciphers (OpenSSL) %.1f CPU s (%.0f%% of the process's)", ciphers * cpu,
                            100 * ciphers);
            std::printf(
                "started_tunnel_bench: where the time of %.0f MiB over 8 TCP flows from the kernel "
                "through the v2 session on %d queues went, in %.2f s: the process %.1f CPU s "
                "(its sink and senders too); pumps busy %s of the time; the carriers' own threads "
                "%.1f CPU s (%.0f%% of one core); session lock waited for "
                "%.2f s across threads in %llu takes (%.0f%% of the wall time); %s\n",
                double(total) / (1 << 20), kQueues, wall, cpu, pumps.c_str(), carriers,
                100 * carriers / wall, double(locks.us - locksBefore.us) / 1e6,
                static_cast<unsigned long long>(locks.waits - locksBefore.waits),
                100 * double(locks.us - locksBefore.us) / 1e6 / wall, cipherText);
          }
          owned.stop(id);
        }
        const double mib = double(total) / (1 << 20), base = median(bases);
        std::printf(
            "started_tunnel_bench: %.0f MiB over 8 TCP flows from the kernel to a sink behind the "
            "node, %s, %s: ssh -L %.0f MiB/s, 1 adapter queue %.0f MiB/s (ratio %.2fx), %d queues "
            "%.0f MiB/s (ratio %.2fx); %d queues against 1: %.2fx (above 1: ours is faster)\n",
            mib, kCipher, pools[p].name, mib / base, mib / onQueues[0], base / onQueues[0], kQueues,
            mib / onQueues[1], base / onQueues[1], kQueues, onQueues[0] / onQueues[1]);
        std::fflush(stdout);
      }
      useQueues(kQueues);
      if (only == "queues") return 0;

      // Memory per idle flow: our process with the core, against ssh.
      Holder holder(node);
      double perFlow[2] = {}, heapPerFlow[2] = {};
      long threads[2] = {};
      // A pool whose flows did not all answer has no figure: what failed.
      std::string failed[2];
      for (int p = 0; p < 2; ++p) {
        const std::string id = startOn(owned, client, operations, pools[p].features, pools[p].name,
                                       pools[p].protocol, envelope, seed, roots);
        try {
          const IdleCost cost =
              idleFlowCost(::getpid(), client, holder, kHolderTarget, tolvan::bench::kSinkPort);
          perFlow[p] = cost.kibPerFlow;
          heapPerFlow[p] = cost.heapKibPerFlow;
          threads[p] = cost.threads;
        } catch (const std::runtime_error& e) {
          failed[p] = e.what();
          holder.closeAll();
        }
        owned.stop(id);
      }
      forward.reset();
      tolvan::bench::SshForward holding(client, sshd.port(), "10.79.0.2", key.path(),
                                        kHolderTarget);
      const double sshPerFlow =
          idleFlowCost(holding.pid(), client, holder, "127.0.0.1", kForwardPort).kibPerFlow;
      auto figure = [&](int p) {
        char text[256];
        if (failed[p].empty()) {
          std::snprintf(text, sizeof text, "%s %.1f KiB (ratio %.2fx; heap in use %.1f KiB)",
                        pools[p].name, perFlow[p], perFlow[p] / sshPerFlow, heapPerFlow[p]);
        } else {
          std::snprintf(text, sizeof text, "%s no figure (%s)", pools[p].name, failed[p].c_str());
        }
        return std::string(text);
      };
      std::printf(
          "started_tunnel_bench: resident memory per idle TCP flow with %d open, after %zu "
          "bytes each way: ssh -L %.1f KiB, started tunnel %s, %s (below 1: ours holds less); "
          "the process's threads with them open: %s %ld, %s %ld\n",
          kIdleFlows, kIdleBytes, sshPerFlow, figure(0).c_str(), figure(1).c_str(), pools[0].name,
          threads[0], pools[1].name, threads[1]);
      std::fflush(stdout);
    }

    // A lossy path moves far less: a smaller transfer keeps the run short.
    // Not shorter than this: v2 paces its bulk carriers for a second after
    // interactive traffic, and a new flow's first bytes count as such.
    // Through this line a 32 MiB transfer ended within about that second,
    // so it measured the pacing rather than the path.
    if (total > 0 && only != "flows" && only != "idle" && only != "interactive")
      lossyThroughput(owned, key, root, roots, seed, user, runs, operations,
                      std::min<uint64_t>(total, uint64_t(128) << 20), measured);
    if (total > 0 && (only.empty() || only == "interactive"))
      interactiveBesideBulk(owned, key, root, roots, seed, user, operations, measured);
    if (only.empty()) connectInRoundTrips(owned, key, root, roots, seed, user, runs, operations);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "started_tunnel_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
