// The home page's service list without a window: the dismissal stores over
// a real preferences file and a second store instance (a restart), the
// grouping of the testbed backend's service shapes, the suspended texts,
// the free entry, the revalidation flights and the sheet's bounds.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>
#include <ctime>

#include "tests/app/services/support/recorded_events.h"
#include "app/features/checkout/purchase_entry.h"
#include "app/features/renewal/past_due_dismissals.h"
#include "app/features/renewal/past_due_flow.h"
#include "app/features/renewal/queued_actions.h"
#include "app/pages/home/home_free_entry.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/home_status.h"
#include "app/pages/locations/change_location_page.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/app_action_events.h"
#include "app/services/atomic_prefs_store.h"
#include "app/services/free_vpn_connection.h"
#include "app/services/home_card_dismissals.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/shared_preferences.h"
#include "app/services/suspended_notice_dismissals.h"
#include "app/utils/link_pages.h"
#include "app/widgets/home/vpn_list_groups.h"
#include "app/widgets/kit_rules.h"
#include "app/widgets/suspended_services.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "testbed/backend/backend.h"
#include "tests/app/pages/pages_backend.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using models::ActiveService;
using models::Json;
using models::SuspendedService;
using services::HomeCardDismissals;
using services::SuspendedNoticeDismissals;

// The testbed backend's home account, as the app's models read it.
Json homeAccount() {
  // The current time goes into the account, so a test that compares its dates with a clock has to
  // start that clock near the present, as the restart test of the suspended notice does.
  return Json(testbed::Backend::homeAccount(std::time(nullptr)));
}
// Tests pick from this list by position: 0 is 201, 1 is 202, 2 is 203, 3 is the company's 204, 4
// is the friend's 205, 5 is 206 and 6 is free-9. Reordering the backend's services silently
// changes what those tests check.
std::vector<ActiveService> homeServices() {
  // The account is held in a local because account["services"] is a reference into it. Looping
  // straight over homeAccount()["services"] would, before C++23, iterate a temporary that is
  // already destroyed.
  const Json account = homeAccount();
  std::vector<ActiveService> out;
  // The parse result is dereferenced unchecked, so each service the backend lists must be one that
  // fromJson accepts.
  for (const auto& s : account["services"]) out.push_back(*ActiveService::fromJson(s));
  return out;
}
std::vector<models::RecurringSubscription> homeSubscriptions() {
  std::vector<models::RecurringSubscription> out;
  const Json account = homeAccount();
  for (const auto& r : account["recurring"])
    out.push_back(models::RecurringSubscription::fromJson(r));
  return out;
}
// Order matters here too: 0 is 301, which has a restore deadline, 1 is 302, which has none, and 2
// is the one being restored, which the notice leaves out although the page's list of three
// includes it.
std::vector<SuspendedService> homeSuspended() {
  const Json account = homeAccount();
  std::vector<SuspendedService> out;
  for (const auto& s : account["suspended"]) out.push_back(SuspendedService::fromJson(s));
  return out;
}
// Builds a service from the few fields a test cares about. Fields that bring no protocols get one
// wireguard entry, so {"id", "p"} alone is enough for a service that parses. The argument is a
// copy, so the added entry does not reach the caller's JSON.
ActiveService serviceOf(Json fields) {
  if (!fields.contains("protocols"))
    fields["protocols"] = Json::array({{{"id", "wireguard"}, {"name", "wireguard"}}});
  return *ActiveService::fromJson(fields);
}

// --- The dismissal stores over a real preferences file.

class DismissalStores : public ::testing::Test {
 protected:
  // The first run is set up by the same steps as a later one, so a test's opening state differs
  // from that after restart() only in what the file holds.
  void SetUp() override { restart(); }
  // Pending writes are flushed while the directory still exists. The in-memory store then takes
  // the place of the file-backed one before dir is destroyed with the fixture, so the next test
  // does not inherit a store over a deleted directory.
  void TearDown() override {
    waitFor(AtomicPrefsStore::flushInstalled());
    SharedPreferences::resetInstance();
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
  }
  // A new run over the same preferences file.
  void restart() {
    // The flush comes first: a write still pending when the store is replaced might not be in the
    // file the new store reads, and the restart would seem to lose it.
    waitFor(AtomicPrefsStore::flushInstalled());
    // Dropping the shared instance makes the next getInstance start from the newly installed store
    // instead of values held from the run before.
    SharedPreferences::resetInstance();
    AtomicPrefsOptions o;
    // The path is captured by value and is the same for each install, which is what makes the new
    // store open the old file.
    o.directoryProvider = [p = dir.path()] { return std::optional<QString>(p); };
    AtomicPrefsStore::install(o);
  }
  // Reads the raw text under a key, past the dismissal stores, so a test can check what was
  // written and not just how a store interprets it.
  std::optional<QString> stored(const char* key) {
    return waitFor(SharedPreferences::getInstance())->getString(key);
  }
  // gtest builds a new fixture object per test, so each test starts with an empty directory and no
  // dismissals of another one.
  QTemporaryDir dir;
};

// Follows one key through three runs: written in the first, found and then pruned in the second,
// still gone in the third. The revision counter serves as the witness for whether a call changed
// anything.
TEST_F(DismissalStores, CardClosingsSurviveARestartUntilTheirKeyLeaves) {
  {
    HomeCardDismissals first;
    waitFor(first.load());
    waitFor(first.dismiss("op:202:restart"));
    // Taken after the first dismissal, so the comparison below isolates the repeated one.
    const int revision = first.revision.value();
    waitFor(first.dismiss("op:202:restart"));
    EXPECT_EQ(first.revision.value(), revision) << "a known key changes nothing";
  }
  restart();
  HomeCardDismissals second;
  EXPECT_FALSE(second.isDismissed("op:202:restart")) << "nothing before the load";
  waitFor(second.load());
  EXPECT_TRUE(second.loaded());
  EXPECT_TRUE(second.isDismissed("op:202:restart"));
  // The same service under another kind of operation is a new card.
  EXPECT_FALSE(second.isDismissed("op:202:reinstall"));
  const int revision = second.revision.value();
  // Reconciling keeps the dismissed keys that are still present. Here {op:202:restart} against
  // {op:202:restart, setup:206} leaves the set as it was; setup:206 is merely present and does not
  // become dismissed.
  const std::set<std::string> present = {"op:202:restart", "setup:206"};
  waitFor(second.reconcile(present));
  EXPECT_EQ(second.revision.value(), revision) << "an unchanged set writes nothing";
  // Now the dismissed key is missing from the present ones, so {op:202:restart} shrinks to the
  // empty set. Should the same operation come back later, its card would show again.
  const std::set<std::string> later = {"op:202:reinstall"};
  waitFor(second.reconcile(later));
  EXPECT_FALSE(second.isDismissed("op:202:restart"));
  // The third run proves that the pruning reached the file and was not limited to the second
  // store's memory.
  restart();
  HomeCardDismissals third;
  waitFor(third.load());
  EXPECT_TRUE(third.dismissed().empty());
}

// Dismissing must work before load() has run, without the write replacing what an earlier run
// stored. Both stores are put through the same sequence: one closing stored, a restart, another
// closing before the load, then the load.
TEST_F(DismissalStores, ClosingsMadeBeforeTheLoadKeepTheStoredOnes) {
  {
    HomeCardDismissals first;
    waitFor(first.dismiss("op:1:restart"));
    SuspendedNoticeDismissals notices;
    const std::vector<SuspendedService> first_ = {homeSuspended()[0]};
    waitFor(notices.dismiss(first_));
  }
  restart();
  HomeCardDismissals cards;
  SuspendedNoticeDismissals notices;
  // Closed in this run before the stored state was read.
  waitFor(cards.dismiss("op:2:change_ip"));
  const std::vector<SuspendedService> second_ = {homeSuspended()[1]};
  waitFor(notices.dismiss(second_));
  waitFor(cards.load());
  waitFor(notices.load());
  // The union of the stored key and the one closed in this run. A load that overwrote memory would
  // lose op:2:change_ip, and a dismissal that wrote just its own key would lose op:1:restart.
  EXPECT_EQ(cards.dismissed(), (std::set<std::string>{"op:1:restart", "op:2:change_ip"}));
  EXPECT_EQ(notices.dismissedAt().size(), 2u);
  // Another restart reads the file alone, which shows that the union was saved as well and did not
  // exist merely in the loaded stores.
  restart();
  HomeCardDismissals again;
  SuspendedNoticeDismissals noticesAgain;
  waitFor(again.load());
  waitFor(noticesAgain.load());
  EXPECT_EQ(again.dismissed(), cards.dismissed());
  EXPECT_EQ(noticesAgain.dismissedAt().size(), 2u);
}

