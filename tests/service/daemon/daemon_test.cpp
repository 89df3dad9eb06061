// The privileged service as installs start it: its links, its socket, the
// channels it serves and its orderly stop.

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <filesystem>

#include "platform/channels/event_loop_messenger.h"
#include "platform/channels/method_channel.h"
#include "platform/channels/service_socket.h"
#include "platform/channels/socket_channel_client.h"
#include "platform/channels/socket_frames.h"
#include "platform/svc/cgroup.h"
#include "service/daemon/access_rule.h"
#include "service/daemon/ownership_gate.h"
#include "tests/service/daemon/as_unit.h"
#include "tests/service/daemon/private_logind.h"
#include "tests/support/own_program.h"
#include "tests/support/qt_wait_until.h"
#include "tests/support/wait_until.h"

namespace {

// The group the tests' service lets in (by number: no test edits the
// machine's group file), as the tolvan-vpn group does installed.
constexpr gid_t kAccessGid = 61990;
const QString kAccessArgument = "--access-group=" + QString::number(kAccessGid);

// Becomes `uid`, a member of the service's group when `member`.
bool become(uid_t uid, bool member) {
  const gid_t groups[] = {kAccessGid};
  return ::setgroups(member ? 1 : 0, member ? groups : nullptr) == 0 && ::setgid(uid) == 0 &&
         ::setuid(uid) == 0;
}

using tolvan::channels::MethodChannel;
using tolvan::channels::MethodResponse;

// Reads the program's output until `needle` shows or the program ends.
bool waitForOutput(QProcess& program, QByteArray& output, const QByteArray& needle) {
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < tolvan::test::kEventDeadlineMs && !output.contains(needle)) {
    program.waitForReadyRead(50);
    output += program.readAllStandardError() + program.readAllStandardOutput();
    if (program.state() != QProcess::Running) break;
  }
  output += program.readAllStandardError() + program.readAllStandardOutput();
  return output.contains(needle);
}

MethodResponse callService(tolvan::channels::SocketChannelClient& client,
                           const std::string& channel, const std::string& method) {
  std::optional<MethodResponse> response;
  MethodChannel(client, channel).invokeMethod(method, {}, [&](MethodResponse r) {
    response = std::move(r);
  });
  QElapsedTimer waited;
  waited.start();
  while (!response && waited.elapsed() < tolvan::test::kEventDeadlineMs)
    tolvan::test::waitForEvents(std::chrono::milliseconds(10));
  if (response) return *response;
  MethodResponse none;
  none.kind = MethodResponse::Kind::decodeError;
  none.message = "no reply in time";
  return none;
}

