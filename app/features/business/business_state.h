#pragma once

// The account's company data, as far as the home screen reads it: the work
// grants with their lookups by service, a change counter the page rebuilds
// on, and the start of the refresh. The company API behind `load` belongs to
// the business pages; until it is set a refresh only counts.

#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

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
  // What the inbox counts of the company: invitations waiting for an answer
  // and company notices not yet read.
  ValueNotifier<int> pendingInvitations{0};
  ValueNotifier<int> unreadReplies{0};

  // Starts the refresh and a first load when signed in; later calls do nothing.
  void start(bool signedIn) {
    if (started_) return;
    started_ = true;
    if (signedIn) async::detach(refresh());
  }
  bool started() const { return started_; }

  // One work VPN granted to the account: the organization and company of
  // the grant and the service its VPN data names.
  struct WorkGrant {
    std::string organizationId;
    QString companyName;
    std::string serviceId;
  };

  // Loads the company data; a call while one runs joins it.
  async::Task<> refresh() {
    ++refreshes_;
    if (!load || loading_) co_return;
    loading_ = true;
    std::vector<WorkGrant> grants;
    try {
      grants = co_await load();
    } catch (...) {
      loading_ = false;
      throw;
    }
    loading_ = false;
    grants_ = std::move(grants);
    changes.setValue(changes.value() + 1);
  }
  int refreshes() const { return refreshes_; }

  // The grants of the company API's list ({"items": [{organization_id,
  // company_name, vpn: {data: {service_id}}}]}); ids are compared as text.
  static std::vector<WorkGrant> grantsFromJson(const nlohmann::json& list) {
    std::vector<WorkGrant> out;
    const auto textOf = [](const nlohmann::json* v) -> std::string {
      if (!v || v->is_null()) return {};
      return v->is_string() ? v->get<std::string>() : v->dump();
    };
    const auto field = [](const nlohmann::json& o, const char* key) -> const nlohmann::json* {
      if (!o.is_object()) return nullptr;
      const auto it = o.find(key);
      return it == o.end() ? nullptr : &*it;
    };
    const nlohmann::json* items = field(list, "items");
    if (!items || !items->is_array()) return out;
    for (const auto& item : *items) {
      if (!item.is_object()) continue;
      const nlohmann::json* vpn = field(item, "vpn");
      const nlohmann::json* data = vpn ? field(*vpn, "data") : nullptr;
      WorkGrant grant{textOf(field(item, "organization_id")),
                      QString::fromStdString(textOf(field(item, "company_name"))),
                      data ? textOf(field(*data, "service_id")) : std::string()};
      if (!grant.serviceId.empty()) out.push_back(std::move(grant));
    }
    return out;
  }

  // The organization of the grant whose VPN names the service.
  std::optional<std::string> organizationForService(const std::string& serviceId) const {
    if (const WorkGrant* grant = grantFor(serviceId)) return grant->organizationId;
    return std::nullopt;
  }
  // The company of the grant that covers the service.
  std::optional<QString> companyForService(const std::string& serviceId) const {
    if (const WorkGrant* grant = grantFor(serviceId)) return grant->companyName;
    return std::nullopt;
  }
  // Corporate services of the list: ids no grant covers and not seen before
  // are remembered and start one background refresh.
  void corporateServicesSeen(const std::vector<std::string>& serviceIds, bool signedIn) {
    if (!started_ || !signedIn || loading_) return;
    bool added = false;
    for (const auto& id : serviceIds) {
      if (grantFor(id) || !seenCorporate_.insert(id).second) continue;
      added = true;
    }
    if (added) async::detach(refresh());
  }

  // The account's work grants, from the company API.
  std::function<async::Task<std::vector<WorkGrant>>()> load;

  void resetForTesting() {
    started_ = false;
    loading_ = false;
    refreshes_ = 0;
    grants_.clear();
    seenCorporate_.clear();
    load = nullptr;
  }

 private:
  BusinessState() = default;
  bool started_ = false;
  bool loading_ = false;
  int refreshes_ = 0;
  std::vector<WorkGrant> grants_;
  std::set<std::string> seenCorporate_;

  const WorkGrant* grantFor(const std::string& serviceId) const {
    for (const auto& g : grants_)
      if (!serviceId.empty() && g.serviceId == serviceId) return &g;
    return nullptr;
  }
};

}  // namespace tolvan::app
