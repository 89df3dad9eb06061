// The whole road as the service takes it: the core library loaded with
// dlopen, a profile signed by a trust root of the test's own for the test
// node under sshd, an owned start that makes the TUN device and the carrier
// pool, routes pointed at the device, the kernel's own clients in the
// client namespace reaching targets behind the node (and their local
// network directly, over the physical interface), and an owned stop that
// leaves nothing behind.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/node_bed.h"
#include "tests/support/sanitizers.h"
#include "tests/support/wait_until.h"

namespace orvix {
namespace {

using namespace std::chrono_literals;
using tolvan::test::Background;
namespace fs = std::filesystem;

constexpr const char* kOperation = "00112233445566778899aabbccddeeff";
constexpr const char* kSecondOperation = "ffeeddccbbaa99887766554433221100";
// An id is used once per process: the streams case has one per protocol.
constexpr const char* kStreamsOperations[] = {"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
                                              "a1a2a3a4a5a6a7a8a9aaabacadaeafa0",
                                              "a2a3a4a5a6a7a8a9aaabacadaeafa0a1"};
constexpr const char* kV2Operations[] = {"b0b1b2b3b4b5b6b7b8b9babbbcbdbebf",
                                         "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf",
                                         "d0d1d2d3d4d5d6d7d8d9dadbdcdddedf"};
constexpr const char* kRefusedOperation = "e0e1e2e3e4e5e6e7e8e9eaebecedeeef";
constexpr const char* kSlowV2Operation = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
constexpr const char* kRebuiltOperation = "0a1a2a3a4a5a6a7a8a9aaabacadaeafa";
constexpr const char* kDualStackOperation = "1a2a3a4a5a6a7a8a9aaabacadaeafa0a";
constexpr const char* kRehomeOperation = "2a3a4a5a6a7a8a9aaabacadaeafa0a1a";
constexpr const char* kResumeOperation = "3a4a5a6a7a8a9aaabacadaeafa0a1a2a";
#if TOLVAN_TSAN || TOLVAN_ASAN
// Sanitizers slow every byte the test makes and checks itself; the plain
// build carries the full size.
constexpr std::size_t kBodyMiB = 16;
// What each iperf3 run sends, in MiB, and as its -n.
constexpr double kIperfMiB = 16;
constexpr const char* kIperfBytes = "16M";
#else
constexpr std::size_t kBodyMiB = 100;
constexpr double kIperfMiB = 64;
constexpr const char* kIperfBytes = "64M";
#endif
#if TOLVAN_TSAN
// ThreadSanitizer starts a thread of its own with the process's second one.
constexpr std::size_t kRuntimeThreads = 1;
#else
constexpr std::size_t kRuntimeThreads = 0;
#endif
constexpr const char* kAdapter = "tvstart0";

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

class OwnedStartTest : public e2e::NodeBed {
 protected:
  OwnedStartTest()
      : NodeBed({.client = "ocli",
                 .node = "onod",
                 .subnet = "10.79.0",
                 .folder = "start-e2e",
                 // A target in the client's local network; pings from any group.
                 .nodeSetUp = {{"ip", "addr", "add", "10.99.0.1/32", "dev", "lo"},
                               {"sysctl", "-q", "-w", "net.ipv4.ping_group_range=0 2147483647"}}}) {
  }
  void SetUp() override {
    NodeBed::SetUp();
    if (ready()) startNode();
  }
  void TearDown() override {
    if (library_ && library_->loaded()) {
      reply(core().OrvixStopOwned(kOperation));
      reply(core().OrvixStopOwned(kSecondOperation));
      for (const char* id : kStreamsOperations) reply(core().OrvixStopOwned(id));
      reply(core().OrvixStopOwned(kDualStackOperation));
      reply(core().OrvixStopOwned(kRehomeOperation));
      reply(core().OrvixStopOwned(kResumeOperation));
    }
    NodeBed::TearDown();
  }

