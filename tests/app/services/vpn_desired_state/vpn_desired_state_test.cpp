// The desired connection over an in-memory preferences store: the round
// trip, records a crash cut short, call order and a failing store.

#include <gtest/gtest.h>

#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "app/services/vpn_desired_state/vpn_desired_state.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using vpn::VPNProtocolType;
using D = VpnDesiredState;

// The in-memory store, whose writes can be made to fail.
class FlakyStore final : public PreferencesStore {
 public:
  std::string failKey;                            // the next write of this key fails
  std::shared_ptr<async::Completer<>> writeGate;  // set: the next write waits for it
  async::Task<PrefsMap> getAllWithParameters(std::string prefix) override {
    return inner.getAllWithParameters(std::move(prefix));
  }
  async::Task<bool> setValue(std::string type, std::string key,
                             nlohmann::ordered_json value) override {
    // Matches any key that contains failKey, so a prefix in front of the name does not matter.
    // failKey is cleared before the throw, so one write fails and the next goes through.
    if (!failKey.empty() && key.find(failKey) != std::string::npos) {
      failKey.clear();
      throw std::runtime_error("disk full");
    }
    return write(std::move(type), std::move(key), std::move(value));
  }
  // A separate coroutine, because setValue itself is none. The arguments are taken by value so
  // that they live in the coroutine's frame while it waits at the gate.
  async::Task<bool> write(std::string type, std::string key, nlohmann::ordered_json value) {
    // The exchange empties writeGate, so later writes pass freely, while the local pointer keeps
    // the completer alive until it is completed.
    if (auto gate = std::exchange(writeGate, nullptr)) co_await *gate;
    co_return co_await inner.setValue(std::move(type), std::move(key), std::move(value));
  }
  async::Task<bool> remove(std::string key) override { return inner.remove(std::move(key)); }
  InMemoryPreferencesStore inner;
};

// Gives each test a fresh FlakyStore and keeps a raw pointer to it for setting faults.
class VpnDesiredStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto owned = std::make_unique<FlakyStore>();
    // Taken before the move below, after which `owned` is null. The pointer stays valid as long as
    // this store remains the installed instance.
    store = owned.get();
    PreferencesStore::setInstance(std::move(owned));
    SharedPreferences::resetInstance();
    D::resetForTesting();
  }
  void TearDown() override { SharedPreferences::resetInstance(); }
  SharedPreferences& prefs() { return *waitFor(SharedPreferences::getInstance()); }
  // Three means a whole record, zero none, and one or two a partial one.
  int keysPresent() {
    return int(prefs().containsKey(D::kServiceIdKey)) + int(prefs().containsKey(D::kProtocolKey)) +
           int(prefs().containsKey(D::kSinceKey));
  }
  // As after a restart: the next read loads the store afresh.
  void restart() {
    SharedPreferences::resetInstance();
    D::resetForTesting();
  }
  FlakyStore* store = nullptr;
};

TEST_F(VpnDesiredStateTest, RememberedConnectionSurvivesARestart) {
  const qint64 before = QDateTime::currentMSecsSinceEpoch();
  waitFor(D::remember("svc-1", VPNProtocolType::tolvanOrvix, [] { return true; }));
  EXPECT_EQ(prefs().getString(D::kProtocolKey), QString("tolvanOrvix")) << "the value name";
  // A missing time reads as 0, which is below `before`, so this also proves that the key was
  // written.
  EXPECT_GE(prefs().getInt(D::kSinceKey).value_or(0), before);
  restart();
  const auto target = waitFor(D::restoreTarget());
  ASSERT_TRUE(target);
  EXPECT_EQ(target->serviceId, "svc-1");
  EXPECT_EQ(target->protocol, VPNProtocolType::tolvanOrvix);
  EXPECT_TRUE(waitFor(D::restoreTarget())) << "nothing expires it";
}

TEST_F(VpnDesiredStateTest, RecordACrashCutShortIsNoRecordAndIsCleared) {
  struct Case {
    const char* name;
    bool id, protocol, since;
  };
  // Each case leaves out at least one of the three keys. No clean-up is needed between rounds,
  // since each one ends by checking that no key is left.
  for (const Case c :
       {Case{"id and protocol", true, true, false}, Case{"id only", true, false, false},
        Case{"protocol and time", false, true, true}, Case{"id and time", true, false, true}}) {
    if (c.id) waitFor(prefs().setString(D::kServiceIdKey, "svc-1"));
    if (c.protocol) waitFor(prefs().setString(D::kProtocolKey, "wireguard"));
    if (c.since) waitFor(prefs().setInt(D::kSinceKey, 1700000000000));
    // Drops the cached state, so restoreTarget() meets the partial record as a new process would.
    restart();
    EXPECT_EQ(waitFor(D::restoreTarget()), std::nullopt) << c.name;
    EXPECT_EQ(keysPresent(), 0) << c.name;
  }
}

