#include "app/widgets/snack_bars.h"

#include <QDebug>

namespace tolvan::app {

SnackBars& SnackBars::instance() {
  static auto* bars = new SnackBars();
  return *bars;
}

void SnackBars::show(const QString& text, const QString& key, const QString& reason,
                     const QString& severity) {
  qDebug().noquote() << QStringLiteral("[SnackBar] ") + (key.isEmpty() ? reason : key) +
                            QStringLiteral(": ") + text;
  Q_EMIT shown(text, key, reason, severity);
}

}  // namespace tolvan::app
