// The Xray backend on in-memory networking: its configuration readers, the
// undo of a failed connect and the status poll that finds the engine gone.
// The road with a real adapter and real routes is in the namespace test.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "service/engines/bridge_log.h"
#include "service/engines/vpn_bridge.h"
#include "service/engines/xray_backend.h"
#include "tests/service/engines/bridge_call.h"

namespace tolvan::service {
namespace {

namespace fs = std::filesystem;
using channels::EncodableValue;
using channels::MethodChannel;
using channels::MethodResponse;

TEST(XrayConfigTest, ReadersFindServersAndTheSocksPortInTheRawText) {
  const std::string twoServers =
      R"({"outbounds":[{"settings":{"vnext":[{"address":"127.0.0.1"},{"address":"a.example"}]}},)"
      R"({"settings":{"servers":[{"address":"b.example"},{"address":"a.example"},)"
      R"({"address":""},{"address":"localhost"}]}}]})";
  EXPECT_EQ(ServerAddressFromConfig(twoServers), "a.example");
  EXPECT_EQ(AllServerAddressesFromConfig(twoServers),
            (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(ServerAddressFromConfig(R"({"address":"0.0.0.0"})"), "");
  // A key without its quoted value ends the scan.
  EXPECT_EQ(AllServerAddressesFromConfig(R"({"address":"x.example","address": 5})"),
            (std::vector<std::string>{"x.example"}));

  // The port may stand before the protocol, but only within a limited distance: 280 spaces between
  // them still match, 400 do not and give 0.
  const std::string near =
      std::string(R"({"port": 1090,)") + std::string(280, ' ') + R"("protocol":"socks"})";
  const std::string far =
      std::string(R"({"port": 1090,)") + std::string(400, ' ') + R"("protocol":"socks"})";
  struct Case {
    std::string config;
    int port;
  };
  // Zero means no usable SOCKS port. In the second case the http inbound's 8080 is passed over and
  // the line break and tab before 1082 are skipped; 70000 is above 65535, and a vless inbound is
  // no SOCKS one.
  for (const Case& c : std::vector<Case>{
           {R"({"inbounds":[{"protocol":"socks","port":1081}]})", 1081},
           {R"({"inbounds":[{"protocol":"http","port":8080},{"protocol":"socks","port":)"
            "\n\t 1082}]}",
            1082},
           {near, 1090},
           {far, 0},
           {R"({"inbounds":[{"protocol":"socks","port":70000}]})", 0},
           {R"({"inbounds":[{"protocol":"vless","port":443}]})", 0},
       }) {
    EXPECT_EQ(SocksPortFromConfig(c.config), c.port) << c.config;
  }
  // Not a number where the port goes: the connect ends as a worker failure.
  EXPECT_THROW(SocksPortFromConfig(R"({"protocol":"socks","port":"x"})"), std::exception);
  // The match is exact in letter case, so a caller has to pass the lower-case name.
  EXPECT_TRUE(IsXrayProtocol("socks5"));
  EXPECT_FALSE(IsXrayProtocol("VLESS"));
}

// Shell scripts take the place of xray and tun2socks, and routes live in memory, so a test can
// compare the whole route table before and after a call. A program that a test does not install
// with script() counts as missing.
class XrayBackendTest : public MemoryBridgeTest {
 protected:
  static EncodableValue connectArgs(const std::string& config) {
    return channels::EncodableMap{{EncodableValue("config"), EncodableValue(config)},
                                  {EncodableValue("protocol"), EncodableValue("vless")}};
  }
  void script(const std::string& name, const std::string& body) {
    const fs::path path = root_ / "vpn" / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  // Binds to port 0, which lets the kernel choose, and reads the choice back with getsockname. The
  // socket is closed before the return so that the script can bind the same port.
  static int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound =
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    if (!bound) throw std::runtime_error("no free loopback port");
    return ntohs(address.sin_port);
  }

  // Each IPv4 route as destination/length@interface.
  std::vector<std::string> routes() {
    std::vector<std::string> out;
    for (const auto& route : net_->routes(AF_INET).value) {
      out.push_back(std::to_string(route.destination[0]) + "/" +
                    std::to_string(route.prefixLength) + "@" +
                    std::to_string(route.interfaceIndex));
    }
    return out;
  }
};

// The configuration is written before the engine is looked for, so the file is there to check
// although the connect fails.
TEST_F(XrayBackendTest, WithoutTheEngineTheConnectFailsAndLeavesTheBridgeFree) {
  const auto response = call("connect", connectArgs(R"({"address":"203.0.113.5"})"));
  EXPECT_EQ(response.code, "MISSING_BINARY");
  EXPECT_EQ(response.message.value_or(""),
            "engine not installed: xray not found in " + (root_ / "vpn").string());
  EXPECT_EQ(bridge_->state, kDisconnected);
  EXPECT_TRUE(bridge_->activeProtocol.empty());
  // The configuration holds the server's credentials: root only.
  const auto config = root_ / "data" / "TolvanVPN" / "Xray" / "active_config.json";
  EXPECT_EQ(fs::status(config).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The service runs the engine as root: it refuses what the app's check
// refuses, before it writes or starts anything.
TEST_F(XrayBackendTest, DocumentsWithFilesControlPortsOrOpenInboundsAreRefused) {
  // An outbound that passes the check, so a refusal comes from the part put beside it.
  const std::string out = R"("outbounds":[{"protocol":"freedom"}])";
  // Each pair is a document and a piece of the message it must produce. An inbound without a
  // listen address is refused just like one on 0.0.0.0.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"log":{"access":"/etc/passwd"},)" + out + "}", "log.access"},
      {R"({"outbounds":[{"streamSettings":{"tlsSettings":{"certificates":[{"certificateFile":"/etc/shadow"}]}}}]})",
       "certificateFile"},
      {R"({"inbounds":[{"listen":"0.0.0.0","port":1080,"protocol":"socks"}],)" + out + "}",
       "listens beyond this computer"},
      {R"({"inbounds":[{"port":1080,"protocol":"socks"}],)" + out + "}",
       "listens beyond this computer"},
      {R"({"api":{"tag":"api"},)" + out + "}", "api is not allowed"},
      // Keys in another letter case, as the engine reads them.
      {R"({"Log":{"ACCESS":"/etc/passwd"},)" + out + "}", "log.access"},
      {R"({"inbounds":[{"listen":"127.0.0.1","Listen":"0.0.0.0","protocol":"socks"}],)" + out + "}",
       "the key Listen appears twice"},
      {"not json", "not JSON"},
  };
  for (const auto& [config, reason] : refused) {
    const auto response = call("connect", connectArgs(config));
    EXPECT_EQ(response.code, "INVALID_CONFIG") << config;
    EXPECT_NE(response.message.value_or("").find(reason), std::string::npos)
        << response.message.value_or("");
    // A document that passes does leave this file even without an engine, so its absence shows
    // that the refusal came before the write.
    EXPECT_FALSE(fs::exists(root_ / "data" / "TolvanVPN" / "Xray" / "active_config.json"))
        << config;
    EXPECT_EQ(bridge_->state, kDisconnected);
  }
  // A loopback SOCKS inbound and one outbound pass on to the engine.
  const auto response =
      call("connect",
           connectArgs(R"({"inbounds":[{"listen":"127.0.0.1","port":10808,"protocol":"socks"}],)" +
                       out + "}"));
  // No engine is installed here, so this code means the document got past the check.
  EXPECT_EQ(response.code, "MISSING_BINARY");
}

TEST_F(XrayBackendTest, AConfigurationThatCannotBeWrittenEndsTheConnectWithTheBridgeFree) {
  fs::create_directories(root_ / "data" / "TolvanVPN");
  // A plain file under the folder's name stops the write even for root, which permission bits
  // would not.
  std::ofstream(root_ / "data" / "TolvanVPN" / "Xray") << "a file where the folder goes";
  const auto response = call("connect", connectArgs(R"({"address":"203.0.113.5"})"));
  EXPECT_EQ(response.code, "CONFIG_WRITE_FAILED");
  EXPECT_EQ(bridge_->state, kDisconnected);
  EXPECT_TRUE(bridge_->activeProtocol.empty());
}

TEST_F(XrayBackendTest, ATun2socksThatEndsAtOnceFailsTheConnectAndUndoesEverything) {
  const int port = freePort();
  // Plays a running engine by accepting connections on the SOCKS port the configuration names,
  // which lets the connect go on to tun2socks. With exec, the process the bridge holds is socat
  // itself.
  script("xray", "exec socat TCP-LISTEN:" + std::to_string(port) +
                     ",bind=127.0.0.1,reuseaddr,fork SYSTEM:true");
  script("tun2socks", "exit 3");
  const std::string config = R"({"inbounds":[{"listen":"127.0.0.1","protocol":"socks","port":)" +
                             std::to_string(port) + R"(}],"address":"203.0.113.5"})";
  const auto response = call("connect", connectArgs(config));
  EXPECT_EQ(response.code, "LAUNCH_FAILED");
  EXPECT_EQ(response.message.value_or(""), "tun2socks exited prematurely (code 3)");
  EXPECT_EQ(bridge_->state, kDisconnected);
  EXPECT_TRUE(bridge_->activeProtocol.empty());
  // The engine was still running when tun2socks ended, so the undo has to stop it as well.
  EXPECT_FALSE(bridge_->engineProcess.valid());
  EXPECT_FALSE(bridge_->tun2socksProcess.valid());
  EXPECT_TRUE(net_->routes(AF_INET).value.empty());
  EXPECT_TRUE(net_->blackholes().empty());
  EXPECT_EQ(call("status").result, EncodableValue("disconnected"));
}

// The connected state is put together by hand, with no connect call: routes, IPv6 block, two
// processes and the state fields.
TEST_F(XrayBackendTest, AStatusPollThatFindsTun2socksDeadDeletesOnlyItsOwnRoutes) {
  using netcfg::Route;
  // Another VPN's capture routes on its own interface stay.
  net_->setInterface({3, "othervpn", true, true, 1400, false});
  // These two halves cover all of IPv4 and have the same destinations as the tunnel's own capture
  // routes, so a cleanup that went by destination alone would delete them too.
  ASSERT_EQ(AddRoute(*net_, 3, "0.0.0.0/1", "", 5), 0u);
  ASSERT_EQ(AddRoute(*net_, 3, "128.0.0.0/1", "", 5), 0u);
  // Taken after the other VPN's routes and before the bridge's, so equality later proves both that
  // the first stayed and that the second went.
  const auto before = routes();
  // Added through the bridge's own route list, unlike the two above, which is how the cleanup can
  // tell it apart.
  ASSERT_EQ(bridge_->nativeRoutes.Add(*net_, 2, "203.0.113.5/32", "192.0.2.1", 1), 0u);
  ASSERT_TRUE(BlockIPv6(*net_, bridge_->network, nullptr));
  // The poll only needs processes that are alive, so sleep serves for both the engine and
  // tun2socks.
  svc::SpawnOptions sleeper;
  sleeper.argv = {"/bin/sleep", "30"};
  int error = 0;
  bridge_->engineProcess = svc::Process::spawn(sleeper, error);
  bridge_->tun2socksProcess = svc::Process::spawn(sleeper, error);
  bridge_->state = kConnected;
  bridge_->activeProtocol = "vless";
  EXPECT_EQ(call("status").result, EncodableValue("connected"));

  // Without tun2socks the adapter is gone and traffic would leave beside it.
  ::kill(bridge_->tun2socksProcess.pid(), SIGKILL);
  // Waits for the exit, as a poll right after the signal could still find the process alive.
  ASSERT_TRUE(bridge_->tun2socksProcess.wait(std::chrono::seconds(5)));
  EXPECT_EQ(call("status").result, EncodableValue("disconnected"));
  EXPECT_EQ(routes(), before);
  EXPECT_TRUE(net_->blackholes().empty());
  // The engine's sleep was still alive, so it was the poll that stopped it.
  EXPECT_FALSE(bridge_->engineProcess.valid());
  // The poll has already undone everything; a disconnect after it finds nothing to do and still
  // succeeds.
  EXPECT_EQ(call("disconnect").result, EncodableValue(true));
  EXPECT_TRUE(bridge_->activeProtocol.empty());
}

}  // namespace
}  // namespace tolvan::service
