#pragma once

// Shared by the v1 tests: running a coroutine to its end, the test node as a
// child process on pipes (or as a hub on a Unix socket), and echo servers on
// loopback that the node's flows reach.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol/carrier.h"
#include "tests/support/sanitizers.h"

extern char** environ;

namespace orvix::protocol::testing {

using namespace std::chrono_literals;
inline constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Runs `body` on a one-thread context until it completes (or `limit` passes).
inline void runCoro(std::function<asio::awaitable<void>(asio::io_context&)> body,
                    std::chrono::seconds limit = 60s) {
  asio::io_context io;
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(io, body(io), [&](std::exception_ptr e) {
    finished = true;
    failure = e;
    io.stop();
  });
  io.run_for(limit);
  ASSERT_TRUE(finished) << "the coroutine did not finish";
  if (failure) std::rethrow_exception(failure);
}

inline asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

inline std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The test node as a child: on pipes (stdin/stdout), or as a hub listening on
// a Unix socket. Settings go in as ORVIX_NODE_* variables.
using NodeSettings = std::map<std::string, std::string>;

class NodeProcess {
 public:
  explicit NodeProcess(NodeSettings settings, bool hub = false) {
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("tolvan-node-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(dir_);
    settings.emplace("log", (dir_ / "node.log").string());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view var(*e);
      if (!var.starts_with("ORVIX_NODE_") && !var.starts_with("ASAN_OPTIONS=") &&
          !var.starts_with("UBSAN_OPTIONS="))
        env.emplace_back(*e);
    }
    // A node built with sanitizers reports to files here, which the end of
    // the test reads: a report fails the test even when the flows survived.
    const std::string reports = (dir_ / "sanitizer").string();
    env.push_back("ASAN_OPTIONS=log_path=" + reports);
    env.push_back("UBSAN_OPTIONS=print_stacktrace=1:log_path=" + reports);
    for (auto& [k, v] : settings) {
      std::string name = "ORVIX_NODE_";
      for (char c : k) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      env.push_back(name + "=" + v);
    }
    std::vector<std::string> args{ORVIX_NODE_PATH};
    if (hub) {
      socket_ = (dir_ / "hub.sock").string();
      args.push_back("--listen");
      args.push_back(socket_);
    }
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    if (hub) {
      ::close(toChild_);
      ::close(fromChild_);
      toChild_ = fromChild_ = -1;
      // A loaded machine starts the hub in seconds, not in the 2 s this once
      // allowed: a connect before its socket exists gets no carrier at all.
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!std::filesystem::exists(socket_) && std::chrono::steady_clock::now() < deadline &&
             ::waitpid(pid_, nullptr, WNOHANG) == 0)
        std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(std::filesystem::exists(socket_)) << "the hub never listened";
    }
  }
  ~NodeProcess() {
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ignored)) {
      if (!entry.path().filename().string().starts_with("sanitizer.")) continue;
      std::ifstream in(entry.path());
      const std::string faults =
          tolvan::test::sanitizerFaults(std::string(std::istreambuf_iterator<char>(in), {}));
      if (!faults.empty())
        ADD_FAILURE() << "the test node reported a memory or undefined-behaviour error:\n"
                      << faults;
    }
    std::filesystem::remove_all(dir_, ignored);
  }

  // The child's stdin/stdout as a carrier (once).
  CarrierPtr carrier(asio::any_io_executor executor) {
    auto c = makeFdCarrier(std::move(executor), fromChild_, toChild_);
    fromChild_ = toChild_ = -1;
    return c;
  }
  // A new connection to the hub as a carrier.
  CarrierPtr connect(asio::any_io_executor executor) const {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(s);
      return nullptr;
    }
    return makeFdCarrier(std::move(executor), s, s);
  }
  const std::string& socketPath() const { return socket_; }
  std::string log() const {
    std::ifstream in(dir_ / "node.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::filesystem::path dir_;
  std::string socket_;
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
};

inline constexpr uint64_t kFnvOffset = 1469598103934665603ull;
inline uint64_t fnv1a(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// TCP echo on loopback: echoes until the client half-closes, then half-closes.
// `closed` counts connections that ended.
class TcpEcho {
 public:
  explicit TcpEcho(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, accept(this), asio::detached);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  size_t ended = 0;
  size_t resets = 0;
  // FNV-1a of the bytes the last finished connection received, and their count.
  uint64_t lastHash = 0;
  size_t lastBytes = 0;

 private:
  static asio::awaitable<void> accept(TcpEcho* self) {
    for (;;) {
      auto [ec, sock] = co_await self->acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(self->acceptor_.get_executor(), serve(self, std::move(sock)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(TcpEcho* self, asio::ip::tcp::socket sock) {
    std::vector<uint8_t> buf(65536);
    uint64_t hash = kFnvOffset;
    size_t total = 0;
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
      if (ec) {
        if (ec != asio::error::eof) ++self->resets;
        break;
      }
      hash = fnv1a(hash, buf.data(), n);
      total += n;
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
    }
    asio::error_code ignored;
    sock.shutdown(asio::socket_base::shutdown_send, ignored);
    self->lastHash = hash;
    self->lastBytes = total;
    ++self->ended;
  }
  asio::ip::tcp::acceptor acceptor_;
};

// UDP echo on loopback, on a thread of its own: on the test's own loop, a
// busy machine left it so far behind a thousand associations' datagrams
// that its answers came after their senders had given up.
class UdpEcho {
 public:
  UdpEcho() : socket_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    asio::co_spawn(io_, serve(this), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~UdpEcho() {
    io_.stop();
    thread_.join();
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port());
  }

 private:
  static asio::awaitable<void> serve(UdpEcho* self) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await self->socket_.async_receive_from(asio::buffer(buf), from, kTuple);
      if (ec) co_return;
      co_await self->socket_.async_send_to(asio::buffer(buf.data(), n), from, kTuple);
    }
  }
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  std::thread thread_;
};

}  // namespace orvix::protocol::testing
