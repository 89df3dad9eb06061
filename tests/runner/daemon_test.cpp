// The privileged service as installs start it: its links, its socket, the
// channels it serves and its orderly stop.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <filesystem>

#include "platform/channels/event_loop_messenger.h"
#include "platform/channels/method_channel.h"
#include "platform/channels/socket_channel_client.h"
#include "runner/daemon/service_socket.h"
#include "tests/support/wait_until.h"

namespace {

using tolvan::channels::MethodChannel;
using tolvan::channels::MethodResponse;

// Reads the program's output until `needle` shows or the program ends.
bool waitForOutput(QProcess& program, QByteArray& output, const QByteArray& needle) {
  QElapsedTimer waited;
  waited.start();
  // Text already in output counts, so a needle found earlier returns at once. A caller waiting for
  // the same words a second time has to clear the buffer first.
  while (waited.elapsed() < tolvan::test::kEventDeadlineMs && !output.contains(needle)) {
    // The wait is kept short so that both streams are drained often and the overall deadline is
    // checked regularly.
    program.waitForReadyRead(50);
    output += program.readAllStandardError() + program.readAllStandardOutput();
    if (program.state() != QProcess::Running) break;
  }
  // Picks up what the program wrote between the last read and its exit, so that a final message is
  // not missed.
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
  // The reply is delivered by the event loop of this same thread, so the loop has to be run here
  // for it to arrive.
  while (!response && waited.elapsed() < tolvan::test::kEventDeadlineMs)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  if (response) return *response;
  MethodResponse none;
  // A timeout is reported as a decode error, a kind that none of the tests expect, so it fails
  // their checks and cannot pass for an answer.
  none.kind = MethodResponse::Kind::decodeError;
  none.message = "no reply in time";
  return none;
}

TEST(Daemon, LinksNoQtModuleThatDrawsRunsQmlOrSpeaksHttp) {
  QProcess ldd;
  ldd.start("ldd", {TOLVAN_DAEMON});
  ASSERT_TRUE(ldd.waitForFinished(tolvan::test::kEventDeadlineMs));
  const QString libraries = QString::fromLocal8Bit(ldd.readAllStandardOutput());
  ASSERT_EQ(ldd.exitCode(), 0) << libraries.toStdString();
  // Shows that the listing is a real one; the checks for absent modules below would also pass on
  // empty text.
  EXPECT_TRUE(libraries.contains("libQt6Core.so")) << libraries.toStdString();
  for (const char* module : {"Gui", "Qml", "Quick", "Network", "Widgets", "OpenGL"}) {
    // Matching the start of the name covers related libraries too: "Quick" also finds
    // libQt6QuickControls2.so.
    EXPECT_FALSE(libraries.contains(QString("libQt6%1").arg(module))) << module;
  }
}

TEST(Daemon, ServesThePrivilegedChannelsToEveryUserAndStopsInOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  const std::string socket = tolvan::runner::ServiceSocketPath();
  ASSERT_EQ(socket, "/run/tolvan-vpnd/tolvan-vpnd.sock");
  QProcess daemon;
  daemon.start(TOLVAN_DAEMON, {});
  QByteArray output;
  // start() returns before the service is ready, and the folder and socket are examined right
  // after this.
  ASSERT_TRUE(waitForOutput(daemon, output, "serving")) << output.toStdString();

  struct stat folder {}, file {};
  ASSERT_EQ(::stat(tolvan::runner::kServiceFolder, &folder), 0);
  EXPECT_EQ(folder.st_uid, 0u);
  // Others may enter the folder but not replace what is in it. The socket itself is 0666, because
  // connecting to a Unix socket needs write permission on it.
  EXPECT_EQ(folder.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(socket.c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0666u);

  tolvan::channels::EventLoopMessenger local;
  tolvan::channels::SocketChannelClient client(socket, tolvan::runner::ServiceChannels(), local);
  ASSERT_TRUE(client.connected());
  for (const auto& [channel, method] : {std::pair{"com.tolvanvpn.vpn", "status"},
                                        std::pair{"app.tolvanvpn/orvix", "status"}}) {
    const auto response = callService(client, channel, method);
    EXPECT_EQ(response.kind, MethodResponse::Kind::success) << channel << " " << response.code;
  }
  const auto hold = callService(client, "app.tolvanvpn/reconnect_hold", "nothing");
  // notImplemented proves that a handler replied to the unknown method. With no reply at all
  // callService() would return decodeError.
  EXPECT_EQ(hold.kind, MethodResponse::Kind::notImplemented) << "the hold's handler answers";

  QProcess second;
  second.start(TOLVAN_DAEMON, {});
  // The second instance has to give up by itself, and it must do so without removing the socket
  // that the first is serving.
  ASSERT_TRUE(second.waitForFinished(tolvan::test::kEventDeadlineMs));
  EXPECT_NE(second.exitCode(), 0);
  EXPECT_TRUE(second.readAllStandardError().contains("another tolvan-vpnd"));
  EXPECT_TRUE(std::filesystem::exists(socket)) << "the first keeps its socket";

  // terminate() sends SIGTERM, so the service gets the chance to remove its socket, report
  // "stopped" and exit with 0.
  daemon.terminate();
  ASSERT_TRUE(daemon.waitForFinished(tolvan::test::kEventDeadlineMs));
  output += daemon.readAllStandardError();
  EXPECT_EQ(daemon.exitCode(), 0) << output.toStdString();
  EXPECT_TRUE(output.contains("stopped")) << output.toStdString();
  EXPECT_FALSE(std::filesystem::exists(socket));
  while (client.connected()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

TEST(Daemon, RefusesAFolderThatAnotherUserCouldSwap) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  // The folder has to exist already; otherwise chown fails and the test ends here.
  ASSERT_EQ(::chown(tolvan::runner::kServiceFolder, 65534, 65534), 0);
  QProcess daemon;
  daemon.start(TOLVAN_DAEMON, {});
  ASSERT_TRUE(daemon.waitForFinished(tolvan::test::kEventDeadlineMs));
  EXPECT_NE(daemon.exitCode(), 0);
  EXPECT_TRUE(daemon.readAllStandardError().contains("belongs to another user"));
  // Given back to root, because a service started later would refuse the folder in the same way.
  ASSERT_EQ(::chown(tolvan::runner::kServiceFolder, 0, 0), 0);
}

// The window started with the service's socket named: it hosts no privileged
// work, tells the app that no service answers, and follows the service as it
// comes, goes and comes back.
TEST(Daemon, TheWindowFollowsTheServiceAwayAndBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  QTemporaryDir home, runtime;
  ASSERT_TRUE(home.isValid() && runtime.isValid());
  const QString socket = QString::fromStdString(tolvan::runner::ServiceSocketPath());
  auto env = QProcessEnvironment::systemEnvironment();
  // Lets the window run without a display. The variables below give it empty runtime and data
  // folders, away from those of the user running the tests.
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("XDG_RUNTIME_DIR", runtime.path());
  env.insert("XDG_DATA_HOME", home.path());
  env.insert(tolvan::runner::kServiceSocketVariable, socket);
  QProcess window;
  window.setProcessEnvironment(env);
  window.start(TOLVAN_PROGRAM, {});
  QByteArray output;
  ASSERT_TRUE(waitForOutput(window, output, "[STARTUP] root page shown")) << output.toStdString();
  // No service has been started at this point, so the window must come up and say so instead of
  // waiting or failing.
  EXPECT_TRUE(output.contains("no service answers at " + socket.toUtf8())) << output.toStdString();

  auto startService = [&](QProcess& daemon) {
    daemon.start(TOLVAN_DAEMON, {});
    // The service's output has its own buffer, so its text cannot satisfy a wait on the window's.
    QByteArray said;
    ASSERT_TRUE(waitForOutput(daemon, said, "serving")) << said.toStdString();
  };
  QProcess daemon;
  startService(daemon);
  ASSERT_TRUE(waitForOutput(window, output, "the service is back")) << output.toStdString();
  // "the service is back" is awaited twice. Without clearing in between, the second wait would
  // succeed on the first message.
  output.clear();
  // SIGKILL leaves the service no time to say goodbye or to remove its socket file. The window has
  // to notice the loss by itself, and the next service has to start despite the leftover file.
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
  // The window had no bridge to shut down, so this line in its output would mean that it had
  // hosted the privileged work itself.
  EXPECT_FALSE(output.contains("VPN bridge shut down")) << "no bridge of its own";
  // Stopped in order this time, so that the service can remove its socket before the test ends.
  again.terminate();
  ASSERT_TRUE(again.waitForFinished(tolvan::test::kEventDeadlineMs));
}

}  // namespace
