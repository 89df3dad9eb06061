/*
 * Builds the state behind a service's settings page and works out what the page reports when it
 * closes. The constructor creates the sections that apply to the service and starts their loading
 * without waiting for it, so a null section means it does not apply. Sections report changes
 * through callbacks that set flags on the model and emit changed(). Those flags feed result() and
 * backResult(), and serverSettingsReload turns the returned value into the kind of reload the
 * caller needs. Detached work shares a life flag with the model, which the destructor clears.
 */
#include "app/pages/settings/server_settings_page.h"

#include <QQmlEngine>

#include "app/features/business/business_state.h"
#include "app/features/business/corporate_policy_notice.h"
#include "app/features/protocol_ports/protocol_ports_entry.h"
#include "app/pages/home/operation_notices.h"
#include "app/pages/settings/location_split_section.h"

#include "app/localization/translations.h"
#include "app/services/app_action_events.h"
#include "app/services/incoming_speed_limits.h"
#include "app/services/my_api.h"
#include "app/services/server_operations.h"
#include "app/services/trial_offer_analytics.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "app/utils/link_pages.h"
#include "app/utils/service_dates.h"
#include "app/widgets/home/vpn_list_groups.h"
#include "app/widgets/settings/ip_family_section.h"
#include "app/widgets/share_load/share_load_view.h"
#include "app/widgets/split_exit/split_exit_status_panel.h"

