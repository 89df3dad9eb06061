#pragma once

// The system-extension problems a connect can report ("SYSTEM_EXTENSION_..."
// in its detail), and the settings opener of the notice's actions. The
// system's page is reached through `opener`, which the platform layer sets.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <string>

namespace tolvan::app {

enum class MacSysextIssue { approval, rebootRequired, blocked, location, failed };

// The issue a connect detail names, tested in the order location,
// rebootRequired, blocked, approval, failed; none for other details.
std::optional<MacSysextIssue> macSysextIssueOf(const std::string& detail);
QString macSysextIssueName(MacSysextIssue issue);
// The home error key of an issue; none for `failed`, which counts as no issue.
std::optional<std::string> macSysextErrorKey(MacSysextIssue issue);

class SystemExtensionSettings : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  static inline std::function<bool(const QString& issue)> opener;
  // True when a settings page opened.
  Q_INVOKABLE static bool open(const QString& issue);
};

}  // namespace tolvan::app
