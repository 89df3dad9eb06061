#pragma once

// The sign-up page's state: a new account with e-mail and password (the
// server answers with tokens, so the user is signed in at once), or Google.
// A taken address offers to sign in with it instead.
//
//   SignupPageState { standalone: false; onCloseRequested: (r) => ... }

#include <QtQml/qqmlregistration.h>

#include "app/features/account/auth_page_state.h"

namespace tolvan::app {

class SignupPageState : public AuthPageState {
  Q_OBJECT
  QML_ELEMENT
  // False when the sign-in page opened it: its "login" link hands the address back.
  Q_PROPERTY(bool standalone READ standalone WRITE setStandalone NOTIFY changed)
  Q_PROPERTY(bool emailTaken READ emailTaken NOTIFY changed)

 public:
  explicit SignupPageState(QObject* parent = nullptr);

  bool standalone() const { return standalone_; }
  void setStandalone(bool standalone);
  bool emailTaken() const { return emailTaken_; }

  // "ru_ru", "en_us" or "zh_cn" from the page's language code.
  static QString signUpLanguage(const QString& languageCode);

  Q_INVOKABLE void shown();
  Q_INVOKABLE void signUp(const QString& confirmPassword, const QString& email,
                          const QString& password);
  async::Task<> signUp_(QString confirmPassword, QString email, QString password);
  // The "login" link and the taken address's button.
  Q_INVOKABLE void signInWithTakenEmail(const QString& email);
  async::Task<> signInWithTakenEmail_(QString email);

 Q_SIGNALS:
  // "email", "password" or "confirm".
  void focusRequested(const QString& field);

 protected:
  std::string failureEvent() const override { return "signup_failed"; }
  QString googleStartLine() const override;

 private:
  bool standalone_ = true;
  bool emailTaken_ = false;
};

}  // namespace tolvan::app
