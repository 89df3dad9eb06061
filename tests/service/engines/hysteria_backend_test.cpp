// The hysteria2 backend on in-memory networking: the server host of the
// client YAML, the library loader with and without a library, the answers
// of the handshake, and the status and disconnect beside another engine.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include "service/engines/bridge_log.h"
#include "service/engines/hysteria_backend.h"
#include "service/engines/vpn_bridge.h"
#include "tests/service/engines/bridge_call.h"

namespace tolvan::service {
namespace {

namespace fs = std::filesystem;
using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodResponse;

TEST(HysteriaConfigTest, TheServerHostComesOnlyFromTheTopLevelKey) {
  struct Case {
    std::string yaml;
    std::string host;
  };
  for (const Case& c : std::vector<Case>{
           {"server: 203.0.113.7:443\nauth: x\n", "203.0.113.7"},
           {"auth: x\nserver:   node1  \r\n", "node1"},
           {"# server: decoy.example:1\nserver: real.example:443\n", "real.example"},
           {"tls:\n  server: nested.example:1\nserver: top.example:443", "top.example"},
           {"serverName: sni.example\nserver: top.example:443", "top.example"},
           {"server: \"quoted.example:443\" # the node\n", "quoted.example"},
           {"\xEF\xBB\xBFserver: node2\n", "node2"},
           {"obfs:\n  server: nested.example:1\n", ""},
           {"server:\n", ""},
       }) {
    EXPECT_EQ(ParseServerHost(c.yaml), c.host) << c.yaml;
  }
}

// Drives the backend through the bridge's method calls and watches it from two sides: the bridge's
// own state, and the counters of the library it loads.
class HysteriaBackendTest : public MemoryBridgeTest {
 protected:
  MethodResponse connect(const std::string& config) {
    return call("hysteriaConnect",
                EncodableMap{{EncodableValue("config"), EncodableValue(config)}});
  }
  // Puts a library into the vpn folder under its own name, and opens the
  // same file here to read the stand-in's counters.
  void install(const char* library) {
    // copy_file throws when the target exists, so a test can install one library at most.
    const fs::path path = root_ / "vpn" / kHysteriaLibrary;
    fs::copy_file(library, path);
    // dlopen maps a file once per process, so this handle and the backend's share the same
    // `running` and `stops`.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
  }
  // Needs an install() that succeeded, since the symbol is looked up in handle_.
  int stops() { return reinterpret_cast<int (*)()>(::dlsym(handle_, "FakeHysteriaStops"))(); }
  void expectFree() {
    EXPECT_EQ(bridge_->state, kDisconnected);
    EXPECT_TRUE(bridge_->activeProtocol.empty());
  }

