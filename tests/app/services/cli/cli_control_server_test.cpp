// The control pipe end to end inside one process: the window program's real pipe
// server on a socket in a private folder, the app's server and router over
// in-memory channels, and socat as the client, in front of scripted
// operations. What the operations do on the app's services is the
// namespace road's.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <map>
#include <nlohmann/json.hpp>

#include "app/pages/settings/settings_page.h"
#include "app/program/cli/cli_pipe_server.h"
#include "app/services/cli_control_backend.h"
#include "app/services/cli_control_router.h"
#include "app/services/cli_control_server.h"
#include "app/services/cli_control_settings.h"
#include "app/services/client_identity.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "app/services/translate.h"
#include "platform/async/wait.h"
#include "platform/channels/event_loop_messenger.h"

namespace tolvan::services {
namespace {

using CliTestJson = nlohmann::ordered_json;

// Operations that answer from a script and record what they were asked.
class CliScriptedBackend : public CliControlBackend {
 public:
  // What status() and reconnect() answer. A test sets it before the request it concerns; connect()
  // leaves it as it is, so its "connecting" reply says nothing about a later status.
  CliStatus now{.state = "disconnected"};
  std::vector<std::string> calls;
  // Keeps just the latest connect request, so after a batch it describes the last one that got
  // past the parameter checks. Empty means that no connect reached the operations.
  std::optional<CliConnectRequest> lastConnect;
  // Stays empty until an id reaches revokeDevice(). A later refused id must leave the earlier
  // value standing, which is how a test sees that the refusal came before the operation.
  std::optional<std::int64_t> revoked;
  // Makes services() fail with a plain exception instead of a CliError, which carries a code and a
  // message meant for the client.
  bool throwPlain = false;

