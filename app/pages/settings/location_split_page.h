#pragma once

// The location split editor: one entry location, a destination per traffic
// preset rule, where all other traffic goes, and the per-program routes. The
// page edits its configuration in place and saves it on the server; a save
// then reconnects the entry's running tunnel so the new routing applies at
// once, and falls back to a stop and a fresh connect when that fails.
//
// Every step after a wait re-tests the opener's test, the account and the
// save's generation; a stale step changes nothing.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/models/active_services.h"
#include "app/models/app_route_preset.h"
#include "app/models/location_split_config.h"
#include "app/services/account_request_scope.h"
#include "app/services/data_or_failure.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/utils/navigator_state.h"
#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan::app {

// Pushes a page under a route name and ends with what it pops.
using PagePush = std::function<async::Task<QVariant>(QString route, PageSpec page)>;
using ServicesRead =
    std::function<async::Task<services::DataOrFailure<std::vector<models::ActiveService>>>(
        services::ScopePtr, std::function<bool()>)>;

inline const QString kLocationSplitRoute = QStringLiteral("Location Split Page");

// One choice of a destination list.
struct SplitDestination {
  std::string id;  // "", "direct", "block", "vpn" or a service id
  QString label;
  QString icon;
  bool enabled = true;
  bool block = false;
  std::optional<QString> hint;
  std::optional<QString> warning;
  QVariantMap toVariant() const;
};

