// Blocked-site notices against a stand-in core on the core channel: custody
// of a start, the snapshot checks, polling into desktop notices, the tap
// ledger and taps, the history watermark and the on/off switch.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QUrlQuery>

#include "app/features/notifications/blocked_os_notifications.h"
#include "app/features/notifications/local_notifier.h"
#include "app/localization/app_locale.h"
#include "app/services/api_deployment.h"
#include "app/services/app_host.h"
#include "app/services/my_api.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/outbound_links.h"
#include "platform/async/wait.h"
#include "platform/channels/event_loop_messenger.h"
#include "platform/channels/method_channel.h"
#include "tests/app/features/notifications/account_switch.h"
#include "tests/support/wait_until.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using channels::EncodableMap;
using channels::EncodableValue;
using services::MyAPI;
using Json = nlohmann::ordered_json;

std::string textArg(const EncodableMap& map, const char* name) {
  const auto it = map.find(EncodableValue(name));
  if (it == map.end()) return {};
  const auto* t = it->second.getIf<std::string>();
  return t ? *t : std::string();
}

// The core's side of "blockNotice": answers for the one start it was
// configured with, the refusal snapshot for anything else.
struct StandInCore {
  std::string epoch, nonce, binding, digest, serviceId;
  std::string profileScope = std::string(64, 'a');
  std::string generation = std::string(32, 'b');
  std::string ownerStartGeneration = std::string(32, 'b');
  qint64 nativeGeneration = 1;
  Json events = Json::array();
  std::optional<Json> override;  // replaces the next snapshots' fields
  bool acceptConfiguration = true;
  std::vector<EncodableMap> requests;

  void adopt(const BlockedOsStart& start) {
    epoch = start.owner->ownerEpoch.toStdString();
    nonce = start.owner->commandNonce.toStdString();
    binding = start.authBinding.toStdString();
    digest = start.owner->payloadDigest.toStdString();
    serviceId = start.owner->serviceId.toStdString();
  }
  int count(const std::string& request) const {
    return static_cast<int>(std::count_if(requests.begin(), requests.end(), [&](const auto& r) {
      return textArg(r, "orvix_request") == request;
    }));
  }
  const EncodableMap* lastConfiguration() const {
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (textArg(*it, "orvix_request") != "block_notice_configure") continue;
      return it->at(EncodableValue("configuration")).getIf<EncodableMap>();
    }
    return nullptr;
  }
  void addEvent(qint64 seq, const std::string& host, const std::string& rule,
                const std::string& source = "") {
    events.push_back({{"seq", seq},
                      {"at", "2026-12-16T10:00:00Z"},
                      {"host", host},
                      {"rule", rule},
                      {"port", 443},
                      {"page", true},
                      {"count", 1},
                      {"source", source}});
  }
  std::string answer(const EncodableMap& args) {
    requests.push_back(args);
    const bool ours = textArg(args, "owner_epoch") == epoch && !epoch.empty() &&
                      textArg(args, "command_nonce") == nonce &&
                      textArg(args, "auth_binding") == binding;
    if (!ours)
      return R"({"schema_version":1,"supported":false,"native_notice_producer":false,"events":[]})";
    const std::string request = textArg(args, "orvix_request");
    if (request == "block_notice_configure") return Json{{"accepted", acceptConfiguration}}.dump();
    if (request == "block_notice_retire") return "{}";
    Json r{{"schema_version", 1},
           {"supported", true},
           {"owner_epoch", epoch},
           {"command_nonce", nonce},
           {"payload_sha256", digest},
           {"auth_binding", binding},
           {"service_id", serviceId},
           {"applied_payload_sha256", digest},
           {"profile_scope", profileScope},
           {"owner_start_profile_scope", profileScope},
           {"history_generation", generation},
           {"generation", generation},
           {"owner_start_history_generation", ownerStartGeneration},
           {"native_generation", nativeGeneration},
           {"native_notice_producer", false},
           {"events", events}};
    if (override)
      for (const auto& [k, v] : override->items()) r[k] = v;
    return r.dump();
  }
};