// The table describes the period: a dismissal lasts 24 hours, but ends earlier when the last day
// before the deadline begins within them. A deadline 30 h away brings the notice back after 30 -
// 24 = 6 h, hence hidden at 5.9 and shown at 6.1. With 20 h left the last day had already begun at
// the dismissal, so the full 24 h apply and 23.9 is still hidden.
TEST_F(DismissalStores, SuspendedNoticeStaysAwayForItsPeriod) {
  const QDateTime at = QDateTime::fromString("2026-03-01T12:00:00", Qt::ISODate);
  // Fractions of an hour become whole milliseconds: 23.99 h is 86,364,000 ms, 36 seconds short of
  // a day, which tests the boundary closely without relying on equality.
  const auto hours = [](double h) { return static_cast<qint64>(h * 3'600'000); };
  struct Case {
    std::optional<double> deadlineAfter;  // hours after the dismissal; none: no deadline
    double checkedAfter;
    bool hidden;
  };
  const Case cases[] = {
      {std::nullopt, 1, true},   {std::nullopt, 23.99, true},
      {std::nullopt, 24, false}, {std::nullopt, 25, false},
      {30, 5.9, true},           {30, 6.1, false},
      {48, 23.9, true},          {48, 24, false},
      {20, 23.9, true},
  };
  for (const Case& c : cases) {
    SuspendedNoticeDismissals store;
    QDateTime now = at;
    // The clock is captured by reference, so assigning now below moves the store's time between
    // the dismissal and the check.
    store.now = [&now] { return now; };
    SuspendedService s = homeSuspended()[0];
    // The service comes with a deadline of its own. It is cleared first so that the rows without a
    // deadline really have none.
    s.restoreUntil.reset();
    if (c.deadlineAfter) s.restoreUntil = at.addMSecs(hours(*c.deadlineAfter));
    const std::vector<SuspendedService> dismissed = {s};
    waitFor(store.dismiss(dismissed));
    now = at.addMSecs(hours(c.checkedAfter));
    // The -1 in the message just marks a row without a deadline in a failure's output; it takes no
    // part in the check.
    EXPECT_EQ(store.isHidden(s), c.hidden)
        << "deadline " << c.deadlineAfter.value_or(-1) << " h, checked at " << c.checkedAfter;
  }
}

// Covers the notice as a whole: it lists both stopped services as long as one of them is not
// dismissed, and goes away when both are. The dismissal must then hold in a second run and end
// after a day.
TEST_F(DismissalStores, SuspendedNoticeClosingSurvivesARestartForADay) {
  // The present moment is used instead of a fixed date because the suspended services are built
  // relative to the current time, and the deadline of 301 counts in how long a dismissal holds.
  const QDateTime at = QDateTime::currentDateTime();
  const std::vector<SuspendedService> suspended = homeSuspended();
  {
    SuspendedNoticeDismissals first;
    first.now = [at] { return at; };
    waitFor(first.load());
    const std::vector<SuspendedService> undated = {suspended[1]};  // the undated one
    waitFor(first.dismiss(undated));
    // One of two shown: the notice lists both; the restoring one never.
    const auto shown = first.visible(suspended);
    // An assertion that stops the test, because the next two lines index into the result.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].id, "301");
    EXPECT_EQ(shown[1].id, "302");
    waitFor(first.dismiss(shown));
    EXPECT_TRUE(first.visible(suspended).empty());
  }
  restart();
  SuspendedNoticeDismissals second;
  // One hour after the dismissals both are still hidden; moving the same clock to 25 hours below
  // brings both back without another load.
  QDateTime now = at.addSecs(3'600);
  second.now = [&now] { return now; };
  waitFor(second.load());
  EXPECT_TRUE(second.visible(suspended).empty());
  now = at.addSecs(25 * 3'600);
  EXPECT_EQ(second.visible(suspended).size(), 2u);
}

// The stored map goes from service id to milliseconds since the epoch. A whole number is accepted
// both as a number and as text, while "abc" and 1.5 are skipped one by one, so two of the four
// entries load and a bad entry does not cost the good ones.
TEST_F(DismissalStores, StoredTimesAsTextLoadAndOthersAreSkipped) {
  // The text is written straight into the preferences, since dismiss() could not be made to
  // produce these malformed entries.
  waitFor(waitFor(SharedPreferences::getInstance())
              ->setString(SuspendedNoticeDismissals::kPreferenceKey,
                          R"({"301":"1767268800000","302":1767268800000,"303":"abc","304":1.5})"));
  SuspendedNoticeDismissals store;
  waitFor(store.load());
  ASSERT_EQ(store.dismissedAt().size(), 2u);
  EXPECT_EQ(store.dismissedAt().at("301").toMSecsSinceEpoch(), 1767268800000);
  EXPECT_EQ(store.dismissedAt().at("302").toMSecsSinceEpoch(), 1767268800000);
  // A corrupt value counts as no dismissal; the store still reports loaded.
  waitFor(waitFor(SharedPreferences::getInstance())
              ->setString(SuspendedNoticeDismissals::kPreferenceKey, "{not json"));
  SuspendedNoticeDismissals corrupt;
  waitFor(corrupt.load());
  EXPECT_TRUE(corrupt.loaded());
  EXPECT_TRUE(corrupt.dismissedAt().empty());
  // Even a load that could read nothing raises the revision once, so a listener to it still learns
  // that the load has ended.
  EXPECT_EQ(corrupt.revision.value(), 1);
}

// --- Groups, badges and texts of the backend's service shapes.

TEST(HomeListGroups, BackendShapesGroupByWhereTheyComeFrom) {
  // Seven services fall into five groups. Groups come in a fixed order, personal to free, while
  // services keep their list order inside a group: 206 stands sixth in the list, yet joins 201 and
  // 202 in the first group.
  const auto groups = groupServicesForList(homeServices());
  std::vector<std::pair<std::string, std::vector<std::string>>> seen;
  for (const auto& g : groups) {
    std::vector<std::string> ids;
    for (const auto& s : g.services) ids.push_back(s.id);
    seen.emplace_back(g.key, ids);
  }
  // Company and friend keys carry the organization or the sharer after the colon, so two companies
  // or two friends would form separate groups.
  const decltype(seen) expected = {{"personal", {"201", "202", "206"}},
                                   {"shared", {"203"}},
                                   {"company:org-7", {"204"}},
                                   {"friend:Mira", {"205"}},
                                   {"free", {"free-9"}}};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(vpnGroupsNeedHeaders(groups));
  // The source key is coarser than the group key for friends: the group is "friend:Mira" but its
  // source is "friends". For a company the two are equal.
  EXPECT_EQ(vpnGroupSourceKey(homeServices()[4]), "friends");
  EXPECT_EQ(vpnGroupSourceKey(homeServices()[3]), "company:org-7");
}

// Cases where the fields are incomplete or contradict each other. Each result is a rule that
// grouping relies on, so a change in precedence shows here first.
TEST(HomeListGroups, EdgesOfTheClassification) {
  const auto corporateNoOrg = serviceOf({{"id", "a"}, {"access", "corporate"}});
  const auto guestNoSharer = serviceOf({{"id", "b"}, {"access", "guest"}});
  const auto freeSoldShared =
      serviceOf({{"id", "c"}, {"service_tier", "free"}, {"vpn_tier", "shared"}});
  // Corporate access without a known organization cannot name a company group, so it is treated
  // like a guest's share.
  EXPECT_EQ(vpnGroupKindOf(corporateNoOrg), VpnGroupKind::guest);
  // The lookup goes by service id and supplies an organization the service itself does not state.
  // With it the very same service "a" turns from guest to corporate.
  const OrganizationLookup grants = [](const std::string& id) -> std::optional<std::string> {
    if (id == "a") return "org-1";
    return std::nullopt;
  };
  EXPECT_EQ(vpnGroupKindOf(corporateNoOrg, grants), VpnGroupKind::corporate);
  // The free tier wins over a shared vpn_tier when a service states both.
  EXPECT_EQ(vpnGroupKindOf(freeSoldShared), VpnGroupKind::free);
  // The corporate service without an organization and the guest without a sharer end up together,
  // since both lack a name and share the key "friend:unknown".
  const auto groups = groupServicesForList({corporateNoOrg, guestNoSharer});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].key, "friend:unknown");
  // Two companies keep the order of their first services.
  const auto companies = groupServicesForList(
      {serviceOf({{"id", "x"}, {"corporate_organization_id", "z-org"}}),
       serviceOf({{"id", "y"}, {"corporate_organization_id", "a-org"}}), serviceOf({{"id", "p"}})});
  // The personal group leads although "p" was last in the list, and z-org stays before a-org,
  // which rules out alphabetical sorting of companies.
  ASSERT_EQ(companies.size(), 3u);
  EXPECT_EQ(companies[0].key, "personal");
  EXPECT_EQ(companies[1].key, "company:z-org");
  EXPECT_EQ(companies[2].key, "company:a-org");
  EXPECT_TRUE(groupServicesForList({}).empty());
  // A single personal group needs no header, as there is nothing to tell it apart from. A single
  // shared group does get one, in the next check, so the rule is not merely a count of groups.
  EXPECT_FALSE(vpnGroupsNeedHeaders(groupServicesForList({serviceOf({{"id", "p"}})})));
  EXPECT_TRUE(vpnGroupsNeedHeaders(
      groupServicesForList({serviceOf({{"id", "s"}, {"vpn_tier", "shared"}})})));
}

