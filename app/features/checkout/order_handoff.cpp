/*
 * Builds the address at which an order continues on the web site, adding only the parameters that
 * pass their checks. Rejected values are dropped without an error, so bad input gives a plainer
 * link, down to the bare order page in the requested language.
 */
#include "app/features/checkout/order_handoff.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include "app/localization/app_language.h"
#include "app/services/site_endpoint.h"

namespace tolvan::app {

QString buildOrderHandoffUrl(const QString& cityId, const QString& groupId,
                             const QString& languageCode, const QString& promoCode,
                             std::optional<int> termMonths) {
  const QString base = services::SiteEndpoint::url(websiteLocalePrefix(languageCode) +
                                                   QStringLiteral("/account-page/order"));
  static const QRegularExpression kCode(QStringLiteral("^[A-Z0-9][A-Z0-9_-]{2,63}$"));
  QUrlQuery query;
  const QString code = promoCode.trimmed().toUpper();
  // The code is tested after trimming and upper-casing: " spring-24 " is sent as SPRING-24, while
  // "ab" is left out because the pattern needs three characters.
  if (kCode.match(code).hasMatch()) query.addQueryItem(QStringLiteral("promo"), code);
  if (termMonths && (*termMonths == 1 || *termMonths == 3 || *termMonths == 6 || *termMonths == 12))
    query.addQueryItem(QStringLiteral("term_months"), QString::number(*termMonths));
  const QString group = groupId.trimmed();
  const QString city = cityId.trimmed();
  if (!group.isEmpty()) {
    query.addQueryItem(QStringLiteral("group_id"), group);
    if (!city.isEmpty()) query.addQueryItem(QStringLiteral("city_id"), city);
  }
  if (query.isEmpty()) return base;
  QUrl url(base);
  url.setQuery(query);
  return url.toString(QUrl::FullyEncoded);
}

}  // namespace tolvan::app
