#pragma once

// The location split block of a service's settings: whether split routing
// uses this service as its entry, a switch that prepares the split page with
// this service as entry (or without it), and the way to the routes. The user
// confirms by saving on that page; leaving it changes nothing.

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/models/active_services.h"
#include "app/pages/settings/location_split_page.h"
#include "app/services/notice_origin.h"

namespace tolvan::app {

class LocationSplitSectionModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool showError READ showError NOTIFY changed)

 public:
  LocationSplitSectionModel(models::ActiveService service, std::function<void()> onChanged,
                            PagePush push = {}, ServicesRead read = {});
  ~LocationSplitSectionModel() override;

  bool enabled() const { return enabled_; }
  bool loading() const { return loading_; }
  QString errorText() const { return errorText_.value_or(QString()); }
  bool showError() const;

  Q_INVOKABLE void setEnabled(bool on);
  Q_INVOKABLE void openRoutes();
  // true: switch on, false: switch off, none: open the routes only.
  async::Task<> edit(std::optional<bool> on);

 Q_SIGNALS:
  void changed();

 private:
  void retireEdit();

  models::ActiveService service_;
  std::function<void()> onChanged_;
  PagePush push_;
  ServicesRead read_;
  bool enabled_ = false;
  bool loading_ = false;
  int generation_ = 0;
  std::optional<QString> errorText_;
  QPointer<services::NoticeOrigin> errorOrigin_;
  std::function<bool()> errorGate_;
  int revisionListener_ = 0;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

// Pushes a page on the app's navigator.
async::Task<QVariant> pushOnAppNavigator(QString route, PageSpec page);

}  // namespace tolvan::app
