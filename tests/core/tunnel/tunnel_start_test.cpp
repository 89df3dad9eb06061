/*
 * Runs whole tunnel starts from a signed test profile to a live tunnel, with the v1 carrier pool
 * replaced by a fake that records what it was asked for. A start goes through its one-use
 * operation, the seed, the profile and its features, and then the pool; the tests make single
 * steps fail and look at the error and at which contexts have ended. Others drive a running tunnel
 * through its carrier, egress tracker or blocked history. Some results live in process-wide state,
 * which a later start overwrites. The last test dials real loopback sockets to check how a carrier
 * socket is prepared.
 */
#include "core/tunnel/tunnel_start.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/crypto/crypto.h"
#include "core/journal/journal.h"
#include "core/tunnel/blocked_events.h"
#include "core/tunnel/device_seed.h"
#include "core/tunnel/features.h"
#include "core/tunnel/inspect_profile.h"
#include "core/tunnel/start_operation.h"
#include "tests/core/engine/engine_test_support.h"
#include "tests/core/tunnel/grant_test_support.h"
#include "tests/support/bound_socket.h"
#include "tests/support/loopback_only_child.h"
#include "tests/support/strand_loop.h"

namespace orvix::tunnel {
namespace {

using namespace std::chrono_literals;
using engine::testing::TestProfiles;
using protocol::Json;

// Accepts packets and drops them, for tests that look at the tunnel's state and not at its
// traffic.
class NullWriter : public PacketWriter {
 public:
  Error WritePacket(std::span<const std::uint8_t>) override { return Error(); }
  Error WritePackets(std::span<const std::uint8_t>) override { return Error(); }
};

// A carrier that ends when told to, or when closed.
class FakeCarrier : public tunnelCarrier {
 public:
  explicit FakeCarrier(std::function<void()> released) : released_(std::move(released)) {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  }
  // The pool's release callback runs when the last reference goes. The fixture holds one too, so a
  // tunnel letting go of its carrier is not enough to run it.
  ~FakeCarrier() override { released_(); }
  Result<ConnPtr> DialContext(const Context&, std::string_view, std::string_view) override {
    return Error::New("no flows here");
  }
  bool CanReconnect() const override { return reconnect_.load(); }
  // Ends the context but leaves the error and the reconnect verdict as they were, unlike end().
  // The count lets a test tell that the tunnel closed its carrier.
  Error Close() override {
    ++closes;
    cancel_();
    return Error();
  }
  Context Done() const override { return ctx_; }
  Error Err() const override {
    std::lock_guard lock(mu_);
    return err_;
  }
  int Count() const override { return 2; }
  // A fixed text with no link to the slots asked for; the tests compare it in full to see what the
  // tunnel appends.
  std::string Status() const override { return "1/4 degraded_3s (carrier 1 down: EOF)"; }

  // The error and the verdict are stored before the context is cancelled, because whoever wakes on
  // Done() may read both at once. Cancelling first could let the tunnel stop with an empty error.
  void end(Error error, bool reconnect) {
    {
      std::lock_guard lock(mu_);
      err_ = std::move(error);
    }
    reconnect_ = reconnect;
    cancel_();
  }
  std::atomic<int> closes{0};

