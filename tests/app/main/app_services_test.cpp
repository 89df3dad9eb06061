// The services the program installs before its first screen, checked in the
// program's own composition: the connection manager's neighbours that the
// connect road calls must be in place, or the road fails in the program while
// every test that injects its own neighbours passes.

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <map>

#include "app/main/app_entry.h"
#include "app/main/app_services.h"
#include "app/services/app_host.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/preference_access.h"
#include "app/services/preferences_store.h"
#include "app/services/reconnect_hold/reconnect_hold.h"
#include "app/services/shared_preferences.h"
#include "platform/channels/event_loop_messenger.h"

namespace tolvan::app {
namespace {

// The process state the installation takes and later cases of the program
// read, put back when the case ends: the data folders, the preferences and
// their access, the window program's messengers and the connection manager's
// neighbours.
class ScopedAppServices {
 public:
  ScopedAppServices() : access_(services::PreferenceAccess::current()) {
    for (const char* name : kFolders) saved_.emplace_back(name, qgetenv(name));
    // The files the services write go to folders of this process alone (the
    // test mode's are one folder under the home that every run shares).
    static QTemporaryDir folders;
    for (const char* name : kFolders) {
      QDir(folders.path()).mkpath(name);
      qputenv(name, QDir(folders.path()).filePath(name).toUtf8());
    }
    MyVPN::neighbours() = MyVPNNeighbours{};
  }
  ~ScopedAppServices() {
    for (const auto& [name, value] : saved_) {
      if (value.isNull())
        qunsetenv(name);
      else
        qputenv(name, value);
    }
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    services::PreferenceAccess::current() = access_;
    AppHost::instance().set({}, nullptr);
    services::ReconnectHold::messenger = nullptr;
    MyVPN::neighbours() = MyVPNNeighbours{};
  }
  ScopedAppServices(const ScopedAppServices&) = delete;
  ScopedAppServices& operator=(const ScopedAppServices&) = delete;

 private:
  static constexpr const char* kFolders[] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                             "XDG_CACHE_HOME"};
  services::PreferenceAccess access_;
  std::vector<std::pair<const char*, QByteArray>> saved_;
};

TEST(AppServices, TheProgramInstallsEveryNeighbourTheConnectRoadCalls) {
  ScopedAppServices scope;
  // Handlers the installation registers on them stay for the process.
  static channels::EventLoopMessenger messenger, appMessenger;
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
