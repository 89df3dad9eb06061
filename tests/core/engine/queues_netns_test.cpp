// The engine on a multi-queue TUN device with the userspace stack behind
// it: eight TCP flows of the kernel echoed byte for byte through one queue
// and through four, whose readers hand the stack their batches at once.
// Needs root (namespaces, TUN).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/adapter_engine.h"
#include "core/protocol/error.h"
#include "core/tunnel/stack_tunnel.h"
#include "testbed/netns/netns.h"
#include "tests/core/engine/engine_test_support.h"

namespace orvix::engine {
namespace {

using namespace std::chrono_literals;
using tolvan::testbed::NetNamespace;

// The far side of a flow: what the flow writes comes back to it, through a
// bounded buffer (a writer waits while it is full), until its write side
// closes.
class EchoConn : public tunnel::Conn {
 public:
  static constexpr std::size_t kLimit = 1 << 20;
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(mu_);
    // Also wakes when the write side is closed: with nothing left held, n is then 0, which tells
    // the reader the stream has ended. A full Close wins over held bytes, which are then never
    // read.
    cv_.wait(lock, [&] { return closed_ || writeClosed_ || held_.size() > at_; });
    if (closed_) return protocol::ErrClosed;
    const std::size_t n = std::min(buffer.size(), held_.size() - at_);
    std::copy_n(held_.data() + at_, n, buffer.data());
    // Bytes before at_ have been read but stay in the vector until the reader catches up; only
    // then are both reset, which saves moving the rest on each read.
    at_ += n;
    if (at_ == held_.size()) {
      held_.clear();
      at_ = 0;
    }
    cv_.notify_all();
    return n;
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override {
    std::unique_lock lock(mu_);
    for (std::size_t done = 0; done < bytes.size();) {
      // Takes what fits and waits for the rest: with 1 MiB less 10 bytes unread, a write of 100
      // stores 10 and then waits for a Read.
      cv_.wait(lock, [&] { return closed_ || held_.size() - at_ < kLimit; });
      if (closed_) return protocol::ErrClosed;
      const std::size_t n = std::min(bytes.size() - done, kLimit - (held_.size() - at_));
      held_.insert(held_.end(), bytes.begin() + long(done), bytes.begin() + long(done + n));
      done += n;
      // Inside the loop, because the next pass may wait for room that only a woken reader can
      // make.
      cv_.notify_all();
    }
    return bytes.size();
  }
  // Deadlines are ignored: a waiting Read or Write ends only through data, room or a close.
  void SetReadDeadline(tunnel::ConnClock::time_point) override {}
  void SetWriteDeadline(tunnel::ConnClock::time_point) override {}
  bool CloseWrite() override {
    std::lock_guard lock(mu_);
    writeClosed_ = true;
    cv_.notify_all();
    return true;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint8_t> held_;
  // Offset of the first unread byte, never above held_.size(); the unread count is held_.size() -
  // at_. mu_ guards it and the members around it.
  std::size_t at_ = 0;
  bool writeClosed_ = false, closed_ = false;
};

class EchoDialer : public tunnel::Dialer {
 public:
  // Each dial gets a connection of its own whatever the address, so the flows cannot mix here.
  Result<tunnel::ConnPtr> DialContext(const Context&, std::string_view,
                                      std::string_view) override {
    return tunnel::ConnPtr(std::make_shared<EchoConn>());
  }
};

// The stack tunnel, counting the batches each queue handed it.
class QueueCountingTunnel : public tunnel::Tunnel {
 public:
  explicit QueueCountingTunnel(std::shared_ptr<tunnel::StackTunnel> inner)
      : inner(std::move(inner)) {}
  void Stop() override { inner->Stop(); }
  bool Alive() const override { return inner->Alive(); }
  Error WritePacketBatch(std::span<const std::uint8_t> batch) override {
    return inner->WritePacketBatch(batch);
  }
  Error WriteAdapterBatch(const tolvan::tun::PacketBatch& batch) override {
    // A batch without a queue number counts for queue 0, so the one-queue check holds whichever of
    // the two calls the engine makes.
    ++batches[0];
    return inner->WriteAdapterBatch(batch);
  }
  Error WriteQueueBatch(std::size_t queue, const tolvan::tun::PacketBatch& batch) override {
    ++batches[queue];
    return inner->WriteQueueBatch(queue, batch);
  }
  std::string ProtocolName() const override { return inner->ProtocolName(); }
  Result<std::string> SetAppRoutes(const std::string& routes) override {
    return inner->SetAppRoutes(routes);
  }
  std::string AppRoutesStatus() const override { return inner->AppRoutesStatus(); }
  int Carriers() const override { return 1; }
  std::string ConnectStages() const override { return "{}"; }
  std::string LastError() const override { return inner->LastError(); }
  std::int64_t LinkDrops() const override { return inner->LinkDrops(); }
  std::string Metrics() const override { return "{}"; }

