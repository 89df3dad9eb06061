// One protocol-v2 session over eight carriers (sshd running the test node
// as the exec command "tolvan-orvix2") carrying 1 and 8 TCP streams to a
// sink behind the node, against OpenSSH's `ssh -L` through the same sshd
// with as many connections, in one run. Both write the same zeros from
// memory and stop the clock when the sink has counted every byte; neither
// looks at the bytes. Prints one line per stream count: throughput of each
// and their ratio, and the client's CPU seconds per GiB of each (ours: the
// session's thread and the carriers' own) and their ratio. Needs root (it
// starts sshd).
//
//   orvix2_session_bench [MiB] [runs]   (the best of the runs counts)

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
#include <cstdio>
#include <string>
#include <thread>

#include "bench/ssh_bench_support.h"
#include "core/protocol/orvix2/handshake.h"
#include "core/protocol/orvix2/session.h"
#include "core/protocol/orvix2/ssh_carrier.h"
#include "platform/ssh/signer.h"
#include "tests/platform/ssh/node_sshd.h"
#include "tests/support/strand_loop.h"

extern char** environ;

using namespace orvix;
using namespace orvix::orvix2;
using tolvan::bench::Clock;
using tolvan::bench::cpuSeconds;
using tolvan::bench::kCipher;
using tolvan::bench::Run;
using tolvan::bench::since;
namespace sshtest = tolvan::ssh::test;

namespace {

constexpr size_t kBlock = 256 * 1024;
constexpr uint32_t kCarriers = 8;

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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0)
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

