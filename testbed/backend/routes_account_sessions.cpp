// The account's signed-in sessions: one per session id ("sid") of the
// caller's owner, listed with an integer id, ended one by one or all but
// the caller's. Ending a session ends every token issued under it.
//
// Answers: GET "/account/sessions" → data [ {"id", "current", "login_method",
// "platform", "app_version", "install", "device_name", "ip", "created_at",
// "last_seen_at"} ]; DELETE "/account/sessions/{id}"; POST
// "/account/sessions/revoke-others" → {"revoked": n}.

#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"

namespace tolvan::testbed {

using envelope::error;
using envelope::send;
using envelope::success;

void Backend::endSession(const std::string& sid) {
  Json kept = Json::array();
  for (const auto& t : account_["access_tokens"]) {
    const auto it = sessions_.find(t.get<std::string>());
    if (it == sessions_.end() || it->second["sid"] != sid) kept.push_back(t);
  }
  account_["access_tokens"] = kept;
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = it->second["sid"] == sid ? sessions_.erase(it) : std::next(it);
}

int Backend::sessionNumber(const std::string& sid) {
  auto [it, added] = sessionNumbers_.try_emplace(sid, static_cast<int>(sessionNumbers_.size()) + 1);
  if (added) sessionStarted_[sid] = std::time(nullptr);
  return it->second;
}

void Backend::addAccountSessionRoutes() {
  // The sessions of the caller's owner, in the order they began.
  auto ownSessions = [this](const Json& caller) {
    std::map<int, std::string> bySid;
    for (const auto& [access, s] : sessions_)
      if (s["owner"] == caller["owner"]) bySid[sessionNumber(s["sid"])] = s["sid"];
    return bySid;
  };

  route("GET", "/account/sessions", [this, ownSessions](Call& c, httplib::Response& res) {
    const Json* caller = sessionOf(c.request);
    if (!caller) {
      send(res, 401, error("unauthorized"));
      return;
    }
    Json list = Json::array();
    for (const auto& [id, sid] : ownSessions(*caller)) {
      const bool mine = sid == (*caller)["sid"];
      list.push_back({{"id", id},
                      {"current", mine},
                      {"login_method", "password"},
                      {"platform", mine ? "windows" : "android"},
                      {"app_version", "1.0.0"},
                      {"install", "direct"},
                      {"device_name", mine ? "Windows PC" : "Phone " + std::to_string(id)},
                      {"ip", "192.0.2." + std::to_string(id % 250 + 1)},
                      {"created_at", rfc3339Of(sessionStarted_[sid])},
                      {"last_seen_at", rfc3339Of(std::time(nullptr))}});
    }
    send(res, 200, success(list));
  });

  route("DELETE", "/account/sessions/{id}", [this, ownSessions](Call& c, httplib::Response& res) {
    const Json* caller = sessionOf(c.request);
    if (!caller) {
      send(res, 401, error("unauthorized"));
      return;
    }
    for (const auto& [id, sid] : ownSessions(*caller)) {
      if (std::to_string(id) != c.params["id"]) continue;
      endSession(sid);
      send(res, 200, success(Json::object()));
      return;
    }
    send(res, 404, error("No such session", "session_not_found"));
  });

  route("POST", "/account/sessions/revoke-others",
        [this, ownSessions](Call& c, httplib::Response& res) {
          const Json* caller = sessionOf(c.request);
          if (!caller) {
            send(res, 401, error("unauthorized"));
            return;
          }
          const std::string mine = (*caller)["sid"];
          int revoked = 0;
          for (const auto& [id, sid] : ownSessions(*caller)) {
            if (sid == mine) continue;
            endSession(sid);
            ++revoked;
          }
          send(res, 200, success({{"revoked", revoked}}));
        });
}

}  // namespace tolvan::testbed
