#pragma once

// What the sign-in and sign-up pages share: the page's own sign-in attempt
// (a new step cancels the old one, leaving the page cancels it, a step that
// reached adoption stays signed in), the busy flag, the error text and the
// Google sign-in in the browser.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <memory>

#include "app/services/authentication_attempt.h"
#include "platform/async/task.h"

namespace tolvan::app {

class AuthPageState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  // An item of the page, for the alert of an unexpected Google failure.
  Q_PROPERTY(QQuickItem* context READ context WRITE setContext NOTIFY changed)

 public:
  explicit AuthPageState(QObject* parent = nullptr);
  ~AuthPageState() override;

  bool busy() const { return busy_; }
  QString error() const { return error_; }
  QQuickItem* context() const { return context_; }
  void setContext(QQuickItem* item);
  const services::AttemptPtr& ownedAttempt() const { return owned_; }

  // Google in the browser, then the code exchange; the page closes with true.
  Q_INVOKABLE void google();
  async::Task<> google_();
  // The route was popped, or the page went: the owned attempt ends.
  Q_INVOKABLE void dispose();

 Q_SIGNALS:
  void changed();
  void closeRequested(const QVariant& result);

 protected:
  services::AttemptPtr beginOwnedAuthAttempt();
  // A step ended without a result the page may show.
  void finishOwnedAuthAttempt(const services::AttemptPtr& attempt);
  bool mounted() const { return *life_; }
  void setError(QString text);
  // "login_failed" or "signup_failed".
  virtual std::string failureEvent() const = 0;
  virtual QString googleStartLine() const = 0;
  void failed(const std::string& method, const QString& reason);

  bool busy_ = false;
  QString error_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);

 private:
  services::AttemptPtr owned_;
  QPointer<QQuickItem> context_;
};

}  // namespace tolvan::app
