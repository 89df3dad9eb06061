// The control pipe against real local sockets and real clients, one of them
// running as another user.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/program/cli/cli_pipe_server.h"
#include "platform/channels/event_loop_messenger.h"

namespace tolvan::program {
namespace {

using channels::ByteList;
using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodChannel;
using channels::MethodResponse;

// One call the server made to the app, kept as plain values so that tests can look back over the
// order in which the calls came.
struct AppEvent {
  std::string method;
  int64_t connection;
  std::string bytes;
  bool finished = false;  // onClose of a client that ended only its input
};

class CliPipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // The test plays the app. toProgram_ carries its calls to the server and toApp_ brings the
    // server's calls back to the handler below.
    server_ = std::make_unique<CliPipeServer>(dir_.path().toStdString());
    server_->Register(toProgram_, toApp_);
    MethodChannel(toApp_, CliPipeServer::kChannel)
        .setMethodCallHandler([this](const channels::MethodCall& call,
                                     std::unique_ptr<channels::MethodResult> result) {
          const auto& args = *call.arguments.getIf<EncodableMap>();
          AppEvent event{call.method, args.at(EncodableValue("connection")).longValue(), {}};
          // Calls without bytes are recorded with an empty string, so onOpen and onClose pass
          // through the same code as onData.
          if (auto it = args.find(EncodableValue("bytes")); it != args.end()) {
            const auto& bytes = *it->second.getIf<ByteList>();
            event.bytes.assign(bytes.begin(), bytes.end());
          }
          // The presence of the key is what counts here, not its value.
          event.finished = args.count(EncodableValue("finished")) != 0;
          events_.push_back(std::move(event));
          result->success();
        });
  }
  void TearDown() override {
    server_->Shutdown();
    // A test that closes a client itself sets its entry to -1. Closing the number again could hit
    // a descriptor that has since been given to something else.
    for (int fd : clients_)
      if (fd >= 0) ::close(fd);
  }

  MethodResponse invoke(const std::string& method, EncodableValue args = {}) {
    std::optional<MethodResponse> response;
    MethodChannel(toProgram_, CliPipeServer::kChannel)
        .invokeMethod(method, std::move(args), [&](MethodResponse r) { response = std::move(r); });
    // The answer comes through the event loop, which this wait keeps running. Without one in 5 s
    // the test fails and the caller gets an empty response.
    EXPECT_TRUE(QTest::qWaitFor([&] { return response.has_value(); }, 5000));
    return response.value_or(MethodResponse{});
  }
  void start() { ASSERT_EQ(invoke("start").result, EncodableValue(true)); }
  void send(int64_t id, std::string line) {
    ASSERT_TRUE(invoke("send", EncodableMap{{"connection", id}, {"line", std::move(line)}}).ok());
  }

  int connectClient() {
    const int fd = sys::connectUserSocket(server_->socketPath());
    // Kept in the order of connecting, so in a test with a fresh server clients_[0] belongs to
    // connection 1. TearDown() closes what is left.
    if (fd >= 0) clients_.push_back(fd);
    return fd;
  }
  // Reads until `n` bytes or the end of the stream; the stream's end marks
  // `ended`.
  static std::string readBytes(int fd, size_t n, bool* ended = nullptr) {
    // recv() blocks this thread and no event loop runs meanwhile, so the awaited bytes must be
    // able to arrive without it. A read takes whatever is there, so the result may be longer than
    // n, and an exact comparison also catches surplus bytes.
    std::string out;
    char buffer[65536];
    while (out.size() < n) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        // Zero from recv() is an orderly end of the stream, a negative value an error. Only the
        // first counts as ended, which lets tests tell a proper close from a reset.
        if (ended) *ended = got == 0;
        break;
      }
      out.append(buffer, static_cast<size_t>(got));
    }
    return out;
  }
  bool waitForEvents(size_t n, int ms = 5000) {
    // Counts events since the start of the test, not since the call.
    return QTest::qWaitFor([&] { return events_.size() >= n; }, ms);
  }
  std::string dataOf(int64_t id) const {
    // How the bytes are split over onData calls is not fixed, so the pieces are joined in order of
    // arrival before a test compares them.
    std::string all;
    for (const auto& e : events_) {
      if (e.method == "onData" && e.connection == id) all += e.bytes;
    }
    return all;
  }
  bool closed(int64_t id) const {
    return std::any_of(events_.begin(), events_.end(), [&](const AppEvent& e) {
      return e.method == "onClose" && e.connection == id;
    });
  }

  QTemporaryDir dir_;
  channels::EventLoopMessenger toProgram_;
  channels::EventLoopMessenger toApp_;
  // Declared after the folder and the messengers it works with, so it is destroyed before them.
  std::unique_ptr<CliPipeServer> server_;
  std::vector<AppEvent> events_;
  std::vector<int> clients_;
};