  async::Task<CliStatus> status() override {
    calls.push_back("status");
    co_return now;
  }
  async::Task<CliAccount> account() override {
    co_return CliAccount{.signedIn = true, .email = "a@b.c", .store = "the TolvanVPN app"};
  }
  async::Task<std::vector<CliService>> services() override {
    // The text is a marker: the logging test searches the captured log for "secret token" and
    // expects not to find it.
    if (throwPlain) throw std::runtime_error("secret token in the text");
    co_return std::vector<CliService>{{.id = "1", .location = "de"}};
  }
  async::Task<std::vector<CliProtocolEntry>> protocols() override {
    co_return std::vector<CliProtocolEntry>{};
  }
  async::Task<std::vector<CliDevice>> devices() override { co_return std::vector<CliDevice>{}; }
  async::Task<> revokeDevice(std::int64_t id) override {
    revoked = id;
    co_return;
  }
  async::Task<int> revokeOtherDevices() override { co_return 3; }
  async::Task<CliStatus> connect(CliConnectRequest request) override {
    lastConnect = request;
    co_return CliStatus{.state = "connecting"};
  }
  async::Task<> disconnect() override {
    // A CliError holds the code and message for the reply. Any state other than "disconnected" is
    // reset to it instead.
    if (now.state == "disconnected") throw CliError("not_running", "nothing is connected");
    now.state = "disconnected";
    co_return;
  }
  async::Task<CliStatus> reconnect() override { co_return now; }
  // The returned function ends the subscription. It holds its own id, and ids come from a counter
  // that only grows, so calling it twice erases nothing else. It also holds `this`, so the backend
  // must outlive each subscription.
  std::function<void()> listenStatusChanges(StatusListener listener) override {
    const int id = ++next;
    listeners[id] = std::move(listener);
    return [this, id] { listeners.erase(id); };
  }
  // Walks a copy of the map, because a listener may unsubscribe from within onStatus() and erasing
  // its entry would break the loop over the original.
  void push(const CliStatus& status) {
    auto copy = listeners;
    for (auto& [id, l] : copy) l.onStatus(status);
  }
  // One entry per open subscription. Tests read its size to see that subscriptions are made,
  // replaced and ended.
  std::map<int, StatusListener> listeners;
  int next = 0;
};

// A socat client on the pipe's socket.
class CliSocatClient {
 public:
  // The options go first, then socat's two addresses: "-" for its own standard input and output,
  // and the socket. `started` stays false when socat can't be run, so tests assert it before they
  // write.
  explicit CliSocatClient(const std::string& socket, const QStringList& options = {}) {
    process.start("socat", options + QStringList{"-", QString::fromStdString("UNIX-CONNECT:" + socket)});
    started = process.waitForStarted(10000);
  }
  // Closing the write side gives socat its end of input, on which it normally exits by itself. The
  // last wait collects a process that had to be killed, so that QProcess isn't destroyed while its
  // child still runs; for one that has already ended it returns at once.
  ~CliSocatClient() {
    process.closeWriteChannel();
    if (!process.waitForFinished(5000)) process.kill();
    process.waitForFinished(5000);
  }
  // QProcess buffers the bytes and sends them while events are processed, which here happens
  // mostly inside lines().
  void write(const std::string& bytes) { process.write(bytes.data(), qint64(bytes.size())); }
  // The next `n` lines, or fewer once 20 s pass.
  std::vector<CliTestJson> lines(size_t n) {
    (void)QTest::qWaitFor(
        [&] {
          // qWaitFor keeps processing events between two checks. A plain blocking read would hold
          // up this thread's event loop, which the in-process side of the conversation needs as
          // well.
          buffer += process.readAllStandardOutput().toStdString();
          // Counts line ends, not bytes, so a reply that has arrived in part keeps the wait going.
          return size_t(std::count(buffer.begin(), buffer.end(), '\n')) >= n;
        },
        20000);
    std::vector<CliTestJson> out;
    while (out.size() < n) {
      const size_t lf = buffer.find('\n');
      if (lf == std::string::npos) break;
      // Parsing without exceptions turns a malformed reply into a discarded value, so the test
      // fails at its comparison and not with a throw from this helper.
      out.push_back(CliTestJson::parse(buffer.substr(0, lf), nullptr, false));
      // Further lines stay in the buffer for the next call: if three have arrived, lines(1) takes
      // the first and a following lines(2) returns without waiting.
      buffer.erase(0, lf + 1);
    }
    return out;
  }
  QProcess process;
  bool started = false;
  // Output that was read but not yet handed out as lines, including an unfinished one.
  std::string buffer;
};

// Joins the two halves through a pair of in-memory messengers: the pipe server registers on both,
// and the app's server reaches the same two through hooks. A request goes from socat over the
// socket to the pipe server, across a messenger to the app's server and router, and into the
// scripted backend; the reply takes the way back. The app's server is one instance for the whole
// process, so each test resets it before and after.
class CliControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.isValid());
    // Each test has its own temporary folder, so its socket can't collide with that of another
    // test or of an installed program.
    pipe = std::make_unique<program::CliPipeServer>(folder.path().toStdString() + "/tolvan-vpn");
    pipe->Register(toProgram, toApp);
    auto& server = CliControlServer::instance();
    server.resetForTesting();
    // Both hooks capture this fixture while the server instance outlives it, so they are set anew
    // for each test.
    server.toProgram = [this]() -> channels::BinaryMessenger& { return toProgram; };
    server.toApp = [this]() -> channels::BinaryMessenger* { return &toApp; };
    server.useBackend(backend);
    // The version request reports this text as "daemon"; the first test compares it literally.
    ClientIdentity::version = "1.4.0+57";
  }
  void TearDown() override {
    // The server stops first, and the stop is awaited, while the pipe and the messengers it talks
    // through still exist. The reset and the closing of the pipe follow.
    async::waitFor(CliControlServer::instance().stop());
    CliControlServer::instance().resetForTesting();
    pipe->Shutdown();
  }
  void startServer() { ASSERT_TRUE(async::waitFor(CliControlServer::instance().start())); }

  // Members are destroyed from the last to the first: the pipe goes before the messengers it is
  // registered on, and the folder holding the socket goes last.
  QTemporaryDir folder;
  channels::EventLoopMessenger toProgram;
  channels::EventLoopMessenger toApp;
  std::unique_ptr<program::CliPipeServer> pipe;
  // Shared with the server through useBackend(), so a test can change the script and read the
  // records while the server is running.
  std::shared_ptr<CliScriptedBackend> backend = std::make_shared<CliScriptedBackend>();
};

