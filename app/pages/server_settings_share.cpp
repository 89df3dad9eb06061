// The sharing entries of a service's settings: the share load card, the
// share VPN page of an own service and the incoming shares of a guest's.

#include <QQmlEngine>

#include "app/main/link_pages.h"
#include "app/pages/server_settings_page.h"
#include "app/pages/settings/protocol_configs_page.h"
#include "app/pages/settings/sharing_pages.h"
#include "app/widgets/share_load/share_load_view.h"

namespace tolvan::app {

QObject* ServerSettingsPageModel::shareLoadCard() const {
  if (service_.isGuest() || !service_.shareLoad) return nullptr;
  if (!shareLoadCard_) {
    shareLoadCard_ = std::make_unique<ShareLoadView>(*service_.shareLoad, QString(), true);
    QQmlEngine::setObjectOwnership(shareLoadCard_.get(), QQmlEngine::CppOwnership);
  }
  return shareLoadCard_.get();
}

void ServerSettingsPageModel::openShare() {
  if (canShare()) async::detach(openShareVpnPage(service_));
}

void ServerSettingsPageModel::openIncomingShares() {
  if (guestShare()) async::detach(openSharingPage(true, service_));
}

void ServerSettingsPageModel::openProtocolFiles() {
  if (protocolFilesEntry()) async::detach(openProtocolConfigsPage(service_, exporter_));
}

void ServerSettingsPageModel::buyAnotherVpn() {
  async::detach(openBuyAnotherVpn());
}

}  // namespace tolvan::app
