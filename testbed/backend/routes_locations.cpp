// Moving a service and the subscription slots (slot orders: routes_orders.cpp).
//
// The catalogue is the account's "answers"."packages/full-list". A package
// there may carry marks that decide a move to it: "ru_closed" (refused with
// "location_not_open_from_russia" and the package's "alternatives" unless the
// request accepts a closed location), "price_higher" (refused with
// "location_price_higher") and "other_term" (refused with "No matching
// pricing found …"). A moved service takes the package's location, flag and
// city names, so the next service list shows the new place.
//
// "subscription_slots" of the account is {"personal": {"quantity", "free"},
// "shared": {...}}; a slot order takes one free slot and adds a service.
// "shared_capacity_refusals" refuses that many shared orders for capacity
// first. Every slot order is logged in "slot_orders".

#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"

namespace tolvan::testbed {

using envelope::error;
using envelope::send;
using envelope::success;

namespace {

// The catalogue package of a move: the city's (else the country's first) package.
const Json* movedPackage(const Json& catalogue, const std::string& groupId,
                         const std::string& cityId) {
  if (!catalogue.is_array()) return nullptr;
  for (const auto& country : catalogue) {
    if (country.value("id", "") != groupId || !country.contains("packages")) continue;
    const Json* first = nullptr;
    for (const auto& p : country["packages"]) {
      if (!first) first = &p;
      if (!cityId.empty() && p.value("city_id", "") == cityId) return &p;
    }
    return cityId.empty() ? first : nullptr;
  }
  return nullptr;
}

const Json* countryOf(const Json& catalogue, const std::string& groupId) {
  if (!catalogue.is_array()) return nullptr;
  for (const auto& c : catalogue)
    if (c.value("id", "") == groupId) return &c;
  return nullptr;
}

}  // namespace

void Backend::addLocationRoutes() {
  auto catalogue = [this]() -> Json {
    const Json& a = account_.value("answers", Json::object());
    return a.contains("packages/full-list") ? a["packages/full-list"] : Json::array();
  };
  route("POST", "/services/{id}/change-location",
        [this, catalogue](Call& c, httplib::Response& res) {
          Json* s = service(c.params["id"]);
          if (!s) return send(res, 404, error("service not found"));
          if (!c.body.is_object() || !c.body.contains("group_id"))
            return send(res, 400, error("group_id is required", "validation_error"));
          const std::string groupId = c.body.value("group_id", "");
          const std::string cityId = c.body.value("city_id", "");
          account_["location_moves"].push_back(c.body);
          // A new key can move the account's members: look the service up again.
          s = service(c.params["id"]);
          const Json list = catalogue();
          const Json* package = movedPackage(list, groupId, cityId);
          if (package) {
            if (package->value("ru_closed", false) && !c.body.value("accept_closed", false)) {
              return send(res, 409,
                          Json{{"status", "error"},
                               {"message", "Location is not open from Russia"},
                               {"error_code", "location_not_open_from_russia"},
                               {"alternatives", package->value("alternatives", Json::array())}});
            }
            if (package->value("price_higher", false))
              return send(res, 400, error("The new location costs more", "location_price_higher"));
            if (package->value("other_term", false))
              return send(res, 400, error("No matching pricing found for the term"));
          }
          (*s)["group_id"] = groupId;
          if (!cityId.empty()) (*s)["city_id"] = cityId;
          if (package) {
            if (package->contains("location")) (*s)["location"] = (*package)["location"];
            if (package->contains("city_names")) (*s)["city_names"] = (*package)["city_names"];
            if (const Json* country = countryOf(list, groupId)) (*s)["flag"] = (*country)["flag"];
          }
          (*s)["operation"] = {{"kind", "change_location"},
                               {"since", rfc3339Of(std::time(nullptr))},
                               {"phase", "queued"}};
          (*s)["configuration_version"] =
              s->value("configuration_version", "v1") + "+" + std::to_string(++counter_);
          account_["operations_started"][c.params["id"]] = false;
          send(res, 200, success(Json::object()));
        });

  route("GET", "/subscriptions/slots", [this](Call& c, httplib::Response& res) {
    const std::string tier = c.request.get_param_value("vpn_tier");
    const Json slots = account_.value("subscription_slots", Json::object());
    const Json mine = slots.value(tier.empty() ? "personal" : tier, Json::object());
    const int quantity = mine.value("quantity", 0);
    const int free = mine.value("free", 0);
    Json sources = Json::array();
    // Given sources (a store's beside the gateway's) stand as they are, and their sums with them.
    if (mine.contains("sources") && mine["sources"].is_array()) {
      int q = 0, f = 0;
      for (const auto& src : mine["sources"]) {
        q += src.value("quantity", 0);
        f += src.value("free", 0);
      }
      return send(res, 200,
                  success({{"quantity", q}, {"available", f}, {"sources", mine["sources"]}}));
    }
    if (quantity > 0)
      sources.push_back({{"vpn_tier", tier == "shared" ? "shared" : "personal"},
                         {"managed_by", "gateway"},
                         {"recurring_id", 7},
                         {"quantity", quantity},
                         {"free", free}});
    send(res, 200, success({{"quantity", quantity}, {"available", free}, {"sources", sources}}));
  });
}

}  // namespace tolvan::testbed
