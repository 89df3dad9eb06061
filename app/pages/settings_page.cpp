#include "app/pages/settings_page.h"

#include <QDebug>
#include <QMetaObject>

#include "app/services/my_api.h"

namespace tolvan::app {

using services::MyAPI;

SettingsPageState::SettingsPageState(QObject* parent) : QObject(parent) {
  connect(this, &QObject::destroyed, [life = life_] { *life = false; });
}

void SettingsPageState::setSignedOutTarget(QObject* target) {
  if (target_ == target) return;
  target_ = target;
  Q_EMIT changed();
}

bool SettingsPageState::signedIn() const {
  return MyAPI::auth();
}

void SettingsPageState::signOut() {
  async::detach(signOut_());
}

async::Task<> SettingsPageState::signOut_() {
  if (signingOut_ || !MyAPI::auth()) co_return;
  auto life = life_;
  signingOut_ = true;
  Q_EMIT changed();
  if (MyAPI::signOutHook) {
    try {
      co_await MyAPI::signOutHook();
    } catch (const std::exception& e) {
      qDebug().noquote() << QStringLiteral("[settings] sign-out hook failed: ") +
                                QString::fromLatin1(typeid(e).name());
    }
  }
  // The tunnel identity belongs to the account's owner: forget it while the
  // token still names that owner.
  bool ended = true;
  try {
    co_await MyAPI::forgetOrvixIdentity_();
    co_await MyAPI::expireSession();
  } catch (const std::exception& e) {
    ended = false;
    qDebug().noquote() << QStringLiteral("[settings] sign-out failed: ") +
                              QString::fromLatin1(typeid(e).name());
  }
  if (!*life) co_return;
  signingOut_ = false;
  if (!ended) {
    Q_EMIT changed();
    co_return;
  }
  if (onSignedOut)
    onSignedOut();
  else if (target_)
    QMetaObject::invokeMethod(target_, "onSignedOut");
  Q_EMIT changed();
  Q_EMIT signedOut();
}

}  // namespace tolvan::app
