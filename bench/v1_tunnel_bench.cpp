// One TCP flow to a sink behind the node: through a v1 session on our SSH
// carrier (sshd running the test node as its "tolvan-orvix" subsystem),
// against OpenSSH's `ssh -L` through the same sshd, in one run. Both write
// the same zeros from memory into a socket or a flow and stop the clock when
// the sink has counted every byte; neither looks at the bytes. Prints one
// line: throughput of each and their ratio, and the client's CPU seconds per
// GiB of each and their ratio. Needs root (it starts sshd).
//
//   v1_tunnel_bench [MiB] [runs]   (the best of the runs counts)

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "bench/ssh_bench_support.h"
#include "core/protocol/flow.h"
#include "core/protocol/ssh_carrier.h"
#include "platform/ssh/signer.h"
#include "tests/platform/ssh/node_sshd.h"
#include "tests/support/strand_loop.h"

extern char** environ;

using namespace orvix;
using namespace orvix::protocol;
using tolvan::bench::Clock;
using tolvan::bench::cpuSeconds;
using tolvan::bench::Run;
using tolvan::bench::since;
namespace sshtest = tolvan::ssh::test;

namespace {

constexpr size_t kBlock = 256 * 1024;
// What our carrier negotiates first; ssh -L is held to the same.
using tolvan::bench::kCipher;

double threadCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return cpuSeconds(ru);
}

int listenLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
    throw std::runtime_error("cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts one connection at a time and counts what arrives.
class Sink {
 public:
  Sink() : fd_(listenLoopback(port_)), thread_([this] { serve(); }) {}
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // Waits until a connection has delivered `total` bytes.
  bool waitFor(uint64_t total, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    const bool ok = cv_.wait_for(lock, limit, [&] { return done_ >= total; });
    done_ = 0;
    return ok;
  }

 private:
  void serve() {
    std::vector<uint8_t> buf(kBlock);
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      uint64_t got = 0;
      for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) got += uint64_t(n);
      ::close(c);
      std::lock_guard lock(mu_);
      done_ = got;
      cv_.notify_all();
    }
  }
  uint16_t port_ = 0;
  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t done_ = 0;
  std::thread thread_;
};

Run viaSshL(const sshtest::NodeSshd& sshd, const std::string& keyPath, Sink& sink, uint64_t total) {
  uint16_t local = 0;
  ::close(listenLoopback(local));  // a free port for ssh to listen on
  std::vector<std::string> args = tolvan::bench::opensshClient(keyPath);
  args.insert(args.end(), {"-N", "-o", "ExitOnForwardFailure=yes", "-L",
                           std::to_string(local) + ":127.0.0.1:" + std::to_string(sink.port()),
                           "-p", std::to_string(sshd.port()), "root@127.0.0.1"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start ssh");
  int fd = -1;
  for (int i = 0; i < 500 && fd < 0; ++i) {
    fd = connectLoopback(local);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (fd < 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error("ssh -L did not listen");
  }
  const std::vector<uint8_t> zeros(kBlock);
  const auto start = Clock::now();
  for (uint64_t left = total; left > 0;) {
    const ssize_t n = ::write(fd, zeros.data(), std::min<uint64_t>(left, zeros.size()));
    if (n <= 0) break;
    left -= uint64_t(n);
  }
  ::close(fd);
  const bool ok = sink.waitFor(total, std::chrono::seconds(120));
  Run run;
  run.seconds = since(start);
  ::kill(pid, SIGTERM);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  run.cpu = cpuSeconds(ru);
  if (!ok) throw std::runtime_error("ssh -L: the sink did not get every byte");
  return run;
}

struct FlowRun {
  Error err;
  double cpu = 0;
};

asio::awaitable<FlowRun> sendThroughFlow(SessionPtr session, std::string address, uint64_t total) {
  FlowRun out;
  const double cpu0 = threadCpu();
  auto flow = co_await session->DialContext(Context::Background(), "tcp", address);
  if (!flow) {
    out.err = flow.error();
    co_return out;
  }
  const std::vector<uint8_t> zeros(kBlock);
  for (uint64_t left = total; left > 0;) {
    const size_t n = std::min<uint64_t>(left, zeros.size());
    auto w = co_await flow.value()->Write(std::span(zeros.data(), n));
    if (!w) {
      out.err = w.error();
      co_return out;
    }
    left -= n;
  }
  out.err = co_await flow.value()->CloseWrite();
  out.cpu = threadCpu() - cpu0;
  co_return out;
}

// The loop thread's CPU time spent after the flow's last write, until the
// sink is done.
asio::awaitable<double> loopCpu() {
  co_return threadCpu();
}

Run viaSession(tolvan::test::StrandLoop& loop, SessionPtr session, Sink& sink, uint64_t total) {
  const auto start = Clock::now();
  const double cpu0 = loop.run(loopCpu());
  FlowRun r = loop.run(sendThroughFlow(session, "127.0.0.1:" + std::to_string(sink.port()), total));
  if (r.err) throw std::runtime_error("v1 flow: " + r.err.message());
  const bool ok = sink.waitFor(total, std::chrono::seconds(120));
  Run run;
  run.seconds = since(start);
  run.cpu = loop.run(loopCpu()) - cpu0;
  if (!ok) throw std::runtime_error("v1 flow: the sink did not get every byte");
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = (argc > 1 ? std::stoull(argv[1]) : 1024) << 20;  // MiB
  const int runs = argc > 2 ? std::stoi(argv[2]) : 3;
  if (!sshtest::NodeSshd::available()) {
    std::printf("v1_tunnel_bench: needs root and /usr/sbin/sshd; skipped\n");
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int rc = 0;
  try {
    tolvan::bench::ClientKey key("v1bench");
    const std::string& keyPath = key.path();
    auto signer = key.signer();
    sshtest::NodeSshd sshd(signer->PublicKey(), {.program = ORVIX_NODE_PATH});
    Sink sink;
    tolvan::test::StrandLoop loop;
    SSHConfig cfg;
    cfg.Address = sshd.address();
    cfg.User = "root";
    cfg.Signer = signer;
    cfg.HostKeyCallback = tolvan::ssh::pinnedHostKey(sshd.hostKey());
    cfg.PipelinedAuth = true;
    auto sessions = loop.run(DialSSHChannels(Context::Background(), cfg, Options{}, 1));
    if (!sessions) throw std::runtime_error("v1 session: " + sessions.error().message());
    SessionPtr session = sessions.value()[0];
    Run base, mine;
    // Alternating, so that a busy spell of the machine hits both.
    for (int i = 0; i < runs; ++i) {
      const Run b = viaSshL(sshd, keyPath, sink, total);
      const Run m = viaSession(loop, session, sink, total);
      base.best(b);
      mine.best(m);
    }
    session->Close();
    const double mib = double(total) / (1 << 20), gib = mib / 1024;
    std::printf(
        "v1_tunnel_bench: %.0f MiB, one TCP flow to a sink behind the node, %s: ssh -L %.0f MiB/s, "
        "v1 over our SSH carrier %.0f MiB/s, ratio %.2fx; client CPU per GiB: ssh -L %.2f s, "
        "ours %.2f s, ratio %.2fx (above 1: ours is faster, cheaper)\n",
        mib, kCipher, mib / base.seconds, mib / mine.seconds, base.seconds / mine.seconds,
        base.cpu / gib, mine.cpu / gib, base.cpu / mine.cpu);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "v1_tunnel_bench: %s\n", e.what());
    rc = 1;
  }
  return rc;
}