QString envelope(const QByteArray& payload) {
  return QString::fromStdString(
      Json{{"payload", payload.toBase64().toStdString()}, {"signature", "x"}}.dump());
}

class BlockedOsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    AppLocale::update(QStringLiteral("en"));
    testing::signIn("4242");
    AppHost::instance().set({}, &messenger);
    server.setMethodCallHandler(
        [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
          if (call.method != "blockNotice") return result->notImplemented();
          const auto* args = call.arguments.getIf<EncodableMap>();
          result->success(EncodableValue(core.answer(args ? *args : EncodableMap{})));
        });
    BlockedOsNotifications::resetForTesting();
    BlockedOsNotifications::clock = [this] { return now; };
    LocalNotifier::resetForTesting(service);
    waitFor(LocalNotifier::init([](QString, std::optional<QString>) -> async::Task<> { co_return; },
                                []() -> async::Task<bool> { co_return true; }));
    previousOpener = urlOpener();
    urlOpener() = [this](const QUrl& url) {
      opened.push_back(url);
      return true;
    };
    // The site as reached: its own host, not the test deployment's base.
    previousSiteBase = siteBaseResolver();
    siteBaseResolver() = []() -> async::Task<QString> {
      co_return QStringLiteral("https://") + services::ApiDeployment::current().siteHost;
    };
  }
  void TearDown() override {
    BlockedOsNotifications::resetForTesting();
    urlOpener() = previousOpener;
    siteBaseResolver() = previousSiteBase;
    server.setMethodCallHandler({});
    AppHost::instance().set({}, nullptr);
  }

  BlockedOsStartPtr prepare(const QString& serviceId = "17",
                            const QByteArray& payload = R"({"device_id":"d1"})") {
    return BlockedOsNotifications::prepare(
        MyAPI::captureAccountRequestScope(), [] { return true; }, envelope(payload), serviceId);
  }
  // A start the core runs and has answered its first snapshot for.
  BlockedOsStartPtr ready() {
    auto start = prepare();
    EXPECT_TRUE(start);
    if (!start) return nullptr;
    core.adopt(*start);
    start->dispatched = true;
    waitFor(BlockedOsNotifications::didReady(start));
    EXPECT_EQ(BlockedOsNotifications::availability().value(), "available");
    return start;
  }
  void spinUntil(const std::function<bool()>& done) {
    ASSERT_TRUE(test::waitUntil([&] {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      return done();
    }));
  }
  void poll(const BlockedOsStartPtr& start) { waitFor(BlockedOsNotifications::poll(start)); }
  SharedPreferences& prefs() { return *waitFor(SharedPreferences::getInstance()); }
  QString tapPayload(const BlockedOsStartPtr& start, const QString& noticeId) {
    return QString::fromStdString(Json{
        {"kind", "blocked_site_native_v1"},
        {"owner_epoch", start->owner->ownerEpoch.toStdString()},
        {"notice_id",
         noticeId.toStdString()}}.dump());
  }
  void tap(const QString& payload, std::optional<int> id, std::optional<QString> action) {
    waitFor(BlockedOsNotifications::handleTap(payload, id, action));
  }

  channels::EventLoopMessenger messenger;
  channels::MethodChannel server{messenger, orvix::OrvixVPNProtocol::kCoreChannel};
  StandInCore core;
  std::shared_ptr<sys::MemoryNotificationService> service =
      std::make_shared<sys::MemoryNotificationService>();
  QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
  std::vector<QUrl> opened;
  std::function<bool(const QUrl&)> previousOpener;
  std::function<async::Task<QString>()> previousSiteBase;
};

