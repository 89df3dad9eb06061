#pragma once

// The sign-in page's state: e-mail and password, and the ways in without a
// password (a QR code for a signed-in device to scan, confirmation on
// another device, Google). The page closes with true once signed in, by
// whatever way.
//
//   LoginPageState { autoStart: "google"; onCloseRequested: (r) => ... }

#include <QtQml/qqmlregistration.h>

#include "app/features/account/auth_page_state.h"

namespace tolvan::app {

class LoginPageState : public AuthPageState {
  Q_OBJECT
  QML_ELEMENT
  // "google" starts that sign-in once the page is shown; "apple" nothing here.
  Q_PROPERTY(QString autoStart READ autoStart WRITE setAutoStart NOTIFY changed)
  Q_PROPERTY(QString approvalError READ approvalError NOTIFY changed)

 public:
  explicit LoginPageState(QObject* parent = nullptr);

  QString autoStart() const { return autoStart_; }
  void setAutoStart(const QString& provider);
  QString approvalError() const { return approvalError_; }

  // The e-mail test of the sign-in and sign-up pages, on the trimmed text.
  static bool validEmail(const QString& email);

  // The page is shown: the screen view, and the provider's sign-in to start.
  Q_INVOKABLE void shown();
  Q_INVOKABLE void login(const QString& email, const QString& password);
  async::Task<> login_(QString email, QString password);
  // Confirm in the app on a signed-in device.
  Q_INVOKABLE void confirmInApp(const QString& email);
  async::Task<> confirmInApp_(QString email);
  Q_INVOKABLE void signInWithQr();
  async::Task<> signInWithQr_();
  Q_INVOKABLE void openSignUp(const QString& email);
  async::Task<> openSignUp_(QString email);
  Q_INVOKABLE void forgotPassword();

 Q_SIGNALS:
  // "email", "password" or "" (no field).
  void focusRequested(const QString& field);
  // The sign-up page handed back an address to sign in with.
  void emailFilled(const QString& email);

 protected:
  std::string failureEvent() const override { return "login_failed"; }
  QString googleStartLine() const override;

 private:
  QString autoStart_;
  QString approvalError_;
};

}  // namespace tolvan::app
