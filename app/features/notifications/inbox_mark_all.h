#pragma once

// Marks every inbox item of the account read with one server request, then
// brings the three feeds in line and updates the badge. One run per account
// and account revision exists at a time in the whole app: callers share it.
// Reminders live only on the device and are marked read locally, only those
// delivered when the run began.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/models/announcement.h"
#include "app/services/account_request_scope.h"
#include "app/utils/shared_task.h"
#include "platform/async/task.h"

namespace tolvan::app {

enum class InboxMarkAllResult { success, failed, reconciliationFailed, superseded };
const char* inboxMarkAllResultName(InboxMarkAllResult result);

class InboxMarkAll {
 public:
  // Never fails.
  static async::Task<InboxMarkAllResult> run(services::ScopePtr scope);

  using Request = std::function<async::Task<std::optional<models::InboxReadAllReceipt>>()>;
  using Reconcile = std::function<async::Task<std::vector<bool>>()>;
  static async::Task<InboxMarkAllResult> execute(std::function<bool()> isCurrent,
                                                 Reconcile reconcile, Request request);

 private:
  static std::map<std::string, SharedTask<InboxMarkAllResult>>& pending();
};

}  // namespace tolvan::app
