// A service's settings page against a real local HTTPS backend, on a clock
// the test moves: the restart wait, the quick redeploy, the change of IP
// and its cooldown, and the deletions.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QQmlContext>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>
#include <map>

#include "app/pages/pages_module.h"
#include "app/pages/settings/server_settings_page.h"
#include "app/services/incoming_speed_limits.h"
#include "app/utils/qml_urls.h"
#include "app/widgets/settings/ip_family_section.h"
#include "app/widgets/snack_bars.h"
#include "common/text/text_codec.h"
#include "tests/app/pages/pages_backend.h"
#include "tests/app/support/hand_clock.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

using models::Json;
using std::chrono::milliseconds;
using tolvan::testing::ServerReply;
using tolvan::testing::ServerRequest;

using tolvan::testing::waitUntil;

// Drops the connection instead of answering, which leaves the client unsure whether its request
// was carried out.
ServerReply closed() {
  ServerReply reply;
  reply.mode = ServerReply::Mode::close;
  return reply;
}

// The envelope around the backend's good answers. Without an argument the data is an empty object,
// not null.
Json success(Json data = Json::object()) {
  return {{"status", "success"}, {"data", std::move(data)}};
}

const QString kServerSettingsShots = QStringLiteral(TOLVAN_SCREENSHOT_DIR "/server_settings");

using Base = tolvan::testing::PagesBackendOn<tolvan::testing::QmlViewFixture>;