TEST_F(BlockedOsTest, CustodyNeedsACanonicalServiceIdAndPayload) {
  struct Case {
    QString serviceId;
    QByteArray envelope;
    bool custody;
  };
  const QByteArray body = R"({"device_id":"d"})";  // base64 ends in "="
  const QString padded = QString::fromLatin1(body.toBase64());
  ASSERT_TRUE(padded.endsWith('='));
  const auto withPayload = [](const QString& b64) {
    return QByteArray::fromStdString(Json{{"payload", b64.toStdString()}}.dump());
  };
  for (const Case& c : {
           Case{"9223372036854775807", withPayload(padded), true},
           Case{"17", withPayload(padded), true},
           Case{"0", withPayload(padded), false},
           Case{"017", withPayload(padded), false},
           Case{"12345678901234567890", withPayload(padded), false},
           Case{"9223372036854775808", withPayload(padded), false},
           Case{"", withPayload(padded), false},
           Case{"free:abc", withPayload(padded), false},
           Case{"17", withPayload(padded.chopped(1)), false},
           Case{"17", withPayload(padded.left(8) + "\n" + padded.mid(8)), false},
           Case{"17", withPayload(""), false},
           Case{"17", R"({"payload":5})", false},
           Case{"17", "not json", false},
       }) {
    const auto start = BlockedOsNotifications::prepare(
        MyAPI::captureAccountRequestScope(), [] { return true; }, QString::fromUtf8(c.envelope),
        c.serviceId);
    EXPECT_EQ(start != nullptr, c.custody)
        << c.serviceId.toStdString() << " " << c.envelope.toStdString();
    if (start) {
      EXPECT_TRUE(start->owner->valid());
      EXPECT_EQ(start->owner->payloadDigest,
                QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
      EXPECT_EQ(BlockedOsNotifications::availability().value(), "pending");
    }
  }
}

TEST_F(BlockedOsTest, CustodyIsRefusedWithoutANativeSessionOrWhenNoLongerWanted) {
  const auto kept = prepare();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(BlockedOsNotifications::prepare(
      MyAPI::captureAccountRequestScope(), [] { return false; }, envelope("{}"), "17"));
  EXPECT_EQ(BlockedOsNotifications::current(), kept) << "a refusal leaves the current start";
  testing::signIn("not-a-number");
  EXPECT_FALSE(prepare());
}

TEST_F(BlockedOsTest, ADeviceIdOfTheCompanyFormMarksACompanyStart) {
  const std::string hex24(24, 'A');
  struct Case {
    std::string deviceId;
    bool company;
  };
  for (const Case& c :
       {Case{"c0b0c0b0" + hex24, true}, Case{"c0b0c0b0" + std::string(24, 'f'), true},
        Case{"c0b0c0b0" + hex24.substr(1), false}, Case{"c0b0c0b0" + hex24 + "a", false},
        Case{"d0b0c0b0" + hex24, false}}) {
    EXPECT_EQ(BlockedOsNotifications::companyPayload(
                  QByteArray::fromStdString(Json{{"device_id", c.deviceId}}.dump())),
              c.company)
        << c.deviceId;
  }
  EXPECT_FALSE(BlockedOsNotifications::companyPayload("\xff\xfe"));
}

TEST_F(BlockedOsTest, ReadyStoresTheReceiptAndConfiguresTheCoreInTheUiLanguage) {
  const auto start = ready();
  ASSERT_TRUE(start);
  const EncodableMap* config = core.lastConfiguration();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->size(), 11u);
  EXPECT_EQ(config->at(EncodableValue("enabled")), EncodableValue(true));
  EXPECT_EQ(textArg(*config, "permission"), "authorized");
  EXPECT_EQ(textArg(*config, "title"), "Site blocked");
  EXPECT_EQ(textArg(*config, "body"), "{site}\nBlocked by rule: {rule}");
  EXPECT_TRUE(start->pollTimer && start->pollTimer->isActive());

  const auto receipt =
      prefs().getString(start->owner->accountScope.key(BlockedOsNotifications::kReceiptBase));
  ASSERT_TRUE(receipt);
  const Json stored = Json::parse(receipt->toStdString());
  EXPECT_EQ(stored.size(), 11u);
  EXPECT_EQ(stored["owner_epoch"], core.epoch);
  EXPECT_EQ(stored["profile_scope"], core.profileScope);

  // A new UI language reaches the core at once.
  const int before = core.count("block_notice_configure");
  AppLocale::update(QStringLiteral("de_AT"));
  spinUntil([&] { return core.count("block_notice_configure") == before + 1; });
  EXPECT_EQ(textArg(*core.lastConfiguration(), "title"), "Website blockiert");
  AppLocale::update(QStringLiteral("en"));
}