// One call on the service's socket by a process of `uid`: a child that
// becomes that user speaks the frames with system calls only and hands the
// reply's bytes back through a pipe.
MethodResponse callAs(uid_t uid, const std::string& channel, const std::string& method,
                      const tolvan::channels::EncodableValue& args = {}, bool member = true) {
  using namespace tolvan::channels;
  ByteList frame;
  appendFrame(CallFrame{1, channel, StandardMethodCodec::encodeMethodCall({method, args})}, frame);
  const std::string socket = tolvan::channels::ServiceSocketPath();
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    if (!become(uid, member)) ::_exit(2);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    // A refused peer may be closed before its call goes out: it reads the
    // refusal all the same, as the window does.
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    uint8_t buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) ::_exit(0);
      if (::write(pipeFds[1], buffer, size_t(n)) != n) ::_exit(5);
    }
  }
  ::close(pipeFds[1]);
  FrameReader reader;
  std::optional<ReplyFrame> reply;
  pollfd wait{pipeFds[0], POLLIN, 0};
  while (!reply && ::poll(&wait, 1, tolvan::test::kEventDeadlineMs) == 1) {
    uint8_t buffer[65536];
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    reader.append(buffer, size_t(n));
    auto next = reader.next();
    if (!next) continue;
    // A refusal at the door is the answer to the call the refused peer sent.
    if (auto* refused = std::get_if<EventFrame>(&*next);
        refused && refused->channel == kRefusalChannel) {
      reply = ReplyFrame{1, std::move(refused->message)};
    } else if (auto* answer = std::get_if<ReplyFrame>(&*next)) {
      reply = std::move(*answer);
    }
  }
  ::close(pipeFds[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (!reply) {
    MethodResponse none;
    none.kind = MethodResponse::Kind::decodeError;
    none.message = "no reply";
    return none;
  }
  return MethodChannel::responseFromReply(reply->reply);
}

// A process of `uid` that holds a connection to the service open, as a
// window does, until it is killed.
pid_t connectedAs(uid_t uid) {
  const std::string socket = tolvan::channels::ServiceSocketPath();
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    if (!become(uid, true)) ::_exit(2);
    // Gone with the test however it ends (set after the change of user, which clears it).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    if (::write(ready[1], "c", 1) != 1) ::_exit(4);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char said = 0;
  pollfd wait{ready[0], POLLIN, 0};
  const bool connected =
      ::poll(&wait, 1, tolvan::test::kEventDeadlineMs) == 1 && ::read(ready[0], &said, 1) == 1;
  ::close(ready[0]);
  if (connected) return child;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return -1;
}

// A process of `uid` with `count` connections to the service, each asking
// one harmless question, as many windows of one user would. It keeps them
// open until killed and tells each one's outcome: 'S' served, 'R' refused
// with the rule's error, 'C' closed with nothing said.
struct HeldConnections {
  pid_t pid = -1;
  std::map<char, int> outcomes;
};
HeldConnections holdConnections(uid_t uid, int count, bool member) {
  using namespace tolvan::channels;
  ByteList frame;
  appendFrame(CallFrame{1, "com.tolvanvpn.vpn",
                        StandardMethodCodec::encodeMethodCall({"missingRights", {}})},
              frame);
  const std::string socket = tolvan::channels::ServiceSocketPath();
  HeldConnections held;
  int report[2];
  if (::pipe(report) != 0) return held;
  held.pid = ::fork();
  if (held.pid == 0) {
    ::close(report[0]);
    if (!become(uid, member)) ::_exit(2);
    // Gone with the test however it ends (set after the change of user, which clears it).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<pollfd> fds;
    std::vector<FrameReader> readers(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        (void)!::write(report[1], "C", 1);
        ::close(fd);
        continue;
      }
      // Refused at the door, it may be closed before its call goes out: what
      // the service said is read all the same.
      (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      fds.push_back({fd, POLLIN, 0});
    }
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) ::_exit(3);
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        uint8_t buffer[4096];
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n > 0) readers[i].append(buffer, size_t(n));
        const auto next = readers[i].next();
        char said = 0;
        if (next && std::holds_alternative<ReplyFrame>(*next)) said = 'S';
        if (next && std::holds_alternative<EventFrame>(*next)) {
          const auto envelope =
              StandardMethodCodec::decodeEnvelope(std::get<EventFrame>(*next).message);
          const auto* error = envelope ? std::get_if<ErrorEnvelope>(&envelope.value()) : nullptr;
          said = error && error->code == tolvan::service::kNotAllowedCode ? 'R' : 'C';
        }
        if (!next && n <= 0) said = 'C';
        if (said == 0) continue;
        (void)!::write(report[1], &said, 1);
        // A served connection stays open; the others are done.
        if (said != 'S') ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  ::close(report[1]);
  int told = 0;
  pollfd wait{report[0], POLLIN, 0};
  while (told < count && ::poll(&wait, 1, tolvan::test::kEventDeadlineMs) == 1) {
    char said[256];
    const ssize_t n = ::read(report[0], said, std::min<size_t>(sizeof said, size_t(count - told)));
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) ++held.outcomes[said[i]];
    told += int(n);
  }
  ::close(report[0]);
  return held;
}

// The folder of the build's socket// The folder of the build's socket: the test's own (it runs with
// machine folders of its own).
std::string serviceFolder() {
  return std::filesystem::path(tolvan::channels::BuiltInServiceSocket()).parent_path().string();
}

