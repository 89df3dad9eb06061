// Connect stages on an injected clock, the metrics document and carrier
// status texts, and the quality document a running engine hands the
// quality-metrics export.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json/json_text.h"
#include "core/lifecycle/core_host.h"
#include "core/tunnel/start_state.h"
#include "core/tunnel/tunnel_status.h"
#include "tests/core/engine/engine_test_support.h"
#include "tests/support/strand_loop.h"

namespace orvix::tunnel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using protocol::tcp;

struct FakeClock {
  connectStages::Clock::time_point at = connectStages::Clock::time_point() + 1h;
  connectStages::Now now() {
    return [this] { return at; };
  }
};

TEST(ConnectStagesTest, EachValueIsSetOnceInWholeMilliseconds) {
  FakeClock clock;
  connectStages stages(2, clock.now());
  EXPECT_EQ(stages.snapshot().JSON(),
            R"({"profile_ms":-1,"connected_ms":-1,"first_dns_ms":-1,"first_flow_ms":-1,)"
            R"("first_flow_open_ms":-1,"carriers":[{"tcp_ms":-1,"ready_ms":-1},)"
            R"({"tcp_ms":-1,"ready_ms":-1}],"v2_ready_ms":-1,"v1_raced_ms":-1})");

  clock.at += 12ms + 900us;  // truncated to 12
  stages.profile();
  stages.carrierConnected(1);
  clock.at += 30ms;
  stages.profile();  // the first stamp stays
  stages.carrierConnected(1);
  stages.carrierReady(1);
  stages.carrierReady(2);  // out of range: nothing
  stages.carrierReady(-1);
  stages.setSlots(1);  // never shrinks
  stages.setSlots(3);
  clock.at += 8ms;
  stages.connected();
  stages.dnsAnswer();
  stages.flowOpened(7ms + 999us);
  clock.at += 1ms;
  stages.flowOpened(1s);
  stages.won("ORVIX/2");
  stages.won("ORVIX/1");
  stages.v2Ready();
  for (int i = 0; i < 17; ++i) stages.v2Connected();

  const connectStagesSnapshot s = stages.snapshot();
  EXPECT_EQ(s.ProfileMS, 12);
  EXPECT_EQ(s.Carriers.size(), 3u);
  EXPECT_EQ(s.Carriers[1].TCPMS, 12);
  EXPECT_EQ(s.Carriers[1].ReadyMS, 42);
  EXPECT_EQ(s.ConnectedMS, 50);
  EXPECT_EQ(s.FirstFlowMS, 50);
  EXPECT_EQ(s.FirstFlowOpenMS, 7);
  EXPECT_EQ(s.V2TCPMS.size(), kMaxV2TCPStamps);
  EXPECT_EQ(s.ProtocolWon, "ORVIX/2");
  EXPECT_EQ(s.V1RacedMS, -1);
  const Json j = Json::parse(s.JSON());
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"profile_ms", "connected_ms", "first_dns_ms", "first_flow_ms",
                                      "first_flow_open_ms", "carriers", "v2_tcp_ms", "v2_ready_ms",
                                      "v1_raced_ms", "protocol"}));
  EXPECT_EQ(j["v2_tcp_ms"][15], 51);

  // No slots: carriers is null.
  EXPECT_NE(connectStages(0).snapshot().JSON().find(R"("carriers":null,"v2_ready_ms")"),
            std::string::npos);
}

