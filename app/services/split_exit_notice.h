// What the app knows about split exits that are down or gone, each published
// through a notifier the home screen and the settings pages listen to:
//
// - SplitExitNotice: the exits the core service reported unavailable when a
//   core session was enrolled or revised, per service;
// - SplitExitDismissals: the services whose split-exit card the user
//   dismissed, kept in the preferences;
// - SplitMissingExitsWatch: the exits the location split configuration or
//   the app route presets name but the account no longer reaches.
//
// All on the UI event loop; the watch runs one check at a time and drops the
// result of a check that outlived an account change.

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/active_services.h"
#include "app/models/json_read.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::services {

class SplitExitNotice {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  SplitExitNotice() = delete;

  // Service id → its unavailable exit ids; services without any are absent.
  static ValueNotifier<Map>& unavailable();
  // Records the list for the service; an empty one removes it. Listeners
  // hear only real changes.
  static void report(const std::string& serviceId, const std::vector<std::string>& exitIds);
  // A comma-separated header value, cleaned.
  static std::vector<std::string> parseHeader(const std::optional<std::string>& header);
  // A JSON list, each element as text, cleaned; anything else is empty.
  static std::vector<std::string> parseField(const models::Json& value);
};

class SplitExitDismissals {
 public:
  static constexpr const char* kPreferenceKey = "split_exit_dismissed";

  static SplitExitDismissals& instance();

  ValueNotifier<int>& revision() { return revision_; }
  const std::set<std::string>& dismissed() const { return dismissed_; }

  // Reads the preference once per process and joins it with what is in memory.
  async::Task<void> load();
  async::Task<void> dismiss(std::vector<std::string> serviceIds);
  // Forgets dismissals of services that no longer have a split exit status;
  // an empty list forgets nothing.
  async::Task<void> reconcile(std::vector<models::ActiveService> services);

  void resetForTesting();

 private:
  SplitExitDismissals() = default;
  async::Task<void> save_();
  void bump_() { revision_.setValue(revision_.value() + 1); }

  ValueNotifier<int> revision_{0};
  std::set<std::string> dismissed_;
  bool loaded_ = false;
};

class SplitMissingExitsWatch {
 public:
  static constexpr std::int64_t kFreshMs = 600'000;

  static SplitMissingExitsWatch& instance();

  ValueNotifier<int>& revision() { return revision_; }
  const std::string& entryId() const { return entryId_; }
  const std::vector<std::string>& missingList() const { return missing_; }
  // The missing exits, or nothing while the current result is dismissed.
  std::vector<std::string> missing() const;

  // Recomputes from the server's location split configuration, at most once
  // per 600 s for the same services and account unless forced.
  async::Task<void> check(std::vector<models::ActiveService> services, bool force = false);
  // Hides the current result until it changes; for this run only.
  void dismiss();

  // Wall clock in ms, replaceable by tests.
  std::function<std::int64_t()> nowMs;

  void resetForTesting();

 private:
  SplitMissingExitsWatch();
  void setResult_(std::string entry, std::vector<std::string> missing);
  std::string dismissalKey_() const;

  ValueNotifier<int> revision_{0};
  std::string entryId_;
  std::vector<std::string> missing_;
  std::set<std::string> dismissedKeys_;
  std::optional<int> lastAccountRevision_;
  std::optional<std::string> lastKey_;
  std::optional<std::int64_t> lastCheckMs_;
  bool running_ = false;
};

}  // namespace tolvan::services
