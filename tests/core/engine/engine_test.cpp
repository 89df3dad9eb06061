/*
 * Runs the engine over a fake adapter and tunnel, so that start, packet pump, writer, renewal and
 * supervisor are tested without a device. EngineTest gives the engine callbacks that record what
 * it asks for and fail when a flag says so. Packets put on the wire go through the pump to
 * lastTunnel, and what the tunnel writes comes back in the wire's toComputer. SupervisorTest
 * starts an engine first and then calls superviseOnce with chosen times, so minutes of back-off
 * pass without waiting. The callbacks read their flags during a start, so a flag must be set
 * before the start it is meant for.
 */
#include "core/engine/adapter_engine.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "core/tunnel/device_seed.h"
#include "core/tunnel/hybrid_policy.h"
#include "core/tunnel/inspect_profile.h"
#include "tests/core/engine/engine_test_support.h"

namespace orvix::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeAdapter;
using testing::FakeWire;
using testing::ipv4Packet;
using testing::kSeed;
using testing::records;
using testing::TestTunnel;

// Holds the fakes and what they recorded. The callbacks made in the constructor capture this and
// read the members at the time of the call, so a test can change a flag, or even replace wire,
// between two starts.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    deps.createAdapter = [this](const std::string& name, tolvan::tun::TunResult& error) {
      std::unique_ptr<tolvan::tun::Adapter> adapter;
      if (createFails) {
        // The same text is given twice, once through the adapter log and once as the result,
        // because the engine's error message is expected to carry both.
        tolvan::tun::log(tolvan::tun::LogLevel::Error, "TUNSETIFF: Operation not permitted");
        error = {1, "TUNSETIFF: Operation not permitted"};
        return adapter;
      }
      adapterName = name;
      adapter = std::make_unique<FakeAdapter>(name, wire);
      return adapter;
    };
    deps.startTunnel = [this](tunnel::StartOperation& operation, const std::string& envelope,
                              const std::vector<uint8_t>& seed, const std::string&,
                              tunnel::PacketWriter& writer,
                              tunnel::SocketProtector*) -> Result<std::shared_ptr<tunnel::Tunnel>> {
      seedSeen = seed;
      // Recorded before any of the ways to fail below, so a failed start counts as a start too.
      // SupervisorTest::starts() relies on this.
      envelopesStarted.push_back(envelope);
      featuresStarted.push_back(operation.Features());
      // The hook runs before the context is looked at: a hook that waits for the cancel therefore
      // ends in the failure just below, as a cancelled start does.
      if (duringStart) {
        duringStart(operation);
      }
      if (operation.context().Done()) {
        return Result<std::shared_ptr<tunnel::Tunnel>>::Fail(operation.context().Err());
      }
      if (tunnelFails) {
        return Result<std::shared_ptr<tunnel::Tunnel>>::Fail(
            Error::New("ORVIX carrier unavailable"));
      }
      // Every start that gets this far makes a new tunnel. A test that wants to look at the former
      // one must keep its own pointer before the restart.
      lastTunnel = std::make_shared<TestTunnel>(writer);
      lastTunnel->echo = echo;
      // A tunnel born dead is returned as a success, so the engine can find out only by asking the
      // tunnel itself.
      lastTunnel->alive = !bornDead;
      return Result<std::shared_ptr<tunnel::Tunnel>>::Ok(lastTunnel);
    };
    deps.journal = &journal;
    deps.superviseEvery = std::chrono::hours(1);  // the tests tick by hand
  }

  // Starts an engine with the fixture's profile and deps. An empty name asks for the default
  // adapter, and the seed is a parameter so that bad ones can be tried.
  Result<std::shared_ptr<AdapterEngine>> start(const std::string& name = "",
                                               const std::string& seed = kSeed) {
    auto operation = tunnel::NewStartOperation();
    return startEngine(*operation, profiles.envelope(), seed, profiles.roots(), name,
                       R"({"grant":1})", false, deps);
  }

  // Makes the pump's next receive fail and waits until the engine notices.
  void failNextReceive(AdapterEngine& engine) {
    {
      std::lock_guard lock(wire->mu);
      wire->failReceives = 1;
    }
    wire->poke();
    // Waits up to 200 times 5 ms, about a second, and returns either way. A caller that depends on
    // the failure checks State() itself.
    for (int i = 0; i < 200 && engine.State() == 2; ++i) {
      std::this_thread::sleep_for(5ms);
    }
  }

  testing::TestProfiles profiles;
  // Shared by the test and the adapters created while it is set. A stop closes it, so a second
  // engine in the same test needs a new one.
  std::shared_ptr<FakeWire> wire = std::make_shared<FakeWire>();
  EngineDeps deps;
  Journal journal{400};
  std::shared_ptr<TestTunnel> lastTunnel;
  std::vector<uint8_t> seedSeen;
  // One entry for each call of startTunnel, at the same index in both; index 0 is the first start,
  // later ones are restarts by the supervisor.
  std::vector<std::string> envelopesStarted, featuresStarted;
  std::function<void(tunnel::StartOperation&)> duringStart;
  std::string adapterName;
  bool createFails = false, tunnelFails = false, echo = false, bornDead = false;
};

