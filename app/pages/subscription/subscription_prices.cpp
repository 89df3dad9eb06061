/*
 * Converts between the price and term texts of plans, the numbers needed for arithmetic, and the
 * texts shown to the buyer. Parsing goes through decimalOf, and each caller decides what an
 * unreadable price means: unchanged text, zero or no result. For savings, a plan is compared with
 * the 1-month plan of its currency, and the shared helpers in utils do the calculation. No state
 * is kept between calls.
 */
#include "app/pages/subscription/subscription_prices.h"

#include <cmath>

#include "app/localization/translations.h"
#include "app/models/checkout_money.h"
#include "app/utils/store_price_format.h"
#include "app/utils/store_product_mapping.h"

namespace tolvan::app {

namespace {
QString priceQs(const std::string& s) {
  return QString::fromStdString(s);
}
}  // namespace

int pricingMonths(const models::Pricing& plan) {
  bool ok = false;
  const int term = priceQs(plan.term).trimmed().toInt(&ok);
  const int months = ok ? term : 1;
  // The fallback of 1 is multiplied too: term "2" with period "years" gives 24, and an unreadable
  // term with a yearly period gives 12.
  return priceQs(plan.period).toLower().startsWith(QLatin1String("year")) ? months * 12 : months;
}

std::optional<double> decimalOf(const QString& text) {
  bool ok = false;
  const double v = text.trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(v)) return std::nullopt;
  return v;
}

QString formatCatalogPrice(const QString& text) {
  const auto v = decimalOf(text);
  if (!v) return text;
  const double cents = std::round(*v * 100);
  const double rounded = cents / 100;
  // Wholeness is tested on the rounded cents: 9.999 becomes 1000 cents and prints "10", while 9.5
  // becomes 950 and prints "9.50".
  if (std::fmod(cents, 100) == 0) return QString::number(static_cast<long long>(rounded));
  return QString::number(rounded, 'f', 2);
}

QString formatSharedCatalogPrice(const QString& text) {
  QString t = text.trimmed();
  // Without this check the loop below would cut the zero of a whole price and turn "10" into "1".
  if (!t.contains(QLatin1Char('.'))) return t;
  while (t.endsWith(QLatin1Char('0'))) t.chop(1);
  if (t.endsWith(QLatin1Char('.'))) t.chop(1);
  return t;
}

QString webTotal(const models::Pricing& plan, int count) {
  const double price = decimalOf(priceQs(plan.price)).value_or(0);
  // Fixed notation keeps the cents; the default six significant digits would turn 12345.67 into
  // "12345.7".
  return formatCatalogPrice(QString::number(price * count, 'f', 6));
}

QString storeProductId(int months, bool subscribe) {
  if (months == 1 || months == 3 || months == 6 || months == 12)
    return subscribe ? utils::storeProductIdForQuantity(months, 1)
                     : utils::storeOneTimeProductId(months);
  // The store helpers read an odd term as a month; spelled out, it names no product of another
  // term.
  return utils::kStoreIdPrefix + (subscribe ? "subscription." : "purchase.") +
         QString::number(months) + "months";
}

std::optional<QString> termValue(const QString& priceText, const QString& currency,
                                 const std::optional<QString>& monthlyPriceText, int months,
                                 const std::optional<QString>& priceTemplate) {
  utils::PlanTerm term;
  // An unreadable price stays empty here, unlike in webTotal, where it counts as 0.
  term.total = decimalOf(priceText);
  term.monthlyBase = monthlyPriceText ? decimalOf(*monthlyPriceText) : std::nullopt;
  term.months = months;
  const auto saving = utils::planSaving(term);
  if (!saving) return std::nullopt;
  const QString perMonth = utils::formatLikeStorePrice(currency, priceTemplate, saving->perMonth);
  return tr(QStringLiteral("annual_per_month"), {{"price", perMonth}}) + QStringLiteral(" · ") +
         tr(QStringLiteral("annual_saving"), {{"percent", saving->percent}});
}

std::optional<QString> webMonthlyPrice(const std::vector<models::Pricing>& plans,
                                       const models::Pricing& plan) {
  for (const auto& p : plans)
    if (pricingMonths(p) == 1 && p.currency == plan.currency) return priceQs(p.price);
  return std::nullopt;
}

std::optional<std::size_t> webBestValue(const std::vector<models::Pricing>& plans) {
  std::vector<utils::PlanTerm> terms;
  for (const auto& p : plans) {
    const auto monthly = webMonthlyPrice(plans, p);
    // A plan without a monthly price still gets an entry, which keeps the positions in terms equal
    // to those in plans.
    terms.push_back({monthly ? decimalOf(*monthly) : std::nullopt, pricingMonths(p),
                     decimalOf(priceQs(p.price))});
  }
  return utils::bestSavingTerm(terms);
}

}  // namespace tolvan::app
