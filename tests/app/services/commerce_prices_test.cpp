// Store price texts for prices the app computes, the per-currency fallback,
// exact minor units, and the shared store quote's record.

#include <gtest/gtest.h>

#include "app/models/shared_store_quote.h"
#include "app/utils/date_time.h"
#include "app/utils/store_price_format.h"

namespace tolvan::utils {
namespace {

// Puts the price helpers and the shared quote record through fixed tables of input and expected
// result, with no backend and no account. The rouble texts are built with this no-break space,
// because an ordinary space would not compare equal to it.
const QString nb(QChar(0x00A0));

TEST(StorePriceFormat, AComputedPriceTakesTheStoreTextsForm) {
  // The store text sets symbol, separators and decimals; the amount replaces its number. "1.234"
  // in EUR reads as grouping, so 2468 gives "2.468", while KWD has three decimals and "1.234 KD"
  // turns 2.5 into "2.500 KD". Texts that don't parse, such as "1.234.56", give the same form as
  // no store text.
  struct Case {
    const char* currency;
    std::optional<QString> store;
    double amount;
    QString expected;
  } cases[] = {
      {"USD", QStringLiteral("$4.99"), 14.97, "$14.97"},
      {"JPY", QStringLiteral("¥1,200"), 3600, "¥3,600"},
      {"RUB", "1" + nb + "234,56" + nb + "₽", 2469.12, "2" + nb + "469,12" + nb + "₽"},
      {"EUR", QStringLiteral("1.234"), 2468, "2.468"},
      {"KWD", QStringLiteral("1.234 KD"), 2.5, "2.500 KD"},
      {"EUR", QStringLiteral("1.234.56"), 4.5, "€4.50"},
      {"EUR", QStringLiteral("price"), 4.5, "€4.50"},
      {"GBP", std::nullopt, 1234.5, "£1,234.50"},
      {"rub", std::nullopt, 999.5, "1" + nb + "000" + nb + "₽"},
      {"JPY", std::nullopt, 1200, "¥1,200"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatLikeStorePrice(c.currency, c.store, c.amount), c.expected) << c.currency;
  // The missing dot rules out both a decimal part and dot grouping for 15000.
  EXPECT_FALSE(formatPerMonthFallback("IDR", 15000).contains(QLatin1Char('.')))
      << formatPerMonthFallback("IDR", 15000).toStdString();
  EXPECT_TRUE(formatPerMonthFallback("CHF", 4.99).startsWith("CHF"))
      << formatPerMonthFallback("CHF", 4.99).toStdString();
}

TEST(StorePriceFormat, MinorUnitsAreExactOrNone) {
  // A price converts when nothing is lost: "4.990" with 2 digits is 499, and "1.5E-1" with 3 is
  // 150, but "4.995" with 2 would need half a unit and gives none. Zero, a negative price, four
  // digits or unknown digits give none too.
  struct Case {
    const char* price;
    std::optional<int> digits;
    std::optional<std::int64_t> minor;
  } cases[] = {
      {"4.99", 2, 499},       {"4.995", 2, std::nullopt}, {"5e2", 0, 500},
      {"0", 2, std::nullopt}, {"4.99", 4, std::nullopt},  {"-4.99", 2, std::nullopt},
      {"4.990", 2, 499},      {"1.5E-1", 3, 150},         {"12", std::nullopt, std::nullopt},
      {"4.", 2, std::nullopt}};
  for (const auto& c : cases)
    EXPECT_EQ(sharedStoreMinorUnits(c.price, c.digits), c.minor) << c.price;
}

TEST(SharedStoreQuoteRecord, ReadsLenientlyAndComparesWhatTheUserSees) {
  const auto empty = models::SharedStoreQuote::fromJson(models::Json::object());
  EXPECT_EQ(empty.quantity, 1);
  EXPECT_EQ(empty.purchaseKind, "one_time");
  EXPECT_FALSE(empty.expiresAt);
  EXPECT_FALSE(empty.unexpired(models::DateTime::now()));
  // A missing quantity counts as 1, but one that can't be read becomes 0.
  EXPECT_EQ(models::SharedStoreQuote::fromJson({{"quantity", "x"}}).quantity, 0);

  const models::Json full{{"provider", "apple"},
                          {"territory", "DEU"},
                          {"pricing_id", "7"},
                          {"product_id", "p"},
                          {"price", 4.99},
                          {"currency", "EUR"},
                          {"quote_id", "q1"},
                          {"available", true},
                          {"purchase_kind", "subscription"},
                          {"quantity", 3},
                          {"trial", true},
                          {"expires_at", "2030-01-01T10:00:00+02:00"},
                          {"amount_minor", "499"},
                          {"currency_minor_digits", 2}};
  const auto quote = models::SharedStoreQuote::fromJson(full);
  // The price arrives as a number and is kept as text.
  EXPECT_EQ(quote.price, "4.99");
  EXPECT_EQ(models::SharedStoreQuote::fromJson(quote.toJson()), quote);
  auto other = models::SharedStoreQuote::fromJson(quote.toJson());
  other.quoteId = "q2";
  other.expiresAt.reset();
  // Quote id and expiry may differ between two quotes that show the same offer; the quantity may
  // not.
  EXPECT_TRUE(quote.sameDisplayedOffer(other));
  other.quantity = 4;
  EXPECT_FALSE(quote.sameDisplayedOffer(other));
}

}  // namespace
}  // namespace tolvan::utils
