#pragma once

// The page on which the user names an app route preset and ticks its
// programs among those installed. Rows keep the order they had when the page
// opened, so ticking never moves one; programs of the preset that are no
// longer installed still show, by their stored label.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/models/app_route_preset.h"
#include "app/models/installed_app_info.h"
#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan::app {

class AppRoutePresetEditorModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString initialName READ initialName CONSTANT)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  // {key, label, ticked, subtitle} per row left by the query.
  Q_PROPERTY(QVariantList rows READ rowList NOTIFY changed)
  Q_PROPERTY(int pickedCount READ pickedCount NOTIFY changed)
  Q_PROPERTY(bool pickRequired READ pickRequired NOTIFY changed)

 public:
  struct Ports {
    std::function<async::Task<std::vector<models::InstalledAppInfo>>()> listApps;
    // The key of the running program, never offered.
    std::string ownProgramKey;
    static Ports real();
  };
  struct Row {
    std::string key;
    std::string label;
    bool installed = true;
  };

  AppRoutePresetEditorModel(std::optional<models::AppRoutePreset> initial,
                            std::map<std::string, std::string> otherPresets, std::string newId,
                            Ports ports);
  ~AppRoutePresetEditorModel() override { *life_ = false; }

  QString initialName() const;
  bool loading() const { return !listing_.has_value(); }
  std::vector<Row> rows() const;
  QVariantList rowList() const;
  int pickedCount() const { return static_cast<int>(picked_.size()); }
  bool pickRequired() const { return pickRequired_ && picked_.empty(); }

  Q_INVOKABLE void setQuery(const QString& query);
  Q_INVOKABLE void toggle(const QString& key);
  // True (and result() set) when at least one program is ticked.
  Q_INVOKABLE bool done(const QString& name);
  const std::optional<models::AppRoutePreset>& result() const { return result_; }
  async::Task<> loaded();

 Q_SIGNALS:
  void changed();

 private:
  async::Task<> load();

  std::optional<models::AppRoutePreset> initial_;
  std::map<std::string, std::string> otherPresets_;
  std::string newId_;
  Ports ports_;
  std::vector<std::string> picked_;  // in tick order
  std::vector<std::string> pickedAtOpen_;
  std::map<std::string, std::string> labels_;
  std::optional<std::vector<models::InstalledAppInfo>> listing_;
  QString query_;
  bool pickRequired_ = false;
  std::optional<models::AppRoutePreset> result_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
  std::shared_ptr<async::Completer<>> loaded_ = async::Completer<>::create();
};

}  // namespace tolvan::app
