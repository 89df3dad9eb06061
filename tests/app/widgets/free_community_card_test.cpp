// The free community card's state: when it shows (the tunnel of its own
// free service up, at most once in 7 days, never within 30 days of a
// dismissal), the invite link it accepts for the clipboard, and how it
// hides on an account change. Preferences are in memory; the clock, the
// tunnel and the referral answer are the test's.

#include <gtest/gtest.h>

#include <QTest>
#include <memory>
#include <vector>

#include "app/services/my_api.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "app/widgets/free/free_community_card.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/test_tokens.h"

namespace tolvan::app {
namespace {

using services::MyAPI;
using vpn::ConnectionStatus;
using Card = FreeCommunityCardState;

// One day in milliseconds, the unit of the test clock and of the stored times.
constexpr qint64 kDay = 86'400'000;

// Holds all that the card's ports read. The token belongs to owner-7, and the stored keys are
// looked up by that owner.
class FreeCommunity : public ::testing::Test {
 protected:
  void SetUp() override {
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    // The cached preferences are dropped after the store is replaced, so the next getInstance
    // starts from the empty one.
    SharedPreferences::resetInstance();
    MyAPI::accessToken = tolvan::testing::tokenFor("owner-7", 1);
  }
  void TearDown() override {
    MyAPI::accessToken.reset();
    SharedPreferences::resetInstance();
  }
  // The ports read the fixture's fields when they are called, not when the card is built. A test
  // can therefore change the service, status, link or clock under a living card, but no card may
  // outlive the fixture.
  Card::Ports ports() {
    Card::Ports p;
    p.nowMs = [this] { return now; };
    p.activeServiceId = [this] { return active; };
    p.captureScope = [] { return MyAPI::captureAccountRequestScope(); };
    p.tunnelStatus = [this](Card::Check) -> async::Task<ConnectionStatus> { co_return status; };
    p.referralSummary = [this](services::ScopePtr, Card::Check)
        -> async::Task<services::DataOrFailure<models::ReferralSummary>> {
      services::DataOrFailure<models::ReferralSummary> answer;
      // A refusal carries a message and no data; a success carries data and no message.
      if (referralFails) {
        answer.message = "refused";
      } else {
        models::ReferralSummary summary;
        summary.link = link;
        answer.data = summary;
      }
      co_return answer;
    };
    p.copy = [this](const QString& text) { copied.push_back(text); };
    p.open = [this](const QString& url) { opened.push_back(url); };
    p.snack = [this](const QString& text) { snacks.push_back(text); };
    p.track = [this](const std::string& name, nlohmann::ordered_json props) {
      // An event is flattened to its name and target, such as "free_community_click:invite";
      // without a target it ends in the colon.
      events.push_back(name + ":" + props.value("target", ""));
    };
    p.telegramUrl = "https://t.me/community";
    p.siteDomains = {"tolvanvpn.com", "tolvanvpn.net"};
    return p;
  }
  // A new card for `id`, its check run to the end.
  std::unique_ptr<Card> cardFor(const QString& id) {
    auto card = std::make_unique<Card>(id, ports());
    card->start();
    settle();
    return card;
  }
  static void settle() { QTest::qWait(0); }
  qint64 stored(const std::string& key) {
    SharedPreferences* prefs = async::waitFor(SharedPreferences::getInstance());
    // A key that was never written reads as 0, which the tests take as "nothing stored".
    return prefs->getInt(key).value_or(0);
  }

