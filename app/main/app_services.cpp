#include "app/main/app_services.h"

#include <QCoreApplication>

#include "app/features/account/account_neighbours.h"
#include "app/features/nopay/boot/nopay_boot.h"
#include "app/features/notifications/blocked_os_notifications.h"
#include "app/features/notifications/push_permission_gate.h"
#include "app/localization/translations.h"
#include "app/main/app_entry.h"
#include "app/main/app_links_source.h"
#include "app/services/app_host.h"
#include "app/services/atomic_prefs_store.h"
#include "app/services/client_diagnostics.h"
#include "app/services/connection_events.h"
#include "app/services/free_vpn_connection.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/preference_access_install.h"
#include "app/services/reconnect_hold/reconnect_hold.h"
#include "app/services/reconnect_hold_http/reconnect_hold_http_overrides.h"
#include "app/services/service_rights.h"
#include "app/services/tls_trust_anchors.h"
#include "app/services/translate.h"
#include "app/services/update/update_installer.h"
#include "platform/async/timeout.h"
#include "platform/async/wait.h"

namespace tolvan::app {

void installAppServices(const TolvanAppHost& host) {
  std::vector<std::string> args;
  for (int i = 0; i < host.argc; ++i) args.emplace_back(host.argv[i]);
  installAppLinkSource(args, host.appMessenger);
  AppHost::instance().set(std::move(args), host.messenger, host.appMessenger);
  services::ServiceRights::watchService(host.appMessenger);
  services::ReconnectHold::messenger = host.messenger;
  // The service starts the updater's installer.
  services::IoUpdateProcessRunner::messenger = [] { return &AppHost::instance().messenger(); };
  // Before any HTTP client is made: those made earlier would not be gated.
  services::ReconnectHoldHttpOverrides::install();
  MyVPN::installNeighbours();
  MyVPN::neighbours().pushPermissionOnConnected = [](bool fresh) {
    async::detach(PushPermissionGate::instance().onVpnConnected(fresh));
  };
  installAccountNeighbours();
  services::SplitBlockedSites::installNotices(BlockedOsNotifications::splitNotices());
  OrvixBlockedNotices::install(BlockedOsNotifications::orvixPort());

  services::ClientDiagnostics::installLifecycleTracking();
  AtomicPrefsStore::install();
  services::installSharedPreferencesAccess();
  // The API client's user texts come from the app's translations.
  services::translator() = [](const QString& key) { return tr(key); };
  // At quit the diagnostics are handed over, then writes still queued reach
  // the disk (bounded to 2 s), before the window goes.
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] {
    // A free session a connect made and never used would hold its seat.
    try {
      async::waitFor(async::timeout(services::FreeVpnConnection::endUnconfirmedAtQuit(),
                                    std::chrono::seconds(2)));
    } catch (const std::exception& e) {
      qInfo("[quit] the unused free session was not ended: %s", e.what());
    }
    async::waitFor(services::ClientDiagnostics::handOverBeforeExit());
    async::waitFor(AtomicPrefsStore::flushInstalled());
  });
  ConnectionEvents::installErrorHooks();
  services::TlsTrustAnchors::installIntoDefaultContext();
  nopay::NopayBoot::install();
}

}  // namespace tolvan::app
