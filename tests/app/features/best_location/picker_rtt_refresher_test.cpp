/*
 * Drives the refresher, the picker state and the round-trip label against a probe whose answers
 * each test releases by hand, so limits and timing can be checked without a network. Time and
 * network vantage come from two hooks the fixture installs, and a test ages a row by moving the
 * clock, not by waiting. Results pass from the probe through a refresh into the shared cache,
 * where later calls for due hosts, status and labels pick them up. The refresher and the cache
 * keep process-wide state, so the fixture resets both before and after each test. The suites
 * further down reuse that fixture for pickers destroyed mid-measurement and for label text and
 * colours.
 */
#include "app/features/best_location/picker_rtt_refresher.h"

#include "app/features/best_location/location_rtt_label.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "app/features/best_location/location_picker.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "tests/support/qt_wait_until.h"

namespace tolvan::best_location {
namespace {

using namespace std::chrono;
using async::waitFor;
using services::LocationRtt;
using services::LocationRttCache;
using services::RttTime;
using services::RttVantage;

// A probe whose measurements the test ends, one host at a time, while it
// watches how many run at once.
class HeldProbe final : public LocationProbe {
 public:
  // Parks the caller on a completer filed under the package's location and returns once a test
  // completes it. An exception out of the wait is swallowed and reads as no answer, and the
  // in-flight count still drops. The key is the raw location, so a second measurement of the same
  // spelling would replace the first one's completer while it is still pending.
  async::Task<std::optional<microseconds>> measure(models::VpnPackage package) override {
    auto done = async::Completer<std::optional<microseconds>>::create();
    pending[*package.location] = done;
    measured.push_back(*package.location);
    // Counted before the suspension below, so the peak includes measurements that are still
    // waiting.
    maxInFlight = std::max(maxInFlight, static_cast<int>(++inFlight));
    std::optional<microseconds> r;
    try {
      r = co_await *done;
    } catch (...) {
    }
    --inFlight;
    co_return r;
  }
  void close() override {}
  // Ends every measurement under way with `result`.
  void finishAll(std::optional<microseconds> result) {
    // The map is emptied first, so measurements that start while this loop runs are filed for the
    // next call and are not ended in this one.
    auto all = std::move(pending);
    for (auto& [host, done] : all) done->complete(result);
  }
  std::map<std::string, std::shared_ptr<async::Completer<std::optional<microseconds>>>> pending;
  std::vector<std::string> measured;
  int inFlight = 0;
  int maxInFlight = 0;
};

models::VpnCountry countryWith(int hosts, const std::string& id = "de") {
  models::VpnCountry c;
  c.id = id;
  for (int i = 0; i < hosts; ++i) {
    models::VpnPackage p;
    p.id = id + std::to_string(i);
    p.location = id + std::to_string(i) + ".example";
    p.probeUrl = "https://" + *p.location + "/ping";
    c.packages.push_back(p);
  }
  return c;
}

bool spinUntil(const std::function<bool()>& done) {
  return tolvan::test::runEventsUntil(done, std::chrono::seconds(30));
}

const RttTime kRefresherNoon = RttTime(sys_days(2026y / 3 / 1).time_since_epoch() + hours(12));
// The vantage tests start from: the false is the tunnel flag, which the tunnel test below sets to
// true.
const RttVantage kRefresherDirect{QStringLiteral("eth0=192.168.1.2"), false, std::nullopt};

class PickerRttRefresherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    app::SharedPreferences::resetInstance();
    LocationRttCache::resetForTest();
    PickerRttRefresher::resetForTest();
    // The clock is read through the fixture at each call, so assigning clockNow moves time for
    // code that asks afterwards.
    LocationRttCache::now = [this] { return clockNow; };
    // This lambda is a coroutine and reaches the fixture through its own closure, so the stored
    // function has to stay alive until the coroutine has finished.
    RttVantage::read = [this](std::optional<QString> country) -> async::Task<RttVantage> {
      RttVantage v = vantage;
      // The country is echoed from the caller, while the network and tunnel flag come from the
      // test.
      v.country = country;
      co_return v;
    };
  }
  void TearDown() override {
    LocationRttCache::resetForTest();
    PickerRttRefresher::resetForTest();
    // Both hooks capture this fixture, so they must be gone before it is destroyed.
    LocationRttCache::now = nullptr;
    RttVantage::read = nullptr;
  }
  // Runs one refresh, ending every measurement with `result` as it starts.
  int refreshAnswering(const std::vector<models::VpnCountry>& countries,
                       std::optional<microseconds> result) {
    auto probe = std::make_shared<HeldProbe>();
    auto task = PickerRttRefresher::refresh(countries, nullptr, probe);
    // Several rounds may be needed: hosts beyond the first eight start after earlier ones end. The
    // wait also wakes when the task is ready, because a refresh with nothing due finishes without
    // ever touching the probe.
    while (!task.isReady()) {
      spinUntil([&] { return !probe->pending.empty() || task.isReady(); });
      probe->finishAll(result);
    }
    // The refresh's result is the number of hosts that answered, so it is 0 when `result` is
    // empty, however many were tried.
    return waitFor(std::move(task));
  }
  RttTime clockNow = kRefresherNoon;
  RttVantage vantage = kRefresherDirect;
};

