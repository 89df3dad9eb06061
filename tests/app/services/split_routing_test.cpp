// App route presets and installed programs, the split-exit notices and the
// missing-exit watch, and the blocked sites of the split pages: the window program's
// and the core's channels answered in-process over the real codec, the
// split-tunnelling API by a real local server.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/services/app_host.h"
#include "app/services/app_route_preset_store.h"
#include "app/services/installed_apps.h"
#include "app/services/my_api.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "app/services/split_blocked_sites.h"
#include "app/services/split_exit_notice.h"
#include "platform/async/wait.h"
#include "platform/channels/event_loop_messenger.h"
#include "platform/channels/method_channel.h"
#include "platform/sys/secure_store.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/test_server.h"
#include "tests/app/services/support/test_tokens.h"

namespace tolvan::services {
namespace {

using async::waitFor;
using channels::EncodableList;
using channels::EncodableMap;
using channels::EncodableValue;
using models::AppRoutePreset;
using models::Json;

// Fresh preferences, a signed-in owner and a messenger whose channels the
// tests answer.
class SplitRoutingTest : public ::testing::Test {
 protected:
  // Order matters here: the empty store goes in before the shared instance is dropped, so an
  // instance made later finds the new store, and the token is set after the API reset, so that
  // every test starts signed in as owner-1.
  void SetUp() override {
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    app::SharedPreferences::resetInstance();
    app::AppHost::instance().set({}, &messenger);
    MyAPI::resetForTesting();
    MyAPI::accessToken = tolvan::testing::tokenFor("owner-1", 1);
  }
  void TearDown() override {
    MyAPI::resetForTesting();
    app::SharedPreferences::resetInstance();
    // The host outlives the fixture and its messenger.
    app::AppHost::instance().set({}, nullptr);
  }

  // Records the calls on `name` and answers each through `answer`.
  void serve(channels::MethodChannel& channel,
             std::function<void(const channels::MethodCall&, channels::MethodResult&)> answer) {
    // A call is recorded before it is answered, so calls answered with an error count too. The
    // handler keeps a copy of `answer`, but whatever that captured by reference must live as long
    // as the handler can be called.
    channel.setMethodCallHandler([this, answer](const channels::MethodCall& call,
                                                std::unique_ptr<channels::MethodResult> result) {
      calls.push_back(call);
      answer(call, *result);
    });
  }

