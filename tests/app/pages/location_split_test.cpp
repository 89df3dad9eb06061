// The location split page's rules, its save against a real local HTTPS
// server, and the reconnect after a save on a hand-driven clock: the
// connection manager's answers are scripted, the time they take is virtual.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>
#include <map>

#include "app/localization/translations.h"
#include "app/pages/settings/app_route_preset_editor.h"
#include "app/pages/settings/custom_preset_entries.h"
#include "app/pages/settings/custom_preset_page.h"
#include "app/pages/settings/location_split_page.h"
#include "app/pages/settings/location_split_section.h"
#include "app/services/my_api.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/recorded_events.h"
#include "tests/app/services/support/test_server.h"
#include "tests/app/services/support/test_tokens.h"

namespace tolvan::app {
namespace {

using models::Json;
using std::chrono::milliseconds;
using vpn::ConnectionStatus;

// Wraps a value in a task that has its answer as soon as it runs. The port lambdas return it
// without being coroutines themselves, so an argument such as tunnel.state is read when the port
// is called.
template <typename T>
async::Task<T> ready(T value) {
  co_return value;
}
// The same for ports that answer nothing, such as invalidateProfiles.
async::Task<> ready() {
  co_return;
}

// ---------------------------------------------------------------- entries

TEST(CustomPresetEntries, EntriesAreNormalisedCheckedAndStoredCanonically) {
  // The two lists are what buildCustomPreset must store. They are compared only when ok is true,
  // so the refused rows leave them empty.
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> networks;
    std::vector<std::string> domains;
  };
  for (const Case& c : {
           Case{"Example.COM.", true, {}, {"example.com"}},
           Case{"*.example.com", true, {}, {"example.com"}},
           Case{"a.example.org, b.example.org; c.example.org",
                true,
                {},
                {"a.example.org", "b.example.org", "c.example.org"}},
           Case{"x.org x.org X.org", true, {}, {"x.org", "x.org"}},
           Case{"10.0.0.1/24", true, {"10.0.0.0/24"}, {}},
           Case{"10.0.0.1/24 10.0.0.2/24", true, {"10.0.0.0/24", "10.0.0.0/24"}, {}},
           Case{"203.0.113.7", true, {"203.0.113.7/32"}, {}},
           Case{"10.0.0.1/32 ::1/128", true, {"10.0.0.1/32", "::1/128"}, {}},
           Case{"2001:DB8:0:0::1/32", true, {"2001:db8::/32"}, {}},
           Case{"10.0.0.1/33", false, {}, {}},
           Case{"::1/129", false, {}, {}},
           Case{"10.1/8", false, {}, {}},
           Case{"localhost", false, {}, {}},
           Case{"*.", false, {}, {}},
           Case{"-a.com", false, {}, {}},
           Case{"", false, {}, {}},
       }) {
    SCOPED_TRACE(c.text);
    const auto check = split::checkCustomPreset("Name", c.text);
    EXPECT_EQ(check.ok(), c.ok);
    // Refused text has no canonical form to compare, so nothing is built from it.
    if (!c.ok) continue;
    // The spaces round the name are trimmed, and the last argument becomes the number in the id:
    // 42 gives "custom:42".
    const auto preset = split::buildCustomPreset(" Name ", c.text, std::nullopt, 42);
    EXPECT_EQ(preset.id, "custom:42");
    EXPECT_EQ(preset.name, "Name");
    EXPECT_EQ(preset.networks, c.networks);
    EXPECT_EQ(preset.domains, c.domains);
  }
  EXPECT_FALSE(split::validEntry(std::string(250, 'a') + ".com")) << "254 characters";
  // Two labels of 60 and "com" make 125 characters, within the DNS limits of 63 for a label and
  // 253 for a name.
  EXPECT_TRUE(split::validEntry(std::string(60, 'a') + "." + std::string(60, 'b') + ".com"));
  EXPECT_EQ(split::checkCustomPreset("x", "*.").entriesError,
            app::tr("location_split_invalid_line", {{"0", ""}}))
      << "an entry that normalises to nothing is named";

