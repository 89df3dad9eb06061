// The inbox of each account: its server notifications with their read and
// hidden state, the hidden announcements, read-all and the confirmations of
// the assistant's proposals.
//
// Answers (each owner starts from the account's "answers"."notifications"
// list, served without "unread" when that answer has none, and its
// "inbox_announcements", all visible):
//   GET "/notifications" → {"notifications": the visible ones, "unread"};
//   POST "/notifications/<id>/read" → {"unread"} after marking it read;
//   GET "/announcements?lang=" → {"announcements": the visible ones, "unread"};
//   POST "/announcements/<id>/<read|clicked|dismissed>" → {"unread"};
//   GET "/inbox/hidden?lang=&page=" → {"announcements", "notifications",
//     "has_more"}: the hidden items, announcements first, a page at a time;
//   POST "/inbox/read-all" → the read-all receipt, everything read;
//   POST "/inbox/<push|announcement>/<id>/<hide|restore>" → {"hidden"};
//   POST "/account/proposals/token/<token>/confirm" and
//     "/account/proposals/<id>/confirm" → {"ok", "title", "message",
//     "redirect_url"} at the top level, under the status the control set.
// Unknown ids and kinds answer 404; without a session every route answers 401.
// A patched starting list starts every owner's inbox again.
// Control: "POST /_testbed/inbox" with any of "notifications" and
// "announcements" (new starting lists: every owner starts again),
// "omit_unread" (the list comes without its count), "hidden_page_size"
// (20) and "proposal_answer" ({"status", "body"}); "GET /_testbed/inbox" →
// {"owners": the state by owner, "confirmed": [{"token"} or {"id"}, …]}.

#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"

