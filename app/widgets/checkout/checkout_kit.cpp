#include "app/widgets/checkout/checkout_kit.h"

#include <QJsonDocument>
#include <cmath>

#include "app/localization/translations.h"
#include "app/utils/checkout_money.h"
#include "app/widgets/free/free_texts.h"

namespace tolvan::app {
namespace {

FreeLimits limitsOf(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return std::nullopt;
  const QVariantMap map = value.toMap();
  if (map.isEmpty()) return std::nullopt;
  const QByteArray text = QJsonDocument::fromVariant(map).toJson(QJsonDocument::Compact);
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

QString CheckoutKit::iconGlyph(const QString& icon) const {
  static const std::pair<const char*, const char*> glyphs[] = {
      {"apple", "\u25d0"},
      {"credit_card", "\u25ac"},
      {"currency_bitcoin", "B"},
      {"account_balance_wallet_outlined", "\u25a1"},
      {"credit_card_outlined", "\u25ad"},
      {"account_balance_outlined", "\u2302"},
      {"savings_outlined", "\u25cb"},
      {"account_balance", "\u25b2"},
      {"qr_code", "\u25a6"},
      {"payment", "\u25a4"},
      {"shopping_bag_outlined", "\u25c7"},
  };
  for (const auto& [name, glyph] : glyphs) {
    if (icon == QLatin1String(name)) return QString::fromUtf8(glyph);
  }
  return QStringLiteral("\u25a4");
}

QVariantMap CheckoutKit::referralBonus(double balance, double total) const {
  const double used = utils::referralBonusAmount(true, balance, total);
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
    kind.remove(QStringLiteral("CheckoutTotalKind."));
    list.push_back(QVariantMap{{"label", row.label}, {"value", row.value}, {"kind", kind}});
  }
  return list;
}

}  // namespace tolvan::app
