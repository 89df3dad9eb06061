// The bridge's worker pool and engine channel, through the messenger and
// the standard codec, on in-memory networking.

#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/channels/event_loop_messenger.h"
#include "service/engines/bridge_log.h"
#include "service/engines/net_admin_right.h"
#include "service/engines/protected_config.h"
#include "service/engines/vpn_bridge.h"
#include "service/install/package_install.h"
#include "tests/support/wait_until.h"

namespace tolvan::service {
namespace {

// What held workers wait for, given however the test ends: a failed check
// would otherwise leave them waiting, and the bridge's shutdown with them.
class Release {
 public:
  // A test's locals go before TearDown lets go of the bridge, so a worker still held at a failed
  // check is released before the bridge has to end.
  ~Release() { now(); }
  std::shared_future<void> future() { return future_; }
  void now() {
    // Setting a promise twice throws, so the flag makes a release by hand followed by the
    // destructor harmless. The flag is a plain bool: calls from different threads must not
    // overlap, which is why the shutdown test joins its thread before this object goes.
    if (!given_) promise_.set_value();
    given_ = true;
  }

 private:
  std::promise<void> promise_;
  // Members are initialised in the order they are declared, so `promise_` has to stay above this
  // line, which takes its future.
  std::shared_future<void> future_ = promise_.get_future().share();
  bool given_ = false;
};

using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodChannel;
using channels::MethodResponse;

// Drives one bridge in two ways: call() goes through the messenger and the codec as a window's
// call does, while runWorker() hands work straight to the pool. The in-memory parts are shared
// between fixture and bridge, so a test can prepare them before the bridge starts, inspect them
// after it has shut down, and give them to a second bridge.
class VpnBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    root_ = dir_.path().toStdString();
    // The machine's data folder (/var/lib) is always there.
    for (const char* folder : {"vpn", "data"}) std::filesystem::create_directories(root_ / folder);
    // The log belongs to the process and not to a bridge, so it is closed on both sides of a test;
    // each test then writes to the log in its own folder.
    CloseBridgeLogForTesting();
  }
  void TearDown() override {
    // The bridge goes first because its ending may still write to the log. The temporary folder is
    // a member and outlives this method, so its files are there until the bridge is done.
    bridge_.reset();
    CloseBridgeLogForTesting();
  }

  // Replaces whatever would reach the real machine. The system programs point at a file that does
  // not exist, so results do not depend on the packages installed here, and the network right is
  // reported as held so that connects get as far as their own checks. Tests change single fields
  // before handing the options to make().
  VpnBridge::Options options() {
    VpnBridge::Options o;
    o.net = net_;
    o.dnsRecord = record_;
    o.vpnDir = root_ / "vpn";
    o.programDataDir = root_ / "data";
    o.legacyConfigDir = root_ / "legacy";
    o.machineIdFile = root_ / "machine-id";
    o.services = services_;
    o.serviceWaits.poll = std::chrono::milliseconds(5);
    o.filters = filters_;
    o.systemOpenVpn = root_ / "absent";
    o.systemWireGuard = root_ / "absent";
    o.holdsNetAdmin = [] { return true; };
    return o;
  }
  void make(VpnBridge::Options o) {
    // Creating a bridge also cleans up what an earlier run left, so leftovers must be in place
    // before make(). On a second make() the new bridge is created before the pointer drops the old
    // one, so such a test shuts the old one down first.
    bridge_ = VpnBridge::Create(std::move(o));
    bridge_->RegisterVpnChannel(messenger_);
  }

  // Sends a call and waits for its answer.
  MethodResponse call(const std::string& method, EncodableValue args = {}) {
    std::optional<MethodResponse> response;
    MethodChannel(messenger_, VpnBridge::kVpnChannel)
        .invokeMethod(method, std::move(args), [&](MethodResponse r) { response = std::move(r); });
    // The wait keeps the event loop running, which is what delivers the reply on this thread; a
    // plain blocking wait would hold up the very answer it waits for. On a timeout the check fails
    // and an empty response lets the test go on.
    EXPECT_TRUE(QTest::qWaitFor([&] { return response.has_value(); }, 5000)) << method;
    return response.value_or(MethodResponse{});
  }

  // Hands `work` to the worker pool as if a channel call had come in.
  std::shared_ptr<std::optional<MethodResponse>> runWorker(std::string what, VpnBridge::Work work,
                                                           VpnBridge::Refused refused = {}) {
    // The slot is shared with the reply callback, so it still exists if the answer comes after the
    // test stopped looking. The callback may run on a worker thread, but the slot is filled
    // through the application's event loop, so it is written and read on one thread and needs no
    // lock.
    auto response = std::make_shared<std::optional<MethodResponse>>();
    auto result = std::make_unique<channels::MethodResult>(
        what, [response](std::optional<channels::ByteList> bytes) {
          // Handed to the test's thread, as the messenger does.
          QMetaObject::invokeMethod(QCoreApplication::instance(), [response, bytes] {
            *response = MethodChannel::responseFromReply(bytes);
          });
        });
    bridge_->RunBridgeWorker(what, std::move(result), std::move(work), std::move(refused));
    return response;
  }

  // Reads the file afresh at each call, so later lines are seen. A file that does not exist gives
  // an empty string, and searches in it then find nothing.
  std::string log() const {
    std::ifstream in(root_ / "vpn" / "vpn_bridge.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  QTemporaryDir dir_;
  std::filesystem::path root_;
  std::shared_ptr<netcfg::MemoryNetConfig> net_ = std::make_shared<netcfg::MemoryNetConfig>();
  std::shared_ptr<MemoryRecord> record_ = std::make_shared<MemoryRecord>();
  std::shared_ptr<filter::MemoryEngine> filters_ = std::make_shared<filter::MemoryEngine>();
  std::shared_ptr<svc::MemoryServiceManager> services_ =
      std::make_shared<svc::MemoryServiceManager>();
  channels::EventLoopMessenger messenger_;
  std::shared_ptr<VpnBridge> bridge_;
};

TEST_F(VpnBridgeTest, WorkersReplyFromTheirOwnThreadAndThrownErrorsBecomeWorkerFailed) {
  make(options());
  OpenBridgeLog(root_ / "vpn");
  // Remembered to show below that the work ran on a different thread from the one that asked for
  // it.
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  auto ok = runWorker("ok", [&](channels::MethodResult& reply) {
    ranOn = std::this_thread::get_id();
    reply.success(7);
  });
  // An exception derived from std::exception passes its own text on as the error message. The int
  // thrown next has no text, so a fixed message stands in. In both cases the caller still gets an
  // answer, and the process survives.
  auto standard = runWorker(
      "standard", [](channels::MethodResult&) { throw std::runtime_error("disk on fire"); });
  auto other = runWorker("other", [](channels::MethodResult&) { throw 42; });
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return ok->has_value() && standard->has_value() && other->has_value(); }, 5000));
  EXPECT_NE(ranOn, caller);
  EXPECT_EQ((*ok)->result, EncodableValue(7));
  EXPECT_EQ((*standard)->code, "WORKER_FAILED");
  EXPECT_EQ((*standard)->message, "disk on fire");
  EXPECT_EQ((*other)->code, "WORKER_FAILED");
  EXPECT_EQ((*other)->message, "Unknown native VPN worker error");
  // A reply can be seen while its worker is still being counted out, so zero is waited for and not
  // checked at once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return bridge_->activeWorkers() == 0; }, 5000));
  EXPECT_NE(log().find("ERROR: uncaught VPN worker exception: disk on fire"), std::string::npos);
  EXPECT_NE(log().find("ERROR: uncaught unknown VPN worker exception"), std::string::npos);
}