// A plain personal service has no badge. Where two fields would each give one, external access
// goes before the shared tier, as the fourth case shows.
TEST(HomeListGroups, TierBadgesAndTheReloadButtonWidth) {
  struct Case {
    Json fields;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {{{"id", "1"}}, std::nullopt},
      {{{"id", "2"}, {"vpn_tier", "shared"}}, "vpn-tier-badge-SHARED"},
      {{{"id", "3"}, {"service_tier", "free"}}, "vpn-tier-badge-FREE"},
      {{{"id", "4"}, {"access", "external"}, {"vpn_tier", "shared"}}, "vpn-tier-badge-EXTERNAL"},
  };
  for (const Case& c : cases) {
    const auto badge = VpnTierBadge::forService(serviceOf(c.fields));
    // forService may return nothing, so the key is read only when there is a badge, and both
    // outcomes are compared as optionals.
    EXPECT_EQ(badge ? std::optional<std::string>(badge->key()) : std::nullopt, c.key)
        << c.fields.dump();
  }
  EXPECT_EQ(
      VpnTierBadge::forService(serviceOf({{"id", "5"}, {"vpn_tier", "free"}}), true)->textSize(),
      11);
  // The expected widths fit this reading: with the first argument false the width is 210, even
  // with just 200 available. With it true the width is the available one less 32, up to 260 times
  // the second argument: 250 gives 218, 420 would give 388 and stops at 260, and 1000 with a
  // factor of 2 stops at 520.
  EXPECT_EQ(serverListReloadButtonWidth(false, 1, 200), 210);
  EXPECT_EQ(serverListReloadButtonWidth(true, 1, 420), 260);
  EXPECT_EQ(serverListReloadButtonWidth(true, 1, 250), 218);
  EXPECT_EQ(serverListReloadButtonWidth(true, 2, 1000), 520);
}

// Prices arrive as text and are tidied without being trusted to be numbers: 9.5 gains its second
// decimal, whole amounts stay whole, blanks around the number go, text that is no number passes
// through, and a blank amount gives nothing at all, even with a currency.
TEST(HomeListSuspended, PricesAndTheNoticeTexts) {
  const std::pair<std::pair<std::string, std::string>, std::string> prices[] = {
      {{"9.5", "USD"}, "9.50 USD"}, {{"12", ""}, "12"},  {{"10", "EUR"}, "10 EUR"},
      {{"abc", ""}, "abc"},         {{"  ", "USD"}, ""}, {{" 7.25 ", "RUB"}, "7.25 RUB"},
  };
  for (const auto& [in, out] : prices)
    EXPECT_EQ(tidyServicePrice(in.first, in.second), out) << in.first;

  const auto suspended = homeSuspended();
  // A single service without a deadline selects the text that names no date and offers no "show
  // all", since there is nothing more to show.
  const auto one = suspendedNoticeText({suspended[1]});
  EXPECT_EQ(one.titleKey, "suspended_banner_title_one");
  EXPECT_EQ(one.bodyKey, "suspended_banner_body_one_nodate");
  EXPECT_FALSE(one.showAll);
  // The dated service goes first, whatever the list order.
  const auto many = suspendedNoticeText({suspended[1], suspended[0]});
  EXPECT_EQ(many.titleKey, "suspended_banner_title_many");
  EXPECT_EQ(many.bodyKey, "suspended_banner_body_many");
  EXPECT_EQ(many.first.id, "301");
  EXPECT_TRUE(many.showAll);
  // The undated service is passed twice to stand for two stopped services of which neither has a
  // date; the plural text then has to do without one as well.
  EXPECT_EQ(suspendedNoticeText({suspended[1], suspended[1]}).bodyKey,
            "suspended_banner_body_many_nodate");

  // The first flag decides alone when false: no failure, no error. The last four arguments are two
  // pairs of a number and an owner; in the final check they differ, 1 against 2, and the error
  // stays hidden although all three flags are set.
  EXPECT_FALSE(suspendedLoadErrorShown(false, true, true, 1, "o", 1, "o"));
  EXPECT_TRUE(suspendedLoadErrorShown(true, true, true, 1, "o", 1, "o"));
  EXPECT_TRUE(suspendedLoadErrorShown(true, false, false, std::nullopt, "", 1, "o"));
  EXPECT_FALSE(suspendedLoadErrorShown(true, false, true, 1, "o", 1, "o"));
  EXPECT_FALSE(suspendedLoadErrorShown(true, true, true, 1, "o", 2, "o")) << "another account";
}

// A configuration is usable with one or two distinct city ids above zero and the country code in
// capitals. So {3, 9} and {7} pass, while {7, 7}, {0}, three ids, "ru" and an empty list are each
// refused.
TEST(HomeListFree, UsableConfigurationsAndTheEntry) {
  const std::pair<Json, bool> configs[] = {
      {{{"city_ids", {3, 9}}, {"domestic_country_code", "RU"}}, true},
      {{{"city_ids", {7}}, {"domestic_country_code", "RU"}}, true},
      {{{"city_ids", {7, 7}}, {"domestic_country_code", "RU"}}, false},
      {{{"city_ids", {0}}, {"domestic_country_code", "RU"}}, false},
      {{{"city_ids", {1, 2, 3}}, {"domestic_country_code", "RU"}}, false},
      {{{"city_ids", {1}}, {"domestic_country_code", "ru"}}, false},
      {{{"city_ids", Json::array()}, {"domestic_country_code", "RU"}}, false},
  };
  for (const auto& [config, usable] : configs)
    EXPECT_EQ(usableFreeCityIds(config).has_value(), usable) << config.dump();

  // The label is split at the middle dots, so its parts decide how country and city are shown. The
  // third entry has city id 0 and is dropped, which leaves two locations.
  const auto locations = models::FreeVpnLocation::listFromJson(
      Json::array({{{"city_id", 3}, {"label", "Finland"}, {"country_code", "FI"}},
                   {{"city_id", 9}, {"label", " Russia · Moscow · North "}, {"country_code", "RU"}},
                   {{"city_id", 0}, {"label", "dropped"}}}));
  ASSERT_EQ(locations.size(), 2u);
  // "Russia · Moscow · North" is trimmed and divided: the first part becomes the country name and
  // the rest, "Moscow · North", the location. The flag is the country code in lower case.
  const ActiveService three = freeSavedService(locations[1], {{"free_unlocked_by_paid", true}});
  EXPECT_EQ(three.id, "free:saved");
  EXPECT_TRUE(three.isFree());
  EXPECT_EQ(three.location, "Moscow · North");
  EXPECT_EQ(three.flag, "ru");
  EXPECT_EQ(three.countryNames.front().name, "Russia");
  ASSERT_EQ(three.cityNames.size(), 2u);
  EXPECT_EQ(three.cityNames[1].name, "Moscow · North");
  // Without an end date the entry unlocked by a paid service gets a date far ahead, so it does not
  // look expired. When free_expires_at is given, as for the next service, that date is used
  // instead.
  EXPECT_EQ(three.dateRenews, "2100-01-01");
  EXPECT_TRUE(three.splitTunneling);
  ASSERT_EQ(three.protocols.size(), 1u);
  // The encoded text is compared byte for byte, so key order and spacing of the embedded
  // configuration matter and not just its content.
  EXPECT_EQ(three.toJson()["protocols"][0]["artefacts"]["config_json"],
            QByteArray(R"({"protocol":"tolvan-orvix","profile_schema_version":1,)"
                       R"("enrollment_required":true})")
                .toBase64()
                .toStdString());
  // A label of a single part has no city: the country itself becomes the location and the list of
  // city names stays empty.
  const ActiveService single = freeSavedService(locations[0], {{"free_expires_at", "2027-01-05"}});
  EXPECT_EQ(single.location, "Finland");
  EXPECT_TRUE(single.cityNames.empty());
  EXPECT_EQ(single.dateRenews, "2027-01-05");
  // Neither a location nor limits are known. The entry is still built, with the plain word FREE
  // and no flag, so callers need no special case for it.
  const ActiveService none = freeSavedService(std::nullopt, nullptr);
  EXPECT_EQ(none.location, "FREE");
  EXPECT_EQ(none.flag, "");
}

