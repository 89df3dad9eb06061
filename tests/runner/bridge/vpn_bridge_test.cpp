// The bridge's worker runner and engine channel, through the messenger and
// the standard codec, on in-memory networking.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/channels/event_loop_messenger.h"
#include "runner/bridge/vpn_bridge.h"
#include "runner/shell/bridge_log.h"

namespace tolvan::runner {
namespace {

using channels::EncodableMap;
using channels::EncodableValue;
using channels::MethodChannel;
using channels::MethodResponse;

// Each test gets its own temporary folder, in-memory network configuration and record. It builds
// the bridge with make(), after changing the result of options() if needed, then drives it in one
// of two ways: call() goes through the channel and the codec, while runWorker() hands a lambda
// straight to RunBridgeWorker().
class VpnBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    root_ = dir_.path().toStdString();
    std::filesystem::create_directories(root_ / "vpn");
    // The log is opened in root_ itself, not in root_ / "vpn", and log() reads it back from there.
    OpenBridgeLog(root_);
  }
  void TearDown() override {
    // The bridge goes first, so that the log is still open while the bridge is being destroyed.
    bridge_.reset();
    CloseBridgeLogForTesting();
  }

  VpnBridge::Options options() {
    VpnBridge::Options o;
    o.net = net_;
    o.dnsRecord = record_;
    o.vpnDir = root_ / "vpn";
    o.programDataDir = root_ / "data";
    o.legacyConfigDir = root_ / "legacy";
    o.machineIdFile = root_ / "machine-id";
    return o;
  }
  // Registers the channel as well, because call() needs a handler on messenger_ to get an answer.
  void make(VpnBridge::Options o) {
    bridge_ = VpnBridge::Create(std::move(o));
    bridge_->RegisterVpnChannel(messenger_);
  }

  // Sends a call and waits for its answer.
  MethodResponse call(const std::string& method, EncodableValue args = {}) {
    std::optional<MethodResponse> response;
    MethodChannel(messenger_, VpnBridge::kVpnChannel)
        .invokeMethod(method, std::move(args), [&](MethodResponse r) { response = std::move(r); });
    // qWaitFor keeps the Qt event loop running between checks, so replies posted to this thread
    // can arrive; a plain blocking wait would hold them up. On a timeout the test is marked failed
    // and a default response is returned, which avoids reading an empty optional.
    EXPECT_TRUE(QTest::qWaitFor([&] { return response.has_value(); }, 5000)) << method;
    return response.value_or(MethodResponse{});
  }

  // Hands `work` to the worker runner as if a channel call had come in.
  std::shared_ptr<std::optional<MethodResponse>> runWorker(std::string what, VpnBridge::Work work,
                                                           VpnBridge::Refused refused = {}) {
    // The test and the reply callback share this optional, so a worker that outlasts the caller's
    // scope still has somewhere to write. While it is empty, no answer has come.
    auto response = std::make_shared<std::optional<MethodResponse>>();
    auto result = std::make_unique<channels::MethodResult>(
        what, [response](std::optional<channels::ByteList> bytes) {
          *response = MethodChannel::responseFromReply(bytes);
        });
    bridge_->RunBridgeWorker(what, std::move(result), std::move(work), std::move(refused));
    return response;
  }

  std::string log() const {
    // The file is read afresh on each call. If it is missing the result is an empty string, so a
    // find() for an expected line gives npos and the check fails.
    std::ifstream in(root_ / "vpn_bridge.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Members are destroyed in reverse order: bridge_ comes last here so that it goes before the
  // messenger it is registered with, and dir_ outlives them all.
  QTemporaryDir dir_;
  std::filesystem::path root_;
  std::shared_ptr<netcfg::MemoryNetConfig> net_ = std::make_shared<netcfg::MemoryNetConfig>();
  std::shared_ptr<MemoryRecord> record_ = std::make_shared<MemoryRecord>();
  channels::EventLoopMessenger messenger_;
  std::shared_ptr<VpnBridge> bridge_;
};

TEST_F(VpnBridgeTest, WorkersReplyFromTheirOwnThreadAndThrownErrorsBecomeWorkerFailed) {
  make(options());
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  auto ok = runWorker("ok", [&](channels::MethodResult& reply) {
    ranOn = std::this_thread::get_id();
    reply.success(7);
  });
  auto standard = runWorker(
      "standard", [](channels::MethodResult&) { throw std::runtime_error("disk on fire"); });
  // An int has no what() to report, so this worker must get the fixed text instead of a message of
  // its own.
  auto other = runWorker("other", [](channels::MethodResult&) { throw 42; });
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return ok->has_value() && standard->has_value() && other->has_value(); }, 5000));
  EXPECT_NE(ranOn, caller);
  EXPECT_EQ((*ok)->result, EncodableValue(7));
  EXPECT_EQ((*standard)->code, "WORKER_FAILED");
  EXPECT_EQ((*standard)->message, "disk on fire");
  EXPECT_EQ((*other)->code, "WORKER_FAILED");
  EXPECT_EQ((*other)->message, "Unknown native VPN worker error");
  // Waited for separately, because a reply can arrive shortly before its worker is counted out.
  ASSERT_TRUE(QTest::qWaitFor([&] { return bridge_->activeWorkers() == 0; }, 5000));
  EXPECT_NE(log().find("ERROR: uncaught VPN worker exception: disk on fire"), std::string::npos);
  EXPECT_NE(log().find("ERROR: uncaught unknown VPN worker exception"), std::string::npos);
}

