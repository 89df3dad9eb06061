/*
 * Holds one listener on the account revision, added by the first registration, and forgets the
 * remembered token on every revision change.
 */
#include "app/features/notifications/push.h"
#include "app/localization/app_locale.h"
#include "app/services/my_api.h"

namespace tolvan::app {

using services::MyAPI;

async::Task<> PushRegistrar::registerIfSignedIn() {
  if (!MyAPI::auth()) co_return;
  co_await registerToken();
}

async::Task<> PushRegistrar::registerToken() {
  // The listener id doubles as the "already watching" flag, so repeated registrations add no
  // second listener.
  if (watchListener_ == 0)
    watchListener_ = MyAPI::accountRevision().addListener([](const int&) { accountChanged(); });
  // No push token source on this platform: the registration ends without a request.
  co_return;
}

QString PushRegistrar::currentLang() {
  const QString code = AppLocale::code();
  // The match is exact: a code such as "ru_RU" would give "en".
  return code == QLatin1String("ru") || code == QLatin1String("zh") ? code : QStringLiteral("en");
}

void PushRegistrar::accountChanged() {
  lastToken_.reset();
}

void PushRegistrar::resetForTesting() {
  if (watchListener_ != 0) MyAPI::accountRevision().removeListener(watchListener_);
  watchListener_ = 0;
  lastToken_.reset();
}

}  // namespace tolvan::app
