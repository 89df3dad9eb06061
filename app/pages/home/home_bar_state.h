#pragma once

// What the home page's bar and its banners read of the rest of the app: the
// sign-in, the inbox's unread count, a pending company invitation, the
// invitation offer and an update ready to install. Follows their notifiers.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <vector>

namespace tolvan::app {

class HomeBarState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The gift and referral buttons and the bell show only while signed in.
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  // Unread announcements and server notifications.
  Q_PROPERTY(int unread READ unread NOTIFY changed)
  // {plan, code, percent}; empty without an offer.
  Q_PROPERTY(QVariantMap inviteOffer READ inviteOffer NOTIFY changed)
  Q_PROPERTY(QString updateVersion READ updateVersion NOTIFY changed)

 public:
  explicit HomeBarState(QObject* parent = nullptr);
  ~HomeBarState() override;

  bool signedIn() const;
  int unread() const;
  QVariantMap inviteOffer() const;
  QString updateVersion() const;

  // The pending company invitation's page.
  // The invitation banner's order button and close button.
  Q_INVOKABLE void inviteOfferClicked();
  Q_INVOKABLE void dismissInviteOffer();

 Q_SIGNALS:
  void changed();

 private:
  std::vector<std::function<void()>> removals_;
};

}  // namespace tolvan::app