TEST_F(CliPipeServerTest, StartsOncePrivatelyAndASecondServerIsRefused) {
  start();
  // A second start on a running server also answers true.
  start();
  struct stat st {};
  ASSERT_EQ(::stat(server_->socketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Read and write for the owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  CliPipeServer other(dir_.path().toStdString());
  std::string error;
  EXPECT_FALSE(other.Start(error));
  EXPECT_EQ(error, "another TolvanVPN window already serves the control pipe");
  // The refusal left the serving one alone.
  EXPECT_GE(connectClient(), 0);

  // Once it stops, the other may serve.
  ASSERT_TRUE(invoke("stop").ok());
  EXPECT_TRUE(other.Start(error)) << error;
  other.Shutdown();
}

TEST_F(CliPipeServerTest, AClientsBytesReachTheAppInOrderBetweenOpenAndClose) {
  start();
  const int a = connectClient();
  ASSERT_GE(a, 0);
  // Waiting for the open, and then for the first piece, before sending the rest makes the bytes
  // reach the app in at least two calls. The order is checked on the joined text.
  ASSERT_TRUE(waitForEvents(1));
  ASSERT_TRUE(sys::sendAll(a, "{\"a\":", 5));
  ASSERT_TRUE(waitForEvents(2));
  ASSERT_TRUE(sys::sendAll(a, "1}\n", 3));
  ::shutdown(a, SHUT_WR);
  ASSERT_TRUE(QTest::qWaitFor([&] { return closed(1); }, 5000));
  EXPECT_EQ(events_.front().method, "onOpen");
  EXPECT_EQ(events_.front().connection, 1);
  EXPECT_EQ(dataOf(1), "{\"a\":1}\n");
  EXPECT_EQ(events_.back().method, "onClose");

  ASSERT_GE(connectClient(), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return events_.back().method == "onOpen"; }, 5000));
  // Connection numbers count up and are not used again after a close.
  EXPECT_EQ(events_.back().connection, 2);
}

// `echo '{…}' | socat - UNIX-CONNECT:…`: a client that ends its input and
// still reads gets the app's answers, then the end of the stream once the
// app closes it; a client that is gone entirely is closed as before.
TEST_F(CliPipeServerTest, AClientThatFinishedWritingGetsItsAnswersBeforeTheEnd) {
  start();
  const int a = connectClient();
  ASSERT_GE(a, 0);
  ASSERT_TRUE(sys::sendAll(a, "{\"command\":\"status\"}\n", 21));
  ::shutdown(a, SHUT_WR);
  // The app is told of the end of the input at once, but with `finished` set the connection stays
  // usable for answers until the app closes it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return closed(1); }, 5000));
  EXPECT_TRUE(events_.back().finished);
  EXPECT_EQ(dataOf(1), "{\"command\":\"status\"}\n");
  send(1, "{\"ok\":true}\n");
  EXPECT_EQ(readBytes(a, 12), "{\"ok\":true}\n") << "an answer reaches the half-closed client";
  send(1, "{\"ok\":true,\"n\":2}\n");
  // Called straight after the send. The line may still be queued, and the close has to let it out
  // before it ends the stream.
  ASSERT_TRUE(invoke("close", EncodableMap{{"connection", int64_t(1)}}).ok());
  bool ended = false;
  // Asks for far more than was sent, so the read goes on to the end of the stream and any extra
  // byte would show.
  EXPECT_EQ(readBytes(a, 1000, &ended), "{\"ok\":true,\"n\":2}\n");
  EXPECT_TRUE(ended) << "the app's close ends the stream after its last line";
  EXPECT_FALSE(invoke("close", EncodableValue(int64_t(1))).ok()) << "close needs its map";

  const int b = connectClient();
  ASSERT_GE(b, 0);
  // The argument is worked out once, before the wait, as one more than the events so far. The new
  // event is then the last in the list.
  ASSERT_TRUE(waitForEvents(events_.size() + 1));
  const int64_t second = events_.back().connection;
  ::close(b);
  clients_.back() = -1;
  ASSERT_TRUE(QTest::qWaitFor([&] { return closed(second); }, 5000));
  EXPECT_FALSE(events_.back().finished) << "a client gone entirely waits for nothing";
}

