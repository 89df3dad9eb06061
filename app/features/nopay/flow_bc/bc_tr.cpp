#include "app/features/nopay/flow_bc/bc_tr.h"

#include "app/localization/translations.h"

namespace tolvan::nopay {

QString npBcTr(const QString& key, const QVariantMap& args) {
  return app::tr(QStringLiteral("nopay.a2c.") + key, args);
}

}  // namespace tolvan::nopay
