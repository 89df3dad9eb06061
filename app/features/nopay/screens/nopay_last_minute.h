#pragma once

// The sheet of a running test's last minute: a live countdown, the tested
// place with its price per month, and keep, sign in or not now. It closes by
// itself, answering "later", once the test no longer runs.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantMap>

#include "app/features/nopay/engine/nopay_engine.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

enum class NopayLastMinuteChoice { keep, signin, later };
QString memberName(NopayLastMinuteChoice choice);

// Whether the sheet stays open at this stage: running, or the tunnel switched off.
bool nopayLastMinuteStays(NopayHomeStage stage);
// {countdown, flag, label, detail, price, priceUnit, signinShown}
QVariantMap nopayLastMinuteModel(const NopayHomeView& view);

// The sheet's body state: follows the engine while the body lives.
class NopayLastMinuteState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* engine READ engine WRITE setEngine NOTIFY changed)
  Q_PROPERTY(QVariantMap view READ view NOTIFY changed)

 public:
  explicit NopayLastMinuteState(QObject* parent = nullptr) : QObject(parent) {}
  QObject* engine() const { return engine_.data(); }
  void setEngine(QObject* engine);
  QVariantMap view() const { return view_; }

 Q_SIGNALS:
  void changed();
  // The test has ended, failed or gone: the body closes the sheet with "later".
  void closeRequested();

 private:
  void follow();
  QPointer<NopayEngine> engine_;
  QMetaObject::Connection listening_;
  QVariantMap view_;
};

async::Task<NopayLastMinuteChoice> showNopayLastMinute(QQuickItem* context, NopayEngine& engine);

}  // namespace tolvan::nopay