TEST_F(CliPipeServerTest, LinesOfOneMebibyteTravelBothWays) {
  start();
  const int fd = connectClient();
  ASSERT_TRUE(waitForEvents(1));
  const std::string up = std::string(1 << 20, 'u') + "\n";
  // Needs its own thread: 1 MiB does not have to fit into the socket buffers, and the blocking
  // send could then wait for a reader while this thread must run the event loop that delivers the
  // bytes.
  std::thread writer([&] { sys::sendAll(fd, up.data(), up.size()); });
  EXPECT_TRUE(QTest::qWaitFor([&] { return dataOf(1).size() == up.size(); }, 10000));
  writer.join();
  EXPECT_EQ(dataOf(1), up);

  const std::string down = std::string(1 << 20, 'd') + "\n";
  send(1, down);
  EXPECT_EQ(readBytes(fd, down.size()), down);
}

TEST_F(CliPipeServerTest, SendArgumentsAreCheckedAndUnknownConnectionsIgnored) {
  start();
  // In order: no map at all, a missing line, a connection that is text, and a line that is a
  // number. The first mistake gives its own message; the last two share one.
  const std::pair<EncodableValue, std::pair<const char*, const char*>> cases[] = {
      {channels::EncodableList{}, {"INVALID_ARGS", "Expected map arguments"}},
      {EncodableMap{{"connection", 1}}, {"MISSING_ARGS", "connection and line are required"}},
      {EncodableMap{{"connection", "1"}, {"line", "x\n"}},
       {"INVALID_ARGS", "connection must be an int, line a string"}},
      {EncodableMap{{"connection", 1}, {"line", 5}},
       {"INVALID_ARGS", "connection must be an int, line a string"}},
  };
  for (const auto& [args, error] : cases) {
    const auto r = invoke("send", args);
    EXPECT_EQ(r.code, error.first);
    EXPECT_EQ(r.message.value_or(""), error.second);
  }
  // Sending to a number nobody has succeeds and does nothing, so an app that answers a client
  // which has just left gets no error.
  EXPECT_TRUE(invoke("send", EncodableMap{{"connection", int64_t{99}}, {"line", "x\n"}}).ok());
  EXPECT_EQ(invoke("other").kind, MethodResponse::Kind::notImplemented);
}

TEST_F(CliPipeServerTest, OnlyThisUserAndRootGetIn) {
  start();
  // The client: connect, say hello, report what came back.
  const QString client = QStringLiteral(
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX)\n"
      "try:\n"
      "  s.connect(sys.argv[1]); s.sendall(b'hello\\n'); print('got', repr(s.recv(10)))\n"
      "except OSError as e: print('refused', e.errno)\n");
  const QString path = QString::fromStdString(server_->socketPath());
  // Another uid is stopped by the private folder; one that may pass file
  // permissions reaches the socket and is turned away by the peer check.
  const std::pair<QStringList, bool> others[] = {
      {{"--reuid=65534", "--regid=65534", "--clear-groups"}, false},
      {{"--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=+dac_override",
        "--ambient-caps=+dac_override"},
       true},
  };
  // setpriv starts the client under uid 65534. Its error text is captured here because the server
  // writes its refusal to stderr.
  for (const auto& [setpriv, reachesSocket] : others) {
    ::testing::internal::CaptureStderr();
    QProcess process;
    process.start("setpriv", setpriv + QStringList{"/usr/bin/python3", "-c", client, path});
    ASSERT_TRUE(process.waitForStarted(5000));
    // Waits through the event loop, so anything the server wrongly passed on would be recorded in
    // events_ meanwhile.
    ASSERT_TRUE(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 10000));
    // The client can be gone before the server has written its refusal, so the log gets a moment
    // more.
    QTest::qWait(100);
    const std::string log = ::testing::internal::GetCapturedStderr();
    const QByteArray out = process.readAllStandardOutput();
    EXPECT_FALSE(out.contains("hello") || out.contains("welcome")) << out.toStdString();
    if (reachesSocket) {
      EXPECT_NE(log.find("[TolvanCLI] refused a client of uid 65534"), std::string::npos) << log;
    } else {
      // 13 is EACCES: connect() fails on the folder's permissions before the server sees anything.
      EXPECT_TRUE(out.startsWith("refused 13"))
          << out.toStdString() << process.readAllStandardError().toStdString();
    }
  }
  QTest::qWait(100);
  EXPECT_TRUE(events_.empty()) << "a client of another user reached the app";

  QProcess own;
  own.start("/usr/bin/python3", {"-c", client, path});
  // Two events, the open and the bytes of the hello. The client then sits in recv() until the
  // answer below, so it cannot end early.
  ASSERT_TRUE(QTest::qWaitFor([&] { return events_.size() >= 2; }, 10000));
  send(events_.front().connection, "welcome\n");
  ASSERT_TRUE(QTest::qWaitFor([&] { return own.state() == QProcess::NotRunning; }, 10000));
  // Python prints the repr of the bytes, so the newline appears as a backslash and an n.
  EXPECT_EQ(own.readAllStandardOutput(), "got b'welcome\\n'\n");
}