// Sends thirteen lines in one write and expects thirteen replies. Replies are matched by position,
// because several of them have no id.
TEST_F(CliControlServerTest, AnswersEachRequestLineInOrderThroughSocat) {
  startServer();
  CliSocatClient client(pipe->socketPath());
  ASSERT_TRUE(client.started);
  client.write(
      "{\"id\":7,\"method\":\"version\"}\n"
      "   \n"
      "[1,2]\n"
      "{\"id\":\"s\",\"method\":\"status\"}\r\n"
      "{\"method\":\"Status\"}\n"
      "{\"id\":\"e\"}\n"
      "{\"id\":\"p\",\"method\":\"profile.show\"}\n"
      "{\"id\":\"r\",\"method\":\"devices.revoke\",\"params\":{\"id\":\"12\"}}\n"
      "{\"id\":\"r0\",\"method\":\"devices.revoke\",\"params\":{\"id\":0}}\n"
      "{\"id\":\"rh\",\"method\":\"devices.revoke\",\"params\":{\"id\":1e300}}\n"
      "{\"id\":\"rx\",\"method\":\"devices.revoke\",\"params\":{\"id\":\"0x1ffffffffffffffff\"}}\n"
      "{\"id\":\"o\",\"method\":\"devices.revoke-others\"}\n"
      "{\"id\":\"x\",\"method\":\"services.list\"}\n");
  const auto got = client.lines(13);
  ASSERT_EQ(got.size(), 13u);
  // Comparing the dumped text pins the order of the keys too, since ordered_json keeps it. The
  // numeric id 7 comes back as the string "7".
  EXPECT_EQ(
      got[0].dump(),
      R"({"id":"7","ok":true,"data":{"protocol":1,"daemon":"1.4.0+57","platform":"linux","privileged":true}})");
  const CliTestJson notJson = CliTestJson::parse(
      R"({"ok":false,"error":{"code":"bad_request","message":"request is not JSON"}})");
  // A line of spaces isn't skipped but answered like broken JSON, and so is `[1,2]`, which is
  // valid JSON but no object. Neither reply has an id, as none could be read.
  EXPECT_EQ(got[1], notJson);
  EXPECT_EQ(got[2], notJson);
  EXPECT_EQ(got[3]["data"]["state"], "disconnected");
  // Method names are case-sensitive: "Status" is unknown although "status" works. The request had
  // no id, so the reply has no "id" key at all, not a null one.
  EXPECT_EQ(
      got[4].dump(),
      R"({"ok":false,"error":{"code":"unknown_method","message":"the TolvanVPN app does not know the method \"Status\""}})");
  // A request without a method is handled as one with an empty name.
  EXPECT_EQ(got[5]["error"]["message"], "the TolvanVPN app does not know the method \"\"");
  // profile.show has an answer of its own, apart from unknown methods: the message names the
  // command to use instead.
  EXPECT_EQ(got[6]["error"]["code"], "not_supported");
  EXPECT_NE(got[6]["error"]["message"].get<std::string>().find("tolvanvpn list --json"),
            std::string::npos);
  EXPECT_EQ(got[7]["data"], CliTestJson::parse(R"({"signed_out":true})"));
  // The id was sent as the string "12" and arrives as a number. Three bad ids followed it, so 12
  // still standing here shows that none of them reached the operation.
  EXPECT_EQ(backend->revoked, 12);
  // Three ids that name no device: zero, 1e300, which is far beyond a 64-bit integer (about
  // 9.2e18), and a hexadecimal string too long for 64 bits. They are refused, not cut down to some
  // other id.
  for (int i : {8, 9, 10}) {
    EXPECT_EQ(got[i]["error"]["code"], "bad_request") << i;
    EXPECT_EQ(got[i]["error"]["message"],
              "give the id of the device to sign out (see `tolvanvpn devices`)");
  }
  EXPECT_EQ(got[11]["data"], CliTestJson::parse(R"({"revoked":3})"));
  EXPECT_EQ(got[12]["data"], CliTestJson::parse(R"([{"id":"1","location":"de"}])"));
}

