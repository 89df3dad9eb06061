// The core host over the real engine start: owned starts, state, status,
// renewal and stop as the exports see them.

#include <gtest/gtest.h>

#include "core/lifecycle/core_host.h"
#include "tests/core/engine/engine_test_support.h"

namespace orvix::engine {
namespace {

using testing::FakeAdapter;
using testing::FakeWire;
using testing::TestTunnel;

// One owned start goes through prepare, start, renewal and stop under a single id. Only the
// adapter and the tunnel are fakes, so the exact reply strings are those of the host over the real
// startEngine.
TEST(EngineHostTest, OwnedStartRunsTheEngineUntilStopped) {
  testing::TestProfiles profiles;
  auto wire = std::make_shared<FakeWire>();
  Journal journal(400);
  EngineDeps deps;
  deps.journal = &journal;
  deps.superviseEvery = std::chrono::hours(1);
  deps.createAdapter = [&](const std::string& name, tolvan::tun::TunResult&) {
    return std::unique_ptr<tolvan::tun::Adapter>(std::make_unique<FakeAdapter>(name, wire));
  };
  std::shared_ptr<TestTunnel> made;
  deps.startTunnel = [&](tunnel::StartOperation& operation, const std::string&,
                         const std::vector<uint8_t>&, const std::string&,
                         tunnel::PacketWriter& writer, tunnel::SocketProtector*) {
    // This callback gets no features argument, so the text given to PrepareStart has to arrive on
    // the operation.
    EXPECT_EQ(operation.Features(), "grant");
    made = std::make_shared<TestTunnel>(writer);
    return Result<std::shared_ptr<tunnel::Tunnel>>::Ok(made);
  };
  // The start callback captures deps and profiles by reference; both are declared ahead of host
  // and so outlive it.
  lifecycle::CoreHost host(
      [&](tunnel::StartOperation& operation, const lifecycle::ownedPayload& payload,
          const std::string& features, bool forceV1) -> Result<lifecycle::EngineValue> {
        auto started = startEngine(operation, payload.envelope, payload.seed, payload.roots,
                                   payload.adapter, features, forceV1, deps);
        if (started.error()) {
          return Result<lifecycle::EngineValue>::Fail(started.error());
        }
        return Result<lifecycle::EngineValue>::Ok(started.value());
      },
      journal);

  const std::string id = "0123456789abcdef0123456789abcdef";
  ASSERT_EQ(host.PrepareStart(id, "grant", false), "OK");
  // The reply is OK followed by the settings text, the same text that Settings().Describe() gives
  // for this profile.
  EXPECT_EQ(host.StartPrepared(id, {profiles.envelope(), testing::kSeed, profiles.roots(), ""}),
            "OK carriers=192.0.2.7,2001:db8::1 tunnel6=2001:db8:203::2 mtu=1280 "
            "dns=10.203.0.1 luid=7");
  EXPECT_EQ(host.State(), 2);
  EXPECT_EQ(host.Status(), R"({"error":"","running":true})");

  // Only the endpoint host differs from the running profile, and that alone has the renewal
  // refused. The unchanged envelope is then accepted under the same id, so a refusal does not end
  // the owned start.
  auto moved = profiles.profile();
  moved["endpoint"]["host"] = "192.0.2.99";
  EXPECT_EQ(host.RenewOwned(id, profiles.envelope(moved), profiles.roots(), "grant", false),
            "ERR orvix: renewed profile does not match the running tunnel");
  EXPECT_EQ(host.RenewOwned(id, profiles.envelope(), profiles.roots(), "grant", false), "OK");

  EXPECT_EQ(host.StopOwned(id), "OK");
  EXPECT_EQ(host.State(), 0);
  // The one StopOwned stops the tunnel once and closes the adapter's wire as well.
  EXPECT_EQ(made->stops, 1);
  EXPECT_TRUE(wire->closed);
  EXPECT_NE(journal.Text().find("carrier ready, protocol ORVIX/1"), std::string::npos);
}

}  // namespace
}  // namespace orvix::engine