TEST_F(EngineTest, StartsWithProfileSettingsAndStopsCleanly) {
  auto started = start();
  ASSERT_FALSE(started.error()) << started.error().message();
  auto engine = started.value();
  // The empty name given by start() becomes the default adapter name.
  EXPECT_EQ(adapterName, "TolvanVPN ORVIX");
  EXPECT_EQ(
      engine->Settings().Describe(),
      "carriers=192.0.2.7,2001:db8::1 tunnel6=2001:db8:203::2 mtu=1280 dns=10.203.0.1 luid=7");
  // kSeed is base64 text; what reaches the tunnel start is already decoded, 32 bytes of value 7.
  EXPECT_EQ(seedSeen, std::vector<uint8_t>(32, 7));
  EXPECT_EQ(engine->State(), 2);
  EXPECT_NE(journal.Text().find("carrier ready, protocol ORVIX/1"), std::string::npos);
  EXPECT_EQ(engine->QualityMetrics().find(R"({"live":false)"), std::string::npos);

  engine->Stop();
  // The second stop must change nothing: the tunnel's count below stays at 1.
  engine->Stop();
  EXPECT_EQ(engine->State(), 0);
  EXPECT_EQ(lastTunnel->stops, 1);
  EXPECT_TRUE(wire->closed);
  EXPECT_EQ(engine->QualityMetrics(), R"({"live":false})");
  const std::vector<uint8_t> packet = ipv4Packet(20, 1);
  // The writer can still be used after the stop. It answers with an error and does not reach for
  // the closed adapter.
  EXPECT_EQ(engine->writer().WritePacket(packet).message(), "orvix: adapter is closed");
}

TEST_F(EngineTest, NamedAdapterIsUsed) {
  auto started = start("Tolvan Test");
  ASSERT_FALSE(started.error());
  EXPECT_EQ(adapterName, "Tolvan Test");
}