void endProcess(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(Daemon, LinksNoQtModuleThatDrawsRunsQmlOrSpeaksHttp) {
  QProcess ldd;
  ldd.start("ldd", {TOLVAN_DAEMON});
  ASSERT_TRUE(ldd.waitForFinished(tolvan::test::kEventDeadlineMs));
  const QString libraries = QString::fromLocal8Bit(ldd.readAllStandardOutput());
  ASSERT_EQ(ldd.exitCode(), 0) << libraries.toStdString();
  EXPECT_TRUE(libraries.contains("libQt6Core.so")) << libraries.toStdString();
  for (const char* module : {"Gui", "Qml", "Quick", "Network", "Widgets", "OpenGL"}) {
    EXPECT_FALSE(libraries.contains(QString("libQt6%1").arg(module))) << module;
  }
}

TEST(Daemon, ServesThePrivilegedChannelsToEveryUserAndStopsInOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  const std::string socket = tolvan::channels::ServiceSocketPath();
  ASSERT_EQ(socket, tolvan::channels::BuiltInServiceSocket());
  QProcess daemon;
  daemon.start(TOLVAN_DAEMON, {});
  QByteArray output;
  ASSERT_TRUE(waitForOutput(daemon, output, "serving")) << output.toStdString();

  struct stat folder {}, file {};
  ASSERT_EQ(::stat(serviceFolder().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(socket.c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0666u);

  tolvan::channels::EventLoopMessenger local;
  tolvan::channels::SocketChannelClient client(socket, tolvan::channels::ServiceChannels(), local);
  ASSERT_TRUE(client.connected());
  for (const auto& [channel, method] :
       {std::pair{"com.tolvanvpn.vpn", "status"}, std::pair{"app.tolvanvpn/orvix", "status"}}) {
    const auto response = callService(client, channel, method);
    EXPECT_EQ(response.kind, MethodResponse::Kind::success) << channel << " " << response.code;
  }
  const auto hold = callService(client, "app.tolvanvpn/reconnect_hold", "nothing");
  EXPECT_EQ(hold.kind, MethodResponse::Kind::notImplemented) << "the hold's handler answers";

  QProcess second;
  second.start(TOLVAN_DAEMON, {});
  ASSERT_TRUE(second.waitForFinished(tolvan::test::kEventDeadlineMs));
  EXPECT_NE(second.exitCode(), 0);
  EXPECT_TRUE(second.readAllStandardError().contains("another tolvan-vpnd"));
  EXPECT_TRUE(std::filesystem::exists(socket)) << "the first keeps its socket";

  // It runs in a cgroup of its own, which goes with it.
  std::ifstream cgroupOf("/proc/" + std::to_string(daemon.processId()) + "/cgroup");
  std::string line;
  while (std::getline(cgroupOf, line) && line.rfind("0::", 0) != 0) {
  }
  EXPECT_EQ(line, "0::/" + tolvan::svc::cgroupBase() + "/daemon");
  const std::filesystem::path own =
      std::filesystem::path(tolvan::svc::cgroupMount()) / tolvan::svc::cgroupBase() / "daemon";
  daemon.terminate();
  ASSERT_TRUE(daemon.waitForFinished(tolvan::test::kEventDeadlineMs));
  output += daemon.readAllStandardError();
  EXPECT_EQ(daemon.exitCode(), 0) << output.toStdString();
  EXPECT_TRUE(output.contains("stopped")) << output.toStdString();
  EXPECT_FALSE(std::filesystem::exists(socket));
  // Unless another service still runs in it: an installed one, where this
  // test runs by hand without a cgroup base of its own.
  std::ifstream others(own / "cgroup.procs");
  std::string other;
  if (!(others >> other)) {
    EXPECT_FALSE(std::filesystem::exists(own)) << "the service's cgroup stayed";
  }
  EXPECT_TRUE(
      tolvan::test::runEventsUntil([&] { return !client.connected(); },
                                   std::chrono::milliseconds(tolvan::test::kEventDeadlineMs)))
      << "the window's client never saw the service go";
}

// Started as systemd starts its unit: it says it is ready only once its
// socket takes connections, runs in a cgroup below the unit's own (not one
// of its own beside it, outside the unit's sight), says when it stops, and
// leaves the unit's cgroup as it found it.
TEST(Daemon, AsAUnitItSaysWhenItServesAndStaysInTheUnitsCgroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  QTemporaryDir folder;
  tolvan::test::AsUnit unit;
  ASSERT_TRUE(unit.make(folder.path().toStdString())) << std::strerror(errno);
  QProcess daemon;
  auto env = QProcessEnvironment::systemEnvironment();
  unit.addTo(env);
  daemon.setProcessEnvironment(env);
  unit.placeIn(daemon, [] {});
  daemon.start(TOLVAN_DAEMON, {});
  ASSERT_TRUE(daemon.waitForStarted(tolvan::test::kEventDeadlineMs));

  EXPECT_EQ(unit.next(tolvan::test::kEventDeadlineMs), "READY=1");
  // Ready means served: a window's connect now succeeds.
  const std::string socket = tolvan::channels::ServiceSocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  ::close(fd);
  EXPECT_EQ(tolvan::test::cgroupOfProcess(pid_t(daemon.processId())), unit.cgroup() + "/daemon");

  daemon.terminate();
  EXPECT_EQ(unit.next(tolvan::test::kEventDeadlineMs), "STOPPING=1");
  ASSERT_TRUE(daemon.waitForFinished(tolvan::test::kEventDeadlineMs));
  EXPECT_EQ(daemon.exitCode(), 0) << daemon.readAllStandardError().toStdString();
  EXPECT_FALSE(std::filesystem::exists(tolvan::svc::cgroupMount() + "/" + unit.cgroup() + "/daemon"));
}

// A user who asks the program for help in a terminal gets its usage, not a
// service running there; an argument it does not know starts nothing either.
TEST(Daemon, AnswersHelpAndUnknownArgumentsWithoutStarting) {
  struct Case {
    QStringList arguments;
    int code;
    bool onStdout;
    const char* says;
  } cases[] = {
      {{"--help"}, 0, true, "usage: tolvan-vpnd [--access-group=<group>]"},
      {{"-h"}, 0, true, "usage: tolvan-vpnd"},
      {{kAccessArgument, "--verbose"}, 2, false, "unknown argument \"--verbose\""},
  };
  for (const auto& c : cases) {
    QProcess daemon;
    daemon.start(TOLVAN_DAEMON, c.arguments);
    ASSERT_TRUE(daemon.waitForFinished(tolvan::test::kEventDeadlineMs)) << c.arguments.join(' ').toStdString();
    EXPECT_EQ(daemon.exitCode(), c.code) << c.arguments.join(' ').toStdString();
    const QByteArray said = c.onStdout ? daemon.readAllStandardOutput() : daemon.readAllStandardError();
    EXPECT_TRUE(said.contains(c.says)) << said.toStdString();
  }
}

TEST(Daemon, RefusesAFolderThatAnotherUserCouldSwap) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  ASSERT_EQ(::chown(serviceFolder().c_str(), 65534, 65534), 0);
  QProcess daemon;
  daemon.start(TOLVAN_DAEMON, {});
  ASSERT_TRUE(daemon.waitForFinished(tolvan::test::kEventDeadlineMs));
  EXPECT_NE(daemon.exitCode(), 0);
  EXPECT_TRUE(daemon.readAllStandardError().contains("belongs to another user"));
  ASSERT_EQ(::chown(serviceFolder().c_str(), 0, 0), 0);
}

// Two local users and root on one service: the user who armed the reconnect
// hold owns it, the other can neither read nor end it, root can; once nothing
// runs, the other may start, and the engines' checks still refuse a bad
// configuration of theirs. The owner's window (a connection kept open) lives
// throughout; the hold's end removes the cgroup that let it through. The
// service runs in a network namespace of its own, so that its filters touch
// nothing else on this machine.
TEST(Daemon, AnotherUserCanNeitherReadNorStopTheOwnersWork) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  constexpr uid_t kOwner = 61021, kOther = 61022;
  QProcess daemon;
  daemon.start("unshare", {"--net", TOLVAN_DAEMON, kAccessArgument});
  QByteArray output;
  ASSERT_TRUE(waitForOutput(daemon, output, "serving")) << output.toStdString();
  using tolvan::channels::EncodableList;
  using tolvan::channels::EncodableMap;
  using tolvan::channels::EncodableValue;
  using Kind = MethodResponse::Kind;
  const EncodableValue arm = EncodableMap{
      {"token", int64_t{7}}, {"timeoutMs", int64_t{60000}}, {"nodes", EncodableList{"10.9.8.7"}}};
  const pid_t window = connectedAs(kOwner);
  ASSERT_GT(window, 0);

  const auto armed = callAs(kOwner, "app.tolvanvpn/reconnect_hold", "arm", arm);
  ASSERT_EQ(armed.kind, Kind::success) << armed.code;
  ASSERT_EQ(armed.result, EncodableValue(true)) << output.toStdString();
  // The hold lets the owner's window through: it was moved into a cgroup of that user.
  const std::filesystem::path windowCgroup =
      std::filesystem::path(tolvan::svc::cgroupMount()) / tolvan::svc::cgroupBase() /
      ("window-" + std::to_string(kOwner));
  EXPECT_TRUE(std::filesystem::is_directory(windowCgroup));
  output += daemon.readAllStandardError();
  EXPECT_FALSE(output.contains("stays outside")) << output.toStdString();

  const struct {
    const char* channel;
    const char* method;
  } refused[] = {
      {"app.tolvanvpn/reconnect_hold", "release"},
      {"app.tolvanvpn/reconnect_hold", "arm"},
      {"com.tolvanvpn.vpn", "status"},
      {"com.tolvanvpn.vpn", "disconnect"},
      {"app.tolvanvpn/orvix", "status"},
      {"app.tolvanvpn/orvix", "disconnect"},
      {"com.tolvanvpn.vpn", "launchInstaller"},
  };
  for (const auto& c : refused) {
    const auto response = callAs(kOther, c.channel, c.method, EncodableMap{{"token", int64_t{7}}});
    EXPECT_EQ(response.kind, Kind::error) << c.channel << " " << c.method;
    EXPECT_EQ(response.code, tolvan::service::kNotOwnerCode) << c.channel << " " << c.method;
  }
  // Questions that tell nothing of the tunnel are answered to anyone.
  EXPECT_EQ(callAs(kOther, "com.tolvanvpn.vpn", "missingRights").kind, Kind::success);
  // The owner and root read it.
  EXPECT_EQ(callAs(kOwner, "com.tolvanvpn.vpn", "status").kind, Kind::success);
  EXPECT_EQ(callAs(0, "app.tolvanvpn/orvix", "status").kind, Kind::success);

  // Root ends the owner's hold; then nothing runs and the other user may start.
  EXPECT_EQ(
      callAs(0, "app.tolvanvpn/reconnect_hold", "release", EncodableMap{{"token", int64_t{7}}})
          .kind,
      Kind::success);
  EXPECT_FALSE(std::filesystem::exists(windowCgroup)) << "the hold's end removes its cgroup";
  const auto bad = callAs(kOther, "com.tolvanvpn.vpn", "wireguardConnect",
                          EncodableMap{{"config", "[Interface]\nPostUp = touch /tmp/owned\n"}});
  EXPECT_EQ(bad.kind, Kind::error);
  EXPECT_NE(bad.code, tolvan::service::kNotOwnerCode) << "refused by the checks, not by the owner";
  EXPECT_FALSE(std::filesystem::exists("/tmp/owned"));
  // It runs an installer as root: a file of the user's own with its own
  // digest, beside a manifest no release key signed, runs nothing.
  QTemporaryDir userDir("/tmp/daemon-user-XXXXXX");
  ASSERT_TRUE(userDir.isValid());
  ASSERT_EQ(::chown(userDir.path().toLocal8Bit().constData(), kOther, kOther), 0);
  const std::string marker = userDir.filePath("ran").toStdString();
  const std::string script = "#!/bin/sh\ntouch " + marker + "\n";
  const std::string setup = userDir.filePath("setup").toStdString();
  { std::ofstream(setup) << script; }
  ASSERT_EQ(::chown(setup.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod(setup.c_str(), 0700), 0);
  QCryptographicHash digest(QCryptographicHash::Sha256);
  digest.addData(QByteArray::fromStdString(script));
  const std::string sha256 = digest.result().toHex().toStdString();
  const std::string manifest =
      R"({"version":"99.0.0","files":[{"key":"TolvanVPN-Setup.exe","version":"99.0.0","bytes":)" +
      std::to_string(script.size()) + R"(,"sha256":")" + sha256 +
      R"(","url":"https://example.test/s"}]})";
  const auto installer = callAs(kOther, "com.tolvanvpn.vpn", "launchInstaller",
                                EncodableMap{{"path", setup},
                                             {"sha256", sha256},
                                             {"bytes", int64_t(script.size())},
                                             {"manifest", manifest},
                                             {"signature", "-----BEGIN PGP SIGNATURE-----\n\n"}});
  EXPECT_EQ(installer.kind, Kind::success) << installer.code;
  EXPECT_EQ(installer.result, EncodableValue(int32_t{5}));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the user's file ran as root";

  endProcess(window);
  daemon.terminate();
  ASSERT_TRUE(daemon.waitForFinished(tolvan::test::kEventDeadlineMs));
}

