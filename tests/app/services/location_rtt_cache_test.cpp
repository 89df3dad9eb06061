/*
 * Checks the cache of round-trip times per host and the context text that tells from which network
 * a time was measured. The fixture puts a counting store under the shared preferences and a
 * settable clock under the cache, so a test moves time by assigning clockNow. A recorded row can
 * be read at once, but its save runs later on the event loop, so tests wait for the write before
 * they read the stored document. The cache, its clock and the interface reader are static, so they
 * are reset around each test.
 */
#include "app/services/location_rtt_cache.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <nlohmann/json.hpp>

#include "app/models/vpn_package_model.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/other_vpn_detector.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"
#include "tests/support/qt_wait_until.h"

namespace tolvan::services {
namespace {

using namespace std::chrono;
using async::waitFor;

// Counts the writes of each key, so a test sees how many saves went out.
class CountingStore final : public app::PreferencesStore {
 public:
  async::Task<app::PrefsMap> getAllWithParameters(std::string prefix) override {
    co_return app::filterByPrefix(map, prefix);
  }
  // The count and the value change with no suspension between them, so a test that sees the new
  // count also finds the new value in the map.
  async::Task<bool> setValue(std::string, std::string key, nlohmann::ordered_json value) override {
    ++writes[key];
    map.set(key, std::move(value));
    co_return true;
  }
  async::Task<bool> remove(std::string key) override {
    map.erase(key);
    co_return true;
  }
  app::PrefsMap map;
  std::map<std::string, int> writes;
};

// The shared preferences put their prefix before the name, and the store below sees the full key,
// so values are read and writes counted under that.
const std::string kStoredKey = std::string(app::SharedPreferences::kKeyPrefix) + "location_rtt_v1";
// A whole number of milliseconds, so the time comes back unchanged from the stored form, which
// keeps milliseconds.
const RttTime kNoon = RttTime(sys_days(2026y / 3 / 1).time_since_epoch() + hours(12));

class LocationRttCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto owned = std::make_unique<CountingStore>();
    // The preferences take ownership in the next line; this plain pointer stays valid only as long
    // as the store is installed.
    store = owned.get();
    app::PreferencesStore::setInstance(std::move(owned));
    // Comes after the new store is set, so the next use of the preferences starts from it and not
    // from values read out of an earlier test's store.
    app::SharedPreferences::resetInstance();
    LocationRttCache::resetForTest();
    LocationRttCache::now = [this] { return clockNow; };
  }
  void TearDown() override {
    LocationRttCache::resetForTest();
    // The clock captures the fixture and must not outlive it.
    LocationRttCache::now = nullptr;
    RttVantage::interfaceNames = nullptr;
  }
  // Writes into the map directly, past setValue, so preparing a document does not count as a save.
  void storeDocument(const nlohmann::ordered_json& doc) { store->map.set(kStoredKey, doc.dump()); }
  // The cache saves its document as JSON text inside one string value, hence the parse. Nothing
  // stored gives a null value.
  nlohmann::json storedDocument() const {
    const auto* v = store->map.find(kStoredKey);
    return v ? nlohmann::json::parse(v->get<std::string>()) : nlohmann::json();
  }
  // Runs the event loop until the cache has written `count` times.
  bool waitForWrites(int count) {
    QElapsedTimer t;
    t.start();
    // Reading a key that was never written creates it with 0, so the loop also works before the
    // first save. The 30 s limit turns a missing save into a failed test instead of a hang.
    while (store->writes[kStoredKey] < count && t.elapsed() < 30'000)
      tolvan::test::waitForEvents(std::chrono::milliseconds(5));
    QCoreApplication::processEvents();
    // More writes than asked for also pass, so a test that allows exactly one has to compare the
    // count itself.
    return store->writes[kStoredKey] >= count;
  }
  CountingStore* store = nullptr;
  RttTime clockNow = kNoon;
};

TEST_F(LocationRttCacheTest, HostKeysAreTrimmedAndLowerCasedAndBadRowsAreRefused) {
  const int before = LocationRttCache::changes().value();
  // A host that is blank after trimming and a time of 0 ms are both refused, and a refused row
  // must not move the change counter.
  EXPECT_FALSE(LocationRttCache::record(QStringLiteral("  "), 20, "picker_probe"));
  EXPECT_FALSE(LocationRttCache::record(QStringLiteral("de1.example"), 0, "picker_probe"));
  EXPECT_EQ(LocationRttCache::changes().value(), before);

  EXPECT_TRUE(LocationRttCache::record(QStringLiteral("  DE1.Example "), 42, "picker_probe"));
  EXPECT_EQ(LocationRttCache::changes().value(), before + 1);
  // Looked up in the plain form, although it was recorded with spaces and capitals.
  auto row = LocationRttCache::of(QStringLiteral("de1.example"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ms, 42);
  EXPECT_EQ(row->at, kNoon);
  EXPECT_EQ(row->source, "picker_probe");
}

TEST_F(LocationRttCacheTest, RowIsValidForExactlyADayAndLeavesAtTheNextSave) {
  LocationRttCache::record(QStringLiteral("old.example"), 30, "best_location");
  ASSERT_TRUE(waitForWrites(1));
  // An age of exactly 24 hours still counts; one microsecond more makes the row absent.
  clockNow = kNoon + hours(24);
  EXPECT_TRUE(LocationRttCache::of(QStringLiteral("old.example")));
  clockNow += microseconds(1);
  EXPECT_FALSE(LocationRttCache::of(QStringLiteral("old.example")));
  EXPECT_FALSE(LocationRttCache::bestOf({QStringLiteral("old.example")}));

  // Expiry alone writes nothing. The old row leaves the document with the save that this new row
  // causes.
  LocationRttCache::record(QStringLiteral("new.example"), 50, "best_location");
  ASSERT_TRUE(waitForWrites(2));
  const auto rows = storedDocument()["rows"];
  EXPECT_FALSE(rows.contains("old.example"));
  EXPECT_TRUE(rows.contains("new.example"));
}

// The clock went back (or a stored row is dated ahead): a row well in the
// future must not pass as current for as long as the clock stays behind it.
TEST_F(LocationRttCacheTest, RowDatedMoreThanAMinuteAheadIsAbsentAndDroppedAtSave) {
  // put takes the time of the row as an argument, where record takes it from the clock. 60 s ahead
  // is the last value still accepted.
  LocationRttCache::put(QStringLiteral("ahead.example"), 20, "picker_probe", kNoon + seconds(60),
                        QStringLiteral("d:0:"));
  LocationRttCache::put(QStringLiteral("far.example"), 20, "picker_probe", kNoon + hours(2),
                        std::nullopt);
  EXPECT_TRUE(LocationRttCache::of(QStringLiteral("ahead.example")));
  EXPECT_FALSE(LocationRttCache::of(QStringLiteral("far.example")));
  ASSERT_TRUE(waitForWrites(1));
  const auto rows = storedDocument()["rows"];
  EXPECT_TRUE(rows.contains("ahead.example"));
  EXPECT_FALSE(rows.contains("far.example"));
}

TEST_F(LocationRttCacheTest, ReusableNeedsTheSameContextAndAnAgeWithinTenMinutes) {
  const QString ctx = QStringLiteral("d:0123456789abcdef:de");
  LocationRttCache::record(QStringLiteral("a.example"), 25, "best_location", ctx);
  // A caller that does not know its own context gets nothing, however fresh the row is.
  EXPECT_FALSE(LocationRttCache::reusable(QStringLiteral("a.example"), std::nullopt));
  EXPECT_FALSE(LocationRttCache::reusable(QStringLiteral("a.example"), QStringLiteral("d:x:de")));
  // 600 s is exactly the ten minutes, and the limit itself is still within.
  clockNow = kNoon + seconds(600);
  EXPECT_TRUE(LocationRttCache::reusable(QStringLiteral("a.example"), ctx));
  clockNow = kNoon + minutes(11);
  EXPECT_FALSE(LocationRttCache::reusable(QStringLiteral("a.example"), ctx));
  // The row now lies 61 s in the future, one second past the minute that is tolerated, so a
  // matching context does not help.
  clockNow = kNoon - seconds(61);
  EXPECT_FALSE(LocationRttCache::reusable(QStringLiteral("a.example"), ctx));
}

TEST_F(LocationRttCacheTest, RowsOfOneTurnAreWrittenOnceInTheStoredForm) {
  LocationRttCache::record(QStringLiteral("a.example"), 25, "picker_probe",
                           QStringLiteral("d:0123456789abcdef:"));
  // The 0 ms row is refused on its own and does not stop the rest of the batch. Both calls run in
  // the same turn of the event loop, so one save carries the rows of both.
  LocationRttCache::recordAll({{QStringLiteral("B.example"), 40}, {QStringLiteral("c.example"), 0}},
                              std::nullopt, "best_location");
  ASSERT_TRUE(waitForWrites(1));
  // Nothing else queued: a later turn adds no write.
  QCoreApplication::processEvents();
  EXPECT_EQ(store->writes[kStoredKey], 1);
  // The host key is stored in lower case, and a row without a context has no "ctx" field at all,
  // rather than a null.
  const nlohmann::json expected = {
      {"v", 1},
      {"rows",
       {{"a.example",
         {{"ms", 25},
          {"at", duration_cast<milliseconds>(kNoon.time_since_epoch()).count()},
          {"src", "picker_probe"},
          {"ctx", "d:0123456789abcdef:"}}},
        {"b.example",
         {{"ms", 40},
          {"at", duration_cast<milliseconds>(kNoon.time_since_epoch()).count()},
          {"src", "best_location"}}}}}};
  EXPECT_EQ(storedDocument(), expected);
}

TEST_F(LocationRttCacheTest, LoadMergesStoredRowsWithRowsInMemory) {
  const qint64 noonMs = duration_cast<milliseconds>(kNoon.time_since_epoch()).count();
  // The version 7 does not stop the load. A "src" that is not text becomes empty, an empty "ctx"
  // becomes no context, and rows with 0 ms, a time given as text or a date two hours ahead are
  // skipped.
  storeDocument({{"v", 7},
                 {"rows",
                  {{"older.example", {{"ms", 99}, {"at", noonMs - 60'000}, {"src", "x"}}},
                   {"newer.example", {{"ms", 11}, {"at", noonMs + 30'000}, {"ctx", ""}}},
                   {"stored.example", {{"ms", 70}, {"at", noonMs - 1000}, {"src", 5}}},
                   {"ahead.example", {{"ms", 5}, {"at", noonMs + 2 * 3600'000}}},
                   {"bad.example", {{"ms", 0}, {"at", noonMs}}},
                   {"text.example", {{"ms", "10"}, {"at", noonMs}}}}}});
  // Recorded at noon, before the load. The later time wins for each host: the stored older.example
  // is 60 s behind and loses, newer.example is 30 s ahead and replaces the row in memory.
  LocationRttCache::record(QStringLiteral("older.example"), 20, "picker_probe");
  LocationRttCache::record(QStringLiteral("newer.example"), 20, "picker_probe");
  waitFor(LocationRttCache::load());

  EXPECT_EQ(LocationRttCache::of(QStringLiteral("older.example"))->ms, 20);
  const auto newer = LocationRttCache::of(QStringLiteral("newer.example"));
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->ms, 11);
  EXPECT_EQ(newer->source, "");
  EXPECT_EQ(newer->context, std::nullopt);
  EXPECT_EQ(LocationRttCache::of(QStringLiteral("stored.example"))->source, "");
  EXPECT_FALSE(LocationRttCache::of(QStringLiteral("ahead.example")));
  EXPECT_FALSE(LocationRttCache::of(QStringLiteral("bad.example")));
  EXPECT_FALSE(LocationRttCache::of(QStringLiteral("text.example")));

  ASSERT_TRUE(waitForWrites(1));
  const auto rows = storedDocument()["rows"];
  // Three rows are left: older, newer and stored. The refused ones are gone from the document too.
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows["older.example"]["ms"], 20);
}

TEST_F(LocationRttCacheTest, UnrepresentableTimeEndsTheLoadKeepingEarlierRowsWithoutNotice) {
  const qint64 noonMs = duration_cast<milliseconds>(kNoon.time_since_epoch()).count();
  // The clock counts in finer steps than milliseconds, so the largest 64-bit millisecond value
  // does not fit into it. Rows are read in document order, which is why first.example is in and
  // after.example is not.
  storeDocument({{"rows",
                  {{"first.example", {{"ms", 10}, {"at", noonMs}}},
                   {"huge.example", {{"ms", 10}, {"at", std::numeric_limits<int64_t>::max()}}},
                   {"after.example", {{"ms", 10}, {"at", noonMs}}}}}});
  const int before = LocationRttCache::changes().value();
  waitFor(LocationRttCache::load());
  EXPECT_TRUE(LocationRttCache::of(QStringLiteral("first.example")));
  EXPECT_FALSE(LocationRttCache::of(QStringLiteral("after.example")));
  // The row read before the failure is usable, but the counter stays, so listeners are not told of
  // it.
  EXPECT_EQ(LocationRttCache::changes().value(), before);
}

TEST_F(LocationRttCacheTest, BestOfTakesTheLowestAndTheEarlierHostOnATie) {
  LocationRttCache::record(QStringLiteral("a"), 40, "p");
  LocationRttCache::record(QStringLiteral("b"), 40, "q");
  LocationRttCache::record(QStringLiteral("c"), 55, "p");
  // a and b tie at 40 ms, and a comes first in the list asked for; its source "p" tells it from b.
  // A host without a row is passed over.
  auto best = LocationRttCache::bestOf({QStringLiteral("c"), QStringLiteral("a"), "b", "none"});
  ASSERT_TRUE(best);
  EXPECT_EQ(best->source, "p");
  EXPECT_EQ(best->ms, 40);
  EXPECT_FALSE(LocationRttCache::bestOf({QStringLiteral("none")}));
}

TEST_F(LocationRttCacheTest, ContextNamesKindDigestAndCountry) {
  // FNV-1a of "" is its start value; the second hash starts at 0x01000193.
  EXPECT_EQ(RttVantage::digest(QString()), "811c9dc501000193");
  // The digest is two 32-bit hashes of the same text, written as 16 hex digits. The first half is
  // the standard FNV-1a value of "a".
  EXPECT_EQ(RttVantage::digest(QStringLiteral("a")), "e40c292c8f03236a");
  const RttVantage direct{QStringLiteral("eth0=192.168.1.2"), false, QStringLiteral("DE")};
  const QString d = RttVantage::digest(direct.network);
  EXPECT_EQ(RttVantage::contextFor(direct, false), "d:" + d + ":de");
  // The second argument decides about a tunnel: with true it gets a context of its own kind, "b:",
  // and with false, as in the next line, none. An unknown country leaves the last part empty.
  EXPECT_EQ(RttVantage::contextFor({direct.network, true, std::nullopt}, true), "b:" + d + ":");
  EXPECT_EQ(RttVantage::contextFor({direct.network, true, std::nullopt}, false), std::nullopt);
  EXPECT_EQ(RttVantage::contextFor(RttVantage::unknown(), false), std::nullopt);
  // The text shows only that a network is known, not the interface name and address in it.
  EXPECT_EQ(direct.toString(), "RttVantage(net, tunnel: false, DE)");
  EXPECT_EQ(RttVantage::unknown().toString(), "RttVantage(-, tunnel: true, null)");
}

TEST_F(LocationRttCacheTest, CountryOfIsTheFirstMarkedClientCountry) {
  models::VpnCountry de, fr, nl;
  de.id = "de";
  fr.id = "fr";
  fr.clientCountry = true;
  nl.id = "nl";
  nl.clientCountry = true;
  // de comes first but is not marked; fr and nl both are, and the earlier one is taken.
  EXPECT_EQ(RttVantage::countryOf({de, fr, nl}), "fr");
  EXPECT_EQ(RttVantage::countryOf({de}), std::nullopt);
}

TEST_F(LocationRttCacheTest, OtherVpnAdaptersMakeTheVantageATunnel) {
  struct Case {
    std::vector<QString> names;
    bool detected;
  };
  // One matching name is enough, wherever it stands in the list. Container adapters do not count,
  // even veth-wgx with "wg" inside its name.
  const std::vector<Case> cases = {
      {{"lo", "eth0", "wlp2s0", "docker0"}, false},
      {{"eth0", "tun0"}, true},
      {{"tap1"}, true},
      {{"wg0"}, true},
      {{"ppp0"}, true},
      {{"TolvanVPN-OVPN"}, true},
      {{"tailscale0"}, true},
      {{"my-vpn"}, true},
      {{"nordlynx"}, true},
      {{"eth0", "veth-wgx"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OtherVpnDetector::classify(c.names).detected, c.detected)
        << c.names.front().toStdString();
  }

  // The app's own connection state also makes a vantage a tunnel, so it is cleared first and the
  // interface names alone decide.
  app::MyVPN::activeServiceId.clear();
  app::MyVPN::splitTunnelActive = false;
  RttVantage::interfaceNames = []() -> async::Task<std::optional<std::vector<QString>>> {
    co_return std::vector<QString>{"lo", "eth0"};
  };
  EXPECT_FALSE(waitFor(RttVantage::readDevice(QStringLiteral("de"))).tunnel);
  RttVantage::interfaceNames = []() -> async::Task<std::optional<std::vector<QString>>> {
    co_return std::vector<QString>{"eth0", "wg0"};
  };
  EXPECT_TRUE(waitFor(RttVantage::readDevice(std::nullopt)).tunnel);
  // When the interfaces cannot be read, the vantage counts as a tunnel, so a time is not taken for
  // a direct one by mistake.
  RttVantage::interfaceNames = []() -> async::Task<std::optional<std::vector<QString>>> {
    co_return std::nullopt;
  };
  EXPECT_TRUE(waitFor(RttVantage::readDevice(std::nullopt)).tunnel);
  RttVantage::interfaceNames = []() -> async::Task<std::optional<std::vector<QString>>> {
    co_return std::vector<QString>{"eth0"};
  };
  // With only a plain adapter present, the active split tunnel is the one thing that can give this
  // answer.
  app::MyVPN::splitTunnelActive = true;
  EXPECT_TRUE(waitFor(RttVantage::readDevice(std::nullopt)).tunnel);
  // A static of the app; left on, it would make later readings a tunnel as well.
  app::MyVPN::splitTunnelActive = false;
}

}  // namespace
}  // namespace tolvan::services
