// The desktop notification service against a notification server on a bus
// of the test's own: the test's recorder, and Debian's dunst under Xvfb.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimeZone>

#include "platform/async/wait.h"
#include "platform/sys/notification_service.h"
#include "tests/platform/sys/notification_recorder.h"
#include "tests/platform/sys/private_bus.h"
#include "tests/support/wait_until.h"
#include "tests/support/x_display_lock.h"

namespace tolvan::sys {
namespace {

using async::waitFor;
using tolvan::testing::NotificationRecorder;

// A timeout fails the test but returns only from this helper; the caller carries on after it.
// Events are processed here because client and recorder live in the same process and both need the
// loop.
void spinUntil(const std::function<bool()>& done) {
  ASSERT_TRUE(test::waitUntil([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
  }));
}

// Lets queued bus traffic arrive: a round trip to the server.
void settle(NotificationRecorder& server, DbusNotificationService& service) {
  // Counted before the fence goes out, since its record may already be there when show returns.
  const size_t before = server.notified.size();
  waitFor(service.show({999, "fence", "", "", {}}));
  spinUntil([&] { return server.notified.size() > before; });
  // Takes the fence out again so that tests count only their own notices. The service still lists
  // 999 as shown, which later checks of shownIds include.
  server.notified.pop_back();
}

// Each test has its own bus, folder and clock. Services made by one test share the state file, so
// destroying one and making another plays a restart of the app.
class DbusNotifications : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus.address().isEmpty()) GTEST_SKIP() << "dbus-daemon did not start";
  }
  std::unique_ptr<DbusNotificationService> makeService() {
    return std::make_unique<DbusNotificationService>(stateFile(), clock, "tolvan-vpn",
                                                     bus.address());
  }
  // The callback keeps a pointer to the fixture. The services are locals of the test bodies, so
  // they are gone before the responses vector is.
  bool init(DbusNotificationService& service) {
    return waitFor(service.initialize(
        "TolvanVPN", [this](const NotificationResponse& r) { responses.push_back(r); }));
  }
  QString stateFile() const { return dir.path() + "/data/notifications.json"; }

  tolvan::testing::PrivateBus bus;
  QTemporaryDir dir;
  // Time stands still until a test calls advance, which counts in milliseconds: 59'000 is 59
  // seconds. Due times are therefore reached exactly, with no real waiting.
  std::shared_ptr<ManualWallClock> clock = std::make_shared<ManualWallClock>(
      QDateTime(QDate(2026, 3, 28), QTime(12, 0), QTimeZone("Europe/Berlin")));
  std::vector<NotificationResponse> responses;
};

TEST_F(DbusNotifications, WithoutServerInitialisationIsRefused) {
  auto service = makeService();
  // The bus runs, but nobody owns the notification name. Initialising reports that as false, while
  // showing something afterwards throws.
  EXPECT_FALSE(init(*service));
  EXPECT_THROW(waitFor(service->show({1, "t", "b", "p", {}})), NotificationError);
  // A bus that cannot be reached refuses the same way.
  DbusNotificationService nowhere(stateFile(), clock, "tolvan-vpn", "unix:path=/nonexistent");
  EXPECT_FALSE(waitFor(nowhere.initialize("TolvanVPN", nullptr)));
}