  int curl(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"curl", "-s", "--noproxy", "*"};
    args.insert(args.end(), extra.begin(), extra.end());
    return client_->run(args);
  }
  std::size_t socketCount() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      n += fs::read_symlink(e.path(), ec).string().starts_with("socket:");
    }
    return n;
  }

  struct Counts {
    std::size_t threads = 0, fds = 0, sockets = 0;
  };
  Counts counts() const {
    return {entries("/proc/self/task"), entries("/proc/self/fd"), socketCount()};
  }
  // The counts once they are back at `expected`, or at the deadline:
  // threads and descriptors wind down on their own once a stop has returned.
  Counts settled(const Counts& expected) const {
    Counts now;
    tolvan::test::waitUntil([&] {
      now = counts();
      return now.threads <= expected.threads && now.fds <= expected.fds;
    });
    return now;
  }
  // What the peer reporter saw as the source of a connection from the
  // client namespace; empty when none came through.
  std::string askPeer(const char* host) const {
    int fd = -1;
    client_->enter([&] { fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7008);
    ::inet_pton(AF_INET, host, &to.sin_addr);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      char buf[64];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, size_t(n));
    }
    ::close(fd);
    return got;
  }
  std::string routes() const {
    std::string out;
    client_->run({"ip", "-4", "route", "show", "table", "all"}, &out);
    return out;
  }
  // Prepares and starts `id`, points the targets' routes at its device, and
  // waits until a first request gets through.
  void startOwned(const char* id, const std::string& features = "",
                  const std::string& carriers = "OK carriers=10.79.0.2") {
    const auto answers = prepareAndStart(id, features, kAdapter);
    ASSERT_EQ(answers.prepared, "OK");
    ASSERT_EQ(answers.started.rfind(carriers, 0), 0u)
        << answers.started << "\n"
        << testNode_->sshd->log() << reply(core().OrvixDiagnostics());
    ASSERT_NO_FATAL_FAILURE(routeThrough(kAdapter, {"198.18.0.0/15", "10.96.0.0/12"}));
    EXPECT_EQ(core().OrvixState(), 2);
    // The server needs a moment to listen.
    ASSERT_TRUE(tolvan::test::waitUntil([&] {
      return curl({"-f", "--max-time", "10", "-o", "/dev/null", "http://198.18.0.1:8080/"}) == 0;
    })) << reply(core().OrvixDiagnostics())
        << testNode_->sshd->nodeLog();
  }
  void stopOwned(const char* id) {
    ASSERT_EQ(reply(core().OrvixStopOwned(id)).rfind("OK", 0), 0u);
    EXPECT_EQ(core().OrvixState(), 0);
    EXPECT_NE(client_->run({"ip", "link", "show", kAdapter}), 0) << "the device is gone";
  }
};

TEST_F(OwnedStartTest, AStartedTunnelCarriesCurlAndPingAndItsStopLeavesNothingBehind) {
  const std::vector<char> data =
      tolvan::test::writeRandomFile(dir_ / "www" / "big.bin", kBodyMiB << 20);
  Background http(*node_, {"python3", "-m", "http.server", "8080", "--bind", "198.18.0.1",
                           "--directory", (dir_ / "www").string()});
  const std::string routesBefore = routes();
  const Counts before = counts();

  ASSERT_NO_FATAL_FAILURE(startOwned(kOperation));
  const std::string got = (dir_ / "got.bin").string();
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(curl({"-f", "--max-time", "60", "-o", got, "http://198.18.0.1:8080/big.bin"}), 0)
      << reply(core().OrvixDiagnostics()) << testNode_->sshd->nodeLog();
  const auto took = std::chrono::steady_clock::now() - begin;
  std::cout << kBodyMiB << " MiB through the started tunnel in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_TRUE(tolvan::test::readFile(got) == data) << "the body differs";
  fs::remove(got);

  // The quality reply: the first flow's opening among the stages, and the
  // metrics with their memory-policy and memory sections.
  const auto quality = nlohmann::json::parse(reply(core().OrvixQualityMetrics()));
  const auto stages = nlohmann::json::parse(quality.value("stages", std::string("{}")));
  EXPECT_GE(stages.value("first_flow_ms", -1), 0) << stages.dump();
  EXPECT_GE(stages.value("first_flow_open_ms", -1), 0) << stages.dump();
  const auto metrics = nlohmann::json::parse(quality.value("metrics", std::string("{}")));
  EXPECT_EQ(metrics["tcp_policy"].value("configured_output_fixed", 0u), 8388608u);
  EXPECT_GE(metrics["memory"].value("goroutines", 0), 1);
  // The whole document, its carrier parts live: the sessions that carried the
  // body, the pool's carriers and the stages of this start.
  ASSERT_TRUE(metrics["sessions"].is_array()) << metrics.dump();
  ASSERT_FALSE(metrics["sessions"].empty());
  std::uint64_t received = 0;
  for (const auto& session : metrics["sessions"])
    received += session.value("wire_received_bytes", std::uint64_t{0});
  EXPECT_GE(received, std::uint64_t{kBodyMiB} << 20) << metrics["sessions"].dump();
  ASSERT_TRUE(metrics["pool"].is_object()) << metrics.dump();
  EXPECT_FALSE(metrics["pool"]["carriers"].empty()) << metrics["pool"].dump();
  EXPECT_GE(metrics["connect"].value("profile_ms", -1), 0) << metrics.dump();
  EXPECT_GE(metrics["connect"].value("first_flow_ms", -1), 0) << metrics.dump();

  // Three answers, within a deadline that only a broken path reaches: with
  // -w, ping goes on asking until three have come back.
  std::string pingOut;
  EXPECT_EQ(client_->run({"ping", "-c", "3", "-i", "0.2", "-w", "30", "198.18.0.1"}, &pingOut), 0)
      << pingOut;
  EXPECT_NE(pingOut.find(" 3 received"), std::string::npos) << pingOut;
  const std::string journal = reply(core().OrvixDiagnostics());
  EXPECT_NE(journal.find("carrier ready, protocol ORVIX/1"), std::string::npos) << journal;

  // The kernel's TCP to the local network leaves over the physical
  // interface, the rest through the tunnel, whose node dials from itself.
  Background reporter(*node_, {"python3", "-c", tolvan::test::kPeerReporter});
  std::string viaLocal, viaTunnel;
  // The reporter needs a moment to listen.
  tolvan::test::waitUntil([&] { return !(viaLocal = askPeer("10.99.0.1")).empty(); });
  EXPECT_EQ(viaLocal, "10.79.0.1");
  tolvan::test::waitUntil([&] { return !(viaTunnel = askPeer("198.18.0.1")).empty(); });
  EXPECT_EQ(viaTunnel, "198.18.0.1");

  ASSERT_NO_FATAL_FAILURE(stopOwned(kOperation));
  EXPECT_EQ(routes(), routesBefore);
  const Counts after = settled({before.threads + 1 + kRuntimeThreads, before.fds, before.sockets});
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(after.sockets, before.sockets);
  // The core's one deadline timer thread comes with the first deadline and
  // lives with the process (hence the one more thread waited for above).
  EXPECT_LE(after.threads, before.threads + 1 + kRuntimeThreads);

  // A second start and stop leave exactly what the first left.
  ASSERT_NO_FATAL_FAILURE(startOwned(kSecondOperation));
  ASSERT_NO_FATAL_FAILURE(stopOwned(kSecondOperation));
  EXPECT_EQ(routes(), routesBefore);
  const Counts again = settled(after);
  EXPECT_EQ(again.threads, after.threads);
  EXPECT_EQ(again.fds, after.fds);
  EXPECT_EQ(again.sockets, after.sockets);
}