TEST_F(CliPipeServerTest, AClientThatStopsReadingIsDroppedWithoutStallingTheOthers) {
  start();
  const int idle = connectClient();
  const int busy = connectClient();
  ASSERT_GE(idle, 0);
  ASSERT_GE(busy, 0);
  ASSERT_TRUE(waitForEvents(2));
  // 256 KiB and a newline. The 64 rounds of the loop make about 16 MiB for the client that never
  // reads.
  const std::string line = std::string(256 << 10, 'z') + "\n";
  // Far more than the socket buffers and the queue bound hold for `idle`.
  for (int i = 0; i < 64 && !closed(1); ++i) {
    // Still succeeds in the round in which the client is dropped, because a send to an unknown
    // connection is ignored.
    send(1, line);
    send(2, "tick\n");
    // A blocking read in each round: if the full queue of one client held up the server, this
    // would show it in that very round.
    EXPECT_EQ(readBytes(busy, 5), "tick\n") << "the reading client stalled at " << i;
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return closed(1); }, 5000));
  // The drop concerns the one connection; the reader and the server itself go on.
  EXPECT_FALSE(closed(2));
  send(2, "still here\n");
  EXPECT_EQ(readBytes(busy, 11), "still here\n");
  EXPECT_TRUE(server_->running());
}

TEST_F(CliPipeServerTest, StopEndsEachClientsStreamAndClosesItsConnectionInTheApp) {
  start();
  const int fd = connectClient();
  ASSERT_TRUE(waitForEvents(1));
  ASSERT_TRUE(invoke("stop").ok());
  bool ended = false;
  // Nothing was sent, so the read returns empty either way; `ended` tells the orderly end from an
  // error.
  EXPECT_EQ(readBytes(fd, 1, &ended), "");
  EXPECT_TRUE(ended) << "the client saw an error instead of the end of the stream";
  ASSERT_TRUE(QTest::qWaitFor([&] { return closed(1); }, 5000));
  // Exactly one: the stop and the end of the stream must not both report the same connection.
  EXPECT_EQ(std::count_if(events_.begin(), events_.end(),
                          [](const AppEvent& e) { return e.method == "onClose"; }),
            1);
  EXPECT_FALSE(server_->running());
  EXPECT_LT(sys::connectUserSocket(server_->socketPath()), 0);
  // It starts again and counts connection ids on.
  start();
  ASSERT_GE(connectClient(), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return events_.back().method == "onOpen"; }, 5000));
  // The count goes on over a stop, so a late call with the old number 1 cannot reach a new client.
  EXPECT_EQ(events_.back().connection, 2);
}

// Framing is the app's: a line far beyond the protocol's 1 MiB reaches it
// whole, in chunks, and the client stays connected for the next line.
TEST_F(CliPipeServerTest, ALongLinePassesToTheAppAndTheClientStays) {
  start();
  const int fd = connectClient();
  ASSERT_TRUE(waitForEvents(1));
  // 12 MiB, sent as 192 chunks of 64 KiB. The 6 bytes after it are the newline that ends the long
  // line and the next line.
  const size_t flood = 12u << 20;
  std::thread writer([&] {
    const std::string chunk(1 << 16, 'x');
    for (size_t sent = 0; sent < flood; sent += chunk.size())
      ASSERT_TRUE(sys::sendAll(fd, chunk.data(), chunk.size()));
    ASSERT_TRUE(sys::sendAll(fd, "\nnext\n", 6));
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return dataOf(1).size() == flood + 6; }, 30000))
      << dataOf(1).size();
  writer.join();
  EXPECT_FALSE(closed(1));
  EXPECT_EQ(dataOf(1).substr(flood), "\nnext\n");
  // However long the line is, a single call to the app carries at most one read chunk.
  for (const AppEvent& event : events_) EXPECT_LE(event.bytes.size(), CliPipeServer::kReadChunk);
}

