#pragma once

// The obfuscation parameters of a service's tolvan protocol on a page of
// their own: loaded on opening, edited as eleven numbers, checked before
// they are saved.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>

#include "app/models/tolvan_awg_params.h"
#include "app/services/data_or_failure.h"
#include "platform/async/task.h"

namespace tolvan::app {

class TolvanAWGParamsPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool saving READ saving NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool saved READ saved NOTIFY changed)
  // [{name, value}] in field order
  Q_PROPERTY(QVariantList params READ params NOTIFY changed)

 public:
  using Result = services::DataOrFailure<models::TolvanAWGParams>;
  using Load = std::function<async::Task<Result>(QString)>;
  using Save = std::function<async::Task<Result>(QString, models::TolvanAWGParams)>;
  TolvanAWGParamsPageModel(QString serviceId, Load load, Save save);
  ~TolvanAWGParamsPageModel() override;

  QString title() const;
  bool loading() const { return loading_; }
  bool saving() const { return saving_; }
  QString error() const { return error_; }
  bool saved() const { return saved_; }
  QVariantList params() const;
  const models::TolvanAWGParams& values() const { return params_; }

  Q_INVOKABLE void load() { async::detach(loadNow()); }
  async::Task<> loadNow();
  // Text that does not read as a number leaves the value as it was.
  Q_INVOKABLE void setValue(const QString& name, const QString& text);
  Q_INVOKABLE void save() { async::detach(saveNow()); }
  async::Task<> saveNow();

 Q_SIGNALS:
  void changed();

 private:
  QString serviceId_;
  Load load_;
  Save save_;
  models::TolvanAWGParams params_;
  bool loading_ = true;
  bool saving_ = false;
  bool saved_ = false;
  QString error_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

// Pushes the page for the service and waits until it is closed.
async::Task<> openTolvanAWGParamsPage(QString serviceId, TolvanAWGParamsPageModel::Load load,
                                      TolvanAWGParamsPageModel::Save save);

}  // namespace tolvan::app