class ServerSettings : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    // Restart waits are kept per service outside the pages, so one left by an earlier test would
    // be joined by the first page opened here.
    resetRestartWaitsForTesting();
    signIn();
    // The ports are global and are saved for TearDown. The test's set starts from the real one and
    // replaces only the calls named below, so any other port keeps its real behaviour.
    saved_ = ServerSettingsPorts::current();
    ServerSettingsPorts p = ServerSettingsPorts::real();
    // The key is noted before the answer is given, so a test can check which question was asked
    // whatever the answer is.
    p.confirm = [this](QQuickItem*, ServerSettingsAsk a) -> async::Task<bool> {
      asked.push_back(a.key);
      co_return confirmAnswer;
    };
    p.activeServiceId = [this] { return activeId; };
    p.disconnect = [this]() -> async::Task<bool> {
      log.push_back("disconnect");
      co_return true;
    };
    // The apply handle is empty in these tests; the redeploy has to run through without one.
    p.beginApply = [](std::function<bool()>) { return ApplyPtr(); };
    p.invalidate = [this](std::string id, services::ScopePtr,
                          std::function<bool()>) -> async::Task<> {
      log.push_back("invalidate " + id);
      co_return;
    };
    p.refreshServices = [this]() -> async::Task<> {
      log.push_back("refresh");
      co_return;
    };
    p.saveConfigStartTime = [this](std::string id) -> async::Task<> {
      log.push_back("config start " + id);
      co_return;
    };
    // Quick redeploys end up in this port as well as restarts, so reconnects() counts both.
    p.restart.reconnectIfActive = [this](std::string id, ReconnectOptions) -> async::Task<bool> {
      log.push_back("reconnect " + id);
      co_return true;
    };
    p.russian = [this] { return russian; };
    ServerSettingsPorts::current() = p;
    answer = [this](const ServerRequest& r) { return route(r); };
    savedBase_ = appQmlBase();
    appQmlBase() = QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR)).toString();
  }
  // The view goes first because it shows a model held in pages_. The pages go next, while the
  // test's ports are still current, and the base comes last.
  void TearDown() override {
    view_.reset();
    appQmlBase() = savedBase_;
    pages_.clear();
    resetRestartWaitsForTesting();
    ServerSettingsPorts::current() = saved_;
    Base::TearDown();
  }

  // Matches on method and path. Whatever is not listed gets a 404 with an error body, so requests
  // a test does not care about end as refused.
  ServerReply route(const ServerRequest& r) {
    const QString key = r.method + " " + r.path;
    if (key == "GET /api/services/301/restart") {
      // Counted before the reply is made, so the first read passes 1 to the script. Without a
      // script the answer is 404, which the page takes as no restart under way.
      ++statusReads;
      return restartStatus ? restartStatus(statusReads) : ServerReply::json(404, {});
    }
    if (key == "POST /api/services/301/restart") return restartStart;
    if (key == "GET /api/services/301/ip-family") {
      // The first applyingReads reads say that the change is still being applied. With 2, reads
      // one and two do and the third does not; with the default of 0 none does.
      ++ipFamilyReads;
      return ServerReply::json(200,
                               success({{"ipv6_enabled", false},
                                        {"ip_family_applying", ipFamilyReads <= applyingReads}}));
    }
    if (key == "POST /api/services/301/redeploy") return ServerReply::json(200, success());
    if (key == "GET /api/services/301/load") {
      ++shareLoadReads;
      return shareLoadReply;
    }
    if (key == "POST /api/services/301/change-ip") return changeIpReply;
    if (r.method == "DELETE" && r.path.startsWith("/api/shares/incoming/"))
      return ServerReply::json(200, success());
    if (key == "POST /api/services/301/cancel") return ServerReply::json(200, success());
    return ServerReply::json(404, {{"status", "error"}});
  }

  // An own service with one configured protocol, so that it may move.
  static models::ActiveService service(Json fields = Json::object()) {
    // Values given by the test win. Without an id the service becomes 301, the one route() knows.
    fields["id"] = fields.value("id", "301");
    fields["location"] = fields.value("location", "Berlin");
    const std::string link =
        "vless://b831381d-6324-4d53-ad4f-8cda48b30811@x.example.net:443?security=tls#X";
    // Replaces any protocols passed in. The link is Base64 encoded, the form in which the artefact
    // carries it.
    fields["protocols"] =
        Json::array({{{"name", "vless"},
                      {"artefacts", {{"client_url_txt", models::text::encodeBase64(link)}}}}});
    // The result is dereferenced here, so the fields must describe a service that fromJson
    // accepts.
    return *models::ActiveService::fromJson(fields);
  }
  // The pages are held by pointer, so the reference returned stays valid when further pages are
  // opened, until close() or TearDown. For an own service, building the model already sends its
  // first reads.
  ServerSettingsPageModel& open(Json fields = Json::object()) {
    pages_.push_back(std::make_unique<ServerSettingsPageModel>(
        service(std::move(fields)), nullptr, nullptr, services::ProtocolArtifactExporter()));
    return *pages_.back();
  }
  // A page whose opening read finds no restart, so that what follows is the
  // page's own restart; `status` then answers that restart's reads.
  ServerSettingsPageModel& openIdle(std::function<ServerReply(int)> status) {
    restartStatus = nullptr;
    const int before = statusReads;
    auto& page = open();
    // Without this wait the opening read could arrive after the script is swapped in and take the
    // answer meant for the restart's own polls.
    EXPECT_TRUE(waitUntil([&] { return statusReads == before + 1; })) << "the opening read";
    restartStatus = std::move(status);
    return page;
  }
  // Destroys the model found by its address; the caller's reference is dead afterwards.
  void close(ServerSettingsPageModel& page) {
    std::erase_if(pages_, [&](const auto& p) { return p.get() == &page; });
  }
  // One poll interval, then the poll's answer.
  void poll(milliseconds by = milliseconds(3'000)) {
    const int before = statusReads;
    clock.advance(by);
    ASSERT_TRUE(waitUntil([&] { return statusReads > before; }));
    // The server has counted the read, but the client may not have handled the answer yet. Either
    // the next timer is armed or the wait is over; advancing earlier would find no timer to fire.
    // The asserts only leave this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(waitUntil([&] { return !clock.timers.empty() || !runningRestartWait("301"); }));
  }
  // Both method and path must match exactly; each match adds one.
  int requests(const QString& method, const QString& path) const {
    int n = 0;
    for (const auto& r : server.requests) n += r.method == method && r.path == path;
    return n;
  }
  // The elapsed time is the server's own count, which lets a test present a restart that began
  // long before the page opened.
  static ServerReply inProgress(long long elapsed) {
    return ServerReply::json(200,
                             success({{"state", "in_progress"}, {"elapsed_seconds", elapsed}}));
  }
  // Confirms a restart the server accepts, and waits until the page follows it.
  void startRestart(ServerSettingsPageModel& page) {
    // Needs confirmAnswer to be true, as restart() asks first.
    restartStart = ServerReply::json(200, success());
    page.restart();
    ASSERT_TRUE(waitUntil([&] { return page.restartUiName() == "running"; }));
  }
  int reconnects() const {
    return static_cast<int>(std::count(log.begin(), log.end(), "reconnect 301"));
  }

  // The view refers to the page without owning it, so a test that draws resets view_ before it
  // closes the page.
  void draw(ServerSettingsPageModel& page, QSize size = {460, 1400}) {
    show(QUrl(QStringLiteral("qrc:/Tolvan/Pages/ServerSettingsPage.qml")), size,
         [&](QQmlEngine& engine) {
           installPages(engine);
           engine.rootContext()->setContextProperty("navigator", nullptr);
           view_->setInitialProperties({{"model", QVariant::fromValue<QObject*>(&page)}});
         });
  }
  bool shown(const QString& name) const {
    QQuickItem* item = find(name);
    return item != nullptr && item->isVisible();
  }

  // Its timers list holds what is still waiting: a non-empty list shows that a next step is armed,
  // an empty one that nothing will run however far time moves.
  tolvan::testing::HandClock clock;
  QString savedBase_;
  ServerSettingsPorts saved_;
  std::vector<std::unique_ptr<ServerSettingsPageModel>> pages_;
  std::vector<QString> asked;
  // Port calls in the order they were made. Tests compare the whole list, so an extra call or a
  // changed order fails them.
  std::vector<std::string> log;
  bool confirmAnswer = true;
  bool russian = false;
  std::string activeId;
  int statusReads = 0;
  std::function<ServerReply(int)> restartStatus;
  ServerReply restartStart = ServerReply::json(200, success());
  int ipFamilyReads = 0;
  int applyingReads = 0;
  ServerReply changeIpReply = ServerReply::json(200, success());
  ServerReply shareLoadReply = ServerReply::json(404, {{"status", "error"}});
  int shareLoadReads = 0;
};

// The wait polls every 3 s until 140 polls or 420 s, turns slow at 150 s and
// ends as failed without touching the tunnel.
TEST_F(ServerSettings, TheRestartWaitGivesUpAtItsPollOrTimeLimitAndIsSlowFrom150Seconds) {
  // The first case uses up its polls: 140 at 3 s each. The second moves the clock 10 s a poll, so
  // the time limit ends it after 43 polls, at 430 s on the clock and far below the poll limit.
  const struct {
    int stepSeconds;
    int polls;
  } cases[] = {{3, 140}, {10, 43}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stepSeconds);
    // Both passes use service 301, so the second would otherwise meet what the first left behind.
    resetRestartWaitsForTesting();
    statusReads = 0;
    auto& page = openIdle([](int) { return inProgress(10); });
    // Leaves out the opening read, so that the count covers the wait's own polls only.
    statusReads = 0;
    startRestart(page);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), "restart-vpn-confirm");
    EXPECT_FALSE(page.restartEnabled());
    for (int i = 1; i <= c.polls; ++i) {
      ASSERT_NO_FATAL_FAILURE(poll(milliseconds(c.stepSeconds * 1000)));
      // After the last poll the state is no longer running or slow; the failed state is awaited
      // below.
      if (i == c.polls) break;
      // The wait counts its own 3 s a poll, whatever the clock did.
      ASSERT_EQ(page.restartUiName(), i * 3 < 150 ? "running" : "slow") << i;
    }
    ASSERT_TRUE(waitUntil([&] { return page.restartUiName() == "failed"; }));
    EXPECT_EQ(statusReads, c.polls);
    // Ten poll intervals at once; a timer left armed would fire here and show up as a further
    // read.
    clock.advance(milliseconds(30'000));
    QCoreApplication::processEvents();
    EXPECT_EQ(statusReads, c.polls) << "no poll after the limit";
    EXPECT_EQ(page.restartStatusText(), app::tr("restart_vpn_failed"));
    EXPECT_EQ(reconnects(), 0);
    close(page);
  }
}