// `echo '{…}' | socat - UNIX-CONNECT:…`: socat ends its writing side once
// its input ends, then reads on until the app closes. Every line gets its
// answer, and the end comes after the last one (socat waits up to 30 s here,
// a loaded machine's margin; it exits as soon as the pipe closes).
TEST_F(CliControlServerTest, AClientThatFinishedWritingGetsEveryAnswerThenTheEnd) {
  startServer();
  CliSocatClient client(pipe->socketPath(), {"-t", "30"});
  ASSERT_TRUE(client.started);
  client.write("{\"id\":1,\"method\":\"version\"}\n{\"id\":2,\"method\":\"status\"}\n");
  // QProcess closes the channel once the buffered requests have been written, so neither line is
  // lost.
  client.process.closeWriteChannel();
  // This wait is shorter than socat's 30 s, so an exit within it comes from the pipe closing and
  // not from socat giving up.
  ASSERT_TRUE(QTest::qWaitFor([&] { return client.process.state() == QProcess::NotRunning; },
                              20000))
      << "the pipe stays open after its answers";
  // The process has ended by now, but QProcess still holds the output it collected.
  const auto got = client.lines(2);
  ASSERT_EQ(got.size(), 2u) << client.buffer;
  EXPECT_EQ(got[0]["data"]["platform"], "linux");
  EXPECT_EQ(got[1]["id"], "2");
  EXPECT_EQ(got[1]["data"]["state"], "disconnected");
}

TEST_F(CliControlServerTest, DropsAnOverLongLineWithANoticeBeforeThatChunksRepliesAndReadsOn) {
  startServer();
  CliSocatClient client(pipe->socketPath());
  ASSERT_TRUE(client.started);
  // The longest line passes as a request (it is none: spaces); one byte
  // more, or a CR, is dropped; the connection carries on.
  const std::string full(CliLineAssembler::kMaxLineBytes, ' ');
  // Exactly 1048576 bytes before the line end: the longest line still passed on, where it then
  // fails as JSON.
  client.write(full + "\n");
  auto got = client.lines(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["error"]["message"], "request is not JSON");
  // Both long lines hold 1048577 bytes: the CR counts towards the limit just as the "x" does. The
  // short request behind them shows that reading resumes right after the dropped line's end.
  client.write(full + "\r\n" + full + "x\n{\"id\":\"a\",\"method\":\"status\"}\n");
  got = client.lines(3);
  ASSERT_EQ(got.size(), 3u);
  // A dropped line is never parsed, so its notice can't carry an id. The two notices come ahead of
  // the reply to "a".
  for (int i : {0, 1}) {
    EXPECT_FALSE(got[i].contains("id"));
    EXPECT_EQ(got[i]["error"]["message"],
              "the request line is longer than 1048576 bytes and was dropped");
  }
  EXPECT_EQ(got[2]["id"], "a");
}

TEST_F(CliControlServerTest, ChecksConnectParametersInTheirOrder) {
  startServer();
  CliSocatClient client(pipe->socketPath());
  ASSERT_TRUE(client.started);
  // `messageStart` is compared as a prefix, which is enough to tell which parameter was refused.
  struct Case {
    const char* params;
    const char* code;
    const char* messageStart;
  };
  // Where two parameters could be refused, the earlier check wins: dns before mtu, ipv6 before
  // kill_switch. An empty dns list counts as not given, so the second case gets as far as the
  // routes. For ipv6 and kill_switch even false is refused. The unknown mode is quoted trimmed, "
  // u3 " as "u3".
  const std::vector<Case> cases = {
      {R"({"dns":["1.1.1.1"],"mtu":1400})", "not_supported", "dns: "},
      {R"({"dns":[],"exclude_routes":[" 10.0.0.0/8"]})", "not_supported", "routes: "},
      {R"({"mtu":"1400"})", "not_supported", "mtu: "},
      {R"({"ipv6":false,"kill_switch":true})", "not_supported", "ipv6: "},
      {R"({"kill_switch":false})", "not_supported", "kill_switch: "},
      {R"({"config_file":"/etc/passwd"})", "not_supported", "config_file: "},
      {R"({"orvix_mode":" u3 "})", "bad_request", "unknown ORVIX mode \"u3\" (auto, u1, u2)"},
  };
  std::string lines;
  for (const Case& c : cases)
    lines += std::string("{\"method\":\"connect\",\"params\":") + c.params + "}\n";
  // Values that ask for nothing pass: an empty dns list, mtu 0 and a null ipv6. A config_file is
  // accepted here because config_text comes with it; alone, it was refused above.
  lines += R"({"id":"ok","method":"connect","params":{"dns":[],"mtu":0,"ipv6":null,)"
           R"("config_file":"x","config_text":" [Interface] ","orvix_mode":"U2","wait":true,)"
           R"("service":" de ","protocol":"wireguard"}})"
           "\n";
  // A mode of spaces counts as no mode, and the string "true" doesn't count as the boolean.
  lines += R"({"id":"blank","method":"connect","params":{"orvix_mode":"   ","wait":"true"}})"
           "\n";
  client.write(lines);
  const auto got = client.lines(cases.size() + 2);
  ASSERT_EQ(got.size(), cases.size() + 2);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i]["error"]["code"], cases[i].code) << cases[i].params;
    // rfind() with position 0 can match only at the start, so 0 means that the message begins with
    // the expected text.
    EXPECT_EQ(got[i]["error"]["message"].get<std::string>().rfind(cases[i].messageStart, 0), 0u)
        << got[i].dump();
  }
  EXPECT_EQ(got[cases.size()]["data"]["state"], "connecting");
  EXPECT_EQ(got[cases.size() + 1]["data"]["state"], "connecting");
  ASSERT_TRUE(backend->lastConnect.has_value());
  // The last request: no mode, and "wait" only as a JSON boolean.
  EXPECT_EQ(backend->lastConnect->orvixMode, std::nullopt);
  EXPECT_FALSE(backend->lastConnect->wait);
}

