// POST /events: analytics batches {"device_id", "events": [records]}. Each
// record is stored once per `event_id`; the answer names the ids stored
// (`acknowledged_event_ids`), refused for good (`dropped_event_ids`: records
// whose name is in the account's "events_drop_names"), their counts
// (`accepted`, `dropped`) and the account's "events_client_limits" as
// `client_limits`. An account's request may leave out "device_id". Switches in the account (set
// through "PATCH /_testbed/account"): "events_unacked_positions" (positions
// in each batch that are neither stored nor acknowledged), "events_ack_order"
// "reverse" (ids in reverse order) and "events_no_data" (an answer without
// `data`). A 500 or a held answer come from "/_testbed/fault" on "POST /events".
// GET "/_testbed/events" gives {"events": stored records with their "owner",
// "receipts": how often each id arrived}.

#include <algorithm>

#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"

namespace tolvan::testbed {

using envelope::error;
using envelope::send;
using envelope::success;

namespace {
bool listed(const Json& list, const std::string& value) {
  return list.is_array() && std::find(list.begin(), list.end(), value) != list.end();
}
}  // namespace

void Backend::addEventRoutes() {
  route(
      "POST", "/events",
      [this](Call& c, httplib::Response& res) {
        const bool withAuth = !c.request.get_header_value("Authorization").empty();
        const Json* session = withAuth ? sessionOf(c.request) : nullptr;
        if (withAuth && !authorized(c.request)) return send(res, 401, error("unauthorized"));
        const Json& records = c.body.is_object() ? c.body.value("events", Json()) : Json();
        // An account's single events may come without a device id.
        const bool device = c.body.is_object() && c.body.value("device_id", Json()).is_string();
        if (!records.is_array() || (!device && !withAuth))
          return send(res, 400, error("events and device_id required", "invalid_body"));
        const std::string owner = session    ? session->value("owner", "")
                                  : withAuth ? "account"
                                             : "anonymous";
        const Json drop = account_.value("events_drop_names", Json::array());
        const Json unacked = account_.value("events_unacked_positions", Json::array());
        Json acknowledged = Json::array();
        Json dropped = Json::array();
        for (std::size_t i = 0; i < records.size(); ++i) {
          const Json& r = records[i];
          if (!r.is_object() || !r.value("event_id", Json()).is_string()) continue;
          const std::string id = r["event_id"].get<std::string>();
          if (std::find(unacked.begin(), unacked.end(), Json(i)) != unacked.end()) continue;
          ++eventReceipts_[id];
          if (listed(drop, r.value("name", ""))) {
            dropped.push_back(id);
            continue;
          }
          if (eventReceipts_[id] == 1) {
            Json stored = r;
            stored["owner"] = owner;
            events_.push_back(std::move(stored));
          }
          acknowledged.push_back(id);
        }
        if (account_.value("events_ack_order", "") == "reverse")
          std::reverse(acknowledged.begin(), acknowledged.end());
        if (account_.value("events_no_data", false))
          return send(res, 200, Json{{"status", "success"}});
        Json data{{"acknowledged_event_ids", acknowledged},
                  {"dropped_event_ids", dropped},
                  {"accepted", acknowledged.size()},
                  {"dropped", dropped.size()}};
        if (account_.contains("events_client_limits"))
          data["client_limits"] = account_["events_client_limits"];
        send(res, 200, success(data));
      },
      true);
}

bool Backend::eventsControl(Call& call, httplib::Response& response) {
  if (call.request.path != "/_testbed/events") return false;
  if (call.request.method == "GET") {
    Json receipts = Json::object();
    for (const auto& [id, n] : eventReceipts_) receipts[id] = n;
    send(response, 200, success(Json{{"events", events_}, {"receipts", receipts}}));
  } else if (call.request.method == "DELETE") {
    events_ = Json::array();
    eventReceipts_.clear();
    send(response, 200, success(Json::object()));
  } else {
    return false;
  }
  return true;
}

}  // namespace tolvan::testbed
