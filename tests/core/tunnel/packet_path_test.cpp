#include <thread>

#include <gtest/gtest.h>

#include "tunnel_test_support.h"

namespace orvix::tunnel::testing {
namespace {

TEST(PacketBatch, RecordsBeforeAMalformedOneAreDelivered) {
  const Bytes a(20, 0x45), b(3, 7);
  struct Case {
    const char* name;
    Bytes batch;
    std::size_t delivered;
    bool wellFormed;
  };
  Bytes zeroAfterThree = batchOf({a, b, a});
  zeroAfterThree.insert(zeroAfterThree.end(), {0, 0, 1, 2});
  Bytes loneByte = batchOf({a, b});
  loneByte.push_back(0);
  Bytes overrun = batchOf({a});
  overrun.insert(overrun.end(), {0, 10, 1, 2, 3});
  const Case cases[] = {
      {"empty", {}, 0, true},
      {"two", batchOf({a, b}), 2, true},
      {"zero length after three", zeroAfterThree, 3, false},
      {"lone length byte", loneByte, 2, false},
      {"record longer than the rest", overrun, 1, false},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> got;
    const bool ok =
        forEachBatchRecord(c.batch, [&](auto p) { got.emplace_back(p.begin(), p.end()); });
    EXPECT_EQ(got.size(), c.delivered) << c.name;
    EXPECT_EQ(ok, c.wellFormed) << c.name;
    if (!got.empty()) {
      EXPECT_EQ(got[0], a) << c.name;
    }
  }
}

TEST(PacketBatch, FortyQueuedPacketsLeaveAsThirtyTwoAndEight) {
  tolvan::netstack::ChannelEndpoint link(4096, 1500);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(link.writePacket(Bytes(100 + i, static_cast<std::uint8_t>(i))));
  }
  Bytes batch;
  EXPECT_EQ(StackTunnel::takeOutputBatch(link, batch, 10ms), 32u);
  EXPECT_EQ(batch.size(), 32u * 2 + 32 * 100 + (31 * 32) / 2);
  EXPECT_EQ(StackTunnel::takeOutputBatch(link, batch, 10ms), 8u);
  std::vector<Bytes> got;
  forEachBatchRecord(batch, [&](auto p) { got.emplace_back(p.begin(), p.end()); });
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[7], Bytes(139, 39));
  EXPECT_EQ(StackTunnel::takeOutputBatch(link, batch, 10ms), 0u);
}

struct PathTunnel : ::testing::Test {
  void SetUp() override {
    dialer->dial = [this](const Context&, std::string_view, std::string_view) -> Result<ConnPtr> {
      ++dials;
      return Error::FromCode(Code::ConnectionRefused);
    };
    auto t = StackTunnel::New(Context::Background(), dialer, &writer);
    ASSERT_TRUE(t.ok()) << t.error().message();
    tunnel = t.value();
  }
  void TearDown() override {
    if (tunnel) tunnel->Stop();
  }
  Bytes datagram(std::uint16_t port) {
    return udpPacket(v4("10.203.0.2"), 40000, v4("198.51.100.7"), port, {1, 2, 3});
  }
  std::atomic<int> dials{0};
  std::shared_ptr<FakeDialer> dialer = std::make_shared<FakeDialer>();
  RecordingWriter writer;
  std::shared_ptr<StackTunnel> tunnel;
};

TEST_F(PathTunnel, ABatchDeliversItsPacketsUpToAZeroLengthRecord) {
  Bytes batch =
      batchOf({datagram(1001), Bytes(19, 0x45), datagram(1002), Bytes(30, 0x50), datagram(1003)});
  const Bytes after = datagram(1004);
  batch.insert(batch.end(), {0, 0});
  batch.insert(batch.end(), after.begin(), after.end());
  Error error = tunnel->WritePacketBatch(batch);
  EXPECT_EQ(error.message(), "ORVIX malformed packet batch");
  // The short and the version-5 packets were dropped silently; the three
  // datagrams each started a flow whose dial was refused.
  ASSERT_TRUE(waitUntil([&] { return tunnel->failed() == 3; }));
  EXPECT_EQ(dials.load(), 3);
  EXPECT_EQ(dialer->dials()[0].substr(0, 4), "udp ");
  EXPECT_NE(tunnel->transportSnapshot().find(R"("dial_udp":{"refused":3})"), std::string::npos)
      << tunnel->transportSnapshot();
  EXPECT_TRUE(waitUntil([&] { return tunnel->live() == 0; }));

  EXPECT_EQ(tunnel->WritePacket(Bytes(19, 0x45)).message(), "ORVIX invalid packet length");
  EXPECT_EQ(tunnel->WritePacket(Bytes(30, 0x60)).message(), "ORVIX invalid IPv6 packet");
  EXPECT_EQ(tunnel->WritePacket(Bytes(30, 0x50)).message(), "ORVIX invalid IP version");
  EXPECT_FALSE(tunnel->WritePacketBatch({}));
}

