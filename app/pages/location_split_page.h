#pragma once

// The location split page as home opens it: the account's split
// configuration, its presets and the services, read in that order, then the
// page, which answers the configuration it saved.
//
// Every step re-tests the opener's current test; a step that finds it false
// ends the opening quietly. A read that fails throws, so that the opener can
// tell the user.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <functional>
#include <optional>
#include <vector>

#include "app/models/active_services.h"
#include "app/models/location_split_config.h"
#include "app/services/account_request_scope.h"
#include "app/services/data_or_failure.h"
#include "app/utils/navigator_state.h"
#include "platform/async/task.h"

namespace tolvan::app {

// Pushes a page under a route name and ends with what it pops.
using PagePush = std::function<async::Task<QVariant>(QString route, PageSpec page)>;
using ServicesRead =
    std::function<async::Task<services::DataOrFailure<std::vector<models::ActiveService>>>(
        services::ScopePtr, std::function<bool()>)>;

inline const QString kLocationSplitRoute = QStringLiteral("Location Split Page");

// What the page shows and saves; the page's QML reads it and calls save().
class LocationSplitPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString entryServiceId READ entryServiceId CONSTANT)
  Q_PROPERTY(QString entryTitle READ entryTitle CONSTANT)
  // One row per preset: {id, name, destination (a title)}.
  Q_PROPERTY(QVariantList presetRows READ presetRows CONSTANT)
  // Where traffic outside the rules goes: "direct" or a service id, and its title.
  Q_PROPERTY(QString others READ others NOTIFY changed)
  Q_PROPERTY(QString othersTitle READ othersTitle NOTIFY changed)
  // Where the rest may go: {id, title}, "direct" first.
  Q_PROPERTY(QVariantList destinations READ destinations CONSTANT)
  Q_PROPERTY(bool saving READ saving NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)

 public:
  LocationSplitPageModel(models::LocationSplitConfig config,
                         std::vector<models::ActiveService> services,
                         std::vector<models::TrafficPreset> presets, std::string entryServiceId,
                         services::ScopePtr scope, std::function<bool()> isCurrent);

  QString entryServiceId() const { return QString::fromStdString(entryServiceId_); }
  QString entryTitle() const { return titleOf(entryServiceId_); }
  QVariantList presetRows() const;
  QString others() const { return QString::fromStdString(config_.others); }
  QString othersTitle() const { return titleOf(config_.others); }
  QVariantList destinations() const;
  bool saving() const { return saving_; }
  QString error() const { return error_; }

  const models::LocationSplitConfig& config() const { return config_; }
  const std::vector<models::ActiveService>& services() const { return services_; }
  const std::vector<models::TrafficPreset>& presets() const { return presets_; }
  services::ScopePtr scope() const { return scope_; }
  bool current() const { return !isCurrent_ || isCurrent_(); }
  // The configuration the server accepted; none until a save succeeded.
  const std::optional<models::LocationSplitConfig>& saved() const { return saved_; }

  Q_INVOKABLE void setOthers(const QString& destination);
  // Writes the configuration; `savedDone` follows a success.
  Q_INVOKABLE void save();
  async::Task<> saveNow();

 Q_SIGNALS:
  void changed();
  void savedDone();

 private:
  QString titleOf(const std::string& id) const;
  // A location the rest may go to: reachable, a real service, not the entry.
  bool exitFor(const models::ActiveService& service) const;

  models::LocationSplitConfig config_;
  std::vector<models::ActiveService> services_;
  std::vector<models::TrafficPreset> presets_;
  std::string entryServiceId_;
  services::ScopePtr scope_;
  std::function<bool()> isCurrent_;
  std::optional<models::LocationSplitConfig> saved_;
  bool saving_ = false;
  QString error_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);

 public:
  ~LocationSplitPageModel() override { *life_ = false; }
};

// Reads the three inputs, pushes the page and answers what it saved; none
// when the page closed without saving or the test turned false on the way.
// An empty `read` reads through MyAPI::getActiveServices.
async::Task<std::optional<models::LocationSplitConfig>> openLocationSplitRoutes(
    PagePush push, std::function<bool()> isCurrent, services::ScopePtr scope,
    ServicesRead read = {});

// The text an opening's failure shows: a state error reads "Bad state: ".
QString locationSplitErrorText(const std::exception& error);

}  // namespace tolvan::app