TEST_F(VpnBridgeTest, ShutdownWaitsForRunningWorkersThenRefusesNewOnes) {
  make(options());
  Release release;
  // The future is copied into the worker's closure, so each thread waits on its own copy and not
  // on one object shared between threads.
  auto released = release.future();
  bool finished = false;
  auto slow = runWorker("slow", [&, released](channels::MethodResult& reply) {
    released.wait();
    finished = true;
    reply.success(true);
  });
  // Shutdown() blocks this thread until the worker ends, so the release has to come from another.
  // The 50 ms give the shutdown time to start waiting first; without the delay the worker could be
  // finished before there was anything to wait for.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.now();
  });
  bridge_->Shutdown();
  opener.join();
  EXPECT_TRUE(finished);  // the shutdown returned only after the worker
  EXPECT_EQ(bridge_->activeWorkers(), 0u);

  // Work that is turned away must run its refusal handler and not the work itself, and the caller
  // must still be answered. The two flags keep these outcomes apart.
  bool refusedRan = false;
  bool workRan = false;
  auto late = runWorker(
      "late", [&](channels::MethodResult&) { workRan = true; }, [&] { refusedRan = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return late->has_value(); }, 5000));
  EXPECT_EQ((*late)->code, "SHUTTING_DOWN");
  EXPECT_EQ((*late)->message, "The VPN bridge is shutting down");
  EXPECT_TRUE(refusedRan);
  EXPECT_FALSE(workRan);
  // A channel worker method is refused the same way; inline ones, status
  // polls among them, still answer.
  EXPECT_EQ(call("disconnect").code, "SHUTTING_DOWN");
  EXPECT_EQ(call("status").result, EncodableValue("disconnected"));
  EXPECT_EQ(call("setupVPN").result, EncodableValue(true));
}

// However many calls come at once, a few worker threads run them, one after
// another as they free up; a few more wait, and the rest are refused.
TEST_F(VpnBridgeTest, WorkersRunOnAFewThreadsHoweverManyCallsCome) {
  make(options());
  Release release;
  auto released = release.future();
  std::atomic<int> running{0}, most{0};
  std::vector<std::shared_ptr<std::optional<MethodResponse>>> replies;
  for (int i = 0; i < 40; ++i) {
    replies.push_back(runWorker("work", [&, released](channels::MethodResult& reply) {
      // Records the highest number of workers seen at once. A failed exchange reloads `seen` with
      // the current maximum and the loop checks again: a thread that counted 3 while another
      // stored 4 sees 4 and stops, while one that finds 2 stores its 3.
      const int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      released.wait();
      --running;
      reply.success(true);
    }));
  }
  // Every worker that starts is held, so the count climbs to the number of threads and stays
  // there. That proves the pool fills all its threads; the maximum checked below proves it never
  // went beyond them.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return running.load() == int(VpnBridge::kWorkerThreads); }, 5000));
  release.now();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // Refused calls are answered as well, so all 40 replies arrive, whether they carry a
        // result or the busy code.
        return std::all_of(replies.begin(), replies.end(), [](auto& r) { return r->has_value(); });
      },
      5000));
  EXPECT_EQ(most.load(), int(VpnBridge::kWorkerThreads));
  // Past the few that one caller may have waiting, the calls are refused as busy.
  const auto busy = std::count_if(replies.begin(), replies.end(),
                                  [](auto& r) { return (*r)->code == VpnBridge::kBusyCode; });
  // All 40 calls have the same origin, so the limit for one user applies to them together. Those
  // running and those allowed to wait are served in the end, and the remainder is refused: with 4
  // threads and 8 waiting places, for example, 28 would be busy.
  EXPECT_EQ(size_t(busy), 40 - VpnBridge::kWorkerThreads - WorkerPool::Bounds{}.waitingPerUser);
  // Each worker replies before it counts itself out.
  EXPECT_TRUE(tolvan::test::waitUntil([&] { return bridge_->activeWorkers() == 0u; }));
}

// A status poll never waits for a start that holds the bridge: it is
// answered at once with the state the start keeps, and then with its outcome.
TEST_F(VpnBridgeTest, StatusPollsAreAnsweredWhileAConnectHoldsTheBridge) {
  make(options());
  std::promise<void> holding;
  Release release;
  auto released = release.future();
  auto connect = runWorker("connect", [&, released](channels::MethodResult& reply) {
    std::lock_guard lock(bridge_->bridgeMutex);
    bridge_->state = kConnecting;
    // Signals only once the mutex is held and the state is set, so polls sent after this point are
    // certain to meet a bridge in the middle of connecting.
    holding.set_value();
    released.wait();
    bridge_->state = kConnected;
    reply.success(true);
  });
  ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the worker never ran";
  // The vector gets its full size at once because the callbacks keep references to its elements;
  // growing it later would move them.
  std::vector<std::optional<MethodResponse>> polls(20);
  for (auto& poll : polls) {
    MethodChannel(messenger_, VpnBridge::kVpnChannel)
        .invokeMethod("status", {}, [&poll](MethodResponse r) { poll = std::move(r); });
  }
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // The worker is not released until after this wait, so the polls can be answered only if
        // they do not need the mutex it holds.
        return std::all_of(polls.begin(), polls.end(), [](auto& p) { return p.has_value(); });
      },
      5000))
      << "the polls waited for the connect";
  for (const auto& poll : polls) EXPECT_EQ(poll->result, EncodableValue("connecting"));
  release.now();
  // The worker sets its state before it replies, so once the reply is here the next poll must
  // report the outcome.
  ASSERT_TRUE(QTest::qWaitFor([&] { return connect->has_value(); }, 5000));
  EXPECT_EQ(call("status").result, EncodableValue("connected"));
}

