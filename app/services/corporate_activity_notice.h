#pragma once

// The company activity notice: before a company service whose company
// records connection activity connects, the user acknowledges it once per
// account revision, company and notice version. The version accepted for a
// service is what the enrolment requests name, so the backend does not ask
// again.

#include <QString>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/models/active_services.h"
#include "platform/async/task.h"

namespace tolvan::services {

class CorporateActivityNotice {
 public:
  // True to go on connecting: not a company service, no activity journal, the
  // server already holds the acknowledgement, or the user accepted this
  // version (now or earlier in this run). A journal without a version above 0
  // is refused without asking. A version that is not a whole number throws.
  static async::Task<bool> ensure(models::ActiveService service, nlohmann::json policy,
                                  int accountRevision);
  static int acceptedVersion(const QString& serviceId, int accountRevision);
  // Whether the policy's `activity_audit.enabled` is exactly true.
  static bool enabled(const nlohmann::json& policy);
  // What the journal records, for the language and the retention in days.
  static QString description(bool russian, int retentionDays);

  // Asks the user, given the company's name and the retention in days; the
  // page that shows dialogs installs it, and removes it only while it is still
  // its own. Without one nothing can be acknowledged, so `ensure` answers
  // false where it would ask.
  using Prompt = std::function<async::Task<bool>(QString company, int retentionDays)>;
  static inline Prompt prompt;
  static void setPrompt(const void* owner, Prompt ask) {
    promptOwner_ = owner;
    prompt = std::move(ask);
  }
  static void clearPrompt(const void* owner) {
    if (promptOwner_ != owner) return;
    promptOwner_ = nullptr;
    prompt = nullptr;
  }
  // The dialog's texts in the app's language (Russian or English).
  static QString promptTitle(bool russian, const QString& company);
  static QString promptBody(bool russian, int retentionDays);

  static void resetForTesting() {
    accepted_.clear();
    serviceVersions_.clear();
  }

 private:
  // "revision/organisation/version" keys the user accepted in this run.
  static inline std::set<std::string> accepted_;
  static inline std::map<std::pair<int, QString>, int> serviceVersions_;
  static inline const void* promptOwner_ = nullptr;
};

}  // namespace tolvan::services