TEST_F(PathTunnel, StopRunsOnceFromTwoThreadsAndRefusesLaterPackets) {
  EXPECT_EQ(tunnel->budget().used(), StackTunnel::kFixedReserve);
  std::thread a([&] { tunnel->Stop(); });
  std::thread b([&] { tunnel->Stop(); });
  a.join();
  b.join();
  tunnel->Stop();
  EXPECT_FALSE(tunnel->Alive());
  EXPECT_EQ(tunnel->budget().used(), 0u);
  EXPECT_EQ(tunnel->budget().overReleases(), 0u);
  EXPECT_EQ(tunnel->WritePacket(datagram(1)).message(), "ORVIX disconnected");
  EXPECT_EQ(tunnel->WritePacketBatch(batchOf({datagram(1)})).message(), "ORVIX disconnected");
  EXPECT_EQ(dials.load(), 0);
}

TEST(StackTunnelConstruction, RefusesMissingTransportAndATooSmallBudget) {
  RecordingWriter writer;
  EXPECT_EQ(StackTunnel::New(Context::Background(), nullptr, &writer).error().message(),
            "ORVIX missing packet transport");
  EXPECT_EQ(StackTunnel::New(Context::Background(), std::make_shared<FakeDialer>(), nullptr)
                .error()
                .message(),
            "ORVIX missing packet transport");
  EXPECT_EQ(StackTunnel::New(Context::Background(), std::make_shared<FakeDialer>(), &writer,
                             StackTunnel::kFixedReserve - 1)
                .error()
                .message(),
            "ORVIX adapter budget below fixed queue allowance");
}

// A caller may free its writer once the tunnel is stopped, and the output
// thread may only start after that: it asks the writer nothing until it has
// packets to hand over.
TEST(StackTunnelOutput, TheOutputThreadAsksTheWriterNothingBeforeItHasPackets) {
  struct AskedWriter : RecordingWriter {
    bool SegmentsTCP() const override {
      ++asked;
      return false;
    }
    mutable std::atomic<int> asked{0};
  } writer;
  auto t = StackTunnel::New(Context::Background(), std::make_shared<FakeDialer>(), &writer);
  ASSERT_TRUE(t.ok());
  const int whileBuilding = writer.asked.load();
  t.value()->Stop();
  ASSERT_TRUE(waitUntil([&] { return t.value()->workers() == 0; }));
  EXPECT_EQ(writer.asked.load(), whileBuilding);
}

