/*
 * Formats amounts to look like a price text from the store, and turns decimal price texts into
 * whole minor units. formatLikeStorePrice has StorePriceTemplate learn the sample's affixes,
 * separators and digit count, then applies them to the new amount. Without a usable sample it goes
 * to formatPerMonthFallback, which has its own rule for RUB and uses ICU for the rest.
 * sharedStoreMinorUnits stands apart and works on the digits as text, so no floating-point
 * rounding enters.
 */
#include "app/utils/store_price_format.h"

#include <unicode/decimfmt.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/ucurr.h>
#include <unicode/unistr.h>

#include <QRegularExpression>
#include <cmath>
#include <memory>

namespace tolvan::utils {

namespace {

// The defaults describe a whole number without grouping or affixes.
struct StorePriceTemplate {
  QString prefix;
  QString suffix;
  int fractionDigits = 0;
  QChar decimalSeparator = QLatin1Char('.');
  std::optional<QChar> groupSeparator;

  // "1 299,50 ₽" gives a decimal comma, two fraction digits, a space between groups and the suffix
  // " ₽"; formatting 1083 with that writes "1 083,00 ₽".
  static std::optional<StorePriceTemplate> parse(const QString& text, const QString& currency) {
    // The match starts and ends on a digit, so punctuation after the number falls into the suffix.
    static const QRegularExpression number(
        QStringLiteral("[0-9](?:[0-9.,\\s\\x{00A0}\\x{202F}'\\x{2019}]*[0-9])?"));
    const auto match = number.match(text);
    if (!match.hasMatch()) return std::nullopt;
    const QString n = match.captured(0);
    std::vector<int> separators;
    for (int i = 0; i < n.size(); ++i)
      if (!(n[i] >= QLatin1Char('0') && n[i] <= QLatin1Char('9'))) separators.push_back(i);
    StorePriceTemplate t;
    bool lastIsDecimal = false;
    if (!separators.empty()) {
      const int last = separators.back();
      const QChar s = n[last];
      const int d = static_cast<int>(n.size()) - last - 1;
      // The last separator is decimal only before one or two digits, or three where the currency
      // has three: "1.299" is grouped for EUR but has a fraction for KWD.
      if ((s == QLatin1Char('.') || s == QLatin1Char(',')) &&
          (d == 1 || d == 2 || (d == 3 && isoDigits(currency.toUpper()) == 3))) {
        t.decimalSeparator = s;
        t.fractionDigits = d;
        lastIsDecimal = true;
      }
      for (int position : separators) {
        if (lastIsDecimal && position == last) continue;
        t.groupSeparator = n[position];
        break;
      }
    }
    // One character cannot serve both roles, so "1.299.50" is refused as a sample.
    if (t.fractionDigits > 0 && t.groupSeparator == t.decimalSeparator) return std::nullopt;
    t.prefix = text.left(match.capturedStart(0));
    t.suffix = text.mid(match.capturedEnd(0));
    return t;
  }