// A grant with "v2" carries the tunnel over ORVIX/2 on a node that has it;
// on a node without it the start falls back to v1 and a second start there
// runs v1 only.
TEST_F(OwnedStartTest, AV2GrantRunsOverOrvix2WhereTheNodeHasItAndV1WhereNot) {
  auto grant = [&] {
    return orvix::tunnel::testing::signedFeatures(testNode_->root, "root-1", tolvan::test::kDevice,
                                                  {"v2"});
  };
  auto journalSays = [&](const std::string& part) {
    return tolvan::test::waitUntil(
        [&] { return reply(core().OrvixDiagnostics()).find(part) != std::string::npos; });
  };
  const std::vector<char> data = tolvan::test::writeRandomFile(dir_ / "www" / "big.bin", 4 << 20);
  Background http(*node_, {"python3", "-m", "http.server", "8080", "--bind", "198.18.0.1",
                           "--directory", (dir_ / "www").string()});
  {
    SCOPED_TRACE("a node with v2");
    startNode(orvix2Node());
    startOwned(kV2Operations[0], grant());
    EXPECT_TRUE(journalSays("carrier ready, protocol ORVIX/2")) << reply(core().OrvixDiagnostics());
    // Every slot fills; the carriers' line leads with the client's summary.
    EXPECT_TRUE(journalSays(" pool ORVIX/2 8/8 ")) << reply(core().OrvixDiagnostics());
    const std::string got = (dir_ / "got.bin").string();
    ASSERT_EQ(curl({"-f", "--max-time", "60", "-o", got, "http://198.18.0.1:8080/big.bin"}), 0)
        << reply(core().OrvixDiagnostics());
    EXPECT_TRUE(tolvan::test::readFile(got) == data) << "the body differs";
    fs::remove(got);
    stopOwned(kV2Operations[0]);
  }
  {
    SCOPED_TRACE("a node without v2");
    core().OrvixClearDiagnostics();
    // Its "tolvan-orvix2" ends at once with status 126, as a node without
    // the command does.
    startNode(
        tolvan::test::SignedNode::Extras{.exec = "/bin/sh", .execArguments = {"-c", "'exit 126'"}});
    startOwned(kV2Operations[1], grant());
    EXPECT_TRUE(journalSays("carrier ready, protocol ORVIX/1 (node has no ORVIX/2)"))
        << reply(core().OrvixDiagnostics());
    stopOwned(kV2Operations[1]);
    core().OrvixClearDiagnostics();
    startOwned(kV2Operations[2], grant());
    EXPECT_TRUE(
        journalSays("carrier ready, protocol ORVIX/1 (ORVIX/2 failed on this node recently)"))
        << reply(core().OrvixDiagnostics());
    stopOwned(kV2Operations[2]);
  }
}

