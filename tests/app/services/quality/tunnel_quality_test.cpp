// The tunnel quality figures: the core's reply parsed as the table of cases
// says, the error codes and percentiles, and the monitor's reports and
// rehomes on a hand-set clock, with the session's end as the disconnect
// event carries it.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "app/services/connection_events.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/preferences_store.h"
#include "app/services/quality/tunnel_quality_monitor.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"
#include "platform/channels/channel_errors.h"

namespace tolvan::services {
namespace {

using nlohmann::json;
using Props = TunnelQualityMonitor::Json;

// The zero of the hand-set clock; tickAt counts its seconds from here.
const QDateTime kT0(QDate(2026, 6, 10), QTime(12, 0, 0));

// A reply as the core writes it: metrics and stages as embedded texts.
struct Reply {
  // Fields without a value are left out of the reply, not written as null. A changed generation
  // stands for a new tunnel.
  std::optional<std::string> generation = "g1";
  int carriers = 2;
  std::int64_t rx = 0, tx = 0, stalls = 0, kernelRetrans = 0, tcpRetrans = 0, rehomed = 0;
  std::optional<std::string> lastError;
  std::optional<bool> battery;
  bool live = true;
  json text() const {
    // One carrier with an rtt of 40 and an srtt of 30, which the reports below turn into a median
    // of 40 and a jitter of 10.
    json metrics{{"pool",
                  {{"stall_count", stalls},
                   {"stall_max_ms", 0},
                   {"rehomed_flows", rehomed},
                   {"carriers",
                    {{{"rtt_ms", 40}, {"srtt_ms", 30}, {"kernel_retrans", kernelRetrans},
                      {"kernel_rtt_ms", 12}}}}}},
                 {"sessions", {{{"wire_received_bytes", rx}, {"wire_sent_bytes", tx}}}},
                 {"transport", {{"tcp_retransmits", tcpRetrans}}}};
    json r{{"live", live},
           {"metrics", metrics.dump()},
           {"stages", json{{"connected_ms", 310}, {"first_flow_ms", 420}, {"first_dns_ms", 90}}.dump()},
           {"carriers", carriers},
           {"link_drops", 0}};
    if (generation) r["tunnel_generation"] = *generation;
    if (lastError) r["last_error"] = *lastError;
    if (battery) r["battery_opt_on"] = *battery;
    // Returns a JSON string holding the text, with metrics and stages as texts inside it, so the
    // parser has to decode two levels.
    return r.dump();
  }
};

TEST(QualityReply, ParsesWhatTheTableSays) {
  const auto parse = [](const json& reply) { return OrvixQualitySample::parse(reply, kT0); };
  // A reply with neither metrics nor stages is no sample, even though its other members are well
  // formed.
  EXPECT_FALSE(parse(json::parse(R"({"live":true,"carriers":2})")));
  EXPECT_FALSE(parse(json{{"metrics", {{"sessions", json::array()}}}})) << "an object, not a text";
  EXPECT_FALSE(parse(json{{"stages", "{}"}, {"last_error", 5}})) << "an error that is no text";
  EXPECT_FALSE(parse(json("not a map")));

  // Each member tests one rule: a negative count becomes 0, 2.6 rounds to 3, a carrier that is not
  // an object is passed over, and an rtt of 0 gives way to the srtt, here 50.
  const json metrics{
      {"pool",
       {{"stall_count", -4},
        {"stall_max_ms", 2.6},
        {"carriers",
         {{{"rtt_ms", 30}, {"srtt_ms", 20}, {"stalled", true}, {"stall_ms", 900}},
          {{"rtt_ms", 0}, {"srtt_ms", 50}, {"kernel_rtt_ms", 0.4}},
          "skipped"}}}},
      {"sessions", {{{"wire_received_bytes", "12"}, {"wire_sent_bytes", 7}, {"rtt_ms", 999}}}},
      {"orvix2",
       {{"retransmits", 3},
        {"carrier_losses", 2},
        {"carriers", {{{"srtt_ms", 60}, {"rttvar_ms", 5}, {"received", 100}, {"stalled_ms", 1200}}}}}},
      {"connect", {{"connected_ms", 600001}, {"first_flow_ms", 12}, {"first_dns_ms", "7"}}}};
  const auto s = parse(json{{"metrics", metrics.dump()},
                            {"live", false},
                            {"last_error", "ORVIX ERROR 7 at carrier"},
                            {"link_drops", 3}});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->live);
  EXPECT_EQ(s->stalls, 0);
  EXPECT_EQ(s->stallMaxMs, 3);
  // Pool carriers' RTTs count; the session's 999 does not while they exist.
  EXPECT_EQ(s->rttSamples, (std::vector<std::int64_t>{30, 50, 60}));
  // The first carrier gives 30 minus 20. The second has no rtt to compare with its srtt and gives
  // none. The last value is the rttvar of the "orvix2" carrier.
  EXPECT_EQ(s->jitterSamples, (std::vector<std::int64_t>{10, 5}));
  EXPECT_EQ(s->carriers, 3) << "no carriers member: the RTTs found";
  // The longest stall of any carrier, 1200 against 900, not their sum.
  EXPECT_EQ(s->carrierStallMs, 1200);
  EXPECT_FALSE(s->kernelRttSeen) << "0.4 rounds to 0";
  EXPECT_EQ(s->rxBytes, 100) << "a text where a number belongs counts 0";
  EXPECT_EQ(s->txBytes, 7);
  EXPECT_EQ(s->tcpRetransmits, 3);
  // There is no rehomed_flows member in the pool, so the carrier losses of "orvix2" are used.
  EXPECT_EQ(s->rehomedFlows, 2);
  EXPECT_EQ(s->lastError, "limit_exceeded");
  // Taken from the "connect" metrics, as the reply has no stages text. The value 600001 is too
  // large and "7" is a text, so both are dropped and only 12 stays.
  EXPECT_EQ(s->stages, (std::map<std::string, std::int64_t>{{"first_flow_ms", 12}}));