  // 4096 entries, h0 to h4095, are the most a preset may hold. The one added after the loop is
  // well formed by itself, so the refusal that follows comes from the count.
  QStringList many;
  for (int i = 0; i < 4096; ++i) many.append(QString("h%1.example.com").arg(i));
  EXPECT_TRUE(split::checkCustomPreset("x", many.join('\n')).ok());
  many.append("one-more.example.com");
  EXPECT_EQ(split::checkCustomPreset("x", many.join('\n')).entriesError,
            app::tr("location_split_invalid"));
  // A name of spaces counts as empty, and it is reported in nameError, apart from whatever is
  // wrong with the entries.
  EXPECT_EQ(split::checkCustomPreset("  ", "a.com").nameError, app::tr("location_split_required"));
}

// Covering works in both directions: blocking "com" would take the protected domain with it, and
// so would blocking a subdomain of it. Matches end at a dot, so "vpn.com" does not cover
// "tolvanvpn.com" although the text ends the same way. Capitals do not matter.
TEST(CustomPresetEntries, ProtectedDomainsCoverSubdomainsAndParents) {
  for (const auto& [domain, covers] :
       std::vector<std::pair<std::string, bool>>{{"tolvanvpn.com", true},
                                                 {"www.TolvanVPN.com", true},
                                                 {"com", true},
                                                 {"vpn.com", false},
                                                 {"xtolvanvpn.com", false}}) {
    EXPECT_EQ(split::domainCovers(domain, "tolvanvpn.com"), covers) << domain;
  }
}

// ---------------------------------------------------------------- the page

// A clock whose timers fire only when the test moves it on.
struct HandClock {
  // Virtual time since the fixture was built. It moves only in step(), so the time a real request
  // takes does not show in it.
  milliseconds now{0};
  // Keyed by the moment a timer is due, not by its delay. A multimap keeps equal keys in the order
  // they were inserted, so timers due together fire in the order they were set.
  std::multimap<milliseconds, std::function<void()>> timers;
  // Both functions hold this, so the clock must stay where it is for as long as MyVPN may call
  // them.
  void install() {
    MyVPN::clock() = VpnClock{[this] { return now; },
                              [this](milliseconds d, std::function<void()> fn) {
                                // A 2 s delay asked for at 15 s is filed under 17 s.
                                timers.emplace(now + d, std::move(fn));
                              }};
  }
  // Fires the earliest timer; false when none is left.
  bool step() {
    if (timers.empty()) return false;
    auto it = timers.begin();
    // A timer that was already due leaves the time as it is; the clock does not run backwards.
    now = std::max(now, it->first);
    // The callback is moved out and its entry erased before it runs. It may then set new timers,
    // or even step the clock again, without the same timer firing twice.
    auto fn = std::move(it->second);
    timers.erase(it);
    fn();
    // Lets the work that the callback queued on the event loop run, so that a follow-up timer is
    // in the map before the next step picks the earliest one.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    return true;
  }
};

// The tunnel as the scripted connection manager runs it.
struct Tunnel {
  // What the activeServiceId port answers. Only the tests set it; a scripted disconnect or connect
  // changes state and leaves this alone.
  std::string active;
  ConnectionStatus state = ConnectionStatus::disconnected;
  bool reconnects = true;                                        // reconnectIfActive brings it up
  bool stops = true;                                             // disconnect brings it down
  bool connects = true;                                          // connectService brings it up
  std::vector<std::pair<std::string, std::string>> reconnects_;  // active id, replacement
  // Moments on the hand clock, noted for each call whether or not the tunnel then obeys. They
  // count from the clock's start, so a test subtracts the moment its save began.
  std::vector<milliseconds> disconnectTimes;
  std::vector<milliseconds> connectTimes;
};

// Builds a service from JSON text. The extra text is pasted in just before the closing brace, so
// it must bring its own leading comma: `, "vpn_tier": "shared"` adds one more member. The result
// is dereferenced unchecked, so the id and location must make a service that parses.
models::ActiveService service(const std::string& id, const std::string& location,
                              const char* extra = "") {
  return *models::ActiveService::fromJson(
      Json::parse(R"({"id": ")" + id + R"(", "location": ")" + location + "\"" + extra + "}"));
}