// Checks the past-due store the same way as the other two: a dismissal made before any load must
// merge with the stored text, survive a restart and end after exactly a day.
TEST_F(DismissalStores, PastDueLaterHidesForADayAcrossARestart) {
  const QDateTime at = QDateTime::fromString("2026-03-01T12:00:00", Qt::ISODate);
  QDateTime now = at;
  // The services and the recurring subscriptions are matched into entries; of the seven services
  // one remains, 201, whose id is the key used below.
  const std::vector<PastDueEntry> entries =
      PastDuePrompt::entries(homeServices(), homeSubscriptions());
  ASSERT_EQ(entries.size(), 1u);
  {
    PastDueDismissals first;
    // Captured by reference: the loop at the end moves this same variable through the minutes. The
    // second store is tied to it in the same way.
    first.now = [&now] { return now; };
    // Put off before the stored state was read: the write must keep a stored one.
    waitFor(waitFor(SharedPreferences::getInstance())
                ->setString(PastDueDismissals::kPreferenceKey,
                            R"({"77": )" + QString::number(at.toMSecsSinceEpoch()) +
                                R"(, "78": "soon", "79": ")" +
                                QString::number(at.addSecs(-25 * 3600).toMSecsSinceEpoch()) +
                                R"("})"));
    waitFor(first.dismiss(entries));
    EXPECT_TRUE(first.isHidden("201"));
    EXPECT_TRUE(first.visible(entries).empty());
  }
  restart();
  PastDueDismissals second;
  second.now = [&now] { return now; };
  waitFor(second.load());
  // The raw preference text is parsed here, because a loaded store would skip bad entries by
  // itself and could not show whether they are still in the file.
  const auto kept = nlohmann::json::parse(stored(PastDueDismissals::kPreferenceKey)->toStdString());
  EXPECT_TRUE(kept.contains("77")) << "a stored dismissal survives one made before the read";
  EXPECT_FALSE(kept.contains("78")) << "not a number: skipped";
  EXPECT_FALSE(kept.contains("79")) << "older than a day: dropped on the write";
  struct Case {
    int minutesLater;
    bool hidden;
  };
  // The boundary is exclusive: 1439 minutes after the dismissal the entry is hidden, at 1440 it is
  // visible again.
  for (const Case c : {Case{60, true}, Case{24 * 60 - 1, true}, Case{24 * 60, false}}) {
    now = at.addSecs(c.minutesLater * 60);
    EXPECT_EQ(second.isHidden("201"), c.hidden) << c.minutesLater << " min later";
    EXPECT_EQ(second.visible(entries).size(), c.hidden ? 0u : 1u);
  }
}

// --- The page's list flows, with reads the test answers by hand.

class HomeListFlows : public tolvan::testing::PagesBackend {
 protected:
  using Read = services::DataOrFailure<std::vector<ActiveService>>;
  void SetUp() override {
    tolvan::testing::PagesBackend::SetUp();
    // The cache writes into a directory of this test, so lists saved by one test are not found by
    // the next.
    services::ActiveServicesCacheService::install(
        {[p = cacheDir.path()] { return std::optional<QString>(p); }, secure});
    // Signing in goes before the page is built, so the page starts out under this account and does
    // not see an account change.
    signIn();
    page = std::make_unique<HomePageState>();
    // Each read of the list parks here until the test completes it. The check and the completer
    // are appended together, so tests[n] and replies[n] belong to the same read, numbered from 0
    // in the order they started.
    page->probes.readActiveServices = [this](services::ScopePtr, Check test) {
      tests.push_back(test);
      auto reply = async::Completer<Read>::create();
      replies.push_back(reply);
      return answerLater(reply);
    };
  }
  void TearDown() override {
    // The page goes first, while the cache and the backend it works with are still in place.
    page.reset();
    services::ActiveServicesCacheService::install({});
    tolvan::testing::PagesBackend::TearDown();
  }
  // This and the next two helpers take the completer as a parameter, which a coroutine copies into
  // its own frame. A lambda coroutine that captured it would lose the capture once the lambda
  // object is gone, while the wait may still be running.
  static async::Task<bool> awaitCheck(std::shared_ptr<async::Completer<bool>> check) {
    co_return co_await *check;
  }
  static async::Task<Read> answerLater(std::shared_ptr<async::Completer<Read>> reply) {
    co_return co_await *reply;
  }
  static async::Task<std::optional<bool>> answerConfirm(
      std::shared_ptr<async::Completer<std::optional<bool>>> answer) {
    co_return co_await *answer;
  }
  // Completes the n-th read with a list and lets the page react before returning. at() throws for
  // a read that never started, so a wrong number fails the test instead of touching foreign
  // memory.
  void answer(size_t n, std::vector<ActiveService> list) {
    replies.at(n)->complete(Read::success(std::move(list)));
    settle();
  }
  // Runs what the last step posted to the loop.
  static void settle() {
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& s : page->services()) out.push_back(s.id);
    return out;
  }
  QTemporaryDir cacheDir;
  std::unique_ptr<HomePageState> page;
  std::vector<std::shared_ptr<async::Completer<Read>>> replies;
  std::vector<Check> tests;
};

// Three calls end in two reads. The two plain calls share the first; the forced one starts none of
// its own but marks the first stale and asks for another pass once it has ended. The different
// lists in the two answers show which one was kept.
TEST_F(HomeListFlows, ForcedRevalidationDuringAFetchRunsExactlyOneMorePass) {
  const auto all = homeServices();
  int ended = 0;
  // The coroutine uses the lambda's captures after it is suspended, so the lambda is a named local
  // that lives until the calls have finished.
  const auto call = [&](bool force) -> async::Task<> {
    co_await page->revalidateActiveServersInBackground(force);
    ++ended;
  };
  async::detach(call(false));
  async::detach(call(false));
  settle();
  ASSERT_EQ(replies.size(), 1u) << "a call while one runs joins it";
  async::detach(call(true));
  settle();
  EXPECT_EQ(replies.size(), 1u);
  EXPECT_FALSE(tests[0]()) << "the forced call made the running read stale";
  answer(0, {all[0]});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(ids().empty()) << "the stale answer is dropped";
  // None of the callers has returned, not even the two unforced ones: they joined the whole run,
  // including the extra pass, and all three end together after the second answer.
  EXPECT_EQ(ended, 0);
  answer(1, {all[0], all[2]});
  EXPECT_EQ(ids(), (std::vector<std::string>{"201", "203"}));
  EXPECT_EQ(ended, 3);
  EXPECT_FALSE(page->servicesLoading());
  EXPECT_EQ(replies.size(), 2u);
}

TEST_F(HomeListFlows, FreeEntryIsAppendedButNeverCached) {
  const auto all = homeServices();
  // Set directly, so the test does not depend on the free tier being loaded from the backend.
  page->freeService_ = freeSavedService(std::nullopt, nullptr);
  async::detach(page->revalidateActiveServersInBackground());
  settle();
  answer(0, {all[0], all[1]});
  EXPECT_EQ(ids(), (std::vector<std::string>{"201", "202", "free:saved"}));
  auto& cache = services::ActiveServicesCacheService::instance();
  // The page shows three entries but the cache holds two, as the locally made free entry is added
  // after the caching step. Caching it would make it come back as if the server had listed it.
  ASSERT_EQ(cache.saved().size(), 2u);
  const auto stored = async::waitFor(cache.getCached());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->services.size(), 2u);
  EXPECT_EQ(stored->services[1].id, "202");
  // A server list with its own free service gets no second one.
  async::detach(page->revalidateActiveServersInBackground());
  settle();
  // free-9 is the backend's own free service. It takes the place of free:saved, which is still set
  // on the page but is not appended this time.
  answer(1, {all[0], all[6]});
  EXPECT_EQ(ids(), (std::vector<std::string>{"201", "free-9"}));
}

TEST_F(HomeListFlows, AFailureShowsOnlyWhenTheListIsEmptyOrAManualRefreshRuns) {
  const auto all = homeServices();
  // The first read succeeds, so the page has a list when the later ones fail. That is what
  // separates a quiet background failure from a manual refresh.
  async::detach(page->revalidateActiveServersInBackground());
  settle();
  answer(0, {all[0]});
  page->setHomeError(QStringLiteral("earlier notice"));
  async::detach(page->revalidateActiveServersInBackground());
  settle();
  // The background read fails, and neither the notice nor the list changes. The same failure under
  // refreshActiveServers below is shown, since somebody asked for that read.
  replies[1]->complete(Read::expected(QStringLiteral("server down")));
  settle();
  EXPECT_EQ(page->homeErrorText(), "earlier notice") << "a listed account keeps its notice";
  EXPECT_EQ(ids(), (std::vector<std::string>{"201"}));

  async::detach(page->refreshActiveServers());
  settle();
  EXPECT_TRUE(page->refreshingServices());
  EXPECT_TRUE(page->homeErrorText().isEmpty()) << "a manual refresh clears the notice";
  replies[2]->complete(Read::expected(QStringLiteral("server down")));
  settle();
  EXPECT_EQ(page->homeErrorText(),
            services::MyAPI::formatErrorForUser(QStringLiteral("server down")));
  EXPECT_FALSE(page->refreshingServices());
}

