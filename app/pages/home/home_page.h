#pragma once

// The home page's state: the account's services and the selected one, the
// power button and its connect and disconnect flows, the live tunnel status,
// the connect watchdog, the tunnel health checks, protocol switches, tunnel
// moves and the 5 s poll.
//
// Every flow that spans waits captures the account facts, its own number
// from a page counter and, where it touches the tunnel, MyVPN's intent
// revision; after each wait it tests them again and ends without touching
// state when one moved. Time comes from MyVPN::clock(), so tests drive it.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/features/checkout/trial_welcome.h"
#include "app/features/nopay/nopay_home_hooks.h"
#include "app/models/active_services.h"
#include "app/models/autofix.h"
#include "app/models/free_vpn_capabilities.h"
#include "app/models/suspended_service.h"
#include "app/pages/home/home_poll_policy.h"
#include "app/pages/home/home_sheet_controller.h"
#include "app/pages/home/mac_sysext_actions.h"
#include "app/pages/home/offline_spare_clock.h"
#include "app/pages/home/operation_notices.h"
#include "app/pages/home/vpn_provisioning_notice.h"
#include "app/services/account_request_scope.h"
#include "app/services/connect/connect_attempts.h"
#include "app/services/data_or_failure.h"
#include "app/services/free_vpn_error.h"
#include "app/services/kill_switch_settings.h"
#include "app/services/quality/tunnel_health_watchdog.h"
#include "app/services/vpn_protocol/vpn_protocol.h"
#include "app/services/vpn_protocol_catalog.h"
#include "app/utils/navigator_state.h"
#include "app/utils/value_notifier.h"
#include "app/widgets/free/free_texts.h"
#include "app/widgets/snack_bars.h"
#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan::app {

