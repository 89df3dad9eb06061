// The support desk: the caller's tickets in the account's "support_tickets"
// (each with its "owner"), which tests patch to add the desk's replies.
// A new message goes into the owner's open ticket when there is one
// (created false); a reply to a closed ticket opens a new one that continues
// it. A request id seen before answers the same ticket again, adding nothing.
// "support_resolve_lag" n keeps a resolved ticket open for n more lists.
//
// Answers: GET "/support/tickets" → data {"tickets"}; POST "/support/tickets",
// "/support/tickets/{number}/reply" → data {"ticket" {…, "created",
// "sla_hours"}, "masked_email", "reopened"}; POST
// "/support/tickets/{number}/resolve" → data {"ticket"}.

#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"

namespace tolvan::testbed {

using envelope::error;
using envelope::send;
using envelope::success;
using envelope::textMember;

void Backend::addSupportRoutes() {
  auto tickets = [this]() -> Json& {
    Json& list = account_["support_tickets"];
    if (!list.is_array()) list = Json::array();
    return list;
  };
  auto mine = [](const Json& ticket, const Json& caller) { return ticket["owner"] == caller["owner"]; };
  // The ticket as the client sees it.
  auto shown = [](Json ticket) {
    ticket.erase("owner");
    ticket.erase("request_ids");
    ticket.erase("lag");
    return ticket;
  };
  auto answer = [this, shown](httplib::Response& res, Json ticket, bool created, bool reopened) {
    Json out = shown(std::move(ticket));
    out["created"] = created;
    out["sla_hours"] = account_.value("support_sla_hours", Json(24));
    send(res, 200,
         success({{"ticket", out}, {"masked_email", "u***@example.test"}, {"reopened", reopened}}));
  };
  auto message = [](const Json& body) {
    return Json{{"text", textMember(body, "message")}, {"created_at", rfc3339Of(std::time(nullptr))}};
  };
  auto newTicket = [this, tickets](const Json& caller, const std::string& category) -> Json& {
    const int next = account_.value("support_next_number", 4200001);
    account_["support_next_number"] = next + 1;
    tickets().push_back({{"number", "S" + std::to_string(next)},
                         {"owner", caller["owner"]},
                         {"state", "open"},
                         {"category", category},
                         {"subject", ""},
                         // A second apart, so that "newest first" has an order.
                         {"created_at", rfc3339Of(std::time(nullptr) + (next - 4200001))},
                         {"messages", Json::array()},
                         {"replies", Json::array()},
                         {"can_resolve", true},
                         {"request_ids", Json::array()}});
    return tickets().back();
  };
  // The ticket that already took this request id, if any.
  auto seen = [tickets, mine](const Json& caller, const std::string& id) -> Json* {
    for (Json& t : tickets())
      if (mine(t, caller) && t.contains("request_ids"))
        for (const auto& r : t["request_ids"])
          if (r == id) return &t;
    return nullptr;
  };

  route("GET", "/support/tickets", [tickets, mine, shown, this](Call& c, httplib::Response& res) {
    const Json* caller = sessionOf(c.request);
    if (!caller) return send(res, 401, error("unauthorized"));
    Json list = Json::array();
    for (Json& t : tickets()) {
      if (!mine(t, *caller)) continue;
      // A resolve the desk has not finished yet.
      if (t.value("lag", 0) > 0 && t["state"] == "open") {
        list.push_back(shown(t));
        if (t["lag"] = t["lag"].get<int>() - 1; t["lag"] == 0) {
          t["state"] = "closed";
          t["closed_reason"] = "resolved";
          t["resolved_by_customer"] = true;
        }
        continue;
      }
      list.push_back(shown(t));
    }
    send(res, 200, success({{"tickets", list}}));
  });

  route("POST", "/support/tickets",
        [this, tickets, mine, answer, message, newTicket, seen](Call& c, httplib::Response& res) {
          const Json* caller = sessionOf(c.request);
          if (!caller) return send(res, 401, error("unauthorized"));
          const std::string id = textMember(c.body, "request_id");
          if (Json* again = seen(*caller, id)) return answer(res, *again, false, false);
          for (Json& t : tickets()) {
            if (!mine(t, *caller) || t["state"] != "open") continue;
            t["messages"].push_back(message(c.body));
            t["request_ids"].push_back(id);
            return answer(res, t, false, false);
          }
          Json& t = newTicket(*caller, textMember(c.body, "category"));
          t["messages"].push_back(message(c.body));
          t["request_ids"].push_back(id);
          answer(res, t, true, false);
        });

  route("POST", "/support/tickets/{number}/reply",
        [this, tickets, mine, answer, message, newTicket, seen](Call& c, httplib::Response& res) {
          const Json* caller = sessionOf(c.request);
          if (!caller) return send(res, 401, error("unauthorized"));
          const std::string id = textMember(c.body, "request_id");
          if (Json* again = seen(*caller, id)) return answer(res, *again, false, false);
          for (Json& t : tickets()) {
            if (!mine(t, *caller) || t["number"] != c.params["number"]) continue;
            if (t["state"] == "open") {
              t["messages"].push_back(message(c.body));
              t["request_ids"].push_back(id);
              return answer(res, t, false, false);
            }
            const std::string previous = t["number"];
            const std::string category = t.value("category", "");
            Json& next = newTicket(*caller, category);
            next["previous_number"] = previous;
            next["messages"].push_back(message(c.body));
            next["request_ids"].push_back(id);
            return answer(res, next, true, false);
          }
          send(res, 404, error("No such ticket", "support_ticket_not_found"));
        });

  route("POST", "/support/tickets/{number}/resolve",
        [this, tickets, mine, shown](Call& c, httplib::Response& res) {
          const Json* caller = sessionOf(c.request);
          if (!caller) return send(res, 401, error("unauthorized"));
          for (Json& t : tickets()) {
            if (!mine(t, *caller) || t["number"] != c.params["number"]) continue;
            const int lag = account_.value("support_resolve_lag", 0);
            Json closed = t;
            closed["state"] = "closed";
            closed["closed_reason"] = "resolved";
            closed["resolved_by_customer"] = true;
            if (lag > 0)
              t["lag"] = lag;
            else
              t = closed;
            return send(res, 200, success({{"ticket", shown(closed)}}));
          }
          send(res, 404, error("No such ticket", "support_ticket_not_found"));
        });
}

}  // namespace tolvan::testbed