// A read of the list that answers ends the list's own error; a connect's
// failure stays through the polls' reads, until the next connect.
TEST_F(HomeListFlows, AnAnsweringReadEndsTheListsErrorButNotAConnectsFailure) {
  const auto all = homeServices();
  async::detach(page->revalidateActiveServersInBackground());
  settle();
  answer(0, {all[0]});
  async::detach(page->refreshActiveServers());
  settle();
  replies[1]->complete(Read::expected(QStringLiteral("server down")));
  settle();
  ASSERT_FALSE(page->homeErrorText().isEmpty());
  async::detach(page->revalidateActiveServersInBackground());
  settle();
  answer(2, {all[0]});
  EXPECT_TRUE(page->homeErrorText().isEmpty()) << page->homeErrorText().toStdString();

  // The earlier error came from the list's own failed refresh. This one is set with an origin that
  // holds a snapshot of the account, and the successful read after it leaves it standing.
  page->setHomeError(QStringLiteral("did not answer"), HomeErrorOrigin{AccountSnapshot::capture()});
  async::detach(page->revalidateActiveServersInBackground());
  settle();
  answer(3, {all[0]});
  EXPECT_EQ(page->homeErrorText(), "did not answer");
}

TEST_F(HomeListFlows, SignOutDuringAFetchDropsItsResult) {
  async::detach(page->revalidateActiveServersInBackground());
  settle();
  // Signing out here means both steps: the token goes and the account revision moves on, while the
  // read is still waiting. Its answer then belongs to an earlier account state and is dropped
  // without an error, because nothing failed.
  services::MyAPI::accessToken.reset();
  services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  answer(0, homeServices());
  EXPECT_TRUE(ids().empty());
  EXPECT_TRUE(page->homeErrorText().isEmpty());
}

TEST_F(HomeListFlows, PushSelectsOnlyTheLatestOwnService) {
  const auto all = homeServices();
  // All three start as true, so a false afterwards must have been written by the finished call and
  // is not a leftover.
  bool first = true, second = true, guest = true;
  const auto push = [&](std::string id, bool* out) -> async::Task<> {
    *out = co_await page->selectVpnFromPush(std::move(id));
  };
  async::detach(push("201", &first));
  async::detach(push("203", &second));
  settle();
  // Two pushes start two reads; they do not join each other as background revalidations do. When
  // the first is answered its push is already outdated, so it returns false and leaves the
  // selection to the second.
  ASSERT_EQ(replies.size(), 2u);
  answer(0, all);
  answer(1, all);
  EXPECT_FALSE(first) << "a newer push wins";
  EXPECT_TRUE(second);
  ASSERT_TRUE(page->selectedService());
  EXPECT_EQ(page->selectedService()->id, "203");
  // 205 is in the list, yet it is someone else's service. The call reports false and the earlier
  // selection of 203 stays.
  async::detach(push("205", &guest));  // a friend's share
  settle();
  answer(2, all);
  EXPECT_FALSE(guest);
  EXPECT_EQ(page->selectedService()->id, "203");
}

TEST_F(HomeListFlows, SuspendedLoadKeepsTheListWhenALaterLoadFails) {
  // Stands for the server: a list is a successful load, an empty optional a failed one. The reader
  // returns whatever it holds at the time of the call.
  std::optional<std::vector<SuspendedService>> next = homeSuspended();
  page->readSuspendedServices =
      [&](services::ScopePtr, Check) -> async::Task<std::optional<std::vector<SuspendedService>>> {
    co_return next;
  };
  async::waitFor(page->loadSuspendedServices());
  EXPECT_EQ(page->suspendedServices_.size(), 3u);
  EXPECT_FALSE(page->suspendedLoadFailed_);
  // Remembered to prove that neither the failed retry nor the following load under the same
  // account gives the section a new identity.
  const int section = page->suspendedSectionKey_;
  next.reset();
  async::waitFor(page->retrySuspendedServices());
  // The failure is reported beside the three services already known; it does not empty them.
  EXPECT_EQ(page->suspendedServices_.size(), 3u);
  EXPECT_TRUE(page->suspendedLoadFailed_);
  EXPECT_TRUE(page->suspendedLoadError());
  EXPECT_FALSE(page->suspendedRetrying_);
  next = homeSuspended();
  async::waitFor(page->loadSuspendedServices());
  EXPECT_EQ(page->suspendedSectionKey_, section) << "the same session keeps the section";
  EXPECT_TRUE(page->suspendedDeleteNote()) << "302 cannot be deleted";
}

// Two delete questions are open over one view, and both get the answer yes. The first must end
// without any effect, while the second goes on and fails on its id, so one event, one notice and
// one reload are expected in total.
TEST_F(HomeListFlows, OnlyTheLatestDeleteFlowOfAViewMayDelete) {
  ::tolvan::testing::clearRecordedEvents();
  std::vector<std::shared_ptr<async::Completer<std::optional<bool>>>> asked;
  // Replaces the confirmation dialog. Each call waits on its own completer, which lets the test
  // answer the flows in an order of its choice.
  StoppedVpnDeletion::confirm = [&](QQuickItem*, std::string) {
    auto answer = async::Completer<std::optional<bool>>::create();
    asked.push_back(answer);
    return answerConfirm(answer);
  };
  std::vector<QString> notices;
  const StoppedVpnDeletion::Notify notify = [&](const QString& text, const QString&,
                                                const QString&) { notices.push_back(text); };
  int reloads = 0;
  const std::function<async::Task<>()> reload = [&]() -> async::Task<> {
    ++reloads;
    co_return;
  };
  // Both flows get this same item; which flow is the latest is decided per view, so a separate
  // item for each would defeat the test.
  QQuickItem view;
  const auto scope = services::MyAPI::captureAccountRequestScope();
  async::detach(confirmDeleteStoppedVpn(&view, "301", reload, scope, {}, notify));
  async::detach(confirmDeleteStoppedVpn(&view, "abc", reload, scope, {}, notify));
  settle();
  ASSERT_EQ(asked.size(), 2u);
  asked[0]->complete(true);  // the older flow: no longer the view's latest
  settle();
  // Confirming the older flow sent no cancel request for 301, although the id is a valid one.
  EXPECT_TRUE(requestsTo("/api/services/301/cancel").isEmpty());
  asked[1]->complete(true);  // not a number: no call, a failure
  settle();
  const auto deleted = [] {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : ::tolvan::testing::recordedActions())
      if (e.name == "vpn_suspended_deleted") out.push_back(e.properties);
    return out;
  }();
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["service_id"], "abc");
  EXPECT_EQ(deleted[0]["ok"], false);
  EXPECT_EQ(deleted[0]["error"], "status");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], services::tr(QStringLiteral("unexpected_error")));
  // The list is reloaded even though the deletion failed, and not for the abandoned flow.
  EXPECT_EQ(reloads, 1);
  // The hook is static and its function refers to this test's local variables, so it must not
  // outlast them.
  StoppedVpnDeletion::confirm = {};
}

TEST_F(HomeListFlows, SheetMovesStayWithinItsBounds) {
  auto& sheet = page->sheetController();
  // The action is allowed before any sheet exists and has to end normally, with the extent left at
  // 0.
  async::waitFor(page->trayAction("choose"));
  EXPECT_FALSE(sheet.attached());
  EXPECT_EQ(sheet.extent(), 0) << "no sheet built yet: nothing moves";
  sheet.attach(0.2, 0.4, 0.2);
  async::waitFor(page->trayAction("choose"));
  EXPECT_DOUBLE_EQ(sheet.extent(), 0.4);
  EXPECT_EQ(sheet.animationMs(), 300);
  // 0.1 lies below the smallest size, so the jump stops at 0.2. Bounds hold for jumps as well as
  // for animated moves.
  sheet.jumpTo(0.1);
  EXPECT_DOUBLE_EQ(sheet.extent(), 0.2);
  // An initial size above the largest one makes both bounds the same.
  sheet.attach(0.42, 0.4, 0.42);
  sheet.animateTo(0.6);
  EXPECT_DOUBLE_EQ(sheet.extent(), 0.42);
}