// Runs the page model with its real HTTPS request against a local server, while the tunnel, the
// waits and the app presets are scripted. Two times are therefore in play: the request needs real
// time, and the waits of a reconnect pass only when the hand clock is stepped.
class LocationSplitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Built here and not as a plain member, because it needs the address of the running server.
    api.emplace(QStringList{server.base() + "/api"},
                ::tolvan::testing::ApiBaseOverride::memorySessions(dir.path()));
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    MyVPN::resetForTesting();
    services::MyAPI::accessToken = ::tolvan::testing::tokenFor("owner-1", 1);
    ::tolvan::testing::TestPki::instance().trustInDefaultConfiguration();
    clock.install();
    // Plays the account's split plan: a GET answers what is stored, and an accepted PUT replaces
    // it, so a later read sees the last save. The handler reads the fixture's members on each
    // request, so a test can change the replies at any time.
    server.handler = [this](const ::tolvan::testing::ServerRequest& r) {
      if (r.method == "GET" && r.path == "/api/split-tunneling") {
        // Set by a test that wants the read of the plan itself to fail.
        if (getReply) return *getReply;
        return ::tolvan::testing::ServerReply::json(200, {{"status", "success"}, {"data", stored}});
      }
      if (r.method == "GET" && r.path == "/api/split-tunneling/presets")
        return ::tolvan::testing::ServerReply::json(
            200,
            {{"status", "success"},
             {"data", Json::array({{{"id", "video"}, {"name", "Video"}, {"network_count", 3}}})}});
      if (r.path != "/api/split-tunneling" || r.method != "PUT")
        return ::tolvan::testing::ServerReply::json(404, {});
      // A scripted reply counts once it has a body or a mode other than respond, such as a stall.
      // A status with an empty body would be taken for no script at all. The stored plan stays as
      // it was.
      if (!reply.body.isEmpty() || reply.mode != ::tolvan::testing::ServerReply::Mode::respond)
        return reply;
      Json data = Json::parse(r.body.toStdString());
      // An accepted save answers revision 8 whatever revision was sent. That is why the tests look
      // for 8 in the page's config and for "5@8" in the routing.
      data["revision"] = 8;
      stored = data;
      return ::tolvan::testing::ServerReply::json(200, {{"status", "success"}, {"data", data}});
    };
  }
  // The model goes first, and the event loop then runs while the API override and the server still
  // stand, so work the page left queued does not meet parts that are already gone.
  void TearDown() override {
    model.reset();
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    MyVPN::resetForTesting();
    api.reset();
    SharedPreferences::resetInstance();
  }

  // Starts from the real ports and replaces those that reach the tunnel, the profiles and the
  // stored presets. The lambdas read the fixture when they are called, so a test may still change
  // the tunnel after open().
  LocationSplitPorts ports() {
    LocationSplitPorts p = LocationSplitPorts::real();
    p.activeServiceId = [this] { return tunnel.active; };
    p.status = [this](std::function<bool()>) -> async::Task<ConnectionStatus> {
      return ready(tunnel.state);
    };
    p.selectedProtocol = [] { return std::optional(vpn::VPNProtocolType::tolvanOrvix); };
    // An answer of false leaves the tunnel's state alone and sends the page into its fallback of a
    // disconnect and a fresh connect.
    p.reconnectIfActive = [this](std::string id, ReconnectOptions o) -> async::Task<bool> {
      tunnel.reconnects_.emplace_back(id, o.replacementServiceId.value_or(""));
      if (tunnel.reconnects) tunnel.state = ConnectionStatus::connected;
      return ready(tunnel.reconnects);
    };
    // Answers true even when the tunnel does not stop. The page can learn that only from the
    // status, which is what makes it wait.
    p.disconnect = [this]() -> async::Task<bool> {
      tunnel.disconnectTimes.push_back(clock.now);
      if (tunnel.stops) tunnel.state = ConnectionStatus::disconnected;
      return ready(true);
    };
    p.getActiveServices = [this](services::ScopePtr, std::function<bool()>) {
      return ready(services::DataOrFailure<std::vector<models::ActiveService>>::success(
          std::vector<models::ActiveService>(services)));
    };
    // As with disconnect, true says that the call was made and not that the tunnel is up.
    p.connectService = [this](models::ActiveService,
                              std::optional<vpn::VPNProtocolType>) -> async::Task<bool> {
      tunnel.connectTimes.push_back(clock.now);
      if (tunnel.connects) tunnel.state = ConnectionStatus::connected;
      return ready(true);
    };
    // Notes the demand as id@revision, for example "5@8", or "5@none" without a revision. The
    // function handed back is the release, and calling it puts the id in released, so a test can
    // see that the demand does not outlive the attempt.
    p.requireSavedRouting = [this](std::string id, std::optional<int64_t> revision) {
      routing.push_back(id + "@" + (revision ? std::to_string(*revision) : "none"));
      return std::function<void()>([this, id] { released.push_back(id); });
    };
    p.invalidateProfiles = [this](std::function<bool()>) -> async::Task<> {
      ++invalidations;
      return ready();
    };
    p.refreshServices = [] {};
    p.loadAppPresets = [this] { return ready(storedAppPresets); };
    // Kept in the fixture, so the next page that is opened loads what the last one saved.
    p.saveAppPresets = [this](std::vector<models::AppRoutePreset> presets) {
      storedAppPresets = std::move(presets);
      ++appPresetSaves;
      return ready(true);
    };
    return p;
  }

  // Replaces the page of the previous call, so a reference from an earlier open() is dead once
  // this returns. The config comes from the JSON given here and not from the server's stored plan.
  LocationSplitPageModel& open(const char* configJson,
                               std::vector<models::TrafficPreset> library = {}) {
    const auto config = models::LocationSplitConfig::fromJson(Json::parse(configJson));
    model = std::make_unique<LocationSplitPageModel>(
        config, services, std::move(library), config.entryServiceId,
        services::MyAPI::captureAccountRequestScope(), [] { return true; }, PagePush(), ports());
    // The count runs on over all pages of a test. A test that checks single saves sets it back to
    // 0 or expects the running total.
    QObject::connect(model.get(), &LocationSplitPageModel::closeRequested, [this] { ++closed; });
    // The app presets load asynchronously and are sent along with a save, so they must be in
    // before a test edits or saves.
    async::waitFor(model->appPresetsLoaded());
    return *model;
  }
  // Runs a save whose waits are all answered without the clock.
  void saveNow() { async::waitFor(model->save()); }
  // Counts every PUT since the server started, over all pages a test has opened.
  int puts() const {
    int n = 0;
    for (const auto& r : server.requests) n += r.method == "PUT" ? 1 : 0;
    return n;
  }
  // Moves the clock on until `done` holds or nothing is left to fire.
  bool driveUntil(const std::function<bool()>& done) {
    // Pending events run before the clock is touched. Stepping while finished work still waits in
    // the event loop would move the time too far, and the moments that the tunnel notes would be
    // wrong.
    for (int i = 0; i < 2000 && !done(); ++i) {
      for (int j = 0; j < 20; ++j) QCoreApplication::processEvents();
      if (done()) break;
      // With no timer set, the page may still be waiting for the real socket, so this waits 5 ms
      // of real time and tries again. The 2000 rounds bound that to roughly 10 s when nothing
      // comes.
      if (!clock.step()) QTest::qWait(5);
    }
    return done();
  }

  QTemporaryDir dir;
  ::tolvan::testing::TestServer server;
  std::optional<::tolvan::testing::ApiBaseOverride> api;
  ::tolvan::testing::ServerReply reply;
  // Empty means that a GET answers the stored plan.
  std::optional<::tolvan::testing::ServerReply> getReply;
  // The plan the server holds at first, with no entry and so switched off. The section's test
  // reads it through the GET and also edits it directly.
  Json stored = Json::parse(R"({"revision": 2, "entry_service_id": "", "others": "direct"})");
  HandClock clock;
  Tunnel tunnel;
  // One of each kind the pickers treat differently: two plain services, a shared one and a guest
  // seat.
  std::vector<models::ActiveService> services{
      service("5", "Frankfurt"), service("6", "Helsinki"),
      service("7", "Oslo", R"(, "vpn_tier": "shared")"),
      service("8", "Guest place", R"(, "access": "guest")")};
  std::vector<models::AppRoutePreset> storedAppPresets;
  int appPresetSaves = 0;
  int invalidations = 0;
  std::vector<std::string> routing;
  std::vector<std::string> released;
  int closed = 0;
  // Declared last, so it would be destroyed before the clock, the tunnel and the server that its
  // ports use.
  std::unique_ptr<LocationSplitPageModel> model;
};