// A window that goes away (killed here) ends what it owned: its hold is
// released at once, not at its deadline, its cgroup goes, and another user
// may start. A window of another user going away ends nothing of the owner's.
TEST(Daemon, AWindowThatGoesAwayEndsItsHold) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  constexpr uid_t kOwner = 61023, kOther = 61024;
  QProcess daemon;
  daemon.start("unshare", {"--net", TOLVAN_DAEMON, kAccessArgument});
  QByteArray output;
  ASSERT_TRUE(waitForOutput(daemon, output, "serving")) << output.toStdString();
  using tolvan::channels::EncodableList;
  using tolvan::channels::EncodableMap;
  using Kind = MethodResponse::Kind;
  const pid_t window = connectedAs(kOwner), other = connectedAs(kOther);
  ASSERT_GT(window, 0);
  ASSERT_GT(other, 0);
  const auto armed = callAs(kOwner, "app.tolvanvpn/reconnect_hold", "arm",
                            EncodableMap{{"token", int64_t{3}},
                                         {"timeoutMs", int64_t{120000}},
                                         {"nodes", EncodableList{"10.9.8.7"}}});
  ASSERT_EQ(armed.kind, Kind::success) << armed.code;
  const std::filesystem::path windowCgroup = std::filesystem::path(tolvan::svc::cgroupMount()) /
                                             tolvan::svc::cgroupBase() /
                                             ("window-" + std::to_string(kOwner));
  EXPECT_TRUE(std::filesystem::is_directory(windowCgroup));

  endProcess(other);
  EXPECT_EQ(callAs(kOther, "com.tolvanvpn.vpn", "status").code, tolvan::service::kNotOwnerCode)
      << "another user's going away ends nothing";
  endProcess(window);
  ASSERT_TRUE(waitForOutput(daemon, output, "went away")) << output.toStdString();
  EXPECT_EQ(callAs(kOther, "com.tolvanvpn.vpn", "status").kind, Kind::success)
      << "nothing runs any more";
  EXPECT_FALSE(std::filesystem::exists(windowCgroup));

  daemon.terminate();
  ASSERT_TRUE(daemon.waitForFinished(tolvan::test::kEventDeadlineMs));
}