  std::shared_ptr<tunnel::StackTunnel> inner;
  // Atomic, because the readers of several queues may count at the same time.
  std::array<std::atomic<std::uint64_t>, tolvan::tun::kMaxQueues> batches{};
};

// Byte i of flow f.
std::uint8_t flowByte(int f, std::uint64_t i) {
  // The value depends on flow and position, so a swapped, shifted or foreign run of bytes shows
  // up. Bits 11 to 18 of the sum are kept: byte 0 of flow 0 is 2654435761 >> 11 = 1296111, cut to
  // 239, and byte 0 of flow 1 is 2.
  return static_cast<std::uint8_t>(((i + 1) * 2654435761u + unsigned(f) * 40503u) >> 11);
}

class QueuesNetnsTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    if (!tolvan::testbed::haveNetAdmin()) GTEST_SKIP() << "needs root (CAP_NET_ADMIN)";
    ns = std::make_unique<NetNamespace>("engq");
    ASSERT_TRUE(ns->ok());
    ns->run({"ip", "link", "set", "lo", "up"});
    deps = ProductDeps();
    deps.policyHome = nullptr;
    deps.journal = &journal;
    deps.makeProtector = nullptr;
    const std::size_t queues = GetParam();
    deps.createAdapter = [queues](const std::string& name, tolvan::tun::TunResult& error) {
      return std::unique_ptr<tolvan::tun::Adapter>(tolvan::tun::LinuxAdapter::create(
          name, {.offload = true, .queues = queues}, &error));
    };
    // Puts the stack tunnel with the echo dialer in place of a real remote end and keeps a pointer
    // to the counting wrapper for the checks.
    deps.startTunnel = [this](tunnel::StartOperation&, const std::string&,
                              const std::vector<uint8_t>&, const std::string&,
                              tunnel::PacketWriter& writer, tunnel::SocketProtector*) {
      auto made = tunnel::StackTunnel::New(Context::Background(), std::make_shared<EchoDialer>(),
                                           &writer);
      if (!made) return Result<std::shared_ptr<tunnel::Tunnel>>::Fail(made.error());
      tunnel = std::make_shared<QueueCountingTunnel>(made.value());
      return Result<std::shared_ptr<tunnel::Tunnel>>::Ok(tunnel);
    };
    ns->enter([&] {
      auto operation = tunnel::NewStartOperation();
      auto started = startEngine(*operation, profiles.envelope(), testing::kSeed,
                                 profiles.roots(), "", "", false, deps);
      ASSERT_FALSE(started.error()) << started.error().message();
      engine = started.value();
    });
    // The ASSERT in the lambda leaves only the lambda, so SetUp has to stop here once more.
    ASSERT_TRUE(engine);
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", kDevice, "mtu", "1500", "up"},
             {"ip", "addr", "add", "10.203.0.2/24", "dev", kDevice},
             {"ip", "route", "add", "10.96.0.0/12", "dev", kDevice}})
      ASSERT_EQ(ns->run(cmd), 0);
  }
  // Runs even when SetUp skipped the test, hence the checks of both pointers.
  void TearDown() override {
    if (engine) engine->Stop();
    if (tunnel) {
      const auto end = std::chrono::steady_clock::now() + 20s;
      // inner is one reference itself, so a count above 1 means that something still holds the
      // stack. It gets up to 20 seconds to let go before the fixture's members are destroyed.
      while (tunnel->inner.use_count() > 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    }
  }

  // Sends `total` pattern bytes on flow `f` to 10.96.0.1:port and reads
  // them back; how many came back wrong, or -1 when the flow failed or
  // came back short.
  std::int64_t echo(int f, std::uint64_t total) const {
    // -1 stands until the whole flow is back, so each early way out reports a failure.
    std::int64_t bad = -1;
    ns->enter([&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval tv{60, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(uint16_t(9000 + f));
      ::inet_pton(AF_INET, "10.96.0.1", &to.sin_addr);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return;
      }
      // Sending needs its own thread: once the echo's 1 MiB and the socket buffers are full, a
      // sender that read nothing back until all was sent would stall.
      std::thread sender([&] {
        std::vector<std::uint8_t> chunk(1 << 16);
        for (std::uint64_t at = 0; at < total;) {
          const std::size_t n = std::size_t(std::min<std::uint64_t>(chunk.size(), total - at));
          for (std::size_t i = 0; i < n; ++i) chunk[i] = flowByte(f, at + i);
          const ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
          if (w <= 0) break;
          at += std::uint64_t(w);
        }
        ::shutdown(fd, SHUT_WR);
      });
      std::vector<std::uint8_t> buf(1 << 16);
      std::uint64_t at = 0, differ = 0;
      // 0 comes when the far side ends its stream, which follows the sender's shutdown; -1 comes
      // on a timeout. Both end the loop, and the byte count tells them apart.
      for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) {
        for (ssize_t i = 0; i < n; ++i) differ += buf[std::size_t(i)] != flowByte(f, at + i);
        at += std::uint64_t(n);
      }
      sender.join();
      ::close(fd);
      if (at == total) bad = std::int64_t(differ);
    });
    return bad;
  }

  static constexpr const char* kDevice = "TolvanVPN-ORVIX";
  // Members are destroyed from the last up: engine and tunnel go first, then the journal they were
  // given, and the namespace last.
  std::unique_ptr<NetNamespace> ns;
  testing::TestProfiles profiles;
  EngineDeps deps;
  Journal journal{400};
  std::shared_ptr<QueueCountingTunnel> tunnel;
  std::shared_ptr<AdapterEngine> engine;
};