TEST_F(LocationSplitTest, DestinationListsFollowTheFieldAndTheEntryMovesTheRest) {
  // No service has the id 99, so the rule points at an exit the account has lost.
  auto& page = open(R"({"entry_service_id": "5", "others": "5",
                        "rules": [{"preset_id": "video", "destination": "99"}]})");
  // Writes a list as ids in their order, with "!" after those that are shown but cannot be picked.
  const auto labels = [&](const std::string& key) {
    std::vector<std::string> out;
    for (const auto& d : page.fieldDestinations(key)) out.push_back(d.id + (d.enabled ? "" : "!"));
    return out;
  };
  EXPECT_EQ(labels("entry"), (std::vector<std::string>{"", "5", "6", "7"})) << "no guest entry";
  EXPECT_EQ(labels("rule:video"),
            (std::vector<std::string>{"direct", "block", "99!", "5", "6", "7", "8!"}))
      << "a lost exit stays, disabled; a guest seat is listed but cannot be picked";
  EXPECT_EQ(labels("others"), (std::vector<std::string>{"direct", "5", "6", "7", "8!"}));
  EXPECT_EQ(page.fieldDestinations("others")[3].label, "Oslo · SHARED");
  EXPECT_EQ(page.missingCount(), 1);

  // The rest equals the entry here and has not been picked by hand, so it moves along from 5 to 6.
  page.pick("entry", "6");
  EXPECT_EQ(page.config().others, "6") << "the rest followed the entry";
  page.pick("others", "5");
  page.pick("entry", "7");
  EXPECT_EQ(page.config().others, "5") << "an explicit choice stays";
  page.pick("others", "7");
  page.pick("entry", "6");
  EXPECT_EQ(page.config().others, "7") << "picked once, it stays even when it was the entry";
  page.pick("rule:video", "8");
  EXPECT_EQ(page.config().rules[0].destination, "99") << "a guest seat cannot be picked";

  // Clears the lost exit instead of replacing it with a guess. The rule then has no destination,
  // and it counts as one choice still to be made.
  page.chooseInsteadOfMissing();
  EXPECT_EQ(page.config().rules[0].destination, "");
  EXPECT_EQ(page.missingChoices(), 1);
  // The list has five rows: direct, 5, 6, 7 and 8. A working filter would leave Helsinki alone.
  EXPECT_TRUE(page.searchDestinations("others", "hel").size() == 5) << "7 or fewer: no search";
  EXPECT_FALSE(page.othersField()["searchable"].toBool());
  // Three more exits bring the list for the rest to eight: direct and seven services that can take
  // the rest, with the guest seat listed as a ninth only if it is offered.
  services.push_back(service("9", "Paris"));
  services.push_back(service("10", "Rome"));
  services.push_back(service("11", "Madrid"));
  // This destroys the page used so far; from here on only the new reference may be used.
  auto& more = open(R"({"entry_service_id": "5", "others": "5"})");
  ASSERT_EQ(more.fieldDestinations("others").size(), 8u);
  EXPECT_EQ(more.searchDestinations("others", "HEL").size(), 1) << "8 on: the query filters";
  EXPECT_TRUE(more.othersField()["searchable"].toBool()) << "the picker shows its search";
}