TEST(ConnectStagesTest, DialWrappersStampOnlySuccessfulConnects) {
  tolvan::test::StrandLoop loop;
  tcp::acceptor listener(loop.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string good = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  FakeClock clock;
  auto stages = std::make_shared<connectStages>(2, clock.now());
  protocol::SSHDialFunc dial = protocol::defaultSSHDial;

  EXPECT_FALSE(wrapDial(nullptr, 0, dial) == nullptr);
  auto slot1 = wrapDial(stages, 1, dial);
  auto v2 = wrapV2Dial(stages, dial);
  clock.at += 5ms;
  EXPECT_FALSE(loop.run(slot1(Context::Background(), "127.0.0.1:bad")));
  EXPECT_EQ(stages->snapshot().Carriers[1].TCPMS, -1);
  clock.at += 5ms;
  EXPECT_TRUE(loop.run(slot1(Context::Background(), good)));
  EXPECT_TRUE(loop.run(v2(Context::Background(), good)));
  EXPECT_FALSE(loop.run(v2(Context::Background(), "127.0.0.1:bad")));
  const auto s = stages->snapshot();
  EXPECT_EQ(s.Carriers[1].TCPMS, 10);
  EXPECT_EQ(s.Carriers[0].TCPMS, -1);
  EXPECT_EQ(s.V2TCPMS, std::vector<std::int64_t>{10});
}

TEST(MetricsTest, DocumentKeysAndOptionalParts) {
  metricsParts v1;
  v1.sessions = {R"({"id":1})", R"({"id":2})"};
  v1.adapter = "pressure <low>";
  v1.transport = R"({"tcp":{}})";
  v1.adapterDiagnostics = R"({"drops":0})";
  v1.tcpPolicy = R"({"mss":1220})";
  v1.memory = R"({"heap":1})";
  v1.pool = R"({"stall_count":2,"hedged_dns":0,"hedge_wins":0,"carriers":[{"up":"<a&b>"}]})";
  v1.hedgedDNS = 9;
  v1.hedgeWins = 4;
  v1.connect = connectStages(1).snapshot();
  EXPECT_TRUE(encodeMetrics(v1).starts_with(
      R"({"sessions":[{"id":1},{"id":2}],"adapter":"pressure \u003clow\u003e","transport":)"));
  const Json j = Json::parse(encodeMetrics(v1));
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"sessions", "adapter", "transport", "adapter_diagnostics",
                                      "tcp_policy", "memory", "pool", "connect"}));
  EXPECT_EQ(j["pool"]["hedged_dns"], 9);
  EXPECT_EQ(j["pool"]["hedge_wins"], 4);
  EXPECT_EQ(j["pool"]["stall_count"], 2);
  EXPECT_NE(encodeMetrics(v1).find(
                R"("hedged_dns":9,"hedge_wins":4,"carriers":[{"up":"\u003ca\u0026b\u003e"}]})"),
            std::string::npos);

  // A tunnel on the v2 pool: no sessions, no pool, no stages, no saver.
  metricsParts v2;
  v2.orvix2 = R"({"carriers":[{"received":5}]})";
  v2.batterySaver = R"({"parked":false})";
  const Json k = Json::parse(encodeMetrics(v2));
  EXPECT_TRUE(k["sessions"].is_null());
  EXPECT_FALSE(k.contains("pool"));
  EXPECT_FALSE(k.contains("connect"));
  EXPECT_EQ(k["orvix2"]["carriers"][0]["received"], 5);
  EXPECT_FALSE(k["battery_saver"]["parked"]);

  v2.memory = "{oops";
  EXPECT_EQ(encodeMetrics(v2), "");
}

TEST(CarrierStatusTest, LinesByCarrier) {
  struct Plan : carrierPlanView {
    std::string families() const override { return "dual"; }
  };
  startState& state = startState::Process();
  state.setOrvix2Fallback("ORVIX/1 was ready first");
  state.setCurrentMode("auto");
  state.setCurrentPlan(std::make_shared<Plan>());
  state.setHybridBulkLearn(true);
  EXPECT_EQ(v1CarrierStatus({"4/4", "stall_steering,udp_rehome,dns_hedge", true, false, 3}),
            "4/4 features=stall_steering,udp_rehome,dns_hedge protocol=ORVIX/1 (ORVIX/1 was ready "
            "first) mode=auto family=dual v6_egress=down refused=3");
  EXPECT_EQ(v2CarrierStatus("ORVIX/2 0/4"), "ORVIX/2 0/4 family=dual mode=auto");
  EXPECT_EQ(hybridCarrierStatus("ORVIX/1+2 u1_muxes=4", 3 * 1048576 / 2, 0, "decisions=2"),
            "ORVIX/1+2 u1_muxes=4 protocol=hybrid mode=auto bulk=learned u1_rx_mib=1.5 "
            "u2_rx_mib=0.0 decisions=2");

  state.setOrvix2Fallback("");
  state.setCurrentMode("");
  state.setCurrentPlan(nullptr);
  state.setHybridBulkLearn(false);
  EXPECT_EQ(v1CarrierStatus({"1/4 degraded_3s (eof)", "none", false, true, 0}),
            "1/4 degraded_3s (eof) features=none v4_egress=down refused=0");
  EXPECT_EQ(v2CarrierStatus("ORVIX/2 0/4"), "ORVIX/2 0/4");
}

// A tunnel whose quality parts are the real report state.
class StatusTunnel : public engine::testing::TestTunnel {
 public:
  using TestTunnel::TestTunnel;
  int Carriers() const override { return carriers; }
  std::string ConnectStages() const override { return report.ConnectStages(); }
  std::string LastError() const override { return report.LastError(); }
  std::string Metrics() const override {
    if (!metricsOverride.empty()) return metricsOverride;
    metricsParts parts;
    parts.adapter = "ok";
    parts.connect = stages->snapshot();
    return encodeMetrics(parts);
  }

