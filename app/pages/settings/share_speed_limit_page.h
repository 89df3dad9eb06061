#pragma once

// The speed limits of one share on one VPN: the guest's as a whole and each
// of the guest's devices, each edited with the speed-limit editor. Loads and
// saves are not serialised: whichever completes last sets the data; a
// failed later load keeps what is shown.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>

#include "app/models/service_share.h"
#include "app/models/share_speed_limit.h"
#include "platform/async/task.h"

namespace tolvan::app {

class SpeedLimitEditorState;

// The analytics code of a save failure's text.
QString speedLimitErrorCode(const std::optional<QString>& message);

class ShareSpeedLimitPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool available READ available NOTIFY changed)
  Q_PROPERTY(QString note READ note NOTIFY changed)
  Q_PROPERTY(bool noteRed READ noteRed NOTIFY changed)
  Q_PROPERTY(QString guestEmail READ guestEmail CONSTANT)
  Q_PROPERTY(QString serviceName READ serviceName CONSTANT)
  Q_PROPERTY(bool canRecreate READ canRecreate CONSTANT)
  Q_PROPERTY(QObject* guestEditor READ guestEditor NOTIFY changed)
  // {id, name, summary, effective, state, stateText, stateColor, unsupported}
  Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)
  Q_PROPERTY(int deviceGeneration READ deviceGeneration NOTIFY changed)

 public:
  ShareSpeedLimitPageModel(models::OutgoingShare share, QString serviceId, QString serviceName,
                           std::function<void()> onRecreate, QObject* parent = nullptr);
  ~ShareSpeedLimitPageModel() override;

  bool loading() const { return loading_; }
  bool available() const { return data_ && data_->available; }
  QString note() const;
  bool noteRed() const { return !data_ && error_; }
  QString guestEmail() const { return QString::fromStdString(share_.granteeEmailMasked); }
  QString serviceName() const { return serviceName_; }
  bool canRecreate() const { return static_cast<bool>(onRecreate_); }
  QObject* guestEditor() const;
  QVariantList devices() const;
  int deviceGeneration() const { return deviceGeneration_; }
  const std::optional<models::ShareSpeedLimit>& data() const { return data_; }

  Q_INVOKABLE void start();
  Q_INVOKABLE void refresh() { async::detach(load()); }
  // The editor of one device for its sheet; null for an unknown device.
  Q_INVOKABLE QObject* openDevice(const QString& deviceId);
  Q_INVOKABLE void recreate();
  async::Task<> load();
  async::Task<std::optional<QString>> save(models::SpeedLimit limit,
                                           std::optional<QString> deviceId);

 Q_SIGNALS:
  void changed();

 private:
  nlohmann::ordered_json eventBase(const char* scope) const;

  models::OutgoingShare share_;
  QString serviceId_, serviceName_;
  std::function<void()> onRecreate_;
  bool started_ = false;
  bool loading_ = true;
  std::optional<QString> error_;
  std::optional<models::ShareSpeedLimit> data_;
  int deviceGeneration_ = 0;
  // Built on the first data and kept: the guest editor keeps its inputs.
  std::unique_ptr<SpeedLimitEditorState> guestEditor_;
  std::unique_ptr<SpeedLimitEditorState> deviceEditor_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
