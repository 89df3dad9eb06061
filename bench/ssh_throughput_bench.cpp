// One channel's upload through our SSH client against OpenSSH's own ssh
// client, both to the same sshd on loopback with aes128-gcm@openssh.com, into
// "cat > /dev/null" on the server, so the server's side costs next to nothing
// and does not pace the run. Each client reads the stream from a pipe that a
// thread of this program fills with zeros, so both pay the same to get their
// input. Prints one line: throughput of each and their ratio, and the
// client's CPU seconds per GiB of each and their ratio (steadier than time on
// a shared machine). Needs root (it starts sshd).
//
//   ssh_throughput_bench [MiB] [runs]   (the best of the runs counts)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/ssh_bench_support.h"
#include "platform/ssh/client.h"
#include "platform/ssh/error.h"
#include "tests/platform/ssh/sshd_server.h"

extern char** environ;

using namespace tolvan::ssh;
using tolvan::bench::Clock;
using tolvan::bench::cpuSeconds;
using tolvan::bench::Run;
using tolvan::bench::since;

namespace {

const std::string kCipher = tolvan::bench::kCipher;
constexpr size_t kBlock = 256 * 1024;

// A pipe whose write end a thread fills with `total` zeros, then closes.
class ZeroSource {
 public:
  explicit ZeroSource(uint64_t total) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
    thread_ = std::thread([this, total] {
      const std::vector<uint8_t> zeros(kBlock);
      for (uint64_t left = total; left > 0;) {
        const ssize_t n = ::write(fds_[1], zeros.data(), std::min<uint64_t>(left, zeros.size()));
        if (n <= 0) break;
        left -= uint64_t(n);
      }
      ::close(fds_[1]);
    });
  }
  ~ZeroSource() {
    thread_.join();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  int readEnd() const { return fds_[0]; }
  // Hands the read end over (to a child or a stream descriptor).
  int release() {
    int fd = fds_[0];
    fds_[0] = -1;
    return fd;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread thread_;
};

Run openssh(const test::SshdServer& sshd, const std::string& keyPath, uint64_t total) {
  ZeroSource source(total);
  std::vector<std::string> args = tolvan::bench::opensshClient(keyPath);
  args.insert(args.end(), {"-p", std::to_string(sshd.port()), "root@127.0.0.1", "discard"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, source.readEnd(), 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(source.release());
  if (rc != 0) throw std::runtime_error("cannot start ssh");
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Run run{since(start), cpuSeconds(ru)};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("OpenSSH's ssh failed, status " + std::to_string(status));
  return run;
}

Run ours(const test::SshdServer& sshd, std::shared_ptr<Ed25519Signer> signer, uint64_t total) {
  ZeroSource source(total);
  asio::io_context io;
  asio::posix::stream_descriptor input(io, source.release());
  std::exception_ptr error;
  std::optional<uint32_t> exitStatus;
  uint64_t sent = 0;
  rusage before{}, after{};
  // The client runs on this thread alone; the feeding thread is not counted.
  ::getrusage(RUSAGE_THREAD, &before);
  const auto start = Clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket s(io);
        co_await s.async_connect({asio::ip::make_address("127.0.0.1"), sshd.port()},
                                 asio::use_awaitable);
        ClientConfig cfg;
        cfg.transport.hostKeyCallback = pinnedHostKey(sshd.hostKey("ed25519"));
        cfg.transport.ciphers = {kCipher};
        cfg.auth.user = "root";
        cfg.auth.methods = {publicKeyMethod({signer})};
        auto conn = co_await Connection::connect(std::move(s), cfg, "127.0.0.1");
        auto ch = co_await conn->openSession();
        if (const auto awaited = co_await ch->exec("discard"); !awaited)
          throw std::runtime_error("exec refused");
        std::vector<uint8_t> buf(kBlock);
        while (true) {
          auto [ec, n] = co_await input.async_read_some(asio::buffer(buf), kAsTuple);
          if (ec) break;
          co_await ch->write(ByteView(buf.data(), n));
          sent += n;
        }
        ch->closeWrite();
        co_await ch->waitClosed();
        exitStatus = ch->exitStatus();
        conn->close();
      },
      [&](std::exception_ptr e) { error = e; });
  io.run();
  Run run{since(start), 0};
  ::getrusage(RUSAGE_THREAD, &after);
  run.cpu = cpuSeconds(after) - cpuSeconds(before);
  if (error) std::rethrow_exception(error);
  if (sent != total || exitStatus != 0u)
    throw std::runtime_error("our client sent " + std::to_string(sent) + " of " +
                             std::to_string(total) + " bytes");
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = (argc > 1 ? std::stoull(argv[1]) : 1024) << 20;  // MiB
  const int runs = argc > 2 ? std::stoi(argv[2]) : 3;
  if (!test::SshdServer::available()) {
    std::printf("ssh_throughput_bench: needs root and /usr/sbin/sshd; skipped\n");
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int rc = 0;
  try {
    tolvan::bench::ClientKey key("sshbench");
    const std::string& keyPath = key.path();
    auto signer = key.signer();
    test::SshdServer sshd(signer->PublicKey());
    Run base, mine;
    // Alternating, so that a busy spell of the machine hits both.
    for (int i = 0; i < runs; ++i) {
      const Run b = openssh(sshd, keyPath, total);
      const Run m = ours(sshd, signer, total);
      base.best(b);
      mine.best(m);
    }
    const double mib = double(total) / (1 << 20), gib = mib / 1024;
    std::printf(
        "ssh_throughput_bench: %.0f MiB into cat > /dev/null, %s: OpenSSH ssh %.0f MiB/s, ours "
        "%.0f MiB/s, ratio %.2fx; client CPU per GiB: OpenSSH ssh %.2f s, ours %.2f s, ratio "
        "%.2fx (above 1: ours is faster, cheaper)\n",
        mib, kCipher.c_str(), mib / base.seconds, mib / mine.seconds, base.seconds / mine.seconds,
        base.cpu / gib, mine.cpu / gib, base.cpu / mine.cpu);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ssh_throughput_bench: %s\n", e.what());
    rc = 1;
  }
  return rc;
}
