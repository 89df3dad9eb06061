// The assistant's area: one conversation per backend, answered from the
// account's "assistant" object, which tests patch:
//   "replies": the script, one entry taken per new message ({"text", "id",
//     "actions"}); an empty script answers "You said: " and the text. An
//     action gets an id, "pending", empty texts and parameters and an expiry
//     10 minutes ahead ("expires_in" seconds instead) where it names none;
//     its "on_confirm" ({"status", "result"}) says what a confirmation does.
//   "history": the conversation, oldest first; "export_pages": scripted
//     export pages by cursor ("" the first), else the history in pages of 50;
//   "results": every reported local result ({"action_id", "body"}).
// A message's "request_id" seen before answers the same reply and adds
// nothing; so does a confirmation's.

#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"

namespace tolvan::testbed {

using envelope::error;
using envelope::send;
using envelope::textMember;

namespace {

// Takes the body by value, so adding "schema" never alters stored state such as a scripted export
// page passed in from the account.
Json data(Json body) {
  body["schema"] = 1;
  return envelope::success(std::move(body));
}

// rfind with position 0 matches only at the start: "app_open" is not a server kind, while
// "open_app_" and an empty kind are. The answer is the default for "requires_confirmation".
bool isServerKind(const std::string& kind) { return kind.rfind("app_", 0) != 0; }

// The history page that ends before `before` (an id; empty: the newest).
Json historyPage(const Json& history, const std::string& before, size_t limit, Json& next) {
  // One past the last message of the page. An unknown `before` leaves it at 0, which gives an
  // empty page and a null cursor instead of the newest messages.
  size_t end = history.size();
  if (!before.empty()) {
    end = 0;
    for (size_t i = 0; i < history.size(); ++i)
      if (history[i].value("id", "") == before) end = i;
  }
  // Compared before subtracting because size_t cannot go below zero. With 120 messages and a limit
  // of 50, the pages cover 70 to 119, 20 to 69 and 0 to 19.
  const size_t start = end > limit ? end - limit : 0;
  Json page = Json::array();
  for (size_t i = start; i < end; ++i) page.push_back(history[i]);
  // The cursor is the id of the oldest message on this page. Since `before` excludes the message
  // it names, the next page ends right ahead of it, without overlap; null says that nothing older
  // is left.
  next = start > 0 ? Json(history[start].value("id", "")) : Json(nullptr);
  return page;
}

}  // namespace

void Backend::addAssistantRoutes() {
  // Mends the shape of the object on every call, so tests may patch in just the members they need
  // and handlers can index the rest. The reference is to the live state, so writes through it
  // persist.
  auto state = [this]() -> Json& {
    Json& a = account_["assistant"];
    if (!a.is_object()) a = Json::object();
    for (const char* list : {"replies", "history", "results"})
      if (!a[list].is_array()) a[list] = Json::array();
    if (!a["actions"].is_object()) a["actions"] = Json::object();
    if (!a["seen"].is_object()) a["seen"] = Json::object();
    return a;
  };
  // The action as the client sees it.
  auto shown = [](Json action) {
    action.erase("on_confirm");
    action.erase("expires_in");
    action.erase("confirm_ids");
    return action;
  };

  route("POST", "/assistant/messages", [state, shown](Call& c, httplib::Response& res) {
    Json& a = state();
    const std::string requestId = textMember(c.body, "request_id");
    const std::string text = textMember(c.body, "message");
    if (requestId.empty() || text.empty())
      return send(res, 400, error("request_id and message required", "invalid_request"));
    // Must come before the script is touched, or a repeated request would use up the next reply.
    // The answer is the message as first sent, with its actions in the state they had then.
    if (a["seen"].contains(requestId))
      return send(res, 200, data({{"message", a["seen"][requestId]}}));
    Json reply = {{"text", "You said: " + text}};
    if (!a["replies"].empty()) {
      reply = a["replies"][0];
      a["replies"].erase(0);
    }
    // Advances for every new message, even when the script names its own id. With n = 3 the
    // defaults are "m-3" for the message and "act-3-1", "act-3-2" for its actions.
    const int n = a.value("next", 1);
    a["next"] = n + 1;
    Json message{{"id", reply.value("id", "m-" + std::to_string(n))},
                 {"role", reply.value("role", "assistant")},
                 {"text", reply.contains("text") ? reply["text"] : Json("")},
                 {"actions", Json::array()}};
    if (reply.contains("actions") && reply["actions"].is_array()) {
      int k = 0;
      // Each action is copied, so filling in defaults leaves the reply as it was. An entry that is
      // not an object is passed on unchanged and never registered.
      for (Json action : reply["actions"]) {
        if (action.is_object()) {
          const std::string kind = action.value("kind", "");
          // k counts only the ids made here: for three actions of which the second names "x", the
          // ids end in 1, stay "x", and end in 2.
          if (!action.contains("id")) action["id"] = "act-" + std::to_string(n) + "-" + std::to_string(++k);
          if (!action.contains("status")) action["status"] = "pending";
          if (!action.contains("title")) action["title"] = "";
          if (!action.contains("description")) action["description"] = "";
          if (!action.contains("parameters")) action["parameters"] = Json::object();
          if (!action.contains("requires_confirmation"))
            action["requires_confirmation"] = isServerKind(kind);
          if (!action.contains("expires_at"))
            action["expires_at"] = rfc3339Of(std::time(nullptr) + action.value("expires_in", 600));
          // Stored before shown strips it, as confirming needs the full form. An id used again
          // replaces the earlier action, and one that is not text is not registered, so the action
          // routes cannot find it.
          if (action["id"].is_string()) a["actions"][action["id"].get<std::string>()] = action;
          action = shown(action);
        }
        message["actions"].push_back(action);
      }
    }
    // The user's message takes the request id as its own id, so it can serve as a history cursor
    // too.
    a["history"].push_back({{"id", requestId}, {"role", "user"}, {"text", text},
                            {"actions", Json::array()},
                            {"created_at", rfc3339Of(std::time(nullptr))}});
    // Only the copy in the history carries "created_at"; the answer and the remembered reply go
    // without it.
    Json stored = message;
    stored["created_at"] = rfc3339Of(std::time(nullptr));
    a["history"].push_back(stored);
    a["seen"][requestId] = message;
    send(res, 200, data({{"message", message}}));
  });

  route("GET", "/assistant/history", [state, shown](Call& c, httplib::Response& res) {
    Json& a = state();
    size_t limit = 50;
    if (c.request.has_param("limit")) limit = std::stoul(c.request.get_param_value("limit"));
    Json next;
    // The page is a copy, so refreshing the actions below changes the answer and not the stored
    // history.
    Json page = historyPage(a["history"], c.request.get_param_value("before"), limit, next);
    // Actions show their state now, not the one they were proposed in.
    for (Json& m : page)
      if (m.contains("actions") && m["actions"].is_array())
        for (Json& action : m["actions"])
          if (action.is_object() && action.contains("id") && action["id"].is_string() &&
              a["actions"].contains(action["id"].get<std::string>()))
            action = shown(a["actions"][action["id"].get<std::string>()]);
    const bool exportable = a.value("history_export", true);
    send(res, 200,
         data({{"messages", page},
               {"next_cursor", next},
               {"capabilities", {{"history_export", exportable}}},
               {"history_export_url",
                a.value("history_export_url", std::string("/api/assistant/history/export"))}}));
  });

  route("DELETE", "/assistant/history", [state](Call&, httplib::Response& res) {
    // Only the messages go. Actions can still be settled, remembered request ids still give their
    // old replies, and the counter runs on, so generated ids do not start over.
    state()["history"] = Json::array();
    send(res, 200, data(Json::object()));
  });

  route("GET", "/assistant/history/export", [state](Call& c, httplib::Response& res) {
    Json& a = state();
    const std::string before = c.request.get_param_value("before");
    if (a.contains("export_pages") && a["export_pages"].is_object()) {
      // Scripted pages are looked up by exact cursor and a missing one is a 404, whereas the
      // history fallback below answers an unknown cursor with an empty page.
      if (!a["export_pages"].contains(before)) return send(res, 404, error("no such page"));
      return send(res, 200, data(a["export_pages"][before]));
    }
    Json next;
    Json page = historyPage(a["history"], before, 50, next);
    send(res, 200, data({{"messages", page}, {"next_cursor", next}}));
  });

  auto settle = [state, shown](Call& c, httplib::Response& res, bool confirm) {
    Json& a = state();
    const std::string id = c.params["id"];
    if (!a["actions"].contains(id)) return send(res, 404, error("no such action", "not_found"));
    Json& action = a["actions"][id];
    const std::string requestId = textMember(c.body, "request_id");
    if (confirm && requestId.empty())
      return send(res, 400, error("request_id required", "invalid_request"));
    // The request ids already confirmed are kept inside the action, each with the result it was
    // given, so the same id may be used on different actions.
    Json& seen = action["confirm_ids"];
    if (!seen.is_object()) seen = Json::object();
    // Comes before the "pending" test because the first confirmation has already changed the
    // status; the other way round, a repeat would get 409 instead of its result. A new request id
    // on a settled action does get 409.
    if (confirm && seen.contains(requestId))
      return send(res, 200, data({{"action", shown(action)}, {"result", seen[requestId]}}));
    if (action.value("status", "") != "pending")
      return send(res, 409, error("action is " + action.value("status", ""), "action_settled"));
    Json result = Json::object();
    if (confirm) {
      // Without a script the action ends "completed" with an empty result; {"status": "failed"}
      // alone makes it end "failed", also with an empty result.
      const Json on = action.value("on_confirm", Json::object());
      action["status"] = on.value("status", std::string("completed"));
      result = on.value("result", Json::object());
      seen[requestId] = result;
    } else {
      // A cancellation remembers no request id, so cancelling a second time answers 409.
      action["status"] = "cancelled";
    }
    action["result"] = result;
    send(res, 200, data({{"action", shown(action)}, {"result", result}}));
  };
  route("POST", "/assistant/actions/{id}/confirm",
        [settle](Call& c, httplib::Response& res) { settle(c, res, true); });
  route("POST", "/assistant/actions/{id}/cancel",
        [settle](Call& c, httplib::Response& res) { settle(c, res, false); });

  route("POST", "/assistant/actions/{id}/result", [state](Call& c, httplib::Response& res) {
    Json& a = state();
    const std::string id = c.params["id"];
    if (!a["actions"].contains(id)) return send(res, 404, error("no such action", "not_found"));
    const std::string status = textMember(c.body, "status");
    if (status != "completed" && status != "failed")
      return send(res, 400, error("status required", "invalid_request"));
    // The action is no longer "pending" after this, so a later cancel, or a confirm with a new
    // request id, answers 409. Each accepted report is also appended to "results" with its whole
    // body, repeats included.
    a["actions"][id]["status"] = status;
    a["results"].push_back({{"action_id", id}, {"body", c.body}});
    send(res, 200, data(Json::object()));
  });
}

}  // namespace tolvan::testbed
