// The services the program installs before its first screen, checked in the
// program's own composition: the connection manager's neighbours that the
// connect road calls must be in place, or the road fails in the program while
// every test that injects its own neighbours passes.

#include <gtest/gtest.h>

#include <QStandardPaths>
#include <map>

#include "app/main/app_entry.h"
#include "app/main/app_services.h"
#include "app/services/my_vpn/my_vpn.h"
#include "platform/channels/event_loop_messenger.h"

namespace tolvan::app {
namespace {

TEST(AppServices, TheProgramInstallsEveryNeighbourTheConnectRoadCalls) {
  MyVPN::neighbours() = MyVPNNeighbours{};
  channels::EventLoopMessenger messenger, appMessenger;
  // The preferences and diagnostics the services open stay out of the user's folders.
  QStandardPaths::setTestModeEnabled(true);
  const TolvanAppHost host{sizeof(TolvanAppHost), 0, nullptr, nullptr, nullptr, &messenger,
                           &appMessenger};
  installAppServices(host);

  const MyVPNNeighbours& n = MyVPN::neighbours();
  const ReconnectHoldPort& h = n.hold;
  const std::map<std::string, bool> installed{
      {"reportConnectAttempt", bool(n.reportConnectAttempt)},
      {"getServiceConfiguration", bool(n.getServiceConfiguration)},
      {"getActiveServices", bool(n.getActiveServices)},
      {"desiredRemember", bool(n.desiredRemember)},
      {"desiredForget", bool(n.desiredForget)},
      {"invalidateOrvixProfile", bool(n.invalidateOrvixProfile)},
      {"historyRecordConnected", bool(n.historyRecordConnected)},
      {"autofixRecordConnect", bool(n.autofixRecordConnect)},
      {"autofixRecordDisconnected", bool(n.autofixRecordDisconnected)},
      {"disconnectedEvent", bool(n.disconnectedEvent)},
      {"reconnectHoldCurrent", bool(n.reconnectHoldCurrent)},
      {"releaseAllHolds", bool(n.releaseAllHolds)},
      {"untilRouted", bool(n.untilRouted)},
      {"orvixPreEnroll", bool(n.orvixPreEnroll)},
      {"orvixPreEnrollReplacing", bool(n.orvixPreEnrollReplacing)},
      {"isOrvixOnlyPort22", bool(n.isOrvixOnlyPort22)},
      {"resetOrvixPortChoice", bool(n.resetOrvixPortChoice)},
      {"orvixAttemptPort", bool(n.orvixAttemptPort)},
      {"businessGet", bool(n.businessGet)},
      {"activityNoticeEnsure", bool(n.activityNoticeEnsure)},
      {"switchNodeInPlace", bool(n.switchNodeInPlace)},
      {"cachedServices", bool(n.cachedServices)},
      {"hold.arm", bool(h.arm)},
      {"hold.rearm", bool(h.rearm)},
      {"hold.release", bool(h.release)},
      {"hold.orphan", bool(h.orphan)},
      {"hold.openAppGate", bool(h.openAppGate)},
      {"hold.closeAppGate", bool(h.closeAppGate)},
      {"hold.bypass", bool(h.bypass)},
      {"hold.currentToken", bool(h.currentToken)},
      {"hold.orphaned", bool(h.orphaned)},
      {"hold.endpointHosts", bool(h.endpointHosts)},
      {"hold.resolveNodes", bool(h.resolveNodes)},
      {"pushPermissionOnConnected", bool(n.pushPermissionOnConnected)},
      {"freeAllocate", bool(n.freeAllocate)},
      {"reportAttemptJournal", bool(n.reportAttemptJournal)},
      {"newAttemptId", bool(n.newAttemptId)},
      {"serviceConnected", bool(n.serviceConnected)},
      {"installServerWatches", bool(n.installServerWatches)},
      {"observeServerFamily", bool(n.observeServerFamily)},
      {"observeServerNode", bool(n.observeServerNode)},
      {"connectAttemptEvent", bool(n.connectAttemptEvent)},
      {"splitConnectFailed", bool(n.splitConnectFailed)},
      {"speedTestOnConnected", bool(n.speedTestOnConnected)},
  };
  for (const auto& [slot, present] : installed) EXPECT_TRUE(present) << slot << " is empty";

  // Owned by parts of the app not built yet (the push and review prompts);
  // each answers as its slot's comment says. When one is built, it moves to
  // the list above.
  const std::map<std::string, bool> notYet{
      {"storeReviewAfterConnect", bool(n.storeReviewAfterConnect)},
  };
  for (const auto& [slot, present] : notYet)
    EXPECT_FALSE(present) << slot << " is installed now: move it to the installed list";
}

}  // namespace
}  // namespace tolvan::app