TEST_F(VpnBridgeTest, ShutdownAbandonsAHungWorkerAfterItsWaitAndSaysSo) {
  auto o = options();
  // Shorter than the worker is held, so the shutdown has to give up on it. The log message checked
  // below names this wait as 200 ms.
  o.shutdownWait = std::chrono::milliseconds(200);
  make(o);
  Release release;
  auto released = release.future();
  std::promise<void> holding;
  auto hung = runWorker("connect", [&, released](channels::MethodResult& reply) {
    // A start that hangs while it holds the bridge mutex.
    std::lock_guard lock(bridge_->bridgeMutex);
    holding.set_value();
    released.wait();
    reply.success(false);
  });
  // Waits until the worker holds the mutex. A shutdown that began earlier could refuse the worker
  // or take the mutex itself, and nothing would be abandoned.
  ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the worker never ran";
  bridge_->state = kConnecting;

  const auto start = std::chrono::steady_clock::now();
  // The shutdown meets two obstacles here, the worker that does not end and the mutex that it
  // holds. Both waits must be bounded: the time limit covers them together, and the log must carry
  // a line for each.
  bridge_->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_NE(log().find("WARNING: shutdown abandoned 1 VPN worker(s) still running after 200 ms: "
                       "connect"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("WARNING: shutdown could not take the bridge mutex"), std::string::npos);

  // The abandoned worker still finds its bridge when it ends, even once the
  // window let go of it.
  std::weak_ptr<VpnBridge> weak = bridge_;
  // Drops the fixture's ownership. As the weak pointer still finds the bridge, the worker must
  // hold a share of its own, without which it would end on a destroyed object.
  bridge_.reset();
  EXPECT_FALSE(weak.expired());
  release.now();
  ASSERT_TRUE(QTest::qWaitFor([&] { return hung->has_value(); }, 5000));
  EXPECT_EQ((*hung)->result, EncodableValue(false));
  // Once the worker has ended the last share goes too, so abandoning a worker delays the bridge's
  // destruction but does not leak it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return weak.expired(); }, 5000));
  EXPECT_NE(log().find("shutdown: abandoned VPN worker ended: connect"), std::string::npos);
}

// Calls that find every worker busy wait in a bounded queue: a few per user
// and a small number in all, past which they are refused as busy. A window's
// waiting calls go with it, unrun, and what they held ends; a shutdown runs
// none of them, and a window's end of work never holds up its caller.
TEST_F(VpnBridgeTest, WaitingCallsAreBoundedAndDroppedUnrun) {
  auto o = options();
  // Long enough that the end of work started below waits for the running workers and does not
  // abandon them before the test releases them.
  o.shutdownWait = std::chrono::seconds(30);
  WorkerPool::Origin origin;
  // The origin is looked up when a call comes in, so changing the variable before a call makes it
  // come from that user and window.
  o.workOrigin = [&] { return origin; };
  make(o);
  Release release;
  auto released = release.future();
  std::atomic<int> started{0}, ranLate{0};
  // The workers that fill the threads belong to window 1. The same user's waiting calls come from
  // window 10, so dropping that window cannot touch what already runs.
  origin = {61201, 1};
  std::vector<std::shared_ptr<std::optional<MethodResponse>>> running;
  for (size_t i = 0; i < VpnBridge::kWorkerThreads; ++i) {
    running.push_back(runWorker("connect", [&, released](channels::MethodResult& reply) {
      ++started;
      released.wait();
      reply.success(true);
    }));
  }
  // Every thread must be taken before calls are queued; a free one would start the next call at
  // once, and it would no longer be waiting.
  ASSERT_TRUE(QTest::qWaitFor([&] { return started == int(VpnBridge::kWorkerThreads); }, 5000));

  // What each waiting call holds (its arguments, its owner's ticket).
  std::vector<std::weak_ptr<int>> holds;
  // Queues a call whose closure holds the last strong reference to a small object, as this
  // function's own reference ends when it returns. When the weak pointer left in `holds` expires,
  // the closure has been destroyed, whether or not it ran.
  auto wait = [&](uint64_t user, uint64_t window) {
    origin = {user, window};
    auto held = std::make_shared<int>(0);
    holds.push_back(held);
    return runWorker("wireguardConnect", [&, held](channels::MethodResult& reply) {
      ++ranLate;
      reply.success(*held);
    });
  };
  const WorkerPool::Bounds bounds;
  std::vector<std::shared_ptr<std::optional<MethodResponse>>> waiting;
  // Each user fills its own quota until the whole queue is full. With 32 places in all and 8 per
  // user, for example, four users would do it. The user numbered 61201 + n waits from window 10 +
  // n, so the first one's calls are the first entries of `waiting`.
  for (uint64_t user = 0; user < bounds.waiting / bounds.waitingPerUser; ++user) {
    for (size_t i = 0; i < bounds.waitingPerUser; ++i)
      waiting.push_back(wait(61201 + user, 10 + user));
  }
  // The first call comes from a user whose quota is used up. The second comes from a user with
  // nothing waiting, so only the limit for the whole queue can refuse it. Both are the last
  // entries in `holds`.
  const auto overUser = wait(61201, 10), overAll = wait(61299, 99);
  ASSERT_TRUE(QTest::qWaitFor([&] { return overUser->has_value() && overAll->has_value(); }, 5000));
  for (const auto& busy : {overUser, overAll}) {
    EXPECT_EQ((*busy)->code, VpnBridge::kBusyCode);
    EXPECT_EQ((*busy)->message, std::optional<std::string>(VpnBridge::kBusyMessage));
  }
  // By the time a refusal is seen, the refused closure must be gone along with what it held, or
  // turned-away calls would still cost memory.
  EXPECT_TRUE(holds[holds.size() - 1].expired() && holds[holds.size() - 2].expired());

  // The first user's window goes: its waiting calls end unanswered by any work.
  EXPECT_EQ(bridge_->DropWaitingCalls(10), bounds.waitingPerUser);
  // These indexes are the first user's calls, as the queue was filled user by user. Each gets an
  // error and lets go of what it held, although no worker ever became free for it.
  for (size_t i = 0; i < bounds.waitingPerUser; ++i) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return waiting[i]->has_value(); }, 5000)) << i;
    EXPECT_EQ((*waiting[i])->code, "SHUTTING_DOWN") << i;
    EXPECT_TRUE(holds[i].expired()) << i;
  }
  EXPECT_FALSE(waiting[bounds.waitingPerUser]->has_value()) << "another window's wait on";
  // Nothing of that window is left to drop, so a repeated call finds zero and does no harm.
  EXPECT_EQ(bridge_->DropWaitingCalls(10), 0u);

  // The owner's end of work waits for the running workers off the caller's thread.
  const auto asked = std::chrono::steady_clock::now();
  // The running workers are still held here, so a call that waited for them would need the full 30
  // seconds. Returning well before that shows that the waiting happens elsewhere.
  bridge_->EndWorkInBackground();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  // The remaining waiting calls are answered before the running ones are released, so they do not
  // have to wait for a worker to end first.
  for (size_t i = bounds.waitingPerUser; i < waiting.size(); ++i) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return waiting[i]->has_value(); }, 5000)) << i;
    EXPECT_EQ((*waiting[i])->code, "SHUTTING_DOWN") << i;
  }
  release.now();
  for (const auto& r : running) ASSERT_TRUE(QTest::qWaitFor([&] { return r->has_value(); }, 5000));
  // The bridge stops refusing work once the running workers have ended. That is the difference
  // from Shutdown(), after which new work stays refused.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !bridge_->shuttingDown() && bridge_->activeWorkers() == 0; }, 5000));
  EXPECT_EQ(ranLate, 0) << "a dropped call ran";
  for (const auto& h : holds) EXPECT_TRUE(h.expired());
  // And it serves again.
  auto after = runWorker("status", [](channels::MethodResult& reply) { reply.success(1); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return after->has_value(); }, 5000));
  EXPECT_EQ((*after)->result, EncodableValue(1));
}

// Builds a channel argument map from literal pairs. If a key is given twice, the later value
// replaces the earlier one.
EncodableValue map(std::initializer_list<std::pair<const char*, EncodableValue>> entries) {
  EncodableMap out;
  for (const auto& [key, value] : entries) out[EncodableValue(key)] = value;
  return out;
}

