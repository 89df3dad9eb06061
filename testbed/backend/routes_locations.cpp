// Moving a service and ordering into subscription slots.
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
    if (quantity > 0)
      sources.push_back({{"vpn_tier", tier == "shared" ? "shared" : "personal"},
                         {"managed_by", "gateway"},
                         {"recurring_id", 7},
                         {"quantity", quantity},
                         {"free", free}});
    send(res, 200, success({{"quantity", quantity}, {"available", free}, {"sources", sources}}));
  });

  route("POST", "/orders/create", [this, catalogue](Call& c, httplib::Response& res) {
    if (!c.body.is_object() || !c.body.value("pricing_id", Json()).is_string())
      return send(res, 400, error("pricing_id is required", "validation_error"));
    account_["slot_orders"].push_back(c.body);
    if (!c.body.value("use_subscription_slot", false))
      return send(res, 400, error("Only slot orders are served here", "validation_error"));
    const std::string tier = c.body.value("vpn_tier", "personal");
    if (tier == "shared" && account_.value("shared_capacity_refusals", 0) > 0) {
      account_["shared_capacity_refusals"] = account_["shared_capacity_refusals"].get<int>() - 1;
      return send(
          res, 409,
          Json{{"status", "error"},
               {"message", "No shared seats"},
               {"error_code", "shared_capacity_limited"},
               {"capacity", {{"available_now", 0}, {"max_available", 0}, {"can_grow", false}}}});
    }
    Json& slots = account_["subscription_slots"][tier];
    if (slots.value("free", 0) < 1)
      return send(res, 409,
                  error("No subscription slots available", "no_subscription_slots_available"));
    slots["free"] = slots["free"].get<int>() - 1;
    const std::string id = std::to_string(500 + ++counter_);
    Json added{{"id", id},
               {"location", "New"},
               {"flag", "de"},
               {"label", "Service " + id},
               {"service_tier", tier},
               {"configuration_version", "v1-" + id},
               {"protocols", Json::array()}};
    const Json list = catalogue();
    if (const Json* p =
            movedPackage(list, c.body.value("group_id", ""), c.body.value("city_id", ""))) {
      if (p->contains("location")) added["location"] = (*p)["location"];
      if (p->contains("city_names")) added["city_names"] = (*p)["city_names"];
      if (const Json* country = countryOf(list, c.body.value("group_id", "")))
        added["flag"] = (*country)["flag"];
    }
    account_["services"].push_back(added);
    send(res, 200, success({{"invoice_id", std::to_string(9000 + counter_)}, {"service_id", id}}));
  });
}

}  // namespace tolvan::testbed
