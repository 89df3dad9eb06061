// The kernel's TCP through the whole tunnel: sockets in a client namespace
// send into a TUN device, whose packets go through the tunnel object's
// userspace stack and one v1 session on our SSH carrier to sshd hosting the
// test node, which relays them to a sink in the node namespace. Against
// OpenSSH's `ssh -L` through the same sshd to the same sink, in one run, with
// one flow and with eight. Both send zeros from memory and stop the clock
// when the sink has counted every byte; neither looks at the bytes. Needs
// root (namespaces, TUN, sshd).
//
//   tunnel_bench [MiB] [runs]   (the best of the runs counts)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/ssh_bench_support.h"
#include "core/engine/adapter_writer.h"
#include "core/protocol/ssh_carrier.h"
#include "core/tunnel/session_dialer.h"
#include "core/tunnel/stack_tunnel.h"
#include "platform/tun/tun.h"
#include "testbed/netns/netns.h"
#include "tests/platform/ssh/node_sshd.h"
#include "tests/support/strand_loop.h"

extern char** environ;

using namespace orvix;
using tolvan::bench::Clock;
using tolvan::bench::since;
using tolvan::testbed::NetNamespace;
namespace sshtest = tolvan::ssh::test;

namespace {

constexpr size_t kBlock = 256 * 1024;
constexpr const char* kCipher = "aes128-gcm@openssh.com";
constexpr uint16_t kSinkPort = 5001, kForwardPort = 5002;

void must(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(what);
}

sockaddr_in addressOf(const char* host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

// Counts what every connection to 10.99.0.1:5001 in the node namespace delivers.
class Sink {
 public:
  explicit Sink(const NetNamespace& ns) {
    ns.enter([&] { fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = addressOf("10.99.0.1", kSinkPort);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("sink cannot listen");
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([this, c] {
          std::vector<char> buf(kBlock);
          for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) got_ += uint64_t(n);
          ::close(c);
        }).detach();
      }
    });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  void reset() { got_ = 0; }
  bool waitFor(uint64_t total) {
    const auto end = Clock::now() + std::chrono::seconds(120);
    while (got_.load() < total) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::atomic<uint64_t> got_{0};
  std::thread thread_;
};

// `flows` connections from the client namespace to host:port, each sending
// total/flows zeros; seconds until the sink has counted them all.
double send(const NetNamespace& client, Sink& sink, const char* host, uint16_t port, int flows,
            uint64_t total) {
  std::vector<int> fds;
  client.enter([&] {
    for (int i = 0; i < flows; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto a = addressOf(host, port);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        continue;
      }
      fds.push_back(fd);
    }
  });
  if (int(fds.size()) != flows) throw std::runtime_error("cannot connect");
  sink.reset();
  const auto start = Clock::now();
  std::vector<std::thread> writers;
  for (int fd : fds) {
    writers.emplace_back([fd, each = total / uint64_t(flows)] {
      const std::vector<char> zeros(kBlock);
      for (uint64_t left = each; left > 0;) {
        const ssize_t n = ::write(fd, zeros.data(), std::min<uint64_t>(left, zeros.size()));
        if (n <= 0) break;
        left -= uint64_t(n);
      }
      ::close(fd);
    });
  }
  for (auto& w : writers) w.join();
  if (!sink.waitFor(total / uint64_t(flows) * uint64_t(flows)))
    throw std::runtime_error("the sink did not get every byte");
  return since(start);
}

// ssh -L in the client namespace, through sshd at 10.79.0.2.
class SshForward {
 public:
  SshForward(const NetNamespace& client, const sshtest::NodeSshd& sshd, const std::string& key) {
    std::vector<std::string> args = {
        "/usr/bin/ip",
        "netns",
        "exec",
        client.name(),
        "/usr/bin/ssh",
        "-F",
        "/dev/null",
        "-N",
        "-i",
        key,
        "-o",
        "StrictHostKeyChecking=no",
        "-o",
        "UserKnownHostsFile=/dev/null",
        "-o",
        "LogLevel=ERROR",
        "-o",
        "ExitOnForwardFailure=yes",
        "-o",
        std::string("Ciphers=") + kCipher,
        "-L",
        "127.0.0.1:" + std::to_string(kForwardPort) + ":10.99.0.1:" + std::to_string(kSinkPort),
        "-p",
        std::to_string(sshd.port()),
        "root@10.79.0.2"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start ssh");
    for (int i = 0; i < 500; ++i) {
      bool up = false;
      client.enter([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto a = addressOf("127.0.0.1", kForwardPort);
        up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
      });
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("ssh -L did not listen");
  }
  ~SshForward() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

asio::awaitable<bool> closeSession(protocol::SessionPtr session) {
  session->Close();
  session.reset();
  co_return true;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = (argc > 1 ? std::stoull(argv[1]) : 1024) << 20;  // MiB
  const int runs = argc > 2 ? std::stoi(argv[2]) : 3;
  if (!sshtest::NodeSshd::available() || !tolvan::testbed::haveNetAdmin()) {
    std::printf("tunnel_bench: needs root, /usr/sbin/sshd and /dev/net/tun; skipped\n");
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    NetNamespace client("bcli"), node("bnod");
    must(client.veth("veth0", node, "veth1"), "veth");
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "10.79.0.1/24", "dev", "veth0"},
             {"ip", "link", "set", "veth0", "up"}})
      must(client.run(cmd), "client set-up");
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "10.99.0.1/32", "dev", "lo"},
             {"ip", "addr", "add", "10.79.0.2/24", "dev", "veth1"},
             {"ip", "link", "set", "veth1", "up"}})
      must(node.run(cmd), "node set-up");
    tolvan::bench::ClientKey key("tunbench");
    auto signer = key.signer();
    sshtest::NodeSshd sshd(signer->PublicKey(),
                           {.program = ORVIX_NODE_PATH, .ns = &node, .listenAddress = "10.79.0.2"});
    Sink sink(node);

    auto loop = std::make_unique<tolvan::test::StrandLoop>(client.name());
    protocol::SSHConfig cfg;
    cfg.Address = sshd.address();
    cfg.User = "root";
    cfg.Signer = signer;
    cfg.HostKeyCallback = tolvan::ssh::pinnedHostKey(sshd.hostKey());
    cfg.PipelinedAuth = true;
    auto sessions = loop->run(protocol::DialSSHChannels(Context::Background(), cfg, {}, 1));
    if (!sessions) throw std::runtime_error("v1 session: " + sessions.error().message());
    auto session = sessions.value()[0];

    std::unique_ptr<tolvan::tun::LinuxAdapter> adapter;
    client.enter([&] { adapter = tolvan::tun::LinuxAdapter::create("tvtun0", {.offload = true}); });
    if (!adapter) throw std::runtime_error("no TUN device");
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", adapter->name(), "mtu", "1500", "up"},
             {"ip", "addr", "add", "10.203.0.2/24", "dev", adapter->name()},
             {"ip", "route", "add", "10.99.0.0/16", "dev", adapter->name()}})
      must(client.run(cmd), "TUN set-up");
    auto tun = adapter->startSession();
    engine::adapterWriter writer(tun.get());
    auto made = tunnel::StackTunnel::New(
        Context::Background(), std::make_shared<tunnel::SessionDialer>(loop->strand(), session),
        &writer);
    if (!made) throw std::runtime_error(made.error().message());
    auto tunnelObject = std::move(made).value();
    std::atomic<bool> stop{false};
    std::thread pump([&] {
      tolvan::tun::PacketBatch batch;
      while (!stop.load()) {
        batch.clear();
        if (tun->receiveBatch(batch, 64) == 0) {
          tun->waitReadable(std::chrono::milliseconds(50));
          continue;
        }
        tunnelObject->WriteAdapterBatch(batch);
      }
    });

    {
      SshForward forward(client, sshd, key.path());
      for (int flows : {1, 8}) {
        double base = 1e9, mine = 1e9;
        // Alternating, so that a busy spell of the machine hits both.
        for (int i = 0; i < runs; ++i) {
          base = std::min(base, send(client, sink, "127.0.0.1", kForwardPort, flows, total));
          mine = std::min(mine, send(client, sink, "10.99.0.1", kSinkPort, flows, total));
        }
        const double mib = double(total) / (1 << 20);
        std::printf(
            "tunnel_bench: %.0f MiB over %d TCP flow%s from the kernel to a sink behind the "
            "node, %s: ssh -L %.0f MiB/s, TUN + tunnel object + v1 session %.0f MiB/s, ratio "
            "%.2fx (above 1: ours is faster)\n",
            mib, flows, flows == 1 ? "" : "s", kCipher, mib / base, mib / mine, base / mine);
        std::fflush(stdout);
      }
    }

    stop = true;
    pump.join();
    tunnelObject->Stop();
    // The flows' threads hold the tunnel: it goes before the session.
    for (int i = 0; i < 1000 && tunnelObject.use_count() > 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tunnelObject.reset();
    writer.close();
    tun->end();
    loop->run(closeSession(std::move(session)));
    loop.reset();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tunnel_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