 private:
  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  Error err_;
  std::atomic<bool> reconnect_{true};
  std::function<void()> released_;
};

// Waits for work on other threads, for about 2.5 seconds at most (500 sleeps of 5 ms). The
// condition is tried once more at the end, so it must bear being called repeatedly.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

// Holds what a start needs and what the fake pool saw of it. The pool fields describe the latest
// start only, so a test with two tunnels finds the second one's carrier and context here.
class TunnelStartTest : public ::testing::Test {
 protected:
  TunnelStartTest() {
    deps.makeV1Pool = [this](const Context& ctx, int slots, carrierDialer,
                             std::chrono::milliseconds timeout,
                             std::function<void()> released) -> Result<tunnelCarrierPtr> {
      poolCtx = ctx;
      poolSlots = slots;
      poolTimeout = timeout;
      // The hook runs in the middle of a start, before the pool's outcome is decided, so a test
      // can change shared state at that moment.
      if (duringPool) duringPool();
      if (poolError) {
        // On failure no carrier exists to take over the callback, so it has to be run here;
        // otherwise it passes to the fake, which runs it when destroyed.
        released();
        return poolError;
      }
      carrier = std::make_shared<FakeCarrier>(std::move(released));
      return tunnelCarrierPtr(carrier);
    };
  }
  void TearDown() override {
    // Tunnels are stopped while the writer and the dependencies they were started with still
    // exist, since the fixture's members are destroyed after TearDown. A tunnel that a test has
    // already stopped gets a second Stop.
    for (auto& t : tunnels) t->Stop();
  }
  Result<std::shared_ptr<Tunnel>> start(StartOperation& op, const std::string& envelope,
                                        std::vector<std::uint8_t> seed = {}) {
    // An empty seed stands for the profile's own device key, so the refusal of an empty seed
    // cannot be tested through this helper.
    if (seed.empty()) seed = profiles.deviceKey.seed();
    auto started = op.Start(envelope, seed, profiles.roots(), writer, nullptr, deps);
    if (started) tunnels.push_back(started.value());
    return started;
  }
  // Makes a new operation for each call, because one operation can start only one tunnel.
  Result<std::shared_ptr<Tunnel>> start(const std::string& features = "") {
    auto op = NewStartOperation();
    op->SetFeatures(features);
    return start(*op, profiles.envelope());
  }
  // A feature text with a grant of `features` signed by the profile's root.
  std::string grant(const std::vector<std::string>& features, const std::string& mode) const {
    return testing::signedFeatures(profiles.root, "root-1", TestProfiles::kDeviceId, features,
                                   Json{{"diagnostic_mode", mode}});
  }

