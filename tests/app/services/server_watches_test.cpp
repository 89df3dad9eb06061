// The watches on the server behind the connected service: a node move is
// followed only once confirmed, at most three times per node, and a 400 or
// 404 pauses checks; an address-family change must show in two lists running.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>
#include <deque>

#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/preferences_store.h"
#include "app/services/server_family_watch.h"
#include "app/services/server_node_watch.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::services {
namespace {

using async::waitFor;
using std::chrono::milliseconds;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Time moves only when a test moves it; due timers fire in order.
class ManualClock {
 public:
  milliseconds now{1'000'000};
  std::multimap<milliseconds, std::function<void()>> timers;

  app::VpnClock clock() {
    app::VpnClock c;
    c.now = [this] { return now; };
    c.after = [this](milliseconds delay, std::function<void()> fn) {
      timers.emplace(now + delay, std::move(fn));
    };
    return c;
  }
  void advance(milliseconds by) {
    const milliseconds until = now + by;
    while (!timers.empty() && timers.begin()->first <= until) {
      auto it = timers.begin();
      now = std::max(now, it->first);
      auto fn = std::move(it->second);
      timers.erase(it);
      fn();
      settle();
    }
    now = until;
  }
  static void settle() {
    for (int i = 0; i < 60; ++i) QCoreApplication::processEvents();
  }
};

OrvixNodeRevisionAnswer nodeAnswer(const char* node, const char* host = "10.0.0.1") {
  return {QString::fromLatin1(host), QString::fromLatin1(node), 200};
}
OrvixNodeRevisionAnswer statusAnswer(int status) {
  return {{}, {}, status};
}

class NodeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    app::SharedPreferences::resetInstance();
    ServerNodeWatch::enabled = true;
    ServerNodeWatch::Ports p;
    p.owner = [this] { return owner; };
    p.runningHost = [this](const std::string&) { return runningHost; };
    p.invalidateProfile = [this](std::string id) -> async::Task<> {
      invalidated.push_back(id);
      co_return;
    };
    p.nodeRevision = [this](std::string id, bool fresh) -> async::Task<OrvixNodeRevisionAnswer> {
      requests.push_back(id + (fresh ? " fresh" : ""));
      OrvixNodeRevisionAnswer a = answers.empty() ? statusAnswer(0) : answers.front();
      if (answers.size() > 1) answers.pop_front();
      co_return a;
    };
    p.follow = [this](std::string id) -> async::Task<bool> {
      followed.push_back(id);
      co_return followWorks;
    };
    p.live = [this](std::string) -> async::Task<bool> { co_return live; };
    p.holdingAppTraffic = [this] { return holding; };
    p.foreground = [this] { return foreground; };
    watch = std::make_unique<ServerNodeWatch>(std::move(p), time.clock());
  }
  void TearDown() override {
    watch.reset();
    app::SharedPreferences::resetInstance();
  }
  // Runs a check, moving the clock over the confirmation wait it may start.
  void run(async::Task<> task) {
    ManualClock::settle();
    for (int i = 0; i < 5 && !task.isReady(); ++i) time.advance(ServerNodeWatch::kConfirmAfter);
    ASSERT_TRUE(task.isReady());
    waitFor(std::move(task));
  }
  std::optional<std::string> rememberedNode() {
    const auto r = waitFor(watch->remembered());
    return r ? std::optional<std::string>(r->service + " " + r->node) : std::nullopt;
  }
  void script(std::initializer_list<OrvixNodeRevisionAnswer> list) { answers = list; }

  ManualClock time;
  std::unique_ptr<ServerNodeWatch> watch;
  QString owner = QStringLiteral("owner-1");
  std::optional<QString> runningHost;
  std::deque<OrvixNodeRevisionAnswer> answers;
  std::vector<std::string> requests, followed, invalidated;
  bool followWorks = true, live = true, holding = false, foreground = true;
};