// Counts what every connection delivers, each on a thread of its own.
class Sink {
 public:
  Sink() : fd_(listenLoopback(port_)) {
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
  uint16_t port() const { return port_; }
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
  uint16_t port_ = 0;
  int fd_;
  std::atomic<uint64_t> got_{0};
  std::thread thread_;
};

Run viaSshL(const sshtest::NodeSshd& sshd, const std::string& keyPath, Sink& sink, int flows,
            uint64_t total) {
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
  std::vector<int> fds;
  for (int i = 0; i < 500 && fds.empty(); ++i) {
    const int fd = connectLoopback(local);
    if (fd >= 0)
      fds.push_back(fd);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  while (!fds.empty() && int(fds.size()) < flows) fds.push_back(connectLoopback(local));
  if (fds.empty() || std::find(fds.begin(), fds.end(), -1) != fds.end()) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error("ssh -L did not listen");
  }
  sink.reset();
  const uint64_t each = total / uint64_t(flows);
  const auto start = Clock::now();
  std::vector<std::thread> writers;
  for (int fd : fds)
    writers.emplace_back([fd, each] {
      const std::vector<uint8_t> zeros(kBlock);
      for (uint64_t left = each; left > 0;) {
        const ssize_t n = ::write(fd, zeros.data(), std::min<uint64_t>(left, zeros.size()));
        if (n <= 0) break;
        left -= uint64_t(n);
      }
      ::close(fd);
    });
  for (auto& w : writers) w.join();
  const bool ok = sink.waitFor(each * uint64_t(flows));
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

asio::awaitable<void> fill(connPtr flow, uint64_t each, std::shared_ptr<int> left,
                           std::shared_ptr<protocol::Signal> done, std::string* failure) {
  auto st = std::dynamic_pointer_cast<stream>(flow);
  const std::vector<uint8_t> zeros(kBlock);
  for (uint64_t rest = each; rest > 0;) {
    const size_t n = std::min<uint64_t>(rest, zeros.size());
    auto w = co_await st->Write(std::span(zeros.data(), n));
    if (w.err) {
      *failure = w.err.message();
      break;
    }
    rest -= n;
  }
  st->CloseWrite();
  if (--*left == 0) done->fire();
}

asio::awaitable<std::string> sendThroughSession(SessionPtr s, std::string address, int flows,
                                                uint64_t each) {
  std::vector<connPtr> opened;
  for (int i = 0; i < flows; ++i) {
    auto flow = co_await s->DialContext(Context::Background(), "tcp", address);
    if (!flow) co_return flow.error().message();
    opened.push_back(flow.value());
  }
  auto left = std::make_shared<int>(flows);
  auto done = protocol::Signal::make(co_await asio::this_coro::executor);
  std::string failure;
  for (auto& f : opened)
    asio::co_spawn(s->executor(), fill(f, each, left, done, &failure), asio::detached);
  co_await protocol::waitAny(std::nullopt, done.get(), &s->Done());
  for (auto& f : opened) f->Close();
  co_return failure;
}

asio::awaitable<double> loopCpu() {
  co_return threadCpu();
}

// The session's thread and every carrier's.
double clientCpu(tolvan::test::StrandLoop& loop) {
  double cpu = loop.run(loopCpu());
  for (const auto& [name, seconds] : tolvan::bench::threadCpu("orvix2 carrier")) cpu += seconds;
  return cpu;
}

Run viaSession(tolvan::test::StrandLoop& loop, SessionPtr s, Sink& sink, int flows,
               uint64_t total) {
  sink.reset();
  const uint64_t each = total / uint64_t(flows);
  const auto start = Clock::now();
  const double cpu0 = clientCpu(loop);
  const std::string failure =
      loop.run(sendThroughSession(s, "127.0.0.1:" + std::to_string(sink.port()), flows, each));
  if (!failure.empty()) throw std::runtime_error("v2 session: " + failure);
  const bool ok = sink.waitFor(each * uint64_t(flows));
  Run run;
  run.seconds = since(start);
  run.cpu = clientCpu(loop) - cpu0;
  if (!ok) throw std::runtime_error("v2 session: the sink did not get every byte");
  return run;
}

hello helloFor(uint32_t seq) {
  hello h;
  h.SessionID = "5e55105e55105e55105e55105e551050";
  h.CarrierSeq = seq;
  h.Join = seq > 0;
  h.Features = {"m4", "resume"};
  h.MaxChunk = MaxChunk;
  h.MaxDatagram = MaxDatagram;
  h.StreamWindow = 4 << 20;
  h.ConnectionWindow = 32 << 20;
  h.MaxFlows = 4096;
  return h;
}

asio::awaitable<Result<SessionPtr>> openSession(protocol::SSHConfig cfg,
                                                std::vector<SSHCarrierPtr>* carriers) {
  settings first;
  for (uint32_t seq = 0; seq < kCarriers; ++seq) {
    auto c = co_await DialSSH(Context::Background(), cfg);
    if (!c) co_return c.error();
    carriers->push_back(c.value());
    auto g = co_await clientHandshake(*c.value(), helloFor(seq));
    if (!g) co_return g.error();
    if (seq == 0) first = g.value();
  }
  Limits lim;
  lim.Features = first.Features;
  lim.MaxChunk = first.MaxChunk;
  lim.MaxDatagram = first.MaxDatagram;
  lim.StreamWindow = first.StreamWindow;
  lim.ConnectionWindow = first.ConnectionWindow;
  lim.MaxFlows = first.MaxFlows;
  Config sc;
  sc.Limits = lim;
  std::array<uint8_t, 16> id{0x5e, 0x55, 0x10};
  auto s = newSession(Context::Background(), co_await asio::this_coro::executor, 1, id, lim, sc);
  for (size_t i = 0; i < carriers->size(); ++i)
    if (auto r = s->addCarrierRole((*carriers)[i], "ssh-" + std::to_string(i + 1), false); !r)
      co_return r.error();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  Error err = co_await s->start(ctx, kCarriers);
  cancel();
  if (err) co_return err;
  co_return s;
}

asio::awaitable<int> closeSession(SessionPtr s) {
  co_await s->Close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = (argc > 1 ? std::stoull(argv[1]) : 1024) << 20;  // MiB
  const int runs = argc > 2 ? std::stoi(argv[2]) : 3;
  if (!sshtest::NodeSshd::available()) {
    std::printf("orvix2_session_bench: needs root and /usr/sbin/sshd; skipped\n");
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int rc = 0;
  try {
    tolvan::bench::ClientKey key("o2bench");
    auto signer = key.signer();
    sshtest::NodeSshd sshd(signer->PublicKey(), {.program = ORVIX_NODE_PATH,
                                                 .hub = true,
                                                 .execProgram = ORVIX_NODE_PATH,
                                                 .execArguments = {"--orvix2"}});
    Sink sink;
    tolvan::test::StrandLoop loop;
    protocol::SSHConfig cfg;
    cfg.Address = sshd.address();
    cfg.User = "root";
    cfg.Signer = signer;
    cfg.HostKeyCallback = tolvan::ssh::pinnedHostKey(sshd.hostKey());
    std::vector<SSHCarrierPtr> carriers;
    auto s = loop.run(openSession(cfg, &carriers));
    if (!s) throw std::runtime_error("v2 session: " + s.error().message());
    const double mib = double(total) / (1 << 20), gib = mib / 1024;
    for (int flows : {1, 8}) {
      Run base, mine;
      // Alternating, so that a busy spell of the machine hits both.
      for (int i = 0; i < runs; ++i) {
        base.best(viaSshL(sshd, key.path(), sink, flows, total));
        mine.best(viaSession(loop, s.value(), sink, flows, total));
      }
      std::printf(
          "orvix2_session_bench: %.0f MiB, %d TCP stream%s to a sink behind the node, %s: "
          "ssh -L %.0f MiB/s, one v2 session over %u carriers %.0f MiB/s, ratio %.2fx; client "
          "CPU per GiB: ssh -L %.2f s, ours %.2f s, ratio %.2fx (above 1: ours is faster, "
          "cheaper)\n",
          mib, flows, flows == 1 ? "" : "s", kCipher, mib / base.seconds, kCarriers,
          mib / mine.seconds, base.seconds / mine.seconds, base.cpu / gib, mine.cpu / gib,
          base.cpu / mine.cpu);
    }
    loop.run(closeSession(s.value()));
    loop.call([&] {
      for (auto& c : carriers) c->Close();
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvix2_session_bench: %s\n", e.what());
    rc = 1;
  }
  return rc;
}
