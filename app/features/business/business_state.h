#pragma once

// The account's company data, as far as the home screen reads it: a change
// counter the page rebuilds on, and the start of the periodic refresh. The
// company API behind `load` belongs to the business pages; until it is set
// a refresh only counts.

#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::app {

class BusinessState {
 public:
  static constexpr int kRefreshSeconds = 300;

  static BusinessState& instance() {
    static BusinessState state;
    return state;
  }

  // Raised after every change of the company data.
  ValueNotifier<int> changes{0};

  // Starts the refresh and a first load when signed in; later calls do nothing.
  void start(bool signedIn) {
    if (started_) return;
    started_ = true;
    if (signedIn) async::detach(refresh());
  }
  bool started() const { return started_; }

  // Loads the company data; a call while one runs joins it.
  async::Task<> refresh() {
    ++refreshes_;
    if (!load || loading_) co_return;
    loading_ = true;
    std::map<std::string, QString> companies;
    try {
      companies = co_await load();
    } catch (...) {
      loading_ = false;
      throw;
    }
    loading_ = false;
    companies_ = std::move(companies);
    changes.setValue(changes.value() + 1);
  }
  int refreshes() const { return refreshes_; }

  // The company of the grant that covers the service.
  std::optional<QString> companyForService(const std::string& serviceId) const {
    const auto found = companies_.find(serviceId);
    if (found == companies_.end()) return std::nullopt;
    return found->second;
  }

  // Service id → company name, from the company API.
  std::function<async::Task<std::map<std::string, QString>>()> load;

  void resetForTesting() {
    started_ = false;
    loading_ = false;
    refreshes_ = 0;
    companies_.clear();
    load = nullptr;
  }

 private:
  BusinessState() = default;
  bool started_ = false;
  bool loading_ = false;
  int refreshes_ = 0;
  std::map<std::string, QString> companies_;
};

}  // namespace tolvan::app
