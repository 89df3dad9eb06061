/*
 * Keeps the state behind one service's settings page and turns its two server actions, switching
 * IPv6 and changing the address, into a result for the opener. The constructor stores a snapshot
 * of the service and builds the optional sub-models from it; the getters read the same snapshot.
 * Both actions run as detached coroutines that set busy_, await the server and check life_ before
 * touching the page again. They record success in ipv6Enabled_ or reconnect_, which result()
 * reports and serverSettingsReload() translates into flags.
 */
#include "app/pages/server_settings_page.h"

#include <QQmlEngine>

#include "app/features/business/business_state.h"
#include "app/features/business/corporate_policy_notice.h"
#include "app/features/protocol_ports/protocol_ports_entry.h"
#include "app/pages/settings/location_split_section.h"

#include "app/localization/translations.h"
#include "app/main/link_pages.h"
#include "app/services/incoming_speed_limits.h"
#include "app/services/my_api.h"
#include "app/services/server_operations.h"
#include "app/widgets/share_load/share_load_view.h"
#include "app/widgets/split_exit/split_exit_status_panel.h"

namespace tolvan::app {

ServerSettingsPageModel::ServerSettingsPageModel(models::ActiveService service,
                                                 services::ScopePtr scope,
                                                 std::function<bool()> isCurrent,
                                                 services::ProtocolArtifactExporter exporter)
    : service_(std::move(service)),
      scope_(scope ? std::move(scope) : services::MyAPI::captureAccountRequestScope()),
      isCurrent_(std::move(isCurrent)),
      exporter_(exporter),
      ipv6Enabled_(service_.ipv6Enabled) {
  if (service_.canManageInTolvan() && !service_.isFree()) {
    locationSplit_ = std::make_unique<LocationSplitSectionModel>(service_, nullptr);
    // The unique_ptr is the owner, so the QML engine is told never to collect the object;
    // otherwise it could be deleted twice. The same holds for the other sub-models.
    QQmlEngine::setObjectOwnership(locationSplit_.get(), QQmlEngine::CppOwnership);
  }
  // The fetch goes by service id and starts as soon as the page is built, so a service without an
  // id gets no entry.
  if (!service_.id.empty() && service_.canManageInTolvan()) {
    auto entry = std::make_unique<ProtocolPortsEntryModel>(
        service_, [](QString id) { return services::MyAPI::getProtocolPorts(std::move(id)); });
    QQmlEngine::setObjectOwnership(entry.get(), QQmlEngine::CppOwnership);
    entry->load();
    portsEntry_ = std::move(entry);
  }
  if (service_.isCorporate()) {
    corporatePolicy_ = std::make_unique<CorporatePolicyNoticeModel>(
        serviceId(), Translations::instance().locale().startsWith(QLatin1String("ru")));
    QQmlEngine::setObjectOwnership(corporatePolicy_.get(), QQmlEngine::CppOwnership);
  }
  buildSplitExitPanel();
}

QString ServerSettingsPageModel::companySpeedLimit() const {
  const auto limit = BusinessState::instance().speedLimitForService(service_.id);
  if (!limit) return {};
  return app::tr(QStringLiteral("speed_limit_company_limited"),
            {{"value", services::speedLimitValueText(limit->downloadKbps, limit->uploadKbps)}});
}

// Coroutines still waiting for the server hold their own copy of the life_ pointer, so they can
// read this flag after the page is gone.
ServerSettingsPageModel::~ServerSettingsPageModel() {
  *life_ = false;
}

QString ServerSettingsPageModel::title() const {
  return QString::fromStdString(service_.label.empty() ? service_.location : service_.label);
}

QStringList ServerSettingsPageModel::protocols() const {
  QStringList out;
  for (const auto& p : service_.protocols) {
    // The plain name stands in only when the display name is absent. A display name that is
    // present but empty goes straight to the id, or to a blank entry without one.
    const std::string name = p.displayName.value_or(p.name);
    out << QString::fromStdString(name.empty() ? p.id.value_or("") : name);
  }
  return out;
}

QVariantMap ServerSettingsPageModel::shareLoad() const {
  return shareLoadRecord(service_);
}

QVariantMap shareLoadRecord(const models::ActiveService& service) {
  if (service.isGuest() || !service.shareLoad) return {};
  const models::ShareLoad& load = *service.shareLoad;
  const char* zone = load.zone() == models::ShareLoadZone::red      ? "red"
                     : load.zone() == models::ShareLoadZone::yellow ? "yellow"
                                                                    : "green";
  const ShareLoadView view(load, QString(), false);
  // The geometry is computed for a bar 100 wide, and peakX below is divided by that same 100 to
  // fit a bar of any width. A peakX of -1 means there is no peak mark.
  const ShareLoadBarGeometry peak = shareLoadBarGeometry(load, 100, 0);
  return {{"now", static_cast<int>(load.nowPct)},
          {"peak", static_cast<int>(load.peak24hPct)},
          {"guests", static_cast<int>(load.guests)},
          {"zone", QString::fromLatin1(zone)},
          {"measured", load.measured},
          {"text", view.stripText()},
          {"color", view.color()},
          {"segments", view.segments()},
          {"peakX", peak.peakX ? (*peak.peakX + 1) / 100 : -1.0},
          {"peakColor", shareLoadZoneColor(peak.peakZone)}};
}

// The order is a priority: a changed address outranks a move, and a move outranks the IP family.
// The switch is compared with the snapshot, so turning IPv6 on and then off again answers nothing.
QVariant ServerSettingsPageModel::result() const {
  if (reconnect_) return true;
  if (locationChanged_) return QStringLiteral("location_changed");
  if (ipv6Enabled_ != service_.ipv6Enabled) return QStringLiteral("ip_family_changed");
  return {};
}

void ServerSettingsPageModel::setIpv6(bool enabled) {
  if (!busy_ && enabled != ipv6Enabled_ && service_.ipv6Available)
    async::detach(setIpv6Now(enabled));
}

async::Task<> ServerSettingsPageModel::setIpv6Now(bool enabled) {
  // The copy lives in the coroutine frame and therefore outlasts the page.
  auto life = life_;
  const bool wanted = enabled;
  busy_ = true;
  error_.clear();
  Q_EMIT changed();
  const services::DataOrFailure<models::IpFamilyPreference> answer =
      co_await services::MyAPI::setIpFamily(QString::fromStdString(service_.id),
                                            service_.ipv4Enabled, wanted);
  // The page may have been destroyed during the await, so no member may be read before this check.
  if (!*life) co_return;
  busy_ = false;
  // An answer for a page that is no longer current is dropped, but busy_ has been cleared and
  // changed() still follows, so the controls do not stay locked.
  if (current()) {
    if (answer.message)
      error_ = *answer.message;
    else
      ipv6Enabled_ = answer.data ? answer.data->ipv6Enabled : wanted;
  }
  Q_EMIT changed();
}

void ServerSettingsPageModel::changeIp() {
  if (!busy_ && canChangeIp()) async::detach(changeIpNow());
}

async::Task<> ServerSettingsPageModel::changeIpNow() {
  auto life = life_;
  busy_ = true;
  error_.clear();
  Q_EMIT changed();
  const services::ChangeIpResult answer =
      co_await services::MyAPI::changeServiceIp(QString::fromStdString(service_.id));
  if (!*life) co_return;
  busy_ = false;
  if (answer.success) {
    // Set before the signals, because a listener of done() reads result() and must find true
    // there. Nothing touches the page after done(), since that may close it.
    reconnect_ = true;
    Q_EMIT changed();
    Q_EMIT done();
    co_return;
  }
  error_ = answer.message.value_or(app::tr(QStringLiteral("unexpected_error")));
  Q_EMIT changed();
}

ServerSettingsReload serverSettingsReload(const QVariant& result) {
  // The type is checked first because QVariant also converts strings: "ip_family_changed" would
  // give true from toBool() and force a disconnect. A false bool, "location_changed" or an empty
  // result gives both flags false.
  if (result.typeId() == QMetaType::Bool && result.toBool()) return {true, false};
  if (result.typeId() == QMetaType::QString && result.toString() == "ip_family_changed")
    return {false, true};
  return {};
}

QUrl ServerSettingsPageModel::freePageUrl() const {
  return routes::pageUrl(routes::kFreeVpn);
}

}  // namespace tolvan::app
