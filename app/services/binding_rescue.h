#pragma once

// Who is offered a way out after a web payment that ended without a purchase:
// the Russian market (its language or its checkout country, never Iran),
// and only where SberPay is among the page's methods.

#include <QString>
#include <QStringList>

namespace tolvan::services {

class BindingRescue {
 public:
  static inline const QString kSberPayMethod = QStringLiteral("payssion_sberpay_ru");
  static bool offered(const QString& checkoutCountry, const QString& languageCode,
                      const QStringList& methodIds);
};

}  // namespace tolvan::services
