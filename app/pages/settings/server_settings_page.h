#pragma once

// The settings page of one service as home opens it: the service, the
// scope it was loaded under (absent: the page captures the current one),
// the opener's current test and the artifact exporter.
//
// The page answers what its opener must reload: true when the service must
// be reconnected (its address changed), "ip_family_changed", or nothing.
// ("location_changed" is what the change-location flow answers; a result
// the opener does not know reloads plainly.)

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

#include "app/models/active_services.h"
#include "app/models/ip_family_preference.h"
#include "app/models/split_exits.h"
#include "app/pages/settings/server_restart_wait.h"
#include "app/services/account_request_scope.h"
#include "app/services/protocol_artifact_exporter.h"
#include "app/utils/navigator_state.h"
#include "platform/async/task.h"

namespace tolvan::app {

class SplitExitStatusPanelModel;
class OperationNotice;

inline const QString kServerSettingsRoute = QStringLiteral("Server Settings Page");

// One confirmation the page asks before an action.
struct ServerSettingsAsk {
  QString key;  // the confirm button's name
  QString title;
  QString message;
  QString confirmLabel;
  bool danger = false;
  QString cancelKey;  // the cancel button's name, when it has one
};

// What the page asks of the dialogs, the connection manager, the caches and
// the clock; tests replace `current()`, the app uses the real ones.
struct ServerSettingsPorts {
  RestartWaitPorts restart;
  std::function<async::Task<bool>(QQuickItem*, ServerSettingsAsk)> confirm;
  std::function<std::string()> activeServiceId;
  std::function<async::Task<bool>()> disconnect;
  std::function<ApplyPtr(std::function<bool()>)> beginApply;
  std::function<async::Task<>(std::string, services::ScopePtr, std::function<bool()>)> invalidate;
  std::function<async::Task<>()> refreshServices;
  std::function<async::Task<>(std::string)> saveConfigStartTime;
  std::function<bool()> russian;
  int redeployPollAttempts = 120;
  std::chrono::milliseconds redeployPollInterval{3'000};
  static ServerSettingsPorts real();
  static ServerSettingsPorts& current();
};

enum class RestartUi {
  running,
  slow,
  done,
  failed,
  rebootFailed,
  tooSoon,
  otherOperation,
  notReady,
  unavailable,
  unreachable
};
enum class RedeployPhase { applying, finished, timedOut };

class ServerSettingsPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString serviceId READ serviceId CONSTANT)
  // The location split block; null for a service the user does not manage.
  Q_PROPERTY(QObject* locationSplit READ locationSplit CONSTANT)
  // The protocols-and-ports tile; null for a service the user does not manage.
  Q_PROPERTY(QObject* portsEntry READ portsEntry CONSTANT)
  Q_PROPERTY(QString title READ title CONSTANT)
  // "#<id>" of a service that is not external; empty otherwise.
  Q_PROPERTY(QString serviceIdLine READ serviceIdLine CONSTANT)
  Q_PROPERTY(QString billingLine READ billingLine CONSTANT)
  Q_PROPERTY(bool external READ external CONSTANT)
  Q_PROPERTY(bool sharedTier READ sharedTier CONSTANT)
  Q_PROPERTY(bool manageable READ manageable CONSTANT)
  Q_PROPERTY(QString address READ address CONSTANT)
  // The IPv4 line of a service that is not external ("no_service_data" without one).
  Q_PROPERTY(QString addressLine READ addressLine CONSTANT)
  // The large tier badge of an external server; empty for any other.
  Q_PROPERTY(QVariantMap externalBadge READ externalBadge CONSTANT)
  Q_PROPERTY(QStringList protocols READ protocols CONSTANT)
  // The IP-family card (an IpFamilySectionModel); null for a service the user does not manage.
  Q_PROPERTY(QObject* ipFamily READ ipFamily CONSTANT)
  // The IPv6 line; empty while IPv6 is off.
  Q_PROPERTY(QString ipv6Line READ ipv6Line NOTIFY changed)
  // The share load of a shared service: {now, peak, guests, zone}; empty when none.
  Q_PROPERTY(QVariantMap shareLoad READ shareLoad NOTIFY changed)
  // The full share load card (a ShareLoadView); null for a guest or without a load.
  Q_PROPERTY(QObject* shareLoadCard READ shareLoadCard NOTIFY changed)
  // The entry to the share VPN page: the user's own services.
  Q_PROPERTY(bool canShare READ canShare CONSTANT)
  // A friend's service (not a company's): the framed hint, the owner's speed
  // limit and the way to the sharing page's incoming shares.
  Q_PROPERTY(bool guestBanner READ guestBanner CONSTANT)
  Q_PROPERTY(QString guestHint READ guestHint CONSTANT)
  // A guest's service has no split tunnelling: the notice's text, naming the
  // owner when known; empty when the notice does not show.
  Q_PROPERTY(QString sharedSplitNote READ sharedSplitNote CONSTANT)
  // The owner's limit of this service; empty without one.
  Q_PROPERTY(QString guestSpeedLimit READ guestSpeedLimit NOTIFY changed)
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
  // What the page answers when an action ends it.
  Q_PROPERTY(QVariant result READ result NOTIFY changed)
  // What the app bar's back button answers: also a changed IP family or location split.
  Q_PROPERTY(QVariant backResult READ backResult NOTIFY changed)
  // The split-exit repair panel (a SplitExitStatusPanelModel); null unless
  // the service's split exit is down.
  Q_PROPERTY(QObject* splitExitPanel READ splitExitPanel CONSTANT)
  // A free service: the free VPN page takes the page's whole content.
  Q_PROPERTY(bool freeService READ freeService CONSTANT)
  Q_PROPERTY(QUrl freePageUrl READ freePageUrl CONSTANT)

