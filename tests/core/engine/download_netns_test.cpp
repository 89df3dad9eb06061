// Downloads through the tunnel object into a real TUN device with offload:
// the large TCP packets the stack sends are cut by the kernel, for its own
// sockets and for a host it forwards to. Needs root (namespaces, TUN).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/adapter_writer.h"
#include "core/protocol/error.h"
#include "core/tunnel/stack_tunnel.h"
#include "platform/tun/tun.h"
#include "testbed/netns/netns.h"

namespace orvix::tunnel {
namespace {

using namespace std::chrono_literals;
using tolvan::testbed::NetNamespace;

// Byte i of every download.
std::uint8_t downloadByte(std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 2654435761u) >> 13);
}

// The far side of a download: `total` pattern bytes, then its end.
class SourceConn : public Conn {
 public:
  explicit SourceConn(std::uint64_t total) : total_(total) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    if (closed_.load()) return protocol::ErrClosed;
    const std::size_t n = std::size_t(std::min<std::uint64_t>(buffer.size(), total_ - sent_));
    for (std::size_t i = 0; i < n; ++i) buffer[i] = downloadByte(sent_ + i);
    sent_ += n;
    return n;
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override { return bytes.size(); }
  void SetReadDeadline(ConnClock::time_point) override {}
  void SetWriteDeadline(ConnClock::time_point) override {}
  bool CloseWrite() override { return true; }
  void Close() override { closed_ = true; }

 private:
  const std::uint64_t total_;
  std::uint64_t sent_ = 0;
  std::atomic<bool> closed_{false};
};

class SourceDialer : public Dialer {
 public:
  static constexpr std::uint64_t kTotal = 24 << 20;
  Result<ConnPtr> DialContext(const Context&, std::string_view, std::string_view) override {
    return ConnPtr(std::make_shared<SourceConn>(kTotal));
  }
};

// The adapter writer, counting what it hands the adapter to cut. With
// holdFirst, the first such write waits (up to 30 s) until another one has
// begun: a tunnel whose writes all leave from one thread never lets it.
class CountingWriter : public engine::adapterWriter {
 public:
  using adapterWriter::adapterWriter;
  Error WriteTCPSegments(std::span<const std::uint8_t> packet, std::uint16_t segment) override {
    const int n = ++cut;
    if (holdFirst.load() && n <= 2) {
      std::unique_lock lock(holdMu);
      holdCv.notify_all();
      if (n == 1) overlapped = holdCv.wait_for(lock, 30s, [&] { return cut.load() > 1; });
    }
    std::uint16_t seen = smallestSegment.load();
    while (segment < seen && !smallestSegment.compare_exchange_weak(seen, segment)) {
    }
    return adapterWriter::WriteTCPSegments(packet, segment);
  }
  std::atomic<int> cut{0};
  std::atomic<std::uint16_t> smallestSegment{65535};
  std::atomic<bool> holdFirst{false}, overlapped{false};
  std::mutex holdMu;
  std::condition_variable holdCv;
};

