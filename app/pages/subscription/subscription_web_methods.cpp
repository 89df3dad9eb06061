/*
 * Defines the web payment methods for subscriptions and one-time purchases, and arranges them for
 * a buyer. A list can be narrowed by availableWebMethods and then passed to
 * orderCheckoutWebMethods, which turns country and language into the flags that orderWebMethods
 * works with. Google Pay is in neither base list and joins only during ordering. Methods carry
 * translation keys, so the visible text is looked up when webMethodLabel is called. The base lists
 * are shared constants, and filtering and ordering return new lists.
 */
#include "app/pages/subscription/subscription_web_methods.h"

#include <algorithm>
#include <map>

#include "app/localization/translations.h"

namespace tolvan::app {

namespace {
const WebMethod kApplePay{QStringLiteral("stripe_applepay"),
                          QStringLiteral("checkout_method_apple_pay")};
const WebMethod kCard{QStringLiteral("stripe_card"), QStringLiteral("checkout_method_card")};
const WebMethod kPaypal{QStringLiteral("paypal"), QStringLiteral("checkout_method_paypal")};
const WebMethod kCrypto{kCryptoMethod, QStringLiteral("checkout_method_crypto")};
const WebMethod kGooglePay{kGooglePayMethod, QStringLiteral("checkout_method_google_pay")};
WebMethod ru(const char* id, const char* label) {
  return {QString::fromLatin1(id), QString::fromLatin1(label)};
}
}  // namespace

const WebMethods& subscriptionWebMethods() {
  static const WebMethods list{kApplePay,
                               kCard,
                               kPaypal,
                               ru("payssion_bankcard_ru", "checkout_method_card_ru"),
                               ru("payssion_yoomoney_ru", "checkout_method_yoomoney"),
                               ru("payssion_sbp_ru", "checkout_method_sbp"),
                               ru("payssion_sberpay_ru", "checkout_method_sberpay")};
  return list;
}

const WebMethods& oneTimeWebMethods() {
  // Crypto, T-Bank and Mir Pay are offered here but not for subscriptions. The order matters,
  // since methods without a priority keep it within their group.
  static const WebMethods list{kApplePay,
                               kCard,
                               kCrypto,
                               kPaypal,
                               ru("payssion_bankcard_ru", "checkout_method_card_ru"),
                               ru("payssion_yoomoney_ru", "checkout_method_yoomoney"),
                               ru("payssion_sbp_ru", "checkout_method_sbp"),
                               ru("payssion_sberpay_ru", "checkout_method_sberpay"),
                               ru("payssion_tbank_ru", "checkout_method_tbank"),
                               ru("payssion_mirpay_ru", "checkout_method_mirpay")};
  return list;
}

QString webMethodLabel(const WebMethod& method) {
  static const std::map<QString, QString> brands{
      {QStringLiteral("checkout_method_apple_pay"), QStringLiteral("Apple Pay")},
      {QStringLiteral("checkout_method_google_pay"), QStringLiteral("Google Pay")},
      {QStringLiteral("checkout_method_mirpay"), QStringLiteral("Mir Pay")},
      {QStringLiteral("checkout_method_paypal"), QStringLiteral("PayPal")},
      {QStringLiteral("checkout_method_sberpay"), QStringLiteral("SberPay")},
      {QStringLiteral("checkout_method_sbp"), QStringLiteral("SBP")},
      {QStringLiteral("checkout_method_tbank"), QStringLiteral("T-Bank")},
      {QStringLiteral("checkout_method_yoomoney"), QStringLiteral("YooMoney")}};
  const QString text = tr(method.labelKey);
  // Getting the key back counts as a missing translation. The brand name then stands in, but a
  // label without one, such as checkout_method_card, is returned as the bare key.
  if (text != method.labelKey) return text;
  const auto brand = brands.find(method.labelKey);
  return brand == brands.end() ? text : brand->second;
}

bool isRussianWebMethod(const QString& id) {
  // Both ends must match: "payssion_sbp_ru" qualifies, while a "payssion_" id with another ending
  // is grouped with the other methods.
  return id.startsWith(QLatin1String("payssion_")) && id.endsWith(QLatin1String("_ru"));
}

WebMethods availableWebMethods(const WebMethods& methods) {
  WebMethods out;
  for (const auto& m : methods)
    if (m.id != kApplePay.id) out.push_back(m);
  return out;
}

WebMethods orderWebMethods(const WebMethods& methods, bool withGooglePay, bool russianUser,
                           bool sbpFirst, bool iran) {
  const QStringList priority =
      sbpFirst
          ? QStringList{QStringLiteral("payssion_sbp_ru"), QStringLiteral("payssion_sberpay_ru")}
          : QStringList{QStringLiteral("payssion_sberpay_ru"), QStringLiteral("payssion_sbp_ru")};
  WebMethods russian, other;
  // The outer loop runs over the priority ids, so their rank decides the order and not the
  // position in the input. A priority id absent from the input adds nothing.
  for (const auto& p : priority)
    for (const auto& m : methods)
      if (m.id == p) russian.push_back(m);
  // Priority ids are skipped because they were added above and would otherwise appear twice.
  for (const auto& m : methods)
    if (isRussianWebMethod(m.id) && !priority.contains(m.id)) russian.push_back(m);
  for (const auto& m : methods)
    if (!isRussianWebMethod(m.id)) other.push_back(m);

  WebMethods out;
  const auto append = [&out](const WebMethods& list) {
    out.insert(out.end(), list.begin(), list.end());
  };
  // Iran is tested first and so wins over russianUser: a Russian-speaking buyer there still sees
  // crypto first and the Russian methods last. From the one-time list without Apple Pay this gives
  // crypto, card, PayPal, Google Pay if requested, then the Russian group.
  if (iran) {
    for (const auto& m : other)
      if (m.id == kCryptoMethod) out.push_back(m);
    for (const auto& m : other)
      if (m.id != kCryptoMethod) out.push_back(m);
    if (withGooglePay) out.push_back(kGooglePay);
    append(russian);
  } else if (russianUser) {
    append(russian);
    append(other);
    if (withGooglePay) out.push_back(kGooglePay);
  } else {
    // Google Pay comes from its constant and is not looked up in the input, so the input must not
    // already contain it.
    if (withGooglePay) out.push_back(kGooglePay);
    append(other);
    append(russian);
  }
  return out;
}

WebMethods orderCheckoutWebMethods(const WebMethods& methods, const QString& country,
                                   bool withGooglePay, const QString& languageCode) {
  // The country is normalised, so " ru " matches "RU". The language code is compared exactly, so
  // "ru-RU" would not count as Russian.
  const QString c = country.trimmed().toUpper();
  // Either the language or the country is enough to put the Russian methods first. The fixed true
  // places SBP ahead of SberPay.
  return orderWebMethods(methods, withGooglePay,
                         languageCode == QLatin1String("ru") || c == QLatin1String("RU"), true,
                         c == QLatin1String("IR"));
}

bool offersMethod(const WebMethods& list, const QString& id) {
  return std::any_of(list.begin(), list.end(), [&id](const WebMethod& m) { return m.id == id; });
}

}  // namespace tolvan::app