TEST_F(PickerRttRefresherTest, AtMostEightHostsAreMeasuredAtOnce) {
  for (int hosts : {3, 20}) {
    // The cache is not reset between the two rounds. The country ids h3 and h20 keep the host
    // names apart (h30.example against h200.example), so no fresh row from the first round can
    // hide a host in the second.
    PickerRttRefresher::resetForTest();
    auto probe = std::make_shared<HeldProbe>();
    const std::vector<models::VpnCountry> countries = {
        countryWith(hosts, "h" + std::to_string(hosts))};
    auto task = PickerRttRefresher::refresh(countries, nullptr, probe);
    ASSERT_TRUE(spinUntil([&] { return probe->inFlight == std::min(hosts, 8); }));
    // Reaching the expected count does not prove that it stops there. This extra pass over the
    // event queue gives a ninth host the chance to start before the count is checked again.
    QCoreApplication::processEvents();
    EXPECT_EQ(probe->inFlight, std::min(hosts, 8));
    EXPECT_EQ(PickerRttRefresher::statusOf(countries[0].packages), PickerRttStatus::measuring);
    while (!task.isReady()) {
      spinUntil([&] { return !probe->pending.empty() || task.isReady(); });
      probe->finishAll(milliseconds(12));
    }
    EXPECT_EQ(waitFor(std::move(task)), hosts);
    EXPECT_EQ(probe->maxInFlight, std::min(hosts, 8));
    EXPECT_EQ(probe->measured.size(), static_cast<size_t>(hosts));
    const auto row =
        LocationRttCache::of(QString::fromStdString(countries[0].packages[0].location.value()));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->ms, 12);
    EXPECT_EQ(row->source, "picker_probe");
    EXPECT_EQ(row->context, RttVantage::contextFor(kRefresherDirect, false));
    // With fresh rows in the cache there is no status left to report, neither measuring nor
    // failed.
    EXPECT_EQ(PickerRttRefresher::statusOf(countries[0].packages), std::nullopt);
  }
}

// Three packages name two hosts, since " DE0.example " matches de0.example once trimmed and
// lower-cased, so the refresh counts 2. The 300 microseconds would truncate to 0 ms and are stored
// as 1.
TEST_F(PickerRttRefresherTest, HostsSharedByPackagesAreMeasuredOnceAndSubMillisecondCountsAsOne) {
  auto country = countryWith(2);
  country.packages.push_back(country.packages[0]);
  country.packages.back().id = "dup";
  country.packages.back().location = " DE0.example ";
  EXPECT_EQ(refreshAnswering({country}, microseconds(300)), 2);
  EXPECT_EQ(LocationRttCache::of(QStringLiteral("de0.example"))->ms, 1);
}