// Who may call: root, the service's group, a seat's active user. Anyone
// else is refused before any handler, with words the window shows.
TEST(Daemon, AUserOutsideTheAccessRuleIsRefusedBeforeAnyHandler) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  constexpr uid_t kStranger = 61025, kMember = 61026;
  QProcess daemon;
  daemon.start("unshare", {"--net", TOLVAN_DAEMON, kAccessArgument});
  QByteArray output;
  ASSERT_TRUE(waitForOutput(daemon, output, "serving")) << output.toStdString();
  using tolvan::channels::EncodableList;
  using tolvan::channels::EncodableMap;
  using Kind = MethodResponse::Kind;
  const struct {
    const char* channel;
    const char* method;
  } calls[] = {
      {"com.tolvanvpn.vpn", "missingRights"},
      {"com.tolvanvpn.vpn", "status"},
      {"app.tolvanvpn/orvix", "capabilities"},
      {"app.tolvanvpn/reconnect_hold", "arm"},
  };
  for (const auto& c : calls) {
    const auto refused = callAs(kStranger, c.channel, c.method, EncodableMap{}, false);
    EXPECT_EQ(refused.kind, Kind::error) << c.method;
    EXPECT_EQ(refused.code, tolvan::service::kNotAllowedCode) << c.method;
    EXPECT_EQ(refused.message, std::optional<std::string>(tolvan::service::kNotAllowedMessage));
    EXPECT_NE(callAs(kMember, c.channel, c.method).code, tolvan::service::kNotAllowedCode)
        << c.method;
    EXPECT_NE(callAs(0, c.channel, c.method, EncodableMap{}, false).code,
              tolvan::service::kNotAllowedCode)
        << c.method;
  }
  daemon.terminate();
  ASSERT_TRUE(daemon.waitForFinished(tolvan::test::kEventDeadlineMs));
}