// Calls the parameter reader directly, without the server, to look at each field of one request;
// the socket test can see only the last request of its batch.
TEST_F(CliControlServerTest, ConnectReadsItsParametersTrimmed) {
  const auto request = CliRequest::tryParse(
      R"({"params":{"config_file":"x","config_text":" [Interface] ","orvix_mode":"U2",)"
      R"("wait":true,"service":" de ","protocol":"wireguard"}})");
  const CliConnectRequest read = CliControlRouter::readConnectParams(*request);
  EXPECT_EQ(read.configText, "[Interface]");
  // The mode is put into lower case as well, so "U2" and "u2" ask for the same thing.
  EXPECT_EQ(read.orvixMode, "u2");
  EXPECT_EQ(read.service, "de");
  EXPECT_EQ(read.protocol, "wireguard");
  EXPECT_TRUE(read.wait);
}

TEST_F(CliControlServerTest, StreamsStatusToEverySubscriptionUntilTheConnectionCloses) {
  startServer();
  auto client = std::make_unique<CliSocatClient>(pipe->socketPath());
  ASSERT_TRUE(client->started);
  // Set before subscribing, so that the first line of each subscription must show the current
  // state and not wait for a change.
  backend->now.state = "connected";
  client->write(
      "{\"id\":\"a\",\"method\":\"events\"}\n{\"id\":\"b\",\"method\":\"events\"}\n"
      "{\"method\":\"events\"}\n");
  auto got = client->lines(3);
  ASSERT_EQ(got.size(), 3u);
  // A streamed line looks like an ordinary success reply with "event" added at its end, and it
  // repeats the id of the request that opened the subscription.
  EXPECT_EQ(
      got[0].dump(),
      R"({"id":"a","ok":true,"data":{"state":"connected","signed_in":false},"event":"status"})");
  EXPECT_EQ(got[1]["id"], "b");
  EXPECT_FALSE(got[2].contains("id"));
  // The request without an id makes a subscription as well, so one connection now holds three, and
  // one push gives three lines.
  ASSERT_EQ(backend->listeners.size(), 3u);
  backend->push(CliStatus{.state = "disconnected"});
  got = client->lines(3);
  ASSERT_EQ(got.size(), 3u);
  for (const CliTestJson& line : got) EXPECT_EQ(line["data"]["state"], "disconnected");
  // The same id again replaces its subscription.
  client->write("{\"id\":\"a\",\"method\":\"events\"}\n");
  // The renewed subscription sends its own first status. The count of three afterwards shows that
  // the old listener of "a" was removed and not left beside the new one.
  ASSERT_EQ(client->lines(1).size(), 1u);
  EXPECT_EQ(backend->listeners.size(), 3u);
  // Destroying the client ends socat and with it the connection. The server learns of that through
  // events, hence the wait for the listeners to go.
  client.reset();
  ASSERT_TRUE(QTest::qWaitFor([&] { return backend->listeners.empty(); }, 20000));
}