TEST_F(NodeWatchTest, AConnectTakesABaselineAndAConfirmedMoveIsFollowed) {
  script({nodeAnswer("n1")});
  run(watch->noteConnected("7"));
  EXPECT_EQ(requests, std::vector<std::string>{"7"});
  EXPECT_EQ(rememberedNode(), "7 n1");
  EXPECT_TRUE(followed.empty());
  EXPECT_EQ(
      waitFor(app::SharedPreferences::getInstance())->getString(ServerNodeWatch::kPreferenceKey),
      QStringLiteral(R"({"service":"7","node":"n1","owner":"owner-1"})"));

  // The 120 s tick sees the move, confirms it 20 s later and follows it.
  script({nodeAnswer("n2"), nodeAnswer("n2")});
  time.advance(ServerNodeWatch::kTickEvery);
  EXPECT_TRUE(watch->busy()) << "waits for the confirmation";
  EXPECT_EQ(requests.back(), "7");
  // Overlapping checks return at once while one runs.
  run(watch->check("7", true));
  EXPECT_EQ(requests.size(), 2u);
  time.advance(ServerNodeWatch::kConfirmAfter);
  EXPECT_EQ(requests, (std::vector<std::string>{"7", "7", "7 fresh"}));
  EXPECT_EQ(followed, std::vector<std::string>{"7"});
  EXPECT_EQ(rememberedNode(), "7 n2");
  EXPECT_FALSE(watch->pendingNode());
  EXPECT_FALSE(watch->busy());

  // A reconnect forgets the node and takes a new baseline.
  script({nodeAnswer("n5")});
  run(watch->noteConnected("7"));
  EXPECT_EQ(rememberedNode(), "7 n5");
  EXPECT_EQ(followed.size(), 1u);
}

TEST_F(NodeWatchTest, AMoveTakenBackWithinTheWaitIsNotFollowed) {
  script({nodeAnswer("n1")});
  run(watch->noteConnected("7"));
  script({nodeAnswer("n2"), nodeAnswer("n1")});
  run(watch->check("7", true));
  EXPECT_EQ(requests.back(), "7 fresh");
  EXPECT_TRUE(followed.empty());
  EXPECT_EQ(rememberedNode(), "7 n1");
  // A confirmation that fails to answer is no confirmation either.
  script({nodeAnswer("n2"), statusAnswer(0)});
  run(watch->check("7", true));
  EXPECT_TRUE(followed.empty());
}

TEST_F(NodeWatchTest, RefusedServicesRestFor1800sEvenWhenForced) {
  for (const int status : {400, 404}) {
    const std::string id = "svc-" + std::to_string(status);
    script({statusAnswer(status)});
    run(watch->check(id, true));
    const size_t asked = requests.size();
    time.advance(ServerNodeWatch::kBackoff - 1s);
    run(watch->check(id, true));
    EXPECT_EQ(requests.size(), asked) << status;
    time.advance(1s);
    script({nodeAnswer("n1")});
    run(watch->check(id, true));
    EXPECT_EQ(requests.size(), asked + 1) << status;
  }
  // Other failures end the check without a pause.
  script({statusAnswer(500)});
  run(watch->check("8", true));
  script({nodeAnswer("n1")});
  run(watch->check("8", true));
  EXPECT_EQ(rememberedNode(), "8 n1");
}

TEST_F(NodeWatchTest, ANodeIsFollowedAtMostThreeTimes) {
  script({nodeAnswer("n1")});
  run(watch->noteConnected("7"));
  followWorks = false;
  for (int i = 0; i < 4; ++i) {
    script({nodeAnswer("n2")});
    run(watch->check("7", true));
  }
  EXPECT_EQ(followed.size(), 3u);
  EXPECT_EQ(watch->followCount(), 3);
  EXPECT_EQ(requests.back(), "7") << "no confirmation is asked for a spent node";
  EXPECT_EQ(rememberedNode(), "7 n1");
  // Another node starts a new count.
  script({nodeAnswer("n3")});
  run(watch->check("7", true));
  EXPECT_EQ(followed.size(), 4u);
  EXPECT_EQ(watch->pendingNode(), "n3");
  EXPECT_EQ(watch->followCount(), 1);
}

TEST_F(NodeWatchTest, AMoveWhileTheTunnelIsDownDropsTheCachedProfile) {
  script({nodeAnswer("n1")});
  run(watch->noteConnected("7"));
  live = false;
  script({nodeAnswer("n2")});
  run(watch->check("7", true));
  EXPECT_EQ(invalidated, std::vector<std::string>{"7"});
  EXPECT_TRUE(followed.empty());
  EXPECT_EQ(rememberedNode(), "7 n2");
  // The ticks of a tunnel that is down reach no API.
  const size_t asked = requests.size();
  time.advance(ServerNodeWatch::kTickEvery * 3);
  EXPECT_EQ(requests.size(), asked);
}

