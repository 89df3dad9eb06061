#include "app/features/checkout/promo_links.h"

#include <QUrl>
#include <QUrlQuery>

#include "app/services/shared_preferences.h"

namespace tolvan::app {

async::Task<void> PromoLinks::consider(QString text) {
  const QUrl uri(text.trimmed(), QUrl::StrictMode);
  if (!uri.isValid() || uri.scheme().isEmpty()) co_return;
  const QString promo =
      QUrlQuery(uri).queryItemValue(QStringLiteral("promo"), QUrl::FullyDecoded).trimmed();
  if (promo.isEmpty() || promo.size() > 64) co_return;
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_await prefs->setString(kPendingKey, promo);
  } catch (...) {
  }
}

}  // namespace tolvan::app