TEST_F(VpnDesiredStateTest, CompleteRecordsThatRestoreNothing) {
  // An empty id: kept as it is.
  waitFor(prefs().setString(D::kServiceIdKey, ""));
  waitFor(prefs().setString(D::kProtocolKey, "wireguard"));
  waitFor(prefs().setInt(D::kSinceKey, 1));
  EXPECT_EQ(waitFor(D::restoreTarget()), std::nullopt);
  // The record is whole, so it is not treated as cut short: nothing is restored, but nothing is
  // deleted either.
  EXPECT_EQ(keysPresent(), 3);
  // A protocol no type has: removed.
  waitFor(prefs().setString(D::kServiceIdKey, "svc-2"));
  // The time set above is still stored, so the record again has all three keys and the unknown
  // protocol name is the reason for its removal.
  waitFor(prefs().setString(D::kProtocolKey, "wireguard-legacy"));
  EXPECT_EQ(waitFor(D::restoreTarget()), std::nullopt);
  EXPECT_EQ(keysPresent(), 0);
}

TEST_F(VpnDesiredStateTest, OperationsRunInCallOrder) {
  // Both operations are started before either is awaited, and the later one is awaited first. The
  // true result shows that forget found a record, so remember had already run.
  auto remembered = D::remember("svc-1", VPNProtocolType::wireguard, [] { return true; });
  auto forgotten = D::forget("disconnect_user");
  EXPECT_TRUE(waitFor(std::move(forgotten)));
  waitFor(std::move(remembered));
  EXPECT_EQ(keysPresent(), 0) << "the forget issued later removed what the remember wrote";

  // A connect superseded while it waited for its turn writes nothing.
  bool current = true;
  prefs();
  store->writeGate = async::Completer<>::create();
  // A second reference is needed, because the write that waits at the gate takes the pointer out
  // of the store.
  auto gate = store->writeGate;
  // The first write of this operation stops at the gate and holds up the queue, so the next
  // remember is still waiting when `current` changes.
  auto blocker = D::remember("svc-2", VPNProtocolType::wireguard, [] { return true; });
  auto late = D::remember("svc-3", VPNProtocolType::wireguard, [&current] { return current; });
  // Changed before the gate opens. The callback is asked when the operation's turn comes, not when
  // it is issued, so svc-3 finds itself superseded and svc-2 stays.
  current = false;
  gate->complete();
  waitFor(std::move(blocker));
  waitFor(std::move(late));
  EXPECT_EQ(prefs().getString(D::kServiceIdKey), QString("svc-2"));
  EXPECT_TRUE(waitFor(D::forget("logout")));

  // An empty id stores no record, so the forget after it has nothing to remove and returns false.
  waitFor(D::remember("", VPNProtocolType::wireguard, [] { return true; }));
  EXPECT_EQ(keysPresent(), 0);
  EXPECT_FALSE(waitFor(D::forget("logout"))) << "nothing was stored";
}

TEST_F(VpnDesiredStateTest, ForgetUnlessListedKeepsAListedService) {
  waitFor(D::remember("svc-1", VPNProtocolType::vless, [] { return true; }));
  // False means nothing was removed: svc-1 is in the list, and all three keys remain.
  EXPECT_FALSE(waitFor(D::forgetUnlessListed({"svc-0", "svc-1"})));
  EXPECT_EQ(keysPresent(), 3);
  EXPECT_TRUE(waitFor(D::forgetUnlessListed({"svc-0"})));
  EXPECT_EQ(keysPresent(), 0);
  // The record is already gone, so even an empty list gives false.
  EXPECT_FALSE(waitFor(D::forgetUnlessListed({})));
}

TEST_F(VpnDesiredStateTest, FailedWriteNeverBlocksTheNextOperation) {
  // Lets the id be written and the protocol fail, which leaves the same kind of partial record as
  // a crash. The error does not reach the caller of remember().
  store->failKey = D::kProtocolKey;
  waitFor(D::remember("svc-1", VPNProtocolType::wireguard, [] { return true; }));
  EXPECT_EQ(waitFor(D::restoreTarget()), std::nullopt) << "an id without its protocol";
  EXPECT_EQ(keysPresent(), 0);
  // failKey cleared itself at the failure, so this write succeeds. It also shows that the failed
  // operation did not leave the queue stuck.
  waitFor(D::remember("svc-2", VPNProtocolType::wireguard, [] { return true; }));
  EXPECT_EQ(waitFor(D::restoreTarget())->serviceId, "svc-2");
}

}  // namespace
}  // namespace tolvan::app