// Through the output thread's batches, or written at once by the thread
// that sends (a writer that cuts TCP itself): a failed write stops the
// tunnel and is kept as its last error.
TEST(StackTunnelOutput, AFailedAdapterWriteStopsTheTunnelAndIsKeptAsTheLastError) {
  struct FailingWriter : RecordingWriter {
    bool segments = false;
    bool SegmentsTCP() const override { return segments; }
    Error WritePacket(std::span<const std::uint8_t>) override {
      ++singles;
      return Error::New("adapter gone");
    }
    std::atomic<int> singles{0};
  };
  for (const bool segments : {false, true}) {
    SCOPED_TRACE(segments ? "written by the sender" : "output thread");
    FailingWriter writer;
    writer.segments = segments;
    writer.failBatches();
    auto dialer = std::make_shared<FakeDialer>();
    auto t = StackTunnel::New(Context::Background(), dialer, &writer);
    ASSERT_TRUE(t.ok());
    auto tunnel = t.value();
    // A datagram to a flow the dialer refuses to serve makes no output, but
    // one for which the stack answers (a TCP segment to no connection: RST)
    // does.
    Bytes tcp(20, 0);
    tcp[12] = 0x50;
    tcp[13] = 0x10;  // a bare ACK
    tcp[0] = 0x9c;
    tcp[2] = 0x00;
    tcp[3] = 0x50;
    Bytes segment = ipv4Packet(v4("10.203.0.2"), v4("198.51.100.7"), 6, tcp);
    // Checksum over the pseudo-header.
    auto sum = ns::header::pseudoHeaderSum(v4("10.203.0.2"), v4("198.51.100.7"), 6, 20);
    auto c = static_cast<std::uint16_t>(
        ~ns::header::checksumFold(ns::header::checksumAdd(sum, std::span(segment).subspan(20))));
    segment[36] = static_cast<std::uint8_t>(c >> 8);
    segment[37] = static_cast<std::uint8_t>(c);
    ASSERT_FALSE(tunnel->WritePacketBatch(batchOf({segment})));
    // The sender wrote the answer itself, before the batch call returned.
    EXPECT_EQ(writer.singles.load(), segments ? 1 : 0);
    ASSERT_TRUE(waitUntil([&] { return !tunnel->Alive(); }));
    EXPECT_EQ(tunnel->LastError(), "ORVIX_NATIVE_PACKET_WRITE");
    EXPECT_EQ(tunnel->diagnostics().packetWriteFailed.load(), 1u);
    ASSERT_TRUE(waitUntil([&] { return tunnel->workers() == 0; }));
  }
}

// The reader's thread writes the answers to its batch unless the output
// thread is writing already; either way they leave in the order the stack
// made them, and none stays behind.
TEST(StackTunnelOutput, AnswersLeaveInTheOrderTheStackMadeThemWhicheverThreadWrites) {
  struct PortWriter : PacketWriter {
    Error WritePacket(std::span<const std::uint8_t> p) override {
      record(p);
      return Error();
    }
    Error WritePackets(std::span<const std::uint8_t> batch) override {
      forEachBatchRecord(batch, [&](auto p) { record(p); });
      return Error();
    }
    void record(std::span<const std::uint8_t> p) {
      std::lock_guard lock(mu);
      ports.push_back(static_cast<std::uint16_t>(p[22] << 8 | p[23]));  // the RST's destination
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::uint16_t> ports;
  } writer;
  auto t = StackTunnel::New(Context::Background(), std::make_shared<FakeDialer>(), &writer);
  ASSERT_TRUE(t.ok());
  auto tunnel = t.value();
  // Bare ACKs to no connection, each from its own port: the stack answers
  // each with a RST to that port.
  auto bareAck = [](std::uint16_t port) {
    Bytes tcp(20, 0);
    tcp[0] = static_cast<std::uint8_t>(port >> 8);
    tcp[1] = static_cast<std::uint8_t>(port);
    tcp[3] = 80;
    tcp[12] = 0x50;
    tcp[13] = 0x10;
    Bytes p = ipv4Packet(v4("10.203.0.2"), v4("198.51.100.7"), 6, tcp);
    auto sum = ns::header::pseudoHeaderSum(v4("10.203.0.2"), v4("198.51.100.7"), 6, 20);
    auto c = static_cast<std::uint16_t>(
        ~ns::header::checksumFold(ns::header::checksumAdd(sum, std::span(p).subspan(20))));
    p[36] = static_cast<std::uint8_t>(c >> 8);
    p[37] = static_cast<std::uint8_t>(c);
    return p;
  };
  constexpr int kBatches = 100, kEach = 20;
  std::vector<std::uint16_t> want;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<Bytes> batch;
    for (int i = 0; i < kEach; ++i) {
      want.push_back(static_cast<std::uint16_t>(1000 + b * kEach + i));
      batch.push_back(bareAck(want.back()));
    }
    ASSERT_FALSE(tunnel->WritePacketBatch(batchOf(batch)));
  }
  {
    std::unique_lock lock(writer.mu);
    writer.cv.wait_for(lock, 30s, [&] { return writer.ports.size() >= want.size(); });
    EXPECT_EQ(writer.ports, want);
  }
  tunnel->Stop();
  ASSERT_TRUE(waitUntil([&] { return tunnel->workers() == 0; }));
}

}  // namespace
}  // namespace orvix::tunnel::testing
