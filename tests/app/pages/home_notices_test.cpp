// The home page's operation and provisioning notices against a hand-driven
// clock: wait texts, remaining, late and overdue timing, operation episodes,
// the provisioning ticker's single ETA call-back, the support links, and the
// location tile's texts.

#include <QUrlQuery>

#include "app/localization/translations.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/operation_notices.h"
#include "app/pages/home/vpn_provisioning_notice.h"
#include "app/pages/locations/location_tile.h"
#include "app/services/api_deployment.h"
#include "app/services/outbound_links.h"
#include "app/services/server_config_timer.h"
#include "app/services/translate.h"
#include "app/utils/tv_device.h"
#include "platform/async/wait.h"
#include "tests/app/services/my_vpn/my_vpn_test_support.h"

namespace tolvan::app::testing {
namespace {

using namespace std::chrono_literals;
using models::DateTime;
using std::chrono::microseconds;

// Origin of the tests' wall clock. The notice clock reads kStart plus the virtual time, so a
// record stamped kStart - 90 s is 90 s old at first and 120 s old once 30 s have been advanced.
const DateTime kStart = DateTime::fromUtc(2026, 3, 1, 12, 0, 0);

// Puts the notices on the virtual clock that the base fixture drives. Tests stamp records relative
// to kStart, move time with advance, and then read the notice's state, so no test waits in real
// time.
class HomeNotices : public MyVPNTest {
 protected:
  void SetUp() override {
    MyVPNTest::SetUp();
    // The language has to be loaded before a test reads a text: several expectations are English
    // literals, and the others compare against app::tr.
    async::waitFor(Translations::instance().initialize(QString("en")));
    services::translator() = [](const QString& key) { return app::tr(key); };
    // Reads time.now on every call, so moving the virtual time ages all records at once. It
    // captures the fixture, which is why TearDown has to clear it.
    HomeNoticeClock::now = [this] { return kStart + microseconds(time.now); };
  }
  // These hooks are static and outlive the test, while the functions put in them capture the
  // fixture or a test's locals by reference. They are cleared here so that no later test calls
  // into a dead object.
  void TearDown() override {
    HomeNoticeClock::now = nullptr;
    SupportRoutes::openAssistantWithDraft = nullptr;
    SupportRoutes::openMail = nullptr;
    MyVPNTest::TearDown();
  }
  // Moves the clock by running the timers due on the way, in order of due time. A timer due
  // exactly at the target still fires, and so does one that a callback arms inside the window,
  // because the loop looks at the first timer afresh each time.
  void advance(milliseconds by) {
    const milliseconds target = time.now + by;
    // Pending work is finished first, since it may arm timers that belong to this window.
    VirtualTime::settle();
    while (!time.timers.empty() && time.timers.begin()->first <= target) time.step();
    // The last timer may lie before the target, or there may be none, so the clock is set to the
    // exact end before the remaining work is settled.
    time.now = target;
    VirtualTime::settle();
  }
  // A service as the services API sends it, with `extra` keys on top.
  static models::ActiveService apiService(const models::Json& extra) {
    // The loop below replaces whole top-level keys, so an extra "location" would override
    // Frankfurt, and a nested object is taken as given, not merged.
    models::Json s = {{"id", "svc-1"}, {"location", "Frankfurt"}, {"flag", "de"}};
    for (const auto& [k, v] : extra.items()) s[k] = v;
    return *models::ActiveService::fromJson(s);
  }
  static std::string iso(const DateTime& t) { return t.toUtc().toIso8601(); }
  // Expected timing lines are built with the same formatter the notices use, so those checks are
  // about which duration is shown. The formatter's own wording is pinned in WaitTexts.
  static QString wait(std::chrono::seconds s) { return formatProvisioningWait(microseconds(s)); }
};

// Durations round down and show at most two units: 59 s is 0 min, 90 s is 1 min, and 49 h 59 min
// loses its minutes to become 2 d 1 h. A zero second unit is dropped (2 h), and a negative
// duration counts as zero.
TEST_F(HomeNotices, WaitTexts) {
  const std::vector<std::pair<std::chrono::seconds, const char*>> cases = {
      {-5s, "0 min"}, {59s, "0 min"},   {90s, "1 min"}, {90min, "1 h 30 min"},
      {2h, "2 h"},    {26h, "1 d 2 h"}, {48h, "2 d"},   {49h + 59min, "2 d 1 h"},
  };
  for (const auto& [duration, expected] : cases)
    EXPECT_EQ(wait(duration), QString::fromUtf8(expected)) << duration.count() << " s";
}

// A restart expected to take 120 s: remaining, then late, then overdue, with
// the card refreshed by its own 15 s tick.
TEST_F(HomeNotices, RestartRunsLateThenOverdue) {
  // The run is already 90 s old when the card first sees it, which leaves 30 of the expected 120
  // s.
  const auto service = apiService(
      {{"operation", {{"kind", "restart"}, {"since", iso(kStart + -microseconds(90s))}}}});
  OperationNotice card;
  card.setService(service, 1, QStringLiteral("owner-1"));
  EXPECT_EQ(card.title(), QStringLiteral("Restarting the server · Frankfurt"));
  // The 30 s left would format as 0 min by themselves; the card shows 1 min instead, so a running
  // operation does not claim that no time is left.
  EXPECT_EQ(card.timing(), app::tr("op_remaining", {{"0", wait(60s)}}));
  EXPECT_EQ(card.timing(), QStringLiteral("About 1 min left"));
  EXPECT_FALSE(card.late());
  EXPECT_EQ(card.accent(), QStringLiteral("#6F93FF"));

  // Reaching the expected time is enough to be late: the age is exactly 120 s here, and the tick
  // due at 30 s is included in the advance.
  advance(30s);  // 120 s in: the tick turned it late
  EXPECT_TRUE(card.late());
  EXPECT_FALSE(card.activity()->overdue);
  // The late line names the whole time since the start, not the time beyond the expected 120 s.
  EXPECT_EQ(card.timing(), app::tr("op_late", {{"0", wait(120s)}}));
  EXPECT_EQ(card.accent(), QStringLiteral("#FFA25C"));
  EXPECT_EQ(card.lateReasonText(), QStringLiteral("operation_restart_late"));

  // The two steps close in on the overdue limit: the card is still only late at 345 s and is
  // overdue at 360 s, three times the expected 120 s. Both moments fall on a 15 s tick, so the
  // card's state is fresh at each check.
  advance(225s);  // 345 s
  EXPECT_FALSE(card.activity()->overdue);
  advance(15s);  // 360 s
  EXPECT_TRUE(card.activity()->overdue);
  // An overdue operation offers no support: that is for a stuck setup only.
  EXPECT_FALSE(card.offersSupport());
}

TEST_F(HomeNotices, ReinstallShowsElapsedAndTurnsLateAfterAnHour) {
  const auto service = apiService(
      {{"operation", {{"kind", "reinstall"}, {"since", iso(kStart + -microseconds(10min))}}}});
  auto activity = vpnActivityOf(service);
  ASSERT_TRUE(activity);
  // A reinstall has no expected end to count down to, so its line gives the elapsed time from the
  // start.
  EXPECT_FALSE(activity->remaining());
  EXPECT_EQ(operationTimingLine(*activity),
            app::tr("vpn_provisioning_elapsed", {{"time", wait(10min)}}));
  // The clock is set directly, without advance, because no card or ticker is involved:
  // vpnActivityOf works the state out from the clock when called. The age is now 10 + 50 = 60 min,
  // where late and overdue begin together, and the line still uses the late text.
  time.now = milliseconds(50min);
  activity = vpnActivityOf(service);
  EXPECT_TRUE(activity->late());
  EXPECT_TRUE(activity->overdue);
  EXPECT_EQ(operationTimingLine(*activity), app::tr("op_late", {{"0", wait(1h)}}));
}

// Title and detail are chosen separately. When a service has both a provisioning record and a
// reinstall operation, the title follows the operation and the detail follows the provisioning. A
// restart's phase can select a more specific detail, as starting_services does.
TEST_F(HomeNotices, TitleAndDetailKeys) {
  struct Case {
    Json extra;
    std::string title, detail;
  };
  // Only 60 s into an ETA of 600 s, so the provisioning cases are not late.
  const Json pending = {{"eta_seconds", 600}, {"started_at", iso(kStart + -microseconds(60s))}};
  const std::vector<Case> cases = {
      {{{"provisioning", pending}}, "op_title_provisioning", "op_provisioning_detail"},
      {{{"provisioning", pending}, {"operation", {{"kind", "reinstall"}}}},
       "op_title_reinstall",
       "op_provisioning_detail"},
      {{{"operation", {{"kind", "restart"}, {"phase", "starting_services"}}}},
       "op_title_restart",
       "op_restart_starting"},
      {{{"operation", {{"kind", "change_location"}}}},
       "op_title_change_location",
       "op_change_location"},
      {{{"operation", {{"kind", "change_ip"}}}}, "op_title_change_ip", "op_change_ip"},
      {{{"operation", {{"kind", "redeploy"}}}}, "op_title_redeploy", "op_redeploy"},
  };
  for (const auto& c : cases) {
    const auto activity = vpnActivityOf(apiService(c.extra));
    ASSERT_TRUE(activity) << c.extra.dump();
    EXPECT_EQ(operationTitleKey(*activity), c.title) << c.extra.dump();
    EXPECT_EQ(operationDetailKey(*activity), c.detail) << c.extra.dump();
  }
  // With neither a provisioning record nor an operation there is no activity at all.
  EXPECT_FALSE(vpnActivityOf(apiService(Json::object())));
}

// A late provisioning (ETA 600 s, 700 s in) reports its own late text and
// reason, and only an overdue one offers support.
TEST_F(HomeNotices, LateProvisioningAndItsSupport) {
  // At 700 s the setup is past its ETA of 600 s but short of the 1200 s limit, which separates
  // late from overdue.
  const auto service = apiService({{"provisioning",
                                    {{"eta_seconds", 600},
                                     {"overdue_after_seconds", 1200},
                                     {"received_at", iso(kStart)},
                                     {"started_at", iso(kStart + -microseconds(700s))}}}});
  OperationNotice card;
  card.setService(service, 1, QStringLiteral("owner-1"));
  EXPECT_EQ(card.timing(), app::tr("op_provisioning_late", {{"0", wait(700s)}}));
  EXPECT_EQ(card.lateReasonText(), QStringLiteral("operation_provisioning_late"));
  EXPECT_FALSE(card.offersSupport());

  QString draft;
  SupportRoutes::openAssistantWithDraft = [&](const QString& text) { draft = text; };
  // 700 + 510 = 1210 s, just over the overdue limit, and a whole number of 15 s ticks, so the card
  // has refreshed itself.
  advance(510s);
  ASSERT_TRUE(card.offersSupport());
  card.askSupport();
  // The setup is 1210 s old, yet the draft equals the one for 1200 s: in the wait format both are
  // 20 min.
  EXPECT_EQ(draft, provisioningSupportMessage("svc-1", microseconds(1200s)));
  EXPECT_TRUE(draft.contains("svc-1")) << draft.toStdString();
}

// An episode is one run of an operation seen under one account scope. The late report depends on
// that scope matching the signed-in account, so the test signs in first and then varies start
// time, revision and owner one after another.
TEST_F(HomeNotices, EpisodesAndTheLateReport) {
  signIn("owner-1");
  const int revision = services::MyAPI::accountRevision().value();
  const auto run = [&](DateTime since) {
    return apiService({{"operation", {{"kind", "restart"}, {"since", iso(since)}}}});
  };
  OperationNotice card;
  // 200 s is past the restart's 120 s, and so are the 150 s used further down. Every refused
  // report below is therefore due to the account scope and not to the timing.
  card.setService(run(kStart + -microseconds(200s)), revision, QStringLiteral("owner-1"));
  const int first = card.episode();
  EXPECT_TRUE(card.reportLate());
  // A refreshed record of the same run keeps the episode: one report.
  card.setService(run(kStart + -microseconds(200s)), revision, QStringLiteral("owner-1"));
  EXPECT_EQ(card.episode(), first);
  // A new start time is a new run.
  card.setService(run(kStart + -microseconds(150s)), revision, QStringLiteral("owner-1"));
  EXPECT_EQ(card.episode(), first + 1);
  // Another account scope is a new episode, and the report waits for a match.
  card.setService(run(kStart + -microseconds(150s)), revision + 5, QStringLiteral("owner-1"));
  EXPECT_EQ(card.episode(), first + 2);
  EXPECT_FALSE(card.reportLate());
  // A card without a known account scope cannot match the signed-in account, so it does not
  // report.
  card.setService(run(kStart + -microseconds(150s)), std::nullopt, std::nullopt);
  EXPECT_FALSE(card.reportLate());
  // The revision matches again but the owner does not; both have to agree before a report goes
  // out.
  card.setService(run(kStart + -microseconds(150s)), revision, QStringLiteral("owner-2"));
  EXPECT_FALSE(card.reportLate());

  const auto a = run(kStart + -microseconds(10s));
  auto b = a;
  EXPECT_TRUE(sameOperationEpisode(a, b));
  // Gaining a provisioning record makes it another episode even though the operation is unchanged.
  // The copy is reset afterwards so that the next check differs in the kind alone.
  b.provisioning = models::ServiceProvisioning{};
  EXPECT_FALSE(sameOperationEpisode(a, b));
  b = a;
  b.operation->kind = models::ServiceOperationKind::redeploy;
  EXPECT_FALSE(sameOperationEpisode(a, b));
}

// User text in the mail link stays inside its own query values.
TEST_F(HomeNotices, MailLinkCannotGainHeaders) {
  // Both texts carry characters that have a meaning in a link: an ampersand would start a new
  // query item and a line break could start a new mail header.
  const QString subject = QStringLiteral("Help&cc=x@y\nBcc: z@w");
  const QString body = QStringLiteral("line one\r\nline two&to=evil@example.test");
  const QUrl link = supportMailLink(QStringLiteral("support@tolvanvpn.com"), subject, body);
  const QString wire = link.toString(QUrl::FullyEncoded);
  EXPECT_TRUE(wire.startsWith(QStringLiteral("mailto:support@tolvanvpn.com?")))
      << wire.toStdString();
  // Line breaks have to travel percent-encoded, as %0A and %0D, and not as raw characters.
  EXPECT_FALSE(wire.contains('\n'));
  EXPECT_FALSE(wire.contains('\r'));
  const QUrlQuery query(link);
  const auto items = query.queryItems(QUrl::FullyDecoded);
  // Exactly two items prove that neither ampersand split its text. The check is an ASSERT because
  // the next lines index both items.
  ASSERT_EQ(items.size(), 2) << wire.toStdString();
  EXPECT_EQ(items[0].first, QStringLiteral("subject"));
  EXPECT_EQ(items[1].first, QStringLiteral("body"));
  EXPECT_FALSE(query.hasQueryItem(QStringLiteral("cc")));
  EXPECT_FALSE(query.hasQueryItem(QStringLiteral("to")));
  // A mail client decoding the value gets the text back unchanged.
  EXPECT_EQ(
      QUrl::fromPercentEncoding(query.queryItemValue("subject", QUrl::FullyEncoded).toLatin1()),
      subject);
  // fromPercentEncoding leaves a plus sign alone, so a space written as + would fail this
  // comparison; it has to be sent as %20. The CR LF pair also has to survive as it was.
  EXPECT_EQ(QUrl::fromPercentEncoding(query.queryItemValue("body", QUrl::FullyEncoded).toLatin1()),
            body);

  // Unescaped, this text would break into two items, the second one named b.
  const QUrl bot = supportBotLink(QStringLiteral("https://t.me/bot"), QStringLiteral("a&b=c d"));
  EXPECT_EQ(QUrlQuery(bot).queryItems(QUrl::FullyDecoded).size(), 1);
}

// On a TV the notice's support goes to the messenger, then to the mail link;
// elsewhere to the assistant.
TEST_F(HomeNotices, ContactSupportRoutes) {
  // The hooks record what each route was asked to open, and botOpens decides whether the messenger
  // link succeeds. It is captured by reference, so changing it later alters the outcome without a
  // new opener.
  std::vector<QUrl> opened;
  std::vector<QUrl> mailed;
  QString draft;
  SupportRoutes::openAssistantWithDraft = [&](const QString& text) { draft = text; };
  SupportRoutes::openMail = [&](const QUrl& url) {
    mailed.push_back(url);
    return true;
  };
  // The opener and the deployment are shared by the whole process and TearDown does not reset
  // them, so the test keeps both and puts them back at its end.
  auto previousOpener = urlOpener();
  bool botOpens = false;
  urlOpener() = [&](const QUrl& url) {
    opened.push_back(url);
    return botOpens;
  };
  auto& deployment = services::ApiDeployment::current();
  const auto savedDeployment = deployment;
  deployment.supportBotUrl = QStringLiteral("https://t.me/TolvanVpnSupportBot");
  deployment.supportEmail = QStringLiteral("support@tolvanvpn.com");

  async::waitFor(contactSupportWith(QStringLiteral("stuck & waiting")));
  EXPECT_EQ(draft, QStringLiteral("stuck & waiting"));
  EXPECT_TRUE(opened.empty());

  // From here the device counts as a TV, and the assistant hook is passed over although it is
  // still set.
  services::TvDevice::adoptLaunchArguments({"--television"});
  async::waitFor(contactSupportWith(QStringLiteral("stuck & waiting")));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(QUrlQuery(opened[0]).queryItemValue("text", QUrl::FullyDecoded),
            QStringLiteral("stuck & waiting"));
  ASSERT_EQ(mailed.size(), 1u);  // the messenger did not open: the mail link
  EXPECT_EQ(QUrlQuery(mailed[0]).queryItems().size(), 2);

  // Once the messenger link opens, the mail link is not used as well, so the count stays at one.
  botOpens = true;
  async::waitFor(contactSupportWith(QStringLiteral("again")));
  EXPECT_EQ(mailed.size(), 1u);

  // Without the assistant the message still goes out, by mail.
  services::TvDevice::adoptLaunchArguments({});
  // The messenger would still open at this point, so a second mail shows that it is not tried off
  // a TV when the assistant is missing.
  SupportRoutes::openAssistantWithDraft = nullptr;
  async::waitFor(contactSupportWith(QStringLiteral("no assistant")));
  ASSERT_EQ(mailed.size(), 2u);
  EXPECT_EQ(QUrlQuery(mailed[1]).queryItemValue("body", QUrl::FullyDecoded),
            QStringLiteral("no assistant"));

  deployment = savedDeployment;
  urlOpener() = previousOpener;
}

// Adds one notice and a count of its ETA call-backs. Tests feed it through show, under a service
// id that tells the notice whether it is looking at the same setup or a new one.
class ProvisioningNotice : public HomeNotices {
 protected:
  VpnProvisioningNotice notice;
  int etaCalls = 0;
  // Without provisioning data the notice gets no record and has to rely on a start time stored for
  // the id. The settle lets its asynchronous work finish before the test looks at it.
  void show(std::optional<Json> provisioning, const std::string& id = "svc-1") {
    std::optional<models::ServiceProvisioning> record;
    if (provisioning) record = models::ServiceProvisioning::fromJson(*provisioning);
    notice.setInputs(id, QStringLiteral("wait"), record, [this] { ++etaCalls; });
    VirtualTime::settle();
  }
  // A record received now whose setup began `ago`.
  Json startedAgo(std::chrono::seconds ago, Json extra = Json::object()) {
    // Counts back from the current virtual time, not from kStart, so the same argument gives a
    // later start time after the clock has moved.
    const DateTime now = kStart + microseconds(time.now);
    Json p = {{"received_at", iso(now)}, {"started_at", iso(now + -microseconds(ago))}};
    for (const auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
};

// The setup is 880 s old with an ETA of 900 s, so the crossing is 20 s away.
TEST_F(ProvisioningNotice, CrossingTheEtaCallsBackOnce) {
  show(startedAgo(880s, {{"eta_seconds", 900}}));
  EXPECT_EQ(etaCalls, 0);
  EXPECT_TRUE(notice.tickerRunning());
  // The line names the whole ETA, 15 min, and not the 20 s that remain.
  EXPECT_EQ(notice.waitLine(), app::tr("vpn_provisioning_eta", {{"wait", wait(900s)}}));
  // 910 s: the ETA is crossed inside this step. At 1030 s, after the next one, the count is
  // unchanged.
  advance(30s);
  EXPECT_EQ(etaCalls, 1);
  advance(120s);
  EXPECT_EQ(etaCalls, 1);
  // The same record again changes nothing; other data of the same service
  // synchronises but the ETA was reached already.
  show(startedAgo(880s, {{"eta_seconds", 900}}));
  // The clock stands at 150 s, so this start lies at kStart - 850 s, already beyond the ETA on
  // arrival.
  show(startedAgo(1000s, {{"eta_seconds", 900}}));
  advance(5s);
  EXPECT_EQ(etaCalls, 1);
  // Another service starts over.
  show(startedAgo(895s, {{"eta_seconds", 900}}), "svc-2");
  // 895 + 10 = 905 s. The new id forgot that the ETA had been reached, so crossing it counts
  // again.
  advance(10s);
  EXPECT_EQ(etaCalls, 2);
}

TEST_F(ProvisioningNotice, NoCallBackWithoutAnEtaOrWhenAlreadyPast) {
  show(startedAgo(100s, {{"eta_known", false}, {"overdue_after_seconds", 300}}));
  // With no known ETA there is no fraction to show, and progress reports -1.
  EXPECT_DOUBLE_EQ(notice.progress(), -1);
  advance(400s);
  EXPECT_EQ(etaCalls, 0);
  EXPECT_TRUE(notice.overdue());
  EXPECT_EQ(notice.noticeReason(), QStringLiteral("vpn_provisioning_overdue"));
  // The ticker stopped one minute past the limit; the shown time stays.
  EXPECT_FALSE(notice.tickerRunning());
  // 500 s have passed, but the ticker stopped at 300 + 60 = 360 s, so the line stays at 6 min and
  // not 8.
  EXPECT_EQ(notice.waitLine(), app::tr("vpn_provisioning_overdue", {{"wait", wait(360s)}}));

  // 1000 s is past the 900 s ETA when the record arrives. The ETA counts as reached, but nothing
  // was crossed while the notice was showing, so there is no call-back.
  show(startedAgo(1000s, {{"eta_seconds", 900}}), "svc-2");
  EXPECT_TRUE(notice.etaReached());
  advance(30s);
  EXPECT_EQ(etaCalls, 0);
}

TEST_F(ProvisioningNotice, StoredStartTimes) {
  // No record and no stored start: nothing to show, no ticker.
  show(std::nullopt, "svc-none");
  EXPECT_FALSE(notice.elapsed());
  EXPECT_FALSE(notice.tickerRunning());

  // A start stored in the future shows zero.
  VpnProvisioningNotice future;
  SharedPreferences* prefs = async::waitFor(SharedPreferences::getInstance());
  // Stored under the prefix and the service id, where the notice looks when it is given no record.
  // It must be written before setInputs.
  async::waitFor(prefs->setString(std::string(ServerConfigTimer::kKeyPrefix) + "svc-future",
                                  QString::fromStdString(iso(kStart + microseconds(5min)))));
  future.setInputs("svc-future", QStringLiteral("wait"), std::nullopt);
  VirtualTime::settle();
  ASSERT_TRUE(future.elapsed());
  // The start is 5 min ahead of the clock; the elapsed time is held at zero and does not go
  // negative.
  EXPECT_EQ(*future.elapsed(), microseconds(0));

  // With the defaults the ticker stops for good at 1860 s.
  VpnProvisioningNotice started;
  async::waitFor(prefs->setString(std::string(ServerConfigTimer::kKeyPrefix) + "svc-past",
                                  QString::fromStdString(iso(kStart + -microseconds(1000s)))));
  int calls = 0;
  started.setInputs("svc-past", QStringLiteral("wait"), std::nullopt, [&] { ++calls; });
  VirtualTime::settle();
  EXPECT_TRUE(started.etaReached());  // 1000 s > 900 s before it showed
  // 1000 of 900 s would be about 1.11, so progress is capped at 1.
  EXPECT_EQ(started.progress(), 1.0);
  // 1000 + 859 = 1859 s, one second short of the stop; the next step lands on it exactly.
  advance(859s);
  EXPECT_TRUE(started.tickerRunning());
  advance(1s);
  EXPECT_FALSE(started.tickerRunning());
  EXPECT_EQ(*started.elapsed(), microseconds(1860s));
  advance(60s);
  // Another minute passes and the value does not move, since the elapsed time is frozen when the
  // ticker stops.
  EXPECT_EQ(*started.elapsed(), microseconds(1860s));
  EXPECT_EQ(calls, 0);
  started.dispose();
  future.dispose();
}

// A two-letter code gives a flag. Without one, a title that is an IP address gives the server
// mark, and any other title gives its first letter, trimmed and in upper case. A blank title gives
// a question mark, and the three-letter "deu" is not taken as a flag code.
TEST(LocationTileTexts, FlagMarks) {
  struct Case {
    const char *code, *title, *kind, *letter;
  };
  const std::vector<Case> cases = {
      {"de", "Germany", "flag", ""},     {"", "203.0.113.5", "server", ""},
      {"", "  ", "letter", "?"},         {"deu", "germany", "letter", "G"},
      {"", " amsterdam", "letter", "A"},
  };
  for (const auto& c : cases) {
    const QVariantMap mark = LocationTileText::flagMark(c.code, c.title);
    EXPECT_EQ(mark["kind"].toString(), c.kind) << c.title;
    // The letter is compared only in cases that name one; the flag and server cases leave it
    // empty.
    if (*c.letter) {
      EXPECT_EQ(mark["letter"].toString(), c.letter) << c.title;
    }
  }
  // The place flag never shows a server.
  EXPECT_EQ(LocationTileText::placeFlagMark("", "203.0.113.5")["letter"].toString(), "2");
}

// A non-blank label splits the text into place and billing; otherwise city and billing share one
// line with a wider separator. Blank parts are dropped along with their separator, and when
// nothing is left the detail is hidden.
TEST(LocationTileTexts, DetailLine) {
  struct Case {
    const char *city, *label, *billing;
    bool visible, split;
    const char* text;  // the one line, or place then billing when split
  };
  const std::vector<Case> cases = {
      {"", "SHARED", "Paid until 1 May", true, true, "SHARED|Paid until 1 May"},
      {"Berlin", " Team ", "Paid", true, true, "Berlin · Team|Paid"},
      {"Berlin", "", "Paid until 1 May", true, false, "Berlin  ·  Paid until 1 May"},
      {" ", "", "", false, false, ""},
      {"", "", "Paid", true, false, "Paid"},
      {"Berlin", "", " ", true, false, "Berlin"},
  };
  for (const auto& c : cases) {
    const QVariantMap d = LocationTileText::details(c.city, c.label, c.billing);
    EXPECT_EQ(d["visible"].toBool(), c.visible) << c.city << "/" << c.label;
    // A hidden detail has no text worth comparing, so its other values are not looked at.
    if (!c.visible) continue;
    EXPECT_EQ(d["split"].toBool(), c.split) << c.city << "/" << c.label;
    const QString text =
        c.split ? d["place"].toString() + "|" + d["billing"].toString() : d["line"].toString();
    EXPECT_EQ(text, QString::fromUtf8(c.text));
  }
  // A blank first title falls through to the second.
  EXPECT_EQ(LocationTileText::headingTitle(" ", "Frankfurt"), "Frankfurt");
}

// The caption under the heading: a free service's follows the free tier's
// capabilities (ended, paused, limits, days left), any other service's is its
// address whatever the free tier says.
TEST(LocationTileTexts, ServiceCaptionFollowsTheFreeTier) {
  // These tests use no fixture, so the translations and the translator are set up here.
  async::waitFor(Translations::instance().initialize(QString("en")));
  services::translator() = [](const QString& key) { return app::tr(key); };
  using Tone = LocationTileText::Caption::Tone;
  // Capabilities of a free tier in working order. Each case with a patch starts from a copy of
  // these, so its patch shows just what differs.
  const models::Json ready = {
      {"available", true},
      {"allowed_protocols", {"tolvan-orvix"}},
      {"limits", {{"max_clients", 3}, {"rate_mbps", 10}, {"period_days", 30}}},
      {"domestic_profiles",
       {{{"rules_version", "1"}, {"country_code", "RU"}, {"domains", {"ya.ru"}}}}},
      {"messages", {{"free_maintenance", {{"en", "Free servers are being serviced"}}}}}};
  // Repeats the other limits because a patch replaces the whole "limits" object. The 12 of 30 in
  // the caption comes from free_days_left and period_days.
  const models::Json withDaysLeft = {
      {"limits",
       {{"max_clients", 3}, {"rate_mbps", 10}, {"period_days", 30}, {"free_days_left", 12}}}};
  const QString limits = QStringLiteral("Free · 10 Mbit/s · up to 3 users");
  // A blocked reason counts only when the tier is not ready: the expired period alone still gives
  // the limits text. Once not ready, an expired period gets the ended key and the other reasons
  // the paused key. Days left are dropped when a paid plan unlocks the tier.
  struct Case {
    const char* why;
    bool free;
    std::optional<models::Json> patch;  // none: no capabilities known
    QString text;
    Tone tone;
    QString key;
  } cases[] = {
      {"paid, no capabilities", false, std::nullopt, "198.51.100.4", Tone::dim, ""},
      {"paid, ended free tier", false,
       models::Json{{"available", false}, {"blocked_reason", "free_period_expired"}},
       "198.51.100.4", Tone::dim, ""},
      {"free, no capabilities", true, std::nullopt, "Free VPN", Tone::free, ""},
      {"free, limits without days left", true, models::Json::object(), limits, Tone::free, ""},
      {"free, days left", true, withDaysLeft, limits + QStringLiteral(" · 12 of 30 days left"),
       Tone::free, ""},
      {"free, unlocked by a paid plan", true,
       models::Json{{"limits",
                     {{"max_clients", 3},
                      {"rate_mbps", 10},
                      {"free_days_left", 12},
                      {"free_unlocked_by_paid", true}}}},
       limits, Tone::free, ""},
      {"free, limits unusable", true, models::Json{{"limits", {{"rate_mbps", 10}}}},
       // Without limits the tier is not ready; it names no reason.
       tr("free_error_free_unavailable"), Tone::warning, "free-caption-paused"},
      {"free, period ended with limits known", true,
       models::Json{{"available", false}, {"blocked_reason", "free_period_expired"}},
       "Your free period has ended", Tone::warning, "free-caption-ended"},
      {"free, period ended but still ready", true,
       models::Json{{"blocked_reason", "free_period_expired"}}, limits, Tone::free, ""},
      {"free, paused", true, models::Json{{"available", false}, {"blocked_reason", "free_paused"}},
       tr("free_error_free_paused"), Tone::warning, "free-caption-paused"},
      {"free, a reason the server words", true,
       models::Json{{"available", false}, {"blocked_reason", "free_maintenance"}},
       "Free servers are being serviced", Tone::warning, "free-caption-paused"},
  };
  for (const auto& c : cases) {
    auto service = *models::ActiveService::fromJson({{"id", "s"}, {"ipv4", "198.51.100.4"}});
    if (c.free) service.serviceTier = models::ConsumerVpnTier::free;
    std::optional<models::FreeVpnCapabilities> caps;
    if (c.patch) {
      models::Json in = ready;
      // Replaces top-level keys without merging inside them. That is how the patch holding only
      // rate_mbps loses max_clients and makes the limits unusable.
      in.update(*c.patch);
      caps = models::FreeVpnCapabilities::fromJson(in);
      ASSERT_TRUE(caps) << c.why;
    }
    // A null pointer stands for capabilities that are not known; a free service then falls back to
    // the plain "Free VPN" caption.
    const auto caption = LocationTileText::serviceCaption(service, caps ? &*caps : nullptr);
    EXPECT_EQ(caption.text, c.text) << c.why;
    EXPECT_EQ(caption.tone, c.tone) << c.why;
    EXPECT_EQ(caption.key, c.key) << c.why;
  }
  // Makes sure the paused text is really translated; otherwise the case above could pass by
  // comparing the bare key with itself.
  EXPECT_NE(tr("free_error_free_paused"), "free_error_free_paused");

  // With no address to show, the caption says so instead of staying empty.
  auto service = *models::ActiveService::fromJson({{"id", "s"}});
  EXPECT_EQ(LocationTileText::serviceCaption(service).text, "No server data yet");
}

}  // namespace
}  // namespace tolvan::app::testing
