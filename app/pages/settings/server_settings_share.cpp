// The sharing entries of a service's settings: the share load card, the
// share VPN page of an own service and the incoming shares of a guest's.

#include <QQmlEngine>

#include "app/localization/translations.h"
#include "app/pages/settings/protocol_configs_page.h"
#include "app/pages/settings/server_settings_page.h"
#include "app/pages/settings/sharing_pages.h"
#include "app/services/incoming_speed_limits.h"
#include "app/services/my_api.h"
#include "app/utils/link_pages.h"
#include "app/widgets/share_load/share_load_view.h"

namespace tolvan::app {

// The card is built at the first call and kept, so later calls return the same object until
// loadShareLoad() drops it. A guest's service, or one without load data, gives null.
QObject* ServerSettingsPageModel::shareLoadCard() const {
  if (service_.isGuest() || !service_.shareLoad) return nullptr;
  if (!shareLoadCard_) {
    shareLoadCard_ = std::make_unique<ShareLoadView>(*service_.shareLoad, QString(), true);
    // The unique_ptr stays the owner; QML may otherwise take over a parentless object that an
    // invokable call returns, and delete it.
    QQmlEngine::setObjectOwnership(shareLoadCard_.get(), QQmlEngine::CppOwnership);
  }
  return shareLoadCard_.get();
}

async::Task<> ServerSettingsPageModel::loadShareLoad() {
  if (service_.isGuest() || !service_.shareLoad) co_return;
  // This copy of the flag outlives the page, so it can be read after the wait before a member is
  // touched.
  auto life = life_;
  auto reading = services::MyAPI::getServiceShareLoad(serviceId());
  const auto read = co_await std::move(reading);
  if (!*life || !read.isSuccess() || !read.data) co_return;
  service_.shareLoad = *read.data;
  // The card QML holds goes once the new one is bound.
  if (shareLoadCard_) shareLoadCard_.release()->deleteLater();
  // The card pointer is empty by now, so a binding that reads the card again gets one built from
  // the new figures.
  Q_EMIT changed();
}

void ServerSettingsPageModel::openShare() {
  if (canShare()) async::detach(openShareVpnPage(service_));
}

void ServerSettingsPageModel::openIncomingShares() {
  if (guestBanner()) async::detach(openSharingPage(true, service_));
}

QString ServerSettingsPageModel::guestHint() const {
  if (!service_.sharedBy || service_.sharedBy->empty()) return app::tr(QStringLiteral("shared_badge"));
  return app::tr(QStringLiteral("shared_service_settings_hint"),
                 {{"owner", QString::fromStdString(*service_.sharedBy)}});
}

QString ServerSettingsPageModel::sharedSplitNote() const {
  if (!guestBanner() || service_.id.empty()) return {};
  // Without an owner's name the plain note is used, so the text never has a blank where the name
  // belongs.
  if (!service_.sharedBy || service_.sharedBy->empty())
    return app::tr(QStringLiteral("split_shared_note"));
  return app::tr(QStringLiteral("split_shared_note_owner"),
                 {{"owner", QString::fromStdString(*service_.sharedBy)}});
}

QString ServerSettingsPageModel::guestSpeedLimit() const {
  if (!guestBanner()) return {};
  // The limit is looked up by share and service together; with none recorded the line stays empty.
  const auto limit = services::IncomingSpeedLimits::instance().of(service_.shareId, service_.id);
  if (!limit) return {};
  return app::tr(QStringLiteral("speed_limit_owner_limited"),
                 {{"value", services::speedLimitValueText(limit->downloadKbps, limit->uploadKbps)}});
}

void ServerSettingsPageModel::followGuestSpeedLimits() {
  if (!guestBanner()) return;
  auto& limits = services::IncomingSpeedLimits::instance();
  // Listening starts before the refresh, so a change the refresh brings is not missed.
  speedLimitsListener_ = limits.limits.addListener([this](const int&) { Q_EMIT changed(); });
  async::detach(limits.refresh());
}

void ServerSettingsPageModel::openProtocolFiles() {
  if (protocolFilesEntry()) async::detach(openProtocolConfigsPage(service_, exporter_));
}

void ServerSettingsPageModel::buyAnotherVpn() {
  async::detach(openBuyAnotherVpn());
}

}  // namespace tolvan::app
