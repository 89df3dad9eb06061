// The best-location test's run: targets, at most four latency probes at
// once, reuse of fresh cached times, the full check's downloads, ranking,
// cancellation, an account change and a probe that fails outright.

#include <gtest/gtest.h>

#include <QTimer>

#include "app/features/best_location/best_location_controller.h"
#include "app/services/app_action_events.h"
#include "app/services/my_api.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/recorded_events.h"

namespace tolvan::best_location {
namespace {

using namespace std::chrono;
using async::waitFor;
using services::AppActionEvents;
using services::LocationRttCache;
using services::MyAPI;
using services::RttTime;
using services::RttVantage;

// Answers each host after a turn of the event loop, watching how many run at once.
class TurnProbe final : public LocationProbe {
 public:
  // Maps a host to its latency in milliseconds. A host missing from the map is still asked but
  // answers with nothing, which is how the tests get a silent location.
  explicit TurnProbe(std::map<std::string, int> ms) : ms_(std::move(ms)) {}
  async::Task<std::optional<microseconds>> measure(models::VpnPackage package) override {
    // Dereferenced unchecked: packages reaching this probe need a location, which pkg() always
    // sets.
    const std::string host = *package.location;
    asked.push_back(host);
    // Counted before the first suspension, so the maximum reflects probes that really overlap.
    maxInFlight = std::max(maxInFlight, ++inFlight);
    // Shared, because the timer callback or the held member keeps it alive after this coroutine
    // has suspended.
    auto done = async::Completer<std::optional<microseconds>>::create();
    std::optional<microseconds> answer;
    if (auto it = ms_.find(host); it != ms_.end()) answer = milliseconds(it->second);
    if (host == throwOn) {
      // The failure also arrives a turn later, through the completer, so the controller meets it
      // while resuming and not during the call that starts the probe.
      QTimer::singleShot(
          0, [done] { done->fail(std::make_exception_ptr(std::runtime_error("probe broke"))); });
    } else if (host != holdOn) {
      // Waiting a turn is what makes overlap visible: if the answer came in place, each probe
      // would end before the next began and maxInFlight would stay at 1.
      QTimer::singleShot(0, [done, answer] { done->complete(answer); });
    } else {
      // No timer for this host: its probe stays open until release() is called, which freezes a
      // run in the middle.
      held = done;
      heldAnswer = answer;
    }
    std::optional<microseconds> r;
    std::exception_ptr failure;
    try {
      r = co_await *done;
    } catch (...) {
      // Kept instead of rethrown here, so that the counter below goes down on failure as well as
      // on success.
      failure = std::current_exception();
    }
    --inFlight;
    if (failure) std::rethrow_exception(failure);
    co_return r;
  }
  void close() override {}
  // Does nothing when no probe is held. It leaves the completer in place, so a test that goes on
  // to another run clears it itself.
  void release() {
    if (held) held->complete(heldAnswer);
  }

  std::vector<std::string> asked;
  int inFlight = 0;
  int maxInFlight = 0;
  std::string throwOn;
  std::string holdOn;
  std::shared_ptr<async::Completer<std::optional<microseconds>>> held;
  std::optional<microseconds> heldAnswer;