TEST_F(VpnBridgeTest, EngineChannelChecksArgumentsAndAnswersEveryMethod) {
  make(options());
  const std::string vpn = (root_ / "vpn").string();
  struct Case {
    std::string method;
    EncodableValue args;
    std::string code;       // empty: success
    EncodableValue result;  // the success value, or the error message
  };
  // The cases show the order of the checks. Arguments that are no map or have a wrong type give
  // INVALID_ARGS, and an absent key gives MISSING_ARGS. An empty OpenVPN or AmneziaWG
  // configuration is refused before its program is looked for, so INVALID_CONFIG comes ahead of
  // MISSING_BINARY. For the installer a digest in capitals or a size of zero is an argument error,
  // while a well-formed request for a file that does not exist is a success reply carrying the
  // number 2.
  const std::vector<Case> cases = {
      {"setupVPN", EncodableValue(3), "", true},
      {"connect", map({{"config", "{}"}}), "MISSING_ARGS", "config and protocol are required"},
      {"connect", map({{"config", "{}"}, {"protocol", 5}}), "INVALID_ARGS",
       "config and protocol must be strings"},
      {"connect", EncodableValue(), "INVALID_ARGS", "Expected map arguments"},
      {"connect", map({{"config", "{}"}, {"protocol", "vless"}}), "MISSING_BINARY",
       "engine not installed: xray not found in " + vpn},
      {"openvpnConnect", map({{"config", 1}}), "INVALID_ARGS", "config must be a string"},
      {"wireguardConnect", map({}), "MISSING_ARGS", "config is required"},
      {"tolvanConnect", EncodableValue(), "INVALID_ARGS", "Expected map arguments"},
      {"hysteriaConnect", map({{"config", 2.5}}), "INVALID_ARGS", "config must be a string"},
      {"wstunnelConnect", map({{"config", int64_t{1}}}), "INVALID_ARGS", "config must be a string"},
      {"wireguardSetupRoutes", map({{"config", true}}), "INVALID_ARGS", "config must be a string"},
      {"openvpnConnect", map({{"config", ""}}), "INVALID_CONFIG",
       "The OpenVPN profile is refused: not a valid OpenVPN profile"},
      {"openvpnConnect", map({{"config", "client\ndev tun\nremote 10.0.0.1 1194\n"}}),
       "MISSING_BINARY",
       "openvpn not found in " + vpn +
           " nor in the system: install Debian's openvpn package (sudo apt install openvpn)."},
      {"tolvanConnect", map({{"config", "[Interface]"}}), "MISSING_BINARY",
       "Verified amneziawg is missing from the application's vpn folder"},
      {"tolvanConnect", map({{"config", ""}}), "INVALID_CONFIG",
       "AmneziaWG configuration is empty"},
      {"wireguardConnect", map({{"config", "[Interface]"}}), "MISSING_BINARY",
       "wireguard-go is missing from the application's vpn folder and the system: install Debian's "
       "wireguard-go package (sudo apt install wireguard-go)."},
      {"wstunnelConnect", map({{"config", "x"}}), "MISSING_BINARY",
       "wstunnel is not bundled with this build. This connection path is intentionally "
       "inert."},
      {"disconnect", EncodableValue(), "", true},
      {"wireguardDisconnect", EncodableValue(), "", true},
      {"status", EncodableValue(), "", "disconnected"},
      {"hysteriaStatus", EncodableValue(), "", "disconnected"},
      {"wireguardDiag", EncodableValue(), "WIREGUARD_DIAGNOSTICS_UNAVAILABLE",
       "Legacy file-export diagnostics are unavailable; use app diagnostics."},
      {"getMachineGuid", EncodableValue(), "", EncodableValue()},
      {"missingRights", EncodableValue(), "", EncodableValue()},
      {"launchInstaller", map({}), "MISSING_ARGS", "path is required"},
      {"launchInstaller", map({{"path", ""}}), "INVALID_ARGS", "path must be a non-empty string"},
      {"launchInstaller", map({{"path", 4}}), "INVALID_ARGS", "path must be a non-empty string"},
      {"launchInstaller", map({{"path", "/bin/true"}}), "INVALID_ARGS",
       "sha256 (64 lower-case hex digits) and bytes (positive) are required"},
      {"launchInstaller",
       map({{"path", "/bin/true"}, {"sha256", std::string(64, 'A')}, {"bytes", int64_t{1}}}),
       "INVALID_ARGS", "sha256 (64 lower-case hex digits) and bytes (positive) are required"},
      {"launchInstaller",
       map({{"path", "/bin/true"}, {"sha256", std::string(64, 'a')}, {"bytes", int64_t{0}}}),
       "INVALID_ARGS", "sha256 (64 lower-case hex digits) and bytes (positive) are required"},
      {"launchInstaller",
       map({{"path", (root_ / "absent").string()},
            {"sha256", std::string(64, 'a')},
            {"bytes", int64_t{1}}}),
       "", int32_t{2}},
      {"launchInstaller",
       map({{"path", (root_ / "absent" / "setup").string()},
            {"sha256", std::string(64, 'a')},
            {"bytes", int64_t{1}}}),
       "", int32_t{2}},
  };
  for (const auto& c : cases) {
    const MethodResponse response = call(c.method, c.args);
    if (c.code.empty()) {
      EXPECT_TRUE(response.ok()) << c.method << " " << response.code;
      EXPECT_EQ(response.result, c.result) << c.method;
    } else {
      EXPECT_EQ(response.code, c.code) << c.method;
      // The expected message sits in the same field as a success value, so the actual text is
      // wrapped the same way to compare them.
      EXPECT_EQ(EncodableValue(response.message.value_or("")), c.result) << c.method;
    }
  }
  // Names compare exactly.
  for (const char* method : {"Status", "SetupVPN", "nothing"}) {
    EXPECT_EQ(call(method).kind, MethodResponse::Kind::notImplemented) << method;
  }
  // A status reports the state of its own engine only.
  bridge_->state = kConnected;
  bridge_->activeProtocol = "wireguard";
  services_->set(kWireGuardService, svc::kServiceRunning);
  EXPECT_EQ(call("status").result, EncodableValue("connected"));
  EXPECT_EQ(call("wireguardStatus").result, EncodableValue("connected"));
  // With the service gone and a different engine asked, the state still set to connected must not
  // show through: the answer is "disconnected".
  services_->remove(kWireGuardService, {});
  EXPECT_EQ(call("tolvanStatus").result, EncodableValue("disconnected"));
  // No connect set these two values, so the test puts them back by hand; otherwise the bridge
  // would end believing that a WireGuard connection is up.
  bridge_->state = kDisconnected;
  bridge_->activeProtocol.clear();

  // The file appears only now, after the same call gave an empty value in the table above, so it
  // is read when asked for and not at start. Its closing line break must not be part of the
  // answer.
  std::ofstream(root_ / "machine-id") << "0123456789abcdef0123456789abcdef\n";
  EXPECT_EQ(call("getMachineGuid").result, EncodableValue("0123456789abcdef0123456789abcdef"));
}

TEST_F(VpnBridgeTest, WithoutTheNetworkRightEveryConnectIsRefusedWithWhatIsMissing) {
  auto o = options();
  // The check is injected, so the refusal can be tested even though the tests run as root and hold
  // the right.
  o.holdsNetAdmin = [] { return false; };
  make(std::move(o));
  const std::string program = OwnProgramPath().string();
  const EncodableValue told = call("missingRights").result;
  // getIf gives a null pointer if the value is not a string, so this check has to stop the test
  // before the next line dereferences it.
  ASSERT_NE(told.getIf<std::string>(), nullptr);
  const std::string text = *told.getIf<std::string>();
  for (const std::string& part :
       std::vector<std::string>{"network administration rights", "CAP_NET_ADMIN", program,
                                "as root", "sudo systemctl restart tolvan-vpnd"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in: " << text;
  }
  // The message must point at running the service as root and not at granting the capability to
  // the program file.
  EXPECT_EQ(text.find("setcap"), std::string::npos) << text;
  struct Case {
    const char* method;
    EncodableValue args;
  };
  // The engine programs are absent here too, and several of these calls gave MISSING_BINARY in the
  // table of the test before. That they now give the rights error shows that this check comes
  // before the search for a program.
  const Case connects[] = {
      {"connect", map({{"config", "{}"}, {"protocol", "vless"}})},
      {"openvpnConnect", map({{"config", "client\ndev tun\nremote 10.0.0.1 1194\n"}})},
      {"wireguardConnect", map({{"config", "[Interface]"}})},
      {"wireguardSetupRoutes", map({{"config", "[Interface]"}})},
      {"tolvanConnect", map({{"config", "[Interface]"}})},
      {"hysteriaConnect", map({{"config", "x"}})},
      {"wstunnelConnect", map({{"config", "x"}})},
  };
  for (const auto& c : connects) {
    const MethodResponse response = call(c.method, c.args);
    EXPECT_EQ(response.code, kNetAdminMissingCode) << c.method;
    // The refusal carries the same text that "missingRights" gives, so asking beforehand and
    // failing on a connect tell the user the same thing.
    EXPECT_EQ(response.message.value_or(""), text) << c.method;
  }
  // Stopping and asking still work: nothing was started.
  EXPECT_TRUE(call("disconnect").ok());
  EXPECT_EQ(call("status").result, EncodableValue("disconnected"));
}

// The real check: a child that drops CAP_NET_ADMIN from its effective set
// reads it as missing, and the service's own process (root here) holds it.
TEST(NetAdminRight, CapgetReadsTheEffectiveSet) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_TRUE(HoldsNetAdmin());
  // The right is dropped in a child so that this process keeps it for the tests that follow. The
  // child reports through its exit status: 2 or 3 if a system call failed, 1 if the right still
  // reads as held, and 0 if it reads as missing. It leaves through _exit, so no exit handlers
  // inherited from the test program run a second time.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(2);
    // The capability sets span two 32-bit words, so the index macro picks the word and the mask
    // macro the bit: CAP_NET_ADMIN is number 12, which is bit 12 of word 0. The permitted set
    // keeps the right, so a check that read that set would wrongly report it as held.
    data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective &= ~CAP_TO_MASK(CAP_NET_ADMIN);
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(3);
    ::_exit(HoldsNetAdmin() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status means something only if the child ended by itself; a child killed by a signal
  // must fail here and not be read as 0.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Writes each byte as two lower-case digits, high half first, which is the form launchInstaller
// accepts. The byte 0xa5 gives 10 and 5, so "a5", and the 32 bytes of a digest give 64 digits.
std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i)
    hex += {"0123456789abcdef"[digest[i] >> 4], "0123456789abcdef"[digest[i] & 15]};
  return hex;
}

