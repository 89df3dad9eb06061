// The core, loaded with dlopen and started through its exports, against a
// v2 test node under sshd whose carrier 2 turns hostile on a trigger: early
// chunks far ahead, one-byte chunks past a hole, a probe flood, or a
// carrier that stops reading. Each time the client's resident memory stays
// within 64 MiB of its idle figure, new flows still complete over the other
// carriers (or over the session built after the violation), and the status
// names what the node did. And against a v1 node that floods every carrier,
// where the status and the journal say the tunnel carries no flow, and why.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/node_bed.h"
#include "tests/support/wait_until.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTILE_NODE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HOSTILE_NODE_ASAN 1
#endif

#ifdef HOSTILE_NODE_ASAN
// The resident figure is the client's memory bound. AddressSanitizer keeps
// freed blocks in a quarantine of 256 MiB by default, which counts as
// resident and would push a client that holds to its bounds past them; a
// small quarantine still catches a use after free of the recent blocks.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=8:thread_local_quarantine_size_kb=256";
}
#endif

namespace orvix {
namespace {

using namespace std::chrono_literals;
using tolvan::test::Background;
namespace fs = std::filesystem;

constexpr const char* kAdapter = "tvhost0";
constexpr int64_t kRssBound = 64 << 20;
// Holds every connection to port 7010 open without a word.
constexpr const char* kHolder = R"(
import socket, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("198.18.0.1", 7010))
s.listen(8)
held = []
while True:
    c, a = s.accept()
    held.append(c)
)";
// Reads each connection to port 7011 to its end and answers with the count.
constexpr const char* kSink = R"(
import socket, threading
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("198.18.0.1", 7011))
s.listen(8)
def sink(c):
    n = 0
    while True:
        d = c.recv(65536)
        if not d:
            break
        n += len(d)
    c.sendall(str(n).encode())
    c.close()
while True:
    c, a = s.accept()
    threading.Thread(target=sink, args=(c,), daemon=True).start()
)";

int64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

