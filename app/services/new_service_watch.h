#pragma once

// Services that newly appear on an account (bought on another device or on
// the web), per account owner, so the home screen offers each one once and
// not again after a restart. Kept in "new_service_watch.v1".

#include <QtGlobal>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/async/task.h"

namespace tolvan::services {

class NewServiceWatch {
 public:
  static constexpr const char* kPreferenceKey = "new_service_watch.v1";
  static constexpr qint64 kOfferWindowMs = 259'200'000;  // 72 h

  static NewServiceWatch& instance();

  // Reads the preference once per process; owners observed before it ends
  // keep what they have in memory.
  async::Task<> load();
  // The first list of an owner is its baseline; later lists stamp new ids.
  void observe(const std::string& owner, const std::vector<std::string>& ids);
  // The first id that appeared within 72 h and was not offered.
  std::optional<std::string> candidate(const std::string& owner,
                                       const std::vector<std::string>& ids) const;
  void markOffered(const std::string& owner, const std::string& id);
  // The user chose a service: nothing that appeared is offered any more.
  void customerChose(const std::string& owner);

  struct OwnerState {
    bool baseline = false;
    std::set<std::string> known;
    // In the order the ids appeared.
    std::vector<std::pair<std::string, qint64>> appeared;
    std::set<std::string> offered;
    std::optional<qint64> appearedAt(const std::string& id) const;
  };
  const std::map<std::string, OwnerState>& owners() const { return owners_; }

  // Wall-clock milliseconds since the epoch; tests replace it.
  std::function<qint64()> nowMs;
  void resetForTesting();

 private:
  NewServiceWatch();
  void save();

  std::map<std::string, OwnerState> owners_;
  bool loaded_ = false;
};

}  // namespace tolvan::services
