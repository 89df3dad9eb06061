/*
 * Sorts the text of a failed connect into one issue, then gives that issue a name and an error
 * key. Matching is by substring, so a marker counts wherever it stands in the detail.
 */
#include "app/pages/home/mac_sysext_actions.h"

namespace tolvan::app {

std::optional<MacSysextIssue> macSysextIssueOf(const std::string& detail) {
  const auto has = [&](const char* text) { return detail.find(text) != std::string::npos; };
  if (!has("SYSTEM_EXTENSION_")) return std::nullopt;
  // Must run before the plain SYSTEM_EXTENSION_ERROR test: an error whose text mentions
  // /Applications belongs here and would otherwise end as failed.
  if (has("SYSTEM_EXTENSION_APP_LOCATION") ||
      (has("SYSTEM_EXTENSION_ERROR") && has("/Applications")))
    return MacSysextIssue::location;
  // The restart sentence alone is not enough, since details without a SYSTEM_EXTENSION_ marker
  // have already been turned away.
  if (has("SYSTEM_EXTENSION_REBOOT_REQUIRED") || has("available after the Mac restarts"))
    return MacSysextIssue::rebootRequired;
  if (has("SYSTEM_EXTENSION_DENIED")) return MacSysextIssue::blocked;
  if (has("SYSTEM_EXTENSION_APPROVAL_REQUIRED")) return MacSysextIssue::approval;
  if (has("SYSTEM_EXTENSION_ERROR")) return MacSysextIssue::failed;
  return std::nullopt;
}

QString macSysextIssueName(MacSysextIssue issue) {
  switch (issue) {
    case MacSysextIssue::approval:
      return QStringLiteral("approval");
    case MacSysextIssue::rebootRequired:
      return QStringLiteral("rebootRequired");
    case MacSysextIssue::blocked:
      return QStringLiteral("blocked");
    case MacSysextIssue::location:
      return QStringLiteral("location");
    case MacSysextIssue::failed:
      return QStringLiteral("failed");
  }
  return {};
}

std::optional<std::string> macSysextErrorKey(MacSysextIssue issue) {
  switch (issue) {
    case MacSysextIssue::approval:
      return "macos_sysext_title_approval";
    case MacSysextIssue::rebootRequired:
      return "macos_sysext_title_reboot";
    case MacSysextIssue::blocked:
      return "macos_sysext_title_blocked";
    case MacSysextIssue::location:
      return "macos_move_to_applications";
    case MacSysextIssue::failed:
      return std::nullopt;
  }
  return std::nullopt;
}

bool SystemExtensionSettings::open(const QString& issue) {
  // An unset opener gives false here; calling an empty std::function would throw.
  return opener && opener(issue);
}

}  // namespace tolvan::app
