// What the home page's sheet shows of the account's services: the grouped
// list with its headers and badges, the reload button's label, the home
// card keys, and the suspended services with their notice.

#include <QColor>

#include "app/features/business/business_state.h"
#include "app/localization/translations.h"
#include "app/models/service_location_label.h"
#include "app/models/vpn_activity.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/home_page_internal.h"
#include "app/services/home_card_dismissals.h"
#include "app/services/my_api.h"
#include "app/services/service_place.h"
#include "app/services/suspended_notice_dismissals.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "app/utils/service_dates.h"
#include "app/widgets/home/vpn_list_groups.h"
#include "app/widgets/suspended_services.h"

namespace tolvan::app {

using home::q;
using services::MyAPI;

namespace {

// Turns the account's services into the maps and lists that the sheet displays. refreshShownList
// rebuilds groups, notice and suspended rows together and signals only when one of them differs
// from what was shown last. Groups come from the filtered list, whereas location labels are worked
// out over the whole of services_ and then matched back by id or index. The last part prepares the
// keys that tie card dismissals to a service's current operation, and the texts for suspended
// services.
QString colorOf(unsigned rgb) {
  return QColor::fromRgb(rgb).name();
}

QString lang() {
  return Translations::instance().locale();
}

// Keeps what follows the first dot, so "Kind.shared" becomes "shared". A name without a dot is
// kept whole, since npos + 1 wraps to 0.
QString shortKind(VpnGroupKind kind) {
  const std::string name = valueName(kind);
  return q(name.substr(name.find('.') + 1));
}

QString groupTitle(const VpnListGroup& group) {
  switch (group.kind) {
    case VpnGroupKind::personal:
      return QStringLiteral("PERSONAL");
    case VpnGroupKind::shared:
      return QStringLiteral("SHARED");
    case VpnGroupKind::free:
      return QStringLiteral("FREE");
    case VpnGroupKind::guest:
      return app::tr(QStringLiteral("shared_group_title"));
    case VpnGroupKind::corporate:
      break;
  }
  // Only corporate groups get here, and the group must hold at least one service. The name on the
  // first service wins; otherwise the company is looked up by that service's id, and the title
  // gets an empty name if that finds none.
  const auto& first = group.services.front();
  const QString company =
      first.corporateCompanyName
          ? q(*first.corporateCompanyName)
          : BusinessState::instance().companyForService(first.id).value_or(QString());
  return app::tr(QStringLiteral("vpn_group_corporate_title"),
                 {{QStringLiteral("company"), company}});
}

// A guest group shows who shared its first service, which speaks for the whole group. A corporate
// group has no detail line.
QString groupDetail(const VpnListGroup& group) {
  switch (group.kind) {
    case VpnGroupKind::personal:
      return app::tr(QStringLiteral("vpn_group_personal_hint"));
    case VpnGroupKind::shared:
      return app::tr(QStringLiteral("vpn_group_shared_hint"));
    case VpnGroupKind::free:
      return app::tr(QStringLiteral("vpn_group_free_hint"));
    case VpnGroupKind::guest:
      return q(group.services.front().sharedBy.value_or(""));
    case VpnGroupKind::corporate:
      break;
  }
  return {};
}

// Shared by the single tile and the grouped list, so both show a service alike; each caller adds
// its own extra line. An empty label title falls back to the service's location, and with nothing
// selected no tile is marked.
QVariantMap tileOf(const models::ActiveService& service, const models::ServiceLocationLabel& label,
                   const std::optional<std::string>& selectedId) {
  // An external service gets a fixed text in place of a paid-until date.
  const QString billing = service.isExternal() ? app::tr(QStringLiteral("external_server_billing"))
                                               : paidUntilLabel(q(service.dateRenews), lang());
  return {{QStringLiteral("id"), q(service.id)},
          {QStringLiteral("key"), q("vpn-service-" + service.id)},
          {QStringLiteral("title"), q(label.title.empty() ? service.location : label.title)},
          {QStringLiteral("city"), q(label.city.value_or(""))},
          {QStringLiteral("label"), q(label.label.value_or(""))},
          {QStringLiteral("flag"), q(label.flagCode.value_or(""))},
          {QStringLiteral("billing"), billing},
          {QStringLiteral("split"), service.splitTunneling},
          {QStringLiteral("selected"), selectedId && *selectedId == service.id},
          {QStringLiteral("badge"), tierBadgeView(service)}};
}

}  // namespace

// Call it after any change to the data the three builders read. The new values are stored before
// the signal, so a slot that runs at once already reads them.
void HomePageState::refreshShownList() {
  QVariantList groups = buildServiceGroups();
  QVariantMap notice = buildSuspendedNotice();
  QVariantList rows = buildSuspendedRows();
  if (groups == shownGroups_ && notice == shownNotice_ && rows == shownRows_) return;
  shownGroups_ = std::move(groups);
  shownNotice_ = std::move(notice);
  shownRows_ = std::move(rows);
  Q_EMIT listChanged();
}

bool HomePageState::signedIn() const {
  return MyAPI::auth();
}

// Groups the same filtered list as buildServiceGroups, so the answer agrees with the "boxed" value
// there.
bool HomePageState::groupHeaders() const {
  return vpnGroupsNeedHeaders(
      groupServicesForList(filteredServices(), home::businessOrganizations()));
}

// The index counts in services_, not in the filtered list. Anything outside it, such as -1 or the
// list's size, gives an empty map.
QVariantMap HomePageState::serviceTile(int index) const {
  if (index < 0 || index >= static_cast<int>(services_.size())) return {};
  const models::ActiveService& s = services_[static_cast<size_t>(index)];
  // Labels are made for the full list and read at the same index, so this relies on one label per
  // service, in the same order.
  const auto labels = models::serviceLocationLabels(services_, lang().toStdString());
  const std::optional<std::string> selectedId =
      selectedService_ ? std::optional<std::string>(selectedService_->id) : std::nullopt;
  QVariantMap tile = tileOf(s, labels[static_cast<size_t>(index)], selectedId);
  tile.insert(QStringLiteral("bottomRow"), tileBottomRow(q(s.id)));
  return tile;
}

QVariantList HomePageState::buildServiceGroups() const {
  const auto groups = groupServicesForList(filteredServices(), home::businessOrganizations());
  const bool headers = vpnGroupsNeedHeaders(groups);
  const auto labels = models::serviceLocationLabels(services_, lang().toStdString());
  // A service's place in a group says nothing about its place in services_, so the label is found
  // by id; the first match wins. An id that is not found gets an empty label, and tileOf then uses
  // the location as title.
  const auto labelOf = [&](const models::ActiveService& s) {
    for (size_t i = 0; i < services_.size(); ++i)
      if (services_[i].id == s.id && i < labels.size()) return labels[i];
    return models::ServiceLocationLabel{};
  };
  const std::optional<std::string> selectedId =
      selectedService_ ? std::optional<std::string>(selectedService_->id) : std::nullopt;
  QVariantList out;
  for (const auto& group : groups) {
    QVariantList tiles;
    bool holdsSelected = false;
    for (const auto& s : group.services) {
      QVariantMap tile = tileOf(s, labelOf(s), selectedId);
      tile.insert(QStringLiteral("speedLimit"), speedLimitLine(q(s.id)));
      tiles << tile;
      holdsSelected = holdsSelected || (selectedId && *selectedId == s.id);
    }
    std::string elementKey = group.key;
    // The prefix is 8 characters long, so "company:acme" gives the key "vpn-subscription-acme".
    // The header and count keys below keep the full group key.
    if (elementKey.rfind("company:", 0) == 0) elementKey = elementKey.substr(8);
    const VpnKindLook look = vpnKindLook(group.kind);
    // A count is passed on only from two services up: three give 3, a single one gives 0.
    const int count = static_cast<int>(group.services.size());
    out << QVariantMap{{QStringLiteral("kind"), shortKind(group.kind)},
                       {QStringLiteral("key"), q("vpn-subscription-" + elementKey)},
                       {QStringLiteral("headerKey"), q("vpn-group-header-" + group.key)},
                       {QStringLiteral("countKey"), q("vpn-group-count-" + group.key)},
                       {QStringLiteral("boxed"), headers},
                       {QStringLiteral("title"), groupTitle(group)},
                       {QStringLiteral("detail"), groupDetail(group)},
                       {QStringLiteral("color"), colorOf(look.rgb)},
                       {QStringLiteral("icon"), QString::fromLatin1(look.icon)},
                       {QStringLiteral("count"), count > 1 ? count : 0},
                       {QStringLiteral("selected"), holdsSelected},
                       {QStringLiteral("services"), tiles}};
  }
  return out;
}

// Hands over the position in services_, which differs from the position on screen when a filter is
// set. An unknown id selects nothing.
void HomePageState::selectServiceById(const QString& id) {
  for (size_t i = 0; i < services_.size(); ++i)
    if (q(services_[i].id) == id) selectServiceAt(static_cast<int>(i));
}

QString HomePageState::reloadLabel() const {
  if (selectedService_ && selectedService_->vpnTier == "shared")
    return app::tr(QStringLiteral("shared_vpn_refresh_list"));
  return {};
}

// --- Home cards.

std::optional<std::string> HomePageState::operationCardKey(const models::ActiveService& service) {
  const bool configured = vpn::VPNProtocolFactory::hasAnyConfiguredProtocol(service);
  const auto activity = models::VpnActivity::of(service, configured, models::DateTime::now());
  // A service with no activity has no card. Setup keeps one key throughout, such as "setup:42",
  // while other operations add their kind, "op:42:" and its wire name, so a change of kind makes a
  // new key.
  if (!activity) return std::nullopt;
  if (activity->provisioning) return "setup:" + service.id;
  return "op:" + service.id + ":" + models::serviceOperationKindWire(activity->kind);
}

void HomePageState::reconcileHomeCards() {
  // An empty list may simply not be loaded yet, and reconciling against it would report that no
  // card exists. A filled list without any activity does pass an empty set.
  if (services_.empty()) return;
  std::set<std::string> present;
  for (const auto& s : services_)
    if (const auto key = operationCardKey(s)) present.insert(*key);
  async::detach(services::HomeCardDismissals::instance().reconcile(std::move(present)));
}

// --- Suspended services.

QVariantMap HomePageState::buildSuspendedNotice() const {
  // Signed out, or with each notice dismissed, the map is empty, which refreshShownList compares
  // like any other value.
  if (!MyAPI::auth()) return {};
  const auto visible = services::SuspendedNoticeDismissals::instance().visible(suspendedServices_);
  if (visible.empty()) return {};
  // The place, date and renewal id come from one service, text.first, while the count and keys
  // describe the notice as a whole. The empty case has returned above, so there is a service to
  // describe.
  const SuspendedNoticeText text = suspendedNoticeText(visible);
  const auto place =
      models::ServicePlace::resolve(lang().toStdString(), text.first.locationName,
                                    text.first.country, text.first.flag, text.first.location);
  const QString date =
      text.first.restoreUntil ? formatServiceDate(*text.first.restoreUntil, lang()) : QString();
  const QVariantMap args{{QStringLiteral("count"), text.count},
                         {QStringLiteral("place"), q(place.title())},
                         {QStringLiteral("date"), date}};
  return {{QStringLiteral("title"), app::tr(q(text.titleKey), args)},
          {QStringLiteral("body"), app::tr(q(text.bodyKey), args)},
          {QStringLiteral("renewId"), q(text.first.id)},
          {QStringLiteral("showAll"), text.showAll}};
}

// Lists the suspended services whether or not their notice was dismissed; dismissal affects the
// notice alone.
QVariantList HomePageState::buildSuspendedRows() const {
  QVariantList rows;
  for (const auto& s : suspendedServices_) {
    const auto place = models::ServicePlace::resolve(lang().toStdString(), s.locationName,
                                                     s.country, s.flag, s.location);
    QStringList sub;
    if (place.secondary && !place.secondary->empty()) sub << q(*place.secondary);
    if (!s.label.empty()) sub << q(s.label);
    QString status;
    QString restoreLine;
    // Restoring is tested first, so a service already coming back shows neither a deadline nor a
    // price, even if restoreUntil is set. Without a deadline only the plain suspended text is
    // shown.
    if (s.restoring()) {
      status = app::tr(QStringLiteral("renewal_restoring"));
    } else if (!s.restoreUntil) {
      status = app::tr(QStringLiteral("renewal_suspended"));
    } else {
      status = app::tr(QStringLiteral("suspended_row_status"),
                       {{QStringLiteral("date"), formatServiceDate(*s.restoreUntil, lang())}});
      restoreLine =
          app::tr(QStringLiteral("renewal_restore_until"),
                  {{QStringLiteral("0"), formatServiceDateTime(*s.restoreUntil, lang())}});
    }
    rows << QVariantMap{{QStringLiteral("id"), q(s.id)},
                        {QStringLiteral("title"), q(place.primary)},
                        {QStringLiteral("sub"), sub.join(QStringLiteral(" · "))},
                        {QStringLiteral("flag"), q(place.countryCode.value_or(""))},
                        {QStringLiteral("price"),
                         s.restoring() ? QString() : q(tidyServicePrice(s.price, s.currency))},
                        {QStringLiteral("restoring"), s.restoring()},
                        {QStringLiteral("status"), status},
                        {QStringLiteral("restoreLine"), restoreLine},
                        {QStringLiteral("canDelete"), s.canDelete}};
  }
  return rows;
}

// Passes the revision and owner recorded with the suspended list next to the present ones, along
// with whether either list has entries; the decision is left to suspendedLoadErrorShown.
bool HomePageState::suspendedLoadError() const {
  return suspendedLoadErrorShown(suspendedLoadFailed_, !suspendedServices_.empty(),
                                 !services_.empty(), suspendedRevision_, suspendedOwner_,
                                 MyAPI::accountRevision().value(),
                                 MyAPI::accessTokenOwner(MyAPI::accessToken));
}

// One service that cannot be deleted is enough, but a restoring one does not count, whatever its
// canDelete says.
bool HomePageState::suspendedDeleteNote() const {
  return std::any_of(
      suspendedServices_.begin(), suspendedServices_.end(),
      [](const models::SuspendedService& s) { return !s.restoring() && !s.canDelete; });
}

// Passes on only what is visible now. With nothing visible it stops, so no dismissal is started
// and the page is not updated.
void HomePageState::dismissSuspendedNotice() {
  const auto visible = services::SuspendedNoticeDismissals::instance().visible(suspendedServices_);
  if (visible.empty()) return;
  async::detach(services::SuspendedNoticeDismissals::instance().dismiss(visible));
  update();
}

}  // namespace tolvan::app
