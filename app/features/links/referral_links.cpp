#include "app/features/links/referral_links.h"

#include <QDebug>
#include <QUrl>

#include "app/services/shared_preferences.h"

namespace tolvan::app {

async::Task<> ReferralLinks::reset() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_await prefs->remove(kAttachedOnceKey);
  } catch (const std::exception& e) {
    qDebug("[REFERRAL] reset failed: %s", e.what());
  }
}

async::Task<bool> ReferralLinks::consider(QString text, QString kind) {
  const QUrl uri(text.trimmed(), QUrl::StrictMode);
  if (uri.scheme().toLower() != QLatin1String("tolvanvpn") ||
      uri.host().toLower() != QLatin1String("ref"))
    co_return false;
  const QStringList segments = uri.path().split('/', Qt::SkipEmptyParts);
  if (segments.size() != 1 || segments[0].size() < 4 || segments[0].size() > 32) co_return false;
  for (QChar c : segments[0])
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
      co_return false;
  const QString code = segments[0];
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_await prefs->setString(kPendingCodeKey, code);
  } catch (const std::exception& e) {
    qDebug("[REFERRAL] code not kept (%s): %s", qPrintable(kind), e.what());
  }
  pendingCode().setValue(code);
  co_return true;
}

}  // namespace tolvan::app