  // Stages alone are enough for a sample, even when empty. The carrier count is capped at 1024.
  const auto clamped = parse(json{{"stages", "{}"}, {"carriers", 5000}});
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->carriers, 1024);
  const json bare{{"sessions", {{{"rtt_ms", 0}, {"srtt_ms", 25}}}}};
  EXPECT_EQ(parse(json{{"metrics", bare.dump()}})->rttSamples, std::vector<std::int64_t>{25})
      << "without pool carriers the sessions' RTTs count";
  // 320 KiB is 327,680 bytes, so this text is one byte longer, and it decodes to null.
  EXPECT_TRUE(decodeOrvixQualityReply(json(std::string(327'681, ' '))).is_null());
}

TEST(QualityReply, ErrorCodesAndPercentiles) {
  // Case and the surrounding text do not matter, and "protocol_7" and "error 7" name the same
  // code. A number without a meaning gives "other", while an empty text or "none" with spaces
  // around it means no error.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"PROTOCOL_7", "limit_exceeded"},
      {"carrier: orvix error 5", "auth"},
      {"orvix error 12", "idle_timeout"},
      {"protocol_99", "other"},
      {"connection reset by peer", "network"},
      {"unexpected EOF", "server_close"},
      {"draining node", "server_close"},
      {"policy denied", "auth"},
      {"  None ", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"something odd", "other"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(orvixLastErrorCode(text), code) << text.value_or("-");
  // The percentile is always one of the values, not a point between two: half of four is the
  // second, 20, not 25. For 95 the rank 3.8 goes up to the fourth, and the input need not be
  // sorted.
  EXPECT_EQ(percentile({10, 20, 30, 40}, 50), 20);
  EXPECT_EQ(percentile({40, 10, 30, 20}, 95), 40);
  EXPECT_EQ(percentile({}, 50), std::nullopt);
}

// A monitor on a hand-set clock and a scripted core.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The limit on reports per hour is counted for the process, not for one monitor, so it has to
    // be cleared or an earlier test would use it up.
    TunnelQualityMonitor::resetForTesting();
    monitor = make();
  }
  std::shared_ptr<TunnelQualityMonitor> make() {
    TunnelQualityMonitor::Ports p;
    p.clock = [this] { return clock; };
    p.reader = [this]() -> async::Task<json> {
      // Thrown before the counter goes up, so "reads" counts only the readings that got an answer.
      if (missing) throw channels::MissingPluginException("no handler");
      ++reads;
      co_return core.text();
    };
    p.sender = [this](std::string name, Props props) -> async::Task<> {
      sent.emplace_back(std::move(name), std::move(props));
      co_return;
    };
    p.network = [this]() -> async::Task<std::optional<QString>> { co_return network; };
    p.every = [](std::chrono::milliseconds, std::function<void()>) {
      return std::shared_ptr<void>();  // the test ticks by hand
    };
    p.sleep = [](std::chrono::milliseconds) -> async::Task<> { co_return; };
    return TunnelQualityMonitor::create(std::move(p));
  }
  // The seconds are counted from kT0, not from the last tick, so the clock can be set to an exact
  // moment.
  void tickAt(qint64 seconds, std::shared_ptr<TunnelQualityMonitor> m = {}) {
    clock = kT0.addSecs(seconds);
    async::waitFor((m ? m : monitor)->poll());
  }
  std::vector<Props> named(const std::string& name) const {
    std::vector<Props> out;
    for (const auto& [n, p] : sent)
      if (n == name) out.push_back(p);
    return out;
  }

  QDateTime clock = kT0;
  Reply core;
  bool missing = false;
  int reads = 0;
  std::optional<QString> network = QStringLiteral("wifi");
  std::vector<std::pair<std::string, Props>> sent;
  std::shared_ptr<TunnelQualityMonitor> monitor;
};

TEST_F(MonitorTest, ReportsAtTwoMinutesThenEveryFifteenAndTheFinalWithSessionTotals) {
  monitor->start("101");
  std::vector<qint64> reportedAt;
  for (qint64 t = 60; t <= 1860; t += 60) {
    core.rx += 100'000;
    core.tx += 50'000;
    // Comparing the count before and after each tick gives the moments at which a report went out.
    const size_t before = named("tunnel_quality").size();
    tickAt(t);
    if (named("tunnel_quality").size() > before) reportedAt.push_back(t);
  }
  // The second report comes 900 s after the first. The third would be due at 1920, after the last
  // tick at 1860.
  EXPECT_EQ(reportedAt, (std::vector<qint64>{120, 1020}));
  const auto first = named("tunnel_quality")[0];
  EXPECT_EQ(first["service_id"], "101");
  EXPECT_EQ(first["protocol"], "tolvan-orvix");
  EXPECT_EQ(first["network"], "wifi");
  EXPECT_EQ(first["window_sec"], 120);
  EXPECT_EQ(first["rtt_p50_ms"], 40);
  EXPECT_EQ(first["jitter_ms"], 10);
  EXPECT_EQ(first["final"], false);
  EXPECT_FALSE(first.contains("rx_bytes"));

  // The session's totals over all 32 samples, each rounded to whole MiB.
  core.rx += 1;
  // No tick follows the added byte, so finish has to take the last reading itself. The 31 ticks
  // and that byte make 3,100,001, which is 2.96 MiB and rounds to 3; 1,550,000 is 1.48 MiB and
  // rounds to 1.
  clock = kT0.addSecs(1900);
  const auto result = async::waitFor(monitor->finish());
  ASSERT_TRUE(result);
  const auto last = named("tunnel_quality").back();
  EXPECT_EQ(last["final"], true);
  EXPECT_EQ(last["rx_bytes"], 3 * (1 << 20)) << "3,100,001 bytes";
  EXPECT_EQ(last["tx_bytes"], 1 * (1 << 20)) << "1,550,000 bytes";
  EXPECT_FALSE(monitor->running());
}

TEST_F(MonitorTest, AFifthReportWithinTheHourIsHeldForTheNextAllowed) {
  // Five sessions in a row, each past its two minutes: the process sends four.
  for (int session = 0; session < 5; ++session) {
    // Starts before the ticks move the clock, so each later session begins at the last tick of the
    // one before: 121, 301, 481 and 661. Its first tick is then 119 s in, just too early, and only
    // the second one reports.
    monitor->start("101");
    const qint64 base = session * 180;
    tickAt(base + 60);
    tickAt(base + 121);
  }
  EXPECT_EQ(named("tunnel_quality").size(), 4u);
  // The held samples go out with the final report once the hour has passed.
  clock = kT0.addSecs(121 + 3600);
  async::waitFor(monitor->finish());
  const auto reports = named("tunnel_quality");
  ASSERT_EQ(reports.size(), 5u);
  // The fifth session started at 661 s, and its held samples stay in the window: 3721 minus 661 is
  // 3060 s.
  EXPECT_EQ(reports.back()["window_sec"], 121 + 3600 - 661) << "since the last session's start";
}

TEST_F(MonitorTest, RestartsAndCarrierGapsBecomeRehomes) {
  monitor->start("101");
  core.rx = 5'000'000;
  tickAt(60);
  // A new tunnel with its counters from zero, while the network changed.
  core.generation = "g2";
  core.rx = 1'000;
  core.lastError = "orvix error 8";
  tickAt(120);
  network = QStringLiteral("ethernet");
  core.generation = "g3";
  // Another new tunnel, but only 30 s after the last rehome event, so it is held back and added to
  // the next one.
  tickAt(150);
  auto rehomes = named("carrier_rehome");
  ASSERT_EQ(rehomes.size(), 1u) << "one a minute at most";
  EXPECT_EQ(rehomes[0]["cause"], "rto");
  EXPECT_EQ(rehomes[0]["count"], 1);
  // The carriers go and come back 35 s later; the held rehomes go out at
  // the first sample 60 s after the last one sent.
  core.lastError.reset();
  core.carriers = 0;
  tickAt(160);
  core.carriers = 2;
  // Carriers are back 35 s after the reading at 160 s that showed none. It is also 75 s since the
  // last event, so the held rehome and this gap go out together.
  tickAt(195);
  rehomes = named("carrier_rehome");
  ASSERT_EQ(rehomes.size(), 2u);
  EXPECT_EQ(rehomes[1]["cause"], "other");
  EXPECT_EQ(rehomes[1]["count"], 2) << "the network change and the gap";
  EXPECT_EQ(rehomes[1]["gap_ms"], 35'000);
  EXPECT_EQ(rehomes[1]["network"], "ethernet");
  // The quality window counts a new tunnel's counters whole.
  const auto report = named("tunnel_quality");
  // The one report comes from the two-minute mark; the rehomes do not cause another.
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["final"], false);
}

TEST_F(MonitorTest, CountersThatGoBackLeaveTheTotalsOut) {
  monitor->start("101");
  core.rx = 2'000'000;
  tickAt(60);
  core.rx = 1'000;  // same tunnel, fewer bytes
  tickAt(120);
  async::waitFor(monitor->finish());
  const auto last = named("tunnel_quality").back();
  EXPECT_EQ(last["final"], true);
  // The generation has not changed, so the fall cannot be explained by a restart and no total can
  // be trusted. The final report still goes out, without the byte counts and the retransmission
  // share.
  EXPECT_FALSE(last.contains("rx_bytes") || last.contains("tx_bytes"));
  EXPECT_FALSE(last.contains("retrans_pct"));
}

TEST_F(MonitorTest, AMissingHandlerStopsTheReadsAndNotLiveIsIgnored) {
  monitor->start("101");
  core.live = false;
  // Past the two minutes, so only the "live" flag keeps this sample from being reported. It is
  // still a read, the one counted below.
  tickAt(150);
  EXPECT_TRUE(named("tunnel_quality").empty()) << "a sample that is not live";
  missing = true;
  tickAt(210);
  missing = false;
  // The reader would answer again here, but the monitor no longer asks it until the next start.
  tickAt(270);
  EXPECT_TRUE(named("tunnel_quality").empty());
  EXPECT_EQ(reads, 1) << "no read after the channel said it has no handler";
  monitor->start("101");
  tickAt(400);
  EXPECT_EQ(reads, 2) << "a new start reads again";
}

// The session's end, as the connection events carry it.
class SessionQualityTest : public MonitorTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, because it clears the monitor's process-wide state before the
    // connection events are given their hooks.
    MonitorTest::SetUp();
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    app::SharedPreferences::resetInstance();
    app::ConnectionEvents::resetForTesting();
    app::ConnectionEvents::now = [this] { return clock; };
    app::ConnectionEvents::networkType = []() -> async::Task<QString> { co_return "ethernet"; };
    app::ConnectionEvents::readQuality = [this]() -> async::Task<json> { co_return core.text(); };
    // Kept apart from the "sent" list of the base fixture, which receives only what the hand-made
    // monitor sends.
    app::ConnectionEvents::record = [this](std::string name, app::ConnectionEvents::Json props,
                                           app::ConnectionEvents::Queue,
                                           std::optional<QString>) -> async::Task<> {
      events.emplace_back(std::move(name), std::move(props));
      co_return;
    };
  }
  void TearDown() override {
    // The condition is never true, so this simply runs 20 rounds of the event loop. Work still
    // under way gets a chance to end before the hooks it uses are taken away.
    settle([] { return false; }, 20);
    app::ConnectionEvents::record = nullptr;
    app::ConnectionEvents::networkType = nullptr;
    app::ConnectionEvents::readQuality = nullptr;
    app::ConnectionEvents::now = [] { return QDateTime::currentDateTime(); };
    app::ConnectionEvents::resetForTesting();
  }
  // Gives up quietly after the last round, so a test has to check for the event itself afterwards.
  static void settle(const std::function<bool()>& done, int rounds = 20'000) {
    for (int i = 0; i < rounds && !done(); ++i)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  std::vector<app::ConnectionEvents::Json> eventsNamed(const std::string& name) const {
    std::vector<app::ConnectionEvents::Json> out;
    for (const auto& [n, p] : events)
      if (n == name) out.push_back(p);
    return out;
  }
  std::vector<std::pair<std::string, app::ConnectionEvents::Json>> events;
};

TEST_F(SessionQualityTest, ConnectCarriesTheStagesAndTheStopTheLastErrorAndFigures) {
  app::ConnectAttemptEvent e;
  e.scope = MyAPI::captureAccountRequestScope();
  e.attemptId = "a-1";
  e.protocol = "tolvan-orvix";
  e.reason = "success";
  e.serviceId = "101";
  e.port = 22;
  e.success = true;
  e.started = app::MyVPN::clock().now();
  app::ConnectionEvents::connectAttempt(std::move(e));
  settle([this] { return !eventsNamed("connected").empty(); });
  const auto connected = eventsNamed("connected");
  ASSERT_EQ(connected.size(), 1u);
  // The core's connected_ms is reported under the name first_byte_ms; the other two stages keep
  // their names.
  EXPECT_EQ(connected[0]["first_byte_ms"], 310);
  EXPECT_EQ(connected[0]["first_flow_ms"], 420);
  EXPECT_EQ(connected[0]["first_dns_ms"], 90);
  // A successful attempt also starts the quality monitor, which the disconnect below ends.
  ASSERT_TRUE(app::ConnectionEvents::quality()->running());

  core.lastError = "socket closed: connection reset";
  core.battery = false;
  // Exactly 3 MiB, so the rounding to whole MiB leaves the figure unchanged in the final report.
  core.rx = 3 << 20;
  clock = kT0.addSecs(300);
  app::ConnectionEvents::disconnected("tolvan-orvix", "101", "user", false);
  // The disconnect event is the signal awaited; by then the final quality report must be in the
  // list as well, since it is checked without another wait.
  settle([this] { return !eventsNamed("disconnected").empty(); });
  const auto stop = eventsNamed("disconnected");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0]["last_error_code"], "network");
  EXPECT_EQ(stop[0]["battery_opt_on"], false);
  const auto final = eventsNamed("tunnel_quality");
  ASSERT_EQ(final.size(), 1u);
  EXPECT_EQ(final[0]["final"], true);
  EXPECT_EQ(final[0]["rx_bytes"], 3 << 20);
  EXPECT_FALSE(app::ConnectionEvents::quality()->running());

  // A network check's report: its props as given, then the network.
  async::detach(
      app::ConnectionEvents::tunnelNetworkCheck({{"trigger", "wake"}, {"skipped", nullptr}}));
  settle([this] { return !eventsNamed("tunnel_network_check").empty(); });
  const auto check = eventsNamed("tunnel_network_check");
  ASSERT_EQ(check.size(), 1u);
  // A null member is dropped instead of being written as null, and the network is added at the
  // end.
  EXPECT_EQ(check[0].dump(), R"({"trigger":"wake","network":"ethernet"})");
}

}  // namespace
}  // namespace tolvan::services
