// Shared-plan seats. The account's "shared_capacity" maps a pricing id to its
// capacity object ({"available_now", "max_available", "can_grow",
// "eta_minutes", "reason"}); "shared_capacity_requests" maps a request id to
// {"waiting_polls", "outcome", and the seat keys}: the request answers
// "waiting" for that many polls, then turns ready ("outcome" "ready", the
// default), "expired" or "failed". Each poll counts in its "polls"; a DELETE
// withdraws it, and polls answer 404 from then on. Set both through
// "PATCH /_testbed/account"; faults go through "/_testbed/fault" as for every route.

#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"

namespace tolvan::testbed {

void Backend::addSharedVpnRoutes() {
  route("GET", "/shared-vpn/capacity", [this](Call& c, httplib::Response& res) {
    const std::string pricingId = c.request.get_param_value("pricing_id");
    const Json& known = account_.value("shared_capacity", Json::object());
    if (pricingId.empty() || !known.contains(pricingId)) {
      return envelope::send(res, 404, envelope::error("unknown pricing", "pricing_not_found"));
    }
    envelope::send(res, 200, envelope::success(known[pricingId]));
  });

  route("GET", "/shared-vpn/capacity-requests/{id}", [this](Call& c, httplib::Response& res) {
    Json& requests = account_["shared_capacity_requests"];
    const std::string id = c.params["id"];
    if (!requests.is_object() || !requests.contains(id)) {
      return envelope::send(res, 404, envelope::error("no such request", "not_found"));
    }
    Json& r = requests[id];
    const int polls = r.value("polls", 0) + 1;
    r["polls"] = polls;
    const std::string outcome = r.value("outcome", "ready");
    const bool waiting = polls <= r.value("waiting_polls", 0);
    Json data{{"id", std::stoll(id)},
              {"state", waiting || outcome == "ready" ? "waiting" : outcome},
              {"ready", !waiting && outcome == "ready"}};
    for (const char* key : {"available_now", "max_available", "eta_minutes", "reason"}) {
      if (r.contains(key)) data[key] = r[key];
    }
    envelope::send(res, 200, envelope::success(data));
  });

  route("DELETE", "/shared-vpn/capacity-requests/{id}", [this](Call& c, httplib::Response& res) {
    Json& requests = account_["shared_capacity_requests"];
    if (!requests.is_object() || !requests.contains(c.params["id"])) {
      return envelope::send(res, 404, envelope::error("no such request", "not_found"));
    }
    requests.erase(c.params["id"]);
    res.status = 204;
  });
}

}  // namespace tolvan::testbed
