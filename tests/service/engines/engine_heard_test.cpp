// How recently an outside engine's peer was heard, from its counters read
// now and then: bytes that grew count as heard at the reading, a handshake
// at its own time; a peer that speaks only when spoken to is asked once it
// was silent past the ask time, and the ask stays open until it answers.
// Then the engines' own answers as the readers parse them.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "service/engines/engine_heard.h"
#include "service/engines/openvpn_management.h"
#include "service/engines/wireguard_tunnel.h"

namespace tolvan::service {
namespace {

using namespace std::chrono_literals;
using Clock = EngineHeard::Clock;

// Feeds hand-made readings and canned engine answers to the code behind the quality figures, and
// checks the numbers that come out. Observe keeps state between calls (the last byte count, the
// time last heard, an open ask), so readings go in by rising time after a Start, and a new Start
// wipes that state. The parser tests cover the step before it: WireGuard and OpenVPN text turned
// into counters and times, and wall-clock times turned into steady ones. Two tests use the real
// file system, one with a live socket whose peer never stops sending.
TEST(EngineHeard, ReadingsTellWhenThePeerLastSpokeAndWhenItWasAsked) {
  struct Step {
    std::chrono::milliseconds at;  // since the tunnel came up
    std::optional<std::chrono::milliseconds> handshake;
    std::uint64_t rx;
    std::optional<std::int64_t> heardMs;
    std::optional<std::int64_t> askedMs;
    bool ask;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const auto ms = [](std::int64_t v) { return std::optional<std::int64_t>(v); };
  const std::optional<std::int64_t> none;
  // Ages are differences from the step's time: in the first case 9000 - 400 = 8600 ms, still under
  // the 10 s ask time. In the fourth, 11000 - 400 = 10600 ms passes it, so an ask opens at 11000
  // and at 20000 is 9000 ms old. In the last case nothing was heard, so the start stands in for
  // the ask only: 10001 ms opens one, while the heard figure stays empty.
  const Case cases[] = {
      {"a handshake is heard at its own time",
       {{1000ms, 400ms, 148, ms(600), none, false}, {9000ms, 400ms, 148, ms(8600), none, false}}},
      {"bytes that grew are heard at the reading that sees them",
       {{1000ms, 400ms, 148, ms(600), none, false},
        {8000ms, 400ms, 500, ms(0), none, false},
        {9500ms, 400ms, 500, ms(1500), none, false}}},
      {"the first reading only sets the count", {{4000ms, std::nullopt, 900, none, none, false}}},
      {"silent past the ask time: asked once, the ask stays open",
       {{1000ms, 400ms, 148, ms(600), none, false},
        {11000ms, 400ms, 148, ms(10600), ms(0), true},
        {20000ms, 400ms, 148, ms(19600), ms(9000), true},
        {40000ms, 400ms, 148, ms(39600), ms(29000), true}}},
      {"an answer closes the ask",
       {{1000ms, 400ms, 148, ms(600), none, false},
        {12000ms, 400ms, 148, ms(11600), ms(0), true},
        {15000ms, 400ms, 180, ms(0), none, false}}},
      {"a new handshake closes it too",
       {{12000ms, std::nullopt, 0, none, ms(0), true},
        {14000ms, 13500ms, 0, ms(500), none, false}}},
      {"nothing heard since the start: asked once the start is old",
       {{5000ms, std::nullopt, 0, none, none, false},
        {10001ms, std::nullopt, 0, none, ms(0), true}}},
  };
  for (const Case& c : cases) {
    // A fresh object for each case, but one for all its steps: the byte count and the open ask
    // must carry over from step to step.
    EngineHeard heard;
    // An hour past the clock's epoch, so an age counted from the epoch instead of from the start
    // would be far off.
    const Clock::time_point up = Clock::time_point() + 1h;
    heard.Start(up);
    for (const Step& step : c.steps) {
      EngineHeard::Reading reading;
      // With no handshake in the step the field keeps its default, which stands for a peer that
      // has not completed one.
      if (step.handshake) reading.handshake = up + *step.handshake;
      reading.rxBytes = step.rx;
      const auto figures = heard.Observe(up + step.at, reading, 10s);
      EXPECT_EQ(figures.heardMs, step.heardMs) << c.name << " at " << step.at.count();
      EXPECT_EQ(figures.askedMs, step.askedMs) << c.name << " at " << step.at.count();
      EXPECT_EQ(figures.ask, step.ask) << c.name << " at " << step.at.count();
      EXPECT_EQ(figures.upMs, step.at.count()) << c.name;
    }
  }
}

TEST(EngineHeard, AnEngineNeverAskedAndANewTunnelForgetTheOldOnesWord) {
  EngineHeard heard;
  const Clock::time_point up = Clock::time_point() + 1h;
  heard.Start(up);
  // An ask time of zero means this engine is never asked, however long the silence: 90 s - 0.5 s =
  // 89500 ms below, and still no ask.
  heard.Observe(up + 1s, {up + 500ms, 10, 0}, 0ms);
  const auto silent = heard.Observe(up + 90s, {up + 500ms, 10, 0}, 0ms);
  EXPECT_FALSE(silent.ask);
  EXPECT_EQ(silent.askedMs, std::nullopt);
  EXPECT_EQ(silent.heardMs, 89'500);
  // A handshake of the tunnel before, and bytes counted before: not this one's.
  heard.Start(up + 100s);
  // The handshake lies before the new start and is moved up to it, giving 101 s - 100 s = 1000 ms.
  // The count rose from 10 to 4000, so a count kept from the old tunnel would look like fresh
  // bytes and give 0.
  const auto fresh = heard.Observe(up + 101s, {up + 500ms, 4000, 0}, 0ms);
  EXPECT_EQ(fresh.heardMs, 1000) << "a handshake before the start counts as the start";
  // The same reading again is no news, so the age simply grows by the second that passed.
  const auto same = heard.Observe(up + 102s, {up + 500ms, 4000, 0}, 0ms);
  EXPECT_EQ(same.heardMs, 2000);
}

TEST(EngineHeard, TheReplyCarriesTimingFiguresOnlyWithACadence) {
  EngineHeard::Figures figures;
  figures.upMs = 30000;
  figures.heardMs = 26000;
  figures.askedMs = 4000;
  figures.rxBytes = 10;
  figures.txBytes = 20;
  // Both replies are compared as parsed JSON, so the order of keys does not matter. `metrics` is a
  // string holding "{}", not an object.
  const auto timed = nlohmann::json::parse(EngineQualityReply("wireguard", figures, 10000));
  EXPECT_EQ(timed,
            nlohmann::json::parse(
                R"({"live":true,"metrics":"{}","engine":"wireguard","up_ms":30000,"heard_ms":26000,
                           "heard_every_ms":10000,"asked_ms":4000,"rx_bytes":10,"tx_bytes":20})"));
  // The figures still hold the times; the cadence of 0 alone keeps them out, while the byte counts
  // stay.
  const auto untimed = nlohmann::json::parse(EngineQualityReply("openvpn", figures, 0));
  EXPECT_EQ(untimed,
            nlohmann::json::parse(
                R"({"live":true,"metrics":"{}","engine":"openvpn","rx_bytes":10,"tx_bytes":20})"));
}

TEST(EngineHeard, WallClockTimesBecomeSteadyAges) {
  const auto steady = Clock::time_point() + 1h;
  const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'100));
  // Zero seconds and nanoseconds is how WireGuard reports a peer with no handshake yet, so it must
  // not turn into a very old time.
  EXPECT_EQ(SteadyFromWall(0, 0, steady, wall), std::nullopt);
  // 1700000100 - 1700000090.5 = 9.5 s before now, carried over to the steady clock.
  EXPECT_EQ(SteadyFromWall(1'700'000'090, 500'000'000, steady, wall), steady - 9500ms);
  // A handshake 100 s in the future, as after the wall clock was set back, counts as now, so an
  // age never goes negative.
  EXPECT_EQ(SteadyFromWall(1'700'000'200, 0, steady, wall), steady) << "ahead of the clock";
}

TEST(WireGuardFigures, TheGetAnswerGivesEachPeersHandshakeAndBytes) {
  const std::string answer =
      "private_key=e84a434e8025528aa827bf948ab185d24c759e875b0d99ac2c4321db3df85971\n"
      "listen_port=51820\n"
      "public_key=b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33\n"
      "endpoint=10.93.0.1:51820\n"
      "last_handshake_time_sec=1700000090\n"
      "last_handshake_time_nsec=250\n"
      "tx_bytes=38333\n"
      "rx_bytes=2224\n"
      "persistent_keepalive_interval=0\n"
      "allowed_ip=0.0.0.0/0\n"
      "public_key=58402e695ba1772b1cc9309755f043251ea77fdcf10fbe63989ceb7e19321376\n"
      "last_handshake_time_sec=0\n"
      "last_handshake_time_nsec=0\n"
      "rx_bytes=x12\n"
      "errno=0\n\n";
  // A `public_key` line opens a new peer and the lines after it belong to that peer. The sample
  // gives tx before rx for the first peer, so fields are found by key, not by position.
  const auto peers = ParseWgPeerFigures(answer);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].handshakeSec, 1'700'000'090);
  EXPECT_EQ(peers[0].handshakeNsec, 250);
  EXPECT_EQ(peers[0].rxBytes, 2224u);
  EXPECT_EQ(peers[0].txBytes, 38333u);
  EXPECT_EQ(peers[1].handshakeSec, 0);
  EXPECT_EQ(peers[1].rxBytes, 0u) << "a value that is no number";
  EXPECT_TRUE(ParseWgPeerFigures("listen_port=1\nrx_bytes=5\nerrno=0\n\n").empty())
      << "figures before any peer belong to none";
}

// An engine whose answer never ends is cut off at a bound, its bytes not kept.
TEST(WireGuardFigures, AnAnswerWithoutEndIsRefusedAtItsBound) {
  const std::filesystem::path socket = std::filesystem::temp_directory_path() /
                                       ("wg-endless-" + std::to_string(::getpid()) + ".sock");
  // bind fails on a path that already exists, so a socket left by a run with the same process id
  // has to go first.
  std::filesystem::remove(socket);
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The struct was zeroed and one byte is held back, so the path always ends in a null.
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening before the client connects lets the connection wait in the queue, even if the thread
  // has not reached accept yet.
  ASSERT_EQ(::listen(server, 1), 0);
  std::atomic<size_t> sent{0};
  std::thread engine([&] {
    const int fd = ::accept(server, nullptr, nullptr);
    const std::string line = "rx_bytes=1\n";
    // Whole lines with no blank one among them: a blank line is what ends a WireGuard answer, so
    // the reader never sees an end.
    std::string block;
    while (block.size() < 65536) block += line;
    while (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) sent += block.size();
    ::close(fd);
  });
  std::string answer, error;
  EXPECT_FALSE(WgUapiGet(socket, answer, error));
  EXPECT_NE(error.find("longer than"), std::string::npos) << error;
  EXPECT_TRUE(answer.empty());
  // The thread's loop stops only when send fails, which happens once the reader has closed its
  // side. MSG_NOSIGNAL makes that an error return instead of a SIGPIPE that would kill the test.
  engine.join();
  // Far above what the reader should take, because bytes waiting in the socket buffers count as
  // sent too.
  EXPECT_LT(sent.load(), size_t{64} << 20) << "read on without a bound";
  ::close(server);
  std::filesystem::remove(socket);
}

TEST(OpenVpnFigures, StateStatusAndThePushedPingAreReadAsTheEngineWritesThem) {
  OpenVpnFigures figures;
  // The greeting comes in the same read as the reply, so the parser has to pass over it and cope
  // with CRLF line ends.
  ParseOpenVpnState(
      ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n"
      "1700000000,CONNECTED,SUCCESS,10.67.0.2,10.93.0.1,1194,,\r\nEND\r\n",
      figures);
  EXPECT_EQ(figures.state, "CONNECTED");
  EXPECT_EQ(figures.stateSince, 1'700'000'000);
  ParseOpenVpnStatus(
      "OpenVPN STATISTICS\r\nUpdated,2023-11-14 22:13:20\r\nTUN/TAP read bytes,100\r\n"
      "TUN/TAP write bytes,200\r\nTCP/UDP read bytes,3000\r\nTCP/UDP write bytes,4000\r\n"
      "Auth read bytes,2500\r\nEND\r\n",
      figures);
  // The TCP/UDP counters are the ones taken, not the TUN/TAP pair above them, whose values 100 and
  // 200 would show a mix-up.
  EXPECT_EQ(figures.readBytes, 3000u);
  EXPECT_EQ(figures.writeBytes, 4000u);
  EXPECT_EQ(figures.authReadBytes, 2500u);

  struct Case {
    const char* log;
    int ping;
  };
  // `ping` must match as a whole option, since `ping-restart` begins with the same letters. The
  // last push wins (30 over 10), a ping outside a push does not count, and 0 means no ping was
  // pushed.
  const Case cases[] = {
      {"PUSH: Received control message: 'PUSH_REPLY,redirect-gateway def1,route-gateway "
       "10.67.0.1,topology subnet,ping 10,ping-restart 60,ifconfig 10.67.0.2 255.255.255.0'\n",
       10},
      {"PUSH: Received control message: 'PUSH_REPLY,ping 10,ping-restart 60'\n"
       "PUSH: Received control message: 'PUSH_REPLY,ping-restart 90,ping 30'\n",
       30},
      {"PUSH: Received control message: 'PUSH_REPLY,ping-restart 60,route 10.0.0.0'\n", 0},
      {"OPTIONS: ping 10 set by the profile\n", 0},
      {"PUSH: Received control message: 'PUSH_REPLY,ping 0'\n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(PushedPingSeconds(c.log), c.ping) << c.log;
}

TEST(OpenVpnFigures, TheManagementSocketLiesOnlyInAFolderOfTheServicesOwn) {
  const auto base =
      std::filesystem::temp_directory_path() / ("ovpn-mgmt-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base / "real");
  ::chmod((base / "real").c_str(), 0777);
  std::string error;
  // The call does more than build a path: it also narrows the folder's mode, from 0777 to 0700
  // here.
  const auto socket = OpenVpnManagementSocket(base / "real", error);
  ASSERT_FALSE(socket.empty()) << error;
  EXPECT_EQ(socket.parent_path(), base / "real");
  struct stat info {};
  ASSERT_EQ(::stat((base / "real").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "a folder anyone could enter was taken as it was";
  // The link's target has just been accepted and is now 0700, so the link itself is the only
  // ground left for a refusal.
  std::filesystem::create_directory_symlink(base / "real", base / "link");
  EXPECT_TRUE(OpenVpnManagementSocket(base / "link", error).empty()) << "a link was followed";
  EXPECT_FALSE(error.empty());
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace tolvan::service
