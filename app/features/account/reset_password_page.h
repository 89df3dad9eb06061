#pragma once

// The reset-password page's state: asks the server to send a reset link to
// an address. After a success the page shows that the link was sent and
// then leads back to the first route.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <memory>

#include "platform/async/task.h"

namespace tolvan::app {

class ResetPasswordState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  // The link was sent: the page shows so, then goes back to the first route.
  Q_PROPERTY(bool sent READ sent NOTIFY changed)

 public:
  explicit ResetPasswordState(QObject* parent = nullptr);
  ~ResetPasswordState() override { *life_ = false; }

  bool busy() const { return busy_; }
  QString error() const { return error_; }
  bool sent() const { return sent_; }

  Q_INVOKABLE void resetPassword(const QString& email);
  async::Task<> resetPassword_(QString email);

 Q_SIGNALS:
  void changed();

 private:
  bool busy_ = false;
  bool sent_ = false;
  QString error_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