TEST_F(BlockedOsTest, AFirstSnapshotThatDoesNotMatchLeavesTheHistoryUnavailable) {
  struct Case {
    const char* what;
    Json fields;
    bool accepted;
  };
  Json hundred = Json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back({{"seq", i}});
  Json hundredOne = hundred;
  hundredOne.push_back({{"seq", 100}});
  for (const Case& c : {
           Case{"100 events", {{"events", hundred}}, true},
           Case{"101 events", {{"events", hundredOne}}, false},
           Case{"native generation 0", {{"native_generation", 0}}, false},
           Case{"native generation text", {{"native_generation", "1"}}, false},
           Case{"generation differs", {{"generation", std::string(32, 'c')}}, false},
           Case{"unsupported", {{"supported", false}}, false},
           Case{"other nonce", {{"command_nonce", std::string(32, '0')}}, false},
           Case{"scope not hex", {{"profile_scope", std::string(64, 'A')}}, false},
       }) {
    core.override = c.fields;
    auto start = prepare();
    ASSERT_TRUE(start);
    core.adopt(*start);
    start->dispatched = true;
    waitFor(BlockedOsNotifications::didReady(start));
    EXPECT_EQ(BlockedOsNotifications::availability().value(),
              c.accepted ? "available" : "unavailable")
        << c.what;
    EXPECT_EQ(BlockedOsNotifications::current(), start) << c.what << ": the start stays current";
  }
}

TEST_F(BlockedOsTest, PollingNoticesOnlyNewSitesThroughTheGates) {
  const auto start = ready();
  ASSERT_TRUE(start);
  core.addEvent(3, "old.example", "old.example");
  poll(start);
  EXPECT_TRUE(service->shownLog.empty()) << "what was there before the first poll is never shown";

  core.addEvent(64, "a.example", "example");
  core.addEvent(65, "b.example", "b.example");
  poll(start);
  ASSERT_EQ(service->shownLog.size(), 1u);
  const sys::NotificationRequest first = service->shownLog.back();
  EXPECT_EQ(first.id, 43000);
  EXPECT_EQ(first.title, "Site blocked");
  EXPECT_EQ(first.body, "a.example\nBlocked by rule: example");
  ASSERT_EQ(first.buttons.size(), 1u);
  EXPECT_EQ(first.buttons[0].key, first.payload);
  EXPECT_EQ(first.buttons[0].label, "Why is it blocked?");

  // 10 s later the spacing gate passes a new site over for good.
  now = now.addSecs(10);
  core.addEvent(66, "c.example", "c.example");
  poll(start);
  EXPECT_EQ(service->shownLog.size(), 1u);
  // 30 s after the notice: a site of the same rule waits out its 600 s,
  // another rule is shown.
  now = now.addSecs(20);
  core.addEvent(67, "d.example", "example");
  poll(start);
  EXPECT_EQ(service->shownLog.size(), 1u);
  now = now.addSecs(30);
  core.addEvent(128, "e.example", "e.example", "company");
  poll(start);
  ASSERT_EQ(service->shownLog.size(), 2u);
  const sys::NotificationRequest second = service->shownLog.back();
  EXPECT_EQ(second.id, 43000) << "64 and 128 share one id";
  EXPECT_EQ(second.body, "e.example\nThe site is blocked by your company's rules");

  // The tap ledger keeps only the later notice for 43000.
  const auto noticeOf = [](const sys::NotificationRequest& r) {
    return QString::fromStdString(Json::parse(r.payload.toStdString())["notice_id"]);
  };
  tap(first.payload, 43000, std::nullopt);
  EXPECT_TRUE(opened.empty());
  tap(first.payload, std::nullopt, std::nullopt);
  EXPECT_TRUE(opened.empty());
  tap(second.payload, 43000, second.payload);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].path(), "/blocked");
  EXPECT_EQ(QUrlQuery(opened[0]).queryItemValue("source"), "company");
  EXPECT_FALSE(noticeOf(first).isEmpty());
}