TEST_F(VpnBridgeTest, ShutdownWaitsForRunningWorkersThenRefusesNewOnes) {
  make(options());
  std::promise<void> release;
  // A shared future can be copied into the lambda; capturing a plain future would make the lambda
  // move-only.
  auto released = release.get_future().share();
  bool finished = false;
  auto slow = runWorker("slow", [&, released](channels::MethodResult& reply) {
    released.wait();
    finished = true;
    reply.success(true);
  });
  // Shutdown() blocks the test's thread, so another thread has to release the worker. The 50 ms
  // pause makes it likely that the shutdown is already waiting by then.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
  });
  bridge_->Shutdown();
  opener.join();
  EXPECT_TRUE(finished);  // the shutdown returned only after the worker
  EXPECT_EQ(bridge_->activeWorkers(), 0u);

  bool refusedRan = false;
  bool workRan = false;
  auto late = runWorker(
      "late", [&](channels::MethodResult&) { workRan = true; }, [&] { refusedRan = true; });
  ASSERT_TRUE(late->has_value());  // refused at once, on this thread
  EXPECT_EQ((*late)->code, "SHUTTING_DOWN");
  EXPECT_EQ((*late)->message, "The VPN bridge is shutting down");
  EXPECT_TRUE(refusedRan);
  EXPECT_FALSE(workRan);
  // A channel worker method is refused the same way; an inline one still answers.
  EXPECT_EQ(call("status").code, "SHUTTING_DOWN");
  EXPECT_EQ(call("setupVPN").result, EncodableValue(true));
}

TEST_F(VpnBridgeTest, ShutdownAbandonsAHungWorkerAfterItsWaitAndSaysSo) {
  auto o = options();
  // Keeps the test short: the worker stays blocked until after Shutdown() has returned, so the
  // whole wait is used up.
  o.shutdownWait = std::chrono::milliseconds(200);
  make(o);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> holding;
  auto hung = runWorker("connect", [&, released](channels::MethodResult& reply) {
    // A start that hangs while it holds the bridge mutex.
    std::lock_guard lock(bridge_->bridgeMutex);
    holding.set_value();
    released.wait();
    reply.success(false);
  });
  // Without this the shutdown could start before the worker owns the mutex, and the warning about
  // the mutex checked below might not appear.
  holding.get_future().wait();
  bridge_->state = kConnecting;

  const auto start = std::chrono::steady_clock::now();
  bridge_->Shutdown();
  // The limit leaves ample room above the 200 ms wait. A shutdown that waited for the worker or
  // for the mutex without a limit would hang here, since release is set later.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_NE(log().find("WARNING: shutdown abandoned 1 VPN worker(s) still running after 200 ms: "
                       "connect"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("WARNING: shutdown could not take the bridge mutex"), std::string::npos);

  // The abandoned worker still finds its bridge when it ends, even once the
  // window let go of it.
  std::weak_ptr<VpnBridge> weak = bridge_;
  bridge_.reset();
  // The fixture has dropped its pointer, so something else must be keeping the bridge alive. The
  // worker needs that: its lock_guard still has to unlock bridgeMutex when the lambda ends.
  EXPECT_FALSE(weak.expired());
  release.set_value();
  ASSERT_TRUE(QTest::qWaitFor([&] { return hung->has_value(); }, 5000));
  EXPECT_EQ((*hung)->result, EncodableValue(false));
  // Once the worker is done the last owner must let go, or the bridge would leak. The log is
  // opened by the fixture, so it can still be read after the bridge is gone.
  ASSERT_TRUE(QTest::qWaitFor([&] { return weak.expired(); }, 5000));
  EXPECT_NE(log().find("shutdown: abandoned VPN worker ended: connect"), std::string::npos);
}

}  // namespace
}  // namespace tolvan::runner