class TunnelNetworkCheck;
}  // namespace tolvan::app
namespace tolvan::services {
enum class AutofixTriggerReason;
enum class ConnectionCheckAdvice;
}  // namespace tolvan::services
namespace tolvan::app {
using services::ConnectionCheckAdvice;
using services::TunnelHealth;
using services::TunnelHealthAction;
using services::TunnelHealthWatchdog;

// The power button: off, busy connecting, on, busy stopping.
enum class ConnectState { disconnect, connecting, connect, disconnecting };
// "disconnect", "connecting", ...
std::string valueName(ConnectState state);

// Durations shared by the home flows.
struct HomePage {
  using Ms = std::chrono::milliseconds;
  static constexpr Ms connectWatchdogTimeout{30'000};
  static constexpr Ms splitConnectWatchdogTimeout{90'000};
  static constexpr Ms reconnectInPlaceGrace{180'000};
  static constexpr Ms disconnectReleasePollInterval{500};
  static constexpr Ms pollInterval{5'000};
  // A test that counts the page's own reads sets a longer poll.
  static inline std::optional<Ms> pollIntervalForTesting;
  static constexpr Ms tunnelPollInterval{120'000};
  static constexpr Ms switchStopWait{15'000};
  static constexpr Ms autofixWindowLimit{110'000};
  static constexpr Ms autofixRestoreLimit{35'000};
  static constexpr Ms autofixReconnectDeadline{240'000};
  static Ms watchdogTimeoutFor(bool split) {
    return split ? splitConnectWatchdogTimeout : connectWatchdogTimeout;
  }
  // How long the connect call may take for a protocol.
  static Ms connectCallLimit(vpn::VPNProtocolType protocol);
};

// The account a flow began under.
struct AccountSnapshot {
  int revision = 0;
  QString owner;
  bool signedIn = false;
  static AccountSnapshot capture();
  bool isCurrent() const;
};

// Who owns a home error notice; a notice of a stale origin is never shown.
// The order home's flows began in (one event loop: no lock).
inline std::uint64_t nextHomeErrorOrigin() {
  static std::uint64_t made = 0;
  return ++made;
}

struct HomeErrorOrigin {
  AccountSnapshot account;
  // An error of a flow that began before home's error was last cleared (by a
  // connect's start, by a tunnel that came up) is no longer shown.
  std::uint64_t began = nextHomeErrorOrigin();
  // Set by a read of the services list: a later read that answers may end
  // its error, never a connect's.
  bool servicesList = false;
  bool isCurrent() const { return account.isCurrent(); }
};

// The named arguments of the disconnect and other flows (a connect's are
// ConnectArgs).
struct DisconnectArgs {
  PreparedStop capturedStop;
  Check isCurrent;
  bool keepReconnectHold = false;
  Adopt onOwnIntent;
  Adopt onOwnOperation;
  DisconnectSource source = DisconnectSource::user;
};
struct WatchArgs {
  PreparedStop capturedStop;
  Check isCurrent;
  Adopt onOwnIntent;
  Adopt onOwnOperation;
  Check ownerCurrent;
  std::function<void(std::function<void()> cancel, Check pending)> onPendingAttempt;
  std::optional<std::chrono::milliseconds> timeout;
};
struct SwitchArgs {
  std::optional<std::string> by;
  PreparedStop capturedStop;
  bool customerChoice = true;
  Check isCurrent;
  Check ownerCurrent;
  Adopt onOwnIntent;
  Adopt onOwnOperation;
  Adopt onOwnSwitch;
  std::function<void(vpn::VPNProtocolType)> onOwnProtocol;
  std::function<void(std::function<void()> cancel, Check pending)> onPendingAttempt;
};

// What the page reads of the device and the tunnel that other parts of the
// app provide; empty slots answer as noted.
struct HomeProbes {
  // The running program's probes, installed with its services; a page made
  // while it is empty (a test's) starts with every slot empty.
  static inline std::function<HomeProbes()> live;
  // Whether an engine other than the core carries traffic, by what it
  // measures through its tunnel; empty: it measures nothing, and a tunnel
  // with no measure is never declared dead.
  std::function<async::Task<bool>()> trafficProbe;
  // The core's quality report (JSON text); empty: none.
  std::function<async::Task<std::optional<std::string>>()> readOrvixQuality;
  // The quality report of an outside engine that measures its tunnel
  // (WireGuard, OpenVPN: JSON text in the core's shape); empty: none.
  std::function<async::Task<std::optional<std::string>>(vpn::VPNProtocolType)> readEngineQuality;
  // The physical network's fingerprint; none when the listing failed,
  // empty when no physical interface has an address. Empty slot: none.
  std::function<async::Task<std::optional<std::string>>()> networkFingerprint;
  // The VPN that ran when the app last stopped without the customer stopping
  // it (protocol and service id); empty: none.
  std::function<async::Task<std::optional<std::pair<vpn::VPNProtocolType, std::string>>>()>
      desiredRestoreTarget;
  // True once when an in-app update asked for a reconnect; empty: false.
  std::function<async::Task<bool>()> consumeReconnectAfterUpdate;
  // The account's service list under a scope and a request test; empty:
  // MyAPI::getActiveServices.
  std::function<async::Task<services::DataOrFailure<std::vector<models::ActiveService>>>(
      services::ScopePtr, Check)>
      readActiveServices;
  // The protocol catalogue; empty: MyAPI::getProtocolCatalog.
  std::function<async::Task<services::DataOrFailure<models::VpnProtocolCatalog>>()> protocolCatalog;
  // The warning before a protocol other than the core one on a network that
  // looks Russian (told whether the core protocol is selected now): true
  // keeps the pick, false goes back to the core, none was dismissed. Empty:
  // the kit's dialog over the page's dialog context.
  std::function<async::Task<std::optional<bool>>(bool coreSelected)> ruProtocolWarning;
  // The notice that split tunnelling runs only the core protocol (told the
  // picked protocol's name): true opens the split routes. Empty: the kit's dialog.
  std::function<async::Task<std::optional<bool>>(QString protocolName)> splitNeedsOrvixNotice;
  // The kill switch preference; empty: KillSwitchSettings::isEnabled.
  std::function<async::Task<bool>()> killSwitchEnabled;
};

class HomeAutofixOwner;
struct AutofixOffWindow;
struct AutofixReconnectArgs;
class AutofixController;
using models::AutofixNetworkFacts;

class HomePageState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  // "disconnect", "connecting", "connect" or "disconnecting"
  Q_PROPERTY(QString connectState READ connectStateName NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString homeError READ homeErrorText NOTIFY changed)
  Q_PROPERTY(QString notice READ noticeText NOTIFY changed)
  // What the program lacks to set up a tunnel and how to start it with it; empty: nothing.
  Q_PROPERTY(QString missingRights READ missingRights NOTIFY changed)
  // The home error is a refused VPN permission: its actions show under it.
  Q_PROPERTY(bool vpnPermissionDenied READ vpnPermissionDenied NOTIFY changed)
  Q_PROPERTY(QStringList serviceNames READ serviceNames NOTIFY changed)
  Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY changed)
  Q_PROPERTY(QString selectedServiceName READ selectedServiceName NOTIFY changed)
  // The service the heading names: the one the tunnel runs, else the selected one.
  Q_PROPERTY(int headingIndex READ headingIndex NOTIFY changed)
  Q_PROPERTY(QString headingServiceName READ headingServiceName NOTIFY changed)
  // The caption under the selected location's heading.
  Q_PROPERTY(QString connectionCaption READ connectionCaption NOTIFY changed)
  // "free", "warning" or "dim": the caption's colour role.
  Q_PROPERTY(QString connectionCaptionTone READ connectionCaptionTone NOTIFY changed)
  // The free tier's blocked captions are named "free-caption-ended" and
  // "free-caption-paused"; other captions have no name.
  Q_PROPERTY(QString connectionCaptionKey READ connectionCaptionKey NOTIFY changed)
  // The selected service's IPv6 address while it has IPv6 on; empty while its family changes.
  Q_PROPERTY(QString selectedIpv6 READ selectedIpv6 NOTIFY changed)
  Q_PROPERTY(QString protocolName READ protocolName NOTIFY changed)
  Q_PROPERTY(bool servicesLoading READ servicesLoading NOTIFY changed)
  Q_PROPERTY(bool killSwitchBlocked READ killSwitchBlocked NOTIFY changed)
  Q_PROPERTY(bool switching READ switching NOTIFY changed)
  // The grouped service list, the suspended services and their notice, the
  // reload button (home_page_list.cpp).
  // Rebuilt only when their content changed: every rebuild makes the sheet
  // build its tiles again.
  Q_PROPERTY(QVariantList serviceGroups READ serviceGroups NOTIFY listChanged)
  Q_PROPERTY(bool groupHeaders READ groupHeaders NOTIFY changed)
  Q_PROPERTY(bool refreshingServices READ refreshingServices NOTIFY changed)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(QString reloadLabel READ reloadLabel NOTIFY changed)
  Q_PROPERTY(QVariantMap suspendedNotice READ suspendedNotice NOTIFY listChanged)
  Q_PROPERTY(QVariantList suspendedRows READ suspendedRows NOTIFY listChanged)
  Q_PROPERTY(bool suspendedBusy READ suspendedBusy NOTIFY changed)
  Q_PROPERTY(bool suspendedLoadError READ suspendedLoadError NOTIFY changed)
  Q_PROPERTY(bool suspendedDeleteNote READ suspendedDeleteNote NOTIFY changed)
  // A suspended service's renewal has a page to open (home_page_renewal.cpp).
  Q_PROPERTY(bool renewOpens READ renewOpens NOTIFY changed)
  Q_PROPERTY(QObject* sheet READ sheet CONSTANT)
  // The selected service's server operation card (inactive when none runs).
  Q_PROPERTY(QObject* operationCard READ operationCard NOTIFY changed)
  // Any item of the page: the home dialogs open over its window.
  Q_PROPERTY(QQuickItem* dialogContext MEMBER dialogContext_)
  // The free tier's pieces of the sheet: community card, upsell card, strip, continue button.
  Q_PROPERTY(QVariantMap freeHome READ freeHome NOTIFY changed)
  // Which of the trial, operation, autofix and suspended cards holds the card
  // slot: "trial", "operation", "autofix", "suspended" or "" (home_page_cards.cpp).
  Q_PROPERTY(QString homeCard READ homeCard NOTIFY changed)
  Q_PROPERTY(QString selectedServiceId READ selectedServiceId NOTIFY changed)
  Q_PROPERTY(bool autofixCardConnect READ autofixCardConnect NOTIFY changed)
  // The source filter's choices ({key, label, icon, count, selected}) and the key in force.
  Q_PROPERTY(QVariantList vpnSourceOptions READ vpnSourceOptions NOTIFY changed)
  Q_PROPERTY(QString vpnSource READ vpnSource NOTIFY changed)
  Q_PROPERTY(QString selectedOutsideFilter READ selectedOutsideFilter NOTIFY changed)
  // The selected shared service's load for its strip; empty when none.
  Q_PROPERTY(QVariantMap selectedShareLoad READ selectedShareLoad NOTIFY changed)
  // The trial welcome that replaces the page, the trial's own pieces, and
  // whether the banners and the invite offer may show (home_page_bar.cpp).
  Q_PROPERTY(bool trialWelcomeShown READ trialWelcomeShown NOTIFY changed)
  Q_PROPERTY(QVariantMap trialOffer READ trialOfferView NOTIFY changed)
  Q_PROPERTY(bool trialActive READ trialActive NOTIFY changed)
  Q_PROPERTY(QVariantMap trialCard READ trialCard NOTIFY trialChanged)
  // The trial's protocol pill {busy}, its guest row {kind: "start" | "trial", ...}
  // and a signed-in user's rows {heading, row}; each empty when none.
  Q_PROPERTY(QVariantMap trialPill READ trialPill NOTIFY trialChanged)
  Q_PROPERTY(QVariantMap trialGuestRow READ trialGuestRow NOTIFY trialChanged)
  Q_PROPERTY(QVariantMap trialSignedInRows READ trialSignedInRows NOTIFY trialChanged)
  Q_PROPERTY(bool inviteOfferSlot READ inviteOfferSlot NOTIFY changed)
  Q_PROPERTY(QVariantMap trialBannerAction READ trialBannerAction NOTIFY trialChanged)
  // Why the test's ring says connecting while its tunnel redials the node; else empty.
  Q_PROPERTY(QString trialReconnectReason READ trialReconnectReason NOTIFY changed)
  // The TV layouts' protocol row: {shown, name, automatic, enabled}.
  Q_PROPERTY(QVariantMap tvProtocolRow READ tvProtocolRow NOTIFY changed)
  // The system-extension issue behind the home error ("approval", ...), else empty.
  Q_PROPERTY(QString homeErrorSysext READ homeErrorSysext NOTIFY changed)
  // The home error notice's report: its reason and its key (sequence, account revision).
  Q_PROPERTY(QString homeErrorNoticeCode READ homeErrorNoticeCode NOTIFY changed)
  Q_PROPERTY(QVariantList homeErrorNoticeKey READ homeErrorNoticeKey NOTIFY changed)

 public:
  explicit HomePageState(QObject* parent = nullptr);
  ~HomePageState() override;

  void classBegin() override {}
  void componentComplete() override {
    initState();
    startServiceList();
    connect(this, &HomePageState::splitRoutesRequested, this,
            [this] { async::detach(openSplitRoutes()); });
  }

  // Start-up: listeners, the 5 s poll and the launch status check.
  void initState();
  // Ends every flow's right to act; the tunnel is left as it is.
  Q_INVOKABLE void dispose();
  bool mounted() const { return *life_; }
  // False once the page is disposed; expired once it is gone.
  std::weak_ptr<bool> lifeToken() const { return life_; }

  // --- What QML shows.
  QString connectStateName() const { return QString::fromStdString(valueName(connectState_)); }
  bool busy() const {
    return connectState_ == ConnectState::connecting ||
           connectState_ == ConnectState::disconnecting;
  }
  QString homeErrorText() const { return homeError_.value_or(QString()); }
  QString noticeText() const;
  QString missingRights() const;
  bool vpnPermissionDenied() const { return homeError_.has_value() && homeErrorPermissionDenied_; }
  QStringList serviceNames() const;
  int selectedIndex() const;
  QString selectedServiceName() const;
  int headingIndex() const;
  QString headingServiceName() const;
  QString connectionCaption() const;
  QString connectionCaptionTone() const;
  QString connectionCaptionKey() const;
  QString selectedIpv6() const;
  QString protocolName() const;
  bool servicesLoading() const { return servicesLoading_; }
  bool killSwitchBlocked() const { return killSwitchBlocked_; }
  bool switching() const { return switching_; }

  // --- Service tiles and their notices.
  QObject* operationCard();
  // A tile's inputs: title, city, label, flag code, billing, split, selected, bottom row.
  Q_INVOKABLE QVariantMap serviceTile(int index) const;
  // What runs under a service's tile: "operation", "provisioning", "split_exit" or "".
  Q_INVOKABLE QString tileBottomRow(const QString& serviceId) const;
  Q_INVOKABLE QObject* operationRow(const QString& serviceId);
  Q_INVOKABLE QObject* provisioningNotice(const QString& serviceId);
  // The account the shown service list was loaded under.
  AccountSnapshot servicesLoadedUnder_;

  Q_INVOKABLE void pressConnectButton();
  Q_INVOKABLE void selectServiceAt(int index);
  Q_INVOKABLE void selectServiceById(const QString& id);
  // The customer picks a protocol by its wire id ("tolvan-orvix", "wireguard", ...).
  Q_INVOKABLE void pickProtocol(const QString& wireId);
  // The application's state: "resumed", "inactive", "hidden", "paused" or
  // "detached" (QML passes Qt.application.state through appStateName()).
  Q_INVOKABLE void appStateChanged(const QString& state);
  // The settings page's callback after a successful sign-out.
  Q_INVOKABLE void onSignedOut();

  // --- The service list (its loading is the list's own work).
  void setServices(std::vector<models::ActiveService> services);
  const std::vector<models::ActiveService>& services() const { return services_; }
  const std::optional<models::ActiveService>& selectedService() const { return selectedService_; }
  // The listed service the tunnel runs, none while none runs. A free
  // session runs under an id of its own ("free:<session>"): the saved free
  // route's entry stands for it.
  std::optional<models::ActiveService> runningService() const;
  // Services listed but none chosen (tests: the layout's no-selection state).
  void clearSelectionForTest() {
    selectedService_.reset();
    update();
  }
  void setAppInactive(bool inactive) { appInactive_ = inactive; }
  void setInBackground(bool background) { inBackground_ = background; }
  // Refresh requests of the services cache: 12 fast ticks and a forced reload.
  void onServicesChanged();
  // The list reload the poll asks for; empty: nothing is reloaded here.
  std::function<void(bool force)> revalidateServices;
  // The same reload, ending when it has run; empty: not waited for.
  std::function<async::Task<>(bool force)> revalidateServicesAndWait;

  // --- The flows.
  async::Task<> pressConnectButton_();
  async::Task<> connect_(ConnectArgs args = {});
  // The freshest copy of the selected service: the account's list read
  // again, else the cached copy when the read is slow or degraded.
  async::Task<models::ActiveService> freshServiceForConnect(Check isCurrent);
  async::Task<services::DataOrFailure<std::vector<models::ActiveService>>> readActiveServices(
      services::ScopePtr scope, Check requestTest);
  async::Task<> disconect_(DisconnectArgs args = {});
  async::Task<> syncLiveTunnelStatus();
  void armConnectingWatchdog(Check isCurrent = {});
  async::Task<> waitForConnection(WatchArgs args = {});
  // With a network check, its report carries the verdict and the action.
  async::Task<> verifyTunnelHealth(bool settle = true,
                                   std::shared_ptr<TunnelNetworkCheck> networkCheck = {});
  void startTunnelPoll();
  void stopTunnelPoll();
  bool tunnelPollRunning() const { return tunnelPollGeneration_ > 0; }
  void servicesPollTick();
  async::Task<> checkInitialVpnStatus();
  // The catalogue's orderable protocols and those without IPv6.
  async::Task<> loadProtocolCatalog();
  std::set<std::string> catalogAvailableIds_;
  std::set<std::string> catalogIpv6UnsupportedIds_;
  // A word of the tray's menu: the power words act on the tunnel; the
  // others ("choose", "settings", "inbox", ...) go to the layout.
  async::Task<> trayAction(std::string action);
  // The launch restore: preferences, the remembered tunnel, then whether a
  // VPN is reconnected at start.
  async::Task<> restoreThenLoad();
  async::Task<> autoConnectAtLaunchIfOnDemand();
  async::Task<> restoreDesiredVpnAtLaunch();
  enum class AppLifecycle { resumed, inactive, hidden, paused, detached };
  async::Task<> didChangeAppLifecycleState(AppLifecycle state);
  void followTunnelStartedBySystem(vpn::ConnectionStatus status);
  bool returnedFromBackground_ = false;
  bool resolvingMismatch_ = false;
  async::Task<> switchProtocol(vpn::VPNProtocolType target, SwitchArgs args = {});
  async::Task<> selectService(models::ActiveService service);
  async::Task<> moveTunnelTo(models::ActiveService service);
  async::Task<> resyncButtonWithTunnel(Check isCurrent);
  ConnectState displayedTunnelState(vpn::ConnectionStatus status) const;
  void syncSelectedProtocolWithService();
  // The customer's pick: refused on a core-only service, a notice while split
  // tunnelling pins the core, a warning on a Russian-looking network.
  async::Task<> customerPicksProtocol(vpn::VPNProtocolType protocol);
  // Split tunnelling of the service (else the selected one) runs only the core.
  bool splitPinsOrvix(const std::optional<models::ActiveService>& service = std::nullopt) const;
  std::vector<vpn::VPNProtocolType> availableProtocols() const;
  async::Task<bool> tunnelTrafficProbe();
  async::Task<bool> tunnelStillCarriesTraffic(Check isCurrent);
  // A core tunnel that still runs redials its node by itself, for as long as
  // the user wants it, whether the device has a network or not.
  async::Task<bool> coreRedialsItsNode();
  async::Task<bool> deviceHasNetwork(std::string by);
  // The assistant's protocol switch.
  async::Task<bool> switchProtocolForQel(
      models::ActiveService service, vpn::VPNProtocolType protocol, Check originIsCurrent = {},
      std::function<void(Check)> onOwnershipCaptured = {},
      std::function<void(std::function<void()>)> onPendingCancellationCaptured = {});
  std::optional<std::string> selectedServiceIdForQel() const;

  // --- Repair flows: the autofix wizard's callbacks, its check window and
  // the reconnect runs (home_page_autofix.cpp), the connection check's advice.
  using OwnerPtr = std::shared_ptr<HomeAutofixOwner>;
  using WindowPtr = std::shared_ptr<AutofixOffWindow>;
  WindowPtr autofixOffWindow_;
  std::shared_ptr<AutofixController> openedAutofix_;
  int connectionCheckSeq_ = 0;
  bool autofixWindowOpenFor(const HomeAutofixOwner& owner) const;
  std::shared_ptr<AutofixController> createOwnedAutofixController(
      const models::ActiveService& service);
  // Opens the wizard for the selected service ("card", "snackbar", "connection_check").
  void openAutofix(const std::string& entry);
  // The action of the notice that recovery gave up: autofix for a service
  // managed here and not shared, else the connection check.
  SnackBarAction tunnelGaveUpAction();
  // A tunnel health notice in the window's snack bar; with an action it
  // stays until the action is used or the bar is closed.
  void showTunnelHealthNotice(const QString& text, SnackBarAction action = {});
  // The wizard over `controller`, until it is closed.
  async::Task<> pushAutofixPage(std::shared_ptr<AutofixController> controller, QString label);
  QString autofixLocationLabel(const models::ActiveService& service, const std::string& lang) const;
  async::Task<AutofixNetworkFacts> autofixNetworkCheck(OwnerPtr owner);
  async::Task<> openAutofixCheckout(OwnerPtr owner, const models::AutofixPurchase& purchase);
  async::Task<bool> autofixStopForCheck(OwnerPtr owner);
  async::Task<> autofixOpenWindow(OwnerPtr owner);
  void autofixExpireWindow(WindowPtr window);
  void autofixPhaseChanged(OwnerPtr owner);
  async::Task<> autofixCloseWindow(WindowPtr window, bool restore, bool respectDeadTunnel = true);
  async::Task<> autofixRestore(OwnerPtr owner);
  async::Task<> autofixRestoreConnect(OwnerPtr owner, bool lenient = false);
  async::Task<bool> autofixForceStop(OwnerPtr owner,
                                     DisconnectSource source = DisconnectSource::autofix);
  async::Task<bool> autofixAliveNow(OwnerPtr owner);
  async::Task<std::optional<bool>> autofixReconnect(OwnerPtr owner, AutofixReconnectArgs args);
  async::Task<std::optional<bool>> autofixReconnectRun(OwnerPtr owner, AutofixReconnectArgs args);
  static bool autofixRetryable(const std::string& detail);
  // The connection check page: each opening is a session; its callbacks act
  // only while the session (and, for most advice, the intent) holds.
  std::shared_ptr<const struct ConnectionCheckSession> openConnectionCheck();
  std::shared_ptr<const struct ConnectionCheckSession> openedConnectionCheck_;
  // The link under the connect control.
  Q_INVOKABLE void openConnectionCheckPage() { openConnectionCheck(); }
  async::Task<> pushConnectionCheckPage(std::shared_ptr<const ConnectionCheckSession> session);
  struct ConnectionCheckInputs connectionCheckInputs(const ConnectionCheckSession& session) const;
  bool connectionCheckSessionCurrent(const ConnectionCheckSession& session) const;
  bool connectionCheckCurrent(const ConnectionCheckSession& session) const;
  std::optional<vpn::ConnectResult> connectionCheckConnectResult(
      const ConnectionCheckSession& session) const;
  async::Task<> connectionCheckAdvice(std::shared_ptr<const ConnectionCheckSession> session,
                                      ConnectionCheckAdvice advice);
  void connectionCheckAutofix(const ConnectionCheckSession& session);
  // The check's split probe: the split configuration sends the rest direct.
  async::Task<bool> connectionCheckSplitProbe(
      std::shared_ptr<const ConnectionCheckSession> session);
  void connectionCheckSupport(const ConnectionCheckSession& session, const QString& report);
  // The connection check's advice; `reconnect` runs a check reconnect.
  async::Task<> applyConnectionCheckAdvice(ConnectionCheckAdvice advice);
  async::Task<std::optional<bool>> checkReconnect();
  // The change-location page for the check's advice: `serviceId` moves that
  // service, empty orders a first location (home_page_wire.cpp).
  async::Task<> openChangeLocation(QVariant scope, QString serviceId);
  // Closes an open check window without bringing the VPN back.
  void dropAutofixWindow();
  // The split-exit notice: once per service and set of unavailable exits, while connected.
  void showSplitExitNotice();
  std::string splitExitNoticeShown_;

  void setHomeError(std::optional<QString> text, std::optional<HomeErrorOrigin> origin = {},
                    bool vpnPermissionDenied = false,
                    std::optional<MacSysextIssue> macSysext = std::nullopt);
  // The tunnel came up: whatever home said of an earlier failure is past.
  void tunnelCameUp();
  // A notice lives as long as its cause: a connect's start, a tunnel that
  // came up and a newer error end it; `blocked`, the reason the ring could
  // not connect, ends it once the ring is no longer blocked for that reason.
  void showNotice(const QString& text, std::optional<std::string> blocked = std::nullopt);
  void dropNotice();
  // Why a press of the ring cannot connect now, if it cannot.
  std::optional<std::string> ringBlockedReason() const;

  // --- State the flows share (read by tests and the layout).
  ConnectState connectState_ = ConnectState::disconnect;
  bool ringPressed_ = false;
  bool watchingConnection_ = false;
  int watchSeq_ = 0;
  Check watchCurrent_;
  std::optional<int> watchdogStoppedWatch_;
  int flowSeq_ = 0;
  bool stuckRetryUsed_ = false;
  bool connectPending_ = false;
  int servicesRequestSeq_ = 0;
  bool freePairRetryRunning_ = false;
  vpn::VPNProtocolType selectedProtocol_ = vpn::VPNProtocolType::tolvanOrvix;
  bool killSwitchBlocked_ = false;
  bool servicesLoading_ = true;
  bool inBackground_ = false;
  bool appInactive_ = false;
  int fastPollTicks_ = 0;
  HomePollPolicy pollPolicy_;
  int ticksSinceRevalidate_ = 0;
  bool reconnectingInPlace_ = false;
  // While the trial's tunnel redials its node: the core's last carrier
  // error, read at most every few seconds.
  struct TrialRedial {
    std::optional<std::string> lastError;
    std::optional<std::chrono::milliseconds> readAt;
    bool reading = false;
  };
  std::optional<TrialRedial> trialRedial_;
  // Follows the trial's look on each of its changes (home_page_tunnel.cpp).
  void followTrialTunnel();
  async::Task<> readTrialCarrierError();
  // The updater asked for its VPN back before this page saw it go down:
  // until when the request waits for the page's own disconnect.
  std::optional<qint64> updaterReconnectUntilMs_;
  std::optional<std::chrono::milliseconds> reconnectingSince_;
  int longReconnectChecks_ = 0;
  bool longReconnectHandled_ = false;
  std::optional<int> reconnectingSecs_;
  bool liveSyncRunning_ = false;
  int liveMismatchPolls_ = 0;
  std::optional<QString> homeError_;
  std::optional<HomeErrorOrigin> homeErrorOrigin_;
  // The connect that began last, or the tunnel that came up last: a flow
  // that began before it no longer sets the error.
  std::uint64_t homeErrorSince_ = 0;
  int homeErrorSeq_ = 0;
  bool homeErrorPermissionDenied_ = false;
  std::optional<MacSysextIssue> homeErrorMacSysext_;
  bool switching_ = false;
  int switchSeq_ = 0;
  bool switchOverriddenByButton_ = false;
  std::optional<std::string> switchStopError_;
  std::string switchStopErrorKey_ = "protocol_switch_stop_failed";
  std::optional<vpn::VPNProtocolType> switchTargetProtocol_;
  std::optional<vpn::VPNProtocolType> switchFromProtocol_;
  std::optional<std::string> switchTargetServiceId_;
  bool stopErrorSawDisconnect_ = false;
  bool userSelectedService_ = false;
  std::optional<std::string> lastAutoSwitchReported_;
  int homeIntentSeq_ = 0;
  HomeProbes probes;

  TunnelHealthWatchdog& tunnelHealth();
  OfflineSpareClock& offlineSpare();

  // --- The start-up listeners and hooks (home_page_listeners.cpp).
  void installListeners();
  void removeListeners();
  void onAccountChanged();
  void onNetworkBack();
  void onNetworkOrWake();
  void onUpdaterReconnect();
  void takeUpdaterReconnect();
  void onCorporateDeviceRevoked();
  void onConnectionHistoryChanged();
  void onPurchasedServiceIntentChanged();
  async::Task<> offerStoreRestore();
  async::Task<> loadAnnouncements();
  bool storeReviewMoment() const;
  // The company activity notice before a company service connects; false when dismissed.
  async::Task<bool> askCorporateActivityNotice(QString company, int retentionDays);
  std::shared_ptr<TunnelNetworkCheck> pendingNetworkCheck_;
  bool networkCheckArmed_ = false;
  // --- The service list: loading, revalidation, the manual refresh and the
  // selection (home_page_services.cpp).
  // Start-up of the list: the dismissal stores, the primed cache, the first
  // load and the free entry; the 5 s poll and the services-changed notices
  // then revalidate through revalidateServices.
  void startServiceList();
  async::Task<> loadActiveServers();
  // Single flight: a call while one runs joins it; a forced one makes the
  // running fetch stale and runs one more pass.
  async::Task<> revalidateActiveServersInBackground(bool force = false);
  async::Task<> refreshActiveServers();
  Q_INVOKABLE void reloadServices() { async::detach(refreshActiveServers()); }
  void seedFromPrimedCache();
  static bool sameServices(const std::vector<models::ActiveService>& a,
                           const std::vector<models::ActiveService>& b);
  std::optional<std::string> pinnedServiceId() const;
  void ensureSelectedService();
  // Stamps the shown services that equal a fresh one with the account they
  // were loaded under; true when a shown stamp changed.
  bool recordOperationSnapshot(const std::vector<models::ActiveService>& fresh, int revision,
                               const QString& owner, services::ScopePtr scope);
  struct LoadedUnder {
    QString owner;
    int revision = 0;
    bool operator==(const LoadedUnder&) const = default;
  };
  std::optional<LoadedUnder> serviceLoadedUnder(const std::string& serviceId) const;
  services::ScopePtr serviceScope(const std::string& serviceId) const;
  static constexpr std::chrono::milliseconds fetchTimeout{95'000};
  std::optional<models::ActiveService> freeService_;
  bool servicesFetched_ = false;
  bool refreshingServices_ = false;
  // --- Home cards (home_page_list.cpp).
  static std::optional<std::string> operationCardKey(const models::ActiveService& service);
  void reconcileHomeCards();
  // --- Suspended and stopped services (home_page_suspended.cpp).
  async::Task<> loadSuspendedServices();
  async::Task<> retrySuspendedServices();
  Q_INVOKABLE void retrySuspended() { async::detach(retrySuspendedServices()); }
  Q_INVOKABLE void dismissSuspendedNotice();
  // The section's delete button: the confirmed deletion, then a reload.
  Q_INVOKABLE void deleteSuspended(const QString& serviceId);
  std::vector<models::SuspendedService> suspendedServices_;
  int suspendedSectionKey_ = 0;
  services::ScopePtr suspendedScope_;
  int suspendedLoadSeq_ = 0;
  bool suspendedLoading_ = true;
  bool suspendedLoadFailed_ = false;
  bool suspendedRetrying_ = false;
  std::optional<int> suspendedRevision_;
  QString suspendedOwner_;
  int accountLoadEpoch_ = 0;
  // The suspended list; empty: MyAPI::getSuspendedServices.
  std::function<async::Task<std::optional<std::vector<models::SuspendedService>>>(
      services::ScopePtr, Check)>
      readSuspendedServices;
  // --- The free tier's entry of the list (home_page_free.cpp).
  async::Task<> loadFreeAvailable();
  bool freeServiceListed_ = false;
  bool freeReady_ = false;
  // None after a failed or unreadable capabilities answer.
  std::optional<models::FreeVpnCapabilities> freeCapabilities_;
  // The latest capabilities' upsell: a new object per load, so an older
  // route check is told apart from the current one.
  std::shared_ptr<const models::FreeUpsell> freeUpsell_;
  std::shared_ptr<const models::FreeUpsell> upsellRouteFor_;
  std::optional<models::FreeUpsell> routedUpsell_;
  void resolveHomeRoute(std::shared_ptr<const models::FreeUpsell> upsell);
  async::Task<> routeUpsell(std::shared_ptr<const models::FreeUpsell> upsell);
  // The upsell the home shows: its prices only once that very upsell's route was checked.
  std::optional<models::FreeUpsell> homeUpsell() const;
  // --- Adding a location, the free problem sheet and the free pieces of the
  // sheet (home_page_add_location.cpp).
  Q_INVOKABLE void addNewServer(bool initialSharedTab = false);
  async::Task<> addNewServer_(bool initialSharedTab);
  bool changeLocationOffersFree() const;
  async::Task<> showFreeProblem(services::FreeVpnError error, models::ActiveService service);
  async::Task<> openFreeSettings(models::ActiveService service);
  // A free piece's action: ("card", "shared" | "compare" | "trial"),
  // ("strip", ""), ("ended", "").
  Q_INVOKABLE void freeUpsellAction(const QString& piece, const QString& action);
  async::Task<> freeUpsellAction_(QString piece, QString action);
  // The free tier's limits for the components; none without them.
  FreeLimits homeLimits() const;
  // What the free pieces of the sheet show (home_page_add_location.cpp).
  QVariantMap freeHome() const;
  // The free period ended and every listed service is a free one.
  bool freePeriodEndedAllFree() const;
  // Bumped after the free page or the add-location flow returned.
  int listEpoch_ = 0;
  // A window trial offer is shown and not dismissed.
  bool trialOfferShown() const { return trialOffer_.has_value() && !trialOfferDismissed_; }
  // Pushes a page on the app's navigator and yields its result; tests replace it.
  std::function<async::Task<QVariant>(QString routeName, PageSpec page)> pushPage;
  // Shows a kit dialog or sheet over the page and yields its result; tests replace it.
  std::function<async::Task<QVariant>(QString file, QVariantMap properties)> showDialog;
  // Pushes a page and yields its result (home_page_routes.cpp); without a
  // navigator it fails with a state error.
  async::Task<QVariant> pushRoute(QString routeName, PageSpec page);
  async::Task<QVariant> openDialog(QString file, QVariantMap properties);
  // --- Entry actions (home_page_entry.cpp).
  async::Task<bool> selectVpnFromPush(std::string serviceId);
  async::Task<bool> selectOwnedVpnFromPush(std::string serviceId, services::ScopePtr scope,
                                           Check isCurrent);
  async::Task<> resetRuntimeServicesAndReload(bool forceDisconnect = false,
                                              bool ipFamilyChanged = false);
  bool ipFamilyChanging_ = false;
  // --- Home cards, the source filter and the speed-limit lines
  // (home_page_cards.cpp); the purchase hold (home_page_purchase.cpp);
  // renewing a suspended service (home_page_renewal.cpp).
  std::optional<services::AutofixTriggerReason> homeAutofixReason();
  QString homeCard();
  QString selectedServiceId() const {
    return selectedService_ ? QString::fromStdString(selectedService_->id) : QString();
  }
  bool autofixCardConnect();
  Q_INVOKABLE void openAutofixFromCard() { openAutofix("card"); }
  Q_INVOKABLE void autofixCardShown();
  // The account revision now; a card built for another one reports nothing.
  Q_INVOKABLE int currentAccountRevision() const;
  std::string vpnSourceFilter_ = "all";
  Q_INVOKABLE void pickVpnSource(const QString& key);
  QVariantList vpnSourceOptions() const;
  QString vpnSource() const;
  QString selectedOutsideFilter() const;
  // The services the filter lets through, grouped by the company lookup.
  std::vector<models::ActiveService> filteredServices() const;
  // The owner's speed limit under a friend's shared service; empty when none.
  Q_INVOKABLE QString speedLimitLine(const QString& serviceId) const;
  std::pair<bool, std::optional<std::string>> purchasedSelection(
      const std::optional<std::string>& lastConnected);
  bool holdForPurchase();
  void servicesFailedForPurchase();
  bool servicesFailedAfterPurchase_ = false;
  int purchaseHoldTimer_ = 0;
  async::Task<> endPurchaseHold(int timer, std::chrono::milliseconds wait);
  Q_INVOKABLE void renewSuspendedService(const QString& serviceId);
  // The service history, under the scope the suspended list was loaded under.
  Q_INVOKABLE void openServiceHistory();
  bool renewOpens() const;
  async::Task<> renewSuspended(models::SuspendedService service);
  // --- Routes out to the split and settings pages (home_page_routes.cpp).
  async::Task<> openSplitRoutes();
  async::Task<> openSplitMissing();
  async::Task<> openServerSettings(models::ActiveService service);
  async::Task<> openShareLoadSettings(models::ActiveService service);
  // The server settings page of a non-free service; none when it did not
  // open or closed after its account moved on.
  async::Task<std::optional<QVariant>> pushServerSettings(models::ActiveService service);
  Q_INVOKABLE void openServerSettingsOf(const QString& serviceId);
  Q_INVOKABLE void openShareLoadSettingsOfSelected();
  Q_INVOKABLE void openSplitMissingCard() { async::detach(openSplitMissing()); }
  // The service the missing-exits watch follows, for the card's notice.
  Q_INVOKABLE QString splitMissingServiceIdText() const;
  Q_INVOKABLE void dismissSplitMissing();
  QVariantMap selectedShareLoad() const;
  int splitRoutesSeq_ = 0;
  HomeSheetController& sheetController() { return sheet_; }
  QObject* sheet() { return &sheet_; }

  // What QML shows of the list.
  QVariantList serviceGroups() const { return shownGroups_; }
  QVariantMap suspendedNotice() const { return shownNotice_; }
  QVariantList suspendedRows() const { return shownRows_; }
  bool groupHeaders() const;
  bool refreshingServices() const { return refreshingServices_; }
  bool signedIn() const;
  QString reloadLabel() const;
  bool suspendedBusy() const { return suspendedRetrying_; }
  bool suspendedLoadError() const;
  bool suspendedDeleteNote() const;
  // --- The trial welcome, the trial hooks and the settings page (home_page_bar.cpp).
  NopayHomeHooks& nopay();
  // --- Joins to the trial, the sign-in pages and the change-location page (home_page_wire.cpp).
  NopayHomeCallbacks nopayCallbacks();
  // The sign-in page (with `autoStart`, that provider's sign-in at once) or the
  // sign-up page; a reload of the services after it closes.
  async::Task<> openAuthPage(std::optional<QString> autoStart, bool signUp = false);
  Q_INVOKABLE void openAuth(bool signUp) { async::detach(openAuthPage(std::nullopt, signUp)); }
  // The trial's connect of the account's first own VPN; true when it came up.
  async::Task<bool> nopayConnectOwn();
  // The state the trial's look gives the ring; none: the page's own.
  std::optional<ConnectState> trialRingState() const;
  QString trialReconnectReason() const;
  // The trial's action in the welcome: {minutes}, empty when none.
  QVariantMap trialBannerAction() const;
  Q_INVOKABLE void tapTrialBannerAction();
  // The place of the exit a tile's split-exit row names; empty when the exit is not listed.
  Q_INVOKABLE QString splitExitRowPlace(const QString& serviceId) const;
  async::Task<> loadTrialOffer();
  async::Task<> openTrial(QString source = QStringLiteral("trial_banner"));
  async::Task<> openOneTimePurchase();
  Q_INVOKABLE void startTrial() { async::detach(openTrial()); }
  Q_INVOKABLE void buyOnce() { async::detach(openOneTimePurchase()); }
  Q_INVOKABLE void dismissTrial(const QString& reason);
  Q_INVOKABLE void trialWelcomeShownOnce();
  // A back while the welcome shows: closes it (false: TV mode, the back leaves).
  Q_INVOKABLE bool trialWelcomeBack();
  bool trialWelcomeShown() const;
  QVariantMap trialOfferView() const;
  bool trialActive() const;
  QVariantMap trialCard() const;
  QVariantMap trialPill() const;
  QVariantMap trialGuestRow() const;
  QVariantMap trialSignedInRows() const;
  const NopayHomeHooks* nopayHooks() const { return nopay_.get(); }
  // The trial card's, rows' and pill's taps and size reports.
  Q_INVOKABLE void tapTrialCard(const QString& part);
  Q_INVOKABLE void trialCardSized(double height);
  Q_INVOKABLE void tapTrialRow(const QString& part);
  Q_INVOKABLE void trialGuestRowSized(double height);
  Q_INVOKABLE void tapTrialPill();
  Q_INVOKABLE double trialPillWidth(double labelWidth, double itemWidth, double screenWidth) const;
  bool inviteOfferSlot() const;
  // The trial lets the busy line under the ring show (ring space -1: not measured).
  Q_INVOKABLE bool trialAllowsConnectingLine(double ringSpace) const;
  QVariantMap tvProtocolRow() const;
  QString homeErrorSysext() const;
  QString homeErrorNoticeCode() const;
  QVariantList homeErrorNoticeKey() const;
  // The notice built at `seq` is still the one shown: mounted, the same
  // sequence, and its origin set and current.
  Q_INVOKABLE bool homeErrorNoticeCurrent(int seq) const;
  // The retry of the notice built at `seq`: nothing once that notice is
  // outdated, the button is not off or no service is selected.
  Q_INVOKABLE void retryAfterSysext(int seq);
  Q_INVOKABLE void openTvProtocolPage();
  // The TV protocol page for the selected service, then its choice applied.
  async::Task<> openTvProtocol();
  // Records the choice; automatic clears the preferred protocol and switches
  // to the automatic one, a protocol goes through the customer's pick.
  async::Task<> applyTvProtocolChoice(std::optional<vpn::VPNProtocolType> protocol);
  // The app bar's settings button: the settings page, then the reload.
  Q_INVOKABLE void openSettings() { async::detach(openSettings_()); }
  async::Task<> openSettings_();
  // The settings page's push (tests replace it); empty: the root navigator.
  std::function<async::Task<>()> pushSettingsPage;
  // The app bar's referral button and bell: their pages through pushRoute.
  Q_INVOKABLE void openReferral();
  Q_INVOKABLE void openAnnouncements();
  // The gift button: the gifts hub.
  Q_INVOKABLE void openGifts();
  async::Task<> openBarPage(QString route);
  // The checkout a trial or one-time purchase falls back to when the trial
  // does not take it; empty: the change-location page (tests replace it).
  std::function<async::Task<>(QString source, bool oneTime)> trialCheckout;
  async::Task<> trialCheckoutFallback(QString source, bool oneTime);
  // The order form the keep flow's test cart opens when it has no order of the test.
  std::function<async::Task<>()> cartFallback(QString source, bool oneTime);
  static async::Task<> fallbackWhileAlive(HomePageState* self, std::weak_ptr<bool> life,
                                          QString source, bool oneTime);
  std::optional<TrialOffer> trialOffer_;
  bool trialOfferDismissed_ = false;
  bool openingTrial_ = false;
  int trialOfferSeq_ = 0;

 Q_SIGNALS:
  void changed();
  // What the page draws of a free test changed, and nothing else: also
  // raised with every `changed`.
  void trialChanged();
  void listChanged();
  // The split routes page, asked for from the split notice.
  void splitRoutesRequested();
  // A tray word the layout answers: the sheet, settings, inbox or support.
  void trayNavigation(const QString& action);
  // A short snack bar, shown by the window's `SnackBars`; `reason` and
  // `severity` are its notice's, empty for a bar that reports none.
  void snackBarRequested(const QString& text, const QString& key, const QString& reason,
                         const QString& severity);
  // The TV protocol page, for the available protocols.
  void tvProtocolPageRequested();

 private:
  struct Watch;
  void update() {
    syncServiceNotices();
    Q_EMIT changed();
    refreshShownList();
    if (updaterReconnectUntilMs_ && connectState_ == ConnectState::disconnect)
      takeUpdaterReconnect();
  }
  void syncServiceNotices();
  void refreshShownList();
  QVariantList buildServiceGroups() const;
  QVariantMap buildSuspendedNotice() const;
  QVariantList buildSuspendedRows() const;
  void reportPowerBlocked(const std::string& reason,
                          const std::string& action = "power_button_blocked");
  std::string tunnelServiceId() const;
  std::string kind() const;
  void dropStaleSwitchError();
  void dropSwitchErrorIfTunnelReplaced();
  bool stopFailedTargetReached() const;
  // A connect failed with the home error now set: the log and, while the
  // window is hidden, a desktop notification say so too.
  void announceConnectFailure();
  bool isStopFailedText(const std::optional<QString>& text) const;
  void checkLongReconnectInPlace();
  // The home error says what the node does while the tunnel reconnects by itself.
  async::Task<> tellWhyItReconnects();
  // The core's last carrier error, in its own words.
  async::Task<std::optional<std::string>> readCoreLastError();
  async::Task<> watchLongReconnect();
  void showUnconfirmedStop(ConnectState previous, DisconnectSource source,
                           const HomeErrorOrigin& origin);
  async::Task<> waitForDisconnection(DisconnectSource source, Check isCurrent,
                                     bool keepReconnectHold, Adopt onOwnIntent, bool stopped);
  async::Task<> releaseWhenTunnelDown(Check observation, std::function<void()> release,
                                      Check stillWaiting);
  async::Task<bool> watchConnecting(std::chrono::milliseconds limit, PreparedStop stop,
                                    Check watchTest, Adopt adoptIntent, Adopt adoptOperation);
  async::Task<bool> pollWhileConnecting(std::chrono::milliseconds limit, Check watchTest);
  async::Task<bool> stuckTunnelLeftAlone(Check watchTest);
  async::Task<> recoverDeadTunnel(std::string serviceId, vpn::VPNProtocolType protocol);
  async::Task<> fallBackToCore(std::string serviceId, vpn::VPNProtocolType protocol);
  async::Task<> runRecovery(std::shared_ptr<class SwitchHold> hold, bool armed,
                            Check recoveryCurrent, Adopt takeIntent, Adopt takeOperation,
                            vpn::VPNProtocolType protocol,
                            std::shared_ptr<const HomeErrorOrigin> origin);
  async::Task<bool> recoveryAttempt(std::shared_ptr<ConnectArgs> args);
  async::Task<> runTunnelPoll(int generation);
  async::Task<> runPollTimer(int generation);
  void beginSwitchStop(std::optional<vpn::VPNProtocolType> protocol,
                       std::optional<std::string> serviceId);
  void noteSwitchStopFailed();
  async::Task<> runSwitch(std::shared_ptr<struct SwitchContext> ctx, bool isMove);
  // Stops an attempt once the device turned out to be offline.
  async::Task<> abortConnectOffline(PreparedStop stop, Check isCurrent, Adopt adoptIntent,
                                    Adopt adoptOperation, std::function<void()> restore);
  bool ringRefusesConnect();
  async::Task<> connectFromRing();
  // The connect's steps, in order.
  struct ShownConnect;
  bool beginConnectAttempt(const ConnectArgs& args);
  void showConnectBegun(const std::shared_ptr<ShownConnect>& shown);
  async::Task<std::optional<models::ActiveService>> admitConnect(
      std::shared_ptr<ShownConnect> shown);
  async::Task<bool> callConnect(std::shared_ptr<ShownConnect> shown, models::ActiveService service);
  async::Task<> showConnectRefused(std::shared_ptr<ShownConnect> shown,
                                   models::ActiveService service);
  async::Task<> followConnectStart(std::shared_ptr<ShownConnect> shown);
  // What the ring shows when a caller's cancel ended the attempt.
  void showConnectCancelled(const ShownConnect& shown);
  async::Task<> watchOfflineDuringConnect(ConnectAttemptPtr a, Check attemptTest, PreparedStop stop,
                                          Adopt adoptIntent, Adopt adoptOperation,
                                          std::function<void()> restore);
  async::Task<bool> connectAgainThroughPair(std::shared_ptr<ConnectArgs> args);
  // A free-tier connect the allocation refused: its own text and event.
  void failFreeConnect(const std::string& detail, const HomeErrorOrigin& origin,
                       std::optional<models::ActiveService> service);
  struct HealthOutcome;
  async::Task<> inspectTunnelHealth(bool settle, std::shared_ptr<HealthOutcome> outcome);
  async::Task<> runNetworkCheck(int seq, QString trigger, std::optional<qint64> asleepSeconds);
  template <typename T, typename F>
  void listen(ValueNotifier<T>& notifier, F onChange);
  std::vector<std::function<void()>> listenerRemovals_;
  int networkCheckSeq_ = 0;
  std::shared_ptr<int> pushSelection_;

  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  // The connect attempts: the tunnel operation's number, the call in
  // flight, and who owns them (read by tests).
 public:
  ConnectAttempts attempts_{life_, [this] {
                              ConnectAttempts::Selection now;
                              if (selectedService_) now.serviceId = selectedService_->id;
                              now.protocol = selectedProtocol_;
                              now.switchSeq = switchSeq_;
                              return now;
                            }};

 private:
  std::vector<models::ActiveService> services_;
  std::optional<models::ActiveService> selectedService_;
  std::unique_ptr<TunnelHealthWatchdog> tunnelHealth_;
  std::unique_ptr<OperationNotice> operationCard_;
  std::optional<std::pair<std::string, int>> operationCardDismissed_;
  std::map<std::string, std::unique_ptr<OperationNotice>> operationRows_;
  std::map<std::string, std::unique_ptr<VpnProvisioningNotice>> provisioningNotices_;
  std::unique_ptr<OfflineSpareClock> offlineSpare_;
  int tunnelPollGeneration_ = 0;
  int tunnelPollCounter_ = 0;
  int pollGeneration_ = 0;
  int revisionListener_ = 0;
  int accountListener_ = 0;
  int refreshListener_ = 0;
  int splitExitListener_ = 0;
  int rightsListener_ = 0;
  QString notice_;
  std::optional<std::string> noticeBlocked_;
  bool started_ = false;
  QQuickItem* dialogContext_ = nullptr;
  // The list's flights (home_page_services.cpp).
  async::Task<> runRevalidation(Check firstOwner);
  async::Task<> fetchActiveServers(Check ownsAdmittedError);
  async::Task<> applyFreshServices(std::vector<models::ActiveService> fresh,
                                   std::shared_ptr<struct FetchContext> fetch);
  async::Task<> fillEmptyFromCache(Check stillCurrent);
  bool revalidating_ = false;
  bool revalidateAgain_ = false;
  Check pendingRevalidationOwner_;
  std::shared_ptr<Check> refreshOwner_;
  std::vector<std::shared_ptr<async::Completer<>>> revalidationWaiters_;
  std::map<std::string, LoadedUnder> serviceLoadedUnder_;
  std::map<std::string, services::ScopePtr> serviceScope_;
  int cardsListener_ = 0;
  int suspendedDismissListener_ = 0;
  HomeSheetController sheet_;
  QVariantList shownGroups_;
  QVariantMap shownNotice_;
  QVariantList shownRows_;
  std::unique_ptr<NopayHomeHooks> nopay_;
};

}  // namespace tolvan::app
