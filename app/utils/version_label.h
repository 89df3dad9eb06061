#pragma once

// A client version as the devices page words it: the build part in
// brackets, "1.4.0+57" as "1.4.0 (57)"; any other text as it stands.

#include <QString>

namespace tolvan::app {

inline QString versionLabel(const QString& version) {
  const qsizetype plus = version.indexOf(QLatin1Char('+'));
  if (plus <= 0 || plus == version.size() - 1) return version;
  return version.left(plus) + QStringLiteral(" (") + version.mid(plus + 1) + QLatin1Char(')');
}

}  // namespace tolvan::app