TEST_F(BlockedOsTest, TheRuleGateKeepsAHundredRulesAndForgetsTheOldestFirst) {
  BlockedOsRuleGate gate([this] { return now; });
  const auto site = [](qint64 seq, std::string rule) {
    models::BlockedSite s;
    s.seq = seq;
    s.host = "h.example";
    s.rule = std::move(rule);
    return s;
  };
  EXPECT_FALSE(gate.next({}));
  EXPECT_EQ(gate.lastSeen(), 0);
  EXPECT_FALSE(gate.next({site(0, "zero")})) << "sequence 0 is never notified";
  for (int i = 1; i <= 100; ++i) {
    now = now.addSecs(30);
    ASSERT_TRUE(gate.next({site(i, "r" + std::to_string(i))})) << i;
  }
  EXPECT_EQ(gate.digests(), 100u);
  now = now.addSecs(30);
  ASSERT_TRUE(gate.next({site(101, "r101")}));
  EXPECT_EQ(gate.digests(), 100u);
  now = now.addSecs(30);
  EXPECT_TRUE(gate.next({site(102, "r1")})) << "the first rule was forgotten";
  now = now.addSecs(30);
  EXPECT_FALSE(gate.next({site(103, "r101")})) << "a kept rule still waits";
}

TEST_F(BlockedOsTest, TapsThatAreNotTheNoticesOwnDoNothing) {
  const auto start = ready();
  ASSERT_TRUE(start);
  poll(start);
  core.addEvent(5, "a.example", "a.example");
  poll(start);
  ASSERT_EQ(service->shownLog.size(), 1u);
  const sys::NotificationRequest shown = service->shownLog.back();
  const Json doc = Json::parse(shown.payload.toStdString());
  const QString noticeId = QString::fromStdString(doc["notice_id"]);

  Json fourth = doc;
  fourth["extra"] = 1;
  Json otherEpoch = doc;
  otherEpoch["owner_epoch"] = std::string(64, '0');
  struct Case {
    const char* what;
    QString payload;
    std::optional<int> id;
    std::optional<QString> action;
  };
  for (const Case& c : {
           Case{"fourth key", QString::fromStdString(fourth.dump()), 43005, std::nullopt},
           Case{"upper-case id", tapPayload(start, noticeId.toUpper()), 43005, std::nullopt},
           Case{"earlier epoch", QString::fromStdString(otherEpoch.dump()), 43005, std::nullopt},
           Case{"foreign action", shown.payload, 43005, QString("open")},
           Case{"other id", shown.payload, 43006, std::nullopt},
           Case{"id outside", shown.payload, 42999, std::nullopt},
       }) {
    tap(c.payload, c.id, c.action);
    EXPECT_TRUE(opened.empty()) << c.what;
  }
  // The notice's own tap, through the desktop service's response.
  service->respond({43005, std::nullopt, shown.payload, false});
  spinUntil([&] { return !opened.empty(); });
  EXPECT_EQ(opened[0].toString(), BlockedOsNotifications::explanation());
}