// --- The past-due sheet after the list's loads, its sheet answered by the test.

class PastDueSheet : public HomeListFlows {
 protected:
  void SetUp() override {
    // The base set-up builds the page and signs in. The preferences, the clocks and the hooks are
    // replaced after it and before the first load, so no load runs with the real ones.
    HomeListFlows::SetUp();
    // Preferences of this test alone; the flow's "restarts" read them again.
    SharedPreferences::resetInstance();
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    PastDueFlow::resetForTest();
    ::tolvan::testing::clearRecordedEvents();
    // The dismissals and the flow each ask for the time themselves, so both are tied to the
    // fixture's clock. Moving just one would let them disagree on whether a day has passed.
    PastDueDismissals::instance().now = [this] { return clock; };
    PastDueFlow::now = [this] { return clock; };
    // The account's subscriptions, as the testbed backend lists them.
    tolvan::testing::PagesBackend::answer = [](const ServerRequest& r) {
      if (!r.path.contains("/subscriptions/recurring"))
        return ServerReply::json(404, {{"status", "error"}});
      // The list is written out and parsed again to carry it from the models' JSON type into the
      // one the server reply is built from.
      return ServerReply::json(
          200, {{"status", "success"},
                {"data",
                 {{"subscriptions", nlohmann::json::parse(homeAccount()["recurring"].dump())}}}});
    };
    // The page takes the item to open its sheet over from this property; the presenter below
    // checks that it receives that very item.
    page->setProperty("dialogContext", QVariant::fromValue(&context));
    // Instead of opening a sheet it records the properties and answers at once with the value
    // choice has at that moment, so a test sets choice before it loads.
    PastDueFlow::presenter() = [this](QQuickItem* on, QVariantMap properties) {
      EXPECT_EQ(on, &context);
      shown.push_back(properties);
      return answerSheet(choice);
    };
    ServiceRenewalAction::pageOpener() = [this](NavigatorState*,
                                                RenewalPageArgs args) -> async::Task<> {
      renewed.push_back(args.serviceId);
      EXPECT_FALSE(args.initialSubscribe);
      co_return;
    };
    // The renewal opens over a navigator of its own.
    ServiceRenewalAction::navigator() = [this] { return renewalNavigator; };
  }
  void TearDown() override {
    // The hooks are static and capture this fixture, so the kept ones are put back before it is
    // destroyed.
    PastDueFlow::presenter() = keptPresenter;
    ServiceRenewalAction::pageOpener() = keptOpener;
    ServiceRenewalAction::resetForTest();
    PastDueFlow::resetForTest();
    SharedPreferences::resetInstance();
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    HomeListFlows::TearDown();
  }
  static async::Task<QVariant> answerSheet(QVariant answer) { co_return answer; }
  // One load of the home account's services, answered as the fetch asks.
  void load() {
    async::detach(page->revalidateActiveServersInBackground());
    settle();
    const size_t before = shown.size();
    answer(replies.size() - 1, homeServices());
    // The sheet follows the subscriptions' read; a load that shows nothing waits out the second.
    (void)QTest::qWaitFor([&] { return shown.size() > before; }, 1000);
  }
  std::vector<nlohmann::ordered_json> events(const std::string& name) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : ::tolvan::testing::recordedActions())
      if (e.name == name) out.push_back(e.properties);
    return out;
  }

  QDateTime clock = QDateTime::fromString("2026-03-01T12:00:00", Qt::ISODate);
  QQuickItem context;
  QVariant choice = QVariantMap{{"choice", "payOnce"}, {"via", "button"}};
  std::vector<QVariantMap> shown;
  std::vector<QString> renewed;
  // Initialized when the fixture is constructed, which is before SetUp replaces the hook, so this
  // and the next member hold the real functions for TearDown.
  PastDueFlow::Presenter keptPresenter = PastDueFlow::presenter();
  ServiceRenewalAction::Presenter keptOpener = ServiceRenewalAction::pageOpener();
  // The order of these three members counts. The navigator's initializer uses the host and the
  // engine, so both must be declared earlier. Destruction runs backwards, so the host, and the
  // navigator it owns, go before the engine.
  QQmlEngine renewalEngine;
  QQuickItem renewalHost;
  NavigatorState* renewalNavigator = [this] {
    // An item created in C++ has no QML context of its own; this gives the host the engine's root
    // context.
    QQmlEngine::setContextForObject(&renewalHost, renewalEngine.rootContext());
    return new NavigatorState(&renewalHost);  // the host owns it
  }();
};

TEST_F(PastDueSheet, ShowsOncePerOwnerInARunAndPaysOnceThroughTheRenewal) {
  load();
  ASSERT_EQ(shown.size(), 1u);
  // Only the personal service is a candidate: guest, corporate and free ones never are.
  EXPECT_EQ(shown[0]["othersText"].toString(), "");
  EXPECT_TRUE(shown[0]["placeTitle"].toString().contains("Germany"));
  EXPECT_TRUE(shown[0]["detailLine"].toString().startsWith("198.51.100.1 · #71 · 5 USD"))
      << shown[0]["detailLine"].toString().toStdString();
  EXPECT_EQ(shown[0]["leadText"].toString(), app::tr("pastdue_lead")) << "both ways out";
  EXPECT_NE(shown[0]["untilText"].toString(), app::tr("pastdue_works_until_nodate"))
      << "the access date written with a blank is read";
  // Asserted before the event is indexed. The comparison after it is on the dumped text, and
  // ordered_json keeps insertion order, so the order of the event's properties is checked too.
  ASSERT_EQ(events("pastdue_sheet_view").size(), 1u);
  EXPECT_EQ(events("pastdue_sheet_view")[0].dump(),
            R"({"subscription_id":71,"service_id":"201","can_rebind":true,"can_pay_once":true,)"
            R"("has_access_until":true,"charge_now":false,"others":0})");
  EXPECT_EQ(renewed, (std::vector<QString>{"201"}));
  EXPECT_EQ(events("pastdue_sheet_pay_once").size(), 1u);

  // Paying once is no dismissal, so the clock alone would not explain the missing second sheet:
  // the flow remembers for which owner it has already offered one in this run.
  clock = clock.addSecs(2 * 3600);
  load();
  EXPECT_EQ(shown.size(), 1u) << "the same owner gets no second sheet in a run";
  signIn("owner-2");
  load();
  EXPECT_EQ(shown.size(), 2u) << "another account gets its own";
}

// Three ways of putting the sheet off, each with the same effect. An empty answer, a sheet closed
// without a choice, counts as later and is reported as "swipe".
TEST_F(PastDueSheet, LaterHidesItForADayEvenInANewRun) {
  struct Case {
    QVariant answer;
    const char* via;
  };
  const Case cases[] = {{QVariantMap{{"choice", "later"}, {"via", "button"}}, "button"},
                        {QVariantMap{{"choice", "later"}, {"via", "close"}}, "close"},
                        {QVariant(), "swipe"}};
  QDateTime start = clock;
  for (const Case& c : cases) {
    // Two days is more than the 24 hours a dismissal lasts, so each case starts with the service
    // on offer again although the preferences are kept.
    start = start.addDays(2);     // the previous case's dismissal has run out
    PastDueFlow::resetForTest();  // a new run over the same preferences
    // The reset stands for a new process, so the dismissals and the flow are tied to the test's
    // clock again before they are used.
    PastDueDismissals::instance().now = [this] { return clock; };
    PastDueFlow::now = [this] { return clock; };
    choice = c.answer;
    shown.clear();
    ::tolvan::testing::clearRecordedEvents();
    clock = start;
    signIn(std::string("owner-") + c.via);
    load();
    ASSERT_EQ(shown.size(), 1u) << c.via;
    ASSERT_EQ(events("pastdue_sheet_later").size(), 1u);
    EXPECT_EQ(events("pastdue_sheet_later")[0]["via"], c.via);
    EXPECT_TRUE(renewed.empty());

    PastDueFlow::resetForTest();
    PastDueDismissals::instance().now = [this] { return clock; };
    PastDueFlow::now = [this] { return clock; };
    // A different owner is signed in, which rules out the once-per-owner rule as the reason for
    // the missing sheet. What hides it is the stored dismissal of service 201.
    signIn(std::string("again-") + c.via);
    clock = start.addSecs(24 * 3600 - 60);
    load();
    EXPECT_EQ(shown.size(), 1u) << c.via << ": hidden 23 h 59 min later, after a restart";
    clock = start.addSecs(24 * 3600);
    // Same run and same owner as the hidden load a minute earlier. That load must not have used up
    // the owner's one sheet, or nothing would appear here.
    load();
    EXPECT_EQ(shown.size(), 2u) << c.via << ": offered again after 24 h";
  }
}