// What the page asks of the connection manager and the caches; tests
// replace them, the app uses the real ones.
struct LocationSplitPorts {
  std::function<std::string()> activeServiceId;
  std::function<async::Task<vpn::ConnectionStatus>(std::function<bool()>)> status;
  std::function<std::optional<vpn::VPNProtocolType>()> selectedProtocol;
  std::function<int()> intentRevision;
  std::function<ApplyPtr(std::function<bool()>)> beginApply;
  std::function<async::Task<bool>(std::string, ReconnectOptions)> reconnectIfActive;
  std::function<async::Task<bool>()> disconnect;
  ServicesRead getActiveServices;
  std::function<async::Task<bool>(models::ActiveService, std::optional<vpn::VPNProtocolType>)>
      connectService;
  std::function<std::function<void()>(std::string, std::optional<int64_t>)> requireSavedRouting;
  std::function<async::Task<>(std::function<bool()>)> invalidateProfiles;
  std::function<void()> refreshServices;
  std::function<async::Task<std::vector<models::AppRoutePreset>>()> loadAppPresets;
  std::function<async::Task<bool>(std::vector<models::AppRoutePreset>)> saveAppPresets;
  // Waits on the connection manager's clock, so tests drive the time.
  std::function<async::Task<>(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::milliseconds()> now;
  static LocationSplitPorts real();
};

// The domains of the service itself, which no rule may block.
const std::vector<std::string>& splitProtectedDomains();

class LocationSplitPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString entryServiceId READ entryServiceIdText NOTIFY changed)
  Q_PROPERTY(bool entrySet READ entrySet NOTIFY changed)
  Q_PROPERTY(bool originCurrent READ originCurrent NOTIFY changed)
  // {key, label, icon, warning, block, unchosen, highlight, enabled} per field.
  Q_PROPERTY(QVariantMap entryField READ entryField NOTIFY changed)
  Q_PROPERTY(QVariantMap othersField READ othersField NOTIFY changed)
  Q_PROPERTY(bool othersDirectWarning READ othersDirectWarning NOTIFY changed)
  // {presetId, position, name, custom, block, first, last, field}.
  Q_PROPERTY(QVariantList rules READ ruleRows NOTIFY changed)
  // {id, name, chips [{key, label}], more, field}.
  Q_PROPERTY(QVariantList appPresets READ appPresetRows NOTIFY changed)
  // {id, name, subtitle}.
  Q_PROPERTY(QVariantList customLibrary READ customLibrary NOTIFY changed)
  Q_PROPERTY(int missingCount READ missingCount NOTIFY changed)
  // {serviceId, text} per service whose split exit is down.
  Q_PROPERTY(QVariantList downExitRows READ downExitRows NOTIFY changed)
  Q_PROPERTY(bool oneReachable READ oneReachable NOTIFY changed)
  Q_PROPERTY(bool hasBlockRule READ hasBlockRule NOTIFY changed)
  Q_PROPERTY(bool saving READ saving NOTIFY changed)
  Q_PROPERTY(bool reconnecting READ reconnecting NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QString errorKey READ errorKey NOTIFY changed)
  Q_PROPERTY(bool showError READ showError NOTIFY changed)
  Q_PROPERTY(bool connectAction READ connectAction NOTIFY changed)
  // What the footer's notice reports: (error revision, error generation, error key).
  Q_PROPERTY(QVariantList errorIdentity READ errorIdentity NOTIFY changed)
  Q_PROPERTY(QString errorServiceId READ errorServiceId NOTIFY changed)

 public:
  LocationSplitPageModel(models::LocationSplitConfig config,
                         std::vector<models::ActiveService> services,
                         std::vector<models::TrafficPreset> presets, std::string entryServiceId,
                         services::ScopePtr scope, std::function<bool()> isCurrent,
                         PagePush push = {}, LocationSplitPorts ports = LocationSplitPorts::real());
  ~LocationSplitPageModel() override;

  // --- What the page shows.
  std::string entryServiceId() const { return config_.entryServiceId; }
  QString entryServiceIdText() const { return QString::fromStdString(config_.entryServiceId); }
  bool entrySet() const { return !config_.entryServiceId.empty(); }
  bool originCurrent() const;
  QVariantMap entryField() const;
  QVariantMap othersField() const;
  bool othersDirectWarning() const { return entrySet() && config_.others == "direct"; }
  QVariantList ruleRows() const;
  QVariantList appPresetRows() const;
  QVariantList customLibrary() const;
  int missingCount() const { return static_cast<int>(missingDestinations().size()); }
  QVariantList downExitRows() const;
  bool oneReachable() const { return reachable().size() == 1; }
  bool hasBlockRule() const;
  bool saving() const { return saving_; }
  bool reconnecting() const { return reconnecting_; }
  QString errorText() const { return errorText_.value_or(QString()); }
  QString errorKey() const { return errorKey_; }
  bool showError() const;
  QVariantList errorIdentity() const { return {errorRevision_, errorGeneration_, errorKey_}; }
  QString errorServiceId() const;
  // The footer's notice still stands for the account and attempt it was made in.
  Q_INVOKABLE bool errorNoticeCurrent() const;
  Q_INVOKABLE void openServerSettings(const QString& serviceId);
  bool connectAction() const {
    return errorKey_ == "location_split_reconnect_failed" && reconnectServiceId_.has_value();
  }

  // --- Lists and picks. A field key is "entry", "others", "rule:<preset id>"
  // or "app:<preset id>".
  std::vector<SplitDestination> destinations(const std::optional<std::string>& value,
                                             bool allowBlock = false, bool apps = false,
                                             bool entry = false) const;
  std::vector<SplitDestination> fieldDestinations(const std::string& key) const;
  Q_INVOKABLE QVariantList destinationList(const QString& key) const;
  // The destinations whose label holds the query, ignoring case; every one
  // when the list is shorter than 8.
  Q_INVOKABLE QVariantList searchDestinations(const QString& key, const QString& query) const;
  Q_INVOKABLE void pick(const QString& key, const QString& id);
  Q_INVOKABLE void moveUp(int index);
  Q_INVOKABLE void moveDown(int index);
  Q_INVOKABLE void deleteRule(int index);
  Q_INVOKABLE void deleteAppPreset(const QString& id);
  Q_INVOKABLE void chooseInsteadOfMissing();
  // The presets a new rule may use: {id, name, subtitle, enabled, custom}.
  Q_INVOKABLE QVariantList presetChoices(const QString& query) const;
  Q_INVOKABLE void addRule(const QString& presetId);
  // Opens the custom preset page for a new preset ("") or the one with that id.
  Q_INVOKABLE void editCustom(const QString& presetId);
  async::Task<> custom(std::optional<std::string> presetId);
  // Opens the program picker for a new app preset ("") or the one with that id.
  Q_INVOKABLE void editApps(const QString& presetId);
  async::Task<> editAppsNow(std::optional<std::string> presetId);
  Q_INVOKABLE void openBlockedSites();

  // --- Save and reconnect.
  Q_INVOKABLE void mainAction();
  async::Task<> save();
  async::Task<bool> reconnectAfterSave();
  // Stops the tunnel when it runs and connects the service again; true when
  // it is connected within the time limits.
  static async::Task<bool> restartTunnelAfterSave(std::string serviceId,
                                                  std::optional<vpn::VPNProtocolType> protocol,
                                                  LocationSplitPorts ports,
                                                  services::ScopePtr scope,
                                                  std::function<bool()> isCurrent);
  // The save as the home's tests run it.
  async::Task<> saveNow() { return save(); }

  // --- For the opener and the tests.
  const models::LocationSplitConfig& config() const { return config_; }
  models::LocationSplitConfig& editable() { return config_; }
  const std::vector<models::ActiveService>& services() const { return services_; }
  const std::vector<models::AppRoutePreset>& appPresetList() const { return appPresets_; }
  std::vector<models::AppRoutePreset>& appPresetsEditable() { return appPresets_; }
  bool current() const { return originCurrent(); }
  const std::optional<models::LocationSplitConfig>& saved() const { return saved_; }
  const std::optional<std::string>& reconnectServiceId() const { return reconnectServiceId_; }
  bool highlightUnchosen() const { return highlightUnchosen_; }
  int missingChoices() const;
  std::vector<std::string> missingDestinations() const;
  std::vector<const models::ActiveService*> reachable() const;
  std::vector<const models::ActiveService*> owned() const;
  QString presetName(const std::string& presetId) const;
  // The first domain of that custom preset that covers a protected one.
  std::optional<std::string> protectedTarget(const std::string& presetId) const;
  // The JSON a save sends.
  models::Json requestBody() const;
  async::Task<> appPresetsLoaded();

 Q_SIGNALS:
  void changed();
  // The page closes; the opener reads saved().
  void closeRequested();
  void blockedSitesRequested();

 private:
  struct Attempt;
  const models::ActiveService* serviceById(const std::string& id) const;
  QVariantMap fieldVariant(const std::string& key, const std::string& value, bool unchosen,
                           bool canBeUnchosen) const;
  void followEntry(const std::string& previous);
  void trackPick(const std::string& targetType, const std::string& id,
                 const std::optional<std::string>& presetId);
  async::Task<> loadAppPresets();
  async::Task<> saveTask(std::shared_ptr<Attempt> attempt);
  void setError(const QString& text, const QString& key);
  std::string baselineJson() const;

  models::LocationSplitConfig config_;
  std::vector<models::ActiveService> services_;
  std::vector<models::TrafficPreset> library_;
  std::string entryAtOpen_;
  services::ScopePtr scope_;
  std::function<bool()> isCurrent_;
  PagePush push_;
  LocationSplitPorts ports_;

  bool saving_ = false;
  bool reconnecting_ = false;
  std::optional<QString> errorText_;
  QString errorKey_ = QStringLiteral("location_split_save_failed");
  int errorRevision_ = -1;
  int errorGeneration_ = 0;
  int generation_ = 0;
  std::optional<std::string> reconnectServiceId_;
  std::optional<vpn::VPNProtocolType> reconnectProtocol_;
  std::optional<models::LocationSplitConfig> saved_;
  bool othersExplicit_ = false;
  bool highlightUnchosen_ = false;
  std::string baseline_;
  std::vector<models::AppRoutePreset> appPresets_;
  std::shared_ptr<async::Completer<>> appPresetsLoaded_ = async::Completer<>::create();
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

// Reads the configuration, the preset library and the services, in that
// order, pushes the page and answers what it saved; none when the page
// closed without saving or the test turned false on the way. An empty
// `read` reads through MyAPI::getActiveServices. `prepare` may change the
// loaded configuration before the page opens (the entry at open is taken first).
async::Task<std::optional<models::LocationSplitConfig>> openLocationSplitRoutes(
    PagePush push, std::function<bool()> isCurrent, services::ScopePtr scope,
    ServicesRead read = {}, std::function<void(models::LocationSplitConfig&)> prepare = {});

// The text an opening's failure shows: a state error reads "Bad state: ".
QString locationSplitErrorText(const std::exception& error);

// The message of a server's refusal of a save.
QString splitSaveErrorText(const std::string& errorCode, const std::string& message);

}  // namespace tolvan::app