  channels::EventLoopMessenger messenger;
  std::vector<channels::MethodCall> calls;
};

// All presets share one name, so they differ just in id, packages and destination.
AppRoutePreset preset(std::string id, std::vector<std::string> packages, std::string destination) {
  AppRoutePreset p;
  p.id = std::move(id);
  p.name = "n";
  p.packages = std::move(packages);
  p.destination = std::move(destination);
  return p;
}

TEST_F(SplitRoutingTest, PresetStoreIsPerAccountAndReadsBadValuesAsEmpty) {
  auto& store = AppRoutePresetStore::instance();
  // Of the four presets, "b" has no package and "c" no destination, which leaves two to store. The
  // one with the empty id is among them and is dropped only on loading, so "a" alone comes back.
  EXPECT_TRUE(
      waitFor(store.save({preset("a", {"/usr/bin/a"}, "direct"), preset("b", {}, "7"),
                          preset("c", {"/usr/bin/c"}, ""), preset("", {"/usr/bin/d"}, "7")})));
  auto* prefs = waitFor(app::SharedPreferences::getInstance());
  // The key ends in the account id from the token. That suffix keeps accounts apart, and the
  // owner-2 steps below rely on it.
  const auto stored = prefs->getString("app_route_presets.v1.owner-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(Json::parse(stored->toStdString()).size(), 2u)
      << "no package or no destination: not saved";
  const auto loaded = waitFor(store.migrateLegacy());
  ASSERT_EQ(loaded.size(), 1u) << "an empty id is not loaded";
  EXPECT_EQ(loaded[0], preset("a", {"/usr/bin/a"}, "direct"));

  MyAPI::accessToken = tolvan::testing::tokenFor("owner-2", 1);
  EXPECT_TRUE(waitFor(store.load()).empty()) << "another account's presets";

  // In turn: a stray number among the objects, cut-off JSON, an object where the list belongs, and
  // a numeric id. Loading must neither fail nor write, so the stored text has to be unchanged
  // afterwards.
  for (const char* bad : {R"([{"id": "a", "packages": ["/x"]}, 5])", "{", R"({"id": "a"})",
                          R"([{"id": 5, "packages": ["/x"]}])"}) {
    EXPECT_TRUE(waitFor(prefs->setString("app_route_presets.v1.owner-2", bad)));
    EXPECT_TRUE(waitFor(store.load()).empty()) << bad;
    EXPECT_EQ(prefs->getString("app_route_presets.v1.owner-2"), QString(bad)) << "left as it is";
  }

  // Signed out there is no account to file presets under: loading gives an empty list and saving
  // reports false.
  MyAPI::accessToken.reset();
  EXPECT_TRUE(waitFor(store.load()).empty());
  EXPECT_FALSE(waitFor(store.save({preset("a", {"/usr/bin/a"}, "direct")})));
}

TEST_F(SplitRoutingTest, InstalledProgramsAndIconsOnlyForListedPaths) {
  AndroidInstalledApps::resetForTesting();
  channels::MethodChannel program(messenger, AndroidInstalledApps::kChannel);
  auto app = [](const char* path, EncodableValue label) {
    return EncodableValue(EncodableMap{{EncodableValue("packageName"), EncodableValue(path)},
                                       {EncodableValue("label"), std::move(label)}});
  };
  serve(program, [&](const channels::MethodCall& call, channels::MethodResult& result) {
    if (call.method == "getLaunchableApps") {
      // Six entries become three programs. The two Chat paths differ only in their version
      // directory and fold into one key with "*" in its place; the empty path and the bare 7 are
      // dropped; a null label falls back to the path.
      result.success(EncodableList{app("/opt/Chat/app-1.0.9/Chat", "chat"),
                                   app("/usr/bin/zed", "Zed"), app("", "Nothing"),
                                   EncodableValue(7), app("/opt/Chat/app-1.1.0/Chat", "Chat again"),
                                   app("/usr/bin/alpha", EncodableValue())});
    } else if (call.method == "getAppIcon") {
      const auto& args = *call.arguments.getIf<EncodableMap>();
      const auto& path = *args.at(EncodableValue("packageName")).getIf<std::string>();
      if (path == "/usr/bin/zed") {
        result.error("NO_ICON", "none");
      } else {
        // The last byte is the length of the path asked for, so the icon's content depends on the
        // path that reached the program.
        result.success(channels::ByteList{1, 2, static_cast<uint8_t>(path.size())});
      }
    }
  });

  const auto apps = waitFor(AndroidInstalledApps::getLaunchableApps());
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& a : apps) listed.emplace_back(a.packageName, a.label);
  // Sorted by label without regard to case: "chat" stands before "Zed", which a plain byte
  // comparison would turn round. The shared key keeps the label of its first entry, "chat", not
  // "Chat again".
  EXPECT_EQ(listed,
            (std::vector<std::pair<std::string, std::string>>{{"/usr/bin/alpha", "/usr/bin/alpha"},
                                                              {"/opt/Chat/app-*/Chat", "chat"},
                                                              {"/usr/bin/zed", "Zed"}}));

  // The caller passes the key with "*", and the service must turn it back into a real path from
  // the last listing before it asks. The label comes from the first Chat entry, but the path from
  // the later one, app-1.1.0.
  const auto icon = waitFor(AndroidInstalledApps::getAppIcon("/opt/Chat/app-*/Chat"));
  ASSERT_TRUE(icon);
  EXPECT_EQ(calls.back().arguments,
            EncodableValue(EncodableMap{
                {EncodableValue("packageName"), EncodableValue("/opt/Chat/app-1.1.0/Chat")},
                {EncodableValue("size"), EncodableValue(96)}}))
      << "the later path of a shared key";
  // This is the path the handler answers with an error, which must come back as no icon instead of
  // an exception.
  EXPECT_FALSE(waitFor(AndroidInstalledApps::getAppIcon("/usr/bin/zed")));
  const size_t before = calls.size();
  EXPECT_EQ(waitFor(AndroidInstalledApps::getAppIcon("/opt/Chat/app-*/Chat")), icon);
  EXPECT_FALSE(waitFor(AndroidInstalledApps::getAppIcon("/usr/bin/zed")));
  EXPECT_EQ(calls.size(), before) << "each icon is asked for once, failures included";

  // Keys no listing named never reach the window's program as a path.
  for (const char* key : {"/etc/shadow", "/opt/Other/app-*/Other", "c:\\windows\\x.exe"}) {
    EXPECT_FALSE(waitFor(AndroidInstalledApps::getAppIcon(key))) << key;
  }
  EXPECT_EQ(calls.size(), before);

  // With the handler removed nobody answers on the channel. That case and the error reply below
  // both have to read as an empty list.
  program.setMethodCallHandler({});
  EXPECT_TRUE(waitFor(AndroidInstalledApps::getLaunchableApps()).empty()) << "no program";
  serve(program, [](const channels::MethodCall&, channels::MethodResult& result) {
    result.error("LIST_FAILED", "x");
  });
  EXPECT_TRUE(waitFor(AndroidInstalledApps::getLaunchableApps()).empty());
}

TEST_F(SplitRoutingTest, UnavailableExitsAreReportedOnChange) {
  // The notifier is shared by the process. Emptying it before the listener is added keeps
  // leftovers from another test out of the count.
  SplitExitNotice::unavailable().setValue({});
  int heard = 0;
  const int listener = SplitExitNotice::unavailable().addListener([&](const auto&) { ++heard; });
  // Entries are trimmed, the non-numeric "x" is dropped, and "12" appears once although it is
  // given twice; "012" adds no entry of its own.
  const auto ids = SplitExitNotice::parseHeader(std::string(" 12, x , 3 ,12,012"));
  EXPECT_EQ(ids, (std::vector<std::string>{"12", "3"}));
  // The second, identical report must not notify, so the listener has heard one change after both.
  SplitExitNotice::report("5", ids);
  SplitExitNotice::report("5", ids);
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(SplitExitNotice::unavailable().value().at("5"), ids);
  // Service 6 has no entry, and an empty list means the same, so nothing changes. For service 5
  // the empty list below does remove an entry, which is the second change heard.
  SplitExitNotice::report("6", {});
  EXPECT_EQ(heard, 1) << "no entry counts as an empty list";
  SplitExitNotice::report("5", {});
  EXPECT_EQ(heard, 2);
  EXPECT_TRUE(SplitExitNotice::unavailable().value().empty());
  SplitExitNotice::unavailable().removeListener(listener);

  EXPECT_TRUE(SplitExitNotice::parseHeader(std::nullopt).empty());
  // Numbers and numeric texts are both taken and null is skipped. The order is that of text, not
  // of numbers, so "10" comes before "8" and "9".
  EXPECT_EQ(SplitExitNotice::parseField(Json::parse(R"([9, "10", null, " 8 "])")),
            (std::vector<std::string>{"10", "8", "9"}));
  // A bare text is not a list and gives nothing, even though "9" would be a valid element.
  EXPECT_TRUE(SplitExitNotice::parseField(Json::parse(R"("9")")).empty());
}

// `extra` is pasted in right after the id, so it has to begin with a comma. The parsed record is
// dereferenced without a check, so the text must always form a valid service.
models::ActiveService service(const std::string& id, const char* extra = "") {
  return *models::ActiveService::fromJson(
      Json::parse(std::string(R"({"id": ")") + id + "\"" + extra + "}"));
}

TEST_F(SplitRoutingTest, DismissalsPersistAndReconcile) {
  auto& dismissals = SplitExitDismissals::instance();
  dismissals.resetForTesting();
  auto* prefs = waitFor(app::SharedPreferences::getInstance());
  // Written after the reset and before the first load, so "3" can only reach the set by being read
  // from the preferences.
  EXPECT_TRUE(waitFor(prefs->setStringList("split_exit_dismissed", {"3"})));
  // A dismissal before the home screen loaded them keeps the stored ones.
  waitFor(dismissals.dismiss({"9"}));
  waitFor(dismissals.load());
  EXPECT_EQ(dismissals.dismissed(), (std::set<std::string>{"3", "9"}));
  // The stored list follows the set's text order. That is why "10" lands before "3" further down.
  EXPECT_EQ(prefs->getStringList("split_exit_dismissed"), (QStringList{"3", "9"}));
  // The revision tells listeners that the set changed. Loading again and dismissing "9" again
  // change nothing, so it must stand still.
  const int revision = dismissals.revision().value();
  waitFor(dismissals.load());
  waitFor(dismissals.dismiss({"9"}));
  EXPECT_EQ(dismissals.revision().value(), revision) << "loaded once; nothing new dismissed";

  waitFor(dismissals.dismiss({"10"}));
  EXPECT_EQ(prefs->getStringList("split_exit_dismissed"), (QStringList{"10", "3", "9"}));
  // An empty service list says nothing about which exits have recovered; treating it as "all fine"
  // would throw away all three dismissals.
  waitFor(dismissals.reconcile({}));
  EXPECT_EQ(dismissals.dismissed().size(), 3u) << "an empty list keeps every dismissal";
  const char* down = R"(, "split_exit": {"state": "down", "entry": "e"})";
  // Services 3 and 10 still report their exit as down and keep their dismissals. Service 9 has no
  // such state any more, so its dismissal goes, from the set and from the preferences, and a later
  // outage can be shown again.
  waitFor(dismissals.reconcile({service("3", down), service("9"), service("10", down)}));
  EXPECT_EQ(dismissals.dismissed(), (std::set<std::string>{"10", "3"}));
  EXPECT_EQ(prefs->getStringList("split_exit_dismissed"), (QStringList{"10", "3"}));
}

// The watch against a real server for "/split-tunneling".
class MissingExitsTest : public SplitRoutingTest {
 protected:
  void SetUp() override {
    // Before the base's set-up, which signs in on the fresh client.
    api.emplace(QStringList{server.base() + "/api"},
                tolvan::testing::ApiBaseOverride::memorySessions(dir.path()));
    SplitRoutingTest::SetUp();
    tolvan::testing::TestPki::instance().trustInDefaultConfiguration();
    watch().resetForTesting();
    // The watch reads its time through this hook, in milliseconds, so a test moves the clock by
    // adding to `now` instead of waiting.
    watch().nowMs = [this] { return now; };
    // `reply` is read when a request arrives, so a test can replace it between checks. `onRequest`
    // runs before the answer goes out, which lets a test look at the watch while its request is
    // still open.
    server.handler = [this](const tolvan::testing::ServerRequest& r) {
      if (r.path != "/api/split-tunneling") return tolvan::testing::ServerReply::json(404, {});
      if (onRequest) onRequest();
      return reply;
    };
    // The default configuration names entry 5 and the exits 9 and 11. Of the services below, 5
    // splits, 11 is an ordinary exit and 9 is a corporate one, so exit 9 alone counts as missing.
    setConfig(R"({"entry_service_id": "5", "others": "9",
                  "rules": [{"preset_id": "a", "destination": "11"}]})");
  }
  void TearDown() override {
    // Undone in the reverse order of set-up: the override first, then the base's state.
    api.reset();
    SplitRoutingTest::TearDown();
  }
  SplitMissingExitsWatch& watch() { return SplitMissingExitsWatch::instance(); }
  // Wraps `data` in the success envelope. The text is parsed here, so a typo in it throws in the
  // test instead of reaching the watch as a bad reply.
  void setConfig(const char* data) {
    reply = tolvan::testing::ServerReply::json(
        200, {{"status", "success"}, {"data", nlohmann::json::parse(data)}});
  }