// Builds a package file of `package` for `arch` at `path` (dpkg-deb's own);
// its bytes.
std::string debianPackage(const std::filesystem::path& path, const std::string& package, const std::string& arch) {
  // The tree to be packed lies beside the package under its name with ".tree" added, so several
  // packages can be built in one folder without mixing.
  const auto tree = path.parent_path() / (path.filename().string() + ".tree");
  std::filesystem::create_directories(tree / "DEBIAN");
  std::ofstream(tree / "DEBIAN" / "control") << "Package: " << package << "\nVersion: 1.0\nArchitecture: " << arch
                                             << "\nMaintainer: Tests <tests@example.test>\nDescription: check\n";
  // Ownership is set to root inside the archive, so the result does not depend on who runs the
  // tests, and nothing is compressed. The paths go into a shell command as they are, so they must
  // not contain spaces or characters the shell treats specially.
  EXPECT_EQ(std::system(("dpkg-deb --root-owner-group -Znone --build " + tree.string() + " " + path.string() +
                         " >/dev/null")
                            .c_str()),
            0);
  // Binary mode and buffer iterators give the file byte for byte; callers derive both the
  // announced size and the digest from the returned string.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A release here is this program's Debian package: a proven copy of a
// program, or of another package, or of one for another machine, is refused
// and never runs, and its copy goes; the caller's earlier copies stay.
TEST_F(VpnBridgeTest, LaunchInstallerRefusesAnythingButThisProgramsPackageAndRunsNothing) {
  VpnBridge::Options o = options();
  // Set when the bridge asks for the command that installs a package, so it shows whether a
  // refused file got as far as the package tool.
  bool handedOver = false;
  o.packageInstall = [&handedOver](const std::filesystem::path&, const std::filesystem::path&, uid_t) {
    handedOver = true;
    return std::vector<std::string>{"/bin/true"};
  };
  make(std::move(o));
  const auto out = root_ / "installer.out";
  const auto script = root_ / "installer.sh";
  // The program would leave a file behind if it ran, so the absence of that file at the end proves
  // that it did not.
  const std::string program = "#!/bin/sh\ntouch " + out.string() + "\n";
  std::ofstream(script) << program;
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // Copies are kept in one folder per user id. The file put there beforehand plays the copy of an
  // earlier launch, which a refused launch must not sweep away.
  const auto folder = root_ / "data" / "TolvanVPN" / "installer" / std::to_string(::getuid());
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "setup-1.0.sh") << "old";
  // Each case announces the true size and digest of its file, so a refusal can rest only on what
  // the file is. Building the package also writes it to the path given beside it. The last case
  // takes it that the tests do not run on an s390x machine.
  const struct {
    const char* name;
    std::filesystem::path path;
    std::string bytes;
  } cases[] = {
      {"a program", script, program},
      {"another package", root_ / "other.deb", debianPackage(root_ / "other.deb", "tolvan-launch-check", "all")},
      {"another machine's", root_ / "s390x.deb", debianPackage(root_ / "s390x.deb", "tolvan-vpn", "s390x")},
  };
  for (const auto& c : cases) {
    // A refusal here is not a channel error: the call succeeds and its result is the number 5.
    EXPECT_EQ(call("launchInstaller", map({{"path", c.path.string()},
                                           {"args", "/S"},
                                           {"sha256", sha256Hex(c.bytes)},
                                           {"bytes", int64_t(c.bytes.size())}}))
                  .result,
              EncodableValue(int32_t{5}))
        << c.name;
    EXPECT_FALSE(handedOver) << c.name;
    // The refused copy goes; an earlier one waits for a copy that passes every check.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      left.push_back(entry.path().filename().string());
    // The whole listing is compared, so a refused copy or a half-written file left under any other
    // name would fail the test as well.
    EXPECT_EQ(left, std::vector<std::string>{"setup-1.0.sh"}) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(out)) << "the program ran";
}

// A release that is a Debian package is handed to the package tool, named
// so that apt reads it as a package file, and the caller's words go nowhere;
// until the tool records its outcome, "installerStatus" says it runs.
TEST_F(VpnBridgeTest, LaunchInstallerHandsAPackageReleaseToThePackageTool) {
  const auto out = root_ / "tool.out";
  const auto tool = root_ / "tool.sh";
  std::ofstream(tool) << "#!/bin/sh\nprintf '%s|' \"$@\" > " + out.string() + ".part\nmv " +
                             out.string() + ".part " + out.string() + "\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  VpnBridge::Options o = options();
  std::filesystem::path statusFile;
  // Replaces the real installer command, and notes the status path the bridge chose so that the
  // test can write to that file later in the tool's place.
  o.packageInstall = [tool, &statusFile](const std::filesystem::path& package, const std::filesystem::path& status,
                                         uid_t) {
    statusFile = status;
    return std::vector<std::string>{tool.string(), "install", package.string()};
  };
  make(std::move(o));
  // This program's package, as dpkg-deb builds one, under a name that is no package file's.
  const auto setup = root_ / "TolvanVPN-Setup.exe";
  // The content is a proper package although the file is named ".exe". The bridge must go by the
  // content and then give its copy a name that ends in ".deb".
  const std::string bytes = debianPackage(setup, "tolvan-vpn", "all");
  EXPECT_EQ(call("launchInstaller", map({{"path", setup.string()},
                                         {"args", "/S --purge-everything"},
                                         {"sha256", sha256Hex(bytes)},
                                         {"bytes", int64_t(bytes.size())}}))
                .result,
            EncodableValue(int32_t{0}));
  // The call returns 0 once the tool has been launched, not when it has finished, so its output
  // has to be waited for.
  ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(out); }, 30000));
  std::ifstream done(out);
  std::string words;
  std::getline(done, words);
  const auto copy = root_ / "data" / "TolvanVPN" / "installer" / std::to_string(::getuid()) /
                    "TolvanVPN-Setup.exe.deb";
  // Exactly two words reached the tool, so the caller's "/S --purge-everything" was dropped.
  EXPECT_EQ(words, "install|" + copy.string() + "|");
  EXPECT_TRUE(std::filesystem::exists(copy));
  // The status lies outside the copies' folder, which each launch sweeps.
  EXPECT_EQ(statusFile, root_ / "data" / "TolvanVPN" / "install-status.json");
  const EncodableValue running = call("installerStatus", EncodableValue()).result;
  EXPECT_EQ(running, map({{"state", "running"}, {"code", int32_t{0}}, {"words", ""}}));
  // The test plays the tool's part and records a failure. It names this process's user id, because
  // the outcome is answered to the user who asked for the install.
  ASSERT_TRUE(WriteInstallStatus(statusFile, {"failed", 100, "E: Broken packages", ::getuid()}));
  EXPECT_EQ(call("installerStatus", EncodableValue()).result,
            map({{"state", "failed"}, {"code", int32_t{100}}, {"words", "E: Broken packages"}}));
  // Without a status file there is no install to speak of, and the answer is an empty value, not
  // an error.
  std::filesystem::remove(statusFile);
  EXPECT_EQ(call("installerStatus", EncodableValue()).result, EncodableValue());
}

// One install at a time: while one runs, another launch is refused as busy
// and the staged copies stay. A launch removes earlier copies only once its
// own passed every check, and only its caller's.
TEST_F(VpnBridgeTest, ASecondInstallWhileOneRunsIsBusyAndCopiesGoOnlyAfterTheChecks) {
  VpnBridge::Options o = options();
  o.packageInstall = [](const std::filesystem::path&, const std::filesystem::path&, uid_t) {
    // A command that does nothing, so the launch can succeed without installing anything.
    return std::vector<std::string>{"/bin/true"};
  };
  make(std::move(o));
  const auto installer = root_ / "data" / "TolvanVPN" / "installer";
  // One folder belongs to this process's user and the other to some other user, 4242, whose staged
  // copy must survive whatever this caller does.
  const auto mine = installer / std::to_string(::getuid()), theirs = installer / "4242";
  std::filesystem::create_directories(mine);
  std::filesystem::create_directories(theirs);
  std::ofstream(mine / "earlier.deb") << "staged";
  std::ofstream(theirs / "staged.deb") << "theirs";
  const auto setup = root_ / "tolvan-vpn.deb";
  const std::string text = debianPackage(setup, "tolvan-vpn", "all");
  const auto launch = [&](const std::string& digest) {
    return call(
        "launchInstaller",
        map({{"path", setup.string()}, {"sha256", digest}, {"bytes", int64_t(text.size())}}));
  };
  const auto status = root_ / "data" / "TolvanVPN" / "install-status.json";
  // The running install belongs to user 4242 and still blocks this one, since the limit of one
  // install holds across users.
  ASSERT_TRUE(WriteInstallStatus(status, {"running", 0, "", 4242}));
  const MethodResponse busy = launch(sha256Hex(text));
  EXPECT_EQ(busy.code, VpnBridge::kBusyCode);
  EXPECT_TRUE(std::filesystem::exists(mine / "earlier.deb"));

  ASSERT_TRUE(WriteInstallStatus(status, {"installed", 0, "", 4242}));
  // The digest has the right form, so it passes the argument check and fails only when it is
  // compared with the file. The earlier copy must still be there after that; the launch with the
  // true digest is the one that may remove it.
  EXPECT_EQ(launch(std::string(64, 'a')).result, EncodableValue(int32_t{5})) << "a wrong file";
  EXPECT_TRUE(std::filesystem::exists(mine / "earlier.deb"))
      << "removed before the new copy was proven";
  EXPECT_EQ(launch(sha256Hex(text)).result, EncodableValue(int32_t{0}));
  EXPECT_FALSE(std::filesystem::exists(mine / "earlier.deb"));
  EXPECT_TRUE(std::filesystem::exists(mine / "tolvan-vpn.deb"));
  EXPECT_TRUE(std::filesystem::exists(theirs / "staged.deb")) << "another caller's copy";
}