  void* handle_ = nullptr;
};

TEST_F(HysteriaBackendTest, WithoutALibraryOrWithoutItsEntryPointsTheConnectFailsClearly) {
  auto response = connect("server: 203.0.113.7:443\n");
  EXPECT_EQ(response.code, "MISSING_BINARY");
  EXPECT_EQ(response.message.value_or(""),
            "engine not installed: libhysteria_core.so not found in " + (root_ / "vpn").string());
  expectFree();

  install(FAKE_HYSTERIA_PARTIAL);
  response = connect("server: 203.0.113.7:443\n");
  EXPECT_EQ(response.code, "MISSING_BINARY");
  EXPECT_EQ(response.message.value_or(""),
            "libhysteria_core.so is missing one or more expected exports");
  expectFree();
  // The incomplete library is still in place, so this answer shows that an empty configuration is
  // refused before the library matters.
  EXPECT_EQ(connect("").code, "INVALID_CONFIG");
}

TEST_F(HysteriaBackendTest, EveryFailedHandshakeStopsTheClientAndFreesTheBridge) {
  install(FAKE_HYSTERIA);
  struct Case {
    std::string answer;  // the first line of the configuration
    std::string code;
    std::string message;
  };
  const std::string vpn = (root_ / "vpn").string();
  // The counter lives in the library and is never reset, so the test counts from its present value
  // instead of zero.
  int expectedStops = stops();
  for (const Case& c : std::vector<Case>{
           {"#answer ERR auth rejected", "HANDSHAKE_FAILED", "auth rejected"},
           {"#answer bad", "HANDSHAKE_FAILED", "bad"},
           {"#answer", "HANDSHAKE_FAILED", ""},
           {"#answer OK 127.0.0.1:", "INTERNAL_ERROR", "Could not parse local SOCKS5 address"},
           {"#answer OK 127.0.0.1:0", "INTERNAL_ERROR", "Could not parse local SOCKS5 address"},
           {"#answer OK [::1]:1080", "MISSING_BINARY",
            "engine not installed: tun2socks not found in " + vpn},
       }) {
    const auto response = connect(c.answer + "\nserver: 203.0.113.7:443\n");
    EXPECT_EQ(response.code, c.code) << c.answer;
    EXPECT_EQ(response.message.value_or(""), c.message) << c.answer;
    // Exactly one stop per case, also after a null answer; a second one would throw off the cases
    // that follow as well.
    EXPECT_EQ(stops(), ++expectedStops) << c.answer;
    expectFree();
  }
}

TEST_F(HysteriaBackendTest, StatusAndDisconnectLeaveAnotherEngineAloneAndUndoTheirOwn) {
  install(FAKE_HYSTERIA);
  // A connect that reached tun2socks: the library is bound from here on.
  std::ofstream(root_ / "vpn" / "tun2socks") << "#!/bin/sh\nexit 1\n";
  // The temporary stream above is closed by now, so the script is complete and can be executed. It
  // exits with 1 at once, which makes the connect end in LAUNCH_FAILED.
  fs::permissions(root_ / "vpn" / "tun2socks", fs::perms::owner_all);
  EXPECT_EQ(connect("#answer OK 127.0.0.1:1080\n").code, "LAUNCH_FAILED");
  ASSERT_TRUE(bridge_->hysteria);

  svc::SpawnOptions sleeper;
  sleeper.argv = {"/bin/sleep", "30"};
  int error = 0;
  // A sleeping program plays the engine of an OpenVPN tunnel, so that a wrong disconnect would
  // show as an ended process.
  bridge_->engineProcess = svc::Process::spawn(sleeper, error);
  bridge_->state = kConnected;
  bridge_->activeProtocol = "openvpn";
  EXPECT_EQ(call("hysteriaStatus").result, EncodableValue("disconnected"));
  EXPECT_EQ(call("hysteriaDisconnect").result, EncodableValue(true));
  EXPECT_EQ(bridge_->state, kConnected);
  EXPECT_EQ(bridge_->activeProtocol, "openvpn");
  EXPECT_TRUE(bridge_->engineProcess.running()) << "another engine's program was ended";
  bridge_->engineProcess.kill();
  bridge_->engineProcess = svc::Process();

  // Its own tunnel whose client stopped: the next poll undoes its routes.
  ASSERT_EQ(bridge_->nativeRoutes.Add(*net_, 2, "203.0.113.7/32", "192.0.2.1", 1), 0u);
  // The state is still kConnected from above; with the protocol changed, the tunnel now counts as
  // the backend's own.
  bridge_->activeProtocol = "hysteria2";
  reinterpret_cast<void (*)(int)>(::dlsym(handle_, "FakeHysteriaSetRunning"))(1);
  EXPECT_EQ(call("hysteriaStatus").result, EncodableValue("connected"));
  reinterpret_cast<void (*)(int)>(::dlsym(handle_, "FakeHysteriaSetRunning"))(0);
  EXPECT_EQ(call("hysteriaStatus").result, EncodableValue("disconnected"));
  // No disconnect was called: the status poll alone removed the route and freed the bridge.
  EXPECT_TRUE(net_->routes(AF_INET).value.empty());
  expectFree();
}

}  // namespace
}  // namespace tolvan::service