// A window of `uid` (in no group of the service's) whose connection stays
// open: each ask() sends one call on it and reads its answer.
class HeldWindow {
 public:
  explicit HeldWindow(uid_t uid) {
    const std::string socket = tolvan::channels::ServiceSocketPath();
    int ask[2], told[2];
    if (::pipe(ask) != 0 || ::pipe(told) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ask[1]);
      ::close(told[0]);
      if (!become(uid, false)) ::_exit(2);
      // Gone with the test however it ends (set after the change of user, which clears it).
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
      // Each frame handed over the pipe (its size, then its bytes) goes to
      // the service; all the service sends goes back.
      pollfd fds[2] = {{ask[0], POLLIN, 0}, {fd, POLLIN, 0}};
      uint8_t buffer[65536];
      while (::poll(fds, 2, -1) > 0) {
        if (fds[0].revents != 0) {
          uint32_t frameSize = 0;
          if (::read(ask[0], &frameSize, sizeof frameSize) != sizeof frameSize) ::_exit(0);
          if (::read(ask[0], buffer, frameSize) != ssize_t(frameSize) ||
              ::send(fd, buffer, frameSize, MSG_NOSIGNAL) != ssize_t(frameSize))
            ::_exit(4);
        }
        if (fds[1].revents != 0) {
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) ::_exit(0);
          if (::write(told[1], buffer, size_t(n)) != n) ::_exit(5);
        }
      }
      ::_exit(6);
    }
    ::close(ask[0]);
    ::close(told[1]);
    ask_ = ask[1];
    told_ = told[0];
  }
  ~HeldWindow() {
    ::close(ask_);
    ::close(told_);
    if (pid_ > 0) endProcess(pid_);
  }

  MethodResponse ask(const std::string& channel, const std::string& method) {
    using namespace tolvan::channels;
    ByteList frame;
    const int64_t id = ++calls_;
    appendFrame(CallFrame{id, channel, StandardMethodCodec::encodeMethodCall({method, {}})}, frame);
    const auto size = uint32_t(frame.size());
    MethodResponse none;
    none.kind = MethodResponse::Kind::decodeError;
    if (::write(ask_, &size, sizeof size) != sizeof size ||
        ::write(ask_, frame.data(), frame.size()) != ssize_t(frame.size()))
      return none;
    pollfd wait{told_, POLLIN, 0};
    for (;;) {
      while (auto next = reader_.next()) {
        if (auto* reply = std::get_if<ReplyFrame>(&*next); reply && reply->id == id)
          return MethodChannel::responseFromReply(reply->reply);
      }
      uint8_t buffer[65536];
      const ssize_t n = ::poll(&wait, 1, tolvan::test::kEventDeadlineMs) == 1
                            ? ::read(told_, buffer, sizeof buffer)
                            : 0;
      if (n <= 0) return none;
      reader_.append(buffer, size_t(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int ask_ = -1, told_ = -1;
  int64_t calls_ = 0;
  tolvan::channels::FrameReader reader_;
};

// The service's own seat rule, as installed: no group lets these users in,
// and logind (a stand-in on a private bus) tells who sits at a seat. The
// user of an active local session is served, on a window kept open too,
// only while that session lasts; a remote one is refused.
TEST(Daemon, TheUserAtASeatIsServedOnlyWhileTheSessionLasts) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  constexpr uid_t kSeated = 61034, kRemote = 61035;
  tolvan::test::PrivateLogind logind;
  std::string why;
  ASSERT_TRUE(logind.start(why)) << why;
  ASSERT_TRUE(logind.tell("add 7 " + std::to_string(kSeated) + " seat0 1 0"));
  ASSERT_TRUE(logind.tell("add 8 " + std::to_string(kRemote) + " seat0 1 1"));
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("DBUS_SYSTEM_BUS_ADDRESS", QString::fromUtf8(logind.address()));
  QProcess daemon;
  daemon.setProcessEnvironment(env);
  daemon.start("unshare", {"--net", TOLVAN_DAEMON});
  QByteArray output;
  ASSERT_TRUE(waitForOutput(daemon, output, "serving")) << output.toStdString();
  using Kind = MethodResponse::Kind;
  const auto refused = [](const MethodResponse& r) {
    return r.kind == Kind::error && r.code == tolvan::service::kNotAllowedCode;
  };

  HeldWindow window(kSeated);
  EXPECT_EQ(window.ask("com.tolvanvpn.vpn", "status").kind, Kind::success);
  EXPECT_EQ(callAs(kSeated, "com.tolvanvpn.vpn", "status", {}, false).kind, Kind::success);
  EXPECT_TRUE(refused(callAs(kRemote, "com.tolvanvpn.vpn", "status", {}, false)));

  ASSERT_TRUE(logind.tell("remove 7"));
  EXPECT_TRUE(tolvan::test::waitUntil([&] {
    return refused(callAs(kSeated, "com.tolvanvpn.vpn", "status", {}, false));
  })) << "a verdict outlived its session";
  EXPECT_TRUE(refused(window.ask("com.tolvanvpn.vpn", "status")))
      << "the window kept open is still served";

  daemon.terminate();
  ASSERT_TRUE(daemon.waitForFinished(tolvan::test::kEventDeadlineMs));
}

// Refused at the door: users outside the rule, however many connections
// each opens, are told the rule's error and closed at once, each logged once,
// and hold no slot; the owner's calls are answered. Admitted users that fill
// every slot open to all leave the ones kept for root and the owner.
TEST(Daemon, StrangersAreRefusedAtTheDoorAndSlotsAreKeptForRootAndTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  constexpr uid_t kOwner = 61030, kFirstStranger = 61040, kFirstMember = 61060;
  QProcess daemon;
  daemon.start("unshare", {"--net", TOLVAN_DAEMON, kAccessArgument});
  QByteArray output;
  ASSERT_TRUE(waitForOutput(daemon, output, "serving")) << output.toStdString();
  using tolvan::channels::EncodableList;
  using tolvan::channels::EncodableMap;
  using Kind = MethodResponse::Kind;
  const pid_t window = connectedAs(kOwner);
  ASSERT_GT(window, 0);
  ASSERT_EQ(callAs(kOwner, "app.tolvanvpn/reconnect_hold", "arm",
                   EncodableMap{{"token", int64_t{5}},
                                {"timeoutMs", int64_t{120000}},
                                {"nodes", EncodableList{"10.9.8.7"}}})
                .kind,
            Kind::success);

  std::vector<pid_t> holders;
  for (uid_t stranger = kFirstStranger; stranger < kFirstStranger + 16; ++stranger) {
    const auto held = holdConnections(stranger, 16, false);
    holders.push_back(held.pid);
    EXPECT_EQ(held.outcomes, (std::map<char, int>{{'R', 16}})) << stranger;
  }
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(callAs(kOwner, "com.tolvanvpn.vpn", "status").kind, Kind::success) << i;
  waitForOutput(daemon, output, "uid " + QByteArray::number(kFirstStranger + 15) + " refused");
  for (uid_t stranger = kFirstStranger; stranger < kFirstStranger + 16; ++stranger) {
    EXPECT_EQ(output.count("uid " + QByteArray::number(stranger) + " refused"), 1)
        << output.toStdString();
  }

  // 15 admitted users of 16 connections each, beside the owner's window:
  // one of theirs finds no slot open to all.
  std::map<char, int> members;
  for (uid_t member = kFirstMember; member < kFirstMember + 15; ++member) {
    const auto held = holdConnections(member, 16, true);
    holders.push_back(held.pid);
    for (const auto& [said, n] : held.outcomes) members[said] += n;
  }
  EXPECT_EQ(members, (std::map<char, int>{{'C', 1}, {'S', 239}}));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(callAs(kOwner, "com.tolvanvpn.vpn", "status").kind, Kind::success) << i;
  EXPECT_EQ(callAs(0, "com.tolvanvpn.vpn", "status").kind, Kind::success);
  EXPECT_EQ(callAs(kFirstMember + 15, "com.tolvanvpn.vpn", "missingRights").kind, Kind::decodeError)
      << "another admitted user finds no slot";

  for (pid_t holder : holders) endProcess(holder);
  endProcess(window);
  daemon.terminate();
  ASSERT_TRUE(daemon.waitForFinished(tolvan::test::kEventDeadlineMs));
}

// What the service says is kept from its first line, before any engine ran:
// off systemd in the bridge's log in its state folder, under systemd in the
// journal (stderr, when it is the journal's stream), levels included.
TEST(Daemon, TheLogKeepsWhatTheServiceSaysFromItsFirstLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  using tolvan::channels::EncodableMap;
  for (const bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "under systemd" : "off systemd");
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    const QString stderrFile = data.filePath("stderr");
    { std::ofstream(stderrFile.toStdString()) << ""; }
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", data.path());
    env.remove("JOURNAL_STREAM");
    if (journal) {
      struct stat st {};
      ASSERT_EQ(::stat(stderrFile.toLocal8Bit().constData(), &st), 0);
      env.insert("JOURNAL_STREAM", QString("%1:%2").arg(st.st_dev).arg(st.st_ino));
    }
    QProcess daemon;
    daemon.setProcessEnvironment(env);
    daemon.setStandardErrorFile(stderrFile, QIODevice::Append);
    daemon.start("unshare", {"--net", TOLVAN_DAEMON, kAccessArgument});
    const std::string kept = journal ? stderrFile.toStdString()
                                     : data.filePath("TolvanVPN/log/vpn_bridge.log").toStdString();
    const auto read = [&] {
      std::ifstream in(kept);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    ASSERT_TRUE(tolvan::test::waitUntil([&] {
      return read().find("serving") != std::string::npos;
    })) << read();
    const auto refused = callAs(61033, "com.tolvanvpn.vpn", "launchInstaller",
                                EncodableMap{{"path", "/nowhere"},
                                             {"sha256", std::string(64, 'a')},
                                             {"bytes", int64_t{1}},
                                             {"manifest", "{}"},
                                             {"signature", ""}});
    EXPECT_EQ(refused.result, tolvan::channels::EncodableValue(int32_t{5}));
    EXPECT_TRUE(tolvan::test::waitUntil([&] {
      return read().find("launchInstaller refused") != std::string::npos;
    })) << read();
    if (journal) {
      EXPECT_NE(read().find("<6>"), std::string::npos) << "the journal's level prefix";
    }
    daemon.terminate();
    ASSERT_TRUE(daemon.waitForFinished(tolvan::test::kEventDeadlineMs));
  }
}

// What root starts is root's: another user may neither end it nor read it.
TEST(Daemon, RootsWorkIsKeptFromOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  constexpr uid_t kOther = 61027;
  QProcess daemon;
  daemon.start("unshare", {"--net", TOLVAN_DAEMON, kAccessArgument});
  QByteArray output;
  ASSERT_TRUE(waitForOutput(daemon, output, "serving")) << output.toStdString();
  using tolvan::channels::EncodableList;
  using tolvan::channels::EncodableMap;
  using Kind = MethodResponse::Kind;
  const pid_t window = connectedAs(0);
  ASSERT_GT(window, 0);
  const auto armed = callAs(0, "app.tolvanvpn/reconnect_hold", "arm",
                            EncodableMap{{"token", int64_t{9}},
                                         {"timeoutMs", int64_t{60000}},
                                         {"nodes", EncodableList{"10.9.8.7"}}});
  ASSERT_EQ(armed.kind, Kind::success) << armed.code;
  for (const char* method : {"release", "arm"}) {
    EXPECT_EQ(
        callAs(kOther, "app.tolvanvpn/reconnect_hold", method, EncodableMap{{"token", int64_t{9}}})
            .code,
        tolvan::service::kNotOwnerCode)
        << method;
  }
  EXPECT_EQ(callAs(kOther, "app.tolvanvpn/orvix", "diagnostics").code,
            tolvan::service::kNotOwnerCode);
  EXPECT_EQ(
      callAs(0, "app.tolvanvpn/reconnect_hold", "release", EncodableMap{{"token", int64_t{9}}})
          .kind,
      Kind::success);
  EXPECT_EQ(callAs(kOther, "com.tolvanvpn.vpn", "status").kind, Kind::success)
      << "nothing of root's runs any more";
  endProcess(window);
  daemon.terminate();
  ASSERT_TRUE(daemon.waitForFinished(tolvan::test::kEventDeadlineMs));
}

// The window started with the service's socket named: it hosts no privileged
// work, tells the app that no service answers, and follows the service as it
// comes, goes and comes back.
TEST(Daemon, TheWindowFollowsTheServiceAwayAndBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  QTemporaryDir home, runtime;
  ASSERT_TRUE(home.isValid() && runtime.isValid());
  const QString socket = QString::fromStdString(tolvan::channels::ServiceSocketPath());
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("XDG_RUNTIME_DIR", runtime.path());
  env.insert("XDG_DATA_HOME", home.path());
  env.insert(tolvan::channels::kServiceSocketVariable, socket);
  QProcess window;
  window.setProcessEnvironment(env);
  window.start(QString::fromStdString(tolvan::test::ownProgram(TOLVAN_PROGRAM)), {});
  QByteArray output;
  ASSERT_TRUE(waitForOutput(window, output, "[STARTUP] root page shown")) << output.toStdString();
  EXPECT_TRUE(output.contains("no service answers at " + socket.toUtf8())) << output.toStdString();

  auto startService = [&](QProcess& daemon) {
    daemon.start(TOLVAN_DAEMON, {});
    QByteArray said;
    ASSERT_TRUE(waitForOutput(daemon, said, "serving")) << said.toStdString();
  };
  QProcess daemon;
  startService(daemon);
  ASSERT_TRUE(waitForOutput(window, output, "the service is back")) << output.toStdString();
  output.clear();
  daemon.kill();
  ASSERT_TRUE(daemon.waitForFinished(tolvan::test::kEventDeadlineMs));
  ASSERT_TRUE(waitForOutput(window, output, "the service is gone")) << output.toStdString();
  output.clear();
  QProcess again;
  startService(again);
  ASSERT_TRUE(waitForOutput(window, output, "the service is back")) << output.toStdString();

  window.terminate();
  ASSERT_TRUE(window.waitForFinished(tolvan::test::kEventDeadlineMs));
  output += window.readAllStandardError();
  EXPECT_EQ(window.exitCode(), 0) << output.toStdString();
  EXPECT_FALSE(output.contains("VPN bridge shut down")) << "no bridge of its own";
  again.terminate();
  ASSERT_TRUE(again.waitForFinished(tolvan::test::kEventDeadlineMs));
}

}  // namespace