  QString format(double amount) const {
    const QString fixed = QString::number(amount, 'f', fractionDigits);
    const QStringList parts = fixed.split(QLatin1Char('.'));
    QString whole = parts[0];
    QString sign;
    // The sign is set aside so that it does not count as a digit; otherwise "-100" would get a
    // separator right after the minus.
    if (whole.startsWith(QLatin1Char('-'))) {
      sign = QStringLiteral("-");
      whole.remove(0, 1);
    }
    QString number;
    for (int i = 0; i < whole.size(); ++i) {
      const int right = static_cast<int>(whole.size()) - i;
      // right counts the digits from this one to the end, so "1234567" gets separators before the
      // 2 and the 5.
      if (groupSeparator && i > 0 && right % 3 == 0) number += *groupSeparator;
      number += whole[i];
    }
    if (fractionDigits > 0 && parts.size() > 1) number += decimalSeparator + parts[1];
    return prefix + sign + number + suffix;
  }
};

// The length is passed along because ICU's buffer need not end in a zero.
QString fromIcu(const icu::UnicodeString& text) {
  return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

}  // namespace

int isoDigits(const QString& currencyCode) {
  const QString code = currencyCode.toUpper();
  // Codes of any other length get 2, as do ICU failures below.
  if (code.size() != 3) return 2;
  UChar iso[4] = {code[0].unicode(), code[1].unicode(), code[2].unicode(), 0};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t digits = ucurr_getDefaultFractionDigits(iso, &status);
  return U_FAILURE(status) || digits < 0 ? 2 : digits;
}

QString formatPerMonthFallback(const QString& currencyCode, double amount) {
  const QString code = currencyCode.toUpper();
  if (code == QLatin1String("RUB")) {
    const double whole = std::round(amount);  // half away from zero
    // 1234.5 is rounded to 1235 and written "1 235 ₽", with no-break spaces so that the price
    // stays on one line.
    StorePriceTemplate t;
    t.groupSeparator = QChar(0x00A0);
    return t.format(whole) + QChar(0x00A0) + QStringLiteral("₽");
  }
  static const QStringList wholeCurrencies = {"RUB", "IDR", "JPY", "KRW", "VND",
                                              "CLP", "HUF", "ISK", "UGX"};
  // Listed currencies show no fraction, whatever isoDigits would say.
  const int digits = wholeCurrencies.contains(code) ? 0 : isoDigits(code);
  UErrorCode status = U_ZERO_ERROR;
  const bool simple = code == QLatin1String("USD") || code == QLatin1String("EUR") ||
                      code == QLatin1String("GBP") || code == QLatin1String("JPY");
  // The four simple codes use English rules and ICU's own symbol; the others follow the default
  // locale with the code as symbol.
  std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createCurrencyInstance(
      simple ? icu::Locale::getEnglish() : icu::Locale::getDefault(), status));
  if (U_FAILURE(status) || !format) return QString::number(amount, 'f', digits) + ' ' + code;
  const std::u16string iso = code.toStdU16String();
  format->setCurrency(reinterpret_cast<const UChar*>(iso.c_str()), status);
  if (!simple) {
    if (auto* decimal = dynamic_cast<icu::DecimalFormat*>(format.get())) {
      // The trailing blank keeps the code off the digits where the locale puts the symbol first.
      const QString symbol = code + QLatin1Char(' ');
      icu::DecimalFormatSymbols symbols(*decimal->getDecimalFormatSymbols());
      symbols.setSymbol(icu::DecimalFormatSymbols::kCurrencySymbol,
                        icu::UnicodeString(reinterpret_cast<const UChar*>(symbol.utf16()),
                                           static_cast<int32_t>(symbol.size())));
      decimal->setDecimalFormatSymbols(symbols);
    }
  }
  // Equal minimum and maximum fix the number of decimals: with 2 digits, 5 is written as 5.00.
  format->setMinimumFractionDigits(digits);
  format->setMaximumFractionDigits(digits);
  icu::UnicodeString out;
  format->format(amount, out);
  return fromIcu(out);
}

QString formatLikeStorePrice(const QString& currencyCode,
                             const std::optional<QString>& storePriceText, double amount) {
  if (storePriceText && !storePriceText->isEmpty())
    if (const auto t = StorePriceTemplate::parse(*storePriceText, currencyCode))
      return t->format(amount);
  return formatPerMonthFallback(currencyCode, amount);
}

// The price's digits are joined without the point, and scale counts the zeros still to append.
// With two minor digits, "1.2e1" gives "12" and scale 2, so 1200; "9.990" gives "9990" and scale
// -1, and dropping one zero leaves 999.
std::optional<std::int64_t> sharedStoreMinorUnits(const QString& priceText,
                                                  std::optional<int> minorDigits) {
  if (!minorDigits || *minorDigits < 0 || *minorDigits > 3) return std::nullopt;
  static const QRegularExpression shape(
      QStringLiteral("^([0-9]+)(?:\\.([0-9]+))?(?:[eE]([+-]?[0-9]+))?$"));
  if (priceText.size() > 50) return std::nullopt;
  const auto match = shape.match(priceText);
  if (!match.hasMatch()) return std::nullopt;
  bool ok = true;
  const int exponent = match.captured(3).isEmpty() ? 0 : match.captured(3).toInt(&ok);
  // The bounds also limit the zeros appended below to 33.
  if (!ok || exponent < -30 || exponent > 30) return std::nullopt;
  // Leading zeros go, but one digit stays: "0.99" becomes "99", and "0.00" becomes "0", which is
  // refused further down.
  QString digits = match.captured(1) + match.captured(2);
  while (digits.size() > 1 && digits.startsWith(QLatin1Char('0'))) digits.remove(0, 1);
  int scale = *minorDigits + exponent - static_cast<int>(match.captured(2).size());
  // Trailing zeros taken off exactly, so that only what must divide is divided.
  while (scale < 0 && digits.size() > 1 && digits.endsWith(QLatin1Char('0'))) {
    digits.chop(1);
    ++scale;
  }
  // What is left is a fraction of a minor unit, as in "9.999" with two digits; it yields nothing
  // rather than a rounded value.
  if (scale < 0) return std::nullopt;
  if (digits == QLatin1String("0")) return std::nullopt;
  digits += QString(scale, QLatin1Char('0'));
  if (digits.size() > 18) return std::nullopt;  // beyond what 64 bits hold for certain
  const qint64 v = digits.toLongLong(&ok);
  if (!ok || v <= 0) return std::nullopt;
  return v;
}

}  // namespace tolvan::utils
