// The change-IP request: kept until the app can show the page, only the
// newest followed, and never lost to a fetch that failed; the countdown text.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include "app/features/renewal/change_ip_action.h"
#include "app/services/my_api.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::app {
namespace {

using async::waitFor;

TEST(ChangeIpCountdown, MinutesUnderAnHourThenHours) {
  const std::pair<long long, const char*> cases[] = {{-5, "00:00"},     {59, "00:59"},
                                                     {61, "01:01"},     {3599, "59:59"},
                                                     {3600, "1:00:00"}, {93605, "26:00:05"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(formatChangeIpCountdown(seconds), text);
}

class ChangeIp : public ::testing::Test {
 protected:
  struct PollTimer : ChangeIpAction::Timer {
    ChangeIp* owner;
    explicit PollTimer(ChangeIp* o) : owner(o) {}
    ~PollTimer() override { owner->tick = nullptr; }
  };
  static void SetUpTestSuite() { backend_ = new tolvan::testing::TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    api.emplace(QStringList{backend_->base()},
                tolvan::testing::ApiBaseOverride::memorySessions(dir.path()));
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    ChangeIpAction::resetForTesting();
    ChangeIpAction::navigatorReady = [this] { return ready; };
    ChangeIpAction::startTimer = [this](std::chrono::milliseconds period,
                                        std::function<void()> fn) {
      EXPECT_EQ(period.count(), 500);
      tick = std::move(fn);
      ++timers;
      return std::make_unique<PollTimer>(this);
    };
    ChangeIpAction::pageOpener = [this](models::ActiveService service) -> async::Task<> {
      opened.push_back(service.id);
      pageClosed = async::Completer<>::create();
      co_await *pageClosed;
    };
    ChangeIpAction::showMessage = [this](const QString& key) { messages.push_back(key); };
    backend_->clearFaults();
  }
  void TearDown() override {
    // An opening still under way would end inside the next case and clear
    // that case's own opening: close its page and let it end here.
    if (pageClosed) pageClosed->complete();
    EXPECT_TRUE(QTest::qWaitFor([] { return !ChangeIpAction::opening(); }, 20000))
        << "the opening of " << ChangeIpAction::opening().value_or(QString()).toStdString()
        << " never ended";
    ChangeIpAction::resetForTesting();
    SharedPreferences::resetInstance();
    api.reset();
  }
  void signIn() { tolvan::testing::ApiBaseOverride::signIn(backend_->session()); }
  std::optional<QString> pending() {
    return waitFor(SharedPreferences::getInstance())->getString(ChangeIpAction::kPendingKey);
  }
  // One poll tick, then the opening it may start, until it settles.
  void pollOnce() {
    ASSERT_TRUE(tick);
    auto fn = tick;
    fn();
    (void)QTest::qWaitFor([&] { return !ChangeIpAction::opening() || !opened.empty(); }, 20000);
  }

  bool ready = true;
  std::function<void()> tick;
  int timers = 0;
  std::vector<std::string> opened;
  std::vector<QString> messages;
  std::shared_ptr<async::Completer<>> pageClosed;
  QTemporaryDir dir;
  std::optional<tolvan::testing::ApiBaseOverride> api;
  static inline tolvan::testing::TestbedBackend* backend_ = nullptr;
};

TEST_F(ChangeIp, AnInvalidIdStoresNothing) {
  for (const char* id : {"0123", "abc", "12345678901234567890", ""})
    waitFor(ChangeIpAction::enqueue(QString::fromLatin1(id)));
  EXPECT_FALSE(pending());
  EXPECT_FALSE(ChangeIpAction::polling());
}

TEST_F(ChangeIp, ARequestWaitsForSignInAndThenOpensItsServiceOnce) {
  waitFor(ChangeIpAction::enqueue("101"));
  EXPECT_EQ(pending(), "101");
  pollOnce();
  EXPECT_TRUE(opened.empty()) << "nobody is signed in yet";
  ready = false;
  signIn();
  pollOnce();
  EXPECT_TRUE(opened.empty()) << "no navigator yet";
  ready = true;
  pollOnce();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.empty(); }, 20000));
  EXPECT_EQ(opened, std::vector<std::string>{"101"});
  EXPECT_FALSE(pending()) << "an opening request is no longer pending";
  EXPECT_FALSE(ChangeIpAction::polling());
  waitFor(ChangeIpAction::enqueue("101"));
  EXPECT_FALSE(ChangeIpAction::polling()) << "the open page's own id is ignored";
  pageClosed->complete();
  ASSERT_TRUE(QTest::qWaitFor([] { return !ChangeIpAction::opening(); }, 20000));
}

TEST_F(ChangeIp, OnlyTheNewestRequestIsFollowedAndAnUnknownServiceIsToldOf) {
  signIn();
  waitFor(ChangeIpAction::enqueue("5"));
  waitFor(ChangeIpAction::enqueue("7"));
  EXPECT_EQ(timers, 2);
  EXPECT_EQ(pending(), "7");
  pollOnce();
  ASSERT_TRUE(QTest::qWaitFor([] { return !ChangeIpAction::opening(); }, 20000));
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(messages, std::vector<QString>{"change_ip_vpn_gone"});
  EXPECT_FALSE(pending());
}

TEST_F(ChangeIp, AFailedFetchKeepsTheRequestForTheNextStart) {
  signIn();
  backend_->fault({{"route", "GET /services/active"}, {"status", 500}, {"times", 5}});
  waitFor(ChangeIpAction::enqueue("101"));
  pollOnce();
  ASSERT_TRUE(QTest::qWaitFor([] { return !ChangeIpAction::opening(); }, 20000));
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(pending(), "101") << "the request outlives the failed fetch";
  backend_->clearFaults();
  waitFor(ChangeIpAction::restore());
  EXPECT_TRUE(ChangeIpAction::polling());
  pollOnce();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.empty(); }, 20000));
  EXPECT_EQ(opened, std::vector<std::string>{"101"});
  pageClosed->complete();
}

}  // namespace
}  // namespace tolvan::app