TEST_F(PickerRttRefresherTest, FreshRowsOfTheSameVantageWaitFiveMinutes) {
  const std::vector<models::VpnCountry> countries = {countryWith(2)};
  ASSERT_EQ(refreshAnswering(countries, milliseconds(20)), 2);
  // The limit is inclusive: a row exactly 300 seconds old is still fresh, and at 301 seconds it is
  // due.
  clockNow = kRefresherNoon + seconds(300);
  EXPECT_TRUE(PickerRttRefresher::due(countries).empty());
  EXPECT_EQ(refreshAnswering(countries, milliseconds(20)), 0);
  clockNow = kRefresherNoon + seconds(301);
  EXPECT_EQ(PickerRttRefresher::due(countries).size(), 2u);
  // The clock went back two hours: rows dated that far ahead count as
  // absent, so they are measured again rather than shown as current for good.
  clockNow = kRefresherNoon - hours(2);
  EXPECT_EQ(PickerRttRefresher::due(countries).size(), 2u);
  EXPECT_EQ(refreshAnswering(countries, milliseconds(20)), 2);
  EXPECT_EQ(LocationRttCache::of(QStringLiteral("de0.example"))->at, clockNow);
}

TEST_F(PickerRttRefresherTest, FreshRowFromATunnelIsMeasuredAgainFromADirectVantage) {
  const std::vector<models::VpnCountry> countries = {countryWith(1)};
  // A row measured through a tunnel is stored without a context. It satisfies a second refresh
  // from the same tunnel, but not one from the direct vantage, although the clock never moves in
  // this test.
  vantage = RttVantage{kRefresherDirect.network, true, std::nullopt};
  ASSERT_EQ(refreshAnswering(countries, milliseconds(20)), 1);
  EXPECT_EQ(LocationRttCache::of(QStringLiteral("de0.example"))->context, std::nullopt);
  EXPECT_EQ(refreshAnswering(countries, milliseconds(20)), 0);
  vantage = kRefresherDirect;
  EXPECT_EQ(refreshAnswering(countries, milliseconds(30)), 1);
  EXPECT_EQ(LocationRttCache::of(QStringLiteral("de0.example"))->ms, 30);
}

TEST_F(PickerRttRefresherTest, FailedHostWaitsAMinuteAndASuccessClearsIt) {
  const std::vector<models::VpnCountry> countries = {countryWith(1)};
  EXPECT_EQ(refreshAnswering(countries, std::nullopt), 0);
  EXPECT_EQ(PickerRttRefresher::failedAt(QStringLiteral("de0.example")), kRefresherNoon);
  EXPECT_EQ(PickerRttRefresher::statusOf(countries[0].packages), PickerRttStatus::unavailable);
  clockNow = kRefresherNoon + seconds(30);
  EXPECT_TRUE(PickerRttRefresher::due(countries).empty());
  // Here the boundary falls the other way from fresh rows: at exactly 60 seconds the failed host
  // is due again.
  clockNow = kRefresherNoon + seconds(60);
  EXPECT_EQ(PickerRttRefresher::due(countries).size(), 1u);
  EXPECT_EQ(refreshAnswering(countries, milliseconds(9)), 1);
  EXPECT_FALSE(PickerRttRefresher::failedAt(QStringLiteral("de0.example")));
}