TEST_F(BlockedOsTest, AnUnreadableTapLedgerDoesNotStopLaterNotices) {
  const auto start = ready();
  ASSERT_TRUE(start);
  waitFor(prefs().setString(start->owner->accountScope.key(BlockedOsLedger::kTapsBase), "{broken"));
  poll(start);
  core.addEvent(9, "a.example", "a.example");
  poll(start);
  ASSERT_EQ(service->shownLog.size(), 1u);
  EXPECT_EQ(service->shownLog[0].id, 43009);
}

TEST_F(BlockedOsTest, RetireWithdrawsTheNoticesAndSendsOneRetireRequest) {
  const auto start = ready();
  ASSERT_TRUE(start);
  poll(start);
  core.addEvent(2, "a.example", "a.example");
  poll(start);
  ASSERT_TRUE(service->shown.contains(43002));
  BlockedOsNotifications::retire(start);
  BlockedOsNotifications::retire(start);
  EXPECT_EQ(BlockedOsNotifications::availability().value(), "unavailable");
  EXPECT_FALSE(BlockedOsNotifications::current());
  EXPECT_FALSE(start->pollTimer->isActive());
  spinUntil(
      [&] { return !service->shown.contains(43002) && core.count("block_notice_retire") > 0; });
  QCoreApplication::processEvents();
  EXPECT_EQ(core.count("block_notice_retire"), 1);
  EXPECT_EQ(std::count(service->cancelled.begin(), service->cancelled.end(), 43002), 1);
}

TEST_F(BlockedOsTest, ASecondStartRetiresTheFirstAndAnAccountChangeRetiresIt) {
  const auto first = ready();
  ASSERT_TRUE(first);
  const auto second = prepare();
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->owner->retired);
  EXPECT_EQ(BlockedOsNotifications::availability().value(), "pending");
  spinUntil([&] { return core.count("block_notice_retire") == 1; });
  testing::signIn("5151");
  EXPECT_TRUE(second->owner->retired);
  EXPECT_FALSE(BlockedOsNotifications::current());
}

TEST_F(BlockedOsTest, SafeDisplayShowsOnlyHostsAndAddressPrefixes) {
  struct Case {
    QString text;
    bool shown;
  };
  for (const Case& c :
       {Case{"example.com", true}, Case{"10.0.0.0/8", true}, Case{"2001:db8::/32", true},
        Case{"a_b-c:8080", true}, Case{"a..b", false}, Case{"user@host", false},
        Case{"https://x", false}, Case{"/etc", false}, Case{"host/path", false},
        Case{"10.0.0.0/1234", false}, Case{QString(253, 'a'), true}, Case{QString(254, 'a'), false},
        Case{"", false}, Case{"a b", false}, Case{"bücher.de", false}}) {
    EXPECT_EQ(BlockedOsNotifications::safeDisplay(c.text).has_value(), c.shown)
        << c.text.toStdString();
  }
}

TEST_F(BlockedOsTest, ClearHidesTheHistoryUpToItsHighestSequenceAndNeverMovesDown) {
  const auto start = ready();
  ASSERT_TRUE(start);
  for (int i = 1; i <= 7; ++i) core.addEvent(i, "s" + std::to_string(i) + ".example", "r");
  core.addEvent(8, "bad@host", "r");  // never shown
  EXPECT_EQ(waitFor(BlockedOsNotifications::fetch()).size(), 7u);
  waitFor(BlockedOsNotifications::clear());
  EXPECT_TRUE(waitFor(BlockedOsNotifications::fetch()).empty());
  core.addEvent(9, "s9.example", "r");
  const auto after = waitFor(BlockedOsNotifications::fetch());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].seq, 9);

  // A clear that sees no higher entry keeps the stored mark.
  core.events = Json::array();
  core.addEvent(2, "s2.example", "r");
  waitFor(BlockedOsNotifications::clear());
  const Json mark = Json::parse(
      prefs()
          .getString(start->owner->accountScope.key(BlockedOsNotifications::kHiddenBase))
          ->toStdString());
  EXPECT_EQ(mark["seq"], 7);

  // Another history generation starts from nothing hidden.
  core.generation = std::string(32, 'c');
  core.addEvent(3, "s3.example", "r");
  EXPECT_EQ(waitFor(BlockedOsNotifications::fetch()).size(), 2u);
}

