// The wstunnel path with a stand-in program that records its arguments.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/engines/wstunnel_path.h"
#include "tests/service/engines/bridge_call.h"

namespace tolvan::service {
namespace {

namespace fs = std::filesystem;
using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodResponse;

// Runs the bridge's wstunnel calls against a shell script put in the place of the real program. A
// test installs the script with program() before it calls connect(), then checks three things: the
// response code, the arguments the script wrote down, and what the bridge holds in its state and
// process fields.
class WstunnelPathTest : public MemoryBridgeTest {
 protected:
  MethodResponse connect(const std::string& config) {
    return call("wstunnelConnect",
                EncodableMap{{EncodableValue("config"), EncodableValue(config)}});
  }
  // A client that writes its arguments one a line, then runs `then`.
  void program(const std::string& then) {
    const fs::path path = root_ / "vpn" / "wstunnel";
    // printf repeats its format for each argument, which gives one a line. The redirect truncates
    // the file, so args() sees the latest run only.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (root_ / "args").string()
                        << "\n"
                        << then << "\n";
    // A file made by ofstream has no execute bit; without this the bridge could not start it.
    fs::permissions(path, fs::perms::owner_all);
  }
  // Gives an empty string when the program never ran, since the file is then missing.
  std::string args() {
    std::ifstream in(root_ / "args");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(WstunnelPathTest, WithoutTheProgramOnlyTheDnsFiltersOfAnotherTunnelAreClosed) {
  int error = 0;
  bridge_->dnsPolicyEngine = filters_->open(error);
  ASSERT_TRUE(bridge_->dnsPolicyEngine);
  // Set by hand to look like a live WireGuard tunnel, so that the checks below can tell closing
  // its filters from ending it.
  bridge_->state = kConnected;
  bridge_->activeProtocol = "wireguard";
  const auto response = connect(R"({"wsUrl":"ws://h","remoteUdpTarget":"a:1","localPort":1})");
  EXPECT_EQ(response.code, "MISSING_BINARY");
  EXPECT_EQ(filters_->openSessions(), 0);
  EXPECT_EQ(bridge_->state, kConnected);
  EXPECT_EQ(bridge_->activeProtocol, "wireguard");
  bridge_->state = kDisconnected;
  bridge_->activeProtocol.clear();
}

TEST_F(WstunnelPathTest, TheClientRunsWithItsLocalEndpointAndStopsOnDisconnect) {
  // exec puts sleep in the shell's own process, so stopping that process leaves no child behind.
  program("exec sleep 30");
  const std::string config =
      R"({"wsUrl":"wss://edge.example/udp","remoteUdpTarget":"10.0.0.1:51820","localPort": 51821})";
  ASSERT_EQ(connect(config).result, EncodableValue(true));
  EXPECT_EQ(args(),
            "client\n-L\nudp://127.0.0.1:51821:10.0.0.1:51820?timeout_sec=0\n"
            "wss://edge.example/udp\n");
  EXPECT_TRUE(bridge_->wstunnelProcess.running());
  // A running wstunnel does not count as a connected tunnel: only its process field shows it.
  EXPECT_EQ(bridge_->state, kDisconnected);
  EXPECT_TRUE(bridge_->activeProtocol.empty());
  EXPECT_EQ(call("wstunnelDisconnect").result, EncodableValue(true));
  EXPECT_FALSE(bridge_->wstunnelProcess.valid());
  // With nothing left to stop, a disconnect still succeeds.
  EXPECT_EQ(call("wstunnelDisconnect").result, EncodableValue(true));
}

TEST_F(WstunnelPathTest, BadConfigurationsAndAClientThatEndsAtOnceAreRefused) {
  program("exit 4");
  const std::string good = R"("wsUrl":"ws://edge.example","remoteUdpTarget":"10.0.0.1:53")";
  struct Case {
    std::string config;
    std::string code;
  };
  // Only the last case reaches the script and its exit 4. 70000 is a readable number above the
  // highest port, 65535, while 99999999999 does not fit in 32 bits and ends with another code.
  for (const Case& c : std::vector<Case>{
           {"{" + good + R"(,"localPort":"5000"})", "INVALID_CONFIG"},
           {"{" + good + R"(,"localPort":0})", "INVALID_CONFIG"},
           {"{" + good + R"(,"localPort":70000})", "INVALID_CONFIG"},
           {R"({"wsUrl":"--help","remoteUdpTarget":"10.0.0.1:53","localPort":5000})",
            "INVALID_CONFIG"},
           {R"({"wsUrl":"ws://edge.example","localPort":5000})", "INVALID_CONFIG"},
           {"{" + good + R"(,"localPort":99999999999})", "WORKER_FAILED"},
           {"{" + good + R"(,"localPort":5000})", "CONNECT_FAILED"},
       }) {
    EXPECT_EQ(connect(c.config).code, c.code) << c.config;
    EXPECT_FALSE(bridge_->wstunnelProcess.valid()) << c.config;
  }
}

}  // namespace
}  // namespace tolvan::service