  tunnelReport report;
  connectStagesPtr stages = newConnectStages(4);
  int carriers = 8;
  std::string metricsOverride;
};

TEST(QualityExportTest, RunningEngineReportsItsTunnel) {
  engine::testing::TestProfiles profiles;
  auto wire = std::make_shared<engine::testing::FakeWire>();
  Journal journal(400);
  engine::EngineDeps deps;
  deps.journal = &journal;
  deps.superviseEvery = std::chrono::hours(1);
  deps.createAdapter = [&](const std::string& name, tolvan::tun::TunResult&) {
    return std::unique_ptr<tolvan::tun::Adapter>(
        std::make_unique<engine::testing::FakeAdapter>(name, wire));
  };
  std::shared_ptr<StatusTunnel> made;
  deps.startTunnel = [&](StartOperation&, const std::string&, const std::vector<uint8_t>&,
                         const std::string&, PacketWriter& writer, SocketProtector*) {
    made = std::make_shared<StatusTunnel>(writer);
    made->stages->profile();
    made->stages->carrierReady(0);
    made->report.setStages(made->stages);
    return Result<std::shared_ptr<Tunnel>>::Ok(made);
  };
  lifecycle::CoreHost host(
      [&](StartOperation& operation, const lifecycle::ownedPayload& payload,
          const std::string& features, bool forceV1) -> Result<lifecycle::EngineValue> {
        auto started = engine::startEngine(operation, payload.envelope, payload.seed, payload.roots,
                                           payload.adapter, features, forceV1, deps);
        if (started.error()) return Result<lifecycle::EngineValue>::Fail(started.error());
        return Result<lifecycle::EngineValue>::Ok(started.value());
      },
      journal);
  EXPECT_EQ(host.QualityMetrics(), R"({"live":false})");
  const std::string id = "fedcba9876543210fedcba9876543210";
  ASSERT_EQ(host.PrepareStart(id, "", false), "OK");
  ASSERT_TRUE(
      host.StartPrepared(id, {profiles.envelope(), engine::testing::kSeed, profiles.roots(), ""})
          .starts_with("OK "));

  Json reply = Json::parse(host.QualityMetrics());
  EXPECT_EQ(reply["live"], true);
  const Json metrics = Json::parse(reply["metrics"].get<std::string>());
  EXPECT_EQ(metrics["connect"]["carriers"].size(), 4u);
  const Json stages = Json::parse(reply["stages"].get<std::string>());
  EXPECT_GE(stages["profile_ms"], 0);
  EXPECT_EQ(stages["carriers"][1]["ready_ms"], -1);
  EXPECT_EQ(reply["link_drops"], 0);
  EXPECT_EQ(reply["carriers"], 8);
  EXPECT_FALSE(reply.contains("last_error"));

  // The caps: too many carriers, metrics over 65,536 bytes, an error cut
  // inside a character, still valid UTF-8 on the way out.
  made->carriers = 5000;
  made->metricsOverride = "\"" + std::string(quality::MaxMetricsChars - 2, 'm') + "\"";
  made->report.setLastError(std::string(158, 'e') + "\xc3\xa9\xc3\xa9");
  std::string text = host.QualityMetrics();
  EXPECT_TRUE(json::IsValidUtf8(text));
  reply = Json::parse(text);
  EXPECT_EQ(reply["carriers"], 1024);
  EXPECT_EQ(reply["metrics"].get<std::string>().size(), quality::MaxMetricsChars);
  EXPECT_EQ(reply["last_error"], std::string(158, 'e') + "\xc3\xa9");
  made->metricsOverride += " ";
  made->report.setLastError(std::string(159, 'e') + "\xc3\xa9");
  text = host.QualityMetrics();
  EXPECT_TRUE(json::IsValidUtf8(text));
  reply = Json::parse(text);
  EXPECT_FALSE(reply.contains("metrics"));
  EXPECT_TRUE(reply.contains("stages"));
  EXPECT_EQ(reply["last_error"], std::string(159, 'e') + "\xef\xbf\xbd");
  EXPECT_EQ(host.Status(), R"({"error":"","running":true})");

  EXPECT_EQ(host.StopOwned(id), "OK");
  EXPECT_EQ(host.QualityMetrics(), R"({"live":false})");
}

}  // namespace
}  // namespace orvix::tunnel