// A node whose v2 refuses the device with a terminal code within the head
// start: the start fails with it and v1 is never dialled.
TEST_F(OwnedStartTest, ATerminalV2RefusalFailsTheStartWithoutV1) {
  startNode(orvix2Node("refuse=6\n"));
  const std::string features = orvix::tunnel::testing::signedFeatures(
      testNode_->root, "root-1", tolvan::test::kDevice, {"v2"});
  const auto [prepared, started] = prepareAndStart(kRefusedOperation, features, kAdapter);
  ASSERT_EQ(prepared, "OK");
  EXPECT_EQ(started.rfind("ERR ", 0), 0u) << started;
  EXPECT_NE(started.find("orvix error 6"), std::string::npos) << started;
  const std::string log = testNode_->sshd->nodeLog();
  EXPECT_NE(log.find("orvix2: refused"), std::string::npos) << log;
  // The v1 node writes "refused" alone for each session it turned away.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    EXPECT_FALSE(line.size() >= 8 && line.compare(line.size() - 8, 8, " refused") == 0 &&
                 line.find("orvix2") == std::string::npos)
        << line;
  EXPECT_EQ(core().OrvixState(), 0);
}

// A v2 session the node loses is rebuilt over fresh carriers: the tunnel
// carries on and the journal's next carriers line counts the rebuild.
TEST_F(OwnedStartTest, ALostV2SessionIsRebuiltAndCounted) {
  startNode(orvix2Node("orvix2_lose_session_ms=1500\n"));
  const std::vector<char> data = tolvan::test::writeRandomFile(dir_ / "www" / "big.bin", 2 << 20);
  Background http(*node_, {"python3", "-m", "http.server", "8080", "--bind", "198.18.0.1",
                           "--directory", (dir_ / "www").string()});
  startOwned(kRebuiltOperation, orvix::tunnel::testing::signedFeatures(
                                    testNode_->root, "root-1", tolvan::test::kDevice, {"v2"}));
  auto diagnostics = [&] { return reply(core().OrvixDiagnostics()); };
  EXPECT_TRUE(tolvan::test::waitUntil([&] {
    return diagnostics().find("carrier ready, protocol ORVIX/2") != std::string::npos;
  })) << diagnostics();
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    return testNode_->sshd->nodeLog().find("fault: session lost") != std::string::npos;
  })) << testNode_->sshd->nodeLog();
  // The carriers line comes once a minute.
  EXPECT_TRUE(tolvan::test::waitUntil(
      [&] { return diagnostics().find(" sessions_rebuilt=1") != std::string::npos; }, 100s))
      << diagnostics();
  const std::string got = (dir_ / "got.bin").string();
  ASSERT_EQ(curl({"-f", "--max-time", "60", "-o", got, "http://198.18.0.1:8080/big.bin"}), 0)
      << diagnostics();
  EXPECT_TRUE(tolvan::test::readFile(got) == data) << "the body differs";
  EXPECT_EQ(diagnostics().find("sessions_rebuilt=2"), std::string::npos) << diagnostics();
  stopOwned(kRebuiltOperation);
}

// A node whose v2 never answers: v1 starts after v2's head start, is ready
// first and carries the tunnel.
TEST_F(OwnedStartTest, V1ReadyFirstCarriesTheTunnelWhileV2HangsAnswerless) {
  startNode(tolvan::test::SignedNode::Extras{.exec = "/bin/sh",
                                             .execArguments = {"-c", "'cat >/dev/null'"}});
  std::filesystem::create_directories(dir_ / "www");
  Background http(*node_, {"python3", "-m", "http.server", "8080", "--bind", "198.18.0.1",
                           "--directory", (dir_ / "www").string()});
  const auto began = std::chrono::steady_clock::now();
  startOwned(kSlowV2Operation, orvix::tunnel::testing::signedFeatures(
                                   testNode_->root, "root-1", tolvan::test::kDevice, {"v2"}));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  EXPECT_TRUE(tolvan::test::waitUntil([&] {
    return reply(core().OrvixDiagnostics())
               .find("carrier ready, protocol ORVIX/1 (ORVIX/1 was ready first)") !=
           std::string::npos;
  })) << reply(core().OrvixDiagnostics());
  stopOwned(kSlowV2Operation);
}

