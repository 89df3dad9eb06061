#pragma once

// The settings page's state: the account's sign-out. A successful sign-out
// runs the home page's callback (it empties the list and stops the tunnel);
// the accounts page gets the same callback.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <functional>

#include "platform/async/task.h"

namespace tolvan::app {

class SettingsPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The object whose onSignedOut() runs after a sign-out (the home page's state).
  Q_PROPERTY(QObject* signedOutTarget READ signedOutTarget WRITE setSignedOutTarget NOTIFY changed)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(bool signingOut READ signingOut NOTIFY changed)
  // Why the last sign-out failed; the session stays.
  Q_PROPERTY(QString error READ error NOTIFY changed)
  // The accounts page's entry: shown while the account may have a company.
  Q_PROPERTY(bool companyEntry READ companyEntry NOTIFY changed)

 public:
  explicit SettingsPageState(QObject* parent = nullptr);
  ~SettingsPageState() override;

  QObject* signedOutTarget() const { return target_; }
  void setSignedOutTarget(QObject* target);
  bool signedIn() const;
  bool signingOut() const { return signingOut_; }
  QString error() const { return error_; }
  bool companyEntry() const;
  // The saved accounts and the account's companies.
  Q_INVOKABLE void openAccounts();

  // The page is on screen.
  Q_INVOKABLE void shown();
  Q_INVOKABLE void signOut();
  // Pushes the notification settings over this page in `navigator`.
  Q_INVOKABLE void openNotifications(QObject* navigator);
  // Ends the session on the server and here, then the callback.
  async::Task<> signOut_();
  // The account's pages: the e-mail change ("profile"), and the deletion,
  // after which the session is gone as after a sign-out.
  Q_INVOKABLE void openEmailChange();
  // The gift entry: the gifts hub.
  Q_INVOKABLE void openGifts();
  // The sharing page for the whole account, on its outgoing tab.
  Q_INVOKABLE void openSharing();
  async::Task<> openEmailChange_();
  Q_INVOKABLE void openDeleteAccount();
  async::Task<> openDeleteAccount_();
  // The callback itself; empty: the target's onSignedOut().
  std::function<void()> onSignedOut;

 Q_SIGNALS:
  void changed();
  void signedOut();
  // The e-mail change page closed with a changed address.
  void accountChanged();

 private:
  void afterSignOut();

  QPointer<QObject> target_;
  bool signingOut_ = false;
  QString error_;
  int companyListener_ = 0;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::app