  // Declared before `api`, whose sessions live in this directory. Members are destroyed in reverse
  // order, so the directory and the server both outlast the override that uses them.
  QTemporaryDir dir;
  tolvan::testing::TestServer server;
  std::optional<tolvan::testing::ApiBaseOverride> api;
  tolvan::testing::ServerReply reply;
  std::function<void()> onRequest;
  std::int64_t now = 1'000'000;
  const std::vector<models::ActiveService> services{service("5", R"(, "split_tunneling": true)"),
                                                    service("11"),
                                                    service("9", R"(, "access": "corporate")")};
};

TEST_F(MissingExitsTest, FindsLostExitsOncePerWindowUnlessForced) {
  waitFor(watch().check(services));
  EXPECT_EQ(watch().entryId(), "5");
  EXPECT_EQ(watch().missing(), std::vector<std::string>{"9"}) << "a company service is no exit";
  ASSERT_EQ(server.requests.size(), 1);
  EXPECT_EQ(server.requests[0].method, "GET");
  EXPECT_EQ(server.requests[0].header("Authorization"), "Bearer " + *MyAPI::accessToken);

  // 599 s after the first check the result is still inside the 600 s window, so the same services
  // cause no request. The forced check that follows ignores the window.
  now += 599'000;
  waitFor(watch().check(services));
  EXPECT_EQ(server.requests.size(), 1) << "fresh result, same key";
  waitFor(watch().check(services, true));
  EXPECT_EQ(server.requests.size(), 2);
  // The window runs from the forced check, not from the first one. Exactly 600 s later the result
  // already counts as stale.
  now += 600'000;
  waitFor(watch().check(services));
  EXPECT_EQ(server.requests.size(), 3) << "stale after 600 s";

  // A failed request keeps the last result.
  reply = tolvan::testing::ServerReply::json(500, {{"status", "error"}, {"message", "down"}});
  waitFor(watch().check(services, true));
  EXPECT_EQ(watch().missing(), std::vector<std::string>{"9"});
  // The entry id is a number here instead of a text. That makes the reply malformed, and the watch
  // keeps what it knew.
  setConfig(R"({"entry_service_id": 5})");
  waitFor(watch().check(services, true));
  EXPECT_EQ(watch().missing(), std::vector<std::string>{"9"}) << "a malformed reply too";

  // App route presets name exits as well.
  ASSERT_TRUE(waitFor(AppRoutePresetStore::instance().save({preset("p", {"/usr/bin/a"}, "13")})));
  // "direct" is no exit, so the configuration itself names none to look for. The saved preset's
  // destination 13, which no service has, is the only one missing.
  setConfig(R"({"entry_service_id": "5", "others": "direct"})");
  waitFor(watch().check(services, true));
  EXPECT_EQ(watch().missing(), std::vector<std::string>{"13"});
  // Here the other traffic leaves through the entry itself and the presets are gone. No exit is
  // missing, and the entry id is then empty too.
  setConfig(R"({"entry_service_id": "5", "others": "5"})");
  ASSERT_TRUE(waitFor(AppRoutePresetStore::instance().save({})));
  waitFor(watch().check(services, true));
  EXPECT_EQ(watch().entryId(), "");
  EXPECT_TRUE(watch().missingList().empty());

  // Without a service that splits there is nothing to watch, and no request.
  const int requests = server.requests.size();
  watch().dismiss();
  // Service 11 has no split_tunneling flag, so the check can end before it asks the server.
  waitFor(watch().check({service("11")}));
  EXPECT_EQ(server.requests.size(), requests);
}

TEST_F(MissingExitsTest, LocationSplitRequestNamesWhyItFailed) {
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  // Sends one request against the given reply and returns the error's message. Only a StateError
  // is caught, so an exception of another type escapes and fails the test.
  auto failure = [&](tolvan::testing::ServerReply r) -> std::string {
    reply = std::move(r);
    try {
      waitFor(MyAPI::locationSplitRequest("", scope, {}));
    } catch (const StateError& e) {
      return e.what();
    }
    return "no failure";
  };
  // The server's own message is used when there is one. A 500 with an empty message falls back to
  // the general text, while a 200 that is not a success envelope, whether an error status or HTML,
  // is named as an invalid response.
  EXPECT_EQ(failure(tolvan::testing::ServerReply::json(409, {{"status", "error"}, {"message", "Busy"}})),
            "Busy");
  EXPECT_EQ(failure(tolvan::testing::ServerReply::json(200, {{"status", "error"}})),
            "Invalid split tunneling response");
  EXPECT_EQ(failure(tolvan::testing::ServerReply::json(500, {{"message", ""}})), "Routing unavailable");
  EXPECT_EQ(failure(tolvan::testing::ServerReply::text(200, "<html>")), "Invalid split tunneling response");

  setConfig(R"({"revision": 4})");
  // Giving a body turns the request into a PUT that carries it as JSON, and the whole reply comes
  // back, envelope included.
  const auto saved =
      waitFor(MyAPI::locationSplitRequest("", scope, {}, nlohmann::json{{"revision", 4}}));
  EXPECT_EQ(saved["data"]["revision"], 4);
  EXPECT_EQ(server.requests.back().method, "PUT");
  EXPECT_EQ(nlohmann::json::parse(server.requests.back().body.toStdString()),
            nlohmann::json({{"revision", 4}}));
}

TEST_F(MissingExitsTest, AccountChangeClearsAtOnceAndDropsTheLateAnswer) {
  waitFor(watch().check(services));
  ASSERT_EQ(watch().missing(), std::vector<std::string>{"9"});

  // The account changes while the next answer is on its way.
  MyAPI::accessToken = tolvan::testing::tokenFor("owner-2", 1);
  // The token is assigned directly here, so the revision is raised by hand to announce the change.
  MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1);
  bool sawClearedResult = false;
  // Runs while the server handles the request, when the old result, exit 9, must already be gone
  // from the watch.
  onRequest = [&] {
    sawClearedResult = watch().missingList().empty() && watch().entryId().empty();
  };
  // The answer takes 200 ms and the account changes again after 50 ms, so the reply for owner-2
  // arrives when owner-3 is signed in.
  reply.delayMs = 200;
  auto running = watch().check(services);
  QTimer::singleShot(50, [] {
    MyAPI::accessToken = tolvan::testing::tokenFor("owner-3", 1);
    MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1);
  });
  // Waiting runs the event loop, which the timer above needs to fire.
  waitFor(std::move(running));
  EXPECT_TRUE(sawClearedResult) << "cleared before the request returned";
  // The reply still names exit 9, so a watch that accepted it would have a filled list here.
  EXPECT_TRUE(watch().missingList().empty()) << "the answer for the old account is dropped";
}