 private:
  std::map<std::string, int> ms_;
};

class FakeDownloads final : public DownloadProbe {
 public:
  // A location without a prepared answer gets 6,250,000 bytes in one second, which is 50 Mbit/s.
  async::Task<DownloadMeasurement> measure(models::VpnPackage package,
                                           DownloadProgress onProgress) override {
    asked.push_back(*package.location);
    // One progress report before the result, so the controller's progress handling runs in each
    // full check.
    if (onProgress) onProgress(DownloadStage::downloading, 1000, milliseconds(10));
    if (auto it = answers.find(*package.location); it != answers.end()) co_return it->second;
    co_return DownloadMeasurement{6'250'000, seconds(1), std::nullopt};
  }
  // Counted and nothing more; the measurement itself is not interrupted.
  void cancel() override { ++cancels; }
  std::map<std::string, DownloadMeasurement> answers;
  std::vector<std::string> asked;
  int cancels = 0;
};

// Bytes for one second at the given rate: 1 Mbit is 125,000 bytes, so mbit(80) is 10,000,000 bytes
// in 1 s.
DownloadMeasurement mbit(int rate) {
  return {rate * 125'000, seconds(1), std::nullopt};
}
// A failed download has no bytes and no duration, just the word naming the failure, so it must not
// be ranked as a speed of zero over zero.
DownloadMeasurement failedWith(const std::string& word) {
  return {0, microseconds(0), word};
}

// By default a package that can be tested. Passing probe = false leaves the URL unset and ready =
// 0 means no server is ready; either one keeps the package out of the targets.
models::VpnPackage pkg(const std::string& location, bool probe = true, int ready = 1) {
  models::VpnPackage p;
  p.id = "p-" + location;
  p.location = location;
  p.ready = ready;
  if (probe) p.probeUrl = "https://" + location + ".probe.test/ping";
  return p;
}
// The client flag marks the user's own country, which the abroad list and the single-mode
// downloads leave out.
models::VpnCountry country(const std::string& id, std::vector<models::VpnPackage> packages,
                           bool client = false) {
  models::VpnCountry c;
  c.id = id;
  c.flag = id;
  c.packages = std::move(packages);
  c.clientCountry = client;
  return c;
}

// A fixed time in place of the real clock, so a row's age in the cache tests is exact to the
// second.
const RttTime kNoon = RttTime(sys_days(2026y / 3 / 1).time_since_epoch() + hours(12));
// A direct connection on a made-up network. The country is empty here and filled in by the read
// hook with whatever the controller asks for.
const RttVantage kDirect{QStringLiteral("eth0=192.168.1.2"), false, std::nullopt};

class BestLocationControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store is replaced before the preferences and the cache are reset, so whatever they load
    // next comes from an empty in-memory store and not from an earlier test.
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    app::SharedPreferences::resetInstance();
    LocationRttCache::resetForTest();
    // A static hook that captures this fixture, so TearDown has to clear it; left in place, it
    // would point to a destroyed object in the next test.
    LocationRttCache::now = [this] { return clockNow; };
    RttVantage::read = [](std::optional<QString> c) -> async::Task<RttVantage> {
      RttVantage v = kDirect;
      v.country = c;
      co_return v;
    };
    ::tolvan::testing::clearRecordedEvents();
  }
  void TearDown() override {
    LocationRttCache::resetForTest();
    LocationRttCache::now = nullptr;
    RttVantage::read = nullptr;
  }
  // Takes the fixture's probe and downloads as they are at the moment of the call. A test that
  // swaps in new downloads must do so before asking for a controller.
  std::unique_ptr<BestLocationController> controller(std::vector<models::VpnCountry> countries,
                                                     std::optional<std::string> client = "ru") {
    BestLocationController::Inputs in;
    in.countries = std::move(countries);
    in.downloadProbe = downloads;
    in.probe = probe;
    in.clientCountryId = std::move(client);
    auto c = std::make_unique<BestLocationController>(std::move(in));
    // Counts change signals, so tests can show that a run which was let go or silenced no longer
    // notifies anyone.
    QObject::connect(c.get(), &BestLocationController::changed, [this] { ++notifications; });
    return c;
  }
  // Reduces a result to its locations, so a ranking can be compared as a plain list.
  static std::vector<std::string> order(const BestLocationResult& r) {
    std::vector<std::string> out;
    for (const auto& e : r.entries) out.push_back(*e.package.location);
    return out;
  }
  static std::vector<std::string> eventNames() {
    std::vector<std::string> out;
    for (const auto& e : ::tolvan::testing::recordedActions()) out.push_back(e.name);
    return out;
  }
  // Later events overwrite earlier ones, so after several runs this is the newest. If none was
  // recorded the result is a null value, and the comparisons on its fields fail.
  static nlohmann::ordered_json lastEvent(const std::string& name) {
    nlohmann::ordered_json out;
    for (const auto& e : ::tolvan::testing::recordedActions())
      if (e.name == name) out = e.properties;
    return out;
  }
  // The cache context of the direct network with "ru" as client country, the same as the default
  // controller's. Rows seeded with it count as measured from the same place.
  std::optional<QString> context() const {
    return RttVantage::contextFor(RttVantage{kDirect.network, false, QStringLiteral("ru")}, false);
  }