TEST_F(DbusNotifications, ShowSendsIdentityButtonsAndEscapedTextAndReplacesItsOwnId) {
  // The server has to own its name before init, which otherwise returns false as in the test
  // above.
  NotificationRecorder server(bus.address());
  ASSERT_TRUE(server.registered());
  auto service = makeService();
  ASSERT_TRUE(init(*service));
  // Name, vendor, version and specification version, in the order of the recorder's reply.
  EXPECT_EQ(service->serverInformation(), "recorder tests 1 1.2");

  // The recorder offers body-markup by default, so the markup characters in both summary and body
  // must arrive escaped.
  waitFor(service->show({41300,
                         "<a href=\"x\">Renew</a> & pay",
                         "<b>5 & 6</b>",
                         "service_renewal:9",
                         {{"service_renewal:9", "Pay"}}}));
  ASSERT_EQ(server.notified.size(), 1u);
  // A copy, not a reference: the second show appends to the vector, which may move its elements,
  // and first.id is read after that.
  const auto first = server.notified[0];
  EXPECT_EQ(first.app, "TolvanVPN");
  EXPECT_EQ(first.replaces, 0u);
  EXPECT_EQ(first.summary, "&lt;a href=&quot;x&quot;&gt;Renew&lt;/a&gt; &amp; pay");
  EXPECT_EQ(first.body, "&lt;b&gt;5 &amp; 6&lt;/b&gt;");
  // A flat list of key and label pairs: "default" with an empty label is the click on the notice
  // itself, then comes the button.
  EXPECT_EQ(first.actions, QStringList({"default", "", "service_renewal:9", "Pay"}));
  EXPECT_EQ(first.hints.value("desktop-entry").toString(), "tolvan-vpn");

  waitFor(service->show({41300, "Renew again", "x", "service_renewal:9", {}}));
  ASSERT_EQ(server.notified.size(), 2u);
  // The app's id 41300 is mapped to the server's id of the first notice, so the second call
  // replaces 7 instead of adding a notice.
  EXPECT_EQ(server.notified[1].replaces, first.id);
  EXPECT_EQ(waitFor(service->shownIds()), std::vector<int>({41300}));
}

TEST_F(DbusNotifications, PlainServerGetsTheTextAsItIsAndNoActions) {
  // Offers neither actions nor body-markup. The button is then left out, and escaping would show
  // the user a literal "&amp;".
  NotificationRecorder server(bus.address(), true, {"body"});
  auto service = makeService();
  ASSERT_TRUE(init(*service));
  waitFor(service->show({42000, "t & u", "a < b", "home", {{"k", "K"}}}));
  ASSERT_EQ(server.notified.size(), 1u);
  EXPECT_EQ(server.notified[0].summary, "t & u");
  EXPECT_EQ(server.notified[0].body, "a < b");
  EXPECT_TRUE(server.notified[0].actions.isEmpty());
}

TEST_F(DbusNotifications, TapsReachTheAppOnlyForItsOwnNotificationsFromTheServer) {
  NotificationRecorder server(bus.address());
  NotificationRecorder bystander(bus.address(), false);
  auto service = makeService();
  ASSERT_TRUE(init(*service));
  waitFor(service->show({41300, "t", "b", "service_renewal:9", {{"service_renewal:9", "Pay"}}}));
  const uint serverId = server.notified.back().id;

  server.invokeAction(serverId, "default");
  server.invokeAction(serverId, "service_renewal:9");
  // The first notice has server id 7, so this names 107, which the service never got from the
  // server.
  server.invokeAction(serverId + 100, "default");  // another program's notification
  bystander.invokeAction(serverId, "forged");      // not the server
  server.closed(serverId, 2);
  // Waiting for three responses alone would stop before a wrongly accepted one showed up. The
  // fence gives the two signals to be ignored time to arrive, so a count of exactly three means
  // something.
  settle(server, *service);
  spinUntil([&] { return responses.size() >= 3; });
  ASSERT_EQ(responses.size(), 3u);
  // A click on the notice gives its payload without an action key, a button gives both, and
  // closing sets the last flag.
  EXPECT_EQ(responses[0], (NotificationResponse{41300, std::nullopt, "service_renewal:9", false}));
  EXPECT_EQ(responses[1], (NotificationResponse{41300, QString("service_renewal:9"),
                                                "service_renewal:9", false}));
  EXPECT_EQ(responses[2], (NotificationResponse{41300, std::nullopt, "service_renewal:9", true}));
  EXPECT_EQ(waitFor(service->shownIds()), std::vector<int>({999}));  // only the fence
  EXPECT_FALSE(waitFor(service->launchDetails()).launchedByNotification);
}