TEST_F(EngineTest, StartErrorsReleaseEverything) {
  auto badSeed = start("", "not*base64");
  ASSERT_TRUE(badSeed.error());
  // rfind with position 0 matches at the very start only, so this checks the prefix and leaves the
  // decoder's own reason open.
  EXPECT_EQ(badSeed.error().message().rfind("orvix: device seed is not base64: ", 0), 0u);
  EXPECT_TRUE(adapterName.empty()) << "no adapter before the seed is checked";

  // A seed of the wrong length would make no device key: refused before the
  // adapter exists or the tunnel start sees it.
  for (size_t n : {31u, 33u}) {
    auto shortSeed = start("", protocol::EncodeBase64(std::vector<uint8_t>(n, 7)));
    ASSERT_TRUE(shortSeed.error()) << n;
    EXPECT_EQ(shortSeed.error().message(), "orvix: start tunnel: ORVIX local key unavailable");
    // The error kind must still be found under the "orvix: start tunnel: " prefix that the engine
    // puts in front.
    EXPECT_TRUE(shortSeed.error().Is(tunnel::ErrLocalKeyUnavailable()));
  }
  EXPECT_TRUE(adapterName.empty());
  EXPECT_TRUE(seedSeen.empty());

  // The verifier's code survives the engine start.
  auto operation = tunnel::NewStartOperation();
  auto foreign = startEngine(*operation, profiles.foreignEnvelope(profiles.profile()), kSeed,
                             profiles.roots(), "", "", false, deps);
  ASSERT_TRUE(foreign.error());
  EXPECT_EQ(foreign.error().code(), Code::PolicyDenied) << foreign.error().message();
  EXPECT_TRUE(adapterName.empty());

  // This is the one failure here that comes after the adapter was created, so it shows that the
  // engine closes the adapter again.
  tunnelFails = true;
  auto noTunnel = start();
  ASSERT_TRUE(noTunnel.error());
  EXPECT_EQ(noTunnel.error().message(), "orvix: start tunnel: ORVIX carrier unavailable");
  EXPECT_TRUE(wire->closed);

  // Each failed start leaves its reason in the journal, codes in words.
  const std::string text = journal.Text();
  // "(denied by policy)" belongs to the foreign envelope: its code, PolicyDenied, put in words.
  for (const char* line :
       {"start failed: orvix: device seed is not base64: ",
        "start failed: orvix: start tunnel: ORVIX local key unavailable", "(denied by policy)",
        "start failed: orvix: start tunnel: ORVIX carrier unavailable"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST_F(EngineTest, AdapterFailureCarriesTheDriverLog) {
  createFails = true;
  auto started = start();
  ASSERT_TRUE(started.error());
  // The first half is the error createAdapter returned; the part in brackets is the line logged
  // while it ran. The engine has to collect that log during the call.
  EXPECT_EQ(started.error().message(),
            "orvix: create wintun adapter: TUNSETIFF: Operation not permitted "
            "(wintun: TUNSETIFF: Operation not permitted)");
  EXPECT_NE(journal.Text().find("wintun: TUNSETIFF: Operation not permitted"), std::string::npos);
}

TEST_F(EngineTest, PumpHandsAtMost64PacketsPerBatch) {
  // All packets are queued before the start, so the pump finds them waiting at its first receive.
  // Sizes run from 40 to 104 and tags from 0 to 64, which lets a packet be told by its place.
  for (int i = 0; i < 65; ++i) {
    wire->send(ipv4Packet(40 + i, static_cast<uint8_t>(i)));
  }
  wire->send({});                              // empty adapter packet: skipped
  // A record in a batch begins with a two-byte length, which can say 65535 at most, so 70000 bytes
  // could not be handed on.
  wire->send(std::vector<uint8_t>(70000, 4));  // too long: skipped
  auto started = start();
  ASSERT_FALSE(started.error());
  ASSERT_TRUE(lastTunnel->waitBatches(2));
  auto batches = lastTunnel->batchesSeen();
  ASSERT_EQ(records(batches[0]).size(), 64u);
  ASSERT_EQ(records(batches[1]).size(), 1u);
  // Packet 63, of 40 + 63 = 103 bytes, is the last of the full batch. Packet 64, of 104 bytes, is
  // alone in the second, which shows that the two bad packets left no record.
  EXPECT_EQ(records(batches[0])[63], ipv4Packet(103, 63));
  EXPECT_EQ(records(batches[1])[0], ipv4Packet(104, 64));

  // A lone packet is not held back.
  wire->send(ipv4Packet(60, 99));
  ASSERT_TRUE(lastTunnel->waitBatches(3));
  EXPECT_EQ(records(lastTunnel->batchesSeen()[2])[0], ipv4Packet(60, 99));
  // Exactly three: the skipped packets did not cause a batch of their own.
  EXPECT_EQ(lastTunnel->batchesSeen().size(), 3u);
}

// An idle pump sleeps until there is work: across a hundred supervisor
// ticks it receives nothing (a pump that polled would receive at every
// wake-up), a packet wakes it at once, and the stop ends its wait.
TEST_F(EngineTest, AnIdlePumpSleepsUntilAPacketOrTheStopWakesIt) {
  deps.superviseEvery = 20ms;
  auto started = start();
  ASSERT_FALSE(started.error());
  wire->send(ipv4Packet(40, 1));
  ASSERT_TRUE(lastTunnel->waitBatches(1));
  // The pump's thread raises the counter, so it is read under the wire's lock.
  const auto receives = [&] {
    std::lock_guard lock(wire->mu);
    return wire->receives;
  };
  // Once the pump has asked for more and found nothing, it waits.
  for (int i = 0; i < 1000 && receives() < 2; ++i) std::this_thread::sleep_for(5ms);
  const int asleep = receives();
  const int tick = lastTunnel->ticksSeen();
  // A hundred ticks of 20 ms take about two seconds; the loop allows 30 s for a slow machine.
  for (int i = 0; i < 6000 && lastTunnel->ticksSeen() < tick + 100; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(lastTunnel->ticksSeen(), tick + 100);
  // One more receive is allowed for a last look not yet counted when asleep was read. A pump woken
  // by the ticks would add about a hundred.
  EXPECT_LE(receives() - asleep, 1) << "the idle pump was woken";

  wire->send(ipv4Packet(40, 2));
  ASSERT_TRUE(lastTunnel->waitBatches(2));
  EXPECT_EQ(records(lastTunnel->batchesSeen()[1])[0], ipv4Packet(40, 2));
  // The stop runs on another thread so that its end can be timed: a pump that slept on would keep
  // the stop from returning.
  auto stopped = std::async(std::launch::async, [&] { started.value()->Stop(); });
  EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(started.value()->State(), 0);
}

TEST_F(EngineTest, TunnelOutputReachesTheAdapter) {
  // Set before the start, because the flag is copied into the tunnel when it is made.
  echo = true;
  auto started = start();
  ASSERT_FALSE(started.error());
  auto packet = ipv4Packet(28, 5);
  packet[9] = 17;  // UDP
  // Bytes 12 and 16 are the first of the IPv4 source and destination addresses. The echo swaps the
  // two, so 10 and 20 come back as 20 and 10.
  packet[12] = 10;
  packet[16] = 20;
  wire->send(packet);
  std::unique_lock lock(wire->mu);
  ASSERT_TRUE(wire->changed.wait_for(lock, 5s, [&] { return !wire->toComputer.empty(); }));
  EXPECT_EQ(wire->toComputer[0][12], 20);
  EXPECT_EQ(wire->toComputer[0][16], 10);
}

TEST_F(EngineTest, PumpFailureReportsNotConnectedUntilTheSupervisorRestartsIt) {
  auto started = start();
  ASSERT_FALSE(started.error());
  auto engine = started.value();
  failNextReceive(*engine);
  EXPECT_EQ(engine->State(), 1);
  EXPECT_EQ(engine->LastError().message(), "read: Input/output error");
  EXPECT_NE(journal.Text().find("packet pump stopped: read: Input/output error"),
            std::string::npos);

  // The supervisor's next tick opens a new session and pump.
  engine->superviseOnce(AdapterEngine::Clock::now());
  EXPECT_EQ(engine->State(), 2);
  // The count goes to 2 on the same wire: the restart opens a new session on the adapter it has,
  // and the tunnel is kept as well.
  EXPECT_EQ(wire->sessions, 2);
  wire->send(ipv4Packet(30, 3));
  ASSERT_TRUE(lastTunnel->waitBatches(1));
  EXPECT_EQ(records(lastTunnel->batchesSeen()[0])[0], ipv4Packet(30, 3));

  // A second failure right away waits for the back-off.
  failNextReceive(*engine);
  ASSERT_EQ(engine->State(), 1);
  engine->superviseOnce(AdapterEngine::Clock::now());
  EXPECT_EQ(engine->State(), 1) << "back-off of the second restart";
  // The tick is given a time three seconds ahead, so the back-off is over for the engine without
  // any real waiting.
  engine->superviseOnce(AdapterEngine::Clock::now() + 3s);
  EXPECT_EQ(engine->State(), 2);
  engine->Stop();
  EXPECT_EQ(engine->State(), 0);
}

// An exception in the pump or the supervisor would end the process, which is
// the app: each is an error the engine recovers from.
TEST_F(EngineTest, ExceptionsInThePumpAndTheSupervisorAreFailures) {
  // Here the engine's own supervisor thread must do the restarts, since an exception in that
  // thread is what is tested.
  deps.superviseEvery = 5ms;
  auto started = start();
  ASSERT_FALSE(started.error());
  auto engine = started.value();
  // Polls for up to 1000 times 5 ms, about five seconds, and returns what the condition says at
  // the end.
  auto waitFor = [&](auto done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    return done();
  };
  {
    std::lock_guard lock(wire->mu);
    // Both faults are armed under one lock, before the pump is woken. The receive throws and stops
    // the pump, then the first restart throws in the supervisor, and the restart after that
    // succeeds.
    wire->throwSessions = 1;  // the first restart's session start throws too
    wire->throwReceives = 1;
  }
  // The idle pump is asleep; without the poke it would not receive, and so not throw.
  wire->poke();
  ASSERT_TRUE(waitFor([&] {
    return journal.Text().find("packet pump stopped: orvix: packet pump: receive exploded") !=
           std::string::npos;
  })) << journal.Text();
  ASSERT_TRUE(waitFor([&] {
    return journal.Text().find("orvix: supervisor: session exploded") != std::string::npos;
  })) << journal.Text();
  // The supervisor lives on: its next ticks restart the pump.
  ASSERT_TRUE(waitFor([&] { return engine->State() == 2; }));
  wire->send(ipv4Packet(30, 4));
  ASSERT_TRUE(lastTunnel->waitBatches(1));
  engine->Stop();
  EXPECT_EQ(engine->State(), 0);
}

// A pump restart that is inside the adapter when the stop comes: the stop
// must not take the adapter away under it (the sanitizer builds see the
// freed adapter being used).
TEST_F(EngineTest, PumpRestartRacingTheStop) {
  auto started = start();
  ASSERT_FALSE(started.error());
  auto engine = started.value();
  failNextReceive(*engine);
  {
    std::lock_guard lock(wire->mu);
    // Keeps the session start busy for a while, so that the stop can come while the restart is
    // still inside the adapter.
    wire->slowSessions = true;
  }
  std::thread restarter([&] { engine->superviseOnce(AdapterEngine::Clock::now()); });
  {
    std::unique_lock lock(wire->mu);
    // Goes on only when the restarter is known to be in the session start. Stopping earlier would
    // test an ordinary stop.
    wire->changed.wait(lock, [&] { return wire->sessionStarting; });
  }
  engine->Stop();
  restarter.join();
  // The restart ends after or during the stop and must not bring the state back to 2.
  EXPECT_EQ(engine->State(), 0);
  EXPECT_TRUE(wire->closed);
}

TEST_F(EngineTest, WriterBatches) {
  auto started = start();
  ASSERT_FALSE(started.error());
  auto& writer = started.value()->writer();
  const std::vector<uint8_t> a = ipv4Packet(20, 1), b = ipv4Packet(21, 2);
  // Builds one record of a batch: the length in two bytes, high byte first, then the packet. The
  // 21-byte packet b becomes 0x00 0x15 and its 21 bytes.
  auto rec = [](const std::vector<uint8_t>& p) {
    // Reserved first: g++ 12 at -O3 warns falsely on growing a vector made
    // from a short initializer list.
    std::vector<uint8_t> r;
    r.reserve(2 + p.size());
    r.push_back(static_cast<uint8_t>(p.size() >> 8));
    r.push_back(static_cast<uint8_t>(p.size()));
    r.insert(r.end(), p.begin(), p.end());
    return r;
  };
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // malformed and written are separate because a batch can be both: the records ahead of a bad one
  // are written, and the call still returns the error.
  struct Case {
    const char* name;
    std::vector<uint8_t> batch;
    bool malformed;
    size_t written;
  };
  // One byte cannot hold the two-byte length.
  const std::vector<uint8_t> lone = {0x01};
  const std::vector<uint8_t> zero = {0x00, 0x00};
  // The length says 0x0010, which is 16 bytes, but 3 follow.
  const std::vector<uint8_t> beyond = {0x00, 0x10, 1, 2, 3};
  const Case cases[] = {
      {"empty", {}, false, 0},
      {"single byte", lone, true, 0},
      {"zero length", zero, true, 0},
      {"length beyond the end", beyond, true, 0},
      {"two good packets", join({rec(a), rec(b)}), false, 2},
      {"two good and a bad tail", join({rec(a), rec(b), zero}), true, 2},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(wire->mu);
      // The cases share one engine and wire, so what the case before wrote is removed first.
      wire->toComputer.clear();
    }
    Error error = writer.WritePackets(c.batch);
    EXPECT_EQ(error.message(), c.malformed ? "orvix: malformed packet batch" : "") << c.name;
    std::lock_guard lock(wire->mu);
    // An assertion, because the lines below index into the vector.
    ASSERT_EQ(wire->toComputer.size(), c.written) << c.name;
    if (c.written == 2) {
      EXPECT_EQ(wire->toComputer[0], a) << c.name;
      EXPECT_EQ(wire->toComputer[1], b) << c.name;
    }
  }
  // A single empty packet is not an error, unlike a record of length zero inside a batch.
  EXPECT_FALSE(writer.WritePacket({}));
}

TEST_F(EngineTest, RenewalAcceptsOnlyACompatibleProfile) {
  auto started = start();
  ASSERT_FALSE(started.error());
  auto engine = started.value();

  auto later = profiles.profile();
  // An expiry 30 hours ahead is accepted as a renewal and becomes the profile the engine holds,
  // against which the next renewals are compared.
  later["expires_at"] = testing::rfc3339(std::chrono::system_clock::now() + std::chrono::hours(30));
  EXPECT_FALSE(engine->Renew(profiles.envelope(later), profiles.roots()));

  // Made from the profile just accepted, so the other host is the only reason left to refuse it.
  auto otherNode = later;
  otherNode["endpoint"]["host"] = "192.0.2.8";
  EXPECT_EQ(engine->Renew(profiles.envelope(otherNode), profiles.roots()).message(),
            "orvix: renewed profile does not match the running tunnel");
  auto earlier = profiles.profile();  // expires before the renewed one now held
  EXPECT_EQ(engine->Renew(profiles.envelope(earlier), profiles.roots()).message(),
            "orvix: renewed profile does not match the running tunnel");
  // The same profile was accepted above in its proper envelope; here the envelope alone is the
  // reason.
  Error refused = engine->Renew(profiles.foreignEnvelope(later), profiles.roots());
  EXPECT_EQ(refused.message().rfind("orvix: profile rejected: orvix error 4", 0), 0u)
      << refused.message();

  // Over the size limits: refused by size alone, the texts left unread.
  const std::string huge = R"({"payload":")" + std::string(64 << 20, 'A') + R"("})";
  // The sizes in the message show which check refused it. The envelope is 67108864 letters (64 <<
  // 20) and 14 bytes of JSON around them, 67108878 in all.
  EXPECT_EQ(engine->Renew(huge, profiles.roots()).message(),
            "orvix: profile rejected: ORVIX profile too large (envelope " +
                std::to_string(huge.size()) + " bytes, roots " +
                std::to_string(profiles.roots().size()) + " bytes)");
  // The letters alone fill the limit, and the 13 bytes of JSON around them go beyond it. The
  // envelope is a good one, so the roots are the reason.
  const std::string bigRoots = R"({"root-1":")" + std::string(tunnel::kMaxRootsSize, 'A') + R"("})";
  EXPECT_EQ(engine->Renew(profiles.envelope(later), bigRoots).message(),
            "orvix: profile rejected: ORVIX profile too large (envelope " +
                std::to_string(profiles.envelope(later).size()) + " bytes, roots " +
                std::to_string(bigRoots.size()) + " bytes)");
}

TEST_F(EngineTest, AppRoutesGoToTheTunnel) {
  auto started = start();
  ASSERT_FALSE(started.error());
  // With a tunnel running, the reply is the tunnel's own answer.
  auto status = started.value()->SetAppRoutes(R"({"/usr/bin/curl":"direct"})");
  EXPECT_EQ(status.value(), "installed");
  EXPECT_EQ(lastTunnel->appRoutes, R"({"/usr/bin/curl":"direct"})");
  EXPECT_EQ(started.value()->AppRoutesStatus(), "apps=1");
  started.value()->Stop();
  // After the stop there is no tunnel to ask, so the engine keeps the routes and says so, and the
  // status is "off".
  EXPECT_EQ(started.value()->SetAppRoutes("{}").value(), "stored (no tunnel yet)");
  EXPECT_EQ(started.value()->AppRoutesStatus(), "off");
}

TEST_F(EngineTest, PolicyFolderIsHandedToTheTunnelSide) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
  char tmpl[] = "/tmp/orvix-engine-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  deps.policyHome = [&] { return home; };
  auto started = start();
  ASSERT_FALSE(started.error());
  // The folder is read through a free function, which shows that the engine passed it on during
  // the start.
  EXPECT_EQ(tunnel::HybridPolicyDir(), home + "/TolvanVPN/orvix-policy");
  started.value()->Stop();
  std::filesystem::remove_all(home);
}

// The supervisor, ticked by hand with the times it is given.
class SupervisorTest : public EngineTest {
 protected:
  using Clock = AdapterEngine::Clock;

  // One start has happened when a test body begins, so starts() is 1 there. The engine's own
  // supervisor looks after an hour, so the ticks a test gives are the ones that count.
  void SetUp() override {
    auto started = start();
    ASSERT_FALSE(started.error()) << started.error().message();
    engine = started.value();
    // Taken after the start, so that no tick is dated before it.
    t0 = Clock::now();
  }
  void TearDown() override {
    // The pointer is empty when the set-up failed. A test may have stopped the engine already; a
    // second stop does nothing.
    if (engine) engine->Stop();
  }
  // Marks the tunnel dead for the supervisor to find. Nothing is restarted until the next tick.
  void kill(const std::string& lastError = "") {
    std::lock_guard lock(lastTunnel->mu);
    lastTunnel->alive = false;
    lastTunnel->lastError = lastError;
  }
  void setCarriers(int n) {
    std::lock_guard lock(lastTunnel->mu);
    lastTunnel->carriers = n;
  }
  std::size_t starts() const { return envelopesStarted.size(); }
  // Counts occurrences of the text, not lines: a part that stands twice in one line counts as two.
  std::size_t journalLines(const std::string& part) const {
    const std::string text = journal.Text();
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // Ticks at `at` and tells whether a tunnel start happened.
  bool restartsAt(Clock::time_point at) {
    // True for a failed start too, as the callback records it first. superviseOnce runs on this
    // thread, so the count is settled when it returns.
    const std::size_t before = starts();
    engine->superviseOnce(at);
    return starts() > before;
  }

  std::shared_ptr<AdapterEngine> engine;
  Clock::time_point t0;
};

// The user still wants the tunnel: however long the outage, the next start
// comes within two seconds.
TEST_F(SupervisorTest, FailedRestartsBackOffDoublingUpToTwoSeconds) {
  kill("ORVIX carrier lost");
  tunnelFails = true;
  auto at = t0;
  ASSERT_TRUE(restartsAt(at)) << "a dead tunnel restarts at the next tick";
  // The dead tunnel is stopped even though no new one came up; lastTunnel still points to it,
  // because the failed start made none.
  EXPECT_EQ(lastTunnel->stops, 1);
  EXPECT_EQ(engine->LastError().message(), "ORVIX carrier unavailable");
  EXPECT_EQ(engine->State(), 1);
  EXPECT_EQ(engine->currentTunnel(), nullptr);
  // Between the starts the window reads a core that redials, not one that stopped.
  EXPECT_EQ(engine->QualityMetrics(), R"({"live":false,"redialling":true})");
  // The delay after each failure: 1 s, then 2 s from there on. Counted from t0 the starts fall at
  // 1, 3, 5 and so on to 15 s, and a tick 1 ms before each must do nothing.
  for (const int delay : {1, 2, 2, 2, 2, 2, 2, 2}) {
    EXPECT_FALSE(restartsAt(at + std::chrono::seconds(delay) - 1ms)) << delay;
    ASSERT_TRUE(restartsAt(at + std::chrono::seconds(delay))) << delay;
    at += std::chrono::seconds(delay);
  }

  // A start that comes back alive ends the back-off.
  tunnelFails = false;
  ASSERT_TRUE(restartsAt(at + 60s));
  EXPECT_EQ(engine->State(), 2);
  EXPECT_NE(journal.Text().find("carrier ready, protocol ORVIX/1"), std::string::npos);
}

// The supervisor looks less often while all is well: between its looks the
// state the window reads still follows the tunnel's carriers.
TEST_F(SupervisorTest, TheStateFollowsTheCarriersBetweenTheSupervisorsLooks) {
  ASSERT_FALSE(restartsAt(t0));
  EXPECT_EQ(engine->State(), 2);
  // No tick lies between this change and the question below, so State() has to ask the tunnel and
  // not repeat what the supervisor last saw.
  setCarriers(0);
  EXPECT_EQ(engine->State(), 1);
  setCarriers(2);
  EXPECT_EQ(engine->State(), 2);
}

// The quality reply names the tunnel it describes: a restart by the
// supervisor gives a new generation, so the app reads counters that start
// again as a new tunnel rather than as counters going back.
TEST_F(SupervisorTest, EachStartedTunnelHasItsOwnGeneration) {
  const auto generation = [this] {
    const auto reply = nlohmann::json::parse(engine->QualityMetrics());
    // A missing field gives an empty string, which the assertions below refuse, so two missing
    // generations cannot pass as equal.
    return reply.value("tunnel_generation", std::string());
  };
  const std::string first = generation();
  ASSERT_FALSE(first.empty());
  // Asking again must not make a new generation; only a new tunnel does.
  EXPECT_EQ(generation(), first);
  kill("ORVIX carrier lost");
  ASSERT_TRUE(restartsAt(t0));
  const std::string second = generation();
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  engine->Stop();
  EXPECT_EQ(engine->QualityMetrics(), R"({"live":false})");
}

// While every carrier of a running tunnel is down, or its flows all fail,
// the engine's error says so, with the reason, and goes once it carries
// flows again; the journal says so once per change.
TEST_F(SupervisorTest, ADownOrDegradedTunnelIsTheErrorWhileItLasts) {
  EXPECT_FALSE(engine->LastError());
  {
    std::lock_guard lock(lastTunnel->mu);
    // Setting the status text alone changes nothing yet: the tunnel counts as down once its
    // carriers are 0.
    lastTunnel->carrierStatus = "0/4 degraded_3s (carrier 1 down: orvix error 5)";
  }
  setCarriers(0);
  // The engine builds this from a fixed beginning and the tunnel's status. LastError() has "ORVIX
  // " in front, so the text is kept apart to search the journal as well.
  const std::string down =
      "tunnel down, no carrier up: pool 0/4 degraded_3s (carrier 1 down: orvix error 5)";
  EXPECT_EQ(engine->LastError().message(), "ORVIX " + down);
  // Two ticks during the same outage, and the journal must have one line. They stay well below the
  // minute after which a tunnel without carriers is restarted.
  EXPECT_FALSE(restartsAt(t0));
  EXPECT_FALSE(restartsAt(t0 + 1s));
  EXPECT_EQ(journalLines(down), 1u) << journal.Text();
  setCarriers(1);
  EXPECT_FALSE(engine->LastError());
  {
    std::lock_guard lock(lastTunnel->mu);
    lastTunnel->health = "no flow carried, 3 failed since the last (carrier: orvix error 5)";
  }
  const std::string degraded =
      "tunnel degraded: no flow carried, 3 failed since the last (carrier: orvix error 5)";
  EXPECT_EQ(engine->LastError().message(), "ORVIX " + degraded);
  EXPECT_FALSE(restartsAt(t0 + 2s));
  EXPECT_FALSE(restartsAt(t0 + 3s));
  EXPECT_EQ(journalLines(degraded), 1u) << journal.Text();
  {
    std::lock_guard lock(lastTunnel->mu);
    lastTunnel->health.clear();
  }
  EXPECT_FALSE(engine->LastError());
  EXPECT_FALSE(restartsAt(t0 + 4s));
  // One line for the whole trouble: the change from down to degraded is not a recovery, so only
  // the tick at 4 s writes it.
  EXPECT_EQ(journalLines("tunnel carries flows again"), 1u) << journal.Text();
  // A failed restart is journalled with its reason.
  kill("ORVIX carrier lost");
  tunnelFails = true;
  ASSERT_TRUE(restartsAt(t0 + 5s));
  EXPECT_EQ(journalLines("restart failed: ORVIX carrier unavailable"), 1u) << journal.Text();
}

// Every carrier lost and back between two ticks: the status may have shown
// the outage, so the journal records it too, as it was, and then that the
// tunnel carries flows again; an outage still going at a tick is recorded
// once, as it stands.
TEST_F(SupervisorTest, AnOutageBetweenTwoTicksIsJournalledWithItsEnd) {
  // Sets the number of outages so far and the status of the latest. The carriers are left alone,
  // so at the next tick the tunnel looks up again and only the count tells of the outage.
  const auto setOutages = [&](std::uint64_t count, const std::string& status) {
    std::lock_guard lock(lastTunnel->mu);
    lastTunnel->outages = {count, status};
    lastTunnel->carrierStatus = status;
  };
  const std::string brief =
      "0/4 degraded_0s (carrier 1 down: invalid ORVIX frame or state) (last carrier error: "
      "protocol_1)";
  // A tick with no outage yet gives the supervisor the count to compare with.
  EXPECT_FALSE(restartsAt(t0));
  setOutages(1, brief);
  EXPECT_FALSE(restartsAt(t0 + 1s));
  const std::string down = "tunnel down, no carrier up: pool " + brief;
  EXPECT_EQ(journalLines(down), 1u) << journal.Text();
  // The same tick writes the outage and its end, in that order, because the tunnel is already up.
  EXPECT_EQ(journalLines("tunnel carries flows again"), 1u) << journal.Text();
  EXPECT_LT(journal.Text().find(down), journal.Text().find("tunnel carries flows again"));
  // The count has not moved since the last tick, so the outage is not written again.
  EXPECT_FALSE(restartsAt(t0 + 2s));
  EXPECT_EQ(journalLines("tunnel down"), 1u) << journal.Text();

  const std::string lasting = "0/4 degraded_1s (carrier 3 down: EOF) (last carrier error: closed)";
  // This outage shows in two ways, as a higher count and as no carrier up, and must still give one
  // line.
  setOutages(2, lasting);
  setCarriers(0);
  EXPECT_FALSE(restartsAt(t0 + 3s));
  EXPECT_FALSE(restartsAt(t0 + 4s));
  // One for the brief outage and one for the lasting one.
  EXPECT_EQ(journalLines("tunnel down"), 2u) << journal.Text();
  EXPECT_EQ(journalLines("tunnel down, no carrier up: pool " + lasting), 1u) << journal.Text();
  setCarriers(1);
  EXPECT_FALSE(restartsAt(t0 + 5s));
  EXPECT_EQ(journalLines("tunnel carries flows again"), 2u) << journal.Text();
}

TEST_F(SupervisorTest, DeadTunnelsLastErrorBecomesTheEnginesAndATunnelBornDeadIsAFailure) {
  kill("ORVIX_NATIVE_PACKET_WRITE");
  // lastTunnel is replaced by the restart, so the dead tunnel is kept here to read its stops
  // afterwards.
  auto dead = lastTunnel;
  bornDead = true;
  ASSERT_TRUE(restartsAt(t0));
  // The stillborn tunnel gives no reason of its own, and the reason of the one that died stays.
  EXPECT_EQ(engine->LastError().message(), "ORVIX_NATIVE_PACKET_WRITE");
  EXPECT_EQ(dead->stops, 1);
  EXPECT_NE(lastTunnel, dead);
  EXPECT_EQ(lastTunnel->stops, 1) << "the stillborn tunnel is stopped";
  EXPECT_EQ(engine->currentTunnel(), nullptr);
  bornDead = false;
  // The back-off after the first failure is 1 s, the same as when the start itself fails.
  EXPECT_FALSE(restartsAt(t0 + 999ms)) << "it counts as a failed restart";
  EXPECT_TRUE(restartsAt(t0 + 1s));
  EXPECT_EQ(engine->State(), 2);
}

TEST_F(SupervisorTest, ATunnelWithoutCarriersIsRestartedAfterAMinute) {
  setCarriers(0);
  auto quiet = lastTunnel;
  // This tick is the first to see no carriers, and the minute counts from its time.
  EXPECT_FALSE(restartsAt(t0));
  EXPECT_EQ(engine->State(), 1);
  EXPECT_FALSE(restartsAt(t0 + 59s));
  EXPECT_EQ(quiet->stops, 0);
  // 60 s after that tick the limit is reached, though the tunnel still says it is alive.
  ASSERT_TRUE(restartsAt(t0 + 60s));
  EXPECT_EQ(quiet->stops, 1);
  EXPECT_NE(lastTunnel, quiet);
  EXPECT_EQ(engine->currentTunnel(), lastTunnel);
  EXPECT_EQ(engine->State(), 2);

  // Carriers back within the minute: the clock starts again.
  setCarriers(0);
  EXPECT_FALSE(restartsAt(t0 + 70s));
  setCarriers(2);
  EXPECT_FALSE(restartsAt(t0 + 100s));
  setCarriers(0);
  // The tick at 100 s saw carriers and ended the first count. Counted from 70 s the minute would
  // have been over at 130 s and this tick would restart; counted from 140 s it is over at 200 s.
  EXPECT_FALSE(restartsAt(t0 + 140s)) << "down since 140 s, not 70 s";
  EXPECT_TRUE(restartsAt(t0 + 200s));
}

TEST_F(SupervisorTest, OnlyATunnelUpLongerThanAMinuteResetsTheFailureCount) {
  // How long the tunnel was up, and the back-off expected after the failure that follows.
  struct Case {
    std::chrono::seconds up;
    std::chrono::seconds nextDelay;  // after the next failure
  };
  for (const Case c : {Case{59s, 2s}, Case{61s, 1s}}) {
    SCOPED_TRACE(c.up.count());
    engine->Stop();
    wire = std::make_shared<FakeWire>();  // the stop closed the adapter
    auto started = start();
    ASSERT_FALSE(started.error()) << started.error().message();
    engine = started.value();
    // The engine was started anew, so the times start from now and not from t0.
    auto at = Clock::now();
    // Three failures in a row, then a restart that works.
    kill();
    tunnelFails = true;
    ASSERT_TRUE(restartsAt(at));
    // Each tick comes no sooner than the back-off allows. The failures are at 0, 1 and 3 s, and
    // the start at 7 s works.
    ASSERT_TRUE(restartsAt(at += 1s));
    ASSERT_TRUE(restartsAt(at += 2s));
    tunnelFails = false;
    ASSERT_TRUE(restartsAt(at += 4s));
    // The supervisor sees the tunnel up at this age. At 59 s the failure count stays, so the next
    // failure waits 2 s; at 61 s it is cleared, and the next waits 1 s like a first one.
    engine->superviseOnce(at + c.up);  // still up with its carrier
    kill();
    tunnelFails = true;
    at += c.up + 1s;
    ASSERT_TRUE(restartsAt(at));
    EXPECT_FALSE(restartsAt(at + c.nextDelay - 1ms));
    EXPECT_TRUE(restartsAt(at + c.nextDelay));
    // The start of the next round goes through the same callback and must work.
    tunnelFails = false;
  }
}

TEST_F(SupervisorTest, ARenewalChangesOnlyWhatTheNextRestartUsesAndLiftsTheBackOff) {
  auto later = profiles.profile();
  later["expires_at"] = testing::rfc3339(std::chrono::system_clock::now() + std::chrono::hours(30));
  const std::string renewed = profiles.envelope(later);
  // The second argument sets the flag that tunnel::ForceOrvix1() reads. It does not belong to the
  // engine, so the end of the test clears it for the tests that follow.
  engine->SetFeatures(R"({"grant":2})", true);
  ASSERT_FALSE(engine->Renew(renewed, profiles.roots()));
  auto running = lastTunnel;
  EXPECT_FALSE(restartsAt(t0 + 10min)) << "the running tunnel keeps its profile";
  EXPECT_EQ(running->stops, 0);

  // Failures build up a back-off; the renewal lifts it.
  kill();
  tunnelFails = true;
  ASSERT_TRUE(restartsAt(t0));
  ASSERT_TRUE(restartsAt(t0 + 1s));
  // Two failures, at 0 and 1 s, put the next start at 3 s, so a tick at 2 s does nothing. After
  // the renewal a tick with the very same time starts a tunnel.
  EXPECT_FALSE(restartsAt(t0 + 2s));
  ASSERT_FALSE(engine->Renew(renewed, profiles.roots()));
  tunnelFails = false;
  ASSERT_TRUE(restartsAt(t0 + 2s));
  // The set-up's start, two that failed and the one that worked.
  ASSERT_EQ(envelopesStarted.size(), 4u);
  EXPECT_NE(envelopesStarted[0], renewed) << "the first start";
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(envelopesStarted[i], renewed) << i;
    EXPECT_EQ(featuresStarted[i], R"({"grant":2})") << i;
  }
  EXPECT_TRUE(tunnel::ForceOrvix1());
  // A restart uses the seed of the first start; a renewal brings none.
  EXPECT_EQ(seedSeen, std::vector<uint8_t>(32, 7));
  tunnel::SetForceOrvix1(false);
}

TEST_F(SupervisorTest, CarrierSummaryIsJournalledAtMostOnceAMinute) {
  auto count = [&] { return journalLines("carriers "); };
  engine->superviseOnce(t0);
  EXPECT_NE(journal.Text().find("carriers 1, dropped 0"), std::string::npos) << journal.Text();
  EXPECT_EQ(count(), 1u);
  // 59 s after the last summary nothing is written; 60 s after it the next one is, with the values
  // of that moment.
  engine->superviseOnce(t0 + 59s);
  EXPECT_EQ(count(), 1u);
  {
    std::lock_guard lock(lastTunnel->mu);
    lastTunnel->carriers = 3;
    lastTunnel->carrierStatus = "3/4 degraded_12s (carrier 2 down: EOF)";
  }
  engine->superviseOnce(t0 + 60s);
  EXPECT_EQ(count(), 2u);
  // The pool part stands between the carrier count and the drops here; the first summary had none.
  EXPECT_NE(
      journal.Text().find("carriers 3 pool 3/4 degraded_12s (carrier 2 down: EOF), dropped 0"),
      std::string::npos)
      << journal.Text();
}

// Writes down the calls in order. The envelope's size stands for its text, which is enough to tell
// that one was given.
class RecordingBinder : public RestartBinder {
 public:
  void PrepareRestart(tunnel::StartOperation& operation, const std::string& envelope) override {
    events.push_back("prepare " + std::to_string(envelope.size()));
    prepared = &operation;
  }
  void RestartStarted(tunnel::StartOperation& operation) override {
    // Compares addresses: both calls of one restart must be given the same operation object. The
    // kept pointer is compared and not followed, so it may outlive its operation.
    events.push_back(&operation == prepared ? "started same" : "started other");
  }
  std::vector<std::string> events;
  tunnel::StartOperation* prepared = nullptr;
};

TEST_F(SupervisorTest, RestartsTellTheBinderAndGetTheStoredAppRoutes) {
  auto binder = std::make_shared<RecordingBinder>();
  // Set after the fixture's start, so the events are those of restarts alone.
  engine->SetRestartBinder(binder);
  kill();
  tunnelFails = true;
  ASSERT_TRUE(restartsAt(t0));
  // The failed restart left no tunnel, so the routes are kept and reach the next one that starts,
  // as checked below.
  EXPECT_EQ(engine->SetAppRoutes(R"({"/usr/bin/curl":"direct"})").value(),
            "stored (no tunnel yet)");
  tunnelFails = false;
  ASSERT_TRUE(restartsAt(t0 + 1s));
  EXPECT_EQ(lastTunnel->appRoutes, R"({"/usr/bin/curl":"direct"})");
  const std::string prepare = "prepare " + std::to_string(profiles.envelope().size());
  // The failed restart has a prepare and nothing after it; the one that worked has both.
  EXPECT_EQ(binder->events, (std::vector<std::string>{prepare, prepare, "started same"}));
}

TEST_F(SupervisorTest, AStopDuringARestartCancelsItsStart) {
  auto binder = std::make_shared<RecordingBinder>();
  engine->SetRestartBinder(binder);
  std::promise<void> entered;
  duringStart = [&](tunnel::StartOperation& operation) {
    // Tells the test that the restart is inside the tunnel start. The hook then waits without a
    // limit, so the test ends only if the stop cancels the operation.
    entered.set_value();
    while (!operation.context().Done()) std::this_thread::sleep_for(1ms);
  };
  kill();
  const auto readyLines = [&] { return journalLines("carrier ready"); };
  const std::size_t before = readyLines();
  std::thread tick([&] { engine->superviseOnce(t0); });
  // Without this wait the stop could come before the tick, and there would be no start to cancel.
  entered.get_future().wait();
  engine->Stop();
  tick.join();
  EXPECT_EQ(engine->State(), 0);
  EXPECT_EQ(engine->currentTunnel(), nullptr);
  // The one event is the prepare. The cancelled start comes back as a failure, so neither the
  // binder nor the journal may report a tunnel as started.
  EXPECT_EQ(binder->events.size(), 1u) << "no RestartStarted";
  EXPECT_EQ(readyLines(), before);
}

}  // namespace
}  // namespace orvix::engine
