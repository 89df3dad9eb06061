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
#include <filesystem>
#include <ostream>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/node_bed.h"
#include "tests/support/wait_until.h"

namespace orvix {
namespace {

using namespace std::chrono_literals;
using tolvan::test::Background;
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

class ResettingTargetsRoad : public e2e::NodeBed,
                             public ::testing::WithParamInterface<std::tuple<Road, Target>> {
 protected:
  ResettingTargetsRoad()
      : NodeBed({.client = "rcli", .node = "rnod", .subnet = "10.81.0", .folder = "reset-e2e"}) {}
  void SetUp() override {
    NodeBed::SetUp();
    if (!ready()) return;
    startNode(orvix2Node());
    operation_ = freshOperation("3c3c3c3c3c3c3c3c3c3c3c3c3c3c");
  }

  const Road& road() const { return std::get<0>(GetParam()); }
  const Target& target() const { return std::get<1>(GetParam()); }
  int curl(const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {"curl", "-s", "-f", "--noproxy", "*"};
    args.insert(args.end(), extra.begin(), extra.end());
    return client_->run(args);
  }
  void start() { startRoad(this->road(), kAdapter); }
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
