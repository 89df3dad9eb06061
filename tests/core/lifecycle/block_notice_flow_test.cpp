// The block notice through the host: a reservation with a configuration,
// a real tunnel start with its blocked history, the caller's requests, the
// engine's restarts and the stop.

#include <gtest/gtest.h>

#include "core/lifecycle/block_notice.h"
#include "core/lifecycle/core_host.h"
#include "core/tunnel/tunnel_start.h"
#include "tests/core/engine/engine_test_support.h"
#include "tests/core/lifecycle/test_engine.h"

namespace orvix::lifecycle {
namespace {

using engine::testing::TestProfiles;
using Doc = nlohmann::json;

// Takes whatever the tunnel writes and reports success (an empty Error), so a real tunnel start
// needs no network device.
class NoticeNullWriter : public tunnel::PacketWriter {
 public:
  Error WritePacket(std::span<const std::uint8_t>) override { return Error(); }
  Error WritePackets(std::span<const std::uint8_t>) override { return Error(); }
};

// A carrier that carries nothing and ends when closed.
class IdleCarrier : public tunnel::tunnelCarrier {
 public:
  // Closing and releasing are separate events: Close only cancels ctx_, which Done hands out,
  // while `released` runs when the last shared pointer to the carrier goes.
  explicit IdleCarrier(std::function<void()> released) : released_(std::move(released)) {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  }
  // The callback is called unchecked, so it must hold a function: an empty std::function would
  // throw here, and an exception leaving a destructor ends the process.
  ~IdleCarrier() override { released_(); }
  Result<tunnel::ConnPtr> DialContext(const Context&, std::string_view, std::string_view) override {
    return Error::New("no flows here");
  }
  bool CanReconnect() const override { return true; }
  Error Close() override {
    cancel_();
    return Error();
  }
  Context Done() const override { return ctx_; }
  Error Err() const override { return Error(); }
  int Count() const override { return 1; }
  std::string Status() const override { return ""; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::function<void()> released_;
};

// The engine of one real tunnel start.
class TunnelEngine : public testing::TestEngine {
 public:
  explicit TunnelEngine(std::shared_ptr<tunnel::Tunnel> t) : tunnel(std::move(t)) {}
  // The tunnel stops before the base class records the stop, so a counted stop means that the
  // tunnel's Stop has returned.
  void Stop() override {
    tunnel->Stop();
    TestEngine::Stop();
  }
  std::shared_ptr<tunnel::Tunnel> tunnel;
};

// The same three values go into the configuration and into each request. A request that differs in
// one of them, such as the nonce, is not taken for the owner's.
const std::string kOwner(64, 'a'), kAuth(64, 'b'), kNonce = "0123456789abcdef0123456789abcdef";

class BlockNoticeFlowTest : public ::testing::Test {
 protected:
  // Only the pool factory is replaced; the rest of the start is real. The release callback must
  // travel on into the carrier, which calls it at its end.
  BlockNoticeFlowTest() {
    deps.makeV1Pool = [](const Context&, int, tunnel::carrierDialer, std::chrono::milliseconds,
                         std::function<void()> released) -> Result<tunnel::tunnelCarrierPtr> {
      return tunnel::tunnelCarrierPtr(std::make_shared<IdleCarrier>(std::move(released)));
    };
  }
  // The fixture starts these tunnels itself, outside the host's starter, so it also stops them.
  // This body runs before any member is destroyed, so the writer they were given is still alive.
  ~BlockNoticeFlowTest() override {
    for (auto& t : restarts) t->Stop();
  }