namespace tolvan::app {

// Without a scope from the caller, the account scope at construction time is captured, so the
// model stays tied to the account that opened it.
ServerSettingsPageModel::ServerSettingsPageModel(models::ActiveService service,
                                                 services::ScopePtr scope,
                                                 std::function<bool()> isCurrent,
                                                 services::ProtocolArtifactExporter exporter)
    : service_(std::move(service)),
      scope_(scope ? std::move(scope) : services::MyAPI::captureAccountRequestScope()),
      isCurrent_(std::move(isCurrent)),
      exporter_(exporter),
      ports_(ServerSettingsPorts::current()),
      redeployServiceId_(service_.id) {
  // The callback may hold a bare this because the model owns the section.
  if (service_.canManageInTolvan() && !service_.isFree()) {
    locationSplit_ = std::make_unique<LocationSplitSectionModel>(service_, [this] {
      splitChanged_ = true;
      Q_EMIT changed();
    });
    // The section has no QObject parent and belongs to a unique_ptr. Explicit C++ ownership keeps
    // the QML engine from collecting it and causing a second delete; the same holds for the other
    // sections below.
    QQmlEngine::setObjectOwnership(locationSplit_.get(), QQmlEngine::CppOwnership);
  }
  if (!service_.id.empty() && service_.canManageInTolvan()) {
    auto entry = std::make_unique<ProtocolPortsEntryModel>(
        service_, [](QString id) { return services::MyAPI::getProtocolPorts(std::move(id)); });
    QQmlEngine::setObjectOwnership(entry.get(), QQmlEngine::CppOwnership);
    entry->load();
    portsEntry_ = std::move(entry);
    IpFamilyPorts ports;
    ports.fetch = [](QString id) { return services::MyAPI::getIpFamily(std::move(id)); };
    ports.update = [](QString id, bool ipv4, bool ipv6) {
      return services::MyAPI::setIpFamily(std::move(id), ipv4, ipv6);
    };
    // Taken from the restart ports, so replacing those also replaces the delay and the reconnect
    // used by this section.
    ports.sleep = ports_.restart.sleep;
    // Captures a copy of the function rather than the model, and runs detached, so a reconnect
    // that has begun does not depend on the page staying open.
    ports.reconnect = [reconnect = ports_.restart.reconnectIfActive](std::string id) {
      async::detach(reconnect(std::move(id), ReconnectOptions{}));
    };
    ports.recordSetting = [](std::string setting, bool value, std::string id) {
      services::AppActionEvents::setting(setting, value, std::nullopt, id);
    };
    auto section = std::make_unique<IpFamilySectionModel>(
        serviceId(), sharedTier(), std::move(ports), 60, std::chrono::seconds(3),
        [this](const models::IpFamilyPreference& p) { onIpv6PreferenceChanged(p); });
    QQmlEngine::setObjectOwnership(section.get(), QQmlEngine::CppOwnership);
    section->load();
    ipFamily_ = std::move(section);
  }
  if (service_.isCorporate()) {
    corporatePolicy_ = std::make_unique<CorporatePolicyNoticeModel>(
        serviceId(), Translations::instance().locale().startsWith(QLatin1String("ru")));
    QQmlEngine::setObjectOwnership(corporatePolicy_.get(), QQmlEngine::CppOwnership);
  }
  buildSplitExitPanel();
  async::detach(loadShareLoad());
  followGuestSpeedLimits();
  services::TrialOfferAnalytics::screenView(QStringLiteral("server_settings"));
  // Only a service with something running gets the panel (and its clock).
  if (manageable() && vpnActivityOf(service_)) {
    operation_ = std::make_unique<OperationNotice>();
    QQmlEngine::setObjectOwnership(operation_.get(), QQmlEngine::CppOwnership);
    operation_->setService(service_, scope_->expectedAccountRevision, scope_->owner);
    connect(operation_.get(), &OperationNotice::changed, this, &ServerSettingsPageModel::changed);
  }
  async::detach(resumeRestartIfRunning());
}

bool ServerSettingsPageModel::showOperationPanel() const {
  if (!operation_ || !operation_->activity()) return false;
  const auto kind = operation_->activity()->kind;
  // The page's own status line tells of its restart and its redeploy.
  if (kind == models::ServiceOperationKind::restart && (restartStarting_ || restartUi_))
    return false;
  if (kind == models::ServiceOperationKind::redeploy && redeployPhase_) return false;
  return true;
}

// Null while the panel is hidden, even though operation_ still exists and keeps following the
// service.
QObject* ServerSettingsPageModel::operationPanel() const {
  return showOperationPanel() ? operation_.get() : nullptr;
}

QString ServerSettingsPageModel::companySpeedLimit() const {
  const auto limit = BusinessState::instance().speedLimitForService(service_.id);
  if (!limit) return {};
  return app::tr(QStringLiteral("speed_limit_company_limited"),
            {{"value", services::speedLimitValueText(limit->downloadKbps, limit->uploadKbps)}});
}

ServerSettingsPageModel::~ServerSettingsPageModel() {
  *life_ = false;
  // The restart wait is shared by the whole process and can outlive this page, as can the speed
  // limits singleton. The page must let go of both here, or they could call into a destroyed
  // model. A zero listener id means none was registered.
  detachRestartWait();
  if (speedLimitsListener_)
    services::IncomingSpeedLimits::instance().limits.removeListener(speedLimitsListener_);
}

// An external server is named by its IPv4 address when it has one. Otherwise the label is used,
// and the location when the label is empty.
QString ServerSettingsPageModel::title() const {
  if (service_.isExternal() && service_.ipv4 && !service_.ipv4->empty())
    return QString::fromStdString(*service_.ipv4);
  return QString::fromStdString(service_.label.empty() ? service_.location : service_.label);
}

QString ServerSettingsPageModel::serviceIdLine() const {
  if (service_.isExternal()) return {};
  return QStringLiteral("#") + serviceId();
}

QString ServerSettingsPageModel::addressLine() const {
  if (service_.isExternal()) return {};
  if (!service_.ipv4 || service_.ipv4->empty()) return app::tr(QStringLiteral("no_service_data"));
  return app::tr(QStringLiteral("server_settings_address")) + QStringLiteral(": ") + address();
}

QVariantMap ServerSettingsPageModel::externalBadge() const {
  if (!service_.isExternal()) return {};
  return tierBadgeView(service_, true);
}

QString ServerSettingsPageModel::billingLine() const {
  if (service_.isExternal()) return app::tr(QStringLiteral("external_server_billing"));
  return app::tr(QStringLiteral("expire_date")) + QLatin1Char(' ') +
         paidUntilLabel(QString::fromStdString(service_.dateRenews),
                        Translations::instance().locale());
}

// Besides the right to manage the service, this needs a tier that is not shared and at least one
// configured protocol.
bool ServerSettingsPageModel::canChangeLocation() const {
  return manageable() && !sharedTier() && vpn::VPNProtocolFactory::hasAnyConfiguredProtocol(service_);
}

QStringList ServerSettingsPageModel::protocols() const {
  QStringList out;
  for (const auto& p : service_.protocols) {
    const std::string name = p.displayName.value_or(p.name);
    out << QString::fromStdString(name.empty() ? p.id.value_or("") : name);
  }
  return out;
}

QVariantMap ServerSettingsPageModel::shareLoad() const {
  return shareLoadRecord(service_);
}

// A guest, or a service without load data, gets an empty map, so callers must allow for missing
// keys.
QVariantMap shareLoadRecord(const models::ActiveService& service) {
  if (service.isGuest() || !service.shareLoad) return {};
  const models::ShareLoad& load = *service.shareLoad;
  const char* zone = load.zone() == models::ShareLoadZone::red      ? "red"
                     : load.zone() == models::ShareLoadZone::yellow ? "yellow"
                                                                    : "green";
  const ShareLoadView view(load, QString(), false);
  // Measured on a bar 100 wide, so the position can be passed on as a fraction of any width: a
  // peakX of 49 becomes (49 + 1) / 100 = 0.5. The record holds -1 when there is no peak to mark.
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

// A needed reconnect outranks a changed location, so when both happened the caller gets true. A
// null variant means neither did.
QVariant ServerSettingsPageModel::result() const {
  if (reconnect_) return true;
  if (locationChanged_) return QStringLiteral("location_changed");
  return {};
}

// Adds the weaker outcome for leaving by the back action. Changes to the IP family and to the
// location split share one string, since the caller answers both with the same reload.
QVariant ServerSettingsPageModel::backResult() const {
  if (reconnect_ || locationChanged_) return result();
  if (ipFamilyChanged_ || splitChanged_) return QStringLiteral("ip_family_changed");
  return {};
}

QObject* ServerSettingsPageModel::ipFamily() const {
  return ipFamily_.get();
}

QString ServerSettingsPageModel::ipv6Line() const {
  // ipv6Enabled_ is optional, and an empty one does not equal false, so the address stays visible
  // until the preference is known to be off.
  if (ipv6Enabled_ == false) return {};
  // A live value wins even when it is an empty string, which hides the address the service was
  // opened with.
  return QString::fromStdString(liveIpv6_.value_or(service_.ipv6.value_or("")));
}

void ServerSettingsPageModel::onIpv6PreferenceChanged(
    const models::IpFamilyPreference& preference) {
  // The first report only sets the baseline: empty to true is no change, while a later true to
  // false is. Once set, ipFamilyChanged_ stays set even if the user switches back, because the
  // server was changed in between.
  const bool changedNow = ipv6Enabled_ && *ipv6Enabled_ != preference.ipv6Enabled;
  if (changedNow) ipFamilyChanged_ = true;
  ipv6Enabled_ = preference.ipv6Enabled;
  Q_EMIT changed();
  if (changedNow) async::detach(refreshLiveIpv6());
}

async::Task<> ServerSettingsPageModel::refreshLiveIpv6() {
  // Keeps a single read in flight. The flag is cleared as soon as the answer arrives, before
  // success is checked, so a failed read does not block later ones.
  if (ipv6Refreshing_) co_return;
  auto life = life_;
  ipv6Refreshing_ = true;
  auto reading = services::MyAPI::getActiveServices(nullptr, true);
  const auto read = co_await std::move(reading);
  if (!*life) co_return;
  ipv6Refreshing_ = false;
  if (!read.isSuccess() || !read.data) co_return;
  for (const auto& s : *read.data)
    if (s.id == service_.id) {
      // A missing address is stored as an empty string rather than left unset; otherwise ipv6Line
      // would fall back to the old one.
      liveIpv6_ = s.ipv6.value_or("");
      Q_EMIT changed();
      break;
    }
}

ServerSettingsReload serverSettingsReload(const QVariant& result) {
  // The type is checked first because QVariant converts most non-empty strings to true:
  // "location_changed" would otherwise pass as a reconnect. As written, that string matches
  // neither case and yields the default value.
  if (result.typeId() == QMetaType::Bool && result.toBool()) return {true, false};
  if (result.typeId() == QMetaType::QString && result.toString() == "ip_family_changed")
    return {false, true};
  return {};
}

QUrl ServerSettingsPageModel::freePageUrl() const {
  return routes::pageUrl(routes::kFreeVpn);
}

}  // namespace tolvan::app