// The app's operations with a fixed status, over their real status watch.
class CliFixedStatusBackend : public AppCliControlBackend {
 public:
  // Replaces status() alone; subscribing and watching() stay the inherited ones, which this test
  // is about.
  async::Task<CliStatus> status() override { co_return CliStatus{.state = "connected"}; }
};

// The server lives in a static made before the connection revision that an
// events subscription watches, so it is destroyed after it at exit: a
// subscription still open then removed its listener from a freed notifier
// (the program's crash at quit with a control client attached).
TEST_F(CliControlServerTest, ASubscriptionOpenAtQuitEndsThereNotInTheExitTimeDestructors) {
  // A fresh process: the notifier must be made after the server, as in the program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process, and its exit code tells where it ended: 3 if the server
  // didn't start, 4 if the subscription wasn't in place, 5 if it was still open after the event
  // loop quit, 0 if it had ended by then. std::exit also runs the destructors of statics, so a
  // crash there fails the test too.
  EXPECT_EXIT(
      {
        auto backend = std::make_shared<CliFixedStatusBackend>();
        CliControlServer::instance().useBackend(backend);
        if (!async::waitFor(CliControlServer::instance().start())) std::exit(3);
        // Left open, as a control client is when the program quits.
        auto* client = new CliSocatClient(pipe->socketPath());
        client->write("{\"id\":\"a\",\"method\":\"events\"}\n");
        if (client->lines(1).size() != 1 || !backend->watching()) std::exit(4);
        QTimer::singleShot(0, [] { QCoreApplication::quit(); });
        QCoreApplication::exec();
        std::exit(backend->watching() ? 5 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CliControlServerTest, AFailingOperationAnswersInternalErrorAndLogsNoRequestText) {
  startServer();
  backend->throwPlain = true;
  QStringList logged;
  // A Qt message handler is a plain function pointer, so the lambda can't capture the local list
  // and reaches it through this static pointer.
  static QStringList* sink = nullptr;
  sink = &logged;
  const auto previous = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& text) { sink->append(text); });
  CliSocatClient client(pipe->socketPath());
  ASSERT_TRUE(client.started);
  client.write("{\"id\":\"q\",\"method\":\"services.list\",\"params\":{\"token\":\"hunter2\"}}\n");
  const auto got = client.lines(1);
  // Put back before the checks that follow, since a failed ASSERT leaves the test and the handler
  // writes into a local list.
  qInstallMessageHandler(previous);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["error"]["code"], "internal_error");
  // The client learns which method failed, but nothing of the exception's text.
  EXPECT_EQ(got[0]["error"]["message"], "the TolvanVPN app could not complete services.list");
  const QString all = logged.join('\n');
  // The log does record the failure with the method's name. The next two checks keep the request's
  // parameters and the exception's text out of it.
  EXPECT_TRUE(all.contains("[cli] services.list failed: ")) << all.toStdString();
  EXPECT_FALSE(all.contains("hunter2"));
  EXPECT_FALSE(all.contains("secret token"));
}

TEST_F(CliControlServerTest, OpensTheSocketOnlyWhileEnabled) {
  auto& server = CliControlServer::instance();
  // Registering the pipe server on the messengers doesn't open the socket; applySetting(true)
  // does.
  EXPECT_FALSE(pipe->running());
  EXPECT_TRUE(async::waitFor(server.applySetting(true)));
  EXPECT_TRUE(pipe->running());
  EXPECT_TRUE(server.started());
  EXPECT_TRUE(async::waitFor(server.applySetting(false)));
  EXPECT_FALSE(pipe->running());
  // Switching off takes down the router along with the socket.
  EXPECT_FALSE(server.hasRouter());
  // A window program that cannot make the pipe leaves the switch off.
  pipe->Shutdown();
  QTemporaryDir blocked;
  // An ordinary file takes the path the pipe server needs, so opening the pipe there fails. The
  // QFile is a temporary that closes at once, but the file stays.
  ASSERT_TRUE(QFile(blocked.path() + "/tolvan-vpn").open(QIODevice::WriteOnly));
  auto refusing =
      std::make_unique<program::CliPipeServer>(blocked.path().toStdString() + "/tolvan-vpn");
  // Registers on the same messengers as the pipe just shut down, so the app's next request to open
  // goes to this one.
  refusing->Register(toProgram, toApp);
  EXPECT_FALSE(async::waitFor(server.applySetting(true)));
  EXPECT_FALSE(server.started());
  refusing->Shutdown();
}