// Hybrid mode's v1 sessions resume their carriers: with v2 answerless the
// download rides v1, whose carriers the node cuts every 300 kB, and the body
// still arrives whole on the connection it began on.
TEST_F(OwnedStartTest, AHybridDownloadOverV1OutlivesItsCarriersCuts) {
  startNode(tolvan::test::SignedNode::Extras{.exec = "/bin/sh",
                                             .execArguments = {"-c", "'cat >/dev/null'"},
                                             .nodeConfig = "drop_after_bytes=300000\n"});
  const std::vector<char> data = tolvan::test::writeRandomFile(dir_ / "www" / "big.bin", 2 << 20);
  Background http(*node_, {"python3", "-m", "http.server", "8080", "--bind", "198.18.0.1",
                           "--directory", (dir_ / "www").string()});
  startOwned(kResumeOperation,
             orvix::tunnel::testing::signedFeatures(testNode_->root, "root-1",
                                                    tolvan::test::kDevice, {"v2", "u2_hybrid"}));
  const std::string got = (dir_ / "got.bin").string();
  ASSERT_EQ(curl({"-f", "--max-time", "120", "-o", got, "http://198.18.0.1:8080/big.bin"}), 0)
      << reply(core().OrvixDiagnostics()) << testNode_->sshd->nodeLog();
  EXPECT_TRUE(tolvan::test::readFile(got) == data) << "the body differs";
  // The node cut carriers under the download, and the sessions came back on new ones.
  const std::string nodeLog = testNode_->sshd->nodeLog();
  EXPECT_NE(nodeLog.find("resumed "), std::string::npos) << nodeLog;
  stopOwned(kResumeOperation);
}

// A node with an IPv4 and an IPv6 address. With IPv4 a black hole the v2
// carriers come up over IPv6 and the family health marks IPv4 out; when the
// holes swap in the middle of a download the carriers move to IPv4, the
// health blames IPv6 instead, and the body arrives whole.
TEST_F(OwnedStartTest, ADualStackNodeCarriesOverTheFamilyThatWorks) {
  constexpr const char* kNodeV6 = "2001:db8:79::2";
  // Without DAD the addresses can be bound at once.
  ASSERT_EQ(client_->run({"ip", "-6", "addr", "add", "2001:db8:79::1/64", "dev", "veth0", "nodad"}),
            0);
  ASSERT_EQ(client_->run({"ip", "-6", "route", "add", "default", "via", kNodeV6}), 0);
  ASSERT_EQ(node_->run({"ip", "-6", "addr", "add", "2001:db8:79::2/64", "dev", "veth1", "nodad"}),
            0);
  startNode(tolvan::test::SignedNode::Extras{
      .exec = ORVIX_NODE_PATH, .execArguments = {"--orvix2"}, .ipv6 = kNodeV6});
  // A black hole on the way back: the client's SYNs reach the node, its
  // answers never leave, so every dial of that family times out.
  const std::vector<std::string> holeV4 = {"ip", "route", "add", "blackhole", "10.79.0.1/32"};
  const std::vector<std::string> holeV6 = {"ip",  "-6",        "route",
                                           "add", "blackhole", "2001:db8:79::1/128"};
  ASSERT_EQ(node_->run(holeV4), 0);
  // The journal holds the earlier tests' lines.
  core().OrvixClearDiagnostics();

  const std::vector<char> small =
      tolvan::test::writeRandomFile(dir_ / "www" / "small.bin", 2 << 20);
  const std::vector<char> big = tolvan::test::writeRandomFile(dir_ / "www" / "big.bin", 24 << 20);
  Background http(*node_, {"python3", "-m", "http.server", "8080", "--bind", "198.18.0.1",
                           "--directory", (dir_ / "www").string()});
  auto diagnostics = [&] { return reply(core().OrvixDiagnostics()); };
  // The carriers line, once a minute, ends with the family health.
  auto journalSays = [&](const std::string& part) {
    return tolvan::test::waitUntil([&] { return diagnostics().find(part) != std::string::npos; },
                                   100s);
  };
  startOwned(kDualStackOperation,
             orvix::tunnel::testing::signedFeatures(testNode_->root, "root-1",
                                                    tolvan::test::kDevice, {"v2"}),
             "OK carriers=");
  EXPECT_TRUE(tolvan::test::waitUntil([&] {
    return diagnostics().find("carrier ready, protocol ORVIX/2") != std::string::npos;
  })) << diagnostics();
  // The IPv4 dials fail after IPv6 ones worked: IPv4 is out until its probe.
  ASSERT_TRUE(journalSays(" family=alternate-only (primary failed, probe in ")) << diagnostics();
  const std::string got = (dir_ / "got.bin").string();
  ASSERT_EQ(curl({"-f", "--max-time", "60", "-o", got, "http://198.18.0.1:8080/small.bin"}), 0)
      << diagnostics();
  EXPECT_TRUE(tolvan::test::readFile(got) == small) << "the body over IPv6 differs";
  fs::remove(got);

  // A download paced to span the swap; it starts before the holes move.
  int rc = -1;
  std::thread download([&] {
    rc = curl({"-f", "--max-time", "240", "--limit-rate", "2M", "-o", got,
               "http://198.18.0.1:8080/big.bin"});
  });
  // A failed assertion below still waits for curl, bounded by its time limit.
  struct Joined {
    std::thread& t;
    ~Joined() {
      if (t.joinable()) t.join();
    }
  } joined{download};
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    std::error_code ec;
    return fs::file_size(got, ec) >= (2u << 20) && !ec;
  })) << diagnostics();
  ASSERT_EQ(node_->run({"ip", "route", "del", "blackhole", "10.79.0.1/32"}), 0);
  ASSERT_EQ(node_->run(holeV6), 0);
  EXPECT_TRUE(journalSays(" family=primary-only (alternate failed, probe in "))
      << diagnostics() << testNode_->sshd->log();
  download.join();
  EXPECT_EQ(rc, 0) << diagnostics() << testNode_->sshd->nodeLog() << testNode_->sshd->log();
  EXPECT_TRUE(tolvan::test::readFile(got) == big) << "the body across the swap differs";
  EXPECT_EQ(diagnostics().find("sessions_rebuilt="), std::string::npos) << diagnostics();
  stopOwned(kDualStackOperation);
}