TEST_F(MissingExitsTest, DismissedResultStaysHiddenUntilItChanges) {
  waitFor(watch().check(services));
  int revision = watch().revision().value();
  // Dismissing hides the result from missing() but leaves it in missingList(). The change raises
  // the revision once; a second dismissal has nothing left to hide and must not notify again.
  watch().dismiss();
  EXPECT_TRUE(watch().missing().empty());
  EXPECT_EQ(watch().missingList(), std::vector<std::string>{"9"});
  EXPECT_EQ(watch().revision().value(), revision + 1);
  watch().dismiss();
  EXPECT_EQ(watch().revision().value(), revision + 1);

  waitFor(watch().check(services, true));
  EXPECT_TRUE(watch().missing().empty()) << "same entry and exits: still hidden";
  // Destination 14 belongs to no service, so the missing set grows from 9 to 14 and 9. The
  // dismissal was for the old set and no longer applies, which brings back the dismissed 9 as
  // well.
  setConfig(
      R"({"entry_service_id": "5", "others": "9", "rules": [{"preset_id": "a", "destination": "14"}]})");
  waitFor(watch().check(services, true));
  EXPECT_EQ(watch().missing(), (std::vector<std::string>{"14", "9"}));
}

// The blocked-site notices as the split pages see them.
class FakeNotices : public BlockedSiteNotices {
 public:
  async::Task<std::vector<models::BlockedSite>> fetch() override {
    ++fetches;
    co_return sites;
  }
  // Tests set this text directly. It decides whether the notices or the core serve the history.
  std::string availability() const override { return state; }
  async::Task<void> clear() override {
    ++clears;
    co_return;
  }
  async::Task<void> setNotifications(bool on) override {
    enabled = on;
    co_return;
  }
  async::Task<bool> notificationsOn() override { co_return enabled; }

