#pragma once

// The settings page of one service as home opens it: the service, the
// scope it was loaded under (absent: the page captures the current one),
// the opener's current test and the artifact exporter.
//
// The page answers what its opener must reload: true when the service must
// be reconnected (its address changed), "ip_family_changed", or nothing.
// ("location_changed" is what the change-location flow answers; a result
// the opener does not know reloads plainly.)

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

#include "app/models/active_services.h"
#include "app/models/split_exits.h"
#include "app/services/account_request_scope.h"
#include "app/services/protocol_artifact_exporter.h"
#include "app/utils/navigator_state.h"
#include "platform/async/task.h"

namespace tolvan::app {

class SplitExitStatusPanelModel;

inline const QString kServerSettingsRoute = QStringLiteral("Server Settings Page");

class ServerSettingsPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString serviceId READ serviceId CONSTANT)
  // The location split block; null for a service the user does not manage.
  Q_PROPERTY(QObject* locationSplit READ locationSplit CONSTANT)
  // The protocols-and-ports tile; null for a service the user does not manage.
  Q_PROPERTY(QObject* portsEntry READ portsEntry CONSTANT)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString address READ address CONSTANT)
  Q_PROPERTY(QStringList protocols READ protocols CONSTANT)
  // The IP-family switch: shown only where the server offers IPv6.
  Q_PROPERTY(bool ipv6Available READ ipv6Available CONSTANT)
  Q_PROPERTY(bool ipv6Enabled READ ipv6Enabled NOTIFY changed)
  // The share load of a shared service: {now, peak, guests, zone}; empty when none.
  Q_PROPERTY(QVariantMap shareLoad READ shareLoad CONSTANT)
  // The full share load card (a ShareLoadView); null for a guest or without a load.
  Q_PROPERTY(QObject* shareLoadCard READ shareLoadCard CONSTANT)
  // The entry to the share VPN page: the user's own services.
  Q_PROPERTY(bool canShare READ canShare CONSTANT)
  // A service shared with the user: the entry to the sharing page's incoming tab.
  Q_PROPERTY(bool guestShare READ guestShare CONSTANT)
  // The company policy card of a company service; null for any other.
  Q_PROPERTY(QObject* corporatePolicy READ corporatePolicy CONSTANT)
  // The company's speed limit of the service's grant; empty without one.
  Q_PROPERTY(QString companySpeedLimit READ companySpeedLimit CONSTANT)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool canChangeIp READ canChangeIp CONSTANT)
  // Opened for a site that blocks the service's address: the change of IP
  // is offered as the remedy.
  Q_PROPERTY(bool blockedSiteMode READ blockedSiteMode CONSTANT)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  // What closing the page answers now.
  Q_PROPERTY(QVariant result READ result NOTIFY changed)
  // The split-exit repair panel (a SplitExitStatusPanelModel); null unless
  // the service's split exit is down.
  Q_PROPERTY(QObject* splitExitPanel READ splitExitPanel CONSTANT)
  // A free service: the free VPN page takes the page's whole content.
  Q_PROPERTY(bool freeService READ freeService CONSTANT)
  Q_PROPERTY(QUrl freePageUrl READ freePageUrl CONSTANT)

 public:
  ServerSettingsPageModel(models::ActiveService service, services::ScopePtr scope,
                          std::function<bool()> isCurrent,
                          services::ProtocolArtifactExporter exporter);
  ~ServerSettingsPageModel() override;

  QString serviceId() const { return QString::fromStdString(service_.id); }
  QObject* locationSplit() const { return locationSplit_.get(); }
  QObject* portsEntry() const { return portsEntry_.get(); }
  QString title() const;
  QString address() const { return QString::fromStdString(service_.ipv4.value_or("")); }
  QStringList protocols() const;
  bool ipv6Available() const { return service_.ipv6Available; }
  bool ipv6Enabled() const { return ipv6Enabled_; }
  QVariantMap shareLoad() const;
  QObject* corporatePolicy() const { return corporatePolicy_.get(); }
  QObject* shareLoadCard() const;
  bool freeService() const { return service_.isFree(); }
  QUrl freePageUrl() const;
  bool canShare() const { return service_.canManageInTolvan() && !service_.isFree(); }
  bool guestShare() const { return service_.access == "guest"; }
  Q_INVOKABLE void openShare();
  Q_INVOKABLE void openIncomingShares();
  Q_INVOKABLE void buyAnotherVpn();
  QString companySpeedLimit() const;
  bool busy() const { return busy_; }
  bool blockedSiteMode() const { return blockedSiteMode_; }
  void setBlockedSiteMode(bool on) { blockedSiteMode_ = on; }
  QString error() const { return error_; }
  QVariant result() const;

  const models::ActiveService& service() const { return service_; }
  const services::ScopePtr& scope() const { return scope_; }
  bool current() const { return !isCurrent_ || isCurrent_(); }

  // Asks the server for the IP families; a success makes the page answer
  // "ip_family_changed" unless the switch is back where it started.
  Q_INVOKABLE void setIpv6(bool enabled);
  async::Task<> setIpv6Now(bool enabled);
  // A new address for a manageable service; the page then ends with true,
  // since the tunnel must reconnect. A refusal stays on the page.
  Q_INVOKABLE void changeIp();
  async::Task<> changeIpNow();
  bool canChangeIp() const { return service_.canManageInTolvan(); }
  QObject* splitExitPanel() const;
  // The change-location page for this service; a move ends this page with
  // "location_changed".
  async::Task<> openChangeLocation();

 Q_SIGNALS:
  void changed();
  // A control outside the page's own button asks for the change of IP:
  // the page confirms it first.
  void changeIpRequested();
  // The page must close now with `result`.
  void done();

 private:
  void buildSplitExitPanel();
  std::vector<models::SplitExitStep> splitExitSteps();

  models::ActiveService service_;
  services::ScopePtr scope_;
  std::function<bool()> isCurrent_;
  services::ProtocolArtifactExporter exporter_;
  bool ipv6Enabled_ = false;
  bool busy_ = false;
  bool blockedSiteMode_ = false;
  bool reconnect_ = false;
  bool locationChanged_ = false;
  QString error_;
  std::unique_ptr<QObject> locationSplit_;
  std::unique_ptr<QObject> portsEntry_;
  std::unique_ptr<QObject> corporatePolicy_;
  mutable std::unique_ptr<QObject> shareLoadCard_;
  std::unique_ptr<SplitExitStatusPanelModel> splitExitPanel_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

// A service's share load as its strip shows it: {now, peak, guests, zone};
// empty for a guest or without one.
QVariantMap shareLoadRecord(const models::ActiveService& service);

// The reload a server settings result asks of home.
struct ServerSettingsReload {
  bool forceDisconnect = false;
  bool ipFamilyChanged = false;
};
ServerSettingsReload serverSettingsReload(const QVariant& result);

}  // namespace tolvan::app
