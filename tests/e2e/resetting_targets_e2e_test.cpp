// Uploads whose target resets them or never reads them, through the core
// loaded with dlopen and started against the test node under sshd: however
// the flows end, the tunnel they shared carries a fresh request at once, on
// each protocol the grant may choose.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "service/driver/orvix_core_library.h"
#include "testbed/netns/netns.h"
#include "tests/core/tunnel/grant_test_support.h"
#include "tests/e2e/signed_node.h"
#include "tests/e2e/tunnel_protocols.h"
#include "tests/support/wait_until.h"

namespace orvix {
namespace {

using namespace std::chrono_literals;
using tolvan::test::Background;
using tolvan::testbed::NetNamespace;
namespace fs = std::filesystem;

constexpr const char* kAdapter = "tvreset0";
// Each connection either is reset after 64 KiB or is never read: the
// node then holds what its flows brought and gives no credit back.
constexpr const char* kTarget = R"(
import socket, struct, sys, threading
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("198.18.0.1", 7010))
s.listen(64)
def reset(c):
    got = 0
    while got < 65536:
        d = c.recv(65536)
        if not d:
            break
        got += len(d)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()
held = []
while True:
    c, _ = s.accept()
    if sys.argv[1] == "reset":
        threading.Thread(target=reset, args=(c,), daemon=True).start()
    else:
        held.append(c)
)";

struct Target {
  const char* name;  // the target program's argument
  int uploads;
};

using Road = tolvan::test::TunnelProtocol;

void PrintTo(const Target& target, std::ostream* out) {
  *out << target.name;
}