  // The running operation's panel (an OperationNotice); null while the page's
  // own restart or redeploy line tells of it, or when nothing runs.
  Q_PROPERTY(QObject* operationPanel READ operationPanel NOTIFY changed)

  // Actions column.
  Q_PROPERTY(bool canChangeLocation READ canChangeLocation CONSTANT)
  Q_PROPERTY(bool changingIp READ changingIp NOTIFY changed)
  Q_PROPERTY(bool changeIpBlocked READ changeIpBlocked NOTIFY changed)
  Q_PROPERTY(QString changeIpCooldownText READ changeIpCooldownText NOTIFY changed)
  Q_PROPERTY(bool canRestart READ canRestart CONSTANT)
  Q_PROPERTY(bool restartBusy READ restartBusy NOTIFY changed)
  Q_PROPERTY(bool restartEnabled READ restartEnabled NOTIFY changed)
  // "running", "slow", "done", …; empty without a status line.
  Q_PROPERTY(QString restartUi READ restartUiName NOTIFY changed)
  Q_PROPERTY(QString restartStatusText READ restartStatusText NOTIFY changed)
  Q_PROPERTY(QColor restartStatusColor READ restartStatusColor NOTIFY changed)
  Q_PROPERTY(bool canRedeploy READ canRedeploy CONSTANT)
  Q_PROPERTY(bool redeploying READ redeploying NOTIFY changed)
  Q_PROPERTY(QString redeployError READ redeployError NOTIFY changed)
  // "applying", "finished", "timedOut"; empty without a status line.
  Q_PROPERTY(QString redeployPhase READ redeployPhaseName NOTIFY changed)
  Q_PROPERTY(QString redeployStatusText READ redeployStatusText NOTIFY changed)
  Q_PROPERTY(QColor redeployStatusColor READ redeployStatusColor NOTIFY changed)
  Q_PROPERTY(bool canReinstall READ canReinstall CONSTANT)
  // The protocol configuration files: neither shared tier nor external.
  Q_PROPERTY(bool protocolFilesEntry READ protocolFilesEntry CONSTANT)
  Q_PROPERTY(bool reinstalling READ reinstalling NOTIFY changed)
  Q_PROPERTY(bool showDeleteVpn READ showDeleteVpn CONSTANT)
  Q_PROPERTY(QString deleteVpnLabel READ deleteVpnLabel CONSTANT)
  Q_PROPERTY(bool deletingVpn READ deletingVpn NOTIFY changed)
  Q_PROPERTY(QString deleteVpnError READ deleteVpnError NOTIFY changed)
  Q_PROPERTY(bool deletingExternal READ deletingExternal NOTIFY changed)
  Q_PROPERTY(QString deleteExternalError READ deleteExternalError NOTIFY changed)