TEST_F(DbusNotifications, ScheduledRequestsFireOnTheClockAndSurviveARestart) {
  NotificationRecorder server(bus.address());
  const QDateTime now = clock->now();
  {
    auto service = makeService();
    ASSERT_TRUE(init(*service));
    waitFor(service->schedule({41301, "later", "b", "p1", {}}, now.addSecs(3600)));
    waitFor(service->schedule({41300, "soon", "b", "p0", {}}, now.addSecs(60)));
    waitFor(service->schedule({41302, "gone", "b", "p2", {}}, now.addSecs(120)));
    waitFor(service->cancel(41302));
    // Scheduled as 41301, 41300, 41302, but listed in ascending order and without the cancelled
    // one.
    EXPECT_EQ(waitFor(service->pendingIds()), std::vector<int>({41300, 41301}));
    clock->advance(59'000);
    EXPECT_TRUE(server.notified.empty());
    // Now exactly 60 seconds after the start: a request fires at its due time, not only after it.
    clock->advance(1'000);
    spinUntil([&] { return server.notified.size() == 1; });
    EXPECT_EQ(server.notified[0].summary, "soon");
    // Polled, because the recorder has the notice before its reply with the server id gets back to
    // the service.
    spinUntil([&] { return waitFor(service->shownIds()) == std::vector<int>({41300}); });
    EXPECT_EQ(waitFor(service->pendingIds()), std::vector<int>({41301}));
  }
  // The next run: the overdue request waits for the app's plan, shows once
  // the plan kept it, and the earlier run's notice can still be withdrawn.
  clock->advance(7200'000);
  auto service = makeService();
  // The clock is 7260 seconds past the start and 41301 was due at 3600. It is still pending, and
  // known from the state file even before init.
  EXPECT_EQ(waitFor(service->pendingIds()), std::vector<int>({41301}));
  ASSERT_TRUE(init(*service));
  settle(server, *service);
  // The one record is "soon" from the first run; settle has removed its fence.
  EXPECT_EQ(server.notified.size(), 1u) << "nothing overdue shows before the plan";
  waitFor(service->releaseHeld());
  spinUntil([&] { return server.notified.size() == 2; });
  EXPECT_EQ(server.notified[1].summary, "later");
  const uint earlier = server.notified[0].id;
  // This service never showed 41300 itself. It can close the notice only because the server's id
  // was kept in the state file.
  waitFor(service->cancel(41300));
  EXPECT_EQ(server.closes, std::vector<uint>({earlier}));
  // (999 is the fence that let the bus settle.)
  EXPECT_EQ(waitFor(service->shownIds()), std::vector<int>({999, 41301}));
}

// After days away, an overdue request that the new plan withdrew never shows.
TEST_F(DbusNotifications, AnOverdueRequestTheNewPlanWithdrewNeverShows) {
  NotificationRecorder server(bus.address());
  {
    auto service = makeService();
    ASSERT_TRUE(init(*service));
    waitFor(service->schedule({41310, "stale", "b", "p", {}}, clock->now().addSecs(60)));
  }
  clock->advance(7 * 24 * 3600'000LL);
  auto service = makeService();
  ASSERT_TRUE(init(*service));
  // The cancel has to come before releaseHeld, which lets the overdue requests that are still
  // pending go out.
  waitFor(service->cancel(41310));
  // Due 60 seconds after the advanced clock, so it is not overdue and must stay pending through
  // the release.
  waitFor(service->schedule({41311, "fresh", "b", "p", {}}, clock->now().addSecs(60)));
  waitFor(service->releaseHeld());
  settle(server, *service);
  EXPECT_TRUE(server.notified.empty());
  EXPECT_EQ(waitFor(service->pendingIds()), std::vector<int>({41311}));
}

TEST_F(DbusNotifications, AnUnreadableStateFileStartsEmptyAndIsReplaced) {
  // The test writes the file before any service has run, so it makes the folder itself.
  QDir().mkpath(dir.path() + "/data");
  for (const QByteArray& bytes :
       {QByteArray("{not json"), QByteArray(R"({"pending":7})"),
        QByteArray(R"({"pending":[{"id":"x"}],"shown":[{"id":1,"server_id":-4}]})")}) {
    // The three contents fail at different depths: no JSON at all, a number where a list belongs,
    // and entries whose ids have the wrong type or a negative value.
    QFile f(stateFile());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();
    auto service = makeService();
    EXPECT_TRUE(waitFor(service->pendingIds()).empty()) << bytes.toStdString();
    EXPECT_TRUE(waitFor(service->shownIds()).empty()) << bytes.toStdString();
    waitFor(service->schedule({41000, "t", "b", "p", {}}, clock->now().addSecs(10)));
    // Read while the first service is still alive, so the request must be on disk once schedule
    // has finished, not only when the service is destroyed.
    auto again = makeService();
    EXPECT_EQ(waitFor(again->pendingIds()), std::vector<int>({41000}));
  }
}

// Debian's dunst as the server, on an X display of the test's own.
TEST(DunstNotifications, ANoticeReachesTheServersHistory) {
  if (QStandardPaths::findExecutable("dunst").isEmpty() ||
      QStandardPaths::findExecutable("Xvfb").isEmpty())
    GTEST_SKIP() << "dunst or Xvfb missing";
  tolvan::testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().isEmpty());
  // On a display whose lock it holds: without one, Xvfb replaces the socket
  // file of a server that another network namespace runs on the same number.
  QProcess x;
  // Stays negative until an Xvfb has confirmed its display, so the loop ends at the first success
  // or after 64 numbers.
  int number = -1;
  for (int n = 0; n < 64 && number < 0; ++n) {
    if (!test::takeXDisplay(n)) continue;
    x.start("Xvfb", {QString(":%1").arg(n), "-displayfd", "1", "-screen", "0", "640x480x24",
                     "-nolisten", "tcp"});
    ASSERT_TRUE(x.waitForStarted(5000));
    QByteArray named;
    while (!named.contains('\n') && x.waitForReadyRead(30000)) named += x.readAllStandardOutput();
    // With -displayfd Xvfb writes its number to the given descriptor, here standard output, once
    // it is ready. Only the number asked for counts; empty output means it did not come up.
    if (named.trimmed() == QByteArray::number(n)) {
      number = n;
    } else {
      // The process has to be gone before the lock is given back, and before x can start the next
      // attempt.
      if (!x.waitForFinished(5000)) x.kill(), x.waitForFinished();
      test::unlockXDisplay(n);
    }
  }
  ASSERT_GE(number, 0) << "Xvfb did not start";
  const QString display = QString(":%1").arg(number);
  QTemporaryDir home;
  // The changed environment goes to dunst and dunstctl only. Their home and configuration folder
  // are temporary, so no user's dunst settings apply.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display);
  env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
  env.insert("HOME", home.path());
  env.insert("XDG_CONFIG_HOME", home.path());
  QProcess dunst;
  dunst.setProcessEnvironment(env);
  dunst.start("dunst", {});
  ASSERT_TRUE(dunst.waitForStarted(5000));

  QTemporaryDir dir;
  DbusNotificationService service(dir.path() + "/n.json", WallClock::system(), "tolvan-vpn",
                                  bus.address());
  // Up once dunst owns the name.
  ASSERT_TRUE(test::waitUntil([&] { return waitFor(service.initialize("TolvanVPN", nullptr)); }));
  waitFor(service.show({42000, "Dunst smoke", "a & b", "home", {}}));
  waitFor(service.cancel(42000));  // closed notices land in the history
  auto history = [&] {
    QProcess ctl;
    ctl.setProcessEnvironment(env);
    ctl.start("dunstctl", {"history"});
    ctl.waitForFinished(10000);
    return QString::fromUtf8(ctl.readAllStandardOutput());
  };
  // Declared outside the loop so that a failure prints the last history that was read.
  QString seen;
  EXPECT_TRUE(test::waitUntil([&] { return (seen = history()).contains("Dunst smoke"); }))
      << seen.toStdString();
  EXPECT_TRUE(seen.contains("TolvanVPN")) << seen.toStdString();
  // dunst goes before the display it draws on, and the lock is released last, when Xvfb no longer
  // uses the number.
  dunst.terminate();
  if (!dunst.waitForFinished(5000)) dunst.kill(), dunst.waitForFinished();
  x.terminate();
  if (!x.waitForFinished(5000)) x.kill(), x.waitForFinished();
  test::unlockXDisplay(number);
}

}  // namespace
}  // namespace tolvan::sys