namespace tolvan::testbed {

using envelope::error;
using envelope::send;
using envelope::success;

namespace {

Json withoutHidden(const Json& item) {
  Json copy = item;
  copy.erase("hidden");
  return copy;
}

int unreadOf(const Json& list) {
  int n = 0;
  for (const auto& item : list)
    n += !item.value("hidden", false) && (!item.contains("read_at") || item["read_at"].is_null());
  return n;
}

// The item whose integer id is written `id`, or none.
Json* findById(Json& list, const std::string& id) {
  for (auto& item : list)
    if (item.contains("id") && item["id"].is_number_integer() &&
        std::to_string(item["id"].get<long long>()) == id)
      return &item;
  return nullptr;
}

std::string maxIdOf(const Json& list) {
  long long best = 0;
  for (const auto& item : list)
    if (item.contains("id") && item["id"].is_number_integer())
      best = std::max(best, item["id"].get<long long>());
  return std::to_string(best);
}

}  // namespace

Json& Backend::inboxOf(const std::string& owner) {
  Json notifications = Json::array();
  if (inboxControl_.contains("notifications")) {
    notifications = inboxControl_["notifications"];
  } else if (account_["answers"].contains("notifications")) {
    const Json& seeded = account_["answers"]["notifications"];
    if (seeded.contains("notifications") && seeded["notifications"].is_array())
      notifications = seeded["notifications"];
  }
  Json announcements = inboxControl_.contains("announcements")
                           ? inboxControl_["announcements"]
                           : account_.value("inbox_announcements", Json::array());
  const Json seed{{"notifications", notifications}, {"announcements", announcements}};
  // A changed starting list (a patched account) starts every owner again.
  auto it = inboxes_.find(owner);
  if (it != inboxes_.end() && it->second["seed"] == seed) return it->second;
  for (auto& item : notifications) item["hidden"] = item.value("hidden", false);
  for (auto& item : announcements) item["hidden"] = item.value("hidden", false);
  Json inbox{{"notifications", notifications}, {"announcements", announcements}, {"seed", seed}};
  inboxes_[owner] = std::move(inbox);
  return inboxes_[owner];
}

void Backend::addInboxRoutes() {
  // The caller's inbox, or none after answering 401.
  auto callerInbox = [this](Call& c, httplib::Response& res) -> Json* {
    const Json* caller = sessionOf(c.request);
    if (!caller) {
      send(res, 401, error("unauthorized"));
      return nullptr;
    }
    return &inboxOf((*caller)["owner"].get<std::string>());
  };

  route("GET", "/notifications", [this, callerInbox](Call& c, httplib::Response& res) {
    Json* inbox = callerInbox(c, res);
    if (!inbox) return;
    Json visible = Json::array();
    for (const auto& item : (*inbox)["notifications"])
      if (!item.value("hidden", false)) visible.push_back(withoutHidden(item));
    Json data{{"notifications", visible}};
    // A starting answer without a count is served without one too.
    const Json& answers = account_["answers"];
    const bool answerWithoutCount =
        !inboxControl_.contains("notifications") && answers.contains("notifications") &&
        answers["notifications"].is_object() && !answers["notifications"].contains("unread");
    if (!inboxControl_.value("omit_unread", false) && !answerWithoutCount)
      data["unread"] = unreadOf((*inbox)["notifications"]);
    send(res, 200, success(data));
  });

  route("POST", "/notifications/{id}/read", [callerInbox](Call& c, httplib::Response& res) {
    Json* inbox = callerInbox(c, res);
    if (!inbox) return;
    Json* item = findById((*inbox)["notifications"], c.params["id"]);
    if (!item) return send(res, 404, error("notification not found"));
    if (!item->contains("read_at") || (*item)["read_at"].is_null())
      (*item)["read_at"] = rfc3339Of(std::time(nullptr));
    send(res, 200, success({{"unread", unreadOf((*inbox)["notifications"])}}));
  });

  // The announcement feed: the visible announcements with the unread count.
  route("GET", "/announcements", [callerInbox](Call& c, httplib::Response& res) {
    Json* inbox = callerInbox(c, res);
    if (!inbox) return;
    Json visible = Json::array();
    for (const auto& item : (*inbox)["announcements"])
      if (!item.value("hidden", false)) visible.push_back(withoutHidden(item));
    send(res, 200, success({{"announcements", visible}, {"unread", unreadOf((*inbox)["announcements"])}}));
  });

  route("POST", "/announcements/{id}/{action}", [callerInbox](Call& c, httplib::Response& res) {
    Json* inbox = callerInbox(c, res);
    if (!inbox) return;
    const std::string action = c.params["action"];
    if (action != "read" && action != "clicked" && action != "dismissed")
      return send(res, 404, error("unknown announcement action"));
    Json* item = findById((*inbox)["announcements"], c.params["id"]);
    if (!item) return send(res, 404, error("announcement not found"));
    if (action == "read" && (!item->contains("read_at") || (*item)["read_at"].is_null()))
      (*item)["read_at"] = rfc3339Of(std::time(nullptr));
    if (action == "dismissed") (*item)["dismissed"] = true;
    if (action == "clicked") (*item)["clicked"] = true;
    send(res, 200, success({{"unread", unreadOf((*inbox)["announcements"])}}));
  });

  route("GET", "/inbox/hidden", [this, callerInbox](Call& c, httplib::Response& res) {
    Json* inbox = callerInbox(c, res);
    if (!inbox) return;
    const int size = std::max(1, inboxControl_.value("hidden_page_size", 20));
    int page = 0;
    try {
      page = std::max(0, std::stoi(c.request.get_param_value("page")));
    } catch (...) {
      page = 0;
    }
    // Announcements first, then notifications, as one sequence cut into pages.
    std::vector<std::pair<bool, Json>> hidden;
    for (const auto& item : (*inbox)["announcements"])
      if (item.value("hidden", false)) hidden.emplace_back(true, withoutHidden(item));
    for (const auto& item : (*inbox)["notifications"])
      if (item.value("hidden", false)) hidden.emplace_back(false, withoutHidden(item));
    const size_t from = static_cast<size_t>(page) * static_cast<size_t>(size);
    const size_t to = std::min(hidden.size(), from + static_cast<size_t>(size));
    Json announcements = Json::array();
    Json notifications = Json::array();
    for (size_t i = from; i < to; ++i)
      (hidden[i].first ? announcements : notifications).push_back(hidden[i].second);
    send(res, 200,
         success({{"announcements", announcements},
                  {"notifications", notifications},
                  {"has_more", to < hidden.size()}}));
  });

  route("POST", "/inbox/read-all", [callerInbox](Call& c, httplib::Response& res) {
    Json* inbox = callerInbox(c, res);
    if (!inbox) return;
    const std::string now = rfc3339Of(std::time(nullptr));
    for (const char* list : {"notifications", "announcements"})
      for (auto& item : (*inbox)[list])
        if (!item.contains("read_at") || item["read_at"].is_null()) item["read_at"] = now;
    send(res, 200,
         success({{"version", 1},
                  {"read_at", now},
                  {"announcement_through_id", maxIdOf((*inbox)["announcements"])},
                  {"notification_through_id", maxIdOf((*inbox)["notifications"])},
                  {"announcement_unread", 0},
                  {"notification_unread", 0}}));
  });

  route("POST", "/inbox/{kind}/{id}/{action}", [callerInbox](Call& c, httplib::Response& res) {
    Json* inbox = callerInbox(c, res);
    if (!inbox) return;
    const std::string kind = c.params["kind"];
    const std::string action = c.params["action"];
    if ((kind != "push" && kind != "announcement") || (action != "hide" && action != "restore"))
      return send(res, 404, error("unknown inbox operation"));
    Json* item =
        findById((*inbox)[kind == "push" ? "notifications" : "announcements"], c.params["id"]);
    if (!item) return send(res, 404, error("inbox item not found"));
    (*item)["hidden"] = action == "hide";
    send(res, 200, success({{"hidden", action == "hide"}}));
  });

  auto confirm = [this, callerInbox](Call& c, httplib::Response& res, Json record) {
    Json* inbox = callerInbox(c, res);
    if (!inbox) return;
    if (!(*inbox).contains("confirmed")) (*inbox)["confirmed"] = Json::array();
    (*inbox)["confirmed"].push_back(record);
    const Json answer = inboxControl_.value("proposal_answer",
                                            Json{{"status", 200},
                                                 {"body",
                                                  {{"ok", true},
                                                   {"title", "Proposal confirmed"},
                                                   {"message", "The assistant carries it out now."},
                                                   {"redirect_url", nullptr}}}});
    send(res, answer.value("status", 200), answer.value("body", Json::object()));
  };
  route("POST", "/account/proposals/token/{token}/confirm",
        [confirm](Call& c, httplib::Response& res) {
          confirm(c, res, Json{{"token", c.params["token"]}});
        });
  route("POST", "/account/proposals/{id}/confirm", [confirm](Call& c, httplib::Response& res) {
    confirm(c, res, Json{{"id", c.params["id"]}});
  });

  moreControls_.push_back([this](Call& c, httplib::Response& res) -> bool {
    if (c.request.path != "/_testbed/inbox") return false;
    if (c.request.method == "POST") {
      if (!c.body.is_object()) {
        send(res, 400, error("an object is expected"));
        return true;
      }
      for (const auto& [key, value] : c.body.items()) inboxControl_[key] = value;
      if (c.body.contains("notifications") || c.body.contains("announcements")) inboxes_.clear();
      send(res, 200, success(inboxControl_));
      return true;
    }
    Json owners = Json::object();
    Json confirmed = Json::array();
    for (const auto& [owner, inbox] : inboxes_) {
      owners[owner] = inbox;
      owners[owner].erase("seed");
      for (const auto& record : inbox.value("confirmed", Json::array()))
        confirmed.push_back(record);
    }
    send(res, 200, success({{"owners", owners}, {"confirmed", confirmed}}));
    return true;
  });
}

}  // namespace tolvan::testbed
