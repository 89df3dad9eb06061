#pragma once

// The delete-account page's state: the warning, the subscriptions that keep
// renewing outside the service, and the confirmation the account needs (a
// password, or the outside provider in the browser, perhaps after an
// enrolment with a mailed code). The deletion controller runs the protocol;
// this renders its state and forwards the user's actions. The page closes
// with true once the account is gone.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariantList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/models/account_deletion_billing.h"
#include "app/services/account_deletion_confirmation_controller.h"
#include "platform/async/task.h"

namespace tolvan::app {

class DeleteAccountPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY fieldsChanged)
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY fieldsChanged)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool deleting READ deleting NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool billingLoading READ billingLoading NOTIFY changed)
  Q_PROPERTY(bool billingComplete READ billingComplete NOTIFY changed)
  // One {key, text, manageKey, manageUrl} per subscription that still renews.
  Q_PROPERTY(QVariantList billingNotices READ billingNotices NOTIFY changed)
  Q_PROPERTY(bool needsPassword READ needsPassword NOTIFY changed)
  Q_PROPERTY(QString stage READ stage NOTIFY changed)
  // The confirmation controls, in order: {kind: "line"|"button"|"codeField", key}.
  Q_PROPERTY(QVariantList controls READ controls NOTIFY changed)
  // The alert that asks once more before the deletion.
  Q_PROPERTY(bool alertShown READ alertShown NOTIFY changed)

 public:
  explicit DeleteAccountPageState(QObject* parent = nullptr);
  ~DeleteAccountPageState() override;

  QString password() const { return password_; }
  void setPassword(const QString& text);
  QString code() const { return code_; }
  void setCode(const QString& text);
  QString error() const { return error_.value_or(QString()); }
  bool deleting() const { return deleting_; }
  bool busy() const;
  bool billingLoading() const { return billingLoading_; }
  bool billingComplete() const { return billing_.complete; }
  QVariantList billingNotices() const;
  bool needsPassword() const;
  QString stage() const;
  QVariantList controls() const;
  bool alertShown() const { return alertShown_; }
  services::AccountDeletionController* flow() const { return flow_.get(); }

  // The page was shown: the controller, the listeners and both reads.
  Q_INVOKABLE void shown();
  Q_INVOKABLE void loadProvider();
  async::Task<> loadProvider_();
  Q_INVOKABLE void loadBilling();
  async::Task<> loadBilling_();
  // The application came to (true) or left (false) the foreground.
  Q_INVOKABLE void lifecycle(bool resumed);
  // An action of the confirmation controls, by its key.
  Q_INVOKABLE void act(const QString& key);
  Q_INVOKABLE void confirmDelete(const QString& password);
  async::Task<> confirmDelete_(QString password);
  // The alert's answer: true for "confirm_delete".
  Q_INVOKABLE void answerAlert(bool confirmed);
  async::Task<> delete_(QString password);
  Q_INVOKABLE void openSubscriptions(const QString& url);
  async::Task<> openSubscriptions_(QString url);
  Q_INVOKABLE void dispose();

  // The browser that confirms with the provider, the billing read's limit
  // and the controller's poll spacing; tests replace them.
  static inline std::function<async::Task<bool>(QUrl)> launch;
  static inline std::chrono::milliseconds billingWait{12000};
  static inline std::optional<std::chrono::milliseconds> pollIntervalForTesting;

  static inline const QString kAppleSubscriptions =
      QStringLiteral("https://apps.apple.com/account/subscriptions");
  static inline const QString kGoogleSubscriptions =
      QStringLiteral("https://play.google.com/store/account/subscriptions");

 Q_SIGNALS:
  void changed();
  void fieldsChanged();
  void closeRequested(bool result);

 private:
  void flowChanged();
  void sessionChanged();
  void setError(std::optional<QString> text);
  void startLogin();

  QString password_, code_;
  std::optional<QString> error_;
  bool deleting_ = false;
  bool billingLoading_ = true;
  models::AccountDeletionBilling billing_;
  std::unique_ptr<services::AccountDeletionController> flow_;
  bool alertShown_ = false;
  QString loggedStage_;
  QString alertPassword_;
  int revisionListener_ = -1;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
