// The home page's service tiles and the notices under them: the selected
// service's operation card, each tile's operation or provisioning notice.
// They are children of the page, so QML never takes them over.

#include "app/localization/translations.h"
#include "app/models/service_location_label.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/home_page_internal.h"
#include "app/pages/locations/location_tile.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"

namespace tolvan::app {

namespace {

// Returns a pointer into the vector, or null when no service has the id. The pointer holds only
// until that vector is reassigned or resized, so callers use it at once and do not store it.
const models::ActiveService* findService(const std::vector<models::ActiveService>& services,
                                         const std::string& id) {
  for (const auto& s : services)
    if (s.id == id) return &s;
  return nullptr;
}

}  // namespace

// Builds the card on first request and hands out the same object afterwards. Until someone asks
// for it, syncServiceNotices skips it.
QObject* HomePageState::operationCard() {
  if (!operationCard_) {
    operationCard_ = std::make_unique<OperationNotice>(this);
    // Dismissed for this run of the operation; a new episode shows it again.
    connect(operationCard_.get(), &OperationNotice::dismissed, this, [this] {
      // A dismissal that arrives while no operation is shown records nothing, so it cannot hide a
      // later one.
      if (!operationCard_->active()) return;
      // Service id and episode are remembered together. After dismissing episode 3 of service "a",
      // episode 4 of "a" or any episode of "b" fails the comparison in syncServiceNotices and is
      // shown.
      operationCardDismissed_ = {operationCard_->serviceId().toStdString(),
                                 operationCard_->episode()};
      operationCard_->setHidden(true);
      Q_EMIT changed();
    });
    // Fills the new card from the current selection before it is returned, so the first reader
    // does not get a blank one.
    syncServiceNotices();
  }
  return operationCard_.get();
}

// Brings the notices that already exist in line with services_. It creates none: operationCard,
// operationRow and provisioningNotice do that on demand.
void HomePageState::syncServiceNotices() {
  const std::optional<int> revision = servicesLoadedUnder_.revision;
  const std::optional<QString> owner = servicesLoadedUnder_.owner;
  if (operationCard_) {
    // The selection is looked up again by id, so the card shows the listed entry, and a selected
    // service that has left the list clears the card.
    const models::ActiveService* selected =
        selectedService_ ? findService(services_, selectedService_->id) : nullptr;
    if (selected == nullptr) {
      operationCard_->clear();
    } else {
      operationCard_->setService(*selected, revision, owner);
      // Recomputed on each sync, after setService, so that episode() answers for the service just
      // set.
      operationCard_->setHidden(operationCardDismissed_ &&
                                operationCardDismissed_->first == selected->id &&
                                operationCardDismissed_->second == operationCard_->episode());
    }
  }
  // Erasing destroys the row's notice, and the loop goes on from the iterator erase returns, as
  // the old one is no longer valid.
  for (auto it = operationRows_.begin(); it != operationRows_.end();) {
    const models::ActiveService* s = findService(services_, it->first);
    if (s == nullptr) {
      it = operationRows_.erase(it);
      continue;
    }
    it->second->setService(*s, revision, owner);
    ++it;
  }
  for (auto it = provisioningNotices_.begin(); it != provisioningNotices_.end();) {
    const models::ActiveService* s = findService(services_, it->first);
    // A notice goes when its service leaves the list or is no longer provisioning. It is disposed
    // before the erase destroys it.
    if (s == nullptr || !s->provisioning) {
      it->second->dispose();
      it = provisioningNotices_.erase(it);
      continue;
    }
    // The callback holds the life flag weakly and tests it before touching the page, so a late
    // call after the page has closed does nothing.
    it->second->setInputs(s->id, home::tr_("server_is_being_configured_please_wait"),
                          s->provisioning, [this, life = std::weak_ptr<bool>(life_)] {
                            if (life.expired() || !*life.lock()) return;
                            if (revalidateServices) revalidateServices(false);
                          });
    ++it;
  }
}

namespace {

// No selection gives a default caption. Missing capabilities are passed on as a null pointer.
LocationTileText::Caption captionOf(const std::optional<models::ActiveService>& selected,
                                    const std::optional<models::FreeVpnCapabilities>& caps) {
  if (!selected) return {};
  return LocationTileText::serviceCaption(*selected, caps ? &*caps : nullptr);
}

}  // namespace

QString HomePageState::connectionCaption() const {
  return captionOf(selectedService_, freeCapabilities_).text;
}

QString HomePageState::connectionCaptionTone() const {
  return LocationTileText::toneName(captionOf(selectedService_, freeCapabilities_).tone);
}

QString HomePageState::connectionCaptionKey() const {
  return captionOf(selectedService_, freeCapabilities_).key;
}

// Empty without a selection, with IPv6 off, and while the address family is being changed.
QString HomePageState::selectedIpv6() const {
  if (!selectedService_ || !selectedService_->ipv6Enabled || ipFamilyChanging_) return {};
  return q(selectedService_->ipv6.value_or(""));
}

// The order of the tests is the priority. A service that is provisioning with no configured
// protocol gives "provisioning" even if it also has an operation; once a protocol is configured,
// the same service gives "operation".
QString HomePageState::tileBottomRow(const QString& serviceId) const {
  const models::ActiveService* s = findService(services_, serviceId.toStdString());
  if (s == nullptr) return {};
  const bool configured = vpn::VPNProtocolFactory::hasAnyConfiguredProtocol(*s);
  if (!configured && s->provisioning) return QStringLiteral("provisioning");
  if (s->operation && (configured || !s->provisioning)) return QStringLiteral("operation");
  if (s->splitExit) return QStringLiteral("split_exit");
  return {};
}

// The service is checked before the map is indexed, because indexing inserts an empty slot for an
// unknown id.
QObject* HomePageState::operationRow(const QString& serviceId) {
  const std::string id = serviceId.toStdString();
  const models::ActiveService* s = findService(services_, id);
  if (s == nullptr) return nullptr;
  auto& row = operationRows_[id];
  if (!row) {
    row = std::make_unique<OperationNotice>(this);
    // Set here only on creation; later changes reach the row through syncServiceNotices.
    row->setService(*s, servicesLoadedUnder_.revision, servicesLoadedUnder_.owner);
  }
  return row.get();
}

// Null unless the service is listed and provisioning. The returned notice is destroyed by the sync
// that finds this no longer true, so the pointer must not be kept past that.
QObject* HomePageState::provisioningNotice(const QString& serviceId) {
  const std::string id = serviceId.toStdString();
  const models::ActiveService* s = findService(services_, id);
  if (s == nullptr || !s->provisioning) return nullptr;
  auto& notice = provisioningNotices_[id];
  if (!notice) {
    notice = std::make_unique<VpnProvisioningNotice>(this);
    notice->setInputs(id, home::tr_("server_is_being_configured_please_wait"), s->provisioning,
                      [this, life = std::weak_ptr<bool>(life_)] {
                        if (life.expired() || !*life.lock()) return;
                        if (revalidateServices) revalidateServices(false);
                      });
  }
  return notice.get();
}

}  // namespace tolvan::app