  qint64 now = 1'800'000'000'000;
  std::string active = "free:s1";
  ConnectionStatus status = ConnectionStatus::connected;
  std::string link = "https://tolvanvpn.com/r/ABC";
  bool referralFails = false;
  std::vector<QString> copied, opened, snacks;
  std::vector<std::string> events;
};

TEST_F(FreeCommunity, ShowsOnceAWeekAndADismissalSnoozesItForThirtyDays) {
  auto card = cardFor("free:s1");
  ASSERT_TRUE(QTest::qWaitFor([&] { return card->shown(); }, 5000));
  EXPECT_EQ(stored(Card::shownKey("owner-7")), now);

  // One millisecond short of 7 days, 604,799,999 ms after the first showing, is still too early;
  // the full 7 days are enough. The refused check in between must not store a new shown time, or
  // the next card would stay hidden too.
  now += 7 * kDay - 1;
  EXPECT_FALSE(cardFor("free:s1")->shown()) << "shown less than 7 days ago";
  now += 1;
  auto again = cardFor("free:s1");
  ASSERT_TRUE(QTest::qWaitFor([&] { return again->shown(); }, 5000)) << "7 days on";
  const qint64 dismissedAt = now;
  async::waitFor(again->dismiss());
  EXPECT_FALSE(again->shown());
  // The stored value is the instant the snooze ends, not the time of the dismissal.
  EXPECT_EQ(stored(Card::snoozeKey("owner-7")), dismissedAt + 30 * kDay);

  // The weekly limit has long passed by day 29, so the snooze alone holds the card back.
  now = dismissedAt + 29 * kDay;
  EXPECT_FALSE(cardFor("free:s1")->shown()) << "snoozed, though 7 days passed since shown";
  // The end of the snooze is already outside it: at exactly 30 days the card shows.
  now = dismissedAt + 30 * kDay;
  auto late = cardFor("free:s1");
  EXPECT_TRUE(QTest::qWaitFor([&] { return late->shown(); }, 5000));
}

TEST_F(FreeCommunity, ShowsOnlyForTheConnectedTunnelOfItsOwnFreeService) {
  // Each case breaks one condition and keeps the others: an id without the "free:" prefix, another
  // active service, a tunnel still connecting, and an unknown state.
  struct Case {
    const char* id;
    std::string active;
    ConnectionStatus status;
  } cases[] = {
      {"201", "201", ConnectionStatus::connected},
      {"free:s1", "free:s2", ConnectionStatus::connected},
      {"free:s1", "free:s1", ConnectionStatus::connecting},
      {"free:s1", "free:s1", ConnectionStatus::unknown},
  };
  for (const auto& c : cases) {
    active = c.active;
    status = c.status;
    auto card = cardFor(c.id);
    // The check stops at the tunnel's state: it writes nothing.
    EXPECT_FALSE(card->shown()) << c.id << " " << c.active;
    EXPECT_EQ(stored(Card::shownKey("owner-7")), 0) << c.id << " " << c.active;
    // A connect later does not wake a card that already checked.
    status = ConnectionStatus::connected;
    active = c.id;
    settle();
    EXPECT_FALSE(card->shown()) << c.id;
  }
  // A shown card hides once the tunnel moves to another service, or the account changes.
  active = "free:s1";
  auto card = cardFor("free:s1");
  ASSERT_TRUE(QTest::qWaitFor([&] { return card->shown(); }, 5000));
  // shown() looks at the active service each time it is read, so no signal is needed. The hiding
  // is not final either: the card is back once its own service is active again.
  active = "free:s9";
  EXPECT_FALSE(card->shown());
  active = "free:s1";
  EXPECT_TRUE(card->shown());
  // The new token belongs to another owner, while service and tunnel stay as they were.
  MyAPI::accessToken = tolvan::testing::tokenFor("owner-8", 1);
  EXPECT_FALSE(card->shown());
}

TEST_F(FreeCommunity, InviteCopiesOnlyTheServicesOwnReferralLink) {
  auto card = cardFor("free:s1");
  ASSERT_TRUE(QTest::qWaitFor([&] { return card->shown(); }, 5000));
  struct Case {
    std::string link;
    bool copied;
  } cases[] = {
      {"https://tolvanvpn.com/r/ABC", true},
      {"https://www.tolvanvpn.net/r/x", true},
      {" https://WWW.TOLVANVPN.COM/r/x ", true},
      {"http://tolvanvpn.com/r/ABC", false},
      {"https://user@tolvanvpn.com/r/ABC", false},
      {"https://tolvanvpn.com.evil.example/r/ABC", false},
      {"https://www.www.tolvanvpn.com/r/ABC", false},
      {"https://tolvanvpn.com/referral/ABC", false},
      {"https://tolvanvpn.com/x/../r/ABC", false},
      {"", false},
  };
  for (const auto& c : cases) {
    copied.clear();
    snacks.clear();
    // The one card serves all cases because each invite asks for the summary again.
    link = c.link;
    async::waitFor(card->invite());
    EXPECT_EQ(copied.size(), c.copied ? 1u : 0u) << c.link;
    // The snack goes with the copy: a refused link gives neither.
    EXPECT_EQ(snacks.size(), c.copied ? 1u : 0u) << c.link;
  }
  // The link is a good one again, so only the refused request can keep the clipboard empty.
  referralFails = true;
  link = "https://tolvanvpn.com/r/ABC";
  copied.clear();
  async::waitFor(card->invite());
  EXPECT_TRUE(copied.empty()) << "a refused request ends silently";
  // The click is tracked even when the request behind it fails.
  EXPECT_EQ(events.back(), "free_community_click:invite");

  card->telegram();
  EXPECT_EQ(opened, std::vector<QString>{"https://t.me/community"});
  EXPECT_EQ(events.back(), "free_community_click:telegram");
}

}  // namespace
}  // namespace tolvan::app
