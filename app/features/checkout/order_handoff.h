#pragma once

// The link that hands an order over to the service's web site, with the
// location, the term and a promo code carried over.

#include <QString>
#include <optional>

namespace tolvan::app {

// "<site>[/lang]/account-page/order" with "promo" (a well-formed code, upper case),
// "term_months" (1, 3, 6 or 12), "group_id" and, with a group, "city_id".
QString buildOrderHandoffUrl(const QString& cityId, const QString& groupId,
                             const QString& languageCode, const QString& promoCode,
                             std::optional<int> termMonths);

}  // namespace tolvan::app