// The highest resident figure while it lives, sampled every 20 ms.
class RssPeak {
 public:
  RssPeak()
      : peak_(residentBytes()), thread_([this] {
          while (!stop_.load()) {
            peak_ = std::max(peak_.load(), residentBytes());
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~RssPeak() {
    stop_ = true;
    thread_.join();
  }
  int64_t peak() const { return std::max(peak_.load(), residentBytes()); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> peak_;
  std::thread thread_;
};

class HostileNodeTest : public e2e::NodeBed {
 protected:
  HostileNodeTest()
      : NodeBed({.client = "hcli", .node = "hnod", .subnet = "10.79.0", .folder = "hostile-e2e"}) {}
  void SetUp() override {
    NodeBed::SetUp();
    if (!ready()) return;
    trigger_ = dir_ / "flood.now";
    body_ = tolvan::test::writeRandomFile(dir_ / "www" / "body.bin", 8 << 20);
  }
  void TearDown() override {
    stopOperation();
    http_.reset();
    NodeBed::TearDown();
  }

  std::string statusError() const {
    const auto status = nlohmann::json::parse(reply(core().OrvixStatus()));
    EXPECT_TRUE(status.value("running", false)) << status.dump();
    return status.value("error", std::string());
  }
  int curl(const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {"curl", "-s", "--noproxy", "*"};
    args.insert(args.end(), extra.begin(), extra.end());
    return client_->run(args);
  }
  // One whole download of the body through the tunnel, byte-exact.
  bool downloads() const {
    const std::string got = (dir_ / "got.bin").string();
    fs::remove(got);
    return curl({"-f", "--max-time", "60", "-o", got, "http://198.18.0.1:8080/body.bin"}) == 0 &&
           tolvan::test::fileHolds(got, body_);
  }

  // A v2 start on a node whose carrier 2 turns hostile in `mode` once the
  // trigger file exists, with the node's further settings in `extra`.
  void startHostile(const char* id, const std::string& mode, const std::string& extra) {
    start(id, true,
          "orvix2_flood=" + mode + "\norvix2_flood_trigger=" + trigger_.string() + "\n" + extra);
  }
  // A start over v2, or v1 alone, on a node with the settings `nodeConfig`.
  void start(const char* id, bool v2, const std::string& nodeConfig) {
    startNode(v2 ? orvix2Node(nodeConfig)
                 : tolvan::test::SignedNode::Extras{.nodeConfig = nodeConfig});
    http_ = std::make_unique<Background>(
        *node_, std::vector<std::string>{"python3", "-m", "http.server", "8080", "--bind",
                                         "198.18.0.1", "--directory", (dir_ / "www").string()});
    const std::string features = orvix::tunnel::testing::signedFeatures(
        testNode_->root, "root-1", tolvan::test::kDevice,
        v2 ? std::vector<std::string>{"v2"} : std::vector<std::string>{});
    const auto answers = prepareAndStart(id, features, kAdapter);
    core().OrvixClearDiagnostics();
    ASSERT_EQ(answers.prepared, "OK");
    ASSERT_EQ(answers.started.rfind("OK", 0), 0u)
        << answers.started << testNode_->sshd->log() << diagnostics();
    operation_ = id;
    ASSERT_NO_FATAL_FAILURE(routeThrough(kAdapter));
    if (v2) {
      ASSERT_TRUE(tolvan::test::waitUntil([&] {
        return diagnostics().find(" pool ORVIX/2 8/8 ") != std::string::npos;
      })) << diagnostics();
    }
    // The server needs a moment to listen; a first download warms the
    // buffers that the idle figure then holds.
    ASSERT_TRUE(tolvan::test::waitUntil([&] { return downloads(); }))
        << diagnostics() << testNode_->sshd->nodeLog();
  }
  // The trigger, and the node's word that its carrier turned hostile.
  void flood(const std::string& mode) {
    std::ofstream(trigger_.string()) << "now\n";
    ASSERT_TRUE(tolvan::test::waitUntil([&] {
      return testNode_->sshd->nodeLog().find("fault: flood " + mode + " on carrier") !=
             std::string::npos;
    })) << testNode_->sshd->nodeLog();
  }
  bool floodEnded() const {
    return testNode_->sshd->nodeLog().find("fault: flood ") != std::string::npos &&
           testNode_->sshd->nodeLog().find(" ended after ") != std::string::npos;
  }
  // Sends `n` bytes to the sink through the tunnel: true once it counted
  // them all.
  bool uploads(size_t n) const {
    const int fd = connectTo(7011);
    if (fd < 0) return false;
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::vector<char> block(65536, 'u');
    size_t sent = 0;
    while (sent < n) {
      const ssize_t w = ::send(fd, block.data(), std::min(block.size(), n - sent), MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += size_t(w);
    }
    ::shutdown(fd, SHUT_WR);
    std::string got;
    char buf[64];
    for (ssize_t r; (r = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(r));
    ::close(fd);
    return got == std::to_string(n);
  }
  // A connection through the tunnel to the holder, open until closed.
  int holdFlow() const { return connectTo(7010); }
  int connectTo(uint16_t port) const {
    int fd = -1;
    client_->enter([&] { fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "198.18.0.1", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  std::unique_ptr<Background> http_;
  fs::path trigger_;
  std::vector<char> body_;
};

// Without credit, 16 KiB chunks far ahead on the control stream: once kept
// by the million, they now end the session at the stream window with the
// violation named, and the session built after it carries the flows.
TEST_F(HostileNodeTest, EarlyChunksFarAheadEndTheSessionNamed) {
  ASSERT_NO_FATAL_FAILURE(startHostile("3a3b3c3d3e3f30313233343536373839", "ooo",
                                       "orvix2_no_credit=1\norvix2_flood_stream=0\n"));
  const int64_t idle = residentBytes();
  RssPeak rss;
  ASSERT_NO_FATAL_FAILURE(flood("ooo"));
  ASSERT_TRUE(
      tolvan::test::waitUntil([&] { return floodEnded() || rss.peak() - idle > kRssBound; }, 120s))
      << testNode_->sshd->nodeLog();
  EXPECT_LE(rss.peak() - idle, kRssBound) << "idle " << idle << ", peak " << rss.peak();
  // The node's word that its flood ended can come before the client's end
  // of the session.
  EXPECT_TRUE(tolvan::test::waitUntil([&] {
    return diagnostics().find(
               "ended: orvix2: protocol violation: out-of-order data past the "
               "stream window") != std::string::npos;
  })) << diagnostics();
  EXPECT_TRUE(tolvan::test::waitUntil([&] {
    return statusError().find("out-of-order data past the stream window") != std::string::npos;
  })) << statusError();
  EXPECT_TRUE(tolvan::test::waitUntil([&] { return downloads(); }, 90s)) << diagnostics();
}

// Without credit, one-byte chunks just past a hole on every open flow:
// their records once took the memory by the million; now the session ends
// at a stream's share of them with the violation named, and the session
// built after it carries the flows.
TEST_F(HostileNodeTest, OneByteChunksPastAHoleEndTheSessionNamed) {
  Background holder(*node_, {"python3", "-c", kHolder});
  ASSERT_NO_FATAL_FAILURE(startHostile("4a4b4c4d4e4f40414243444546474849", "window",
                                       "orvix2_no_credit=1\norvix2_flood_stream=flows\n"));
  int held = -1;
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return (held = holdFlow()) >= 0; }));
  const int64_t idle = residentBytes();
  RssPeak rss;
  ASSERT_NO_FATAL_FAILURE(flood("window"));
  ASSERT_TRUE(
      tolvan::test::waitUntil([&] { return floodEnded() || rss.peak() - idle > kRssBound; }, 180s))
      << testNode_->sshd->nodeLog();
  ::close(held);
  EXPECT_LE(rss.peak() - idle, kRssBound) << "idle " << idle << ", peak " << rss.peak();
  EXPECT_TRUE(tolvan::test::waitUntil([&] {
    return statusError().find("out-of-order data past the stream window") != std::string::npos;
  })) << statusError();
  EXPECT_TRUE(tolvan::test::waitUntil([&] { return downloads(); }, 90s)) << diagnostics();
}

// A carrier that floods probes is let go at once and named; the download
// beside it goes on over the other seven.
TEST_F(HostileNodeTest, AProbeFloodEndsItsCarrierNamed) {
  ASSERT_NO_FATAL_FAILURE(startHostile("5a5b5c5d5e5f50515253545556575859", "probe", ""));
  const int64_t idle = residentBytes();
  RssPeak rss;
  ASSERT_NO_FATAL_FAILURE(flood("probe"));
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return floodEnded(); }, 60s))
      << testNode_->sshd->nodeLog() << diagnostics();
  // The node counts its carriers as they join, the client as they are
  // ready: the numbers may differ.
  EXPECT_NE(diagnostics().find(" lost (7 left): protocol"), std::string::npos) << diagnostics();
  EXPECT_NE(statusError().find(": orvix2: protocol violation: probe flood"), std::string::npos)
      << statusError();
  EXPECT_TRUE(downloads()) << diagnostics();
  EXPECT_LE(rss.peak() - idle, kRssBound) << "idle " << idle << ", peak " << rss.peak();
}

// A carrier that stops reading the client: what the client queued on it is
// held to its queue's bounds and sent again on the others, and new flows
// complete meanwhile.
TEST_F(HostileNodeTest, ACarrierThatStopsReadingLeavesTheFlowsToTheOthers) {
  Background sinkServer(*node_, {"python3", "-c", kSink});
  ASSERT_NO_FATAL_FAILURE(startHostile("6a6b6c6d6e6f60616263646566676869", "deaf", ""));
  const int64_t idle = residentBytes();
  RssPeak rss;
  ASSERT_NO_FATAL_FAILURE(flood("deaf"));
  // Uploads fill what the client writes to every carrier, the deaf one too.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(uploads(8 << 20)) << "upload " << i << ": " << diagnostics();
    EXPECT_TRUE(downloads()) << "download " << i << ": " << diagnostics();
  }
  EXPECT_LE(rss.peak() - idle, kRssBound) << "idle " << idle << ", peak " << rss.peak();
}

// Every v1 carrier answers each flow's open with a flood of data past the
// flow's window: the carriers stay up and carry no flow. The status and the
// journal say the tunnel is degraded, with the reason, while it lasts, and
// that it carries flows again once the node stops.
TEST_F(HostileNodeTest, EveryV1CarrierFloodedMakesTheTunnelDegradedNamed) {
  ASSERT_NO_FATAL_FAILURE(start("7a7b7c7d7e7f70717273747576777879", false,
                                "v1_flood=window\nv1_flood_trigger=" + trigger_.string() + "\n"));
  EXPECT_EQ(statusError(), "");
  std::ofstream(trigger_.string()) << "now\n";
  // Two destinations: one that fails alone says nothing of the tunnel.
  std::string error;
  bool failedOnce = false;
  ASSERT_TRUE(tolvan::test::waitUntil(
      [&] {
        for (const char* url : {"http://198.18.0.1:8080/body.bin", "http://198.18.0.1:8081/"})
          failedOnce |= curl({"-f", "--max-time", "20", "-o", "/dev/null", url}) != 0;
        error = statusError();
        return error.starts_with("ORVIX tunnel ");
      },
      120s))
      << error << "\n"
      << diagnostics() << testNode_->sshd->nodeLog();
  EXPECT_TRUE(failedOnce);
  EXPECT_NE(testNode_->sshd->nodeLog().find("fault: flood window on flow "), std::string::npos);
  EXPECT_TRUE(error.starts_with("ORVIX tunnel degraded: no flow carried, ") ||
              error.starts_with("ORVIX tunnel down, no carrier up"))
      << error;
  EXPECT_NE(error.find("protocol"), std::string::npos) << "the reason: " << error;
  EXPECT_FALSE(downloads()) << "a flow was carried through the flood";
  // The journal hears of it from the engine's next supervision round.
  EXPECT_TRUE(tolvan::test::waitUntil([&] {
    const std::string journal = diagnostics();
    return journal.find("tunnel degraded: no flow carried, ") != std::string::npos ||
           journal.find("tunnel down, no carrier up") != std::string::npos;
  })) << diagnostics();

  fs::remove(trigger_);
  EXPECT_TRUE(tolvan::test::waitUntil([&] { return downloads(); }, 90s)) << diagnostics();
  EXPECT_TRUE(tolvan::test::waitUntil([&] { return statusError().empty(); })) << statusError();
  EXPECT_TRUE(tolvan::test::waitUntil([&] {
    return diagnostics().find("tunnel carries flows again") != std::string::npos;
  })) << diagnostics();
}

}  // namespace
}  // namespace orvix