TEST_F(LocationSplitTest, ASaveIsRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    const char* config;
    // The text and the key below can differ: a blocked domain and an unusable exit each show their
    // own text, while both share the key location_split_save_failed.
    const char* text;  // the footer's text
    const char* key;
  };
  const models::TrafficPreset guarded = models::TrafficPreset::fromJson(
      Json::parse(R"({"id": "custom:1", "name": "Mine", "domains": ["api.Tolvanvpn.com"]})"));
  for (const Case& c : {
           Case{"unchosen destinations",
                R"({"entry_service_id": "5", "others": "",
                    "rules": [{"preset_id": "video", "destination": ""}]})",
                "location_split_choose_required", "location_split_choose_required"},
           Case{"a blocked custom preset covers a protected domain",
                R"({"entry_service_id": "5", "others": "direct",
                    "presets": [{"id": "custom:1", "name": "Mine", "domains": ["api.Tolvanvpn.com"]}],
                    "rules": [{"preset_id": "custom:1", "destination": "block"}]})",
                "location_split_block_protected", "location_split_save_failed"},
           Case{"an exit the account cannot use", R"({"entry_service_id": "5", "others": "99"})",
                "location_split_unavailable", "location_split_save_failed"},
       }) {
    SCOPED_TRACE(c.name);
    auto& page = open(c.config);
    saveNow();
    // The count is not reset between the cases, so 0 here covers the earlier ones too.
    EXPECT_EQ(puts(), 0);
    EXPECT_EQ(page.errorText(), app::tr(c.text, {{"0", "api.Tolvanvpn.com"}}));
    EXPECT_EQ(page.errorKey(), c.key);
    EXPECT_FALSE(page.saving());
  }
  // The model is still the page of the last case. Its refusal was about an unusable exit, not a
  // missing choice, so no field is marked.
  EXPECT_TRUE(model->highlightUnchosen() == false);
  auto& unchosen = open(R"({"entry_service_id": "5", "others": "",
                           "rules": [{"preset_id": "video", "destination": ""}]})");
  saveNow();
  EXPECT_TRUE(unchosen.highlightUnchosen());
  EXPECT_TRUE(unchosen.othersField()["highlight"].toBool());
  EXPECT_TRUE(unchosen.showError());
  // One pick would leave the other choice open; the refusal goes once both are made.
  unchosen.pick("others", "direct");
  unchosen.pick("rule:video", "6");
  EXPECT_FALSE(unchosen.showError()) << "nothing left to choose hides the refusal";

  // The same domain in a library preset is not looked at; without an entry nothing is.
  auto& library = open(R"({"entry_service_id": "5", "others": "direct",
                          "rules": [{"preset_id": "lib", "destination": "block"}]})",
                       {models::TrafficPreset::fromJson(Json::parse(
                           R"({"id": "lib", "name": "L", "domains": ["tolvanvpn.com"]})"))});
  closed = 0;
  // Makes the plan differ from the one opened. An unchanged plan is not sent, and the count of one
  // PUT below would not be reached.
  library.pick("others", "6");
  saveNow();
  EXPECT_EQ(puts(), 1);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(library.config().revision, 8);
  (void)guarded;
}

TEST_F(LocationSplitTest, EachRefusalOfTheServerShowsItsText) {
  struct Case {
    int status;
    Json body;
    const char* text;
    const char* key;
  };
  // The key is "location_split_rejected_" and the server's error code, or the HTTP status when
  // there is no code, as with 503. The text is chosen apart from it: codes the app knows have
  // their own, and others get the general one. A protected domain is what follows the last colon,
  // trimmed; "none" has no colon, so no domain can be named and the general text is used.
  for (const Case& c : {
           Case{409,
                {{"status", "error"}, {"error_code", "split_exits_limit"}, {"message", "x"}},
                "location_split_err_exits_limit",
                "location_split_rejected_split_exits_limit"},
           Case{409,
                {{"status", "error"},
                 {"error_code", "split_block_protected"},
                 {"message", "Blocked: no: tolvan.app "}},
                "location_split_block_protected",
                "location_split_rejected_split_block_protected"},
           Case{409,
                {{"status", "error"}, {"error_code", "split_block_protected"}, {"message", "none"}},
                "location_split_save_failed",
                "location_split_rejected_split_block_protected"},
           Case{422,
                {{"status", "error"}, {"error_code", "new_code"}},
                "location_split_save_failed",
                "location_split_rejected_new_code"},
           Case{503,
                {{"status", "error"}},
                "location_split_save_failed",
                "location_split_rejected_503"},
       }) {
    SCOPED_TRACE(c.key);
    reply = ::tolvan::testing::ServerReply::json(c.status, c.body);
    auto& page = open(R"({"entry_service_id": "5", "others": "6"})");
    // Without a change there would be no request for the server to refuse.
    page.pick("others", "direct");
    saveNow();
    EXPECT_EQ(page.errorText(), app::tr(c.text, {{"0", "tolvan.app"}}));
    EXPECT_EQ(page.errorKey(), c.key);
    // No case resets the count, so this also shows that none of the refusals before closed the
    // page.
    EXPECT_EQ(closed, 0);
  }
  EXPECT_EQ(splitSaveErrorText("split_block_protected", "Refused: a: b.example.com "),
            app::tr("location_split_block_protected", {{"0", "b.example.com"}}));
}