TEST_F(PastDueSheet, ALoadThatIsNoLongerCurrentShowsNothing) {
  // A newer fetch began while this one ran: its answer is dropped, the sheet too.
  async::detach(page->revalidateActiveServersInBackground());
  settle();
  async::detach(page->revalidateActiveServersInBackground(true));
  settle();
  // The forced call has made read 0 stale, so its full list brings no sheet. The second read,
  // number 1, is the one that may offer it.
  answer(0, homeServices());
  EXPECT_TRUE(shown.empty());
  answer(1, homeServices());
  EXPECT_TRUE(QTest::qWaitFor([&] { return shown.size() == 1u; }, 3000))
      << "the current load offers it";

  // Called directly with a test that no longer holds, or from another account's scope.
  PastDueFlow::resetForTest();
  // Captured under the current owner and then kept past the next sign-in, which makes it a scope
  // of another account for the second call.
  const auto scope = services::MyAPI::captureAccountRequestScope();
  waitFor(PastDueFlow::maybeShow(&context, homeServices(), scope, [] { return false; }));
  signIn("owner-3");
  waitFor(PastDueFlow::maybeShow(&context, homeServices(), scope, [] { return true; }));
  // Still the one sheet from the load above: the first call failed its check, the second its
  // scope.
  EXPECT_EQ(shown.size(), 1u);
  // Neither recorded the check: a current call right after shows it.
  waitFor(PastDueFlow::maybeShow(&context, homeServices(),
                                 services::MyAPI::captureAccountRequestScope(),
                                 [] { return true; }));
  EXPECT_EQ(shown.size(), 2u);
}

// --- Adding a location and the free tier's pieces, against capabilities
// the test server answers in the testbed backend's shape.

class HomeAddLocation : public HomeListFlows {
 protected:
  void SetUp() override {
    HomeListFlows::SetUp();
    // The capabilities are read from the fixture at each request, so a test changes the member and
    // loads again to see the new state.
    tolvan::testing::PagesBackend::answer = [this](const tolvan::testing::ServerRequest& r) {
      if (r.path == "/api/free-vpn/capabilities")
        return tolvan::testing::ServerReply::json(200,
                                                  {{"status", "success"}, {"data", capabilities}});
      return tolvan::testing::ServerReply::json(404, {{"status", "error"}});
    };
    // Pages are recorded, not opened. For the login page the sign-in, if wanted, happens before
    // the answer is returned, so the flow resumes under the new account just as it would after a
    // real login.
    page->pushPage = [this](QString route, PageSpec spec) {
      pushed.push_back({route, spec.properties});
      if (route == routes::kLogin && signInOnLogin) signIn("owner-2");
      return ready(route == routes::kLogin ? loginAnswer : QVariant());
    };
    savedRouter = purchaseEntryRouter();
    // The purchase is recorded instead of opened, so tests can check which order would have been
    // started.
    purchaseEntryRouter() = [this](NavigatorState*, PurchaseEntry entry, QString,
                                   std::optional<QString>) {
      entries.push_back(std::move(entry));
      return async::Task<>(done());
    };
    ::tolvan::testing::clearRecordedEvents();
  }
  void TearDown() override {
    purchaseEntryRouter() = savedRouter;
    HomeListFlows::TearDown();
  }
  static async::Task<QVariant> ready(QVariant value) { co_return value; }
  static async::Task<> done() { co_return; }
  // Runs a flow to its end, answering every services read with an empty list.
  void run(async::Task<> flow) {
    bool ended = false;
    async::detach(finish(std::move(flow), &ended));
    for (int i = 0; i < 200 && !ended; ++i) {
      settle();
      for (auto& reply : replies) reply->complete(Read::success({}));
      QTest::qWait(5);
    }
    ASSERT_TRUE(ended);
  }
  // The task is taken by value and so lives in this coroutine's frame until it has ended; the flag
  // is set after that.
  static async::Task<> finish(async::Task<> flow, bool* ended) {
    co_await std::move(flow);
    *ended = true;
  }
  int capabilityReads() const { return requestsTo("/api/free-vpn/capabilities").size(); }
  std::vector<QString> routesPushed() const {
    std::vector<QString> out;
    for (const auto& [route, props] : pushed) out.push_back(route);
    return out;
  }
  std::vector<nlohmann::ordered_json> events(const std::string& name) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : ::tolvan::testing::recordedActions())
      if (e.name == name) out.push_back(e.properties);
    return out;
  }
  Json capabilities = Json(testbed::Backend::freeCapabilities("2027-02-01"));
  std::vector<std::pair<QString, QVariantMap>> pushed;
  QVariant loginAnswer;
  bool signInOnLogin = false;
  PurchaseEntryRouter savedRouter;
  std::vector<PurchaseEntry> entries;
};

TEST_F(HomeAddLocation, AGuestIsAskedToSignInFirst) {
  // Signs out as the app does, with the token gone and the revision moved. The same page then goes
  // through three outcomes of the login page: declined, dismissed and signed in.
  services::MyAPI::accessToken.reset();
  services::MyAPI::accountRevision().setValue(services::MyAPI::accountRevision().value() + 1);
  // Declined: no location page, and nothing of the free tier is read for a guest.
  loginAnswer = false;
  run(page->addNewServer_(false));
  EXPECT_EQ(routesPushed(), std::vector<QString>{routes::kLogin});
  EXPECT_EQ(capabilityReads(), 0);
  EXPECT_EQ(page->listEpoch_, 0) << "the flow began under the guest";
  // Dismissed after a sign-in on the way: still no location page, but the
  // free availability and the services are read for the new account.
  pushed.clear();
  signInOnLogin = true;
  loginAnswer = QVariant();
  // The earlier reads are counted first, because replies keeps growing over the whole test and
  // just the increase says something about this step.
  const size_t reads = replies.size();
  run(page->addNewServer_(false));
  EXPECT_EQ(routesPushed(), std::vector<QString>{routes::kLogin});
  EXPECT_EQ(capabilityReads(), 1);
  EXPECT_GT(replies.size(), reads);
  EXPECT_EQ(page->listEpoch_, 0);
  // Signed in through the page: the location page follows.
  services::MyAPI::accessToken.reset();
  pushed.clear();
  loginAnswer = true;
  // The login page answers true this time, so the flow goes on to the location page after it, and
  // the free availability is read once more: 1 before, 2 now.
  run(page->addNewServer_(false));
  EXPECT_EQ(routesPushed(), (std::vector<QString>{routes::kLogin, routes::kAddNewServer}));
  EXPECT_EQ(capabilityReads(), 2);
}

TEST_F(HomeAddLocation, PowerButtonWithoutServicesOpensTheLocationPage) {
  // An empty list that is still loading is not the same as having no services, so loading is
  // switched off as well.
  page->setServices({});
  page->servicesLoading_ = false;
  // An account that already has a free configuration is not offered another, so this must be false
  // for offerFree to be true below.
  capabilities["has_free_config"] = false;
  run(page->loadFreeAvailable());
  ASSERT_TRUE(page->freeReady_);
  run(page->pressConnectButton_());
  // Stops the test when nothing was opened, since the next line takes the first pushed page.
  ASSERT_EQ(routesPushed(), std::vector<QString>{routes::kAddNewServer});
  const QVariantMap& props = pushed[0].second;
  EXPECT_TRUE(props.value("offerFree").toBool());
  EXPECT_EQ(props.value("freePosition").toString(), "bottom");
  EXPECT_FALSE(props.value("initialSharedTab").toBool());
  EXPECT_EQ(props.value("freeLimits").toMap().value("free_expires_at").toString(), "2027-02-01");
  EXPECT_TRUE(props.value("accountScope").value<services::ScopePtr>());
  EXPECT_EQ(page->listEpoch_, 1);
}