TEST_F(PickerRttRefresherTest, StalledMeasurementGivesUpAtItsLimit) {
  // The default has to be checked before the next line shortens it, as the limit belongs to the
  // class and not to this test.
  EXPECT_EQ(PickerRttRefresher::measureLimit, seconds(25));
  PickerRttRefresher::measureLimit = milliseconds(50);
  const std::vector<models::VpnCountry> countries = {countryWith(1)};
  auto probe = std::make_shared<HeldProbe>();  // never answers
  // The probe never ends this measurement, so the refresh can only return through the limit, which
  // runs in real time and not on clockNow. The host is then recorded as failed and no longer as
  // running.
  EXPECT_EQ(waitFor(PickerRttRefresher::refresh(countries, nullptr, probe)), 0);
  EXPECT_TRUE(PickerRttRefresher::failedAt(QStringLiteral("de0.example")));
  EXPECT_FALSE(PickerRttRefresher::isRunning(QStringLiteral("de0.example")));
  // The abandoned measurement is still parked in the probe. Completing it now, after the refresh
  // has returned, must not write a row over the recorded failure.
  probe->finishAll(milliseconds(5));  // a late answer is dropped
  QCoreApplication::processEvents();
  EXPECT_FALSE(LocationRttCache::of(QStringLiteral("de0.example")));
}

TEST_F(PickerRttRefresherTest, DueListsNeverMeasuredFirstThenOldestRows) {
  auto country = countryWith(4);
  country.packages[1].probeUrl = "http://de1.example/";  // no target
  // Both rows are past five minutes and so are due, and they are put in the opposite order to the
  // one expected. de3 has no row and leads, then de0 at 20 minutes, then de2 at 10, while de1 is
  // left out for its plain http URL.
  LocationRttCache::put(QStringLiteral("de2.example"), 10, "p", kRefresherNoon - minutes(10), std::nullopt);
  LocationRttCache::put(QStringLiteral("de0.example"), 10, "p", kRefresherNoon - minutes(20), std::nullopt);
  std::vector<std::string> ids;
  for (const auto& p : PickerRttRefresher::due({country})) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"de3", "de0", "de2"}));
}

TEST_F(PickerRttRefresherTest, StatusOfLocationsFollowsTheRefresher) {
  auto country = countryWith(2);
  EXPECT_EQ(PickerRttRefresher::statusOf(country.packages), std::nullopt);  // never handed over
  auto bare = country;
  for (auto& p : bare.packages) p.probeUrl.reset();
  EXPECT_EQ(refreshAnswering({bare}, milliseconds(5)), 0);
  // The hosts are the same as in the first check. What changed the answer from nothing to
  // unmeasured is that a refresh has now seen them, though without a probe URL it could not
  // measure them.
  EXPECT_EQ(PickerRttRefresher::statusOf(bare.packages), PickerRttStatus::unmeasured);
}

TEST_F(PickerRttRefresherTest, StopsTakingHostsOnceNoLongerCurrent) {
  const std::vector<models::VpnCountry> countries = {countryWith(12)};
  auto probe = std::make_shared<HeldProbe>();
  bool current = true;
  auto task = PickerRttRefresher::refresh(
      countries, [&] { return current; }, probe);
  ASSERT_TRUE(spinUntil([&] { return probe->inFlight == 8; }));
  // Flipped while eight hosts are in flight: those still finish and are counted, which gives 8,
  // and the remaining four of the twelve are never started.
  current = false;
  probe->finishAll(milliseconds(7));
  EXPECT_EQ(waitFor(std::move(task)), 8);
  EXPECT_EQ(probe->measured.size(), 8u);
  EXPECT_FALSE(PickerRttRefresher::isRunning(QStringLiteral("de11.example")));
}

TEST_F(PickerRttRefresherTest, DisabledRefresherMeasuresNothing) {
  PickerRttRefresher::enabled = false;
  auto probe = std::make_shared<HeldProbe>();
  // Neither host has a row, so both would be due; the switch alone accounts for the zero.
  EXPECT_EQ(waitFor(PickerRttRefresher::refresh({countryWith(2)}, nullptr, probe)), 0);
  EXPECT_TRUE(probe->measured.empty());
}

