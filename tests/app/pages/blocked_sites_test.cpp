// The blocked sites page and the banner over every page, against a test
// source of blocked-site notices and a hand-driven clock.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <map>

#include "app/localization/translations.h"
#include "app/pages/settings/blocked_sites_page.h"
#include "app/services/my_api.h"
#include "app/services/split_blocked_sites.h"
#include "app/widgets/split_block/blocked_site_notice.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/test_tokens.h"

namespace tolvan::app {
namespace {

using models::BlockedSite;
using models::DateTime;
using std::chrono::milliseconds;

// Time here moves only inside advance(). The map is ordered by due time, and timers due at the
// same moment run in the order they were added.
struct NoticeClock {
  milliseconds now{0};
  std::multimap<milliseconds, std::function<void()>> timers;
  VpnClock clock() {
    // Both callbacks capture this object, so it must outlive whatever holds the VpnClock made from
    // it.
    return VpnClock{[this] { return now; },
                    [this](milliseconds d, std::function<void()> fn) {
                      timers.emplace(now + d, std::move(fn));
                    }};
  }
  // Runs every timer due within `span`, then lets the posted work finish.
  void advance(milliseconds span) {
    const milliseconds until = now + span;
    // The condition is read again after each timer, so a callback that arms itself anew can run
    // several times in one call: advance(9 s) over a 3 s repeat fires at 3, 6 and 9 s.
    while (!timers.empty() && timers.begin()->first <= until) {
      auto it = timers.begin();
      // The time stands at the timer's own due moment while it runs, so a timer it arms counts
      // from there and not from the end of the span.
      now = it->first;
      auto fn = std::move(it->second);
      // The entry leaves the map before the call, because the callback may add timers itself.
      timers.erase(it);
      fn();
      // Posted work has to finish here, since a coroutine it resumes may arm the next timer that
      // the loop condition must see.
      settle();
    }
    now = until;
    settle();
  }
  static void settle() {
    // Work that posts further work needs another pass, so there are several. The count is fixed
    // and no real time is waited for.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  }
};

// Blocked-site notices as a test sets them.
class TestNotices : public services::BlockedSiteNotices {
 public:
  std::vector<BlockedSite> sites;
  std::string avail = "available";
  // Only the pointer's identity matters, not the number it holds: a second make_shared is another
  // start even with an equal value.
  std::shared_ptr<int> start = std::make_shared<int>(1);
  bool receiptCurrent = true;
  bool on = true;
  bool setFails = false;
  int fetches = 0;
  int clears = 0;

  async::Task<std::vector<BlockedSite>> fetch() override {
    ++fetches;
    // The list is copied out when the read runs, so later edits to it show only in the next fetch.
    co_return sites;
  }
  std::string availability() const override { return avail; }
  async::Task<void> clear() override {
    ++clears;
    sites.clear();
    co_return;
  }
  async::Task<void> setNotifications(bool value) override {
    // Throws before the value is stored, so a failed save leaves the old setting in place.
    if (setFails) throw std::runtime_error("Block preference not saved");
    on = value;
    co_return;
  }
  async::Task<bool> notificationsOn() override { co_return on; }
  std::shared_ptr<const void> currentStart() const override { return start; }
  bool isCurrentReceipt(const std::shared_ptr<const void>& s) const override {
    // A test can make a receipt stale in two ways: by clearing the flag while the start stays the
    // same, or by putting another start in place.
    return receiptCurrent && s == start;
  }
  std::string permission() const override { return "denied"; }
};

BlockedSite site(std::int64_t seq, const std::string& host, std::int64_t count = 1,
                 DateTime at = DateTime::fromLocal(2026, 12, 17, 6, 0)) {
  BlockedSite s;
  s.seq = seq;
  s.host = host;
  s.rule = host;
  s.count = count;
  s.at = at;
  return s;
}

class BlockedSitesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services::MyAPI::resetForTesting();
    services::MyAPI::accessToken = ::tolvan::testing::tokenFor("owner-1", 1);
    notices = std::make_shared<TestNotices>();
    // The installed source is static state shared by all tests in the program, which is why
    // TearDown takes it out again.
    services::SplitBlockedSites::installNotices(notices);
  }
  void TearDown() override {
    services::SplitBlockedSites::installNotices(nullptr);
    services::MyAPI::resetForTesting();
  }
  std::unique_ptr<BlockedSiteNoticeState> notice() {
    BlockedSiteNoticeState::Ports ports;
    ports.clock = clock.clock();
    // Read through the fixture on each call, so a test can change the active service after the
    // state was built. An empty id stands for no service.
    ports.activeServiceId = [this] { return active; };
    ports.openBlockedSites = [this] { ++opened; };
    return std::make_unique<BlockedSiteNoticeState>(ports, nullptr);
  }