TEST_F(LocationSplitTest, ASavedChangeReconnectsTheEntrysTunnelAndCloses) {
  // Put in place before open(), because the page loads the app presets while it opens.
  storedAppPresets = {models::AppRoutePreset::fromJson(Json::parse(
      R"({"id": "app:1", "name": "Chat", "packages": ["/usr/bin/chat"], "destination": "direct"})"))};
  tunnel.active = "5";
  tunnel.state = ConnectionStatus::connected;
  auto& page = open(R"({"revision": 3, "entry_service_id": "5", "others": "direct",
                        "app_destinations": []})");
  page.pick("others", "6");
  saveNow();
  ASSERT_EQ(puts(), 1);
  // The scripted ports send no requests after the save, so the last one the server saw is the PUT.
  const Json sent = Json::parse(server.requests.back().body.toStdString());
  // The page sends the revision it read, 3, which lets a server notice that another save came
  // between. The answer's 8 is what the routing then asks for.
  EXPECT_EQ(sent["revision"], 3);
  EXPECT_EQ(sent["others"], "6");
  EXPECT_EQ(sent["app_presets"].size(), 1u);
  EXPECT_EQ(routing, (std::vector<std::string>{"5@8"})) << "the next core start needs revision 8";
  EXPECT_EQ(released, (std::vector<std::string>{"5"})) << "released when the attempt ends";
  EXPECT_EQ(invalidations, 1);
  ASSERT_EQ(tunnel.reconnects_.size(), 1u);
  EXPECT_EQ(tunnel.reconnects_[0], (std::pair<std::string, std::string>{"5", "5"}));
  EXPECT_EQ(closed, 1);
  ASSERT_TRUE(page.saved());
  EXPECT_EQ(page.saved()->others, "6");

  // Unchanged: no request, yet the presets are kept and the tunnel reconnected.
  routing.clear();
  const int saves = appPresetSaves;
  // Opened at revision 8 with nothing picked. No answer comes from the server this time, so the 8
  // in the routing is the page's own.
  auto& same = open(R"({"revision": 8, "entry_service_id": "5", "others": "6"})");
  saveNow();
  EXPECT_EQ(puts(), 1);
  EXPECT_EQ(appPresetSaves, saves + 1);
  EXPECT_EQ(routing, (std::vector<std::string>{"5@8"}));
  EXPECT_EQ(tunnel.reconnects_.size(), 2u);
  EXPECT_EQ(invalidations, 1) << "nothing changed, no profile is dropped";
  EXPECT_EQ(closed, 2);
  (void)same;

  // Another service's tunnel is left alone.
  tunnel.active = "7";
  // The plan belongs to entry 5 while the tunnel runs on 7. The change is still sent and the page
  // closes, but the reconnect count stays at 2.
  auto& other = open(R"({"entry_service_id": "5", "others": "6"})");
  other.pick("others", "direct");
  saveNow();
  EXPECT_EQ(tunnel.reconnects_.size(), 2u);
  EXPECT_EQ(closed, 3);
}