// The picker's measurement holds the picker's life flag and nothing else
// of it: a picker gone mid-measurement is left alone, and so is the next
// picker even in the same memory. Run under AddressSanitizer or valgrind,
// the first case also catches a flag freed while its picker still holds it.
class PickerMeasurementTest : public PickerRttRefresherTest {
 protected:
  using Made = std::pair<std::function<void()>, std::shared_ptr<LocationProbe>>;
  // Pickers made in one test share a single probe, so its in-flight count adds up across them. The
  // `close` callback lets a test see when a given picker's measurement has ended.
  app::LocationPickerState::ProbeFactory factory(std::function<void()> close = [] {}) {
    return [this, close] { return Made{close, probe}; };
  }
  // Ends one host's measurement and leaves the others waiting, which finishAll cannot do. The host
  // must be pending, or at() throws. The local copy keeps the completer alive after its entry is
  // erased.
  void finish(const std::string& host) {
    auto done = probe->pending.at(host);
    probe->pending.erase(host);
    done->complete(milliseconds(20));
  }
  std::shared_ptr<HeldProbe> probe = std::make_shared<HeldProbe>();
};

TEST_F(PickerMeasurementTest, APickerOutlivesItsMeasurementAndMeasuresAgainWhenBack) {
  // Declared outside the picker's scope because the callback refers to it and must not outlive it.
  int measured = 0;
  {
    app::LocationPickerState picker;
    picker.onMeasured = [&] { ++measured; };
    picker.probeFactory = factory();
    picker.setCountries({countryWith(2)});
    ASSERT_TRUE(spinUntil([&] { return probe->inFlight == 2; }));
    EXPECT_TRUE(picker.measuring());
    probe->finishAll(milliseconds(20));
    ASSERT_TRUE(spinUntil([&] { return measured == 1; }));
    EXPECT_FALSE(picker.measuring());
    EXPECT_EQ(LocationRttCache::of(QStringLiteral("de0.example"))->ms, 20);
    // Back from the background with a stale row: measured again.
    clockNow += LocationRttCache::kFreshFor + seconds(1);
    // Returning to the foreground sets off the second measurement. Without the clock step above,
    // the rows would still be fresh and nothing would be due.
    picker.setForeground(false);
    picker.setForeground(true);
    ASSERT_TRUE(spinUntil([&] { return probe->inFlight == 2; }));
    probe->finishAll(milliseconds(30));
    ASSERT_TRUE(spinUntil([&] { return measured == 2; }));
  }
  EXPECT_EQ(probe->measured.size(), 4u);
}

TEST_F(PickerMeasurementTest, AGonePickersMeasurementLeavesTheNextPickerInItsMemoryAlone) {
  // Placement into one aligned buffer makes sure that the second picker has the first one's
  // address, where the heap would leave that to chance. The destructors therefore have to be
  // called by hand.
  alignas(app::LocationPickerState) unsigned char storage[sizeof(app::LocationPickerState)];
  bool firstClosed = false;
  auto* first = new (storage) app::LocationPickerState;
  first->probeFactory = factory([&] { firstClosed = true; });
  first->setCountries({countryWith(2, "de")});
  ASSERT_TRUE(spinUntil([&] { return probe->inFlight == 2; }));
  // Destroyed with both of its measurements still waiting in the probe.
  first->~LocationPickerState();

  // The allocator may well hand the next picker the same memory.
  auto* second = new (storage) app::LocationPickerState;
  int measured = 0;
  second->onMeasured = [&] { ++measured; };
  second->probeFactory = factory();
  second->setCountries({countryWith(2, "fi")});
  // Four in flight means the first picker's two are still running beside the second's two. The
  // separate de and fi hosts let the test end one pair without the other.
  ASSERT_TRUE(spinUntil([&] { return probe->inFlight == 4; }));
  finish("de0.example");
  finish("de1.example");
  // Waiting for the close shows that the old measurement has run to its end, so the checks that
  // follow would see any harm it did to the new picker.
  ASSERT_TRUE(spinUntil([&] { return firstClosed; }));
  EXPECT_TRUE(second->measuring()) << "the gone picker's measurement ended the next one's";
  EXPECT_EQ(measured, 0);
  finish("fi0.example");
  finish("fi1.example");
  ASSERT_TRUE(spinUntil([&] { return measured == 1; }));
  EXPECT_FALSE(second->measuring());
  second->~LocationPickerState();
}

}  // namespace
}  // namespace tolvan::best_location