TEST_F(NodeWatchTest, TheRunningProfilesHostDecidesTheFirstAnswerAtConnect) {
  struct Case {
    std::optional<QString> running;
    const char* answeredHost;
    bool followed;
  };
  const Case cases[] = {{QStringLiteral("10.0.0.1"), "10.0.0.1", false},
                        {std::nullopt, "10.0.0.9", false},  // none, or another owner's
                        {QStringLiteral("10.0.0.1"), "", false},
                        {QStringLiteral("10.0.0.1"), "10.0.0.9", true}};
  for (const Case& c : cases) {
    followed.clear();
    runningHost = c.running;
    script({nodeAnswer("n1", c.answeredHost), nodeAnswer("n1", c.answeredHost)});
    run(watch->noteConnected("7"));
    EXPECT_EQ(!followed.empty(), c.followed) << c.answeredHost;
    EXPECT_EQ(rememberedNode(), "7 n1");
  }
}

TEST_F(NodeWatchTest, ChecksKeepTheirSpacing) {
  script({nodeAnswer("n1")});
  run(watch->noteConnected("7"));
  // A list of the active service within 120 s of the last check, and one
  // with no active service within 600 s, ask nothing.
  time.advance(119s);
  run(watch->observe("7"));
  EXPECT_EQ(requests.size(), 1u);
  time.advance(1s);  // the tick also comes due here
  EXPECT_EQ(requests.size(), 2u);
  time.advance(300s);
  run(watch->observe(""));
  EXPECT_EQ(requests.size(), 4u) << "two more ticks, no list check";
  // In the background a tick waits for 600 s since the last check.
  foreground = false;
  time.advance(ServerNodeWatch::kTickEvery * 4);
  EXPECT_EQ(requests.size(), 4u);
  time.advance(ServerNodeWatch::kTickEvery);
  EXPECT_EQ(requests.size(), 5u);
  // Nothing while the app's own traffic is held, or while switched off.
  holding = true;
  run(watch->check("7", true));
  holding = false;
  ServerNodeWatch::enabled = false;
  time.advance(ServerNodeWatch::kTickEvery * 5);
  run(watch->observe("7"));
  ServerNodeWatch::enabled = true;
  EXPECT_EQ(requests.size(), 5u);
}

TEST_F(NodeWatchTest, AnotherOwnersRememberedNodeCountsAsNone) {
  script({nodeAnswer("n1")});
  run(watch->noteConnected("7"));
  owner = QStringLiteral("owner-2");
  EXPECT_EQ(rememberedNode(), std::nullopt);
  // Without a remembered node the next answer is a baseline, not a move.
  script({nodeAnswer("n2")});
  run(watch->check("7", true));
  EXPECT_TRUE(followed.empty());
  EXPECT_EQ(rememberedNode(), "7 n2");
}

models::ActiveService familyService(const std::string& id, const std::string& ipv6) {
  models::ActiveService s = *models::ActiveService::fromJson({{"id", id}});
  s.ipv6 = ipv6;
  s.configBase64 = "Y29uZmln";
  return s;
}

