#pragma once

// Which client build on which kind of device is calling: loaded once per
// process, sent as identity headers with every API request.

#include <QString>
#include <functional>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::services {

struct PackageInfo {
  QString version;
  QString buildNumber;
};

class ClientIdentity {
 public:
  static inline QString version;
  static inline QString installKind;

  static async::Task<void> load();
  static QString deviceLabel();
  static QString deviceLabelFor(const QString& platformKey, const QString& suffix);

  // The platform's package information; replaceable by tests.
  static inline std::function<async::Task<PackageInfo>()> packageInfo;
  // The package information, through `packageInfo` when set.
  static async::Task<PackageInfo> readPackage();
  static inline QString platformKey = QStringLiteral("windows");
  static inline QString deviceNameSuffix;  // empty on this platform's desktop build
  static void resetForTesting();

 private:
  static inline bool loaded_ = false;
};

}  // namespace tolvan::services