// The wait is the service's: a page reopened joins it without a request, and
// "done" reconnects the service once; one the server reports at 200 s is slow
// at once.
TEST_F(ServerSettings, AReopenedPageJoinsTheWaitAndDoneReconnectsTheService) {
  // A pointer and not a reference, since it is moved to the reopened page further down.
  auto* page = &openIdle([](int) { return inProgress(6); });
  startRestart(*page);
  ASSERT_NO_FATAL_FAILURE(poll());
  close(*page);
  // No page is open now, and the poll still arrives: the wait does not need a page to go on.
  ASSERT_NO_FATAL_FAILURE(poll());
  const int starts = requests("POST", "/api/services/301/restart");
  const int reads = statusReads;
  page = &open();
  // Checked without waiting, so the page has to find the running wait while it is being built.
  EXPECT_EQ(page->restartUiName(), "running") << "joined at once";
  QCoreApplication::processEvents();
  EXPECT_EQ(statusReads, reads) << "no read of its own";
  restartStatus = [](int) { return ServerReply::json(200, success({{"state", "done"}})); };
  clock.advance(milliseconds(3'000));
  ASSERT_TRUE(waitUntil([&] { return page->restartUiName() == "done"; }));
  // Neither the reopened page nor the end of the wait may have asked the server for another
  // restart.
  EXPECT_EQ(requests("POST", "/api/services/301/restart"), starts);
  EXPECT_EQ(reconnects(), 1);
  EXPECT_EQ(page->restartStatusColor(), QColor(0xFF7FD1A3u));
  close(*page);

  // The server already restarts for 200 s: the page is slow before any poll.
  restartStatus = [](int) { return inProgress(200); };
  // No wait is running any more, so this page learns of the restart from its opening read. The 200
  // s given there are past the 150 s mark.
  page = &open();
  ASSERT_TRUE(waitUntil([&] { return page->restartUiName() == "slow"; }));
  restartStatus = [](int) {
    return ServerReply::json(200, success({{"state", "failed"}, {"error_code", "reboot_failed"}}));
  };
  clock.advance(milliseconds(3'000));
  // A failure reported with this code gets a state of its own, apart from the failed of a wait
  // that ran out.
  ASSERT_TRUE(waitUntil([&] { return page->restartUiName() == "rebootFailed"; }));
  EXPECT_EQ(reconnects(), 1) << "only done reconnects";
}

// A wait outlives its account only until its next step: it stops polling,
// never reconnects, and the next account's page does not join it.
TEST_F(ServerSettings, ARestartWaitStopsForGoodAfterAnAccountSwitch) {
  auto& page = openIdle([](int) { return inProgress(3); });
  startRestart(page);
  ASSERT_NO_FATAL_FAILURE(poll());
  close(page);
  // The page is already closed, so only the wait itself is left to notice the change of account.
  signIn("owner-2");
  EXPECT_EQ(runningRestartWait("301"), nullptr);
  // The server would now answer done, so a poll that slipped through would also reconnect and be
  // caught by both checks below.
  restartStatus = [](int) { return ServerReply::json(200, success({{"state", "done"}})); };
  const int reads = statusReads;
  // The first step fires the timer that was armed under the old account, and the wait ends there.
  // The second shows that it armed no other.
  clock.advance(milliseconds(3'000));
  QCoreApplication::processEvents();
  clock.advance(milliseconds(30'000));
  QCoreApplication::processEvents();
  EXPECT_EQ(statusReads, reads) << "no poll under the new session";
  EXPECT_TRUE(clock.timers.empty());
  EXPECT_EQ(reconnects(), 0);
}

// What the start's answer makes of the status line.
TEST_F(ServerSettings, TheRestartStartsAnswerSetsTheStatusLine) {
  // Each row gives the answer to the start request, what later status reads say, and the resulting
  // state. A row without a status script gets 404 for any read, so its state has to come from the
  // start's answer.
  const struct {
    const char* name;
    ServerReply start;
    std::function<ServerReply(int)> status;
    const char* ui;
  } cases[] = {
      {"other operation",
       ServerReply::json(409, {{"status", "error"}, {"error_code", "vpn_operation_in_progress"}}),
       nullptr, "otherOperation"},
      {"not ready", ServerReply::json(409, {{"status", "error"}, {"error_code", "vpn_not_ready"}}),
       nullptr, "notReady"},
      {"already running",
       ServerReply::json(409, {{"status", "error"}, {"error_code", "vpn_restart_in_progress"}}),
       [](int) { return inProgress(3); }, "running"},
      {"reboot failed",
       ServerReply::json(500, {{"status", "error"}, {"error_code", "vpn_restart_failed"}}), nullptr,
       "rebootFailed"},
      {"dropped while the server restarts", closed(),
       [](int n) { return n > 1 ? inProgress(3) : ServerReply::json(404, {}); }, "running"},
      {"unclassified", ServerReply::json(418, {{"status", "error"}}), nullptr, "unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetRestartWaitsForTesting();
    statusReads = 0;
    restartStatus = nullptr;
    auto& page = open();
    // As in openIdle(), the opening read must be over before the script changes. It is read number
    // 1, so in the dropped case the next read is number 2 and reports the restart in progress: the
    // start is taken as accepted although its answer was lost.
    ASSERT_TRUE(waitUntil([&] { return statusReads == 1; }));
    restartStatus = c.status;
    restartStart = c.start;
    page.restart();
    ASSERT_TRUE(waitUntil([&] { return page.restartUiName() == c.ui; }))
        << page.restartUiName().toStdString();
    close(page);
  }
}

// A too-soon of 3 s counts 3, 2, 1, then the line goes and the button comes
// back; one given as a header counts the same way.
TEST_F(ServerSettings, ATooSoonRestartCountsDownThenFreesTheButton) {
  // The same 3 s come once in the body and once only in the Retry-After header.
  for (const bool header : {false, true}) {
    SCOPED_TRACE(header);
    auto& page = open();
    restartStart = header
                       ? ServerReply::json(429, {{"status", "error"}}).with("Retry-After", "3")
                       : ServerReply::json(429, {{"status", "error"}, {"retry_after_seconds", 3}});
    page.restart();
    ASSERT_TRUE(waitUntil([&] { return page.restartUiName() == "tooSoon"; }));
    std::vector<long long> seen;
    for (int i = 0; i < 3; ++i) {
      // Sampled before each second passes, which gives 3, 2, 1 with the texts 00:03, 00:02 and
      // 00:01. An ended countdown would show up in the list as 0.
      seen.push_back(page.restartCooldown().value_or(0));
      EXPECT_FALSE(page.restartEnabled());
      EXPECT_EQ(page.restartStatusText(), app::tr("restart_vpn_too_soon_countdown",
                                                  {{"time", QStringLiteral("00:0%1").arg(3 - i)}}));
      clock.advance(milliseconds(1'000));
    }
    EXPECT_EQ(seen, (std::vector<long long>{3, 2, 1}));
    // No waitUntil is needed: the countdown runs on the clock alone, so the third second has
    // already cleared it.
    EXPECT_EQ(page.restartUiName(), "");
    EXPECT_TRUE(page.restartEnabled());
    close(page);
  }
}

// The redeploy reads the IP-family state every 3 s and reconnects only once
// it stops applying; a sign-out mid-run ends it without snackbar or reconnect.
TEST_F(ServerSettings, AQuickRedeployReconnectsOnlyAfterItFinishes) {
  // The snackbars belong to a single shared object, so the spy also sees those of a second page;
  // the later part compares counts for that reason.
  QSignalSpy bars(&SnackBars::instance(), &SnackBars::shown);
  applyingReads = 2;
  auto& page = open();
  // The IP-family card reads the same address when the page opens. That read is awaited and the
  // counter set back, so that applyingReads counts only the reads of the redeploy.
  ASSERT_TRUE(waitUntil([&] { return ipFamilyReads == 1; })) << "the card's own read";
  ipFamilyReads = 0;
  page.redeploy();
  ASSERT_TRUE(waitUntil([&] { return page.redeployPhaseName() == "applying"; }));
  EXPECT_EQ(asked.back(), "quick-redeploy-confirm");
  EXPECT_TRUE(page.redeploying());
  for (int read = 1; read <= 2; ++read) {
    clock.advance(milliseconds(3'000));
    // The read alone is not enough: the next timer must be armed too, or the following advance
    // would have nothing to fire.
    ASSERT_TRUE(waitUntil([&] { return ipFamilyReads == read && !clock.timers.empty(); }));
    EXPECT_EQ(reconnects(), 0) << "still applying";
  }
  clock.advance(milliseconds(3'000));
  ASSERT_TRUE(waitUntil([&] { return page.redeployPhaseName() == "finished"; }));
  EXPECT_EQ(ipFamilyReads, 3);
  EXPECT_FALSE(page.redeploying());
  // The order counts: the service is invalidated before the tunnel reconnects.
  EXPECT_EQ(log, (std::vector<std::string>{"invalidate 301", "reconnect 301"}));
  ASSERT_GE(bars.count(), 2);
  EXPECT_EQ(bars.last()[2].toString(), "redeploy_applied");

  // Signed out mid-run.
  log.clear();
  ipFamilyReads = 0;
  // More reads than this part makes, so the redeploy cannot finish and only the sign-out can end
  // it.
  applyingReads = 100;
  auto& second = open();
  ASSERT_TRUE(waitUntil([&] { return ipFamilyReads == 1; }));
  ipFamilyReads = 0;
  second.redeploy();
  ASSERT_TRUE(waitUntil([&] { return second.redeployPhaseName() == "applying"; }));
  // Taken after the redeploy has begun, so a snackbar shown at its start is not counted against
  // the sign-out.
  const int barsBefore = bars.count();
  clock.advance(milliseconds(3'000));
  ASSERT_TRUE(waitUntil([&] { return ipFamilyReads == 1 && !clock.timers.empty(); }));
  // Acts out a sign-out: the token goes, and the new account revision tells work begun under the
  // old one that its account has gone.
  services::MyAPI::accessToken.reset();
  services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  clock.advance(milliseconds(30'000));
  QCoreApplication::processEvents();
  EXPECT_EQ(ipFamilyReads, 1);
  // The message is only evaluated when the check fails, so front() is never called on an empty
  // log.
  EXPECT_TRUE(log.empty()) << log.front();
  EXPECT_EQ(bars.count(), barsBefore);
}

// A cooldown of 90 s counts 01:30 down to 00:01 and frees the button; one
// without a time blocks while the page is open. A success ends the page with
// true after 400 ms.
TEST_F(ServerSettings, ChangeIpCountsItsCooldownAndASuccessEndsThePage) {
  auto& page = open();
  changeIpReply = ServerReply::json(
      429,
      {{"status", "error"}, {"error_code", "change_ip_too_soon"}, {"retry_after_seconds", 90}});
  page.changeIp();
  ASSERT_TRUE(waitUntil([&] { return page.changeIpBlocked(); }));
  EXPECT_EQ(asked.back(), "change-ip-confirm");
  EXPECT_EQ(page.changeIpCooldownText(),
            app::tr("change_ip_cooldown_countdown", {{"time", "01:30"}}));
  // 90 s less 89 s leaves 00:01 with the button still blocked; the next second clears both the
  // text and the block.
  clock.advance(milliseconds(89'000));
  EXPECT_EQ(page.changeIpCooldownText(),
            app::tr("change_ip_cooldown_countdown", {{"time", "00:01"}}));
  EXPECT_TRUE(page.changeIpBlocked());
  clock.advance(milliseconds(1'000));
  EXPECT_FALSE(page.changeIpBlocked());
  EXPECT_EQ(page.changeIpCooldownText(), "");

  // The same refusal without a time: there is nothing to count down, so the page shows a fixed
  // text.
  changeIpReply =
      ServerReply::json(429, {{"status", "error"}, {"error_code", "change_ip_too_soon"}});
  page.changeIp();
  ASSERT_TRUE(waitUntil([&] { return page.changeIpBlocked(); }));
  EXPECT_EQ(page.changeIpCooldownText(), app::tr("change_ip_too_soon"));
  clock.advance(milliseconds(600'000));
  EXPECT_TRUE(page.changeIpBlocked()) << "until the page opens again";
  // The block is kept in the page's model, so a newly opened page starts without it even though
  // ten minutes on the clock did not lift it.
  EXPECT_FALSE(open().changeIpBlocked());

  auto& fresh = open();
  QSignalSpy done(&fresh, &ServerSettingsPageModel::done);
  changeIpReply = ServerReply::json(200, success());
  fresh.changeIp();
  // The armed timer shows that the server's answer has been handled; the page ends only when that
  // timer fires. The log is complete by then, so the service is invalidated before the page
  // closes.
  ASSERT_TRUE(waitUntil([&] { return !clock.timers.empty(); }));
  EXPECT_EQ(log, (std::vector<std::string>{"config start 301", "invalidate 301"}));
  clock.advance(milliseconds(399));
  EXPECT_EQ(done.count(), 0);
  clock.advance(milliseconds(1));
  EXPECT_EQ(done.count(), 1);
  // The result carries more than success: whoever opened the page learns from it that the tunnel
  // must be disconnected.
  EXPECT_TRUE(serverSettingsReload(fresh.result()).forceDisconnect);
}

// Deleting the connected service stops its tunnel first; a guest leaves the
// share and never cancels; a share or service id the server cannot be given
// is refused without a request.
TEST_F(ServerSettings, DeletingStopsTheConnectedServiceFirstAndLeavesAGuestsShare) {
  // The active id decides whether the tunnel is stopped: 301 is the service being deleted, 302
  // another one. The guest row is addressed by its share id 7 and not by the service id.
  const struct {
    const char* name;
    Json fields;
    std::string active;
    QString request;  // "" when none may be sent
    std::vector<std::string> log;
  } cases[] = {
      {"connected",
       Json::object(),
       "301",
       "POST /api/services/301/cancel",
       {"disconnect", "refresh"}},
      {"another connected", Json::object(), "302", "POST /api/services/301/cancel", {"refresh"}},
      {"guest",
       {{"access", "guest"}, {"share_id", 7}},
       "",
       "DELETE /api/shares/incoming/7",
       {"refresh"}},
      {"guest without a share id", {{"access", "guest"}}, "", "", {}},
      {"id not an integer", {{"id", "svc-a"}}, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // Cleared for each row, because the server keeps the requests of all the pages before.
    server.requests.clear();
    activeId = c.active;
    auto& page = open(c.fields);
    QSignalSpy done(&page, &ServerSettingsPageModel::done);
    ASSERT_TRUE(page.showDeleteVpn());
    page.deleteVpn();
    // Waits for either ending, so that a wrong one fails in the checks below and not as a timeout
    // here.
    ASSERT_TRUE(waitUntil([&] { return done.count() == 1 || !page.deleteVpnError().isEmpty(); }));
    EXPECT_EQ(asked.back(), "confirm-delete-vpn");
    EXPECT_EQ(log, c.log);
    // Only deleting requests count: other posts (the app's events) may land meanwhile.
    int deletions = 0;
    // Collected only for the failure message; it lists everything sent apart from reads.
    std::string sent;
    for (const auto& r : server.requests) {
      if (r.method == "GET") continue;
      sent += " " + r.method.toStdString() + " " + r.path.toStdString();
      deletions += r.method == "DELETE" || r.path.endsWith("/cancel");
    }
    EXPECT_EQ(deletions, c.request.isEmpty() ? 0 : 1) << sent;
    if (!c.request.isEmpty()) {
      EXPECT_EQ(done.count(), 1);
      // Splits the expected request at its space into method and path, for instance DELETE and
      // /api/shares/incoming/7.
      EXPECT_TRUE(requests(c.request.section(' ', 0, 0), c.request.section(' ', 1)) == 1);
    } else {
      // A refusal leaves the page open with an error and no longer deleting, so the user can act
      // again.
      EXPECT_EQ(page.deleteVpnError(), app::tr("unexpected_error"));
      EXPECT_FALSE(page.deletingVpn());
    }
    close(page);
  }
}

// The page of each kind of service, with the controls its kind allows.
TEST_F(ServerSettings, EachKindOfServiceShowsItsOwnActions) {
  // A restart that has run for 200 s gives the owned page a status line to show. The same script
  // stays in place for the other kinds, whose restart button must be missing all the same.
  restartStatus = [](int) { return inProgress(200); };
  const struct {
    const char* name;
    Json fields;
    std::vector<const char*> shownKeys, hiddenKeys;
  } cases[] = {
      {"owned",
       {{"ipv4", "198.51.100.7"}, {"date_renews", "2027-01-18"}},
       {"change-location-button", "change-ip-button", "restart-vpn-button", "restart-vpn-status",
        "quick-redeploy-button", "reinstall-button", "delete-vpn-button",
        "server-settings-service-id", "serverSettingsAddress"},
       {"delete-external-server-button", "server-settings-external-badge"}},
      {"shared tier",
       {{"vpn_tier", "shared"}},
       {"server-settings-shared-badge", "delete-vpn-button"},
       {"change-location-button", "change-ip-button", "restart-vpn-button", "quick-redeploy-button",
        "reinstall-button", "open-share-vpn"}},
      {"guest",
       {{"access", "guest"}, {"share_id", 7}},
       {"delete-vpn-button", "guest-open-sharing", "server-settings-guest-hint"},
       {"restart-vpn-button", "change-ip-button", "reinstall-button"}},
      {"external",
       {{"access", "external"}, {"ipv4", "203.0.113.9"}},
       {"delete-external-server-button", "server-settings-external-badge"},
       {"delete-vpn-button", "restart-vpn-button", "server-settings-service-id",
        "serverSettingsAddress"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows use id 301, so a wait begun for the owned service would otherwise be joined by
    // later ones.
    resetRestartWaitsForTesting();
    auto& page = open(c.fields);
    draw(page);
    // The first key of a row serves as the sign that the page is drawn; the others are then
    // checked without waiting.
    ASSERT_TRUE(waitUntil([&] { return shown(c.shownKeys.front()); }));
    // Only this row expects the restart's status line, and that line depends on an answer from the
    // server.
    if (std::string(c.name) == "owned") {
      ASSERT_TRUE(waitUntil([&] { return page.restartUiName() == "slow"; }));
    }
    for (const char* key : c.shownKeys) EXPECT_TRUE(shown(key)) << key;
    for (const char* key : c.hiddenKeys) EXPECT_FALSE(shown(key)) << key;
    if (std::string(c.name) == "shared tier") {
      EXPECT_EQ(page.addressLine(), app::tr("no_service_data")) << "a service without an address";
    }
    if (std::string(c.name) == "external") {
      EXPECT_EQ(page.externalBadge().value("key").toString(), "vpn-tier-badge-EXTERNAL");
      // An external server goes by its address, although service() has given it a location as
      // well.
      EXPECT_EQ(page.title(), "203.0.113.9");
      EXPECT_EQ(page.billingLine(), app::tr("external_server_billing"));
    }
    shoot(kServerSettingsShots, QString::fromLatin1(c.name).replace(' ', '_'));
    view_.reset();
    close(page);
  }
}

// A friend's service names its owner and the owner's limit, which follows
// the limits as they are read; a company's service has no such banner, and
// a free one is the free VPN page alone.
TEST_F(ServerSettings, AFriendsServiceShowsItsOwnerAndLimitAndAFreeOneTheFreePage) {
  // The limits are one shared object: they are filled in the middle of this test and cleared again
  // before the other services are opened.
  auto& limits = services::IncomingSpeedLimits::instance();
  auto& guest = open({{"access", "guest"}, {"share_id", 7}, {"shared_by", "Anna"}});
  EXPECT_TRUE(guest.guestBanner());
  EXPECT_EQ(guest.guestHint(), app::tr("shared_service_settings_hint", {{"owner", "Anna"}}));
  EXPECT_EQ(guest.guestSpeedLimit(), "");
  draw(guest);
  ASSERT_TRUE(waitUntil([&] { return shown("server-settings-guest-hint"); }));
  EXPECT_FALSE(shown("guest-speed-limit"));
  models::IncomingShare share;
  share.shareId = 7;
  share.speedLimit = models::SpeedLimitValue{10'000, 5'000};
  // The key is the share id. It matches the guest's share_id of 7, which is how the page finds its
  // own limit.
  limits.setForTesting({{7, share}});
  ASSERT_TRUE(waitUntil([&] { return shown("guest-speed-limit"); }))
      << "the line follows the limits read after the page opened";
  EXPECT_EQ(guest.guestSpeedLimit(),
            app::tr("speed_limit_owner_limited",
                    {{"value", services::speedLimitValueText(10'000, 5'000)}}));
  EXPECT_TRUE(shown("guest-open-sharing"));
  // No split tunnelling on a friend's service: the notice names the owner.
  EXPECT_TRUE(shown("split-shared-notice"));
  EXPECT_EQ(guest.sharedSplitNote(), app::tr("split_shared_note_owner", {{"owner", "Anna"}}));
  shoot(kServerSettingsShots, "guest_banner");
  view_.reset();
  close(guest);
  limits.clear();

  // Without an owner's name both texts fall back to their general wording, so no empty name is put
  // into a sentence.
  auto& unnamed = open({{"access", "guest"}, {"share_id", 8}});
  EXPECT_EQ(unnamed.guestHint(), app::tr("shared_badge"));
  EXPECT_EQ(unnamed.sharedSplitNote(), app::tr("split_shared_note"));
  close(unnamed);
  // Corporate access also comes with a share id, so the id alone must not bring up the banner.
  auto& company = open({{"access", "corporate"}, {"share_id", 9}});
  EXPECT_FALSE(company.guestBanner());
  EXPECT_EQ(company.sharedSplitNote(), "");
  close(company);

  auto& free = open({{"service_tier", "free"}});
  ASSERT_TRUE(free.freeService());
  draw(free);
  QQuickItem* slot = find("serverSettingsFreePage");
  ASSERT_NE(slot, nullptr);
  // Status 1 is Loader.Ready in Qt Quick; item is not to be relied on before that.
  ASSERT_TRUE(waitUntil([&] { return slot->property("status").toInt() == 1; }))
      << "the free VPN page loads";
  auto* loaded = slot->property("item").value<QQuickItem*>();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->property("placement").toString(), "server_settings");
  // The whole scroll area of the normal settings is gone, not only single buttons in it.
  EXPECT_FALSE(shown("serverSettingsScroll"));
  EXPECT_FALSE(shown("restart-vpn-button"));
  view_.reset();
  close(free);
}

// The own service's share load is read again as the page opens; a failed
// read keeps the one the service came with.
TEST_F(ServerSettings, TheShareLoadIsReadAgainAndAFailedReadKeepsTheOldOne) {
  const Json load{{"now_pct", 20}, {"peak_24h_pct", 40}, {"guests", 2}, {"measured", true}};
  auto& kept = open({{"share_load", load}});
  // The default reply is a 404, so this page's read is refused. It must be over before the reply
  // changes, or it could get the good one.
  ASSERT_TRUE(waitUntil([&] { return shareLoadReads == 1; }));
  shareLoadReply = ServerReply::json(
      200, success({{"now_pct", 55}, {"peak_24h_pct", 70}, {"guests", 3}, {"measured", true}}));
  auto& fresh = open({{"share_load", load}});
  // Waits for the new value and not for the read count, as the count rises before the page has
  // handled the answer.
  ASSERT_TRUE(waitUntil([&] { return fresh.shareLoad()["now"] == 55; }));
  EXPECT_EQ(fresh.shareLoad()["guests"], 3);
  ASSERT_NE(fresh.shareLoadCard(), nullptr);
  EXPECT_EQ(kept.shareLoad()["now"], 20) << "the refused read kept the service's own";
  close(fresh);
  close(kept);
}

// A running operation shows its panel, until the page's own restart line tells of it.
TEST_F(ServerSettings, TheOperationPanelGivesWayToThePagesOwnRestartLine) {
  const QString since = QDateTime::currentDateTimeUtc().addSecs(-20).toString(Qt::ISODate);
  auto& page =
      open({{"operation",
             {{"kind", "restart"}, {"since", since.toStdString()}, {"phase", "rebooting"}}}});
  // The opening read finds no restart, so the panel drawn next can only come from the operation
  // the service was given.
  ASSERT_TRUE(waitUntil([&] { return statusReads == 1; }));
  draw(page);
  ASSERT_TRUE(waitUntil([&] { return shown("operation-panel"); }));
  EXPECT_NE(page.operationPanel(), nullptr);
  // Set before the restart begins, so that its status reads find it under way.
  restartStatus = [](int) { return inProgress(20); };
  startRestart(page);
  // The model drops the panel at once; the item in the view follows later and is waited for.
  EXPECT_EQ(page.operationPanel(), nullptr);
  EXPECT_TRUE(waitUntil([&] { return !shown("operation-panel"); }));
  auto& guest = open(
      {{"access", "guest"}, {"operation", {{"kind", "restart"}, {"since", since.toStdString()}}}});
  EXPECT_EQ(guest.operationPanel(), nullptr) << "only a service the user manages";
}

// The IP-family card on scripted reads: what it refuses itself, when it
// reconnects, and how a change that the node never applies ends.
class IpFamily : public ::testing::Test {
 protected:
  void SetUp() override { async::waitFor(Translations::instance().initialize(QString("en"))); }
  // Enabled is the setting asked for and active is what the node reports, which may be unknown.
  // Both families may be switched by default; tests take that away where they need to.
  static models::IpFamilyPreference pref(bool ipv4, bool ipv6, bool applying = false,
                                         std::optional<bool> active = std::nullopt) {
    models::IpFamilyPreference p;
    p.ipv4Enabled = ipv4;
    p.ipv6Enabled = ipv6;
    p.ipv6Available = true;
    p.ipv4DisableAvailable = true;
    p.ipv6Active = active;
    p.ipFamilyApplying = applying;
    return p;
  }
  // Builds the card on ports that read from the script and note what they are told. The first load
  // is awaited, so the card that comes back is already loaded.
  std::unique_ptr<IpFamilySectionModel> section(models::IpFamilyPreference first) {
    reads.push_back(first);
    IpFamilyPorts p;
    p.fetch = [this](QString) -> async::Task<IpFamilyResult> {
      ++fetches;
      // The last read repeats.
      const models::IpFamilyPreference next = reads.front();
      if (reads.size() > 1) reads.erase(reads.begin());
      co_return IpFamilyResult::success(next);
    };
    p.update = [this](QString, bool ipv4, bool ipv6) -> async::Task<IpFamilyResult> {
      written.emplace_back(ipv4, ipv6);
      log.push_back("update");
      // The write is accepted but still being applied, so the card cannot take this answer as the
      // end and has to read on.
      co_return IpFamilyResult::success(pref(ipv4, ipv6, true));
    };
    // Returns at once, so sixty reads take no real time; the pauses are only counted.
    p.sleep = [this](milliseconds) -> async::Task<> {
      ++pauses;
      co_return;
    };
    p.reconnect = [this](std::string id) { log.push_back("reconnect " + id); };
    // The 60 is the most reads one change may take and the 3 s the pause between them. The last
    // argument is told of preferences as they become known.
    auto out = std::make_unique<IpFamilySectionModel>(
        "301", false, std::move(p), 60, std::chrono::seconds(3),
        [this](const models::IpFamilyPreference& p) { told.push_back(p.ipv6Enabled); });
    async::waitFor(out->loadNow());
    return out;
  }
  std::vector<models::IpFamilyPreference> reads;
  std::vector<std::pair<bool, bool>> written;
  std::vector<std::string> log;
  std::vector<bool> told;
  int fetches = 0;
  int pauses = 0;
};

TEST_F(IpFamily, ChangesTheShownFlagsForbidAreRefusedWithoutARequest) {
  const struct {
    const char* name;
    bool ipv6Available, ipv4DisableAvailable;
    bool ipv4, ipv6;
    const char* key;
  } cases[] = {
      {"both off", true, true, false, false, "ip_family_error_at_least_one_required"},
      {"IPv6 on where there is none", false, true, true, true,
       "ip_family_error_ipv6_not_available"},
      {"IPv4 off where it must stay", true, false, false, true,
       "ip_family_error_ipv4_disable_unsupported"},
      {"IPv6 alone where there is none", false, true, false, true,
       "ip_family_error_ipv6_not_available"},
  };
  // These rows check the rule by itself, with IPv4 on and IPv6 off as the shown state; the card is
  // tried further down.
  for (const auto& c : cases) {
    models::IpFamilyPreference shown = pref(true, false);
    shown.ipv6Available = c.ipv6Available;
    shown.ipv4DisableAvailable = c.ipv4DisableAvailable;
    EXPECT_EQ(ipFamilyLocalRefusal(shown, c.ipv4, c.ipv6), QString(c.key)) << c.name;
  }
  EXPECT_EQ(ipFamilyLocalRefusal(pref(true, false), true, true), std::nullopt);

  models::IpFamilyPreference none = pref(true, false);
  none.ipv6Available = false;
  none.ipv4DisableAvailable = false;
  auto card = section(none);
  EXPECT_FALSE(card->ipv6Tile()["switchable"].toBool());
  EXPECT_EQ(card->ipv6Tile()["hint"].toString(), app::tr("ip_family_ipv6_unavailable_hint"));
  EXPECT_EQ(card->ipv4Tile()["hint"].toString(), app::tr("ip_family_ipv4_required_hint"));
  // The first argument picks the family, true for IPv4, and the second is its new value, so this
  // turns IPv6 on. The card refuses by itself and nothing is written.
  async::waitFor(card->toggleNow(false, true));
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(card->toggleError(), app::tr("ip_family_error_ipv6_not_available"));
}

// IPv6 off reconnects as soon as the backend takes it; IPv6 on reconnects
// only once confirmed, and a node that stops applying with IPv6 still
// inactive says so at once.
TEST_F(IpFamily, TurningIpv6OffReconnectsAtOnceAndOnOnlyOnceConfirmed) {
  auto card = section(pref(true, true));
  // Set after the card has loaded, so that the load does not use up an entry meant for the change.
  reads = {pref(true, false, true), pref(true, false)};
  auto off = card->toggleNow(false, false);
  ASSERT_TRUE(waitUntil([&] { return !log.empty(); }));
  async::waitFor(std::move(off));
  // The reads that later confirm the change must not bring a second reconnect.
  EXPECT_EQ(log, (std::vector<std::string>{"update", "reconnect 301"})) << "one reconnect, at once";
  EXPECT_EQ(card->phase(), "applied");
  // The first entry comes from the load and the second from the change.
  EXPECT_EQ(told, (std::vector<bool>{true, false}));

  log.clear();
  // Two reads are still applying and the third reports IPv6 as active, so the change is confirmed
  // after exactly three reads.
  reads = {pref(true, true, true), pref(true, true, true), pref(true, true, false, true)};
  fetches = 0;
  async::waitFor(card->toggleNow(false, true));
  EXPECT_EQ(log, (std::vector<std::string>{"update", "reconnect 301"}));
  EXPECT_EQ(fetches, 3);
  EXPECT_EQ(card->applyStatusText(), app::tr("ip_family_applied_on", {{"family", "IPv6"}}));

  log.clear();
  card = section(pref(true, false));
  // The second read has stopped applying with IPv6 inactive, which settles the matter. The third
  // entry is there to show that it is never asked for.
  reads = {pref(true, true, true), pref(true, true, false, false), pref(true, true)};
  fetches = 0;
  async::waitFor(card->toggleNow(false, true));
  EXPECT_EQ(fetches, 2) << "no waiting out the reads";
  EXPECT_EQ(card->toggleError(), app::tr("ip_family_error_ipv6_not_available"));
  EXPECT_EQ(log, (std::vector<std::string>{"update"})) << "no reconnect";
  // The preference still says enabled, but the tile follows what the node reports.
  EXPECT_FALSE(card->ipv6Tile()["value"].toBool()) << "the node's real state";
}

TEST_F(IpFamily, AChangeNeverReachedEndsAfterSixtyReadsWithItsTimeout) {
  auto card = section(pref(true, true));
  // A single entry repeats for ever, so IPv4 stays on and applying however often the card asks.
  reads = {pref(true, true, true)};
  fetches = 0;
  async::waitFor(card->toggleNow(true, false));
  EXPECT_EQ(fetches, 60);
  // A pause lies between two reads and none follows the last. At 3 s each, the 59 pauses would
  // come to 177 s.
  EXPECT_EQ(pauses, 59);
  EXPECT_EQ(card->toggleError(), app::tr("ip_family_verify_timeout_disable", {{"family", "IPv4"}}));
  // A change that was never confirmed does not reconnect, and the card is free again afterwards.
  EXPECT_EQ(log, (std::vector<std::string>{"update"}));
  EXPECT_FALSE(card->pending());
}

}  // namespace
}  // namespace tolvan::app