TEST(ServerFamilyWatch, AChangeMustShowInTwoListsRunning) {
  int reconnects = 0;
  bool reconnectWorks = true;
  bool throws = false;
  ServerFamilyWatch watch([&](std::string id) -> async::Task<bool> {
    EXPECT_EQ(id, "7");
    ++reconnects;
    if (throws) throw std::runtime_error("reconnect failed");
    co_return reconnectWorks;
  });
  const auto see = [&](const models::ActiveService& s) {
    waitFor(watch.observe("7", {familyService("1", ""), s}));
  };
  watch.noteConnected(familyService("7", " 2001:db8::7 "));
  EXPECT_EQ(watch.stateAtConnect(), "ipv6");
  see(familyService("7", " "));
  EXPECT_EQ(watch.pending(), "ipv4-only");
  see(familyService("7", "2001:db8::7"));
  EXPECT_EQ(reconnects, 0);
  EXPECT_FALSE(watch.pending());

  // A list that cannot tell breaks the run.
  auto busy = familyService("7", "");
  busy.operation.emplace();
  auto bare = familyService("7", "");
  bare.configBase64.reset();
  for (const auto& unusable : {busy, bare}) {
    see(familyService("7", ""));
    see(unusable);
    see(familyService("7", ""));
    EXPECT_EQ(reconnects, 0);
    see(familyService("7", "2001:db8::7"));
  }
  waitFor(watch.observe("", {}));
  EXPECT_FALSE(watch.pending());

  see(familyService("7", ""));
  see(familyService("7", ""));
  EXPECT_EQ(reconnects, 1);
  EXPECT_EQ(watch.stateAtConnect(), "ipv4-only");

  // A reconnect that fails or throws keeps the old family.
  for (const bool throwing : {false, true}) {
    reconnectWorks = false;
    throws = throwing;
    see(familyService("7", "2001:db8::7"));
    see(familyService("7", "2001:db8::7"));
    EXPECT_EQ(watch.stateAtConnect(), "ipv4-only");
    EXPECT_FALSE(watch.busy());
  }
  EXPECT_EQ(reconnects, 3);

  // Another service's list is a new baseline, not a change.
  waitFor(watch.observe("9", {familyService("9", "2001:db8::9")}));
  EXPECT_EQ(watch.watched(), "9");
  EXPECT_EQ(watch.stateAtConnect(), "ipv6");
  EXPECT_EQ(reconnects, 3);
}

// The watches the running app installs, against the testbed's node answers.
class InstalledWatches : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = new tolvan::testing::TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    api.emplace(QStringList{backend_->base()},
                tolvan::testing::ApiBaseOverride::memorySessions(dir.path()));
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    app::SharedPreferences::resetInstance();
    tolvan::testing::ApiBaseOverride::signIn(backend_->session());
    app::MyVPN::clock() = time.clock();
  }
  void TearDown() override {
    app::MyVPN::clock() = app::VpnClock::system();
    app::SharedPreferences::resetInstance();
    api.reset();
  }
  size_t nodeAsks(const std::string& id) {
    size_t n = 0;
    for (const auto& e : backend_->log())
      if (e["path"] == "/services/" + id + "/orvix/revision") ++n;
    return n;
  }
  static inline tolvan::testing::TestbedBackend* backend_ = nullptr;
  QTemporaryDir dir;
  std::optional<tolvan::testing::ApiBaseOverride> api;
  ManualClock time;
};

TEST_F(InstalledWatches, AConnectedServiceAsksForItsNodeAndRefusalsPause) {
  app::MyVPN::installNeighbours();
  auto& n = app::MyVPN::neighbours();
  ASSERT_TRUE(n.installServerWatches && n.serviceConnected && n.observeServerFamily &&
              n.observeServerNode);
  n.installServerWatches();
  backend_->patchAccount({{"node_revisions",
                           {{"101", Json::array({{{"node", "n1"}}})},
                            {"102", Json::array({{{"status", 404}}, {{"node", "n1"}}})}}}});
  backend_->clearLog();
  // A split-tunnel connect tells only the family watch.
  n.serviceConnected(familyService("101", ""), false);
  ManualClock::settle();
  EXPECT_EQ(nodeAsks("101"), 0u);
  n.serviceConnected(familyService("101", ""), true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return nodeAsks("101") == 1; }, 20000));

  // The node watch remembers the answer for the current owner.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto text = waitFor(app::SharedPreferences::getInstance())
                              ->getString(ServerNodeWatch::kPreferenceKey);
        return text && text->contains(QStringLiteral("\"node\":\"n1\""));
      },
      20000));

  // The 404 pauses the checks of that service: a connect asks once.
  n.serviceConnected(familyService("102", ""), true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return nodeAsks("102") == 1; }, 20000));
  time.advance(ServerNodeWatch::kTickEvery);
  n.serviceConnected(familyService("102", ""), true);
  ManualClock::settle();
  EXPECT_EQ(nodeAsks("102"), 1u);
}

}  // namespace
}  // namespace tolvan::services
