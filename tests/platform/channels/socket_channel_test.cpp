#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/channels/event_loop_messenger.h"
#include "platform/channels/method_channel.h"
#include "platform/channels/socket_channel_client.h"
#include "platform/channels/socket_channel_server.h"
#include "platform/channels/socket_frames.h"
#include "tests/support/qt_wait_until.h"
#include "tests/support/wait_until.h"

namespace tolvan::channels {
namespace {

using Kind = MethodResponse::Kind;

template <typename Pred>
bool loopUntil(Pred done) {
  QElapsedTimer timer;
  timer.start();
  // Asked once per turn: a done() may consume what it sees (a child's exit).
  while (!done()) {
    if (timer.elapsed() >= test::kEventDeadlineMs) return false;
    tolvan::test::waitForEvents(std::chrono::milliseconds(10));
  }
  return true;
}

ByteList framed(const Frame& frame) {
  ByteList out;
  appendFrame(frame, out);
  return out;
}

TEST(SocketFrames, CallFrameBytesAreTheCodecListBehindALittleEndianSize) {
  const ByteList bytes = framed(CallFrame{7, "c", ByteList{0xAA}});
  // [1, int64 7, "c", bytes{AA}]: list of 4, int32 1, int64 7, string "c", bytes 1.
  const ByteList expected = {22, 0, 0, 0, 11, 4, 3, 1, 0, 0,   0, 4, 7,
                             0,  0, 0, 0, 0,  0, 0, 6, 1, 'c', 7, 1, 0xAA};
  EXPECT_EQ(bytes, expected);
}

TEST(SocketFrames, EveryKindSurvivesAByteAtATime) {
  ByteList stream;
  appendFrame(CallFrame{1, "app.tolvanvpn/vpn", ByteList{1, 2, 3}}, stream);
  appendFrame(ReplyFrame{1, std::nullopt}, stream);
  appendFrame(ReplyFrame{2, ByteList{}}, stream);
  appendFrame(EventFrame{"events", ByteList{9}}, stream);
  FrameReader reader;
  std::vector<Frame> frames;
  for (uint8_t byte : stream) {
    reader.append(&byte, 1);
    while (auto frame = reader.next()) frames.push_back(std::move(*frame));
  }
  ASSERT_TRUE(reader.error().empty()) << reader.error();
  EXPECT_FALSE(reader.midFrame());
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(std::get<CallFrame>(frames[0]).channel, "app.tolvanvpn/vpn");
  EXPECT_EQ(std::get<CallFrame>(frames[0]).message, (ByteList{1, 2, 3}));
  EXPECT_FALSE(std::get<ReplyFrame>(frames[1]).reply.has_value());
  EXPECT_EQ(std::get<ReplyFrame>(frames[2]).reply, std::optional<ByteList>(ByteList{}));
  EXPECT_EQ(std::get<EventFrame>(frames[3]).message, ByteList{9});
}

// A socket's bytes come in bounded helpings: the rest waits for the next
// wake-up, and the end of the stream is told only once it was all read.
TEST(SocketFrames, ReadsASocketInBoundedHelpingsUntilItsEnd) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  ByteList stream;
  for (int64_t id = 0; id < 10; ++id)
    appendFrame(EventFrame{"e", ByteList(300, uint8_t(id))}, stream);
  ASSERT_EQ(::send(fds[1], stream.data(), stream.size(), 0), ssize_t(stream.size()));
  FrameReader reader;
  std::vector<Frame> frames;
  int helpings = 0;
  while (frames.size() < 10 && helpings < 20) {
    EXPECT_FALSE(readIntoFrames(fds[0], reader, 1000)) << "the peer is still there";
    ++helpings;
    size_t got = 0;
    while (auto frame = reader.next()) {
      frames.push_back(std::move(*frame));
      ++got;
    }
    EXPECT_LE(got, 4u) << "a helping of 1000 bytes holds at most three frames and a rest";
  }
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_GE(helpings, 4);
  EXPECT_EQ(std::get<EventFrame>(frames[9]).message, ByteList(300, 9));
  EXPECT_FALSE(readIntoFrames(fds[0], reader, 1000)) << "nothing to read is no end";
  ::close(fds[1]);
  EXPECT_TRUE(readIntoFrames(fds[0], reader, 1000));
  EXPECT_FALSE(reader.midFrame());
  ::close(fds[0]);
}

TEST(SocketFrames, RefusesWhatIsNoFrame) {
  auto body = [](const EncodableValue& value) {
    ByteList encoded = StandardCodec::encode(value);
    ByteList out = {static_cast<uint8_t>(encoded.size()), 0, 0, 0};
    out.insert(out.end(), encoded.begin(), encoded.end());
    return out;
  };
  const struct {
    const char* name;
    ByteList bytes;
  } cases[] = {
      {"over the cap", {0x01, 0x00, 0x00, 0x01}},
      {"not the codec", {2, 0, 0, 0, 0x09, 0x05}},
      {"no list", body(EncodableValue("x"))},
      {"unknown kind", body(EncodableList{int32_t{4}, int64_t{1}})},
      {"call with an int32 id", body(EncodableList{int32_t{1}, int32_t{1}, "c", ByteList{}})},
      {"call missing its message", body(EncodableList{int32_t{1}, int64_t{1}, "c"})},
      {"reply with a string", body(EncodableList{int32_t{2}, int64_t{1}, "x"})},
      {"event with a long tail", body(EncodableList{int32_t{3}, "c", ByteList{}, 1})},
  };
  for (const auto& c : cases) {
    FrameReader reader(1u << 20);
    reader.append(c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(reader.next().has_value()) << c.name;
    EXPECT_FALSE(reader.error().empty()) << c.name;
    // Nothing more is read from a stream once it was refused.
    const ByteList good = framed(EventFrame{"c", {}});
    reader.append(good.data(), good.size());
    EXPECT_FALSE(reader.next().has_value()) << c.name;
  }
}

// The head of a frame is judged as it arrives: a body that cannot be a
// frame (a list of nulls, a channel name longer than any) is refused before
// its bulk is sent, and one of the right shape waits for the rest.
TEST(SocketFrames, AFrameOfTheWrongShapeIsRefusedFromItsHead) {
  const ByteList call = framed(CallFrame{3, "c", ByteList(100'000, 0)});
  const uint8_t big[] = {0x00, 0x00, 0x10, 0x00};  // a body of 1 MiB
  auto headed = [&](ByteList head) {
    head.insert(head.begin(), std::begin(big), std::end(big));
    return head;
  };
  const struct {
    const char* name;
    ByteList bytes;
    bool refused;
  } cases[] = {
      {"a list of nulls", headed({11, 0x80, 0x80, 0x40, 0, 0, 0, 0, 0, 0}), true},
      {"a kind that is no int32", headed({11, 4, 4, 1, 0, 0, 0, 0, 0, 0, 0}), true},
      {"a call of three fields", headed({11, 3, 3, 1, 0, 0, 0}), true},
      {"a channel name of 300 bytes",
       headed({11, 4, 3, 1, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0, 6, 0xac, 0x02}), true},
      {"a message shorter than its body", ByteList(call.begin(), call.begin() + 30), false},
  };
  for (const auto& c : cases) {
    FrameReader reader;
    reader.append(c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(reader.next().has_value()) << c.name;
    EXPECT_EQ(!reader.error().empty(), c.refused) << c.name << ": " << reader.error();
  }
  // The sound one completes.
  FrameReader reader;
  reader.append(call.data(), 30);
  EXPECT_FALSE(reader.next().has_value());
  reader.append(call.data() + 30, call.size() - 30);
  auto frame = reader.next();
  ASSERT_TRUE(frame.has_value()) << reader.error();
  EXPECT_EQ(std::get<CallFrame>(*frame).message.size(), 100'000u);
}

// A raw peer that speaks to the server as a hostile window might.
int rawConnect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server closed `fd` (EOF), asked while the loop runs.
bool closedByServer(int fd) {
  return loopUntil([&] {
    // What it was sent before is read past.
    static uint8_t bytes[1 << 16];
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  });
}

class SocketChannelTest : public ::testing::Test {
 protected:
  static constexpr const char* kChannel = "app.tolvanvpn/vpn";

  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("tolvan-socket-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    path_ = (folder_ / "service.sock").string();
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  void listen(SocketChannelServer& server) {
    std::string error;
    ASSERT_TRUE(server.listen(path_, 0666, error)) << error;
  }

  static void serveEcho(SocketChannelServer& server, std::vector<SocketPeer>* callers = nullptr) {
    MethodChannel(server, kChannel)
        .setMethodCallHandler(
            [callers](const MethodCall& call, std::unique_ptr<MethodResult> result) {
              if (callers) callers->push_back(SocketChannelServer::currentCaller().value());
              if (call.method == "later") {
                std::thread([result = std::move(result)] {
                  result->success("from a worker");
                }).detach();
                return;
              }
              if (call.method == "hold") return held.push_back(std::move(result));
              result->success(call.arguments);
            });
  }

  static MethodResponse call(SocketChannelClient& client, const std::string& channel,
                             const std::string& method, const EncodableValue& args = {}) {
    std::optional<MethodResponse> response;
    MethodChannel(client, channel).invokeMethod(method, args, [&](MethodResponse r) {
      response = std::move(r);
    });
    EXPECT_FALSE(response.has_value()) << "a reply must never arrive inside send";
    EXPECT_TRUE(loopUntil([&] { return response.has_value(); }));
    return response.value_or(MethodResponse{});
  }

  static inline std::vector<std::unique_ptr<MethodResult>> held;
  std::filesystem::path folder_;
  std::string path_;
  EventLoopMessenger local_;
};

TEST_F(SocketChannelTest, ForwardsItsChannelsAndKeepsTheOthersLocal) {
  SocketChannelServer server;
  listen(server);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  std::vector<SocketPeer> callers;
  serveEcho(server, &callers);
  MethodChannel(local_, "app.tolvanvpn/artifact_export")
      .setMethodCallHandler(
          [](const MethodCall&, std::unique_ptr<MethodResult> r) { r->success("local"); });

  SocketChannelClient client(path_, {kChannel, "app.tolvanvpn/orvix"}, local_);
  ASSERT_TRUE(client.connected());
  const EncodableValue args = EncodableMap{{"config", "remote 10.0.0.1"}, {"seed", ByteList{1, 2}}};
  auto echo = call(client, kChannel, "start", args);
  EXPECT_EQ(echo.kind, Kind::success);
  EXPECT_EQ(echo.result, args);
  EXPECT_EQ(call(client, kChannel, "later").result, EncodableValue("from a worker"));
  // Served by the socket's server, which has no handler for it.
  EXPECT_EQ(call(client, "app.tolvanvpn/orvix", "x").kind, Kind::missingPlugin);
  EXPECT_EQ(call(client, "app.tolvanvpn/artifact_export", "x").result, EncodableValue("local"));

  ASSERT_EQ(callers.size(), 2u);
  EXPECT_EQ(callers[0].uid, ::getuid());
  EXPECT_EQ(callers[0].pid, ::getpid());
  EXPECT_EQ(callers[0].connection, callers[1].connection);
  EXPECT_FALSE(SocketChannelServer::currentCaller().has_value());
}

TEST_F(SocketChannelTest, ManyCallsInFlightEachGetTheirOwnReply) {
  SocketChannelServer server;
  listen(server);
  serveEcho(server);
  SocketChannelClient client(path_, {kChannel}, local_);
  // Large arguments make the frames cross many reads and writes.
  const std::string big(300 * 1024, 'x');
  std::map<int, EncodableValue> replies;
  for (int i = 0; i < 40; ++i) {
    MethodChannel(client, kChannel)
        .invokeMethod("echo", EncodableList{i, big},
                      [&replies, i](MethodResponse r) { replies[i] = r.result; });
  }
  ASSERT_TRUE(loopUntil([&] { return replies.size() == 40; }));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(replies[i], EncodableValue(EncodableList{i, big})) << i;
}

TEST_F(SocketChannelTest, EventsReachTheHandlerOfTheirChannel) {
  SocketChannelServer server;
  listen(server);
  SocketChannelClient client(path_, {kChannel}, local_);
  ASSERT_TRUE(loopUntil([&] { return server.connectionCount() == 1; }));
  std::vector<ByteList> events;
  client.setMessageHandler(
      kChannel, [&](ByteList message, BinaryReply) { events.push_back(std::move(message)); });
  server.send(kChannel, ByteList{4, 2}, {});
  server.send("app.tolvanvpn/unheard", ByteList{1}, {});
  server.send(kChannel, ByteList{4, 3}, {});
  ASSERT_TRUE(loopUntil([&] { return events.size() == 2; }));
  EXPECT_EQ(events[0], (ByteList{4, 2}));
  EXPECT_EQ(events[1], (ByteList{4, 3}));
}

TEST_F(SocketChannelTest, AHostilePeerIsCutOffAndTheOthersAreServedOn) {
  SocketChannelServer server;
  listen(server);
  std::vector<SocketPeer> callers;
  serveEcho(server, &callers);
  std::vector<SocketPeer> gone;
  server.setDisconnectHandler([&](const SocketPeer& peer) { gone.push_back(peer); });
  SocketChannelClient good(path_, {kChannel}, local_);

  const ByteList callBytes = framed(
      CallFrame{1, kChannel, StandardMethodCodec::encodeMethodCall({"echo", EncodableValue(1)})});
  const struct {
    const char* name;
    ByteList bytes;
    bool thenClose;
  } cases[] = {
      {"oversized frame", {0xFF, 0xFF, 0xFF, 0x7F, 0, 0}, false},
      {"garbage", {5, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, false},
      {"a frame only the service sends", framed(ReplyFrame{1, ByteList{}}), false},
      {"half a frame, then close", ByteList(callBytes.begin(), callBytes.begin() + 9), true},
  };
  for (const auto& c : cases) {
    const size_t goneBefore = gone.size();
    const int fd = rawConnect(path_);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()))
        << c.name;
    if (c.thenClose) {
      ::close(fd);
    } else {
      const bool closed = closedByServer(fd);
      ::close(fd);
      // Each case waits its deadline out otherwise: one is enough to tell.
      ASSERT_TRUE(closed) << c.name;
    }
    ASSERT_TRUE(loopUntil([&] { return gone.size() == goneBefore + 1; })) << c.name;
    EXPECT_EQ(gone.back().uid, ::getuid()) << c.name;
    EXPECT_EQ(call(good, kChannel, "echo", c.name).result, EncodableValue(c.name)) << c.name;
  }
  // None of the hostile peers reached the handler.
  EXPECT_EQ(callers.size(), std::size(cases));
  EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(SocketChannelTest, TheKernelNamesAnotherUidAsTheCaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another uid";
  SocketChannelServer server;
  listen(server);
  std::vector<SocketPeer> callers;
  serveEcho(server, &callers);
  const ByteList callBytes = framed(
      CallFrame{1, kChannel, StandardMethodCodec::encodeMethodCall({"echo", EncodableValue(5)})});
  constexpr uid_t kNobody = 65534;
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls here: the child shares the parent's Qt state.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    // Gone with the test however it ends (set after the change of user, which clears it).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = rawConnect(path_);
    if (fd < 0) ::_exit(3);
    if (::send(fd, callBytes.data(), callBytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(callBytes.size()))
      ::_exit(4);
    uint8_t reply[256];
    ::_exit(::recv(fd, reply, sizeof reply, 0) > 0 ? 0 : 5);
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(loopUntil([&] { return callers.size() == 1; }));
  int status = 0;
  ASSERT_TRUE(loopUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(callers[0].uid, kNobody);
  EXPECT_EQ(callers[0].gid, kNobody);
  EXPECT_EQ(callers[0].pid, child);
}

TEST_F(SocketChannelTest, WithoutTheServiceCallsFailClearlyAndItIsFoundWhenItComes) {
  SocketChannelClient client(path_, {kChannel}, local_, std::chrono::milliseconds(20));
  std::vector<bool> changes;
  client.setConnectionListener([&](bool up) { changes.push_back(up); });
  EXPECT_FALSE(client.connected());
  auto refused = call(client, kChannel, "start");
  EXPECT_EQ(refused.kind, Kind::error);
  EXPECT_EQ(refused.code, kServiceUnavailableCode);
  EXPECT_EQ(refused.message, std::optional<std::string>(kServiceUnavailableMessage));

  auto server = std::make_unique<SocketChannelServer>();
  listen(*server);
  serveEcho(*server);
  ASSERT_TRUE(loopUntil([&] { return client.connected(); }));
  EXPECT_EQ(call(client, kChannel, "echo", 1).result, EncodableValue(1));

  // The service goes while a call waits for it.
  std::optional<MethodResponse> waiting;
  MethodChannel(client, kChannel).invokeMethod("hold", {}, [&](MethodResponse r) {
    waiting = std::move(r);
  });
  ASSERT_TRUE(loopUntil([&] { return held.size() == 1; }));
  server.reset();
  ASSERT_TRUE(loopUntil([&] { return waiting.has_value(); }));
  EXPECT_EQ(waiting->code, kServiceUnavailableCode);
  EXPECT_FALSE(client.connected());
  // The result outlived its server: its answer goes nowhere.
  held.front()->success("late");
  held.clear();

  server = std::make_unique<SocketChannelServer>();
  listen(*server);
  serveEcho(*server);
  ASSERT_TRUE(loopUntil([&] { return client.connected(); }));
  EXPECT_EQ(call(client, kChannel, "echo", 2).result, EncodableValue(2));
  EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
}

// A window that ended its work keeps its client for the app's last calls:
// they must not open a new connection to the service.
TEST_F(SocketChannelTest, AFinishedClientAnswersLaterCallsWithoutConnectingAgain) {
  SocketChannelServer server;
  listen(server);
  std::vector<SocketPeer> callers;
  serveEcho(server, &callers);
  SocketChannelClient client(path_, {kChannel}, local_, std::chrono::milliseconds(20));
  EXPECT_EQ(call(client, kChannel, "echo", 1).result, EncodableValue(1));
  // The service here shares this thread, so it cannot confirm within the finish.
  (void)client.finish(std::chrono::milliseconds(0));
  EXPECT_FALSE(client.connected());
  const MethodResponse late = call(client, kChannel, "echo", 2);
  EXPECT_EQ(late.kind, Kind::error);
  EXPECT_EQ(late.code, kServiceUnavailableCode);
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(callers.size(), 1u);
}

// A process of `uid` that connects and stays until killed; false when the
// server closed its connection at once (it never reads anything else).
pid_t connectAs(uid_t uid, const std::string& path, int& closed) {
  int report[2];
  if (::pipe(report) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    // Gone with the test however it ends (set after the change of user, which clears it).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = rawConnect(path);
    if (fd < 0) ::_exit(3);
    uint8_t byte;
    // Blocks until the server closes it: then it says so.
    (void)::recv(fd, &byte, 1, 0);
    (void)::write(report[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(report[1]);
  closed = report[0];
  return child;
}

bool reported(int fd) {
  return loopUntil([&] {
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, 0) == 1;
  });
}

// Each user has a share of the connections, and all users together a cap.
TEST_F(SocketChannelTest, EachUserHasItsShareOfConnections) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become other uids";
  SocketChannelServer::Limits limits;
  limits.connectionsPerUser = 2;
  limits.connections = 3;
  SocketChannelServer server(limits);
  listen(server);
  serveEcho(server);
  std::filesystem::permissions(folder_, std::filesystem::perms::all);
  constexpr uid_t kFirst = 61101, kSecond = 61102;
  struct Peer {
    pid_t pid;
    int closed;
  };
  std::vector<Peer> peers;
  auto add = [&](uid_t uid) {
    Peer p{};
    p.pid = connectAs(uid, path_, p.closed);
    peers.push_back(p);
    return p;
  };
  add(kFirst);
  add(kFirst);
  ASSERT_TRUE(loopUntil([&] { return server.connectionsOf(kFirst) == 2; }));
  EXPECT_TRUE(reported(add(kFirst).closed)) << "a third of one user is refused";
  add(kSecond);
  ASSERT_TRUE(loopUntil([&] { return server.connectionsOf(kSecond) == 1; }));
  EXPECT_TRUE(reported(add(kSecond).closed)) << "over the cap of all users";
  EXPECT_EQ(server.connectionCount(), 3u);
  // One goes: another user's place is free again.
  ::kill(peers[0].pid, SIGKILL);
  ASSERT_TRUE(loopUntil([&] { return server.connectionCount() == 2; }));
  add(kSecond);
  EXPECT_TRUE(loopUntil([&] { return server.connectionsOf(kSecond) == 2; }));
  for (const Peer& p : peers) {
    ::kill(p.pid, SIGKILL);
    ::waitpid(p.pid, nullptr, 0);
    ::close(p.closed);
  }
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Out of descriptors, the server stops accepting (it does not spin on the
// waiting peers) and takes the next one once a connection of its own closes.
TEST_F(SocketChannelTest, ADescriptorShortageWaitsForAConnectionToClose) {
  SocketChannelServer::Limits limits;
  limits.acceptPause = std::chrono::minutes(10);
  SocketChannelServer server(limits);
  listen(server);
  serveEcho(server);
  std::vector<int> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(rawConnect(path_));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Room for exactly one more descriptor.
  const int spare = ::dup(0);
  ASSERT_GE(spare, 0);
  rlimit low = old;
  low.rlim_cur = rlim_t(spare) + 1;
  ::close(spare);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_TRUE(loopUntil([&] { return server.connectionCount() == 1; }));
  const double before = cpuSeconds();
  QElapsedTimer wall;
  wall.start();
  while (wall.elapsed() < 1000) tolvan::test::waitForEvents(std::chrono::milliseconds(50));
  const double spent = cpuSeconds() - before;
  EXPECT_EQ(server.connectionCount(), 1u);
  EXPECT_LT(spent, 0.3) << "the loop spun on the listening socket";
  // The first peer's end frees its descriptor: the next one is taken and served.
  ::close(peers[0]);
  const ByteList echo = framed(
      CallFrame{9, kChannel, StandardMethodCodec::encodeMethodCall({"echo", EncodableValue(9)})});
  ASSERT_EQ(::send(peers[1], echo.data(), echo.size(), MSG_NOSIGNAL), ssize_t(echo.size()));
  ::fcntl(peers[1], F_SETFL, O_NONBLOCK);
  FrameReader replies;
  std::optional<Frame> reply;
  EXPECT_TRUE(loopUntil([&] {
    readIntoFrames(peers[1], replies);
    reply = replies.next();
    return reply.has_value();
  }));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ::close(peers[1]);
  EXPECT_TRUE(loopUntil([&] { return server.connectionCount() == 2; }));
  for (size_t i = 2; i < peers.size(); ++i) ::close(peers[i]);
}

// A frame begun must end within its deadline, and a peer that says nothing
// for the idle deadline is closed, unless it waits for an answer.
TEST_F(SocketChannelTest, AnUnfinishedFrameOrASilentPeerIsClosed) {
  SocketChannelServer::Limits limits;
  limits.frameDeadline = std::chrono::milliseconds(300);
  limits.idleDeadline = std::chrono::milliseconds(600);
  SocketChannelServer server(limits);
  listen(server);
  serveEcho(server);
  const ByteList hold = framed(
      CallFrame{1, kChannel, StandardMethodCodec::encodeMethodCall({"hold", EncodableValue()})});
  const int waiting = rawConnect(path_);
  ASSERT_EQ(::send(waiting, hold.data(), hold.size(), MSG_NOSIGNAL), ssize_t(hold.size()));
  ASSERT_TRUE(loopUntil([&] { return held.size() == 1; }));
  const int half = rawConnect(path_);
  ASSERT_EQ(::send(half, hold.data(), hold.size() - 2, MSG_NOSIGNAL), ssize_t(hold.size() - 2));
  const int silent = rawConnect(path_);
  QElapsedTimer since;
  since.start();
  EXPECT_TRUE(closedByServer(half));
  EXPECT_TRUE(closedByServer(silent));
  EXPECT_GE(since.elapsed(), 500) << "closed before its idle deadline";
  uint8_t byte;
  EXPECT_EQ(::recv(waiting, &byte, 1, MSG_DONTWAIT), -1) << "a peer that waits is not idle";
  EXPECT_EQ(errno, EAGAIN);
  held.front()->success(true);
  held.clear();
  EXPECT_TRUE(closedByServer(waiting)) << "idle once answered";
  for (int fd : {waiting, half, silent}) ::close(fd);
}

// Sends `bytes` one at a time, `gap` apart, while the server's loop runs,
// until the server closes the connection: how many went before it did, and
// when it did, from the first byte on (-1: it never did).
struct Trickled {
  size_t sent = 0;
  qint64 closedAfterMs = -1;
};
Trickled trickle(int fd, const ByteList& bytes, std::chrono::milliseconds gap) {
  Trickled out;
  QElapsedTimer since;
  since.start();
  const auto closed = [&] {
    uint8_t byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  };
  while (out.sent < bytes.size()) {
    if (since.elapsed() >= qint64(out.sent) * gap.count()) {
      if (::send(fd, &bytes[out.sent], 1, MSG_NOSIGNAL) != 1) {
        out.closedAfterMs = since.elapsed();
        return out;
      }
      ++out.sent;
    }
    tolvan::test::waitForEvents(std::chrono::milliseconds(5));
    if (closed()) {
      out.closedAfterMs = since.elapsed();
      return out;
    }
  }
  return out;
}

// A frame's deadline runs from its first byte to its last, however slowly
// the bytes between come: one that takes longer is cut at the deadline, and
// one that ends within it is served, also after a silence longer than the
// deadline before its first byte.
TEST_F(SocketChannelTest, AFrameSentAByteAtATimeIsCutAtItsDeadline) {
  SocketChannelServer::Limits limits;
  limits.frameDeadline = std::chrono::milliseconds(1000);
  SocketChannelServer server(limits);
  listen(server);
  serveEcho(server);
  const ByteList echo = framed(
      CallFrame{3, kChannel, StandardMethodCodec::encodeMethodCall({"echo", EncodableValue(3)})});
  ASSERT_GE(echo.size(), 30u) << "a frame that takes 3 s at 100 ms a byte";

  const int slow = rawConnect(path_);
  const Trickled cut = trickle(slow, echo, std::chrono::milliseconds(100));
  EXPECT_LT(cut.sent, echo.size()) << "the slow frame was taken whole";
  // Qt's coarse timers may fire up to 5 % early.
  EXPECT_GE(cut.closedAfterMs, 900) << "cut before its deadline";
  EXPECT_LT(cut.closedAfterMs, 2000) << "cut long after its deadline";
  ::close(slow);

  const int quick = rawConnect(path_);
  ASSERT_TRUE(loopUntil([&] { return server.connectionCount() == 1; }));
  QElapsedTimer silent;
  silent.start();
  while (silent.elapsed() < 1500) tolvan::test::waitForEvents(std::chrono::milliseconds(50));
  const Trickled served = trickle(quick, echo, std::chrono::milliseconds(5));
  EXPECT_EQ(served.sent, echo.size());
  EXPECT_EQ(served.closedAfterMs, -1) << "a frame within its deadline was cut";
  ::fcntl(quick, F_SETFL, O_NONBLOCK);
  FrameReader replies;
  std::optional<Frame> reply;
  EXPECT_TRUE(loopUntil([&] {
    readIntoFrames(quick, replies);
    reply = replies.next();
    return reply.has_value();
  }));
  ASSERT_TRUE(reply && std::holds_alternative<ReplyFrame>(*reply));
  EXPECT_EQ(std::get<ReplyFrame>(*reply).id, 3);
  ::close(quick);
}

// A window's client pings while it has nothing to ask, so the server never
// takes it for idle (its tunnel would end with its last connection).
TEST_F(SocketChannelTest, AWindowThatHasNothingToAskStaysConnected) {
  SocketChannelServer::Limits limits;
  limits.idleDeadline = std::chrono::milliseconds(300);
  SocketChannelServer server(limits);
  listen(server);
  serveEcho(server);
  SocketChannelClient quiet(path_, {kChannel}, local_, std::chrono::seconds(1),
                            std::chrono::milliseconds(100));
  ASSERT_TRUE(loopUntil([&] { return server.connectionCount() == 1; }));
  const int silent = rawConnect(path_);
  EXPECT_TRUE(closedByServer(silent)) << "a peer that says nothing is closed";
  // Several idle deadlines later, the pinging client is still served.
  QElapsedTimer since;
  since.start();
  while (since.elapsed() < 1500) tolvan::test::waitForEvents(std::chrono::milliseconds(20));
  EXPECT_TRUE(quiet.connected());
  EXPECT_EQ(call(quiet, kChannel, "echo", 4).result, EncodableValue(4));
  ::close(silent);
}

// One user's connections share a budget of bytes held each way: a peer
// that sends frames it never finishes, or never reads its replies, is cut
// off past it, and a frame larger than the budget is refused from its size.
TEST_F(SocketChannelTest, EachUserHasABudgetOfBufferedBytes) {
  SocketChannelServer::Limits limits;
  limits.userBudgetBytes = 256u << 10;
  SocketChannelServer server(limits);
  listen(server);
  serveEcho(server);
  SocketChannelClient good(path_, {kChannel}, local_);
  ASSERT_EQ(call(good, kChannel, "echo", 1).result, EncodableValue(1));

  const ByteList big = framed(CallFrame{
      1, kChannel, StandardMethodCodec::encodeMethodCall({"echo", ByteList(200u << 10, 7)})});
  const int first = rawConnect(path_), second = rawConnect(path_);
  ASSERT_EQ(::send(first, big.data(), 150u << 10, MSG_NOSIGNAL), ssize_t(150u << 10));
  ASSERT_TRUE(loopUntil([&] { return server.connectionCount() == 3; }));
  EXPECT_EQ(call(good, kChannel, "echo", 2).result, EncodableValue(2));
  ASSERT_EQ(::send(second, big.data(), 150u << 10, MSG_NOSIGNAL), ssize_t(150u << 10));
  EXPECT_TRUE(closedByServer(second)) << "the user's second unfinished frame overdraws it";
  ::send(first, big.data() + (150u << 10), big.size() - (150u << 10), MSG_NOSIGNAL);
  ::fcntl(first, F_SETFL, O_NONBLOCK);
  FrameReader replies;
  EXPECT_TRUE(loopUntil([&] {
    readIntoFrames(first, replies);
    return replies.next().has_value();
  })) << "the first one's frame is served once whole";

  const ByteList over = framed(CallFrame{
      1, kChannel, StandardMethodCodec::encodeMethodCall({"echo", ByteList(300u << 10, 7)})});
  const int large = rawConnect(path_);
  ASSERT_EQ(::send(large, over.data(), 4, MSG_NOSIGNAL), 4);
  EXPECT_TRUE(closedByServer(large)) << "refused from its size";

  // Never read: its replies pile up until the budget.
  const int deaf = rawConnect(path_);
  int small = 4096;
  ::setsockopt(deaf, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const ByteList echo = framed(CallFrame{
      1, kChannel, StandardMethodCodec::encodeMethodCall({"echo", ByteList(60u << 10, 1)})});
  bool cut = false;
  for (int i = 0; i < 40 && !cut; ++i) {
    cut = ::send(deaf, echo.data(), echo.size(), MSG_NOSIGNAL) != ssize_t(echo.size());
    for (int turn = 0; turn < 5; ++turn) tolvan::test::waitForEvents(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(closedByServer(deaf)) << "a peer that does not read";
  EXPECT_EQ(call(good, kChannel, "echo", 3).result, EncodableValue(3));
  for (int fd : {first, second, large, deaf}) ::close(fd);
}

// A call waiting for its answer (for a worker, say) holds its bytes in the
// user's budget: a user whose waiting calls fill it is cut off on the next
// one, and the share is free again once they are answered.
TEST_F(SocketChannelTest, UnansweredCallsCountInTheUsersBudget) {
  SocketChannelServer::Limits limits;
  limits.userBudgetBytes = 256u << 10;
  SocketChannelServer server(limits);
  listen(server);
  serveEcho(server);
  held.clear();
  const auto callOf = [](const char* method, size_t bytes) {
    return framed(CallFrame{1, kChannel,
                            StandardMethodCodec::encodeMethodCall({method, ByteList(bytes, 7)})});
  };
  const int waiting = rawConnect(path_), next = rawConnect(path_);
  const ByteList hold = callOf("hold", 200u << 10);
  ASSERT_EQ(::send(waiting, hold.data(), hold.size(), MSG_NOSIGNAL), ssize_t(hold.size()));
  ASSERT_TRUE(loopUntil([&] { return held.size() == 1; }));
  const ByteList echo = callOf("echo", 100u << 10);
  ASSERT_EQ(::send(next, echo.data(), echo.size(), MSG_NOSIGNAL), ssize_t(echo.size()));
  EXPECT_TRUE(closedByServer(next)) << "the waiting call's bytes left the budget";

  held.front()->success(true);
  held.clear();
  ::fcntl(waiting, F_SETFL, O_NONBLOCK);
  FrameReader replies;
  ASSERT_TRUE(loopUntil([&] {
    readIntoFrames(waiting, replies);
    return replies.next().has_value();
  }));
  ASSERT_EQ(::send(waiting, echo.data(), echo.size(), MSG_NOSIGNAL), ssize_t(echo.size()));
  EXPECT_TRUE(loopUntil([&] {
    readIntoFrames(waiting, replies);
    return replies.next().has_value();
  })) << "answered, its share is free again";
  ::close(waiting);
  ::close(next);
}

// What a process of `uid` reads on a new connection until the server closes
// it; none when the server never closes it.
std::optional<ByteList> bytesUntilClosedAs(uid_t uid, const std::string& path) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    // Gone with the test however it ends (set after the change of user, which clears it).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = rawConnect(path);
    uint8_t bytes[4096];
    ssize_t n = 0;
    while (fd >= 0 && (n = ::recv(fd, bytes, sizeof bytes, 0)) > 0) {
      if (::write(out[1], bytes, size_t(n)) != n) ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  ByteList read;
  // The server shares this thread: its loop runs while the child reads.
  const bool closed = loopUntil([&] {
    uint8_t bytes[4096];
    pollfd wait{out[0], POLLIN, 0};
    if (::poll(&wait, 1, 0) != 1) return false;
    const ssize_t n = ::read(out[0], bytes, sizeof bytes);
    if (n > 0) read.insert(read.end(), bytes, bytes + n);
    return n <= 0;
  });
  ::close(out[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (!closed) return std::nullopt;
  return read;
}

// The door is asked at accept: a refused peer is told why and closed at once,
// holding no slot, and the slots kept back stay for the peers it names.
TEST_F(SocketChannelTest, TheDoorRefusesAtOnceAndKeepsSlotsForTheReserved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become other uids";
  constexpr uid_t kStranger = 61111, kMember = 61112, kOwner = 61113;
  SocketChannelServer::Limits limits;
  limits.connectionsPerUser = 4;
  limits.connections = 3;
  limits.reservedConnections = 1;
  SocketChannelServer server(limits);
  listen(server);
  serveEcho(server);
  server.setDoor({[&](const SocketPeer& peer) -> std::optional<ByteList> {
                    if (peer.uid != kStranger) return std::nullopt;
                    return StandardMethodCodec::encodeErrorEnvelope(kNotAllowedCode,
                                                                    "ask an administrator");
                  },
                  [&](const SocketPeer& peer) { return peer.uid == kOwner; }});
  std::filesystem::permissions(folder_, std::filesystem::perms::all);

  // Far more strangers than the server has slots: each is told and closed.
  for (int i = 0; i < 8; ++i) {
    FrameReader reader;
    const auto bytes = bytesUntilClosedAs(kStranger, path_);
    ASSERT_TRUE(bytes) << i << ": the refused peer was not closed";
    reader.append(bytes->data(), bytes->size());
    const auto frame = reader.next();
    ASSERT_TRUE(frame && std::holds_alternative<EventFrame>(*frame)) << i;
    const auto& event = std::get<EventFrame>(*frame);
    EXPECT_EQ(event.channel, kRefusalChannel);
    const auto envelope = StandardMethodCodec::decodeEnvelope(event.message);
    ASSERT_TRUE(envelope);
    const auto* error = std::get_if<ErrorEnvelope>(&envelope.value());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, kNotAllowedCode);
    EXPECT_EQ(error->message, std::optional<std::string>("ask an administrator"));
  }
  EXPECT_EQ(server.connectionCount(), 0u);

  struct Peer {
    pid_t pid;
    int closed;
  };
  std::vector<Peer> peers;
  auto add = [&](uid_t uid) {
    Peer p{};
    p.pid = connectAs(uid, path_, p.closed);
    peers.push_back(p);
    return p;
  };
  add(kMember);
  add(kMember);
  ASSERT_TRUE(loopUntil([&] { return server.connectionsOf(kMember) == 2; }));
  EXPECT_TRUE(reported(add(kMember).closed)) << "the last slot is kept back from others";
  add(kOwner);
  EXPECT_TRUE(loopUntil([&] { return server.connectionsOf(kOwner) == 1; })) << "the kept slot";
  for (const Peer& p : peers) {
    ::kill(p.pid, SIGKILL);
    ::waitpid(p.pid, nullptr, 0);
    ::close(p.closed);
  }
}

// A refused window answers its calls with the refusal, keeps its words, and
// neither retries on its own nor tells its listener of each refused attempt;
// once a call is served it is connected again.
TEST_F(SocketChannelTest, ARefusedClientAnswersWithTheRefusalUntilItIsServed) {
  SocketChannelServer server;
  listen(server);
  serveEcho(server);
  bool refuse = true;
  int asked = 0;
  server.setDoor({[&](const SocketPeer&) -> std::optional<ByteList> {
                    ++asked;
                    if (!refuse) return std::nullopt;
                    return StandardMethodCodec::encodeErrorEnvelope(kNotAllowedCode,
                                                                    "ask an administrator");
                  },
                  {}});
  SocketChannelClient client(path_, {kChannel}, local_, std::chrono::milliseconds(20));
  std::vector<bool> changes;
  client.setConnectionListener([&](bool up) { changes.push_back(up); });
  for (int i = 0; i < 3; ++i) {
    const MethodResponse refused = call(client, kChannel, "echo", i);
    EXPECT_EQ(refused.kind, Kind::error) << i;
    EXPECT_EQ(refused.code, kNotAllowedCode) << i;
    EXPECT_EQ(refused.message, std::optional<std::string>("ask an administrator")) << i;
    EXPECT_EQ(client.refusal(), "ask an administrator");
  }
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(changes, std::vector<bool>{false}) << "one change for three refused attempts";
  // With a retry every 20 ms a retrying client would have been refused many times meanwhile.
  QElapsedTimer since;
  since.start();
  while (since.elapsed() < 200) tolvan::test::waitForEvents(std::chrono::milliseconds(10));
  EXPECT_LE(asked, 3 + 1) << "it retried on its own";

  refuse = false;
  EXPECT_EQ(call(client, kChannel, "echo", 7).result, EncodableValue(7));
  EXPECT_TRUE(client.refusal().empty());
  EXPECT_EQ(changes, (std::vector<bool>{false, true}));
}

TEST_F(SocketChannelTest, RefusesToReplaceWhatIsNotASocket) {
  { std::ofstream(path_) << "keep"; }
  SocketChannelServer server;
  std::string error;
  EXPECT_FALSE(server.listen(path_, 0666, error));
  EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::is_regular_file(path_));
}

}  // namespace
}  // namespace tolvan::channels
