// The core's start options: feature grant, generation mode, battery saver
// and carrier ports; and what the journal says runs.

#include <gtest/gtest.h>

#include "app/services/my_api.h"
#include "app/services/orvix/orvix_canary.h"
#include "common/crypto/crypto.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"

namespace tolvan::orvix {
namespace {

using async::waitFor;
using channels::EncodableMap;
using channels::EncodableValue;
using services::MyAPI;

std::string grantOf(const nlohmann::json& payload) {
  const std::string text = payload.dump();
  return nlohmann::json{
      {"payload", ::orvix::protocol::EncodeBase64(std::vector<uint8_t>(text.begin(), text.end()))},
      {"signature", "x"}}
      .dump();
}

// The features option is JSON text rather than a nested map, so tests parse it; at() throws if the
// option is missing.
std::string featuresOf(const EncodableMap& options) {
  return *options.at(EncodableValue("features")).getIf<std::string>();
}

// OrvixCanary keeps its store and state statically. Each test gets a fresh memory store, which is
// detached again before the next one.
class StartOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    OrvixCanary::setStoreForTesting(store);
    OrvixCanary::resetForTesting();
  }
  void TearDown() override {
    OrvixCanary::setStoreForTesting(nullptr);
    OrvixCanary::resetForTesting();
    MyAPI::nowUtc = [] { return QDateTime::currentDateTimeUtc(); };
  }
  std::shared_ptr<sys::MemorySecureStore> store = std::make_shared<sys::MemorySecureStore>();
};

TEST_F(StartOptions, TheGrantCarriesTheChoicesOnlyWhenTheyApply) {
  const std::string v1 = grantOf({{"features", {"split_block"}}});
  const std::string v2 = grantOf({{"features", {"v2"}}});
  // u1 without v2 on offer: the grant unchanged, no force flag.
  const auto plain = OrvixCanary::startOptions(v1, {"split_block"}, "u1", false, std::nullopt);
  // Comparing the whole map also proves that no further option was added.
  EXPECT_EQ(plain, (EncodableMap{{"features", v1}}));

  const auto forced = OrvixCanary::startOptions(v2, {"v2"}, "u1", true, QStringList{"22", "2083"});
  const auto doc = nlohmann::json::parse(featuresOf(forced));
  EXPECT_EQ(doc["diagnostic_mode"], "u1");
  EXPECT_EQ(doc["battery_saver"], true);
  EXPECT_EQ(doc["carrier_ports"], nlohmann::json({"22", "2083"}));
  // The choices are added beside the payload, which has to stay exactly as it was granted.
  EXPECT_EQ(doc["payload"], nlohmann::json::parse(v2)["payload"]);
  EXPECT_EQ(forced.at(EncodableValue("force_orvix1")), EncodableValue(true));
  EXPECT_EQ(OrvixCanary::startOptions(v2, {"v2"}, "u2", false, std::nullopt)
                .count(EncodableValue("force_orvix1")),
            0u);
  // A grant that is no JSON object goes as it came.
  EXPECT_EQ(featuresOf(OrvixCanary::startOptions("[1]", {"v2"}, "u2", true, std::nullopt)), "[1]");
}

TEST_F(StartOptions, BatterySaverWithoutAGrant) {
  EXPECT_EQ(waitFor(OrvixCanary::prepare(QString(), QStringLiteral("d"))), EncodableMap{});
  // The result tells whether the value was written, as the failing write at the end of this test
  // confirms.
  EXPECT_TRUE(waitFor(OrvixCanary::setBatterySaver(true)));
  EXPECT_EQ(store->values["orvix_battery_saver"], "1");
  // No session: the grant request fails, which counts as no grant.
  const auto options = waitFor(OrvixCanary::prepare(QStringLiteral("101"), QStringLiteral("d")));
  // The setting must reach the core even without a grant, so a features document is made with
  // nothing else in it.
  EXPECT_EQ(options, (EncodableMap{{"features", "{\"battery_saver\":true}"}}));
  store->failWrites = true;
  EXPECT_FALSE(waitFor(OrvixCanary::setBatterySaver(false)));
}