using tolvan::test::kTunnelProtocols;
using tolvan::test::TunnelProtocol;
static_assert(std::size(kStreamsOperations) == std::size(kTunnelProtocols),
              "one streams operation per protocol");

class OwnedStartOnEachProtocolTest : public OwnedStartTest,
                                     public ::testing::WithParamInterface<TunnelProtocol> {
 protected:
  // The journal's line once the tunnel runs on the case's protocol; v1's
  // ends with the line, as "ORVIX/1+2" starts the same.
  std::string readyLine() const {
    const auto& p = GetParam();
    return std::string("carrier ready, protocol ") + p.protocol + (p.needsOrvix2() ? "" : "\n");
  }
  // The operation id of the streams case on the case's protocol.
  static const char* operation() {
    for (size_t i = 0; i < std::size(kTunnelProtocols); ++i)
      if (std::string(kTunnelProtocols[i].name) == GetParam().name) return kStreamsOperations[i];
    return nullptr;
  }
  // Starts the case's protocol against a node that has it.
  void startOnProtocol() {
    const auto& p = GetParam();
    std::string features;
    if (p.needsOrvix2()) {
      startNode(orvix2Node());
      features = orvix::tunnel::testing::signedFeatures(testNode_->root, "root-1",
                                                        tolvan::test::kDevice, p.features);
    }
    core().OrvixClearDiagnostics();
    ASSERT_NO_FATAL_FAILURE(startOwned(operation(), features));
    ASSERT_TRUE(tolvan::test::waitUntil([&] {
      return reply(core().OrvixDiagnostics()).find(readyLine()) != std::string::npos;
    })) << reply(core().OrvixDiagnostics());
  }
};