  RttTime clockNow = kNoon;
  // All latencies differ, so each ranking has a single right order. "nowhere" is left out on
  // purpose and therefore never answers.
  std::shared_ptr<TurnProbe> probe =
      std::make_shared<TurnProbe>(std::map<std::string, int>{{"fra", 40},
                                                             {"ber", 45},
                                                             {"zrh", 90},
                                                             {"ams", 10},
                                                             {"msk", 5},
                                                             {"spb", 6},
                                                             {"waw", 70},
                                                             {"vie", 80},
                                                             {"hel", 100}});
  std::shared_ptr<FakeDownloads> downloads = std::make_shared<FakeDownloads>();
  int notifications = 0;
};

// Eleven packages, nine of them targets: "noprobe" has no URL and "full" has no ready server.
// "nowhere" does count as a target, as it can be asked even though it stays silent.
std::vector<models::VpnCountry> catalogue() {
  return {country("de", {pkg("fra"), pkg("ber")}),
          country("ch", {pkg("zrh")}),
          country("nl", {pkg("ams")}),
          country("ru", {pkg("msk"), pkg("spb")}, true),
          country("pl", {pkg("waw"), pkg("nowhere"), pkg("noprobe", false), pkg("full", true, 0)}),
          country("at", {pkg("vie")})};
}

TEST_F(BestLocationControllerTest, MeasuresEveryTargetFourAtATimeAndRecordsTheFreshTimes) {
  auto c = controller(catalogue());
  waitFor(c->start());
  EXPECT_EQ(c->phase(), BestLocationPhase::done);
  EXPECT_EQ(c->locations(), 9) << "no probe URL or no ready server: no target";
  EXPECT_EQ(c->completed(), 9);
  // Exactly 4 and not merely at most 4: with nine targets the run must also fill the limit, so a
  // sequential run would fail here.
  EXPECT_EQ(probe->maxInFlight, 4);
  EXPECT_EQ(probe->asked.front(), "fra") << "handed out in catalogue order";
  const BestLocationResult r = c->outcome();
  EXPECT_EQ(order(r).front(), "msk");
  EXPECT_EQ(order(r).back(), "nowhere") << "no answer ranks last";
  ASSERT_TRUE(r.bestEntry());
  // The best entry may be in the user's own country; msk wins with 5 ms.
  EXPECT_EQ(*r.bestEntry()->package.location, "msk");
  std::vector<std::string> abroad;
  for (const auto& e : r.topAbroad()) abroad.push_back(*e.package.location);
  // Home is skipped and each country gives one place: ams 10 ms, fra 40 ms, then waw 70 ms. ber at
  // 45 ms is dropped because fra already stands for Germany.
  EXPECT_EQ(abroad, (std::vector<std::string>{"ams", "fra", "waw"}));
  const auto row = LocationRttCache::of(QStringLiteral("fra"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ms, 40);
  EXPECT_EQ(row->source, QStringLiteral("best_location"));
  EXPECT_EQ(row->context, context());
  // A silent location leaves no row, so a later run asks it again instead of reusing a missing
  // answer.
  EXPECT_FALSE(LocationRttCache::of(QStringLiteral("nowhere")));
  EXPECT_EQ(lastEvent("best_location_test_started")["locations"], 9);
  const auto finished = lastEvent("best_location_test_finished");
  EXPECT_EQ(finished["result"], "done");
  // Nine targets less the silent "nowhere".
  EXPECT_EQ(finished["reachable"], 8);
  EXPECT_EQ(finished["best_package_id"], "p-msk");
  EXPECT_EQ(finished["best_ms"], 5);
}

TEST_F(BestLocationControllerTest, NoTargetsFailAtOnce) {
  auto c = controller({country("de", {pkg("fra", false), pkg("ber", true, 0)})});
  waitFor(c->start());
  // An empty run ends in the failed phase without throwing, and its start is still recorded, with
  // 0 locations.
  EXPECT_EQ(c->phase(), BestLocationPhase::failed);
  EXPECT_EQ(lastEvent("best_location_test_started")["locations"], 0);
  EXPECT_TRUE(probe->asked.empty());
}

// Rows of the same vantage up to 600 s old stand in for measurements and are
// not recorded again; the retry measures everything.
TEST_F(BestLocationControllerTest, ReuseTakesFreshRowsOfTheSameContextOnly) {
  waitFor(LocationRttCache::load());
  // Three rows around the rule: fra is exactly 600 s old and still counts, ber is one second too
  // old, and zrh is fresh but was measured in another context.
  LocationRttCache::put("fra", 33, "picker", kNoon - seconds(600), context());
  LocationRttCache::put("ber", 34, "picker", kNoon - seconds(601), context());
  LocationRttCache::put("zrh", 35, "picker", kNoon - seconds(10), QStringLiteral("d:other:ru"));
  auto c = controller({country("de", {pkg("fra"), pkg("ber")}), country("ch", {pkg("zrh")}),
                       country("ru", {}, true)});
  waitFor(c->start());
  EXPECT_EQ(probe->asked, (std::vector<std::string>{"ber", "zrh"}));
  EXPECT_EQ(c->reused(), 1);
  EXPECT_EQ(lastEvent("best_location_test_started")["reused"], 1);
  EXPECT_EQ(LocationRttCache::of("fra")->at, kNoon - seconds(600)) << "a reused row is not renewed";
  // The stale 34 ms was replaced by the new measurement, unlike the reused fra row, which keeps
  // its old time stamp.
  EXPECT_EQ(LocationRttCache::of("ber")->ms, 45);

  probe->asked.clear();
  // Passing false turns reuse off, so all three are asked, fra among them although its row would
  // still be accepted, and its 33 ms becomes 40.
  waitFor(c->start(false));
  EXPECT_EQ(probe->asked.size(), 3u);
  EXPECT_EQ(c->reused(), 0);
  EXPECT_EQ(LocationRttCache::of("fra")->ms, 40);
}

TEST_F(BestLocationControllerTest, FullCheckDownloadsTheBestThreeByCountryOrLocation) {
  struct Case {
    std::string name;
    std::optional<BestLocationMode> mode;
    std::map<std::string, DownloadMeasurement> answers;
    std::vector<std::string> downloads;
    int speedFailed;
  };
  // The pair mode picks by location and keeps the home country: msk 5 ms, spb 6 ms, ams 10 ms, two
  // of them in one country. In the last row the "release_pending" failure ends the downloads after
  // the first, so fra and waw are not tried.
  const std::vector<Case> cases = {
      // Home (ru) skipped, one per country: ams, then fra (ber is Germany again), then waw.
      {"single", std::nullopt, {}, {"ams", "fra", "waw"}, 0},
      {"pair", BestLocationMode::entryAndExit, {}, {"msk", "spb", "ams"}, 0},
      {"release pending", std::nullopt, {{"ams", failedWith("release_pending")}}, {"ams"}, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // New for each case, so the list of asked locations starts empty. The latency cache is not
    // reset, so later cases reuse the times the first one recorded.
    downloads = std::make_shared<FakeDownloads>();
    downloads->answers = k.answers;
    auto c = controller(catalogue());
    // Mode and full check have to be set before start(), because a controller that is measuring
    // refuses to switch.
    if (k.mode) c->setMode(*k.mode);
    c->setFullCheck(true);
    waitFor(c->start());
    EXPECT_EQ(downloads->asked, k.downloads);
    // The plan stays at three even when the downloads stop early; the count of finished ones shows
    // how far they got.
    EXPECT_EQ(c->downloadTargets(), 3);
    EXPECT_EQ(c->downloadsDone(), static_cast<int>(k.downloads.size()));
    EXPECT_EQ(c->phase(), BestLocationPhase::done);
    EXPECT_EQ(lastEvent("best_location_test_finished")["speed_failed"], k.speedFailed);
  }
}

TEST_F(BestLocationControllerTest, RankingPutsAnsweredFirstThenValidDownloadsBySpeedThenLatency) {
  struct Case {
    bool fullCheck;
    std::vector<std::string> order;
  };
  // ams 10 ms (download failed), fra 40 ms at 50 Mbit/s, zrh 90 ms at 80 Mbit/s, nowhere silent.
  for (const Case& k : {Case{true, {"zrh", "fra", "ams", "nowhere"}},
                        Case{false, {"ams", "fra", "zrh", "nowhere"}}}) {
    // With the full check, zrh at 80 Mbit/s beats fra at 50 although its latency is higher, and
    // ams drops behind both despite its 10 ms because its download failed. Without it, latency
    // alone decides.
    SCOPED_TRACE(k.fullCheck);
    downloads = std::make_shared<FakeDownloads>();
    downloads->answers = {
        {"ams", failedWith("connection_failed")}, {"fra", mbit(50)}, {"zrh", mbit(80)}};
    auto c = controller({country("nl", {pkg("ams")}), country("de", {pkg("fra")}),
                         country("ch", {pkg("zrh")}), country("pl", {pkg("nowhere")})});
    c->setFullCheck(k.fullCheck);
    waitFor(c->start());
    EXPECT_EQ(order(c->outcome()), k.order);
  }
}

TEST_F(BestLocationControllerTest, CancelledRunLeavesNoEntryInTheNextRun) {
  // Keeps the run open at its first location, so that cancelling happens in the middle of
  // measuring.
  probe->holdOn = "fra";
  auto c = controller({country("de", {pkg("fra")}), country("ch", {pkg("zrh")})});
  auto first = c->start();
  // Holds without turning the event loop: start() gets as far as the first probe before it
  // returns.
  ASSERT_TRUE(probe->held);
  c->setFullCheck(true);
  EXPECT_FALSE(c->fullCheck()) << "no switch while measuring";
  // The phase returns to the intro at once, but the run itself lives on until its open probe
  // answers, which is why the switch below is still refused.
  c->cancel();
  EXPECT_EQ(c->phase(), BestLocationPhase::intro);
  EXPECT_EQ(downloads->cancels, 1);
  EXPECT_EQ(lastEvent("best_location_test_cancelled")["locations"], 2);
  c->setFullCheck(true);
  EXPECT_FALSE(c->fullCheck()) << "the cancelled run is still finishing";
  probe->release();
  // The first run has to end completely before the next begins, otherwise its late answer could
  // mix into the new results.
  waitFor(std::move(first));
  EXPECT_EQ(c->phase(), BestLocationPhase::intro) << "a stopped run leaves the phase alone";

  probe->holdOn.clear();
  // The completer has already been used, so it is dropped together with the hold; the second run
  // then answers by itself.
  probe->held.reset();
  waitFor(c->start());
  EXPECT_EQ(c->phase(), BestLocationPhase::done);
  // Two entries for two targets: had the cancelled run left its own behind, there would be more.
  EXPECT_EQ(c->results().size(), 2u);
  EXPECT_EQ(c->completed(), 2);
}

// The page lets go of the controller while a place is still being measured:
// the run ends when the answer comes, touching nothing of the controller.
TEST_F(BestLocationControllerTest, AControllerLetGoMidRunEndsItsRunWhenTheAnswerComes) {
  probe->holdOn = "fra";
  auto c = controller({country("de", {pkg("fra")}), country("ch", {pkg("zrh")})});
  auto run = c->start();
  ASSERT_TRUE(probe->held);
  c->dispose();
  // The controller is destroyed while its coroutine is still suspended, so whatever runs after the
  // answer must not reach back into it.
  c.reset();
  // Read after the controller is gone, so signals sent during dispose() do not count against the
  // run.
  const int before = notifications;
  probe->release();
  waitFor(std::move(run));
  EXPECT_EQ(notifications, before);
  EXPECT_FALSE(LocationRttCache::of(QStringLiteral("zrh"))) << "a run let go records nothing";
}

TEST_F(BestLocationControllerTest, AccountSwitchSilencesTheRun) {
  probe->holdOn = "fra";
  auto c = controller({country("de", {pkg("fra")}), country("ch", {pkg("zrh")})});
  auto run = c->start();
  ASSERT_TRUE(probe->held);
  // Bumping the revision is how the controller learns that another account is now signed in; no
  // real sign-in is needed.
  MyAPI::accountRevision().setValue(MyAPI::accountRevision().value() + 1);
  // Both baselines are taken after the switch, so anything the switch itself caused is left out
  // and the comparison covers the rest of the run.
  const int before = notifications;
  const size_t events = ::tolvan::testing::recordedActions().size();
  probe->release();
  waitFor(std::move(run));
  EXPECT_EQ(notifications, before);
  EXPECT_EQ(::tolvan::testing::recordedActions().size(), events);
  EXPECT_FALSE(c->isCurrent());
  // Cancelling would normally record an event, but the run belonged to the previous account, so
  // nothing may be recorded under the new one.
  c->cancel();
  EXPECT_EQ(::tolvan::testing::recordedActions().size(), events)
      << "no cancellation for another account";
}

// A failure that escapes the probe ends the run in the failed view, with
// its retry working, instead of a progress view that never ends.
TEST_F(BestLocationControllerTest, FailureEscapingAProbeEndsTheRunFailed) {
  // fra still answers normally, so the failure hits a run in which another probe is working.
  probe->throwOn = "zrh";
  auto c = controller({country("de", {pkg("fra")}), country("ch", {pkg("zrh")})});
  // The exception still reaches whoever awaits start(); the failed phase is set as well, not
  // instead.
  EXPECT_THROW(waitFor(c->start()), std::runtime_error);
  EXPECT_EQ(c->phase(), BestLocationPhase::failed);
  // If the controller still counted as running, the retry below could not start.
  EXPECT_FALSE(c->running());
  probe->throwOn.clear();
  waitFor(c->start(false));
  EXPECT_EQ(c->phase(), BestLocationPhase::done);
}

}  // namespace
}  // namespace tolvan::best_location