size_t threadCount() {
  // Linux lists one entry in this folder for each thread of the process.
  return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                              std::filesystem::directory_iterator()));
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
size_t statusBytes(const std::string& field) {
  // A line looks like "VmRSS:   2048 kB". The text after the colon goes to stoul, which skips the
  // blanks and stops at the unit: 2048 times 1024 gives 2,097,152 bytes. A field that is not there
  // gives 0.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1)) * 1024;
  return 0;
}

TEST_F(CliPipeServerTest, ClientsBeyondTheCapAreToldWhyAndNoneCostsAThread) {
  constexpr size_t kClients = 8000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // The clients and the server share one process and so one descriptor limit. The hard limit is
  // raised as well if it is too low, which takes privileges; where that fails the test is skipped.
  if (files.rlim_cur < kClients + 512) {
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, kClients + 512);
    files.rlim_max = std::max(files.rlim_max, files.rlim_cur);
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) GTEST_SKIP() << "needs 8,512 descriptors";
  }
  start();
  // Taken after the start, so the server's own threads belong to the base value.
  const size_t idle = threadCount();
  size_t most = idle;
  for (size_t i = 0; i < kClients; ++i) {
    ASSERT_GE(connectClient(), 0) << i;
    // Sampled along the way and once more after the loop, so threads that come and go while
    // clients connect are noticed too.
    if (i % 256 == 0) most = std::max(most, threadCount());
  }
  most = std::max(most, threadCount());
  // 16 leaves room for helper threads, but not for one thread per client.
  EXPECT_LE(most, idle + 16);

  // The first ones are served; every later one reads why and the end of its stream.
  const std::string busy = CliPipeServer::kBusyLine;
  for (size_t i = CliPipeServer::kMaxConnections; i < kClients; ++i) {
    bool ended = false;
    // Asking for one byte more than the line makes the read go on to the end of the stream, so
    // this checks the exact text and the end together.
    ASSERT_EQ(readBytes(clients_[i], busy.size() + 1, &ended), busy) << i;
    ASSERT_TRUE(ended) << i;
  }
  auto opened = [&] {
    return size_t(std::count_if(events_.begin(), events_.end(),
                                [](const AppEvent& e) { return e.method == "onOpen"; }));
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return opened() >= CliPipeServer::kMaxConnections; }, 10000));
  // The turned-away clients never open in the app: it hears of the served ones alone.
  EXPECT_EQ(opened(), CliPipeServer::kMaxConnections);
  // Numbers start at 1 and indexes at 0, so the connection with this number is the client at
  // kMaxConnections - 1, the last one that found a place.
  send(CliPipeServer::kMaxConnections, "served\n");
  EXPECT_EQ(readBytes(clients_[CliPipeServer::kMaxConnections - 1], 7), "served\n");

  // One leaves, and the next client takes its place.
  ::close(clients_[0]);
  clients_[0] = -1;
  // The next client connects only after the place is free; any sooner it might be turned away as
  // one too many.
  ASSERT_TRUE(QTest::qWaitFor([&] { return closed(1); }, 10000));
  const int next = connectClient();
  ASSERT_TRUE(QTest::qWaitFor([&] { return opened() > CliPipeServer::kMaxConnections; }, 10000));
  // The wait above ended on a new onOpen, so the last event carries the new client's number.
  send(events_.back().connection, "welcome\n");
  EXPECT_EQ(readBytes(next, 8), "welcome\n");
}

