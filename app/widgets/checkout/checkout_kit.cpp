/*
 * Turns checkout values into the strings, maps and lists that QML shows: icon names and badge
 * words from fixed tables, amounts through the shared money helpers, and free tier texts through
 * the free_texts functions. Limits arrive as loose QVariants and pass through limitsOf first, so
 * the text functions see either a JSON object or nothing. The singleton holds no state of its own,
 * so a result depends on the arguments and, for translated texts, on the translations.
 */
#include "app/widgets/checkout/checkout_kit.h"

#include <QJsonDocument>
#include <cmath>

#include "app/localization/translations.h"
#include "app/models/checkout_money.h"
#include "app/widgets/free/free_texts.h"

namespace tolvan::app {
namespace {

// Invalid, null, non-map and empty values all become none; a filled map is converted to JSON by
// way of compact text.
FreeLimits limitsOf(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return std::nullopt;
  const QVariantMap map = value.toMap();
  if (map.isEmpty()) return std::nullopt;
  const QByteArray text = QJsonDocument::fromVariant(map).toJson(QJsonDocument::Compact);
  // The false argument turns exceptions off: text that can't be parsed gives a discarded value,
  // which the is_object check below rejects.
  auto parsed = nlohmann::ordered_json::parse(text.toStdString(), nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

}  // namespace

QString checkoutMethodIcon(const QString& methodId) {
  static const std::pair<const char*, const char*> icons[] = {
      {"stripe_applepay", "apple"},
      {"stripe_card", "credit_card"},
      {"cryptomus", "currency_bitcoin"},
      {"paypal", "account_balance_wallet_outlined"},
      {"payssion_bankcard_ru", "credit_card_outlined"},
      {"payssion_yoomoney_ru", "account_balance_outlined"},
      {"payssion_sberpay_ru", "savings_outlined"},
      {"payssion_tbank_ru", "account_balance"},
      {"payssion_sbp_ru", "qr_code"},
      {"payssion_mirpay_ru", "payment"},
      {"googlepay", "shopping_bag_outlined"},
  };
  for (const auto& [id, icon] : icons) {
    if (methodId == QLatin1String(id)) return QString::fromLatin1(icon);
  }
  return QStringLiteral("payment");
}

CheckoutKit& CheckoutKit::instance() {
  static CheckoutKit kit;
  return kit;
}

double CheckoutKit::columnPadding(double windowWidth) const {
  return utils::checkoutColumnPadding(windowWidth).left;
}

QString CheckoutKit::iconBadge(const QString& icon) const {
  // The set's icons as the short words of the kit's badges: no font here
  // draws the set's pictures, and look-alike symbols read as placeholders.
  static const std::pair<const char*, const char*> badges[] = {
      {"apple", "PAY"},
      {"credit_card", "CARD"},
      {"currency_bitcoin", "BTC"},
      {"account_balance_wallet_outlined", "WALLET"},
      {"credit_card_outlined", "CARD"},
      {"account_balance_outlined", "BANK"},
      {"savings_outlined", "BANK"},
      {"account_balance", "BANK"},
      {"qr_code", "QR"},
      {"payment", "PAY"},
      {"shopping_bag_outlined", "PAY"},
  };
  for (const auto& [name, badge] : badges) {
    if (icon == QLatin1String(name)) return QString::fromLatin1(badge);
  }
  // An icon outside the table gets the same word as "payment", the icon checkoutMethodIcon falls
  // back to for an unknown method.
  return QStringLiteral("PAY");
}

QVariantMap CheckoutKit::referralBonus(double balance, double total) const {
  const double used = utils::referralBonusAmount(true, balance, total);
  // Rounds to whole cents so that floating-point residue can't spoil the exact zero test for
  // "full" below. With total 10 and used 3.35, cash is 6.65 and full is false; with used equal to
  // total, cash is 0 and full is true.
  const double cash = std::round((total - used) * 100.0) / 100.0;
  // No minus on nothing taken: "$0.00", not "$-0.00".
  return {{"fromBalance", money(used > 0 ? -used : 0.0)},
          {"cash", money(cash)},
          {"after", money(balance - used)},
          {"full", cash == 0.0}};
}

QString CheckoutKit::money(double amount) const {
  return QString::fromStdString(utils::dollars(amount));
}

QString CheckoutKit::freeOfferSubtitle(const QVariant& limits) const {
  return app::freeOfferSubtitle(limitsOf(limits));
}

QStringList CheckoutKit::freeFactChips(const QVariant& limits) const {
  return app::freeFactChips(limitsOf(limits));
}

QString CheckoutKit::freeEntryLabel(const QVariant& limits) const {
  const auto l = limitsOf(limits);
  if (!l) return app::tr(QStringLiteral("free_entry_button_plain"));
  return app::tr(QStringLiteral("free_entry_button"),
                 {{"rate", QString::number(freeLimit(l, "rate_mbps", 0))}});
}

QString CheckoutKit::freeEntrySubtitle(const QVariant& limits) const {
  const auto l = limitsOf(limits);
  return l ? app::freeOfferSubtitle(l) : app::tr(QStringLiteral("free_offer_subtitle_plain"));
}

QVariantList CheckoutKit::totalsForQml(const std::optional<std::vector<CheckoutTotalRow>>& rows) {
  QVariantList list;
  if (!rows) return list;
  for (const auto& row : *rows) {
    QString kind = toString(row.kind);
    // toString gives names such as "CheckoutTotalKind.discount" and QML gets just "discount", so a
    // change to that prefix has to be made here too.
    kind.remove(QStringLiteral("CheckoutTotalKind."));
    list.push_back(QVariantMap{{"label", row.label}, {"value", row.value}, {"kind", kind}});
  }
  return list;
}

}  // namespace tolvan::app
