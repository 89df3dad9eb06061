// The service's owner check on its own: who owns the service's work, and
// for how long, while calls are in flight and work runs.

#include "service/daemon/ownership_gate.h"

#include "service/daemon/access_rule.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/channels/event_loop_messenger.h"
#include "service/driver/orvix_driver.h"
#include "service/engines/vpn_bridge.h"
#include "service/netctl/reconnect_hold.h"

namespace tolvan::service {
namespace {

constexpr uid_t kOwner = 61201, kOther = 61202;

struct Fixture {
  channels::EventLoopMessenger served;
  bool running = false;
  int cleared = 0;
  OwnershipGate gate{served, {[this] { return running; }, [this] { ++cleared; }, {}}};

  bool refused(const char* channel, const char* method, uid_t caller) {
    auto admission = gate.admit(channel, method, caller);
    return admission.refusal && admission.refusal->code == kNotOwnerCode;
  }
};

// Another user's calls, every one of which an owner in flight refuses.
const struct {
  const char* channel;
  const char* method;
} kOthersCalls[] = {
    {VpnBridge::kVpnChannel, "status"},           {VpnBridge::kVpnChannel, "wireguardDisconnect"},
    {VpnBridge::kVpnChannel, "wireguardConnect"}, {OrvixDriver::kChannel, "diagnostics"},
    {ReconnectHold::kChannel, "release"},         {ReconnectHold::kChannel, "arm"},
};

// A start whose engine has not yet said anything (a WireGuard connect sets
// the bridge's state only at its end, a route set-up never) is owned for as
// long as it is in flight; then for as long as its work runs; and only after
// both may another user's call end the ownership, once the traces are gone.
TEST(OwnershipGate, OwnedWorkKeepsItsOwnerFromItsCheckToItsEnd) {
  for (const char* start : {"wireguardConnect", "wireguardSetupRoutes"}) {
    Fixture f;
    auto admitted = f.gate.admit(VpnBridge::kVpnChannel, start, kOwner);
    ASSERT_FALSE(admitted.refusal) << start;
    ASSERT_TRUE(admitted.ticket) << start;
    for (const auto& c : kOthersCalls)
      EXPECT_TRUE(f.refused(c.channel, c.method, kOther)) << start << ": " << c.method;
    EXPECT_EQ(f.gate.owner(), std::optional<uid_t>(kOwner));
    // The owner's own stop, in flight while its start ends.
    auto stop = f.gate.admit(VpnBridge::kVpnChannel, "wireguardCleanupRoutes", kOwner);
    ASSERT_FALSE(stop.refusal);
    admitted.ticket.reset();
    EXPECT_TRUE(f.refused(VpnBridge::kVpnChannel, "status", kOther)) << start;
    stop.ticket.reset();
    f.running = true;
    EXPECT_TRUE(f.refused(VpnBridge::kVpnChannel, "disconnect", kOther)) << start;
    EXPECT_FALSE(f.gate.admit(VpnBridge::kVpnChannel, "status", kOwner).refusal);
    EXPECT_EQ(f.cleared, 0);
    f.running = false;
    EXPECT_FALSE(f.gate.admit(OrvixDriver::kChannel, "blockedEvents", kOther).refusal) << start;
    EXPECT_EQ(f.cleared, 1) << "the owner's traces went before another user read";
    EXPECT_EQ(f.gate.owner(), std::nullopt);
  }
}

// A stop sent while nobody owns the service is its caller's while in flight:
// another user's start admitted beside it would be stopped by it once the
// stop's worker takes the bridge.
TEST(OwnershipGate, AStopWithNoOwnerKeepsOthersOutWhileInFlight) {
  for (const auto& [channel, stop] : {std::pair{VpnBridge::kVpnChannel, "wireguardDisconnect"},
                                      std::pair{OrvixDriver::kChannel, "disconnect"},
                                      std::pair{ReconnectHold::kChannel, "release"}}) {
    Fixture f;
    auto admitted = f.gate.admit(channel, stop, kOwner);
    ASSERT_FALSE(admitted.refusal) << stop;
    EXPECT_EQ(f.gate.owner(), std::optional<uid_t>(kOwner)) << stop;
    for (const auto& c : kOthersCalls)
      EXPECT_TRUE(f.refused(c.channel, c.method, kOther)) << stop << ": " << c.method;
    admitted.ticket.reset();
    EXPECT_FALSE(f.gate.admit(VpnBridge::kVpnChannel, "wireguardConnect", kOther).refusal)
        << "once the stop has ended, the other user may start";
    EXPECT_EQ(f.gate.owner(), std::optional<uid_t>(kOther));
  }
}

// Root may do anything, and what root starts is root's: nobody else stops it.
TEST(OwnershipGate, WhatRootStartsIsRoots) {
  Fixture f;
  auto arm = f.gate.admit(ReconnectHold::kChannel, "arm", 0);
  ASSERT_FALSE(arm.refusal);
  arm.ticket.reset();
  f.running = true;
  EXPECT_EQ(f.gate.owner(), std::optional<uid_t>(0));
  for (const auto& c : kOthersCalls)
    EXPECT_TRUE(f.refused(c.channel, c.method, kOther)) << c.method;
  // Root also stops another user's work and reads it.
  Fixture g;
  g.gate.admit(OrvixDriver::kChannel, "connect", kOwner);
  g.running = true;
  EXPECT_FALSE(g.gate.admit(OrvixDriver::kChannel, "disconnect", 0).refusal);
  EXPECT_FALSE(g.gate.admit(OrvixDriver::kChannel, "status", 0).refusal);
  EXPECT_EQ(g.gate.owner(), std::optional<uid_t>(kOwner));
  // Questions that tell nothing are anyone's.
  EXPECT_FALSE(g.gate.admit(VpnBridge::kVpnChannel, "missingRights", kOther).refusal);
}

// The access rule against a stand-in for logind: root, the group's members
// (by their group at connect time) and a seat's active user pass.
TEST(AccessRule, RootTheGroupAndASeatsActiveUserMayCall) {
  constexpr gid_t kGroup = 61990;
  std::set<uid_t> onSeat = {61210};
  int asked = 0;
  AccessRule rule(std::to_string(kGroup), [&](uid_t uid) {
    ++asked;
    return onSeat.count(uid) != 0;
  });
  const struct {
    const char* name;
    channels::SocketPeer peer;
    bool allowed;
  } cases[] = {
      {"root", {1, 0, 0, 1, {}}, true},
      {"the group as its own", {2, 61211, kGroup, 1, {}}, true},
      {"the group among others", {3, 61212, 61212, 1, {27, kGroup}}, true},
      {"a seat's active user", {4, 61210, 61210, 1, {}}, true},
      {"anyone else", {5, 61213, 61213, 1, {27, 100}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(rule.allows(c.peer), c.allowed) << c.name;
  // The seat's verdict is the watch's of now: one that ends ends at once.
  onSeat.clear();
  EXPECT_FALSE(rule.allows({6, 61210, 61210, 1, {}}));
  EXPECT_GT(asked, 0);
}

}  // namespace
}  // namespace tolvan::service