// Downloads through the tunnel into the TUN device: to the kernel's own
// socket, and forwarded by the kernel to a namespace behind a 1280-byte
// link, whose smaller MSS the large packets handed to the adapter must be
// cut to. Every byte is checked.
class DownloadPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tolvan::testbed::haveNetAdmin()) GTEST_SKIP() << "needs root and /dev/net/tun";
    client_ = std::make_unique<NetNamespace>("tdown");
    inner_ = std::make_unique<NetNamespace>("tdin");
    ASSERT_TRUE(client_->ok() && inner_->ok());
    ASSERT_EQ(client_->veth("veth0", *inner_, "veth1"), 0);
    client_->enter(
        [&] { adapter_ = tolvan::tun::LinuxAdapter::create("tvtun0", {.offload = true}); });
    ASSERT_TRUE(adapter_);
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
             {"ip", "link", "set", "veth0", "mtu", "1280", "up"},
             {"ip", "addr", "add", "10.204.0.1/24", "dev", "veth0"},
             {"ip", "link", "set", adapter_->name(), "mtu", "1500", "up"},
             {"ip", "addr", "add", "10.203.0.2/24", "dev", adapter_->name()},
             {"ip", "route", "add", "10.96.0.0/12", "dev", adapter_->name()}})
      ASSERT_EQ(client_->run(cmd), 0);
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "set", "veth1", "mtu", "1280", "up"},
             {"ip", "addr", "add", "10.204.0.2/24", "dev", "veth1"},
             {"ip", "route", "add", "default", "via", "10.204.0.1"}})
      ASSERT_EQ(inner_->run(cmd), 0);
    tun_ = adapter_->startSession();
    writer_ = std::make_unique<CountingWriter>(tun_.get());
    auto t =
        StackTunnel::New(Context::Background(), std::make_shared<SourceDialer>(), writer_.get());
    ASSERT_TRUE(t) << t.error().message();
    tunnel_ = t.value();
    pump_ = std::thread([this] {
      tolvan::tun::PacketBatch batch;
      while (!stop_.load()) {
        batch.clear();
        if (tun_->receiveBatch(batch, 64) == 0) {
          tun_->waitReadable(50ms);
          continue;
        }
        tunnel_->WriteAdapterBatch(batch);
      }
    });
  }
  void TearDown() override {
    if (tunnel_) tunnel_->Stop();
    stop_ = true;
    if (pump_.joinable()) pump_.join();
    if (tunnel_) {
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (tunnel_.use_count() > 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
      tunnel_.reset();
    }
    if (writer_) writer_->close();
    if (tun_) tun_->end();
  }
  // Reads one download from `ns`; how many bytes differed from the
  // pattern, or -1 when the connection failed or ended early.
  static std::int64_t download(const NetNamespace& ns) {
    std::int64_t bad = -1;
    ns.enter([&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval tv{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(83);
      ::inet_pton(AF_INET, "10.99.0.1", &to.sin_addr);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        std::vector<std::uint8_t> buf(1 << 16);
        std::uint64_t at = 0, differ = 0;
        for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) {
          for (ssize_t i = 0; i < n; ++i) differ += buf[std::size_t(i)] != downloadByte(at + i);
          at += std::uint64_t(n);
        }
        if (at == SourceDialer::kTotal) bad = std::int64_t(differ);
      }
      ::close(fd);
    });
    return bad;
  }

  std::unique_ptr<NetNamespace> client_, inner_;
  std::unique_ptr<tolvan::tun::LinuxAdapter> adapter_;
  std::unique_ptr<tolvan::tun::Session> tun_;
  std::unique_ptr<CountingWriter> writer_;
  std::shared_ptr<StackTunnel> tunnel_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

TEST_F(DownloadPathTest, LargePacketsCutByTheKernelReachItsSocketsAndAForwardedSmallerLink) {
  EXPECT_EQ(download(*client_), 0);
  const int cutLocally = writer_->cut.load();
  EXPECT_GT(cutLocally, 0) << "the download went as MTU-sized packets";
  EXPECT_EQ(download(*inner_), 0);
  EXPECT_GT(writer_->cut.load(), cutLocally);
  // The forwarded flow's MSS: the 1280-byte link's, less the timestamp option.
  EXPECT_EQ(writer_->smallestSegment.load(), 1280 - 40 - 12);
}

// Two downloads at once: each flow writes its own packets into the adapter
// (where the computer's stack takes them in on that thread), so one flow's
// write in progress does not hold up the other's.
TEST_F(DownloadPathTest, TwoDownloadsWriteIntoTheAdapterAtTheSameTime) {
  writer_->holdFirst = true;
  std::int64_t other = -2;
  std::thread second([&] { other = download(*client_); });
  EXPECT_EQ(download(*client_), 0);
  second.join();
  EXPECT_EQ(other, 0);
  EXPECT_TRUE(writer_->overlapped.load()) << "every write left from one thread";
}

}  // namespace
}  // namespace orvix::tunnel