TEST_F(LocationSplitTest, AFailedReconnectRunsTheFallbackTwiceTwoSecondsApart) {
  struct Case {
    const char* name;
    bool stops;
    bool connects;
    bool ok;
    // Counted from the start of the save on the hand clock, which is not set back between the
    // cases.
    std::vector<milliseconds> disconnects;  // after the save
    std::vector<milliseconds> connects_;
  };
  using S = milliseconds;
  // Each try has its own limit and a pause follows the first. A stop that does not take effect is
  // given up after 15 s, so the second disconnect comes at 15 + 2 = 17 s and no connect is
  // reached. A connect that does not come up is given up after 45 s, so the second one is due at
  // 45 + 2 = 47 s.
  for (const Case& c : {
           Case{"the stop and the connect work", true, true, true, {S(0)}, {S(0)}},
           Case{"the tunnel never stops: 15 s each, 2 s apart",
                false,
                true,
                false,
                {S(0), S(17'000)},
                {}},
           Case{"it never connects: 45 s each", true, false, false, {S(0)}, {S(0), S(47'000)}},
       }) {
    SCOPED_TRACE(c.name);
    // Clears the noted times and the state of the case before; the clock runs on, which is why
    // start is taken below.
    tunnel = Tunnel{};
    tunnel.active = "5";
    tunnel.state = ConnectionStatus::connected;
    tunnel.reconnects = false;
    tunnel.stops = c.stops;
    tunnel.connects = c.connects;
    closed = 0;
    auto& page = open(R"({"entry_service_id": "5", "others": "direct"})");
    page.pick("others", "6");
    if (!c.stops) tunnel.state = ConnectionStatus::connected;
    if (!c.connects) tunnel.state = ConnectionStatus::connecting;
    const milliseconds start = clock.now;
    // Started without waiting for it: the fallback's waits end only when the clock is stepped, so
    // saveNow() would block here.
    auto saving = page.save();
    // The request is real; only the waits after it run on the hand clock.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tunnel.reconnects_.size() == 1; }, 20'000));
    // The clock may move only once the reconnect has been tried. The limit on the request is a
    // timer on the same clock, and stepping during the real request would fire it and end the save
    // as timed out.
    ASSERT_TRUE(driveUntil([&] { return saving.isReady(); }));
    // Takes the times by value, so the tunnel's own records stay as they were.
    auto shifted = [&](std::vector<milliseconds> times) {
      for (auto& t : times) t -= start;
      return times;
    };
    if (!c.connects) {
      // After the stop the connect leaves it connecting.
      EXPECT_EQ(tunnel.connectTimes.size(), 2u);
    }
    // In the third case the first stop works and the scripted connect leaves the tunnel
    // disconnected. The second try finds nothing to stop, so there is one disconnect although
    // there are two connects.
    EXPECT_EQ(shifted(tunnel.disconnectTimes), c.disconnects);
    if (c.connects) {
      EXPECT_EQ(shifted(tunnel.connectTimes), c.connects_);
    }
    if (!c.connects && c.stops) {
      // The second try stops a tunnel that is connecting again.
      EXPECT_EQ(shifted(tunnel.connectTimes)[0], S(0));
    }
    EXPECT_EQ(closed, c.ok ? 1 : 0);
    EXPECT_EQ(page.errorKey() == "location_split_reconnect_failed", !c.ok);
    EXPECT_EQ(page.connectAction(), !c.ok) << "the main button connects now";
    EXPECT_FALSE(page.reconnecting());
    EXPECT_FALSE(page.saving());
  }
}

TEST_F(LocationSplitTest, A240SecondWaitWithoutASaveEndsInTheTimeOut) {
  // The server takes the request and does not answer, so only the page's own limit can end the
  // save.
  reply = ::tolvan::testing::ServerReply::stall();
  auto& page = open(R"({"entry_service_id": "5", "others": "direct"})");
  page.pick("others", "6");
  auto saving = page.save();
  ASSERT_TRUE(QTest::qWaitFor([&] { return puts() == 1; }, 20'000));
  // The PUT has arrived by now, and no answer will follow. Moving the clock on fires the limit at
  // once instead of after four real minutes.
  ASSERT_TRUE(driveUntil([&] { return saving.isReady(); }));
  // Exact, because each test has a fresh clock that starts at 0.
  EXPECT_EQ(clock.now, milliseconds(240'000));
  EXPECT_EQ(page.errorKey(), "request_timeout_please_try_again");
  EXPECT_EQ(page.errorText(), app::tr("request_timeout_please_try_again"));
  EXPECT_FALSE(page.saving());
  EXPECT_EQ(closed, 0);
}

// The page as the section's tests answer it: left, or saved with the rest sent to 6.
async::Task<QVariant> answerPage(LocationSplitPageModel* page, bool save,
                                 std::vector<std::string>* entries) {
  // Noted before the page is touched, so it shows the entry the section prepared and not one
  // picked afterwards.
  entries->push_back(page->config().entryServiceId);
  // An empty answer stands for a page that was left without a save.
  if (!save) co_return QVariant();
  page->pick("others", "6");
  co_await page->save();
  co_return QVariant(page->saved().has_value());
}

TEST_F(LocationSplitTest, TheSectionPreparesThePageAndFollowsWhatItSaved) {
  std::vector<std::string> entries;
  bool save = false;
  int changes = 0;
  // Not a coroutine itself: it passes save by value when the page is pushed, so each edit uses the
  // setting of that moment.
  const PagePush push = [&](QString, PageSpec spec) {
    auto* page = qobject_cast<LocationSplitPageModel*>(spec.properties["model"].value<QObject*>());
    return answerPage(page, save, &entries);
  };
  const ServicesRead read = [this](services::ScopePtr, std::function<bool()>) {
    return ready(services::DataOrFailure<std::vector<models::ActiveService>>::success(
        std::vector<models::ActiveService>(services)));
  };
  // The section belongs to service 5. Its callback counts the changes it reports.
  LocationSplitSectionModel section(
      services[0], [&] { ++changes; }, push, read);
  EXPECT_FALSE(section.enabled());

  async::waitFor(section.edit(true));
  EXPECT_EQ(entries, (std::vector<std::string>{"5"})) << "switching on makes this the entry";
  EXPECT_FALSE(section.enabled()) << "left without saving";
  EXPECT_EQ(changes, 0);

  save = true;
  // This time a real PUT goes out and the handler stores its body, so the check of stored below
  // sees what was sent.
  async::waitFor(section.edit(true));
  EXPECT_TRUE(section.enabled());
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(stored["entry_service_id"], "5");

  // Switching off when another service is the entry opens the page as it is.
  stored["entry_service_id"] = "7";
  save = false;
  async::waitFor(section.edit(false));
  EXPECT_EQ(entries.back(), "7");
  // With 5 as the entry again, switching off concerns this section's own service, and the page
  // opens with the entry already cleared.
  stored["entry_service_id"] = "5";
  async::waitFor(section.edit(false));
  EXPECT_EQ(entries.back(), "") << "this entry is switched off";

  // From here the section cannot read the plan, and its error must carry the server's message.
  getReply =
      ::tolvan::testing::ServerReply::json(409, {{"status", "error"}, {"message", "Resting"}});
  async::waitFor(section.edit(std::nullopt));
  EXPECT_EQ(section.errorText(), "Bad state: Resting");
  EXPECT_TRUE(section.showError());
  EXPECT_FALSE(section.loading());
  // The error belongs to the account revision it arose under. Raising the number is enough to hide
  // it, with no new edit.
  services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  EXPECT_FALSE(section.showError()) << "another account revision hides it";
}

TEST(AppRoutePresetEditor, RowsKeepTheirOrderAndDoneKeepsTheFirstPositions) {
  // The editor gets its list of programs through these ports, so the rows do not depend on what is
  // installed on the machine.
  AppRoutePresetEditorModel::Ports ports;
  ports.ownProgramKey = "/opt/tolvan/tolvan_vpn";
  ports.listApps = [] {
    return ready(std::vector<models::InstalledAppInfo>{{"/usr/bin/alpha", "Alpha"},
                                                       {"/opt/tolvan/tolvan_vpn", "Tolvan"},
                                                       {"/usr/bin/chat", "Chat"},
                                                       {"/usr/lib/zed/zed", "Editor"}});
  };
  // The preset holds a program that is no longer listed. Its stored label is then the only source
  // of its name.
  models::AppRoutePreset initial = models::AppRoutePreset::fromJson(Json::parse(
      R"({"id": "app:1", "name": "Mine", "destination": "6",
          "packages": ["/usr/bin/gone", "/usr/bin/chat"], "labels": {"/usr/bin/gone": "Gone"}})"));
  // The map names the other preset that already holds a program, keyed by the program's path. It
  // does not keep the program from being listed; it adds a note to the row's subtitle.
  AppRoutePresetEditorModel editor(initial, {{"/usr/bin/alpha", "Other"}}, "app:2", ports);
  async::waitFor(editor.loaded());
  std::vector<std::string> keys;
  for (const auto& r : editor.rows()) keys.push_back(r.key + (r.installed ? "" : "?"));
  EXPECT_EQ(keys, (std::vector<std::string>{"/usr/bin/chat", "/usr/bin/gone?", "/usr/bin/alpha",
                                            "/usr/lib/zed/zed"}))
      << "picked first, then the missing, then the rest; never the running program";
  EXPECT_EQ(editor.rowList()[2].toMap()["subtitle"].toString(),
            "/usr/bin/alpha · " + app::tr("app_routes_in_preset", {{"0", "Other"}}));

  // Takes the missing program out, adds a new one, then puts the missing one back. In the result
  // it has its old first place again, and the new program comes last.
  editor.toggle("/usr/bin/gone");
  editor.toggle("/usr/lib/zed/zed");
  editor.toggle("/usr/bin/gone");
  editor.setQuery("ZED");
  ASSERT_EQ(editor.rows().size(), 1u) << "a part of the path finds it";
  editor.setQuery("");
  // A name of spaces is accepted here and replaced by the default name, unlike the name of a
  // custom preset, which is refused.
  ASSERT_TRUE(editor.done("  "));
  EXPECT_EQ(editor.result()->packages,
            (std::vector<std::string>{"/usr/bin/gone", "/usr/bin/chat", "/usr/lib/zed/zed"}));
  EXPECT_EQ(editor.result()->name, app::tr("app_routes_default_name").toStdString());
  EXPECT_EQ(editor.result()->destination, "6");
  EXPECT_EQ(editor.result()->labels.at("/usr/lib/zed/zed"), "Editor");
  // The list of installed programs cannot supply this label, so it must be carried over from the
  // initial preset.
  EXPECT_EQ(editor.result()->labels.at("/usr/bin/gone"), "Gone");

  // Without an initial preset the editor makes a new one, under the id passed to it.
  AppRoutePresetEditorModel fresh(std::nullopt, {}, "app:3", ports);
  async::waitFor(fresh.loaded());
  // Done is refused while nothing is picked and raises pickRequired; the next pick clears it.
  EXPECT_FALSE(fresh.done("x"));
  EXPECT_TRUE(fresh.pickRequired());
  fresh.toggle("/usr/bin/alpha");
  EXPECT_FALSE(fresh.pickRequired());
  ASSERT_TRUE(fresh.done("x"));
  EXPECT_EQ(fresh.result()->id, "app:3");
}

}  // namespace
}  // namespace tolvan::app