TEST_P(QueuesNetnsTest, EightFlowsComeBackByteForByte) {
  constexpr int kFlows = 8;
  // 6 MiB a flow, six times what the echo holds unread.
  constexpr std::uint64_t kTotal = 6 << 20;
  std::array<std::int64_t, kFlows> bad{};
  std::vector<std::thread> flows;
  // f is copied, as the loop changes it while the threads run; each writes its own element of bad.
  for (int f = 0; f < kFlows; ++f) flows.emplace_back([&, f] { bad[f] = echo(f, kTotal); });
  for (auto& t : flows) t.join();
  for (int f = 0; f < kFlows; ++f) EXPECT_EQ(bad[f], 0) << "flow " << f;
  EXPECT_EQ(engine->State(), 2);
  std::size_t used = 0;
  for (std::size_t q = 0; q < tolvan::tun::kMaxQueues; ++q) {
    if (q >= GetParam()) {
      EXPECT_EQ(tunnel->batches[q].load(), 0u) << "queue " << q;
    }
    used += tunnel->batches[q].load() > 0;
  }
  if (GetParam() == 1) {
    EXPECT_EQ(used, 1u);
    EXPECT_GT(tunnel->batches[0].load(), 0u);
  } else {
    // The kernel spreads flows by their hash: eight may all miss queue 0.
    EXPECT_GE(used, 2u) << "eight flows all came in on one queue";
  }
}

INSTANTIATE_TEST_SUITE_P(Queues, QueuesNetnsTest, ::testing::Values(1, 4),
                         [](const auto& info) { return std::to_string(info.param) + "queues"; });

}  // namespace
}  // namespace orvix::engine