class ResettingTargetsRoad : public ::testing::TestWithParam<std::tuple<Road, Target>> {
 protected:
  void SetUp() override {
    if (!tolvan::ssh::test::NodeSshd::available() || !tolvan::testbed::haveNetAdmin())
      GTEST_SKIP() << "needs root, sshd and /dev/net/tun";
    client_ = std::make_unique<NetNamespace>("rcli");
    node_ = std::make_unique<NetNamespace>("rnod");
    ASSERT_TRUE(client_->ok() && node_->ok());
    ASSERT_EQ(client_->veth("veth0", *node_, "veth1"), 0);
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "10.81.0.1/24", "dev", "veth0"},
             {"ip", "link", "set", "veth0", "up"},
             {"ip", "route", "add", "default", "via", "10.81.0.2"}})
      ASSERT_EQ(client_->run(cmd), 0);
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "198.18.0.1/32", "dev", "lo"},
             {"ip", "addr", "add", "10.81.0.2/24", "dev", "veth1"},
             {"ip", "link", "set", "veth1", "up"}})
      ASSERT_EQ(node_->run(cmd), 0);
    testNode_ = std::make_unique<tolvan::test::SignedNode>(
        ORVIX_NODE_PATH, *node_, "10.81.0.2",
        tolvan::test::SignedNode::Extras{.exec = ORVIX_NODE_PATH, .execArguments = {"--orvix2"}});
    library_ =
        std::make_unique<tolvan::runner::OrvixCoreLibrary>(fs::path(ORVIX_CORE_PATH).parent_path());
    std::string error;
    ASSERT_TRUE(library_->LoadOrvixCore(error)) << error;
    // An owned id is used once per process.
    static int runs = 0;
    char id[33];
    std::snprintf(id, sizeof id, "3c3c3c3c3c3c3c3c3c3c3c3c3c3c%04x", ++runs);
    operation_ = id;
    dir_ = fs::temp_directory_path() / ("reset-e2e-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "www");
  }
  void TearDown() override {
    if (library_ && library_->loaded()) reply(core().OrvixStopOwned(operation_.c_str()));
    testNode_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  const Road& road() const { return std::get<0>(GetParam()); }
  const Target& target() const { return std::get<1>(GetParam()); }
  const tolvan::runner::OrvixCoreExports& core() const { return library_->exports(); }
  std::string reply(char* text) const {
    std::string out = text ? text : "";
    core().OrvixFreeString(text);
    return out;
  }
  std::string diagnostics() const { return reply(core().OrvixDiagnostics()); }
  int curl(const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {"curl", "-s", "-f", "--noproxy", "*"};
    args.insert(args.end(), extra.begin(), extra.end());
    return client_->run(args);
  }
  void start() {
    const Road& road = this->road();
    const std::string features = road.features.empty() ? std::string()
                                                       : tunnel::testing::signedFeatures(
                                                             testNode_->root, "root-1",
                                                             tolvan::test::kDevice, road.features);
    std::string prepared, started;
    const std::string seed = testNode_->seedBase64();
    client_->enter([&] {
      prepared = reply(core().OrvixPrepareStart(operation_.c_str(), features.c_str(), 0));
      started = reply(core().OrvixStartPrepared(operation_.c_str(), testNode_->envelope.c_str(),
                                                seed.c_str(), testNode_->roots.c_str(), kAdapter));
    });
    ASSERT_EQ(prepared, "OK");
    ASSERT_EQ(started.rfind("OK carriers=", 0), 0u) << started << "\n"
                                                    << testNode_->sshd->log() << diagnostics();
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", kAdapter, "mtu", "1280", "up"},
             {"ip", "addr", "add", "10.203.0.2/24", "dev", kAdapter},
             {"ip", "route", "add", "198.18.0.0/15", "dev", kAdapter}})
      ASSERT_EQ(client_->run(cmd), 0);
    ASSERT_TRUE(tolvan::test::waitUntil([&] {
      return diagnostics().find(std::string("carrier ready, protocol ") + road.protocol) !=
             std::string::npos;
    })) << diagnostics();
  }
  // One upload from the client namespace: connects and writes until the
  // tunnel ends the flow or 15 s passed, as a client with a deadline does.
  void upload() const {
    int fd = -1;
    client_->enter([&] { fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    if (fd < 0) return;
    const auto until = std::chrono::steady_clock::now() + 15s;
    timeval limit{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7010);
    ::inet_pton(AF_INET, "198.18.0.1", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      // Short waits, so that the deadline is looked at while the flow stands.
      limit = {1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      const std::vector<char> block(1 << 20, 'u');
      while (std::chrono::steady_clock::now() < until) {
        const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0 && errno != EAGAIN) break;
      }
    }
    ::close(fd);
  }

  std::unique_ptr<NetNamespace> client_, node_;
  std::unique_ptr<tolvan::test::SignedNode> testNode_;
  std::unique_ptr<tolvan::runner::OrvixCoreLibrary> library_;
  fs::path dir_;
  std::string operation_;
};

TEST_P(ResettingTargetsRoad, AFreshRequestGetsThroughAfterUploadsTheTargetEnds) {
  const std::vector<char> page =
      tolvan::test::writeRandomFile(dir_ / "www" / "page.bin", 256 << 10);
  Background http(*node_, {"python3", "-m", "http.server", "8080", "--bind", "198.18.0.1",
                           "--directory", (dir_ / "www").string()});
  Background uploadTarget(*node_, {"python3", "-c", kTarget, target().name});
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string got = (dir_ / "got.bin").string();
  // The server needs a moment to listen.
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    return curl({"--max-time", "10", "-o", got, "http://198.18.0.1:8080/page.bin"}) == 0;
  })) << diagnostics();

  std::vector<std::thread> uploads;
  for (int i = 0; i < target().uploads; ++i) uploads.emplace_back([&] { upload(); });
  for (auto& t : uploads) t.join();

  fs::remove(got);
  EXPECT_EQ(curl({"--max-time", "10", "-o", got, "http://198.18.0.1:8080/page.bin"}), 0)
      << diagnostics() << reply(core().OrvixQualityMetrics()) << testNode_->sshd->nodeLog();
  EXPECT_TRUE(tolvan::test::readFile(got) == page) << "the body differs";
  ASSERT_EQ(reply(core().OrvixStopOwned(operation_.c_str())).rfind("OK", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ResettingTargetsRoad,
                         ::testing::Combine(::testing::ValuesIn(tolvan::test::kTunnelProtocols),
                                            // Sixteen flows the node cannot drain fill the
                                            // session's window whatever the timing.
                                            ::testing::Values(Target{"reset", 8},
                                                              Target{"stall", 16})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace orvix