// The file is opened with the caller's rights alone: a folder that only a
// group of root's may enter is closed to them.
TEST_F(VpnBridgeTest, TheCallersFileIsOpenedWithoutRootsGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kCaller = 61211;
  constexpr gid_t kRootsGroup = 61212;
  const auto folder = root_ / "group-only";
  std::filesystem::create_directories(folder);
  // The folder belongs to root and to a group, with mode 0750, so a user who is neither may not
  // enter it. The file inside belongs to the caller, which means that only the folder stands in
  // the way.
  ASSERT_EQ(::chown(folder.c_str(), 0, kRootsGroup), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
  // The temporary folder is opened to everyone so that the caller can get as far as the inner one.
  // Otherwise the refusal would come from here and say nothing about groups.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const std::string text = "#!/bin/sh\n";
  std::ofstream(folder / "setup.sh") << text;
  ASSERT_EQ(::chown((folder / "setup.sh").c_str(), kCaller, kCaller), 0);
  // In a child: the groups are the whole process's.
  const pid_t child = ::fork();
  if (child == 0) {
    // The child joins the group that may enter the folder. If the copy changed only the user and
    // group ids but kept these extra groups, the open would succeed. The status 100 keeps a failed
    // setup apart from the expected 5.
    const gid_t groups[] = {kRootsGroup};
    if (::setgroups(1, groups) != 0) ::_exit(100);
    const auto copy =
        CopyVerifiedInstaller((folder / "setup.sh").string(), sha256Hex(text), int64_t(text.size()),
                              root_ / "copies", InstallerCaller{kCaller, kCaller});
    ::_exit(copy.code);
  }
  int code = 0;
  ASSERT_EQ(::waitpid(child, &code, 0), child);
  ASSERT_TRUE(WIFEXITED(code));
  EXPECT_EQ(WEXITSTATUS(code), 5) << "opened through root's group";
}

// Under the service, callers are other users: an install's outcome is
// answered to whoever asked for it and to root, never to anyone else.
TEST_F(VpnBridgeTest, InstallerStatusAnswersOnlyTheUserWhoAskedForTheInstall) {
  // The lookup below holds a reference to this variable, so changing it between calls lets
  // different users ask the same bridge.
  uid_t caller = 4242;
  VpnBridge::Options o = options();
  o.signedReleases = VpnBridge::Options::SignedReleases{
      root_, "0.1.0", [&caller]() -> std::optional<InstallerCaller> { return InstallerCaller{caller, caller}; }};
  make(std::move(o));
  std::filesystem::create_directories(root_ / "data" / "TolvanVPN");
  ASSERT_TRUE(WriteInstallStatus(root_ / "data" / "TolvanVPN" / "install-status.json", {"installed", 0, "", 4242}));
  const EncodableValue installed = map({{"state", "installed"}, {"code", int32_t{0}}, {"words", ""}});
  EXPECT_EQ(call("installerStatus", EncodableValue()).result, installed);
  caller = 0;
  EXPECT_EQ(call("installerStatus", EncodableValue()).result, installed);
  // A different user gets the same empty answer as when no install was ever asked for, so the
  // reply does not reveal that there is one.
  caller = 4243;
  EXPECT_EQ(call("installerStatus", EncodableValue()).result, EncodableValue());
}

TEST_F(VpnBridgeTest, LaunchInstallerRefusesAnythingButTheAnnouncedRegularFile) {
  make(options());
  const auto out = root_ / "ran";
  const std::string text = "#!/bin/sh\ntouch " + out.string() + "\n";
  const auto script = root_ / "setup.sh";
  std::ofstream(script) << text;
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const auto link = root_ / "link.sh";
  // The link leads to the very script whose size and digest are announced, so only its being a
  // link can get it refused.
  std::filesystem::create_symlink(script, link);
  const auto folder = root_ / "folder";
  std::filesystem::create_directory(folder);
  const auto fifo = root_ / "fifo";
  // A pipe without a writer blocks an ordinary open for reading. The refusal must arrive within
  // the five seconds call() waits, so the open may not hang on it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0700), 0);
  std::string changed = text;
  // Swaps the final line break for a space. The length stays the same, so in the last case the
  // size check passes and only the digest can tell the difference.
  changed.back() = ' ';
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string sha256;
    int64_t bytes;
  };
  const Case cases[] = {
      {"a symbolic link", link, sha256Hex(text), int64_t(text.size())},
      {"a folder", folder, sha256Hex(text), int64_t(text.size())},
      {"a pipe", fifo, sha256Hex(text), int64_t(text.size())},
      {"another size", script, sha256Hex(text), int64_t(text.size()) + 1},
      {"another digest", script, sha256Hex(changed), int64_t(text.size())},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("launchInstaller",
                   map({{"path", c.path.string()}, {"sha256", c.sha256}, {"bytes", c.bytes}}))
                  .result,
              EncodableValue(int32_t{5}))
        << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_FALSE(std::filesystem::exists(root_ / "data" / "TolvanVPN" / "installer" / "setup.sh"));
}

TEST_F(VpnBridgeTest, StartupCleanupUndoesWhatAnEarlierRunLeft) {
  using netcfg::Route;
  net_->setInterface({1, "lo", true, true, 65536, true});
  net_->setInterface({2, "eth0", true, true, 1500, false});
  net_->setInterface({7, "wintun", true, true, 1500, false});
  // Two default routes: one through the leftover tunnel adapter, number 7, and one through the
  // real network card with its gateway. The cleanup has to tell them apart by interface, since
  // destination and prefix are the same.
  Route wintunDefault{AF_INET, {0, 0, 0, 0}, 0, {}, 7, 0, 0, false};
  Route kept{AF_INET, {0, 0, 0, 0}, 0, {192, 0, 2, 1}, 2, 100, 0, false};
  net_->setRoutes(AF_INET, {wintunDefault, kept});
  // An IPv6 default route of the blackhole kind, sixteen zero bytes with prefix length 0, which is
  // how an earlier run would have left IPv6 blocked.
  Route block{AF_INET6, netcfg::IpBytes(16, 0), 0, {}, 0, 1, 0, true};
  ASSERT_EQ(net_->addRoute(block), 0);
  netcfg::InterfaceDns dns;
  dns.servers = {{8, 8, 8, 8}};
  net_->setDns(2, dns);
  // The record names the adapter whose DNS was overridden. The cleanup needs it to know where to
  // reset the servers, and must delete it afterwards so that the next start does not reset them
  // again.
  record_->values[kDnsOverrideValue] = "eth0";

  services_->set(kWireGuardService, svc::kServiceStopped);
  // At a start even a running service is a leftover and is removed, unlike when another engine
  // wants to connect, where a running one is left alone and reported.
  services_->set(kAwgService, svc::kServiceRunning);
  std::string error;
  const auto data = root_ / "data";
  std::filesystem::create_directories(data);
  ASSERT_TRUE(WriteProtectedConfig(WireGuardConfigPath(data), "[Interface]", &error)) << error;
  ASSERT_TRUE(WriteProtectedConfig(AwgConfigPath(data), "[Interface]", &error)) << error;
  std::filesystem::create_directories(root_ / "legacy");
  std::ofstream(root_ / "legacy" / "TolvanVPN.conf") << "PrivateKey = x";

  OpenBridgeLog(root_ / "vpn");  // as an earlier operation of the process would
  make(options());

  const auto routes = net_->routes(AF_INET).value;
  ASSERT_EQ(routes.size(), 1u);
  // What remains is the route through eth0, so the machine keeps its way out.
  EXPECT_EQ(routes[0].interfaceIndex, 2u);
  EXPECT_TRUE(net_->blackholes().empty());
  EXPECT_TRUE(net_->interfaceDns(2).value.servers.empty());
  EXPECT_TRUE(record_->values.empty());
  EXPECT_FALSE(services_->query(kWireGuardService).exists);
  EXPECT_FALSE(services_->query(kAwgService).exists);
  // Both configurations were in here, so the shared folder can go only after each engine's own
  // folder has been emptied and removed.
  EXPECT_FALSE(std::filesystem::exists(data / "TolvanVPN"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "legacy" / "TolvanVPN.conf"));
  EXPECT_NE(log().find("startup: restored primary-adapter DNS left by a previous run"),
            std::string::npos);
  EXPECT_NE(log().find("removed legacy " + (root_ / "legacy" / "TolvanVPN.conf").string()),
            std::string::npos);
}