 public:
  ServerSettingsPageModel(models::ActiveService service, services::ScopePtr scope,
                          std::function<bool()> isCurrent,
                          services::ProtocolArtifactExporter exporter);
  ~ServerSettingsPageModel() override;

  QString serviceId() const { return QString::fromStdString(service_.id); }
  QObject* locationSplit() const { return locationSplit_.get(); }
  QObject* portsEntry() const { return portsEntry_.get(); }
  QString title() const;
  QString serviceIdLine() const;
  QString billingLine() const;
  bool external() const { return service_.isExternal(); }
  bool sharedTier() const { return service_.serviceTier == models::ConsumerVpnTier::shared; }
  bool manageable() const { return service_.canManageInTolvan(); }
  QString address() const { return QString::fromStdString(service_.ipv4.value_or("")); }
  QString addressLine() const;
  QVariantMap externalBadge() const;
  QStringList protocols() const;
  QObject* ipFamily() const;
  QString ipv6Line() const;
  QVariantMap shareLoad() const;
  QObject* corporatePolicy() const { return corporatePolicy_.get(); }
  QObject* shareLoadCard() const;
  bool freeService() const { return service_.isFree(); }
  QUrl freePageUrl() const;
  bool canShare() const { return manageable() && !sharedTier() && !service_.isFree(); }
  bool guestBanner() const { return service_.isGuest() && !service_.isCorporate(); }
  QString guestHint() const;
  QString sharedSplitNote() const;
  QString guestSpeedLimit() const;
  Q_INVOKABLE void openShare();
  Q_INVOKABLE void openIncomingShares();
  Q_INVOKABLE void buyAnotherVpn();
  QString companySpeedLimit() const;
  bool busy() const {
    return changingIp_ || reinstalling_ || deletingVpn_ || deletingExternal_;
  }
  bool blockedSiteMode() const { return blockedSiteMode_; }
  void setBlockedSiteMode(bool on) { blockedSiteMode_ = on; }
  // Opened to recreate the service: the quick redeploy is asked at once.
  void setOpenRedeploy(bool on) { openRedeploy_ = on; }
  QString error() const { return actionError_; }
  QVariant result() const;
  QVariant backResult() const;

  const models::ActiveService& service() const { return service_; }
  const services::ScopePtr& scope() const { return scope_; }
  bool current() const { return !isCurrent_ || isCurrent_(); }

  // Told by the IP-family card after its first read and each confirmed change.
  void onIpv6PreferenceChanged(const models::IpFamilyPreference& preference);
  async::Task<> refreshLiveIpv6();

  // The page's item: the dialogs show over its window.
  // On the first frame it runs the action the page was opened for.
  Q_INVOKABLE void attach(QQuickItem* page);

  // A new address for the service, after its confirmation; the page then ends
  // with true, since the tunnel must reconnect. A refusal stays on the page,
  // a cooldown counts down.
  Q_INVOKABLE void changeIp();
  async::Task<> changeIpNow();
  bool canChangeIp() const { return canChangeLocation(); }
  bool canChangeLocation() const;
  bool changingIp() const { return changingIp_; }
  bool changeIpBlocked() const { return changeIpCooldown_.has_value() || changeIpTooSoon_; }
  QString changeIpCooldownText() const;
  void startChangeIpCooldown(std::optional<long long> seconds);
  QObject* splitExitPanel() const;
  QObject* operationPanel() const;
  bool showOperationPanel() const;
  // The change-location page for this service; a move ends this page with
  // "location_changed".
  Q_INVOKABLE void changeLocation();
  async::Task<> openChangeLocation();

  // The server restart: asked, then followed by the service's wait, which
  // outlives the page.
  Q_INVOKABLE void restart();
  async::Task<> restartNow();
  bool canRestart() const { return manageable() && !sharedTier(); }
  bool restartBusy() const;
  bool restartEnabled() const { return !restartBusy() && !restartCooldown_; }
  QString restartUiName() const;
  std::optional<RestartUi> restartUiValue() const { return restartUi_; }
  QString restartStatusText() const;
  QColor restartStatusColor() const;
  std::optional<long long> restartCooldown() const { return restartCooldown_; }
  // Joins the service's running wait, or one the server reports.
  async::Task<> resumeRestartIfRunning();