  // The host's starter. It keeps the engine in the fixture as well, because the tests need its
  // restart binder; after a failed start `engine` stays as it was.
  Result<EngineValue> startTunnel(tunnel::StartOperation& op, const std::string& envelope) {
    auto started =
        op.Start(envelope, profiles.deviceKey.seed(), profiles.roots(), writer, nullptr, deps);
    if (!started) return started.error();
    auto made = std::make_shared<TunnelEngine>(started.value());
    engine = made;
    return EngineValue(made);
  }
  // The envelope must be one that noticeEnvelope accepts, since the result is dereferenced without
  // a check.
  std::string payloadSHA(const std::string& envelope) const {
    return noticeEnvelope(envelope)->payloadSha256;
  }
  // Exactly the eleven members the decoder asks for. The hash is taken from the envelope, which
  // ties the configuration to that one profile. The service id is 2^63-1 and is sent as a string,
  // because a JSON number of that size loses digits in readers that use doubles.
  Doc configuration(const std::string& envelope) const {
    return {{"schema_version", 1},     {"owner_epoch", kOwner},
            {"auth_binding", kAuth},   {"payload_sha256", payloadSHA(envelope)},
            {"command_nonce", kNonce}, {"service_id", "9223372036854775807"},
            {"title", "Blocked"},      {"body", "A site was blocked.\nSee the list."},
            {"action_title", "Open"},  {"enabled", true},
            {"permission", "unknown"}};
  }
  std::string request(const std::string& method, const Doc& extra = Doc::object()) const {
    Doc r = {{"orvix_request", method},
             {"owner_epoch", kOwner},
             {"command_nonce", kNonce},
             {"auth_binding", kAuth}};
    // Members of `extra` are added, or replace those of the same name: a configure request ends up
    // with the four fixed members and `configuration`.
    r.update(extra);
    return r.dump();
  }
  Doc snapshot(const std::string& id) {
    const std::string reply = host.BlockNotice(id, request("block_notice_snapshot"));
    return Doc::parse(reply);
  }
  // What the engine's supervisor does for a restart with `envelope`.
  void restart(const std::string& envelope) {
    auto binder = engine->restartBinder();
    // An ASSERT leaves only this helper, not the test that called it; the test goes on with its
    // next line.
    ASSERT_TRUE(binder);
    auto op = tunnel::NewStartOperation();
    // The order matters: the binder sees the operation and its envelope before the start, so that
    // it can keep or retire the notice, and hears of success only once a tunnel exists.
    binder->PrepareRestart(*op, envelope);
    auto started =
        op->Start(envelope, profiles.deviceKey.seed(), profiles.roots(), writer, nullptr, deps);
    ASSERT_TRUE(started) << started.error().message();
    restarts.push_back(started.value());
    binder->RestartStarted(*op);
  }
  ownedPayload payload(const std::string& envelope) {
    return {envelope, protocol::EncodeBase64(profiles.deviceKey.seed()), profiles.roots(), ""};
  }