// The record folder is the machine's, a DNS override one network stack's: a
// start in a namespace leaves the machine stack's override alone and undoes
// its own.
TEST_F(VpnBridgeTest, ADnsOverrideIsUndoneOnlyByAStartInItsOwnStack) {
  net_->setInterface({2, "eth0", true, true, 1500, false});
  netcfg::InterfaceDns dns;
  dns.servers = {{8, 8, 8, 8}};
  net_->setDns(2, dns);
  // The simulated network now calls itself a namespace. The record under the plain name belongs to
  // the machine's stack, and this stack's own record carries ".netns-5" after the name.
  net_->stack = "netns-5";
  record_->values[kDnsOverrideValue] = "eth0";
  make(options());
  EXPECT_EQ(net_->interfaceDns(2).value.servers, dns.servers);
  EXPECT_EQ(record_->values.count(kDnsOverrideValue), 1u);

  // Ends the first bridge before the second is created, so that the next start alone accounts for
  // what changes.
  bridge_->Shutdown();
  record_->values[std::string(kDnsOverrideValue) + ".netns-5"] = "eth0";
  make(options());
  // The same adapter and servers as before are reset this time, because a record under this
  // stack's own name now exists. The machine's record must still be there afterwards.
  EXPECT_TRUE(net_->interfaceDns(2).value.servers.empty());
  EXPECT_EQ(record_->values.count(std::string(kDnsOverrideValue) + ".netns-5"), 0u);
  EXPECT_EQ(record_->values.count(kDnsOverrideValue), 1u);
}

TEST_F(VpnBridgeTest, ShutdownUndoesTheProcessEnginesOnceAndIsSafeToRepeat) {
  using netcfg::Route;
  net_->setInterface({1, "lo", true, true, 65536, true});
  net_->setInterface({2, "eth0", true, true, 1500, false});
  make(options());
  ASSERT_EQ(AddHostRouteViaGateway(*net_, "203.0.113.9/32", "192.0.2.1", 0), 0u);
  ASSERT_TRUE(BlockIPv6(*net_, bridge_->network, nullptr));
  // These fields are what a connect would have left behind. Setting them by hand, together with
  // the route and the IPv6 block, gives the shutdown a full connection to undo without starting an
  // engine.
  bridge_->serverRouteAddress = "203.0.113.9";
  bridge_->state = kConnected;
  bridge_->activeProtocol = "wireguard";
  svc::SpawnOptions sleeper;
  // Thirty seconds outlast the test's steps, so if the process is gone after the shutdown, the
  // shutdown ended it.
  sleeper.argv = {"/bin/sleep", "30"};
  int spawnError = 0;
  bridge_->engineProcess = svc::Process::spawn(sleeper, spawnError);
  bridge_->wstunnelProcess = svc::Process::spawn(sleeper, spawnError);
  // The number is noted now because the process object is empty after the shutdown. Signal 0 only
  // asks whether a process exists, and one that has ended but was not waited for still does, so
  // the later failure shows both steps.
  const pid_t engine = bridge_->engineProcess.pid();
  services_->set(kWireGuardService, svc::kServiceRunning);

  bridge_->Shutdown();
  EXPECT_TRUE(net_->routes(AF_INET).value.empty());
  EXPECT_TRUE(net_->blackholes().empty());
  EXPECT_FALSE(bridge_->engineProcess.valid());
  EXPECT_FALSE(bridge_->wstunnelProcess.valid());
  EXPECT_EQ(::kill(engine, 0), -1);  // ended and reaped
  EXPECT_FALSE(services_->query(kWireGuardService).exists);
  EXPECT_EQ(bridge_->state, kDisconnected);
  EXPECT_TRUE(bridge_->activeProtocol.empty());

  // The removals are counted, not only the outcome: a second shutdown must not even try to remove
  // the service again.
  const int removals = services_->removals();
  bridge_->Shutdown();
  EXPECT_EQ(services_->removals(), removals);
  EXPECT_EQ(bridge_->state, kDisconnected);
}

TEST_F(VpnBridgeTest, ShutdownStopsTheOwnedOperationInsteadOfTheProcessEngines) {
  net_->setInterface({2, "eth0", true, true, 1500, false});
  make(options());
  ASSERT_EQ(AddHostRouteViaGateway(*net_, "203.0.113.9/32", "192.0.2.1", 0), 0u);
  bridge_->serverRouteAddress = "203.0.113.9";
  bridge_->state = kConnected;
  bridge_->activeProtocol = "tolvan-orvix";
  std::vector<std::string> steps;
  // Two callbacks take the place of the built-in engine teardown, and the list records the order
  // they run in. The first must come before the second, as a running operation has to let go
  // before it can be drained.
  bridge_->SetOwnedShutdown({[&] {
                               steps.push_back("release");
                               return true;
                             },
                             [&] {
                               // Under the bridge mutex, after the workers.
                               auto free = std::async(std::launch::async, [&] {
                                 // The mutex is tried from another thread because trying it on the
                                 // thread that already holds it is undefined. Failing to get it
                                 // there shows that the shutdown holds it during this step.
                                 const bool took = bridge_->bridgeMutex.try_lock();
                                 if (took) bridge_->bridgeMutex.unlock();
                                 return took;
                               });
                               EXPECT_FALSE(free.get());
                               steps.push_back("drain");
                             }});
  bridge_->Shutdown();
  EXPECT_EQ(steps, (std::vector<std::string>{"release", "drain"}));
  EXPECT_EQ(net_->routes(AF_INET).value.size(), 1u);  // the engine block was skipped
  EXPECT_EQ(bridge_->state, kDisconnected);
  // The callbacks refer to this test's locals, while the bridge lives on until TearDown and ends
  // there, so they are taken out before those locals go.
  bridge_->SetOwnedShutdown({});
}