TEST_F(HomeAddLocation, WhenTheLocationPageOffersTheFreeTier) {
  capabilities["has_free_config"] = false;
  run(page->loadFreeAvailable());
  ASSERT_TRUE(page->freeCapabilities_);
  // A copy of the loaded capabilities. Several cases change them, and each case starts again from
  // this copy.
  const auto base = *page->freeCapabilities_;
  struct Case {
    const char* why;
    std::function<void(HomePageState&)> change;
    bool offered;
  } cases[] = {
      {"ready and placed", [](HomePageState&) {}, true},
      {"not ready", [](HomePageState& p) { p.freeReady_ = false; }, false},
      {"already listed", [](HomePageState& p) { p.freeServiceListed_ = true; }, false},
      {"has a free configuration",
       [](HomePageState& p) { p.freeCapabilities_->hasFreeConfig = true; }, false},
      {"hidden by the policy",
       [](HomePageState& p) {
         p.freeCapabilities_->uiPolicy.locationPickerFreePosition = "hidden";
       },
       false},
      {"a trial offer is shown",
       [](HomePageState& p) {
         p.trialOffer_ = TrialOffer{GatewayTrialOffer{}, QString()};
       },
       false},
      {"a dismissed trial offer",
       [](HomePageState& p) {
         p.trialOffer_ = TrialOffer{GatewayTrialOffer{}, QString()};
         p.trialOfferDismissed_ = true;
       },
       true},
      {"shown with the trial",
       [](HomePageState& p) {
         p.trialOffer_ = TrialOffer{GatewayTrialOffer{}, QString()};
         p.freeCapabilities_->uiPolicy.showWithTrial = true;
       },
       true},
  };
  for (const auto& c : cases) {
    // The state is put back to the one in which the free tier is offered, so each case shows the
    // effect of its own single change. An open trial offer hides the free tier unless it was
    // dismissed or the policy allows both.
    page->freeReady_ = true;
    page->freeServiceListed_ = false;
    page->trialOffer_.reset();
    page->trialOfferDismissed_ = false;
    page->freeCapabilities_ = base;
    c.change(*page);
    EXPECT_EQ(page->changeLocationOffersFree(), c.offered) << c.why;
  }
  // With no capabilities at all the answer is no, even though every other condition still holds
  // from the last case.
  page->freeCapabilities_.reset();
  EXPECT_FALSE(page->changeLocationOffersFree()) << "the default policy hides it";
}

TEST_F(HomeAddLocation, PricesShowOnlyAfterTheRouteCheckOfThatVeryUpsell) {
  std::vector<std::shared_ptr<async::Completer<bool>>> checks;
  // Kept to be put back at the end, as the replacement refers to the local list of checks.
  auto saved = gatewayCheckoutAllowed();
  gatewayCheckoutAllowed() = [&checks] {
    auto check = async::Completer<bool>::create();
    checks.push_back(check);
    return awaitCheck(check);
  };
  run(page->loadFreeAvailable());
  ASSERT_EQ(checks.size(), 1u);
  // The upsell is there before the check is answered and already names its country; the sums alone
  // are held back.
  EXPECT_FALSE(page->homeUpsell()->hasSums()) << "not checked yet";
  EXPECT_EQ(page->homeUpsell()->exitCountry, "FI");
  checks[0]->complete(true);
  settle();
  EXPECT_EQ(page->homeUpsell()->sharedMonth, "$4.99");
  // A new load brings a new upsell: without prices until its own check.
  run(page->loadFreeAvailable());
  // A second check has started, so the approval of the first is not carried over to the new
  // upsell.
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_FALSE(page->homeUpsell()->hasSums());
  checks[1]->complete(false);
  settle();
  EXPECT_FALSE(page->homeUpsell()->hasSums()) << "the checkout is not allowed";
  // An upsell without prices needs no check and is shown as it is.
  capabilities["upsell"] = {{"exit_country", "DE"}};
  run(page->loadFreeAvailable());
  // Still two: this upsell has no sums that would have to be held back.
  EXPECT_EQ(checks.size(), 2u);
  EXPECT_EQ(page->homeUpsell()->exitCountry, "DE");
  gatewayCheckoutAllowed() = saved;
}

TEST_F(HomeAddLocation, ProblemSheetResults) {
  run(page->loadFreeAvailable());
  const ActiveService free = homeServices()[6];
  std::vector<QString> files;
  QVariant result;
  // Captures by reference, so each step below sets result first and the sheet then answers with
  // it.
  page->showDialog = [&](QString file, QVariantMap) {
    files.push_back(file);
    return ready(result);
  };
  const services::FreeVpnError error{QStringLiteral("free_no_seats"), QString()};
  // Dismissed: nothing.
  run(page->showFreeProblem(error, free));
  EXPECT_EQ(files, std::vector<QString>{"free/FreeProblemSheet.qml"});
  EXPECT_TRUE(pushed.empty());
  EXPECT_TRUE(entries.empty());
  // Sign in and retry: the free page with its placement, then the reloads.
  result = QStringLiteral("settings");
  // Counted before the step, because loadFreeAvailable at the top has already made a request.
  const int reads = capabilityReads();
  run(page->showFreeProblem(error, free));
  ASSERT_EQ(routesPushed(), std::vector<QString>{routes::kFreeVpn});
  EXPECT_EQ(pushed[0].second.value("placement").toString(), "free_page");
  EXPECT_EQ(capabilityReads(), reads + 1);
  // Returning from the free page counts as one change of the list; dismissing the sheet before it
  // had counted as none.
  EXPECT_EQ(page->listEpoch_, 1);
  // Try shared: the 12-month shared order, reported as a click from the error.
  pushed.clear();
  result = QStringLiteral("shared");
  run(page->showFreeProblem(error, free));
  // The order may be opened after the flow itself has ended, so it is waited for, up to two
  // seconds.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !entries.empty(); }, 2'000));
  EXPECT_EQ(entries[0].tab, PurchaseTab::shared);
  EXPECT_EQ(entries[0].term, 12);
  EXPECT_EQ(entries[0].exitCountry, "FI");
  ASSERT_EQ(events("free_upsell_click").size(), 1u);
  EXPECT_EQ(events("free_upsell_click")[0]["placement"], "home_error");
  EXPECT_EQ(events("free_upsell_click")[0]["target"], "shared");
  // Compare: the add-location page, not the purchase.
  result = QStringLiteral("compare");
  run(page->showFreeProblem(error, free));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !pushed.empty(); }, 2'000));
  EXPECT_EQ(pushed[0].first, routes::kAddNewServer);
  // The single entry is the one from the shared step, so comparing started no purchase.
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_EQ(events("free_upsell_click").back()["target"], "compare");
}

TEST_F(HomeAddLocation, EndedFreePeriodOpensTheSheetWiderWhileEveryServiceIsFree) {
  // Two facts must meet for the wider sheet: the free period is over, and the list holds nothing
  // but free services. The test takes away one at a time and expects the normal 0.2 in both cases.
  capabilities["available"] = false;
  capabilities["blocked_reason"] = "free_period_expired";
  run(page->loadFreeAvailable());
  HomeStatusModel status;
  status.setPage(page.get());
  // Asks for the sizes anew at each call with the same measurements, so a difference can come only
  // from the page's state.
  const auto initial = [&] {
    return status.sheetSizes(800, 420, 0, 0, 1).value("initial").toDouble();
  };
  const ActiveService free = homeServices()[6];
  page->setServices({free});
  EXPECT_DOUBLE_EQ(initial(), 0.32);
  EXPECT_TRUE(page->freeHome().value("continueButton").toBool());
  EXPECT_FALSE(page->freeHome().value("strip").toBool());
  // One paid service is enough to return to 0.2 and to remove the button for continuing.
  page->setServices({free, homeServices()[0]});
  EXPECT_DOUBLE_EQ(initial(), 0.2) << "a paid service is listed";
  EXPECT_FALSE(page->freeHome().value("continueButton").toBool());
  capabilities["available"] = true;
  run(page->loadFreeAvailable());
  page->setServices({free});
  EXPECT_DOUBLE_EQ(initial(), 0.2) << "the free tier is usable again";
  EXPECT_TRUE(page->freeHome().value("strip").toBool());
}

// Home names the service a community card is made for; the card itself
// decides whether it shows.
TEST_F(HomeAddLocation, CommunityCardIsMadeForTheConnectedFreeService) {
  // The id is empty until three things agree: the free service is selected, the page is connected,
  // and the tunnel belongs to that same service. They are added one after another below.
  const ActiveService free = homeServices()[6];
  page->setServices({free, homeServices()[0]});
  page->selectServiceById(QString::fromStdString(free.id));
  const auto madeFor = [&] { return page->freeHome().value("communityId").toString(); };
  EXPECT_EQ(madeFor(), "") << "not connected";
  // Set directly; no tunnel is started, and the id of the active service has to be given by hand
  // too.
  page->connectState_ = ConnectState::connect;
  MyVPN::activeServiceId = "201";
  EXPECT_EQ(madeFor(), "") << "another service carries the tunnel";
  MyVPN::activeServiceId = free.id;
  EXPECT_EQ(madeFor(), "free-9");
  EXPECT_FALSE(page->freeHome().value("upsellCard").toBool()) << "not every service is free";
  page->selectServiceById(QStringLiteral("201"));
  EXPECT_EQ(madeFor(), "") << "a paid service is selected";
  page->setServices({free});
  page->selectServiceById(QString::fromStdString(free.id));
  EXPECT_TRUE(page->freeHome().value("upsellCard").toBool()) << "no capabilities: allowed";
  // This is static state of the connection, so it is cleared for the tests that run after this
  // one.
  MyVPN::activeServiceId.clear();
}

}  // namespace
}  // namespace tolvan::app
