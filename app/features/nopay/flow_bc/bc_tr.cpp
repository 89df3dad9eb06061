/*
 * Puts one fixed prefix before the key and hands lookup and arguments to app::tr.
 */
#include "app/features/nopay/flow_bc/bc_tr.h"

#include "app/localization/translations.h"

namespace tolvan::nopay {

QString npBcTr(const QString& key, const QVariantMap& args) {
  static const QString prefix = QStringLiteral("nopay.a2c.");
  return app::tr(prefix + key, args);
}

}  // namespace tolvan::nopay