  TestProfiles profiles;
  NoticeNullWriter writer;
  tunnel::startDeps deps;
  std::shared_ptr<TunnelEngine> engine;
  std::vector<std::shared_ptr<tunnel::Tunnel>> restarts;
  Journal journal{400};
  // Declared last, so it is destroyed first, while the journal it was given and the members its
  // starter reaches through `this` still exist. The starter ignores the features and the force
  // flag.
  CoreHost host{[this](tunnel::StartOperation& op, const ownedPayload& p, const std::string&,
                       bool) { return startTunnel(op, p.envelope); },
                journal};
};

// Ids are 32 lower-case hex digits; the host refuses any other form.
const std::string kIdA = "000000000000000000000000000000a1";
const std::string kIdB = "000000000000000000000000000000b2";

// Follows one notice through its whole life: reserved, published by the start, read, changed,
// carried over a restart, retired. The tunnel outlives the notice and is stopped last.
TEST_F(BlockNoticeFlowTest, TheOwnerReadsChangesAndRetiresTheNoticeOfItsRunningStart) {
  const std::string envelope = profiles.envelope();
  ASSERT_EQ(host.PrepareStartWithBlockNotice(kIdA, "", false, configuration(envelope).dump()),
            "OK");
  EXPECT_EQ(host.BlockNotice(kIdA, request("block_notice_snapshot")), kBlockNoticeDefaultReply)
      << "not connected yet";
  // Only the first two characters are compared, as a successful reply goes on with the tunnel's
  // details.
  ASSERT_EQ(host.StartPrepared(kIdA, payload(envelope)).substr(0, 2), "OK");

  const Doc first = snapshot(kIdA);
  // nlohmann::json keeps object members sorted by name, so this sorted list must match exactly; a
  // missing member fails the test just as an additional one does.
  const std::vector<std::string> keys = {"applied_payload_sha256",
                                         "auth_binding",
                                         "command_nonce",
                                         "events",
                                         "generation",
                                         "history_generation",
                                         "native_generation",
                                         "native_notice_producer",
                                         "owner_epoch",
                                         "owner_start_history_generation",
                                         "owner_start_profile_scope",
                                         "payload_sha256",
                                         "profile_scope",
                                         "schema_version",
                                         "service_id",
                                         "supported"};
  std::vector<std::string> got;
  for (const auto& [k, v] : first.items()) got.push_back(k);
  EXPECT_EQ(got, keys);
  EXPECT_EQ(first["supported"], true);
  EXPECT_EQ(first["native_notice_producer"], false);
  EXPECT_EQ(first["applied_payload_sha256"], payloadSHA(envelope));
  EXPECT_EQ(first["service_id"], "9223372036854775807");
  EXPECT_EQ(first["events"], Doc::array());
  // Before any restart the current generation and the one of the owner's start are the same. They
  // part at the first restart, which is checked below.
  EXPECT_EQ(first["generation"], first["history_generation"]);
  EXPECT_EQ(first["owner_start_history_generation"], first["generation"]);
  EXPECT_EQ(first["owner_start_profile_scope"], first["profile_scope"]);
  const std::uint64_t published = first["native_generation"];

  // Requests that are not the owner's, or not well formed, get the default.
  Doc otherNonce = Doc::parse(request("block_notice_snapshot"));
  // Well formed but not the reserved nonce, so the refusal comes from the comparison and not from
  // the form.
  otherNonce["command_nonce"] = "fedcba9876543210fedcba9876543210";
  auto otherService = configuration(envelope);
  // "7" is a valid service id; the configuration is refused because a running notice can't move to
  // another service.
  otherService["service_id"] = "7";
  for (const auto& [what, text] : std::vector<std::pair<std::string, std::string>>{
           {"another nonce", otherNonce.dump()},
           {"unknown method", request("block_notice_open")},
           {"not JSON", "{"},
           {"configure without a configuration", request("block_notice_configure")},
           {"configure for another service",
            request("block_notice_configure", {{"configuration", otherService}})},
       }) {
    EXPECT_EQ(host.BlockNotice(kIdA, text), kBlockNoticeDefaultReply) << what;
  }
  // kIdB was never reserved, so even the right owner, nonce and binding don't help.
  EXPECT_EQ(host.BlockNotice(kIdB, request("block_notice_snapshot")), kBlockNoticeDefaultReply);

  // The texts may change while the notice runs; the service id and the payload hash stay as
  // reserved.
  auto retitled = configuration(envelope);
  retitled["title"] = "Blocked here";
  EXPECT_EQ(
      host.BlockNotice(kIdA, request("block_notice_configure", {{"configuration", retitled}})),
      R"({"accepted":true})");

  // A restart with the same routing keeps the notice, one generation on.
  restart(envelope);
  const Doc after = snapshot(kIdA);
  ASSERT_EQ(after["supported"], true);
  // The native generation counts up by one, and the history generation is a new one. The owner's
  // start values stay at those of the first start, so a reader can tell a restart from a new
  // start.
  EXPECT_EQ(after["native_generation"], published + 1);
  EXPECT_NE(after["generation"], first["generation"]);
  EXPECT_EQ(after["owner_start_history_generation"], first["generation"]);
  EXPECT_EQ(after["profile_scope"], first["profile_scope"]);

  // Retiring ends the notice but not the tunnel: the snapshot already gets the default reply while
  // the operation can still be stopped with OK.
  EXPECT_EQ(host.BlockNotice(kIdA, request("block_notice_retire")), R"({"accepted":true})");
  EXPECT_EQ(host.BlockNotice(kIdA, request("block_notice_snapshot")), kBlockNoticeDefaultReply);
  EXPECT_EQ(host.StopOwned(kIdA), "OK");
}

TEST_F(BlockNoticeFlowTest, ARestartWithAnotherRoutingRetiresTheNotice) {
  const std::string envelope = profiles.envelope();
  ASSERT_EQ(host.PrepareStartWithBlockNotice(kIdA, "", false, configuration(envelope).dump()),
            "OK");
  ASSERT_EQ(host.StartPrepared(kIdA, payload(envelope)).substr(0, 2), "OK");
  ASSERT_EQ(snapshot(kIdA)["supported"], true);
  auto rerouted = Doc::parse(envelope);
  // The routing member is itself a string of JSON text. The payload is untouched and keeps its
  // hash, so the routing alone makes the difference.
  rerouted["routing"] = R"({"revision":2})";
  // The prepared operation is never started: the notice must be gone as soon as the restart is
  // prepared. The temporary operation lives until the end of this statement.
  engine->restartBinder()->PrepareRestart(*tunnel::NewStartOperation(), rerouted.dump());
  EXPECT_EQ(host.BlockNotice(kIdA, request("block_notice_snapshot")), kBlockNoticeDefaultReply);
  EXPECT_EQ(host.StopOwned(kIdA), "OK");
}

// A notice is an extra: an unusable configuration must fail neither the reservation nor the start,
// it only leaves the operation without a notice.
TEST_F(BlockNoticeFlowTest, IneligibleStoppedAndForeignNoticesGetTheDefaultReply) {
  const std::string envelope = profiles.envelope();
  struct Case {
    std::string what;
    std::string configuration;
  };
  auto otherPayload = configuration(envelope);
  // Has the form of a SHA-256 in hex, so the configuration decodes; it fails only when compared
  // with the payload of the envelope.
  otherPayload["payload_sha256"] = std::string(64, 'c');
  auto invalid = configuration(envelope);
  invalid["service_id"] = "007";
  const Case cases[] = {
      {"no configuration", ""},
      {"an invalid configuration", invalid.dump()},
      {"another profile's payload", otherPayload.dump()},
  };
  int n = 0;
  for (const auto& c : cases) {
    // 31 zeros and one digit give the 32 characters of an id, which holds for up to ten cases.
    // Each case needs its own id, because a used one can't be reserved again.
    const std::string id = "0000000000000000000000000000000" + std::to_string(n++);
    ASSERT_EQ(host.PrepareStartWithBlockNotice(id, "", false, c.configuration), "OK") << c.what;
    ASSERT_EQ(host.StartPrepared(id, payload(envelope)).substr(0, 2), "OK") << c.what;
    EXPECT_EQ(host.BlockNotice(id, request("block_notice_snapshot")), kBlockNoticeDefaultReply)
        << c.what;
    EXPECT_EQ(host.StopOwned(id), "OK");
  }

  ASSERT_EQ(host.PrepareStartWithBlockNotice(kIdA, "", false, configuration(envelope).dump()),
            "OK");
  ASSERT_EQ(host.StartPrepared(kIdA, payload(envelope)).substr(0, 2), "OK");
  ASSERT_EQ(snapshot(kIdA)["supported"], true);
  // The stop takes the notice with it, so the id that was answered a moment ago now gets the
  // default reply.
  EXPECT_EQ(host.StopOwned(kIdA), "OK");
  EXPECT_EQ(host.BlockNotice(kIdA, request("block_notice_snapshot")), kBlockNoticeDefaultReply);
  EXPECT_EQ(host.BlockedEvents(), "[]");
}

}  // namespace
}  // namespace orvix::lifecycle
