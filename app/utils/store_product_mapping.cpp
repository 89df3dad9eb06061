/*
 * Builds store product ids from a term, a quantity and a kind, and reads the same facts back out
 * of an id by matching its parts. The plain builders fold odd input into an existing form, while
 * the shared ones throw StoreIdArgumentError instead of naming another product. Builders and
 * readers each spell out the term words, the quantity markers and the limit of 20, so a change on
 * one side has to be made on the other. The price helpers stand apart from the ids and turn a
 * double into plain decimal text.
 */
#include "app/utils/store_product_mapping.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvan::utils {
namespace {

const int kMappingTerms[] = {1, 3, 6, 12};

QString sharedTermWord(int months) {
  // Checked here because storeTermWord turns an unknown term into "month": 2 months would
  // otherwise yield the id of a one-month product.
  if (months != 1 && months != 3 && months != 6 && months != 12)
    throw StoreIdArgumentError("months", months, "Unsupported Shared period");
  return storeTermWord(months);
}

int sharedQuantityChecked(int quantity) {
  if (quantity < 1 || quantity > 20)
    throw StoreIdArgumentError("quantity", quantity, "Shared quantity must be 1..20");
  return quantity;
}

// Quantity 1 has no q form, so ids with q1 or q21 do not match, and a trial has no quantity part
// at all.
const QRegularExpression& sharedSkuPattern() {
  static const QRegularExpression re(QStringLiteral(
      "^app\\.tolvanvpn\\.shared\\.(?:purchase|sub|sub\\.trial|(?:p|sub)\\.q(?:[2-9]|1[0-9]|20))"
      "\\.(?:month|3months|6months|12months)$"));
  return re;
}

// Works on its own copy and gives it back unchanged when nothing matches, so calls can be chained
// without testing each one.
QString replaceFirstOf(QString text, const QString& from, const QString& to) {
  const int at = int(text.indexOf(from));
  if (at >= 0) text.replace(at, from.size(), to);
  return text;
}

QString replaceFirstOf(QString text, const QRegularExpression& re, const QString& to) {
  const auto m = re.match(text);
  if (m.hasMatch()) text.replace(m.capturedStart(), m.capturedLength(), to);
  return text;
}

// The shortest text that reads back as the same double.
QString shortestPriceText(double price) { return QString::number(price, 'g', QLocale::FloatingPointShortest); }

}  // namespace

QString storeTermWord(int months) {
  switch (months) {
    case 3:
      return QStringLiteral("3months");
    case 6:
      return QStringLiteral("6months");
    case 12:
      return QStringLiteral("12months");
    default:
      return QStringLiteral("month");
  }
}

QString storeProductIdForQuantity(int months, int quantity) {
  const QString term = storeTermWord(months);
  if (quantity <= 1) return kStoreIdPrefix + "subscription." + term;
  // A larger quantity is capped: 25 for 3 months gives "subscription.qty20.3months" after the
  // prefix.
  return kStoreIdPrefix + "subscription.qty" + QString::number(std::min(quantity, 20)) + "." + term;
}

QString storeOneTimeProductId(int months, int quantity, bool googlePlay) {
  const QString term = storeTermWord(months);
  // Without googlePlay the quantity is left out: 5 gives the same id as 1, so the id alone does
  // not tell the count.
  if (googlePlay && quantity > 1)
    return kStoreIdPrefix + "purchase.qty" + QString::number(std::min(quantity, 20)) + "." + term;
  return kStoreIdPrefix + "purchase." + term;
}

QString sharedSubscriptionProductId(int months, int quantity) {
  // The quantity is checked before the term, so when both are bad the error names "quantity".
  const int n = sharedQuantityChecked(quantity);
  const QString term = sharedTermWord(months);
  if (n == 1) return kStoreIdPrefix + "shared.sub." + term;
  return kStoreIdPrefix + "shared.sub.q" + QString::number(n) + "." + term;
}

QString sharedTrialProductId(int months) {
  return kStoreIdPrefix + "shared.sub.trial." + sharedTermWord(months);
}

QString sharedVpnStoreProductId(int months) {
  return kStoreIdPrefix + "shared.purchase." + sharedTermWord(months);
}

QString sharedOneTimeProductId(int months, bool googlePlay, int quantity) {
  const int n = sharedQuantityChecked(quantity);
  // A single package has the same id whether googlePlay is set or not; only 2..20 depends on it.
  if (n == 1) return sharedVpnStoreProductId(months);
  if (!googlePlay)
    throw StoreIdArgumentError("quantity", quantity,
                               "Apple Shared consumable packages have no approved SKU");
  return kStoreIdPrefix + "shared.p.q" + QString::number(n) + "." + sharedTermWord(months);
}

bool isSharedStoreProductId(const QString& id) { return sharedSkuPattern().match(id).hasMatch(); }

bool isSharedVpnStoreProductId(const QString& id) {
  for (int months : kMappingTerms) {
    if (id == kStoreIdPrefix + "shared.purchase." + storeTermWord(months)) return true;
  }
  return false;
}

bool isStoreTrialProductId(const QString& id) {
  return id.contains(".subscription.trial.") || id.contains(".shared.sub.trial.");
}

bool isStoreSubscriptionTierId(const QString& id) {
  // An id for quantity 1 has no such marker and so is not a tier.
  return id.contains(".subscription.qty") || id.contains(".shared.sub.q");
}

