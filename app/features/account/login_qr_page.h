#pragma once

// The QR sign-in page's state: the device label the QR panel sends, and the
// page's impression event. The panel itself (TvQrSignIn) owns the link.

#include <QtQml/qqmlregistration.h>
#include <QObject>

namespace tolvan::app {

class LoginQrPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString deviceName READ deviceName CONSTANT)

 public:
  explicit LoginQrPageState(QObject* parent = nullptr) : QObject(parent) {}
  QString deviceName() const;
  // Sends "login_qr_shown".
  Q_INVOKABLE void shown();
};

}  // namespace tolvan::app