// Ping, then iperf3 four times back to back: one stream and eight, each
// both ways. iperf3 opens many streams at once and ends them with resets
// and half-closes as real programs do; every stream's end must leave the
// others (and the session they share) alone, and each run the next.
TEST_P(OwnedStartOnEachProtocolTest, PingAndFourIperf3RunsBackToBack) {
  if (::access("/usr/bin/iperf3", X_OK) != 0) GTEST_SKIP() << "needs iperf3";
  std::filesystem::create_directories(dir_ / "www");
  Background http(*node_, {"python3", "-m", "http.server", "8080", "--bind", "198.18.0.1",
                           "--directory", (dir_ / "www").string()});
  Background server(*node_, {"iperf3", "-s", "-B", "198.18.0.1", "-p", "5201"});
  ASSERT_NO_FATAL_FAILURE(startOnProtocol());

  // Three answers, within a deadline that only a broken path reaches: with
  // -w, ping goes on asking until three have come back.
  std::string pingOut;
  EXPECT_EQ(client_->run({"ping", "-c", "3", "-i", "0.2", "-w", "30", "198.18.0.1"}, &pingOut), 0)
      << pingOut << reply(core().OrvixDiagnostics());
  EXPECT_NE(pingOut.find(" 3 received"), std::string::npos) << pingOut;

  for (const char* streams : {"1", "8"}) {
    for (const bool download : {false, true}) {
      SCOPED_TRACE(std::string(download ? "download" : "upload") + " with " + streams + " streams");
      std::vector<std::string> args = {
          "iperf3", "-c",        "198.18.0.1",        "-p",   "5201", "-P", streams,
          "-n",     kIperfBytes, "--connect-timeout", "5000", "-J"};
      if (download) args.push_back("-R");
      std::string out;
      int rc = 1;
      // The server needs a moment to listen, and after an upload it still
      // drains what the tunnel held when the client had sent its last byte:
      // a refused or busy try is no failure (iperf3 may end a busy try with 0).
      for (int i = 0; i < 300; ++i) {
        out.clear();
        rc = client_->run(args, &out);
        // A busy server may also end the try with no stream connected and an
        // empty summary.
        const auto tried = nlohmann::json::parse(out, nullptr, false);
        const bool none = tried.is_object() && tried.contains("start") &&
                          tried["start"].value("connected", nlohmann::json::array()).empty();
        const bool busy = none || out.find("the server is busy") != std::string::npos;
        if (rc == 0 && !busy) break;
        if (!busy && out.find("Connection refused") == std::string::npos) break;
        std::this_thread::sleep_for(100ms);
      }
      ASSERT_EQ(rc, 0) << out << reply(core().OrvixDiagnostics()) << testNode_->sshd->nodeLog();
      const auto report = nlohmann::json::parse(out, nullptr, false);
      // The sender's count: the receiver's may close before the last bytes.
      // A report without it fails here with the output, not in the reader.
      ASSERT_TRUE(report.contains("end") && report["end"].contains("sum_sent"))
          << out << testNode_->sshd->nodeLog();
      const auto& sum = report["end"]["sum_sent"];
      EXPECT_GE(sum.value("bytes", 0.0), kIperfMiB * double(1 << 20)) << out;
      std::cout << GetParam().name << (download ? " download" : " upload") << " with " << streams
                << " streams: " << sum.value("bits_per_second", 0.0) / 1e9 << " Gbit/s\n";
    }
  }
  // The tunnel carried it all on the protocol it started with.
  EXPECT_NE(reply(core().OrvixDiagnostics()).find(readyLine()), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(stopOwned(operation()));
}

INSTANTIATE_TEST_SUITE_P(Protocols, OwnedStartOnEachProtocolTest,
                         ::testing::ValuesIn(kTunnelProtocols), tolvan::test::tunnelProtocolCase);

// A call over UDP through the started tunnel: the node's stall switch hangs
// the carrier process that holds it; 700 ms into the stall the pool moves
// the flow to another carrier, every datagram sent from then on is
// answered, and the journal shows the stalled carrier replaced and the
// move counted.
TEST_F(OwnedStartTest, AUdpCallMovesOffACarrierTheNodeStalls) {
  constexpr const char* kUdpEcho = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("198.18.0.1", 7009))
while True:
    d, a = s.recvfrom(2048)
    s.sendto(d, a)
)";
  std::filesystem::create_directories(dir_ / "www");
  Background http(*node_, {"python3", "-m", "http.server", "8080", "--bind", "198.18.0.1",
                           "--directory", (dir_ / "www").string()});
  Background echo(*node_, {"python3", "-c", kUdpEcho});
  core().OrvixClearDiagnostics();
  ASSERT_NO_FATAL_FAILURE(startOwned(
      kRehomeOperation, orvix::tunnel::testing::signedFeatures(
                            testNode_->root, "root-1", tolvan::test::kDevice, {"v1_udp_rehome"})));
  auto diagnostics = [&] { return reply(core().OrvixDiagnostics()); };
  auto pool = [&] {
    const auto quality = nlohmann::json::parse(reply(core().OrvixQualityMetrics()));
    const auto metrics = nlohmann::json::parse(quality.value("metrics", std::string("{}")));
    return metrics.value("pool", nlohmann::json::object());
  };

  int fd = -1;
  client_->enter([&] { fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7009);
  ::inet_pton(AF_INET, "198.18.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  timeval tick{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  std::mutex seenMu;
  std::set<std::uint64_t> answered;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> calling{true};
  std::thread reader([&] {
    while (calling.load()) {
      std::uint64_t seq = 0;
      if (::recv(fd, &seq, sizeof seq, 0) != sizeof seq) continue;
      std::lock_guard lock(seenMu);
      answered.insert(seq);
    }
  });
  // The call's own pace: a datagram every 20 ms, as voice sends them.
  std::thread writer([&] {
    auto at = std::chrono::steady_clock::now();
    while (calling.load()) {
      const std::uint64_t seq = sent.load();
      (void)::send(fd, &seq, sizeof seq, 0);
      sent.store(seq + 1);
      at += 20ms;
      std::this_thread::sleep_until(at);
    }
  });
  struct Joined {
    std::atomic<bool>& calling;
    std::thread &writer, &reader;
    int fd;
    ~Joined() {
      calling = false;
      if (writer.joinable()) writer.join();
      if (reader.joinable()) reader.join();
      ::close(fd);
    }
  } joined{calling, writer, reader, fd};
  auto answeredFrom = [&](std::uint64_t from, std::uint64_t to) {
    std::lock_guard lock(seenMu);
    for (std::uint64_t s = from; s < to; ++s)
      if (!answered.contains(s)) return false;
    return true;
  };
  // The echo may come up after the first datagrams: ten in a row answered.
  std::uint64_t flowing = 0;
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    flowing = sent.load();
    return flowing >= 10 && answeredFrom(flowing - 10, flowing);
  })) << diagnostics()
      << testNode_->sshd->nodeLog();

  // The node names the process of each carrier that opens the flow.
  auto carriersOfFlow = [&] {
    std::vector<pid_t> pids;
    std::istringstream lines(testNode_->sshd->nodeLog());
    const std::string mark = "udp open 198.18.0.1:7009 pid=";
    for (std::string line; std::getline(lines, line);) {
      if (const auto at = line.find(mark); at != std::string::npos)
        pids.push_back(std::stoi(line.substr(at + mark.size())));
    }
    return pids;
  };
  // A loaded machine may have moved the flow already (a carrier quiet for
  // 700 ms counts as stalled): the carrier that opened it last holds it.
  const std::size_t opened = carriersOfFlow().size();
  ASSERT_GE(opened, 1u) << testNode_->sshd->nodeLog();
  const pid_t stalled = carriersOfFlow().back();
  const int movedBefore = pool().value("rehomed_flows", 0);
  ASSERT_EQ(::kill(stalled, SIGUSR1), 0);
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    return testNode_->sshd->nodeLog().find("fault: stall on signal") != std::string::npos;
  })) << testNode_->sshd->nodeLog();

  // The move is counted once its new leg is open.
  nlohmann::json moved;
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    moved = pool();
    return moved.value("rehomed_flows", 0) > movedBefore;
  })) << moved.dump()
      << diagnostics();
  // A datagram under way as the move was seen may still have taken the old
  // leg; the next one cannot.
  const std::uint64_t firstAfter = sent.load() + 1;
  EXPECT_EQ(moved.value("rehomed_flows", 0), movedBefore + 1) << moved.dump();
  int slot = -1;
  std::int64_t stallMs = -1;
  for (const auto& c : moved["carriers"]) {
    if (!c.value("stalled", false)) continue;
    slot = c.value("slot", -1);
    stallMs = c.value("stall_ms", std::int64_t{-1});
  }
  ASSERT_GE(slot, 0) << moved.dump();
  // The first health pass at or after 700 ms of stall asks the flow to move,
  // well before the carrier's replacement at 4 s would take it along.
  EXPECT_GE(stallMs, 700) << moved.dump();
  EXPECT_LT(stallMs, 700 + 150 + 2000) << moved.dump();
  const auto carriers = carriersOfFlow();
  ASSERT_EQ(carriers.size(), opened + 1) << testNode_->sshd->nodeLog();
  EXPECT_NE(carriers.back(), stalled);

  EXPECT_TRUE(tolvan::test::waitUntil([&] {
    return diagnostics().find("carrier " + std::to_string(slot) + " down") != std::string::npos;
  })) << diagnostics();
  const std::uint64_t last = sent.load() + 25;
  ASSERT_TRUE(tolvan::test::waitUntil([&] { return sent.load() >= last; }));
  EXPECT_TRUE(tolvan::test::waitUntil([&] { return answeredFrom(firstAfter, last); }))
      << "sent after the move: " << firstAfter << ".." << last;
  EXPECT_EQ(pool().value("rehomed_flows", 0), movedBefore + 1);
  // The new leg outlives the stalled carrier's slot: the flow is not opened
  // once more when that slot is torn down.
  EXPECT_EQ(carriersOfFlow().size(), opened + 1) << testNode_->sshd->nodeLog() << diagnostics();
  calling = false;
  // The carriers line, once a minute, counts the move. A loaded machine may
  // stall another carrier meanwhile and move another flow, so it counts at
  // least this one.
  EXPECT_TRUE(tolvan::test::waitUntil(
      [&] {
        const std::string lines = diagnostics();
        const size_t at = lines.rfind(" rehomed=");
        return at != std::string::npos &&
               std::strtoul(lines.c_str() + at + sizeof(" rehomed=") - 1, nullptr, 10) >= 1;
      },
      100s))
      << diagnostics();
  ASSERT_NO_FATAL_FAILURE(stopOwned(kRehomeOperation));
}

}  // namespace
}  // namespace orvix
