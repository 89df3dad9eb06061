// The tunnel as the runner starts it: the core library loaded with dlopen,
// an owned start with a signed profile for the test node under sshd, and
// routes pointed at the TUN device it made. Two measurements, each against
// a baseline of the same run:
//  - throughput of the kernel's TCP through the started tunnel (its carrier
//    pool of four SSH connections) to a sink behind the node, with one flow
//    and with eight, against OpenSSH's `ssh -L` through the same sshd;
//  - the time from OrvixStartPrepared to the first byte through the tunnel
//    over the delay line at a 40 ms round trip, with the pipelined login
//    against the ordinary one.
// Needs root (namespaces, TUN, sshd).
//
//   started_tunnel_bench [MiB] [runs]   (the best of the runs counts)

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "bench/ssh_bench_support.h"
#include "runner/bridge/orvix_core_library.h"
#include "testbed/netns/delay_line.h"
#include "tests/core/tunnel/grant_test_support.h"
#include "tests/e2e/e2e_support.h"
#include "tests/platform/ssh/node_sshd.h"

using namespace orvix;
using tolvan::bench::addressOf;
using tolvan::bench::Clock;
using tolvan::bench::kCipher;
using tolvan::bench::kForwardPort;
using tolvan::bench::kSinkPort;
using tolvan::bench::must;
using tolvan::bench::since;
using tolvan::testbed::NetNamespace;
namespace sshtest = tolvan::ssh::test;

namespace {

constexpr const char* kAdapter = "tvbench0";
// The targets behind the node. Not in 10/8: the started tunnel sends the
// client's local networks out over the physical interface, past the node.
constexpr const char* kTarget = "198.18.0.1";
constexpr uint16_t kGreeterPort = 5003;

// The loaded core and one owned start at a time through it.
class OwnedCore {
 public:
  OwnedCore() : library_(std::filesystem::path(ORVIX_CORE_PATH).parent_path()) {
    std::string error;
    if (!library_.LoadOrvixCore(error)) throw std::runtime_error(error);
  }
  const tolvan::runner::OrvixCoreExports& core() const { return library_.exports(); }
  std::string reply(char* text) const {
    std::string out = text ? text : "";
    core().OrvixFreeString(text);
    return out;
  }
  // Starts in `client` (its threads and sockets are made there) and points
  // the targets' routes at the device.
  void start(const NetNamespace& client, const std::string& id, const std::string& features,
             const std::string& envelope, const std::string& seed, const std::string& roots) {
    std::string prepared, started;
    client.enter([&] {
      prepared = reply(core().OrvixPrepareStart(id.c_str(), features.c_str(), 0));
      started = reply(core().OrvixStartPrepared(id.c_str(), envelope.c_str(), seed.c_str(),
                                                roots.c_str(), kAdapter));
    });
    if (prepared != "OK" || started.rfind("OK ", 0) != 0)
      throw std::runtime_error("start: " + prepared + " " + started + "\n" +
                               reply(core().OrvixDiagnostics()));
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", kAdapter, "mtu", "1280", "up"},
             {"ip", "addr", "add", "10.203.0.2/24", "dev", kAdapter},
             {"ip", "route", "add", "198.18.0.0/15", "dev", kAdapter}})
      must(client.run(cmd), "TUN set-up");
  }
  void stop(const std::string& id) {
    if (reply(core().OrvixStopOwned(id.c_str())).rfind("OK", 0) != 0)
      throw std::runtime_error("stop failed");
  }

 private:
  tolvan::runner::OrvixCoreLibrary library_;
};

// Writes one byte to every connection to the target's port 5003 in the node namespace.
class Greeter {
 public:
  explicit Greeter(const NetNamespace& ns) {
    ns.enter([&] { fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = addressOf(kTarget, kGreeterPort);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("greeter cannot listen");
    thread_ = std::thread([this] {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        const char hello = 'h';
        (void)!::write(c, &hello, 1);
        ::close(c);
      }
    });
  }
  ~Greeter() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

// Seconds until the first byte from the greeter, connecting through the
// tunnel from the client namespace.
bool firstByte(const NetNamespace& client) {
  bool got = false;
  client.enter([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto a = addressOf(kTarget, kGreeterPort);
    char byte = 0;
    got =
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::read(fd, &byte, 1) == 1;
    ::close(fd);
  });
  return got;
}

void nodeSetUp(const NetNamespace& node, const std::string& address, const std::string& dev) {
  std::vector<std::vector<std::string>> cmds = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "addr", "add", std::string(kTarget) + "/32", "dev", "lo"}};
  if (!dev.empty()) {
    cmds.push_back({"ip", "addr", "add", address, "dev", dev});
    cmds.push_back({"ip", "link", "set", dev, "up"});
  }
  for (auto& cmd : cmds) must(node.run(cmd), "node set-up");
}