  NoticeClock clock;
  std::shared_ptr<TestNotices> notices;
  std::string active = "5";
  int opened = 0;
};

TEST(BlockedSiteNoticeGate, ShowsNewHostsOnceInTenMinutesAndNothingFromBefore) {
  milliseconds now{0};
  // One gate and one captured time serve all the steps, so each row depends on the rows before it.
  BlockedSiteNoticeGate gate([&] { return now; });
  struct Step {
    milliseconds at;
    std::vector<BlockedSite> sites;
    const char* shown;  // "" for none
  };
  // The read at 0 s is the baseline. a.example shows at 3 s, so it is passed over at 6 s in favour
  // of b.example and gives nothing at 9 s. At 603 s exactly 600 s have gone by since it was shown,
  // so it shows again; the reads that were held back did not restart the ten minutes. At 606 s
  // neither 8 nor 2 is a new number.
  for (const Step& s : {
           Step{milliseconds(0), {site(3, "old.example")}, ""},
           Step{milliseconds(3'000), {site(3, "old.example"), site(4, "a.example")}, "a.example"},
           Step{milliseconds(6'000), {site(5, "a.example"), site(6, "b.example")}, "b.example"},
           Step{milliseconds(9'000), {site(7, "a.example")}, ""},
           Step{milliseconds(603'000), {site(8, "a.example")}, "a.example"},
           Step{milliseconds(606'000), {site(8, "a.example"), site(2, "old.example")}, ""},
       }) {
    now = s.at;
    const auto shown = gate.next(s.sites);
    EXPECT_EQ(shown ? shown->host : "", s.shown) << s.at.count();
  }
  BlockedSiteNoticeGate empty([&] { return now; });
  EXPECT_FALSE(empty.next({}));
  EXPECT_EQ(empty.next({site(1, "first.example")})->host, "first.example")
      << "an empty first read leaves nothing to hold back";
}

TEST_F(BlockedSitesTest, TheBannerShowsANewSiteForSixSecondsWhileAServiceIsActive) {
  auto state = notice();
  notices->sites = {site(1, "before.example")};
  // The first read comes one full interval after the state is made, not at once.
  clock.advance(milliseconds(3'000));
  EXPECT_EQ(notices->fetches, 1);
  EXPECT_FALSE(state->shown()) << "what the history held at the start is never shown";

  notices->sites.push_back(site(2, "new.example"));
  clock.advance(milliseconds(3'000));
  ASSERT_TRUE(state->shown());
  EXPECT_EQ(state->host(), "new.example");
  clock.advance(milliseconds(3'000));
  EXPECT_TRUE(state->shown());
  notices->sites.push_back(site(3, "other.example"));
  // The clock is now at 12 s, which is also when the six seconds of new.example, shown at 6 s, run
  // out. The replacement must survive that moment and last until 18 s.
  clock.advance(milliseconds(3'000));
  EXPECT_EQ(state->host(), "other.example") << "a new site replaces the shown one";
  // The read at 15 s falls within this span and returns the same three sites, so it must not
  // prolong the banner.
  clock.advance(milliseconds(5'999));
  EXPECT_TRUE(state->shown()) << "its 6 s started again";
  clock.advance(milliseconds(1));
  EXPECT_FALSE(state->shown());

  // No active service, or the app in the background: no reads at all.
  const int fetches = notices->fetches;
  active.clear();
  clock.advance(milliseconds(9'000));
  // Paused before the service comes back, so the two conditions for reading are never both met in
  // between. Each 9 s span would otherwise hold three reads.
  state->setResumed(false);
  active = "5";
  clock.advance(milliseconds(9'000));
  EXPECT_EQ(notices->fetches, fetches);
  state->setResumed(true);

  // Switched off, the gate still moves on: nothing old shows after switching on.
  notices->on = false;
  notices->sites.push_back(site(4, "quiet.example"));
  // This read takes in number 4 while notices are off, so the read after switching on finds
  // nothing newer.
  clock.advance(milliseconds(3'000));
  EXPECT_FALSE(state->shown());
  notices->on = true;
  clock.advance(milliseconds(3'000));
  EXPECT_FALSE(state->shown());

  // Open and close hide it; open asks for the page.
  notices->sites.push_back(site(5, "tap.example"));
  clock.advance(milliseconds(3'000));
  ASSERT_TRUE(state->shown());
  state->open();
  EXPECT_FALSE(state->shown());
  EXPECT_EQ(opened, 1);
}

TEST_F(BlockedSitesTest, ANewStartOrAStaleReceiptStartsTheWatchAfresh) {
  auto state = notice();
  notices->sites = {site(1, "a.example")};
  clock.advance(milliseconds(3'000));
  notices->sites.push_back(site(2, "b.example"));
  clock.advance(milliseconds(3'000));
  ASSERT_TRUE(state->shown());

  // The receipt went stale: the banner goes at once.
  notices->receiptCurrent = false;
  auto& changed = services::SplitBlockedSites::availabilityChanged();
  // Adding one makes sure that the value differs and listeners are told. The clock does not move
  // before the check, so the banner has to go on this signal and not on the next read.
  changed.setValue(changed.value() + 1);
  EXPECT_FALSE(state->shown());

  // Another start: its history is a new baseline.
  notices->receiptCurrent = true;
  notices->start = std::make_shared<int>(2);
  // Both hosts are new and number 9 is above the 2 seen before, so one would be shown if the old
  // baseline still held.
  notices->sites = {site(1, "c.example"), site(9, "d.example")};
  clock.advance(milliseconds(3'000));
  EXPECT_FALSE(state->shown());
  notices->sites.push_back(site(10, "e.example"));
  clock.advance(milliseconds(3'000));
  EXPECT_EQ(state->host(), "e.example");
}

TEST_F(BlockedSitesTest, ThePageRefreshesEveryThreeSecondsAndEmptiesOnAnAccountChange) {
  BlockedSitesPageModel::Ports ports;
  ports.clock = clock.clock();
  const DateTime now = DateTime::fromLocal(2026, 12, 17, 12, 0);
  ports.now = [now] { return now; };
  int edits = 0;
  ports.editRules = [&] { ++edits; };
  notices->sites = {site(1, "a.example", 3, now + std::chrono::minutes(-61))};
  BlockedSitesPageModel page(ports);
  // The first read needs no timer: the page is filled while the clock still stands at 0.
  NoticeClock::settle();
  ASSERT_FALSE(page.loading());
  ASSERT_EQ(page.siteRows().size(), 1);
  EXPECT_EQ(page.siteRows()[0].toMap()["count"], app::tr("blocked_sites_times", {{"0", "3"}}));
  EXPECT_EQ(page.availability(), "available");
  EXPECT_TRUE(page.permissionDenied());

  notices->sites.push_back(site(2, "b.example"));
  const int fetches = notices->fetches;
  // One millisecond short of the interval, then the last one, which pins the refresh to exactly 3
  // s.
  clock.advance(milliseconds(2'999));
  EXPECT_EQ(notices->fetches, fetches);
  clock.advance(milliseconds(1));
  EXPECT_EQ(notices->fetches, fetches + 1);
  EXPECT_EQ(page.sites().size(), 2u);

  async::waitFor(page.clear());
  EXPECT_EQ(notices->clears, 1);
  EXPECT_TRUE(page.sites().empty()) << "read again after the clear";

  notices->setFails = true;
  async::waitFor(page.switchNotifications(false));
  EXPECT_TRUE(page.notify()) << "the switch keeps its value";
  // A failed save shows up in the availability, while the switch itself stays where it was.
  EXPECT_EQ(page.availability(), "unavailable");
  notices->setFails = false;
  async::waitFor(page.switchNotifications(false));
  EXPECT_FALSE(page.notify());

  notices->sites = {site(3, "c.example")};
  clock.advance(milliseconds(3'000));
  ASSERT_EQ(page.sites().size(), 1u);
  // The source still holds c.example and no event loop runs before the check, so the page must
  // drop its list itself, within this call.
  services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  EXPECT_TRUE(page.sites().empty());
  EXPECT_EQ(page.availability(), "unavailable");

  page.editRules();
  EXPECT_EQ(edits, 1);

  // Relative times.
  struct Age {
    std::chrono::seconds age;
    QString text;
  };
  // Ages round down: 61 minutes give 1 hour, and 5 minutes 59 seconds give 5 minutes. A time 30 s
  // in the future, as clocks that disagree can give, counts as just now.
  for (const Age& a :
       {Age{std::chrono::seconds(59), app::tr("blocked_sites_just_now")},
        Age{std::chrono::seconds(-30), app::tr("blocked_sites_just_now")},
        Age{std::chrono::seconds(61 * 60), app::tr("blocked_sites_hours_ago", {{"0", "1"}})},
        Age{std::chrono::seconds(5 * 60 + 59),
            app::tr("blocked_sites_minutes_ago", {{"0", "5"}})}}) {
    EXPECT_EQ(page.relativeTime(now + std::chrono::duration_cast<DateTime::Micros>(-a.age)), a.text)
        << a.age.count();
  }
  // 25 hours before 12:00 on the 17th is 11:00 on the 16th.
  EXPECT_TRUE(page.relativeTime(now + std::chrono::hours(-25)).contains("11:00"))
      << "a day old: the date and time";
}

TEST_F(BlockedSitesTest, WithoutAHistoryTheLineSaysWhy) {
  BlockedSitesPageModel::Ports ports;
  ports.clock = clock.clock();
  ports.now = [] { return DateTime::now(); };
  notices->avail = "pending";
  notices->sites.clear();
  BlockedSitesPageModel page(ports);
  NoticeClock::settle();
  // No core answers "blockedEvents" here, so the notices' availability stands.
  EXPECT_EQ(page.availability(), "pending");
  EXPECT_FALSE(page.historyText().isEmpty());
}

}  // namespace
}  // namespace tolvan::app
