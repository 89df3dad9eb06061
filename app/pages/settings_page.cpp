/*
 * Runs the settings page's actions: the sign-out, and opening the pages for accounts,
 * notifications, gifts, sharing, e-mail change and account deletion. The invokable methods detach
 * their coroutines, so QML gets control back while the work goes on, and signals tell it of the
 * outcome. signOut_ ends the session on the server and then goes through afterSignOut, which a
 * completed account deletion uses too. Coroutines that touch this state after a wait copy life_
 * first and stop once it is false.
 */
#include "app/pages/settings_page.h"

#include <QDebug>
#include <QMetaObject>
#include <QPointer>

#include "app/features/account/account_routes.h"
#include "app/features/assistant/qel_navigation.h"
#include "app/features/business/business_pages.h"
#include "app/features/business/business_state.h"
#include "app/features/gift/gift_pages.h"
#include "app/pages/settings/sharing_pages.h"
#include "app/services/my_api.h"
#include "app/utils/my_navigator.h"

namespace tolvan::app {

using services::MyAPI;

SettingsPageState::SettingsPageState(QObject* parent) : QObject(parent) {
  // destroyed is emitted from the QObject destructor, when the members of this class are already
  // gone. The lambda therefore holds its own share of the flag instead of reading life_.
  connect(this, &QObject::destroyed, [life = life_] { *life = false; });
  companyListener_ =
      BusinessState::instance().changes.addListener([this](int) { Q_EMIT changed(); });
}

SettingsPageState::~SettingsPageState() {
  // The listener captures this object, so it has to be removed before the object goes.
  BusinessState::instance().changes.removeListener(companyListener_);
}

bool SettingsPageState::companyEntry() const {
  return MyAPI::auth() && BusinessState::instance().entryVisible();
}

void SettingsPageState::openAccounts() {
  QPointer<QObject> target = target_;
  // Before a switch changes the account, home lets go of the old one's list and tunnel.
  async::detach(openBusinessPage([target] {
    if (target) QMetaObject::invokeMethod(target, "onSignedOut");
  }));
}

void SettingsPageState::setSignedOutTarget(QObject* target) {
  if (target_ == target) return;
  target_ = target;
  Q_EMIT changed();
}

bool SettingsPageState::signedIn() const {
  return MyAPI::auth();
}

void SettingsPageState::shown() {
  qDebug().noquote() << QStringLiteral("[settings] page shown");
}

void SettingsPageState::signOut() {
  async::detach(signOut_());
}

void SettingsPageState::openNotifications(QObject* navigatorObject) {
  auto* navigator = qobject_cast<NavigatorState*>(navigatorObject);
  if (!navigator) return;
  // The page spec is made inside: g++ 12 can destroy an aggregate passed by
  // value to a coroutine twice.
  async::detach([](QPointer<NavigatorState> navigator) -> async::Task<> {
    if (!navigator) co_return;
    PageSpec page{QUrl(QStringLiteral("qrc:/Tolvan/Pages/NotificationsPage.qml")), {}};
    co_await MyNavigator::pushToRight(navigator, QStringLiteral("Notifications Page"),
                                      std::move(page));
  }(navigator));
}

async::Task<> SettingsPageState::signOut_() {
  // A second tap during the request, or a call without a session, ends here, so one sign-out runs
  // at a time.
  if (signingOut_ || !MyAPI::auth()) co_return;
  auto life = life_;
  signingOut_ = true;
  error_.clear();
  Q_EMIT changed();
  // The server ends the session first; the push token, the tunnel identity
  // and the stored tokens go here after it.
  const auto result = co_await MyAPI::logout();
  // The outcome is logged from the local result before the life check, so a failure is recorded
  // even when the page has closed meanwhile.
  const bool ended = result.isSuccess();
  if (!ended)
    qDebug().noquote() << QStringLiteral("[settings] sign-out failed: ") +
                              result.code.value_or(QStringLiteral("-"));
  if (!*life) co_return;
  signingOut_ = false;
  if (!ended) {
    error_ = result.message.value_or(QString());
    Q_EMIT changed();
    co_return;
  }
  afterSignOut();
}

void SettingsPageState::afterSignOut() {
  // A callback set in code takes precedence over the target object; just one of the two runs. The
  // signals follow it, so their receivers find the home page already told.
  if (onSignedOut)
    onSignedOut();
  else if (target_)
    QMetaObject::invokeMethod(target_, "onSignedOut");
  Q_EMIT changed();
  Q_EMIT signedOut();
}

void SettingsPageState::openGifts() {
  NavigatorState* navigator = qelNavigatorKey().currentState();
  if (navigator == nullptr) return;
  async::detach([](QPointer<NavigatorState> navigator) -> async::Task<> {
    if (!navigator) co_return;
    PageSpec page = gift_routes::giftsPage();
    co_await MyNavigator::pushToRight(navigator, gift_routes::kGifts, std::move(page));
  }(navigator));
}

void SettingsPageState::openSharing() {
  async::detach(openSharingPage(false, std::nullopt));
}

void SettingsPageState::openEmailChange() {
  async::detach(openEmailChange_());
}

async::Task<> SettingsPageState::openEmailChange_() {
  auto life = life_;
  auto pushed = account::push(account::kEmailChangeRoute, {{"source", QStringLiteral("profile")}});
  const QVariant result = co_await std::move(pushed);
  if (!*life) co_return;
  // A page closed without an answer gives a value that is not a bool, which counts as no change of
  // address.
  if (result.typeId() == QMetaType::Bool && result.toBool()) Q_EMIT accountChanged();
  Q_EMIT changed();
}

void SettingsPageState::openDeleteAccount() {
  async::detach(openDeleteAccount_());
}

async::Task<> SettingsPageState::openDeleteAccount_() {
  auto life = life_;
  auto pushed = account::push(account::kDeleteAccountRoute);
  const QVariant result = co_await std::move(pushed);
  if (!*life) co_return;
  // The deletion has already ended the session, so the steps after a sign-out run without asking
  // the server for a logout.
  if (result.typeId() == QMetaType::Bool && result.toBool())
    afterSignOut();
  else
    Q_EMIT changed();
}

}  // namespace tolvan::app