// A line far beyond every bound, read while the app frames it and lets it
// go: the pipe holds no more than its budget, whatever piles up on the way
// to the app.
TEST_F(CliPipeServerTest, AHugeLineCostsLittleMoreThanAnIdlePipe) {
  std::atomic<size_t> received{0};
  // Replaces the fixture's handler, which keeps the bytes. Here they are counted and let go, or
  // the test's own 200 MiB would drown what is being measured.
  MethodChannel(toApp_, CliPipeServer::kChannel)
      .setMethodCallHandler(
          [&](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
            const auto& args = *call.arguments.getIf<EncodableMap>();
            if (auto it = args.find(EncodableValue("bytes")); it != args.end())
              received += it->second.getIf<ByteList>()->size();
            events_.push_back({call.method, 0, {}});
            result->success();
          });
  start();
  const int fd = connectClient();
  ASSERT_TRUE(waitForEvents(1));
  const size_t line = 200u << 20;
  const std::string chunk(1 << 16, 'x');
  // Holds the writer back until the idle size is read, so that its thread and its chunk are part
  // of the base value.
  std::atomic<bool> go{false};
  std::thread writer([&] {
    while (!go) std::this_thread::yield();
    for (size_t sent = 0; sent < line; sent += chunk.size())
      if (!sys::sendAll(fd, chunk.data(), chunk.size())) return;
    sys::sendAll(fd, "\n", 1);
  });
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";  // the peak starts again from here
    // Closed before the check, because a buffered write shows its failure only when it is flushed.
    clear.close();
    ASSERT_TRUE(clear) << "the kernel did not reset the peak resident size";
  }
  const size_t idle = statusBytes("VmRSS");
  go = true;
  // The line is 200 MiB, 209,715,200 bytes, and the newline makes one more.
  EXPECT_TRUE(QTest::qWaitFor([&] { return received == line + 1; }, 120000)) << received;
  writer.join();
  const size_t peak = statusBytes("VmHWM");
  // 8 MiB of growth against a line of 200 MiB: a pipe that gathered the line, or let the waiting
  // pieces pile up, would go far past it.
  EXPECT_LE(peak, idle + (8u << 20))
      << "peak " << (peak >> 20) << " MiB over an idle " << (idle >> 20) << " MiB";
}

TEST_F(CliPipeServerTest, AThousandQuickConnectsAreAllQueued) {
  const std::string folder = dir_.path().toStdString() + "/backlog";
  std::string error;
  const auto open = sys::UserFolder::open(folder, error);
  ASSERT_TRUE(open.valid()) << error;
  const int listening = sys::listenUserSocket(open, "s.sock", error);
  ASSERT_GE(listening, 0) << error;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s/s.sock", folder.c_str());
  // Nobody accepts: every connect must find room in the backlog.
  int refused = 0;
  for (int i = 0; i < 1000; ++i) {
    // Non-blocking, so a full backlog makes connect() fail at once and be counted. A blocking
    // socket would wait for an accept that never comes.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ++refused;
    // Kept open until TearDown(), so the queue holds on to its entries while the later ones
    // connect.
    clients_.push_back(fd);
  }
  EXPECT_EQ(refused, 0);
  ::close(listening);
}

// A folder swapped for a link between two starts: the second start refuses
// it and touches nothing where the link points.
TEST(CliPipeFolderTest, AFolderSwappedForALinkIsRefusedAtTheNextStart) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const std::string base = root.path().toStdString();
  const std::string victim = base + "/victim";
  ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
  // The files bear the names the server uses for its own, so following the link would make it
  // replace or truncate them.
  for (const char* name : {"control.sock", "control.lock"}) {
    std::FILE* f = std::fopen((victim + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("keep", f);
    std::fclose(f);
  }
  // A server with an empty folder name takes its folder under this variable; the second case
  // expects it at tolvan-vpn.
  qputenv("XDG_RUNTIME_DIR", root.path().toUtf8());
  struct Case {
    const char* what;
    std::string given;    // the server's folder; empty: the runtime folder
    std::string swapped;  // the path that becomes a link
  };
  for (const Case& c : {Case{"given folder", base + "/given", base + "/given"},
                        Case{"runtime folder", "", base + "/tolvan-vpn"}}) {
    SCOPED_TRACE(c.what);
    CliPipeServer server(c.given);
    std::string error;
    // The first start must work: it creates the folder that is swapped afterwards, and shows that
    // the later refusal is due to the link.
    ASSERT_TRUE(server.Start(error)) << error;
    server.Stop();
    // symlink() fails on a path that exists, so the real folder has to go first.
    std::filesystem::remove_all(c.swapped);
    ASSERT_EQ(::symlink(victim.c_str(), c.swapped.c_str()), 0);
    EXPECT_FALSE(server.Start(error));
    EXPECT_NE(error.find("is not a folder of this user"), std::string::npos) << error;
    server.Shutdown();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(victim))
      names.push_back(entry.path().filename().string());
    // A directory is listed in no particular order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"control.lock", "control.sock"}));
    EXPECT_TRUE(std::filesystem::is_regular_file(victim + "/control.sock"));
    // Still the four bytes of "keep": the file was neither emptied nor replaced by a socket.
    EXPECT_EQ(std::filesystem::file_size(victim + "/control.sock"), 4u);
  }
  // The environment belongs to the whole process, so the variable is taken out again for the tests
  // that follow.
  qunsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace tolvan::program