// Rewrites shared, trial and quantity ids to the plain "subscription." or "purchase." form, then
// reads the term from that. "shared.sub.q5.month" becomes "subscription.month" and gives 1. An id
// without a readable term gives 0.
int storeProductDurationMonths(const QString& id) {
  static const QRegularExpression sharedSubQ(QStringLiteral("\\.shared\\.sub\\.q\\d+\\."));
  static const QRegularExpression sharedPQ(QStringLiteral("\\.shared\\.p\\.q\\d+\\."));
  static const QRegularExpression subQty(QStringLiteral("\\.subscription\\.qty\\d+\\."));
  static const QRegularExpression purchaseQty(QStringLiteral("\\.purchase\\.qty\\d+\\."));
  static const QRegularExpression months(QStringLiteral("(\\d+)months?"));
  QString t = id;
  t = replaceFirstOf(t, QStringLiteral(".shared.sub.trial."), QStringLiteral(".subscription."));
  // Has to run before the bare ".shared.sub." step: that one would leave ".subscription.q5.",
  // which subQty does not match, and a one-month id would then read as 0.
  t = replaceFirstOf(t, sharedSubQ, QStringLiteral(".subscription."));
  t = replaceFirstOf(t, QStringLiteral(".shared.sub."), QStringLiteral(".subscription."));
  t = replaceFirstOf(t, sharedPQ, QStringLiteral(".purchase."));
  t = replaceFirstOf(t, QStringLiteral(".shared.purchase."), QStringLiteral(".purchase."));
  t = replaceFirstOf(t, QStringLiteral(".subscription.trial."), QStringLiteral(".subscription."));
  t = replaceFirstOf(t, subQty, QStringLiteral(".subscription."));
  t = replaceFirstOf(t, purchaseQty, QStringLiteral(".purchase."));
  const auto m = months.match(t);
  if (m.hasMatch()) {
    bool ok = false;
    const int n = m.captured(1).toInt(&ok);
    // Digits too large for an int give 0, like an unknown id.
    return ok ? n : 0;
  }
  // This short form lacks the word "month", so the pattern above misses it.
  if (t.endsWith(QStringLiteral(".subscription.12m"))) return 12;
  // The one-month term word carries no digit; it is found only because the quantity and trial
  // parts are already gone.
  if (t.contains(QStringLiteral("subscription.month")) || t.contains(QStringLiteral("purchase.month")))
    return 1;
  return 0;
}

int storeProductQuantity(const QString& id) {
  static const QRegularExpression personal(QStringLiteral("\\.subscription\\.qty(\\d+)\\."));
  static const QRegularExpression shared(QStringLiteral("\\.shared\\.(?:sub|p)\\.q(\\d+)\\."));
  auto m = personal.match(id);
  if (!m.hasMatch()) m = shared.match(id);
  if (!m.hasMatch()) return 1;
  bool ok = false;
  const int n = m.captured(1).toInt(&ok);
  // A number outside 2..20, or one that overflows, reads as quantity 1.
  return ok && n >= 2 && n <= 20 ? n : 1;
}

QString storePriceDecimalText(double price) {
  if (!std::isfinite(price)) return shortestPriceText(price);
  // The tolerance is relative, with a floor for prices below 1, so binary noise does not add
  // digits: 0.1 + 0.2 gives "0.3".
  const double tolerance = 1e-9 * std::max(std::fabs(price), 1.0);
  for (int decimals = 0; decimals <= 3; ++decimals) {
    const QString text = QString::number(price, 'f', decimals);
    // The fewest decimals that fit win: for 4.99, "5" and "5.0" are 0.01 off and "4.99" is taken;
    // 1200 stays "1200".
    if (std::fabs(text.toDouble() - price) <= tolerance) return text;
  }
  return shortestPriceText(price);
}

QString sharedStorePriceText(const std::optional<QString>& priceText, double price) {
  static const QRegularExpression plain(QStringLiteral("^[0-9]+(\\.[0-9]+)?$"));
  // A given text is used even when it turns out unusable: "4,99" gives an empty result and does
  // not fall back to `price`.
  const QString text = priceText ? *priceText : storePriceDecimalText(price);
  return plain.match(text).hasMatch() ? text : QString();
}

const std::vector<std::pair<int, QString>>& giftStoreProductIds() {
  // Built on the first call and kept from then on, so the returned reference stays valid for
  // callers.
  static const std::vector<std::pair<int, QString>> ids{
      {1, kStoreIdPrefix + "gift.1month.q1"},
      {3, kStoreIdPrefix + "gift.3months.q1"},
      {12, kStoreIdPrefix + "gift.12months.q1"}};
  return ids;
}

const std::vector<std::pair<int, QString>>& giftSubscriptionStoreProductIds() {
  static const std::vector<std::pair<int, QString>> ids{
      {1, kStoreIdPrefix + "gift.sub.1month"},
      {3, kStoreIdPrefix + "gift.sub.3months"},
      {12, kStoreIdPrefix + "gift.sub.12months"}};
  return ids;
}

bool isGiftStoreProduct(const QString& id) {
  const auto& ids = giftStoreProductIds();
  return std::any_of(ids.begin(), ids.end(), [&](const auto& e) { return e.second == id; });
}

// Relies on every term in the gift list being above 0, since 0 means no match.
bool isGiftSubscriptionStoreProduct(const QString& id) { return giftSubscriptionMonths(id) > 0; }

int giftSubscriptionMonths(const QString& id) {
  for (const auto& [months, gift] : giftSubscriptionStoreProductIds()) {
    if (gift == id) return months;
  }
  return 0;
}

}  // namespace tolvan::utils