std::string operationId(int n) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", n);
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = (argc > 1 ? std::stoull(argv[1]) : 1024) << 20;  // MiB
  const int runs = argc > 2 ? std::stoi(argv[2]) : 3;
  if (!sshtest::NodeSshd::available() || !tolvan::testbed::haveNetAdmin()) {
    std::printf("started_tunnel_bench: needs root, /usr/sbin/sshd and /dev/net/tun; skipped\n");
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    OwnedCore owned;
    tolvan::bench::ClientKey key("startbench");
    protocol::testing::TestKey root;
    const std::string roots = tolvan::test::rootsOf(root);
    const std::string seed = protocol::EncodeBase64(sshtest::readOpenSshEd25519Seed(key.path()));
    const std::string user = tolvan::test::loginUser(tolvan::test::kDevice);
    int operations = 0;

    {
      NetNamespace client("sbcl"), node("sbnd");
      must(client.veth("veth0", node, "veth1"), "veth");
      for (auto& cmd : std::vector<std::vector<std::string>>{
               {"ip", "link", "set", "lo", "up"},
               {"ip", "addr", "add", "10.79.0.1/24", "dev", "veth0"},
               {"ip", "link", "set", "veth0", "up"},
               {"ip", "route", "add", "default", "via", "10.79.0.2"}})
        must(client.run(cmd), "client set-up");
      nodeSetUp(node, "10.79.0.2/24", "veth1");
      sshtest::NodeSshd sshd(key.signer()->PublicKey(), {.program = ORVIX_NODE_PATH,
                                                         .ns = &node,
                                                         .listenAddress = "10.79.0.2",
                                                         .loginUser = user});
      tolvan::bench::Sink sink(node, kTarget);
      const std::string envelope =
          tolvan::test::signedNodeProfile(root, tolvan::test::kDevice, "10.79.0.2", sshd.port(),
                                          sshd.hostKey(), key.signer()->PublicKey());
      const std::string id = operationId(++operations);
      owned.start(client, id, "", envelope, seed, roots);
      {
        tolvan::bench::SshForward forward(client, sshd.port(), "10.79.0.2", key.path(), kTarget);
        for (int flows : {1, 8}) {
          double base = 1e9, mine = 1e9;
          // Alternating, so that a busy spell of the machine hits both.
          for (int i = 0; i < runs; ++i) {
            base = std::min(
                base, tolvan::bench::send(client, sink, "127.0.0.1", kForwardPort, flows, total));
            mine =
                std::min(mine, tolvan::bench::send(client, sink, kTarget, kSinkPort, flows, total));
          }
          const double mib = double(total) / (1 << 20);
          std::printf(
              "started_tunnel_bench: %.0f MiB over %d TCP flow%s from the kernel to a sink "
              "behind the node, %s: ssh -L %.0f MiB/s, started tunnel (TUN, 4-carrier pool) "
              "%.0f MiB/s, ratio %.2fx (above 1: ours is faster)\n",
              mib, flows, flows == 1 ? "" : "s", kCipher, mib / base, mib / mine, base / mine);
          std::fflush(stdout);
        }
      }
      owned.stop(id);
    }

    {
      NetNamespace client("sdcl"), node("sdnd");
      // 20 ms each way: a 40 ms round trip.
      tolvan::testbed::DelayLine line(client, node, {.delay = std::chrono::milliseconds(20)});
      must(client.run({"ip", "link", "set", "lo", "up"}), "client set-up");
      must(client.run({"ip", "route", "add", "default", "via", "10.78.0.2"}), "client route");
      nodeSetUp(node, "", "");
      sshtest::NodeSshd sshd(key.signer()->PublicKey(), {.program = ORVIX_NODE_PATH,
                                                         .ns = &node,
                                                         .listenAddress = "10.78.0.2",
                                                         .loginUser = user});
      Greeter greeter(node);
      const std::string envelope =
          tolvan::test::signedNodeProfile(root, tolvan::test::kDevice, "10.78.0.2", sshd.port(),
                                          sshd.hostKey(), key.signer()->PublicKey());
      const std::string pipelined = tunnel::testing::signedFeatures(
          root, "root-1", tolvan::test::kDevice, {"v1_ssh_pipelined_auth"});
      double ordinary = 1e9, fast = 1e9, ordinaryStart = 1e9, fastStart = 1e9;
      for (int i = 0; i < runs; ++i) {
        for (const bool pipelining : {false, true}) {
          const std::string id = operationId(++operations);
          const auto begin = Clock::now();
          owned.start(client, id, pipelining ? pipelined : "", envelope, seed, roots);
          const double started = since(begin);
          if (!firstByte(client)) throw std::runtime_error("no first byte through the tunnel");
          const double first = since(begin);
          owned.stop(id);
          (pipelining ? fast : ordinary) = std::min(pipelining ? fast : ordinary, first);
          (pipelining ? fastStart : ordinaryStart) =
              std::min(pipelining ? fastStart : ordinaryStart, started);
        }
      }
      std::printf(
          "started_tunnel_bench: OrvixStartPrepared to the first byte through the tunnel over "
          "the delay line at a 40 ms round trip: ordinary login %.0f ms (start returned at "
          "%.0f ms), pipelined login %.0f ms (%.0f ms), ratio %.2fx (above 1: pipelined is "
          "faster)\n",
          ordinary * 1e3, ordinaryStart * 1e3, fast * 1e3, fastStart * 1e3, ordinary / fast);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "started_tunnel_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