  // The quick redeploy, followed until the node no longer applies it.
  Q_INVOKABLE void redeploy();
  async::Task<> redeployNow();
  bool canRedeploy() const { return manageable() && !sharedTier(); }
  bool redeploying() const { return redeploying_; }
  QString redeployError() const { return redeployError_.value_or(QString()); }
  QString redeployPhaseName() const;
  QString redeployStatusText() const;
  QColor redeployStatusColor() const;

  Q_INVOKABLE void reinstall();
  async::Task<> reinstallNow();
  bool canReinstall() const { return manageable() && !sharedTier(); }
  bool protocolFilesEntry() const { return !sharedTier() && !external(); }
  Q_INVOKABLE void openProtocolFiles();
  bool reinstalling() const { return reinstalling_; }

  // Deletes the VPN, or leaves the share of a guest's.
  Q_INVOKABLE void deleteVpn();
  async::Task<> deleteVpnNow();
  bool showDeleteVpn() const;
  QString deleteVpnLabel() const;
  bool deletingVpn() const { return deletingVpn_; }
  QString deleteVpnError() const { return deleteVpnError_.value_or(QString()); }

  Q_INVOKABLE void deleteExternal();
  async::Task<> deleteExternalNow();
  bool deletingExternal() const { return deletingExternal_; }
  QString deleteExternalError() const { return deleteExternalError_.value_or(QString()); }

 Q_SIGNALS:
  void changed();
  // The page must close now with `result`.
  void done();

 private:
  void buildSplitExitPanel();
  // The owner's limits of a friend's service, read again as the page opens.
  void followGuestSpeedLimits();
  // The own service's share load, read again as the page opens; a failed
  // read keeps the one the service came with.
  async::Task<> loadShareLoad();
  std::vector<models::SplitExitStep> splitExitSteps();
  async::Task<bool> ask(ServerSettingsAsk question);
  void finishWith(QVariant result);
  // After a new address or a reinstall: the start time, the cache, then the page ends.
  async::Task<> endAfterServerChange();
  void attachRestartWait(RestartWaitPtr wait);
  void detachRestartWait();
  void startRestartCooldown(std::optional<long long> seconds);
  async::Task<> tickRestartCooldown(int generation);
  async::Task<> tickChangeIpCooldown(int generation);
  bool redeployOriginCurrent() const;

  models::ActiveService service_;
  services::ScopePtr scope_;
  std::function<bool()> isCurrent_;
  services::ProtocolArtifactExporter exporter_;
  std::optional<bool> ipv6Enabled_;
  bool ipFamilyChanged_ = false;
  bool splitChanged_ = false;
  std::optional<std::string> liveIpv6_;
  bool ipv6Refreshing_ = false;
  std::unique_ptr<QObject> ipFamily_;
  bool blockedSiteMode_ = false;
  bool openRedeploy_ = false;
  bool reconnect_ = false;
  bool locationChanged_ = false;
  ServerSettingsPorts ports_;
  QPointer<QQuickItem> page_;
  std::string redeployServiceId_;
  // change IP, reinstall, the deletions
  bool changingIp_ = false;
  bool reinstalling_ = false;
  bool deletingVpn_ = false;
  bool deletingExternal_ = false;
  QString actionError_;
  std::optional<QString> deleteVpnError_;
  std::optional<QString> deleteExternalError_;
  std::optional<long long> changeIpCooldown_;
  bool changeIpTooSoon_ = false;
  int changeIpTimer_ = 0;
  // restart
  bool restartStarting_ = false;
  std::optional<RestartUi> restartUi_;
  RestartWaitPtr restartWait_;
  std::vector<int> restartListeners_;
  int speedLimitsListener_ = 0;
  std::optional<long long> restartCooldown_;
  int restartTimer_ = 0;
  // quick redeploy
  int redeployGeneration_ = 0;
  bool redeploying_ = false;
  std::optional<QString> redeployError_;
  std::optional<RedeployPhase> redeployPhase_;
  std::unique_ptr<QObject> locationSplit_;
  std::unique_ptr<QObject> portsEntry_;
  std::unique_ptr<QObject> corporatePolicy_;
  mutable std::unique_ptr<QObject> shareLoadCard_;
  std::unique_ptr<SplitExitStatusPanelModel> splitExitPanel_;
  std::unique_ptr<OperationNotice> operation_;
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
