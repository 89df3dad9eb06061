#pragma once

// Makes sure the preferences can be loaded at start: quarantines a file the
// store cannot read and leaves a short boot note for the start-up report.

#include <QString>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::app {

class PrefsRepair {
 public:
  // The boot note: "prefs_restored_from_backup: …", "prefs_reset: …", … or none.
  static async::Task<std::optional<QString>> ensureReadable();
  // The note of the last ensureReadable().
  static std::optional<QString> bootNote();
};

}  // namespace tolvan::app