// Preferences whose writes can be made to fail.
class CliPrefsStore : public app::PreferencesStore {
 public:
  // Affects setValue() alone: reads and removals still reach the inner store, so the stored choice
  // stays readable after a failed write.
  bool failWrites = false;
  async::Task<app::PrefsMap> getAllWithParameters(std::string prefix) override {
    co_return co_await inner.getAllWithParameters(std::move(prefix));
  }
  async::Task<bool> setValue(std::string type, std::string key,
                             nlohmann::ordered_json value) override {
    // A failed write is reported as false, not thrown, and the inner store keeps its old value.
    if (failWrites) co_return false;
    co_return co_await inner.setValue(std::move(type), std::move(key), std::move(value));
  }
  async::Task<bool> remove(std::string key) override { co_return co_await inner.remove(std::move(key)); }
  app::InMemoryPreferencesStore inner;
};

// The settings page's command-line row: on opens a pipe a client reaches; a
// window program that cannot make the pipe leaves the switch off with the reason; a
// failed write of the choice closes the pipe again.
TEST_F(CliControlServerTest, TheSettingsRowOpensThePipeAndUndoesWhatFails) {
  auto owned = std::make_unique<CliPrefsStore>();
  // The store is about to be moved into the global instance. This pointer keeps access to its
  // failure switch and is valid until the instance is replaced at the end of the test.
  CliPrefsStore* prefs = owned.get();
  app::PreferencesStore::setInstance(std::move(owned));
  app::SharedPreferences::resetInstance();
  {
    // The page state lives in a block of its own, so it is gone before the preferences are swapped
    // back.
    app::SettingsPageState row;
    async::waitFor(row.setCliControl_(true));
    EXPECT_TRUE(row.cliControl());
    EXPECT_TRUE(pipe->running());
    // The switch, the pipe and the stored choice must agree after each change; this is the stored
    // one.
    EXPECT_TRUE(async::waitFor(CliControlSettings::isEnabled()));
    {
      CliSocatClient client(pipe->socketPath());
      ASSERT_TRUE(client.started);
      client.write("{\"id\":1,\"method\":\"version\"}\n");
      const auto got = client.lines(1);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0]["ok"], true);
    }
    async::waitFor(row.setCliControl_(false));
    EXPECT_FALSE(pipe->running());

    // Closes the working pipe server so that the refusing one can take its place on the
    // messengers.
    pipe->Shutdown();
    {
      QTemporaryDir blocked;
      ASSERT_TRUE(QFile(blocked.path() + "/tolvan-vpn").open(QIODevice::WriteOnly));
      program::CliPipeServer refusing(blocked.path().toStdString() + "/tolvan-vpn");
      refusing.Register(toProgram, toApp);
      async::waitFor(row.setCliControl_(true));
      EXPECT_FALSE(row.cliControl());
      // The row has two different errors: this one when the pipe can't be opened, a general one
      // further down when the choice can't be stored.
      EXPECT_EQ(row.error(), tr(QStringLiteral("cli_control_failed")));
      EXPECT_FALSE(async::waitFor(CliControlSettings::isEnabled()));
      refusing.Shutdown();
    }

    // A working pipe server again, so that the failed write is the one thing that can go wrong in
    // the next step.
    pipe = std::make_unique<program::CliPipeServer>(folder.path().toStdString() + "/tolvan-vpn");
    pipe->Register(toProgram, toApp);
    prefs->failWrites = true;
    async::waitFor(row.setCliControl_(true));
    EXPECT_FALSE(row.cliControl());
    EXPECT_FALSE(pipe->running()) << "the pipe follows the stored choice";
    EXPECT_EQ(row.error(), tr(QStringLiteral("unexpected_error")));
  }
  // Replacing the instance drops the store with the failure switch, so later tests in this process
  // start from an empty one.
  app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
  app::SharedPreferences::resetInstance();
}

}  // namespace
}  // namespace tolvan::services