namespace tolvan::best_location {
namespace {

using LabelTest = PickerRttRefresherTest;

TEST_F(LabelTest, LabelShowsFreshValuesAndGivesWayToNotesOnlyWhenStale) {
  auto country = countryWith(2);
  // The city holds just the second host, de1, while the country covers both.
  models::VpnCity city{"berlin", {}, {country.packages[1]}, std::nullopt};
  // Never handed to a refresh, no row: nothing at all.
  EXPECT_FALSE(LocationRttLabel::forLocation(country));

  // Equal times under different sources, so the check on the source can tell which host won.
  LocationRttCache::put(QStringLiteral("de0.example"), 40, "a", kRefresherNoon, std::nullopt);
  LocationRttCache::put(QStringLiteral("de1.example"), 40, "b", kRefresherNoon, std::nullopt);
  auto view = LocationRttLabel::forLocation(country);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->kind, RttLabelView::Kind::value);
  EXPECT_EQ(view->key, "location-rtt-de");
  EXPECT_EQ(view->row->source, "a");  // a tie keeps the first host

  // Stale rows whose hosts all failed show the note, keyed per city.
  clockNow = kRefresherNoon + minutes(6);
  EXPECT_EQ(refreshAnswering({country}, std::nullopt), 0);
  view = LocationRttLabel::forLocation(country, &city);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->kind, RttLabelView::Kind::note);
  EXPECT_EQ(view->key, "location-rtt-status-de-berlin");
  EXPECT_EQ(view->noteKey, "location_rtt_unavailable");
}

// Ages are cut down to whole units and not rounded: 59 minutes 59 seconds reads 59 minutes, and 5
// hours 59 minutes reads 5 hours. Up to 10 minutes there is no age text at all, and hours take
// over at exactly 60 minutes.
TEST_F(LabelTest, AgeTextAndColours) {
  const LocationRtt row{20, kRefresherNoon, "p", std::nullopt};
  struct Case {
    microseconds age;
    // Empty when no age text is expected.
    std::optional<QString> key;
    qlonglong n;
  };
  const std::vector<Case> cases = {
      {minutes(10), std::nullopt, 0},
      {minutes(11), QStringLiteral("location_rtt_age_min"), 11},
      {minutes(59) + seconds(59), QStringLiteral("location_rtt_age_min"), 59},
      {minutes(60), QStringLiteral("location_rtt_age_h"), 1},
      {hours(5) + minutes(59), QStringLiteral("location_rtt_age_h"), 5}};
  for (const Case& c : cases) {
    clockNow = kRefresherNoon + c.age;
    const auto text = LocationRttLabel::ageText(row);
    ASSERT_EQ(text.has_value(), c.key.has_value());
    if (text) {
      EXPECT_EQ(text->first, *c.key);
      EXPECT_EQ(text->second.value("n").toLongLong(), c.n);
    }
  }
  // The colour bounds are inclusive at the top: 60 ms is still fast and 61 is medium, 150 is still
  // medium and 151 is slow.
  EXPECT_EQ(LocationRttLabel::colorFor(10), LocationRttLabel::kFast);
  EXPECT_EQ(LocationRttLabel::colorFor(60), LocationRttLabel::kFast);
  EXPECT_EQ(LocationRttLabel::colorFor(61), LocationRttLabel::kMedium);
  EXPECT_EQ(LocationRttLabel::colorFor(150), LocationRttLabel::kMedium);
  EXPECT_EQ(LocationRttLabel::colorFor(151), LocationRttLabel::kSlow);
  EXPECT_EQ(LocationRttLabel::colorFor(300), LocationRttLabel::kSlow);
}

}  // namespace
}  // namespace tolvan::best_location
