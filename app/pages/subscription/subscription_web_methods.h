#pragma once

// The web gateway's payment methods: the two candidate lists (subscription
// and one-time) and the order they are offered in for a country and a
// language. The renewal and gift pages order their lists the same way.

#include <QString>
#include <vector>

namespace tolvan::app {

struct WebMethod {
  QString id;
  QString labelKey;
  bool operator==(const WebMethod&) const = default;
};
using WebMethods = std::vector<WebMethod>;

inline const QString kCryptoMethod = QStringLiteral("cryptomus");
inline const QString kGooglePayMethod = QStringLiteral("googlepay");

const WebMethods& subscriptionWebMethods();  // Apple Pay first, as the service lists them
const WebMethods& oneTimeWebMethods();
// Starts with "payssion_" and ends with "_ru".
bool isRussianWebMethod(const QString& id);

// The label a tile shows: the translated text, or the brand's own name, which
// no language changes.
QString webMethodLabel(const WebMethod& method);

// The list without Apple Pay, which this platform cannot take.
WebMethods availableWebMethods(const WebMethods& methods);
// Russian users see the Russian methods first, Iranian ones crypto first,
// everyone else the Russian methods last.
WebMethods orderWebMethods(const WebMethods& methods, bool withGooglePay, bool russianUser,
                           bool sbpFirst, bool iran = false);
// Whether the list holds the method.
bool offersMethod(const WebMethods& list, const QString& id);
WebMethods orderCheckoutWebMethods(const WebMethods& methods, const QString& country,
                                   bool withGooglePay, const QString& languageCode);

}  // namespace tolvan::app