TEST_F(StartOptions, DiagnosticModeAndItsLegacyFlag) {
  EXPECT_EQ(waitFor(OrvixCanary::diagnosticMode()), "auto");
  // The old flag is honoured as long as no mode is stored. Setting a mode removes it, so it cannot
  // come back later.
  store->values["orvix_force_orvix1"] = "1";
  EXPECT_EQ(waitFor(OrvixCanary::diagnosticMode()), "u1");
  waitFor(OrvixCanary::setDiagnosticMode("u2"));
  EXPECT_EQ(store->values.count("orvix_force_orvix1"), 0u);
  EXPECT_EQ(waitFor(OrvixCanary::diagnosticMode()), "u2");
  waitFor(OrvixCanary::setDiagnosticMode("auto"));
  // The default is stored as the absence of a value, so choosing "auto" leaves the store empty.
  EXPECT_TRUE(store->values.empty());
  store->failReads = true;
  EXPECT_EQ(waitFor(OrvixCanary::diagnosticMode()), "auto");

  OrvixCanary::setConnectionMode("101", "u1");
  // A mode set for one service wins over the one passed in; service 102 has none and keeps "u2".
  EXPECT_EQ(OrvixCanary::modeFor("101", "u2"), "u1");
  EXPECT_EQ(OrvixCanary::modeFor("102", "u2"), "u2");
  // Input is trimmed and its case ignored. Empty text means "auto", while an unknown value gives
  // nothing instead of a default.
  const std::pair<const char*, std::optional<std::string>> cli[] = {
      {" U2 ", "u2"}, {"", "auto"}, {"1", "u1"}, {"3", std::nullopt}};
  for (const auto& [text, mode] : cli) EXPECT_EQ(OrvixCanary::modeFromCli(text), mode) << text;
}

TEST_F(StartOptions, AStoredGrantIsUsedAtOnceUntilAMinuteBeforeItsExpiry) {
  const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);  // 08:00:00Z
  MyAPI::nowUtc = [now] { return now; };
  // The two grants expire 61 and 59 seconds from now, one on each side of the one-minute limit.
  const std::string soon = grantOf({{"features", {"v2"}}, {"expires_at", "2027-01-15T08:01:01Z"}});
  const std::string late = grantOf({{"features", {"v2"}}, {"expires_at", "2027-01-15T08:00:59Z"}});
  EXPECT_EQ(OrvixCanary::grantExpiry(soon), now.addSecs(61));

  auto answer = async::Completer<std::optional<std::string>>::create();
  int refreshes = 0;
  // The lambda refers to `answer`, so each refresh waits on whichever completer is current when it
  // starts.
  OrvixCanary::GrantRefresh refresh = [&]() -> async::Task<std::optional<std::string>> {
    ++refreshes;
    co_return co_await *answer;
  };
  // The refresh is still unanswered here, so getting the stored grant back shows that it runs in
  // the background.
  EXPECT_EQ(waitFor(OrvixCanary::loadGrant(soon, refresh)), soon);  // without waiting
  EXPECT_EQ(refreshes, 1);
  // Ends the background refresh before the completer is replaced for the next case.
  answer->complete(std::string("fresh"));

  answer = async::Completer<std::optional<std::string>>::create();
  auto waiting = OrvixCanary::loadGrant(late, refresh);
  // With less than a minute left, the stored grant is held back until the refresh has answered.
  EXPECT_FALSE(waiting.isReady());
  answer->complete(std::string("fresh"));
  EXPECT_EQ(waitFor(std::move(waiting)), "fresh");

  answer = async::Completer<std::optional<std::string>>::create();
  answer->complete(std::nullopt);
  EXPECT_EQ(waitFor(OrvixCanary::loadGrant(late, refresh)), late);  // no answer: the stored one
  EXPECT_EQ(OrvixCanary::grantFeatures(late), std::vector<std::string>{"v2"});
  EXPECT_TRUE(OrvixCanary::grantFeatures(std::string("{}")).empty());
}

TEST_F(StartOptions, TheJournalTellsTheRunningGenerationAndPool) {
  // The newest line is last. The search for the generation goes back only to "carrier ready", as
  // lines before it belong to an earlier state.
  const QStringList lines{
      "protocol ORVIX/1.0, old",
      "carrier ready",
      "pool ORVIX/1+2 hybrid 3 carriers, dropped 0",
      "noise",
  };
  const auto facts = OrvixCanary::fromJournal(lines);
  // The facts end at the first comma, so the dropped count is cut off.
  EXPECT_EQ(facts.pool, "ORVIX/1+2 hybrid 3 carriers");
  EXPECT_EQ(facts.generation, "ORVIX/1+2");  // the older line lies behind "carrier ready"
  // With a protocol line after the pool line, the generation comes from the protocol line and no
  // longer from the first word of the pool.
  const auto newer = OrvixCanary::fromJournal({"pool ORVIX/2 x", "protocol ORVIX/2.1 y, z"});
  EXPECT_EQ(newer.generation, "ORVIX/2.1 y");
  EXPECT_EQ(newer.pool, "ORVIX/2 x");
}

}  // namespace
}  // namespace tolvan::orvix