// Routes as "<prefix> if <index>" for comparing tables.
std::vector<std::string> routeNames(netcfg::MemoryNetConfig& net) {
  std::vector<std::string> out;
  for (const auto& r : net.routes(AF_INET).value) {
    std::string text = std::to_string(r.destination[0]) + "." + std::to_string(r.destination[1]) +
                       "." + std::to_string(r.destination[2]) + "." +
                       std::to_string(r.destination[3]) + "/" + std::to_string(r.prefixLength);
    out.push_back(text + " if " + std::to_string(r.interfaceIndex));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Gives a process that has already ended but whose object is still valid, which is what the bridge
// holds when an engine dies by itself.
svc::Process endedProcess() {
  svc::SpawnOptions spawn;
  spawn.argv = {"/bin/true"};
  int error = 0;
  svc::Process process = svc::Process::spawn(spawn, error);
  EXPECT_TRUE(process.valid());
  EXPECT_TRUE(process.wait(std::chrono::milliseconds(5000)));
  return process;
}

TEST_F(VpnBridgeTest, StatusAfterTheEngineDiedRemovesOnlyTheRoutesItsBackendRecorded) {
  net_->setInterface({1, "lo", true, true, 65536, true});
  net_->setInterface({2, "eth0", true, true, 1500, false});
  net_->setInterface({7, "othervpn", true, true, 1500, false});
  net_->setInterface({9, "tun0", true, true, 1500, false});
  make(options());
  // Another VPN's split default routes, there before ours.
  ASSERT_EQ(AddRoute(*net_, 7, "0.0.0.0/1", "", 5), 0u);
  ASSERT_EQ(AddRoute(*net_, 7, "128.0.0.0/1", "", 5), 0u);
  // These have the same destinations as the other VPN's routes but go through interface 9. Adding
  // them through the bridge's own record is what lets the cleanup remove them later without
  // touching their twins on interface 7.
  ASSERT_EQ(bridge_->nativeRoutes.Add(*net_, 9, "0.0.0.0/1", "", 1), 0u);
  ASSERT_EQ(bridge_->nativeRoutes.Add(*net_, 9, "128.0.0.0/1", "", 1), 0u);
  ASSERT_EQ(bridge_->nativeRoutes.Add(*net_, 9, "10.44.0.0/16", "", 1), 0u);
  // An add of a route that was there records nothing.
  ASSERT_EQ(bridge_->nativeRoutes.Add(*net_, 7, "0.0.0.0/1", "", 5), 0u);
  EXPECT_EQ(bridge_->nativeRoutes.routes().size(), 3u);
  ASSERT_EQ(AddHostRouteViaGateway(*net_, "203.0.113.9/32", "192.0.2.1", 1), 0u);
  bridge_->serverRouteAddress = "203.0.113.9";
  ASSERT_TRUE(BlockIPv6(*net_, bridge_->network, nullptr));
  // The state says connected while the process behind it has ended, and nothing has told the
  // bridge so.
  bridge_->engineProcess = endedProcess();
  bridge_->state = kConnected;
  bridge_->activeProtocol = "openvpn";

  // The status poll itself notices the dead engine and cleans up after it, so no disconnect is
  // needed to get the network back.
  EXPECT_EQ(call("status").result, EncodableValue("disconnected"));
  // The three recorded routes and the host route to the server are gone, and the other VPN's pair
  // is untouched.
  EXPECT_EQ(routeNames(*net_), (std::vector<std::string>{"0.0.0.0/1 if 7", "128.0.0.0/1 if 7"}));
  EXPECT_TRUE(bridge_->nativeRoutes.empty());
  EXPECT_TRUE(bridge_->serverRouteAddress.empty());
  EXPECT_FALSE(bridge_->network.ipv6Blocked);
  EXPECT_TRUE(net_->blackholes().empty());
  EXPECT_FALSE(bridge_->engineProcess.valid());
  EXPECT_EQ(bridge_->activeProtocol, "openvpn");  // left to the next disconnect
}

TEST_F(VpnBridgeTest, CaptureCheckNeedsTheAdapterAndTheBestRouteThroughIt) {
  net_->setInterface({2, "eth0", true, true, 1500, false});
  net_->setInterface({9, "tun0", true, true, 1500, false});
  ASSERT_EQ(AddRoute(*net_, 2, "0.0.0.0/0", "192.0.2.1", 50), 0u);
  std::string message;
  // Interface number 0 stands for an adapter that never came up, which gets a message of its own.
  // The next check gives a number that no interface has.
  EXPECT_FALSE(VerifyTunnelCapture(*net_, 0, "tun0", "1.1.1.1", message));
  EXPECT_EQ(message, "The tunnel adapter tun0 did not appear");
  EXPECT_FALSE(VerifyTunnelCapture(*net_, 12, "tun9", "1.1.1.1", message));
  // The adapter exists now, but the only route is the default through eth0, so traffic to the
  // probe address would bypass the tunnel.
  EXPECT_FALSE(VerifyTunnelCapture(*net_, 9, "tun0", "1.1.1.1", message));
  EXPECT_NE(message.find("leaves through interface 2, not the adapter tun0 (9)"), std::string::npos)
      << message;
  ASSERT_EQ(AddRoute(*net_, 9, "0.0.0.0/1", "", 1), 0u);
  EXPECT_TRUE(VerifyTunnelCapture(*net_, 9, "tun0", "1.1.1.1", message));
  EXPECT_FALSE(VerifyTunnelCapture(*net_, 9, "tun0", "200.1.1.1", message));
  // A tunnel that captures only IPv6 is checked over IPv6; no probe is no capture.
  EXPECT_FALSE(VerifyTunnelCapture(*net_, 9, "tun0", "2606:4700:4700::1111", message));
  // Until now IPv6 had no route at all, which already counts as not captured. With this default
  // route the probe has a way out, but through the wrong interface, and the message must say so.
  ASSERT_EQ(AddInterfaceRoute(*net_, 2, "::/0", 50), 0u);
  EXPECT_FALSE(VerifyTunnelCapture(*net_, 9, "tun0", "2606:4700:4700::1111", message));
  EXPECT_NE(message.find("leaves through interface 2"), std::string::npos) << message;
  // Covers the addresses whose first bit is 0. The probe starts with 2606, binary 0010 in its
  // first digit, so it falls in this half and the route beats the default.
  ASSERT_EQ(AddInterfaceRoute(*net_, 9, "::/1", 1), 0u);
  EXPECT_TRUE(VerifyTunnelCapture(*net_, 9, "tun0", "2606:4700:4700::1111", message)) << message;
  EXPECT_FALSE(VerifyTunnelCapture(*net_, 9, "tun0", "", message));
}

TEST_F(VpnBridgeTest, WireGuardRouteSetUpAndCleanUpAroundARunningTunnel) {
  using netcfg::Route;
  net_->setInterface({1, "lo", true, true, 65536, true});
  net_->setInterface({2, "eth0", true, true, 1500, false});
  net_->setRoutes(AF_INET, {Route{AF_INET, {0, 0, 0, 0}, 0, {192, 0, 2, 1}, 2, 100, 0, false}});
  make(options());
  // The endpoint is the server the tunnel's own packets go to, and the allowed addresses capture
  // all IPv4 traffic.
  const auto config =
      map({{"config", "[Peer]\nEndpoint = 203.0.113.5:51820\nAllowedIPs = 0.0.0.0/0\n"}});

  // An active AmneziaWG tunnel keeps WireGuard off and nothing changes.
  services_->set(kAwgService, svc::kServiceRunning);
  // Even the disconnect and the route set-up are refused while the other tunnel runs, and the
  // route count checked afterwards shows that none of them changed anything first.
  for (const char* method : {"wireguardConnect", "wireguardDisconnect", "wireguardSetupRoutes"}) {
    EXPECT_EQ(call(method, config).code, "TOLVAN_ACTIVE") << method;
  }
  EXPECT_EQ(net_->routes(AF_INET).value.size(), 1u);
  services_->remove(kAwgService, {});

  ASSERT_TRUE(call("wireguardSetupRoutes", config).ok());
  // The server's address gets its own /32 route through eth0. Without it, once the tunnel captures
  // everything, its encrypted packets to the server would be sent back into the tunnel.
  EXPECT_EQ(bridge_->serverRouteAddress, "203.0.113.5");
  EXPECT_EQ(routeNames(*net_), (std::vector<std::string>{"0.0.0.0/0 if 2", "203.0.113.5/32 if 2"}));
  EXPECT_EQ(net_->blackholes().size(), 1u);
  EXPECT_EQ(bridge_->state, kDisconnected);  // the tunnel's state is not this call's

  // Undoes exactly what the set-up added: the host route, the block and the remembered address go,
  // and the machine's own default route stays.
  ASSERT_TRUE(call("wireguardCleanupRoutes").ok());
  EXPECT_EQ(routeNames(*net_), (std::vector<std::string>{"0.0.0.0/0 if 2"}));
  EXPECT_TRUE(net_->blackholes().empty());
  EXPECT_TRUE(bridge_->serverRouteAddress.empty());
}

}  // namespace
}  // namespace tolvan::service
