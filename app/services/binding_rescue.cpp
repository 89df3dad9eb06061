#include "app/services/binding_rescue.h"

namespace tolvan::services {

bool BindingRescue::offered(const QString& checkoutCountry, const QString& languageCode,
                            const QStringList& methodIds) {
  const QString country = checkoutCountry.trimmed().toUpper();
  if (country == QLatin1String("IR")) return false;
  if (languageCode != QLatin1String("ru") && country != QLatin1String("RU")) return false;
  return methodIds.contains(kSberPayMethod);
}

}  // namespace tolvan::services