  TestProfiles profiles;
  NullWriter writer;
  startDeps deps;
  std::shared_ptr<FakeCarrier> carrier;
  // When set, the fake pool fails with this error and makes no carrier.
  Error poolError;
  std::function<void()> duringPool;
  // A copy of the context the start gave its pool. It stays readable after a failed start, which
  // is how tests see that the start cleaned up.
  Context poolCtx;
  int poolSlots = 0;
  std::chrono::milliseconds poolTimeout{0};
  std::vector<std::shared_ptr<Tunnel>> tunnels;
};

TEST_F(TunnelStartTest, AStartOperationStartsOnceAndRefusesBadSeedsAndTickets) {
  auto op = NewStartOperation();
  // A ticket is 32 lower-case hex digits: one with capitals and ones of 31 and 33 characters are
  // refused. A refusal does not use up the operation's single place, so the good ticket after them
  // is still taken.
  EXPECT_FALSE(op->SetBlockedHistoryTicket("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(op->SetBlockedHistoryTicket(std::string(31, 'a')));
  EXPECT_FALSE(op->SetBlockedHistoryTicket(std::string(33, 'a')));
  EXPECT_TRUE(op->SetBlockedHistoryTicket("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(op->SetBlockedHistoryTicket("fedcba9876543210fedcba9876543210")) << "a second one";
  auto first = start(*op, profiles.envelope());
  ASSERT_TRUE(first) << first.error().message();
  auto again = start(*op, profiles.envelope());
  EXPECT_EQ(again.error().message(), "ORVIX start operation already used");
  EXPECT_TRUE(first.value()->Alive()) << "the first tunnel runs on";
  // The refused second start must leave the operation's context alone, although other failed
  // starts cancel it: here it belongs to the first tunnel, which is still running.
  EXPECT_FALSE(op->context().Done());

  auto cancelled = NewStartOperation();
  // Cancelling before the start makes the start fail as cancelled, and the operation takes no
  // ticket afterwards.
  cancelled->Cancel();
  EXPECT_EQ(start(*cancelled, profiles.envelope()).error(), ErrCanceled());
  EXPECT_FALSE(cancelled->SetBlockedHistoryTicket("0123456789abcdef0123456789abcdef"));

  for (const std::size_t size : {31u, 33u}) {
    auto op = NewStartOperation();
    // The seed is looked at before the profile.
    auto started = start(*op, "not an envelope", std::vector<uint8_t>(size, 7));
    EXPECT_EQ(started.error(), ErrLocalKeyUnavailable()) << size;
    EXPECT_TRUE(op->context().Done()) << "a failed start cancels its operation";
  }
}

TEST_F(TunnelStartTest, TheV1PoolGetsTheProfilesShapeAndTheTunnelReportsThroughIt) {
  struct Case {
    const char* name;
    std::string envelope;
    int slots;
  };
  // A free profile: its policy and the routing plan that sends its domains
  // direct.
  auto free = profiles.profile();
  free["profile_type"] = "free";
  free["free_session_id"] = "01234567-89ab-cdef-0123-456789abcdef";
  free["free_policy"] = {{"mandatory", true},           {"country_code", "DE"},
                         {"rules_version", "r1"},       {"domains", {"bank.example"}},
                         {"rate_kbps", 10000},          {"max_locations", 2},
                         {"selected_city_ids", {4, 7}}, {"default_exit_city_id", 7}};
  const std::string routing = Json{
      {"revision", 3},
      {"entry_service_id", "entry"},
      {"rules", {{{"domains", {"bank.example"}}, {"destination", "direct"}}}},
      {"others", "tunnel"}}.dump();
  // The profile carries the hash of the exact routing text, so the text is fixed first, then
  // hashed, and only then is the profile signed together with it.
  free["routing_sha256"] =
      protocol::LowerHex(protocol::Sha256(protocol::testing::bytesOf(routing)));
  const std::string freeEnvelope =
      protocol::testing::signEnvelope(profiles.root, "root-1", free.dump(), routing);
  for (const Case& c : {Case{"paid", profiles.envelope(), 4}, Case{"free", freeEnvelope, 1}}) {
    SCOPED_TRACE(c.name);
    auto op = NewStartOperation();
    auto started = start(*op, c.envelope);
    ASSERT_TRUE(started) << started.error().message();
    // The profile type decides the pool's size: four slots for the paid profile, one for the free
    // one.
    EXPECT_EQ(poolSlots, c.slots);
    EXPECT_EQ(poolTimeout, 30s);
    auto tunnel = started.value();
    EXPECT_TRUE(tunnel->Alive());
    // This comes from the fake's Count(), which is 2 whatever the slots, and so shows that the
    // tunnel asks its carrier.
    EXPECT_EQ(tunnel->Carriers(), 2);
    EXPECT_EQ(tunnel->CarrierStatus(), "1/4 degraded_3s (carrier 1 down: EOF)");
    EXPECT_EQ(tunnel->ProtocolName(), "ORVIX/1");
    auto stages = Json::parse(tunnel->ConnectStages());
    EXPECT_GE(stages["profile_ms"].get<int>(), 0) << stages.dump();
    EXPECT_GE(stages["connected_ms"].get<int>(), 0) << stages.dump();
    // The stages list one entry per slot asked for, not per carrier that the pool counts.
    EXPECT_EQ(stages["carriers"].size(), std::size_t(c.slots)) << stages.dump();
  }
  // The state belongs to the process and not to a tunnel; a start without features leaves both
  // texts empty.
  EXPECT_EQ(startState::Process().featureError(), "");
  EXPECT_EQ(startState::Process().currentMode(), "");
}

TEST_F(TunnelStartTest, TheCarrierStatusEndsWithTheFamilyTheEgressTrackerHoldsDown) {
  auto started = start();
  ASSERT_TRUE(started) << started.error().message();
  auto tunnel = std::dynamic_pointer_cast<StackTunnel>(started.value());
  ASSERT_TRUE(tunnel);
  egressTracker& egress = tunnel->egress();
  // The first argument picks the family, true for IPv6, and the second says whether the attempt
  // worked. One IPv4 success followed by three IPv6 failures puts IPv6 down.
  egress.observe(false, true);
  for (int i = 0; i < 3; ++i) egress.observe(true, false);
  // Each refusal is counted while the family is down, so these two calls give refused=2 in the
  // status.
  EXPECT_TRUE(egress.refuse(true));
  EXPECT_TRUE(egress.refuse(true));
  EXPECT_EQ(tunnel->CarrierStatus(),
            "1/4 degraded_3s (carrier 1 down: EOF) v6_egress=down refused=2");
  // A single IPv6 success lifts the verdict, and the whole suffix leaves the status, count
  // included.
  egress.observe(true, true);
  EXPECT_EQ(tunnel->CarrierStatus(), "1/4 degraded_3s (carrier 1 down: EOF)");
}

TEST_F(TunnelStartTest, TheCarriersEndStopsTheTunnelWithItsErrorAndVerdict) {
  auto started = start();
  ASSERT_TRUE(started);
  auto tunnel = std::dynamic_pointer_cast<StackTunnel>(started.value());
  ASSERT_TRUE(tunnel);
  EXPECT_TRUE(tunnel->CanReconnect());
  carrier->end(Error::New("orvix error 6: ORVIX access revoked"), false);
  // The tunnel notices the carrier's end on its own time, so the test waits before it reads the
  // error and the verdict.
  ASSERT_TRUE(eventually([&] { return !tunnel->Alive(); }));
  EXPECT_EQ(tunnel->LastError(), "orvix error 6: ORVIX access revoked");
  EXPECT_FALSE(tunnel->CanReconnect());
  EXPECT_TRUE(eventually([&] { return poolCtx.Done(); })) << "the tunnel context ends";

  // A host stop closes the carrier, which ends the tunnel context too.
  auto second = start();
  ASSERT_TRUE(second);
  second.value()->Stop();
  // The second start replaced the fixture's carrier, so this counts closes of the second tunnel's
  // carrier alone. The host's stop closes it exactly once.
  EXPECT_EQ(carrier->closes.load(), 1);
  EXPECT_TRUE(eventually([&] { return poolCtx.Done(); }));
}

// The v2 carriers dial the test profile's node for real. They do it in a
// namespace of their own, where the node's address sits on loopback behind a
// filter that drops every packet to it: a node that never answers, and
// nothing sent beyond this machine.
TEST_F(TunnelStartTest, GrantsChooseWhatTheStatusShowsAndABadGrantIsNoFailure) {
  // Outside the child the test only reports how the child's run went; the cases below run inside
  // it, after the commands have set up the network.
  if (!tolvan::test::inLoopbackOnlyChild())
    return tolvan::test::runInLoopbackOnlyChild(
        "ip addr add 192.0.2.7/32 dev lo && nft add table ip silent && "
        "nft add chain ip silent in '{ type filter hook input priority 0; }' && "
        "nft add rule ip silent in ip daddr 192.0.2.7 drop");
  struct Case {
    std::string features;
    std::string fallback, mode, featureError;
    bool pipelined;
  };
  // The cases share one process, so they also show that a start clears what the last one left: the
  // second leaves mode u2 and a fallback text, and the third must find both empty.
  const Case cases[] = {
      {grant({"v2", "u2_hybrid"}, "u1"), "ORVIX/2 switched off in diagnostics", "u1", "", false},
      // The test profile's node never answers v2: the v1 pool is ready
      // first once the head start is over.
      {grant({"v2", "u2_hybrid"}, "u2"), "ORVIX/1 was ready first", "u2", "", false},
      {grant({"v1_ssh_pipelined_auth"}, "auto"), "", "", "", true},
      {R"({"schema_version":1,"key_id":"nobody","payload":"e30=","signature":"AA=="})", "", "",
       "ORVIX feature grant signed by an unknown key", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.features);
    auto started = start(c.features);
    ASSERT_TRUE(started) << started.error().message();
    const startState& state = startState::Process();
    EXPECT_EQ(state.orvix2Fallback(), c.fallback);
    EXPECT_EQ(state.currentMode(), c.mode);
    EXPECT_EQ(state.featureError(), c.featureError);
    EXPECT_EQ(state.pipelinedAuthRequested(), c.pipelined);
    // The name carries the reason whenever v2 was wanted but not used, as in "ORVIX/1 (ORVIX/1 was
    // ready first)". Without a reason it is plain ORVIX/1, also for the grant with the unknown
    // key.
    EXPECT_EQ(started.value()->ProtocolName(),
              c.fallback.empty() ? "ORVIX/1" : "ORVIX/1 (" + c.fallback + ")");
  }
}

TEST_F(TunnelStartTest, AHybridGrantStartsTheHybridPoolInTheLearnedModeWithTheSaver) {
  // The journal is shared by the process, so old lines go first; otherwise the search below could
  // find an earlier start's policy line.
  Journal::Process().Clear();
  const std::string features =
      testing::signedFeatures(profiles.root, "root-1", TestProfiles::kDeviceId,
                              {"v2", "u2_hybrid", "u2_bulk_learn"},
                              Json{{"diagnostic_mode", "auto"}, {"battery_saver", true}});
  auto started = start(features);
  ASSERT_TRUE(started) << started.error().message();
  auto tunnel = std::dynamic_pointer_cast<StackTunnel>(started.value());
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->ProtocolName(), "ORVIX/1+2");
  // A network never seen: v1 alone, and nothing to probe yet.
  const std::string journal = Journal::Process().Text();
  const auto at = journal.find("hybrid policy: key=");
  ASSERT_NE(at, std::string::npos) << journal;
  // The searched text is 19 characters long, and the 16 after it are the network's key. The status
  // shows only the first eight of them, after net=.
  const std::string key = journal.substr(at + 19, 16);
  EXPECT_NE(journal.find("hybrid policy: key=" + key + " start mode=u1_only probe=false"),
            std::string::npos);
  const std::string status = tunnel->CarrierStatus();
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // check. What lies between this prefix and the saver's part at the end is not compared.
  EXPECT_EQ(status.rfind("ORVIX/1+2 u1_muxes=2 u2_carriers=0 u1_opens=0 u2_opens=0 fallback=0 "
                         "protocol=hybrid mode=auto bulk=learned u1_rx_mib=0.0 u2_rx_mib=0.0 net=" +
                             key.substr(0, 8) + " policy=u1_only learn_n=0",
                         0),
            0u)
      << status;
  EXPECT_TRUE(status.ends_with(" saver=on parked=0 parks=0 unparks=0 lifts=0")) << status;
  ASSERT_TRUE(tunnel->saver());
  EXPECT_NE(tunnel->Metrics().find("\"battery_saver\":{\"on\":true,\"parked\":false"),
            std::string::npos);
  // Without the option no saver runs.
  auto plain = start(grant({"v2", "u2_hybrid"}, "auto"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(std::dynamic_pointer_cast<StackTunnel>(plain.value())->saver());
}

TEST_F(TunnelStartTest, APoolThatComesUpEmptyFailsTheStartAndEndsItsContext) {
  poolError = Error::New("ORVIX carrier unavailable");
  auto op = NewStartOperation();
  // The pool's error reaches the caller unchanged, and both the pool's context and the operation's
  // must have ended by the time the start returns.
  EXPECT_EQ(start(*op, profiles.envelope()).error().message(), "ORVIX carrier unavailable");
  EXPECT_TRUE(poolCtx.Done());
  EXPECT_TRUE(op->context().Done());
}

// Hashes the decoded payload bytes, not their base64 text. A snapshot is asked for with this hash
// and the ticket together. The envelope must be well formed, as nothing here handles a failed
// decode.
std::string payloadSHA(const std::string& envelope) {
  auto payload = protocol::DecodeBase64Strict(Json::parse(envelope)["payload"].get<std::string>());
  return protocol::LowerHex(protocol::Sha256(payload.value()));
}

TEST_F(TunnelStartTest, TheBlockedHistorySnapshotServesOnlyTheRunningStartsOwner) {
  const std::string ticket = "0123456789abcdef0123456789abcdef";
  const std::string envelope = profiles.envelope();
  const std::string sha = payloadSHA(envelope);
  auto op = NewStartOperation();
  ASSERT_TRUE(op->SetBlockedHistoryTicket(ticket));
  // A ticket alone opens nothing: until the operation has started a tunnel, even the right pair
  // gets the unsupported answer.
  EXPECT_EQ(op->BlockedHistorySnapshot(ticket, sha), kBlockedHistoryUnsupported) << "unused";
  auto first = start(*op, envelope);
  ASSERT_TRUE(first) << first.error().message();

  const auto snapshot = Json::parse(op->BlockedHistorySnapshot(ticket, sha));
  EXPECT_EQ(snapshot["supported"], true);
  EXPECT_EQ(snapshot["profile_scope"].get<std::string>().size(), 64u);
  EXPECT_EQ(snapshot["events"], Json::array());
  const std::string generation = snapshot["generation"];
  EXPECT_EQ(generation.size(), 32u);
  EXPECT_EQ(BlockedEvents(), "[]") << "live and empty";

  std::string upper = ticket;
  upper[10] = 'A';
  // Each pair has just one wrong part: a capital in the ticket, another ticket, another hash, and
  // a hash one character short. All get the same answer, so the caller cannot tell which part was
  // wrong.
  for (const auto& [t, h] :
       std::vector<std::pair<std::string, std::string>>{{upper, sha},
                                                        {"fedcba9876543210fedcba9876543210", sha},
                                                        {ticket, std::string(64, 'a')},
                                                        {ticket, sha.substr(1)}}) {
    EXPECT_EQ(op->BlockedHistorySnapshot(t, h), kBlockedHistoryUnsupported) << t << " " << h;
  }

  // A restart of the same profile: a new generation, and the first start's
  // lease is no longer the current one.
  auto restart = NewStartOperation();
  ASSERT_TRUE(restart->SetBlockedHistoryTicket(ticket));
  // The first tunnel is not stopped here; the newer start alone takes the lease away from it. The
  // scope stays, as it follows the profile, while the generation changes with each start.
  auto second = start(*restart, envelope);
  ASSERT_TRUE(second) << second.error().message();
  const auto again = Json::parse(restart->BlockedHistorySnapshot(ticket, sha));
  EXPECT_EQ(again["profile_scope"], snapshot["profile_scope"]);
  EXPECT_NE(again["generation"], generation);
  EXPECT_EQ(op->BlockedHistorySnapshot(ticket, sha), kBlockedHistoryUnsupported);

  second.value()->Stop();
  // Stopping the tunnel ends its lease, so the operation that was served a moment ago is now
  // refused too.
  EXPECT_EQ(restart->BlockedHistorySnapshot(ticket, sha), kBlockedHistoryUnsupported);
  EXPECT_EQ(BlockedEvents(), "[]");
}

TEST_F(TunnelStartTest, BlocksOfThePlanReachTheHistoryAndARestartKeepsThemUnderANewGeneration) {
  const std::string ticket = "0123456789abcdef0123456789abcdef";
  auto p = profiles.profile();
  const std::string routing = Json{
      {"revision", 1},
      {"entry_service_id", "entry"},
      {"rules", {{{"domains", {"blocked.example"}}, {"destination", "block"}}}},
      {"others", "tunnel"}}.dump();
  p["routing_sha256"] = protocol::LowerHex(protocol::Sha256(protocol::testing::bytesOf(routing)));
  const std::string envelope =
      protocol::testing::signEnvelope(profiles.root, "root-1", p.dump(), routing);
  // Each run needs a new operation, but the same ticket may be set on each. The operation is
  // returned with the tunnel because the snapshot is asked of it.
  auto startWith = [&] {
    auto op = NewStartOperation();
    EXPECT_TRUE(op->SetBlockedHistoryTicket(ticket));
    auto started = start(*op, envelope);
    EXPECT_TRUE(started) << started.error().message();
    return std::pair{op, std::dynamic_pointer_cast<StackTunnel>(started.value())};
  };
  auto [op, tunnel] = startWith();
  ASSERT_TRUE(tunnel);
  // The rule names blocked.example and covers the host below it. The dial comes back as a refused
  // connection, and the event keeps both the host that was asked for and the rule that matched.
  auto dialed = tunnel->dialFlow(Context::Background(), false, "tcp", "www.blocked.example:443");
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().code(), Code::ConnectionRefused) << dialed.error().message();
  const auto before = Json::parse(op->BlockedHistorySnapshot(ticket, payloadSHA(envelope)));
  ASSERT_EQ(before["events"].size(), 1u) << before.dump();
  EXPECT_EQ(before["events"][0]["host"], "www.blocked.example");
  EXPECT_EQ(before["events"][0]["rule"], "blocked.example");
  EXPECT_EQ(before["events"][0]["port"], 443);
  EXPECT_EQ(before["events"][0]["page"], false);

  tunnel->Stop();
  EXPECT_EQ(BlockedEvents(), "[]") << "no live lease between the runs";
  auto [again, restarted] = startWith();
  ASSERT_TRUE(restarted);
  const auto after = Json::parse(again->BlockedHistorySnapshot(ticket, payloadSHA(envelope)));
  // The events outlive the tunnel that recorded them: hidden while nothing runs, they return with
  // the next start of the same profile.
  EXPECT_EQ(after["events"], before["events"]);
  EXPECT_EQ(after["profile_scope"], before["profile_scope"]);
  EXPECT_NE(after["generation"], before["generation"]);
  EXPECT_EQ(Json::parse(BlockedEvents()), before["events"]);
}

// A protector that knows the local network's DNS facts.
class LocalNetworkProtector : public SocketProtector, public LocalNetwork {
 public:
  bool Protect(int, const sockaddr&) override { return true; }
  std::string LocalDNSServers() override { return "192.168.1.1"; }
  std::string LocalDNSSuffixes() override { return "home.example"; }
  bool LocalNetworkUp() override { return true; }
};

TEST_F(TunnelStartTest, AGrantsLocalDNSOverridesAreCheckedBeforeAnyCarrierOpens) {
  LocalNetworkProtector protector;
  struct Case {
    const char* name;
    std::string features;
    std::string error;  // empty: the start succeeds
  };
  // A domain of one label, "single", is refused, while "corp.example" is accepted with the same
  // resolver.
  const Case cases[] = {
      {"invalid domain", R"({"local_dns":[{"domain":"single","resolvers":["10.0.0.53"]}]})",
       "invalid local DNS domain"},
      {"valid", R"({"local_dns":[{"domain":"corp.example","resolvers":["10.0.0.53"]}]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that a zero afterwards proves this start never reached the pool.
    poolSlots = 0;
    auto op = NewStartOperation();
    op->SetFeatures(c.features);
    // Calls the operation directly because the fixture's helper passes no protector, and adds the
    // tunnel to the list by hand so that TearDown stops it.
    auto started = op->Start(profiles.envelope(), profiles.deviceKey.seed(), profiles.roots(),
                             writer, &protector, deps);
    if (c.error.empty()) {
      ASSERT_TRUE(started) << started.error().message();
      tunnels.push_back(started.value());
      EXPECT_EQ(poolSlots, 4);
      EXPECT_TRUE(started.value()->Alive());
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message(), c.error);
      EXPECT_EQ(poolSlots, 0) << "no carrier was asked for";
      EXPECT_TRUE(op->context().Done());
    }
  }
}

TEST_F(TunnelStartTest, AStartOvertakenByANewerPrepareFailsAsSupersededAndEnds) {
  // Prepares the same profile's history again while the start is waiting for its pool. The start
  // then finds that its own preparation is no longer the newest, and must give up although the
  // pool came up.
  duringPool = [this] {
    auto verified = verify(profiles.envelope(), profiles.roots());
    ASSERT_TRUE(verified.ok());
    ASSERT_TRUE(splitBlockedHistory().prepare(verified.value()).ok());
  };
  auto op = NewStartOperation();
  auto started = start(*op, profiles.envelope());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "ORVIX blocked history start superseded");
  ASSERT_TRUE(carrier);
  // The fake is made after the hook has run, so the failing start already owns a carrier and has
  // to close it. More than one close is allowed.
  EXPECT_GE(carrier->closes.load(), 1);
  EXPECT_TRUE(poolCtx.Done());
  EXPECT_TRUE(op->context().Done());
}

// A listener on the loopback address that accepts one connection.
class Listener {
 public:
  // Port 0 lets the system choose a free port, which is written to port_ for address(). No accept
  // call is needed: the kernel completes the handshake for a listening socket.
  Listener() {
    fd_ = tolvan::test::boundSocket(SOCK_STREAM, tolvan::test::loopbackAt(0), &port_, 4);
  }
  ~Listener() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Records what each socket looks like when it is handed over.
class RecordingProtector : public SocketProtector {
 public:
  explicit RecordingProtector(bool allow) : allow_(allow) {}
  bool Protect(int socket, const sockaddr&) override {
    // Both start at values other than the expected 1 and 0, so a failed getsockopt cannot pass for
    // a good reading.
    int keepAlive = 0, userTimeout = -1;
    socklen_t len = sizeof keepAlive;
    ::getsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &len);
    len = sizeof userTimeout;
    ::getsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, &len);
    seen.push_back({keepAlive, userTimeout});
    return allow_;
  }
  std::vector<std::pair<int, int>> seen;

 private:
  const bool allow_;
};

// Takes the dialler and the address by value, so the coroutine's frame owns them for as long as
// the dial is suspended.
asio::awaitable<Result<protocol::tcp::socket>> dialOnce(protocol::SSHDialFunc dial,
                                                        std::string address) {
  co_return co_await dial(Context::Background(), std::move(address));
}

TEST(CarrierDialerTest, EachSocketIsKeptAliveAndBoundBeforeItIsTunedAndConnects) {
  Listener listener;
  for (const bool allow : {true, false}) {
    SCOPED_TRACE(allow);
    RecordingProtector protector(allow);
    tolvan::test::StrandLoop loop;
    auto dialled = loop.run(dialOnce(newCarrierDialer(&protector), listener.address()));
    ASSERT_EQ(protector.seen.size(), 1u);
    // A user timeout of 0 is the system's default, so the protector was called before the tuning
    // checked below.
    EXPECT_EQ(protector.seen[0], std::make_pair(1, 0)) << "keep-alive on, not yet tuned";
    if (!allow) {
      // A refusal ends the dial with this error and no socket is handed back, so there is nothing
      // further to read.
      EXPECT_EQ(dialled.error().message(), "ORVIX carrier socket protection failed");
      continue;
    }
    ASSERT_TRUE(dialled) << dialled.error().message();
    const int fd = dialled.value().native_handle();
    int value = 0;
    socklen_t len = sizeof value;
    ::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, &len);
    // The user timeout is in milliseconds, so this is 30 seconds; the keep-alive idle time below
    // is in seconds.
    EXPECT_EQ(value, 30000);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &value, &len);
    EXPECT_EQ(value, 15);
  }
}

}  // namespace
}  // namespace orvix::tunnel