TEST_F(BlockedOsTest, TheSwitchIsPerAccountWithTheOldAppWideValueAsFallback) {
  EXPECT_TRUE(waitFor(BlockedOsNotifications::notificationsOn()));
  waitFor(prefs().setBool(BlockedOsNotifications::kLegacySwitchKey, false));
  EXPECT_FALSE(waitFor(BlockedOsNotifications::notificationsOn()));

  const auto start = ready();
  ASSERT_TRUE(start);
  EXPECT_EQ(core.lastConfiguration()->at(EncodableValue("enabled")), EncodableValue(false));
  waitFor(BlockedOsNotifications::setNotifications(true));
  EXPECT_TRUE(waitFor(BlockedOsNotifications::notificationsOn()));
  EXPECT_EQ(core.lastConfiguration()->at(EncodableValue("enabled")), EncodableValue(true));
  EXPECT_TRUE(start->enabled);

  waitFor(BlockedOsNotifications::setNotifications(false));
  EXPECT_FALSE(start->enabled);
  EXPECT_FALSE(waitFor(BlockedOsNotifications::notificationsOn()));
  EXPECT_EQ(core.lastConfiguration()->at(EncodableValue("enabled")), EncodableValue(false));

  testing::signIn("5151");
  EXPECT_FALSE(waitFor(BlockedOsNotifications::notificationsOn()))
      << "another account without its own value reads the app-wide one";
  testing::signOut();
  EXPECT_FALSE(waitFor(BlockedOsNotifications::notificationsOn()));
}

// The blocked sites page reads the history before any start was kept: the
// restore finds no receipt and ends before its reader waits for it.
TEST_F(BlockedOsTest, ReadsOfTheHistoryWithNoReceiptRestoreNothing) {
  prefs();
  ASSERT_FALSE(BlockedOsNotifications::current());
  for (int read = 0; read < 3; ++read) {
    auto history = BlockedOsNotifications::fetch();
    EXPECT_TRUE(waitFor(std::move(history)).empty()) << read;
  }
  EXPECT_FALSE(BlockedOsNotifications::current());
  EXPECT_EQ(core.count("block_notice_snapshot"), 0);
}

TEST_F(BlockedOsTest, AReceiptOfThisProcessRestoresTheStartForATap) {
  const auto start = ready();
  ASSERT_TRUE(start);
  poll(start);
  core.addEvent(4, "a.example", "a.example");
  poll(start);
  ASSERT_EQ(service->shownLog.size(), 1u);
  const QString payload = service->shownLog[0].payload;
  // The app lost the start (as after a crash of the page that held it).
  BlockedOsNotifications::resetForTesting();
  ASSERT_FALSE(BlockedOsNotifications::current());
  const int snapshots = core.count("block_notice_snapshot");
  async::detach(BlockedOsNotifications::restoreForTap());
  tap(payload, 43004, std::nullopt);
  EXPECT_EQ(core.count("block_notice_snapshot"), snapshots + 1) << "one restore for both";
  ASSERT_TRUE(BlockedOsNotifications::current());
  EXPECT_EQ(BlockedOsNotifications::current()->owner->ownerEpoch, start->owner->ownerEpoch);
  ASSERT_EQ(opened.size(), 1u);

  // A receipt whose start the core no longer runs is retired at once.
  BlockedOsNotifications::resetForTesting();
  core.epoch.clear();
  waitFor(BlockedOsNotifications::restoreForTap());
  EXPECT_FALSE(BlockedOsNotifications::current());
}

}  // namespace
}  // namespace tolvan::app