  std::string state = "unavailable";
  std::vector<models::BlockedSite> sites;
  int fetches = 0;
  int clears = 0;
  bool enabled = false;
};

TEST_F(SplitRoutingTest, BlockedSitesFromTheNoticesOrTheCore) {
  // The test keeps its own pointer, so it can change the notices' state and read their counters
  // after they are installed.
  auto notices = std::make_shared<FakeNotices>();
  SplitBlockedSites::installNotices(notices);
  channels::MethodChannel core(messenger, orvix::OrvixVPNProtocol::kCoreChannel);
  std::string events = "[]";
  // `events` is captured by reference, so each later assignment changes the core's next answer.
  // The core sends the list as one JSON text, not as channel values.
  serve(core, [&](const channels::MethodCall& call, channels::MethodResult& result) {
    if (call.method == "blockedEvents") result.success(events);
    if (call.method == "clearBlockedEvents") result.success(true);
  });

  EXPECT_TRUE(waitFor(SplitBlockedSites::fetch()).empty());
  EXPECT_EQ(SplitBlockedSites::lastAvailability, "available") << "the core answered []";

  // Two of the four events survive: one has no time and one an empty host. In the first, the
  // sequence number 2.7 is cut to 2, the missing rule becomes the host and the missing count
  // becomes 1.
  events = R"([{"seq": 2.7, "at": "2026-12-01T10:00:00Z", "host": "a.example", "page": true},
               {"host": "no-time.example"}, {"at": "2026-12-01T10:00:00Z", "host": ""},
               {"at": "2026-12-01T11:00:00Z", "host": "b.example", "rule": "*.example",
                "count": 3, "source": "company"}])";
  const auto sites = waitFor(SplitBlockedSites::fetch());
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_EQ(sites[0].seq, 2);
  EXPECT_EQ(sites[0].rule, "a.example");
  EXPECT_TRUE(sites[0].page);
  EXPECT_EQ(sites[0].count, 1);
  EXPECT_EQ(sites[1].rule, "*.example");
  EXPECT_EQ(sites[1].source, "company");
  // The host and time are fine and only the count is a text. Unlike an event without a host, which
  // is skipped alone, this discards the whole answer.
  events = R"([{"at": "2026-12-01T10:00:00Z", "host": "a.example", "count": "3"}])";
  EXPECT_TRUE(waitFor(SplitBlockedSites::fetch()).empty()) << "a malformed number spoils the list";

  // Without a core to ask, the availability shown is whatever the notices report.
  core.setMethodCallHandler({});
  notices->state = "pending";
  EXPECT_TRUE(waitFor(SplitBlockedSites::fetch()).empty());
  EXPECT_EQ(SplitBlockedSites::lastAvailability, "pending") << "the notices' own text";

  // While the notices serve the history, they own it.
  notices->state = "available";
  notices->sites = sites;
  EXPECT_EQ(waitFor(SplitBlockedSites::fetch()), sites);
  EXPECT_EQ(SplitBlockedSites::lastAvailability, "available");
  // Drops the earlier fetches, so any call recorded from here on comes from clearing.
  calls.clear();
  waitFor(SplitBlockedSites::clear());
  EXPECT_EQ(notices->clears, 1);
  EXPECT_TRUE(calls.empty());
  notices->state = "unavailable";
  // The core now refuses. Clearing must still ask it, since the notices are unavailable, and must
  // finish without throwing.
  serve(core, [](const channels::MethodCall&, channels::MethodResult& result) {
    result.error("CORE_FAILED", "x");
  });
  waitFor(SplitBlockedSites::clear());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "clearBlockedEvents");
  EXPECT_EQ(notices->clears, 1);

  // The notification switch belongs to the notices even while their state is "unavailable".
  waitFor(SplitBlockedSites::setNotifications(true));
  EXPECT_TRUE(waitFor(SplitBlockedSites::notificationsOn()));
  // Without notices the switch reads as off, although it was just turned on. This also takes the
  // fake out of the shared class for later tests.
  SplitBlockedSites::installNotices(nullptr);
  EXPECT_FALSE(waitFor(SplitBlockedSites::notificationsOn()));
}

}  // namespace
}  // namespace tolvan::services
