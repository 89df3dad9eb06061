/*
 * Joins relative paths to one shared base, which callers can replace through the reference.
 */
#include "app/utils/qml_urls.h"

namespace tolvan::app {

QString& appQmlBase() {
  static QString base = QStringLiteral("qrc:/Tolvan/App/");
  return base;
}

QUrl appQmlUrl(const QString& relativePath) {
  return QUrl(appQmlBase() + relativePath);
}

}  // namespace tolvan::app
