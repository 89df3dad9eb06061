// The company API under "/business/v1": plain JSON maps, not the envelope,
// and {"detail"} on a refusal, as the company server answers. Each owner has
// its own company state; the account's own user starts from the account's
// "business" ({"organizations", "invitations" (with their "token"),
// "notifications", "requests", "comments" by request id}) and "vpn_grants".
//
// Test control "/_testbed/business": POST merges {"unsupported": bool (404
// everywhere), "policy_versions": {service id: version}} and replaces the
// lists it names for the account's own user; GET gives the state by owner.

#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"

namespace tolvan::testbed {

namespace {

// Sends the bare {"detail": text} body at the given status, so handlers can refuse and leave in
// one "return detail(...)" statement.
void detail(httplib::Response& res, int status, const std::string& text) {
  envelope::send(res, status, Json{{"detail", text}});
}

// Wraps a list as {"items": [...]}. Anything but an array turns into an empty list, which matters
// because the test control stores whatever value it is posted.
Json items(const Json& list) {
  return Json{{"items", list.is_array() ? list : Json::array()}};
}

}  // namespace

Json Backend::companyAccount(std::time_t now) {
  Json account = homeAccount(now);
  // The grants sit beside "business", not inside it: companyOf() reads them from the account's top
  // level.
  account["vpn_grants"] = Json::array(
      {{{"organization_id", "org-7"},
        {"company_name", "Acme Works"},
        {"speed_limit", {{"download_kbps", 2500}, {"upload_kbps", 2500}}},
        {"vpn", {{"data", {{"service_id", 204}, {"name", "Acme Zurich"}}}}}}});
  account["business"] = {
      {"organizations", Json::array({{{"id", "org-7"}, {"name", "Acme Works"}, {"role", "member"}}})},
      {"invitations", Json::array({{{"id", "inv-1"},
                                    {"token", std::string(43, 'G')},
                                    {"organization", {{"id", "org-9"}, {"name", "Globex"}}},
                                    {"data", {{"company_name", "Globex"}}}}})},
      {"notifications",
       Json::array({{{"id", "n-1"}, {"data", {{"read", false}, {"body", "Your laptop is approved."}}}},
                    {{"id", "n-2"}, {"data", {{"read", true}, {"body", "Welcome to Acme."}}}}})},
      {"requests", Json::array({{{"id", "r-1"},
                                 {"organization_id", "org-7"},
                                 {"data",
                                  {{"subject", "Access to the wiki"},
                                   {"status", "open"},
                                   {"body", "Please open the wiki for me."}}}}})},
      {"comments", {{"r-1", Json::array({{{"data", {{"body", "Done, try again."}}}}})}}}};
  return account;
}

// Finds the state of the request's owner, building it on first use. A request without a session,
// or whose session names no owner, uses the state kept under "". The result is a reference into
// companies_, so what a handler changes is there for the next request.
Json& Backend::companyOf(Call& call) {
  const Json* session = sessionOf(call.request);
  const std::string owner = session ? session->value("owner", "") : "";
  auto it = companies_.find(owner);
  if (it != companies_.end()) return it->second;
  Json company = {{"organizations", Json::array()},
                  {"invitations", Json::array()},
                  {"notifications", Json::array()},
                  {"requests", Json::array()},
                  {"comments", Json::object()},
                  {"vpn_grants", Json::array()}};
  // Only the account's own user starts with data; any other owner keeps the empty lists above. An
  // account without "owner" counts as "1001".
  if (owner == account_.value("owner", "1001")) {
    if (account_.contains("business") && account_["business"].is_object())
      for (const auto& [key, value] : account_["business"].items()) company[key] = value;
    // Set after the loop, so a "vpn_grants" inside "business" is always overwritten by the
    // account's own, or by an empty list when it has none.
    company["vpn_grants"] = account_.value("vpn_grants", Json::array());
  }
  // The state is a copy: once it is stored, later changes to account_["business"] no longer reach
  // this owner.
  return companies_[owner] = std::move(company);
}

void Backend::addBusinessRoutes() {
  // Every company route: 404 without the company API; a write answers as it
  // did for a key it saw before, so a resend changes nothing twice.
  auto company = [this](const std::string& method, const std::string& path, auto handler) {
    route(method, "/business/v1" + path,
          [this, method, handler](Call& c, httplib::Response& res) {
            // Tested before the key lookup and before companyOf(), so while the API is off no
            // stored answer is replayed and no state is built.
            if (companyControl_.value("unsupported", false)) return detail(res, 404, "Not Found");
            const std::string key = c.request.get_header_value("Idempotency-Key");
            // A GET ignores the key and always reads the present state; a write without a key runs
            // every time.
            if (method != "GET" && !key.empty()) {
              if (auto it = companyKeys_.find(key); it != companyKeys_.end()) {
                res.status = it->second["status"].get<int>();
                const std::string text = it->second["text"].get<std::string>();
                // A 204 was stored with an empty text, so its replay sets the status alone and no
                // JSON content type.
                if (!text.empty()) res.set_content(text, "application/json");
                return;
              }
            }
            handler(c, res, companyOf(c));
            // Refusals below 500 are kept too: a 422 repeated under the same key answers 422 again
            // even if its body is now right. A 5xx is not kept, so the resend runs the handler
            // afresh.
            if (method != "GET" && !key.empty() && res.status < 500)
              companyKeys_[key] = {{"status", res.status}, {"text", res.body}};
          });
  };

  company("GET", "/organizations",
          [](Call&, httplib::Response& res, Json& co) { envelope::send(res, 200, items(co["organizations"])); });
  company("GET", "/me/vpn-grants",
          [](Call&, httplib::Response& res, Json& co) { envelope::send(res, 200, items(co["vpn_grants"])); });
  company("GET", "/me/notifications", [](Call&, httplib::Response& res, Json& co) {
    envelope::send(res, 200, items(co["notifications"]));
  });
  // Pending invitations, without the tokens their mails carried.
  company("GET", "/me/invitations", [](Call&, httplib::Response& res, Json& co) {
    Json list = Json::array();
    // Each entry is taken by value. Erasing the token through a reference would remove it from the
    // state, and the preview could no longer find the invitation.
    for (Json i : co["invitations"]) {
      i.erase("token");
      list.push_back(std::move(i));
    }
    envelope::send(res, 200, items(list));
  });
  company("PATCH", "/me/notifications/{id}", [](Call& c, httplib::Response& res, Json& co) {
    for (auto& n : co["notifications"]) {
      if (n.value("id", "") != c.params["id"]) continue;
      // Only "read" is taken from the body; other members are ignored, and a body without it still
      // answers 204.
      if (c.body.is_object() && c.body.contains("read")) n["data"]["read"] = c.body["read"];
      res.status = 204;
      return;
    }
    detail(res, 404, "Notification not found");
  });

  company("GET", "/me/requests",
          [](Call&, httplib::Response& res, Json& co) { envelope::send(res, 200, items(co["requests"])); });
  company("POST", "/me/requests", [this](Call& c, httplib::Response& res, Json& co) {
    const std::string subject = envelope::textMember(c.body, "subject");
    const std::string body = envelope::textMember(c.body, "body");
    if (subject.empty() || body.empty()) return detail(res, 422, "Subject and text are required");
    // The offset keeps new ids clear of the small ones in the starting data: with counter_ at 0
    // the first is "r-101", beside the account's "r-1".
    Json request = {{"id", "r-" + std::to_string(++counter_ + 100)},
                    {"organization_id", envelope::member(c.body, "organization_id")},
                    {"data",
                     {{"subject", subject},
                      {"status", "open"},
                      {"body", body},
                      {"diagnostics_consent", envelope::member(c.body, "diagnostics_consent")}}}};
    // Goes in at the front, so the list shows the newest request first.
    co["requests"].insert(co["requests"].begin(), request);
    envelope::send(res, 201, request);
  });
  company("GET", "/me/requests/{id}/comments", [](Call& c, httplib::Response& res, Json& co) {
    const Json& comments = co["comments"];
    // Must come before the lookup below: operator[] on a const object needs an existing key and
    // cannot add one.
    if (!comments.contains(c.params["id"])) return detail(res, 404, "Request not found");
    envelope::send(res, 200, items(comments[c.params["id"]]));
  });

  company("POST", "/me/invitations/preview", [](Call& c, httplib::Response& res, Json& co) {
    const std::string token = envelope::textMember(c.body, "token");
    for (Json i : co["invitations"]) {
      // The empty test is needed because an invitation without a token reads as "" here and would
      // match an empty one.
      if (token.empty() || i.value("token", "") != token) continue;
      // Works on a copy, so a preview uses nothing up and the invitation can still be claimed or
      // declined.
      i.erase("token");
      return envelope::send(res, 200, i);
    }
    detail(res, 410, "This invitation has expired or was already used");
  });
  company("POST", "/me/invitations/claim", [](Call& c, httplib::Response& res, Json& co) {
    // Only the JSON value true passes; 1 or "true" gets the 422.
    if (envelope::member(c.body, "consent") != true) return detail(res, 422, "Consent is required");
    const Json id = envelope::member(c.body, "invitation_id");
    auto& list = co["invitations"];
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)["id"] != id) continue;
      // Copied out because the entry is erased below. Claiming "inv-1" adds {"org-9", "Globex",
      // "member"} to the organisations.
      const Json org = it->value("organization", Json::object());
      co["organizations"].push_back(
          {{"id", org.value("id", "")}, {"name", org.value("name", "")}, {"role", "member"}});
      // Erasing invalidates the iterator, so the handler returns without going on. A second claim
      // then finds nothing and gets the 410, unless its key replays the first answer.
      list.erase(it);
      return envelope::send(res, 200, Json{{"status", "claimed"}});
    }
    detail(res, 410, "This invitation has expired or was already used");
  });
  company("POST", "/me/invitations/{id}/decline", [](Call& c, httplib::Response& res, Json& co) {
    auto& list = co["invitations"];
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->value("id", "") != c.params["id"]) continue;
      // Unlike a claim, this needs no consent and adds no organisation.
      list.erase(it);
      res.status = 204;
      return;
    }
    detail(res, 410, "This invitation has expired or was already used");
  });

  // A company service's policy: its own "corporate_policy", else one that
  // names its organisation and itself as the entry, without an activity
  // journal; the control's "policy_versions" replace the version.
  company("GET", "/me/services/{id}/policy", [this](Call& c, httplib::Response& res, Json&) {
    const Json* s = service(c.params["id"]);
    // A service that is found but has no "corporate_organization_id" answers the same 404 as an
    // unknown one.
    if (!s || !s->contains("corporate_organization_id"))
      return detail(res, 404, "no company policy for this service");
    // A copy of the service's policy, so the version set below stays out of the service itself.
    Json policy = s->contains("corporate_policy")
                      ? (*s)["corporate_policy"]
                      : Json{{"organization_id", (*s)["corporate_organization_id"]},
                             {"name", "Default"},
                             {"version", 1},
                             {"config", {{"entry_service_id", (*s)["id"]}, {"rules", Json::array()}}},
                             {"activity_audit", {{"enabled", false}}}};
    const Json versions = companyControl_.value("policy_versions", Json::object());
    // Keys are service ids as text: {"204": 3} makes service 204 answer version 3 and leaves the
    // others alone.
    if (versions.contains(c.params["id"])) policy["version"] = versions[c.params["id"]];
    envelope::send(res, 200, policy);
  });

  // Returns false for another path, leaving the response untouched, and true once it has answered.
  moreControls_.push_back([this](Call& c, httplib::Response& res) -> bool {
    if (c.request.path != "/_testbed/business") return false;
    if (c.request.method == "POST") {
      if (!c.body.is_object()) {
        detail(res, 400, "an object is expected");
        return true;
      }
      // Each value is replaced whole: posting {"policy_versions": {"204": 3}} drops versions set
      // earlier for other ids, while a key left out keeps its value.
      for (const char* key : {"unsupported", "policy_versions"})
        if (c.body.contains(key)) companyControl_[key] = c.body[key];
      // Before the own user's first company request there is no state yet, so the lists go into
      // account_["business"], from which companyOf() later builds it. Afterwards they go straight
      // into the live state.
      Json& own = companies_.count(account_.value("owner", "1001"))
                      ? companies_[account_.value("owner", "1001")]
                      : (account_["business"].is_object() ? account_["business"]
                                                          : account_["business"] = Json::object());
      for (const char* key : {"organizations", "invitations", "notifications", "requests", "vpn_grants"})
        if (c.body.contains(key)) own[key] = c.body[key];
      // companyOf() takes the grants from here, so without this line grants posted before the
      // first request would be lost.
      if (c.body.contains("vpn_grants")) account_["vpn_grants"] = c.body["vpn_grants"];
    }
    // Lists only owners whose state has been built, so it is empty until a company request gets as
    // far as companyOf(). A POST gets this answer too, after its changes.
    Json owners = Json::object();
    for (const auto& [owner, state] : companies_) owners[owner] = state;
    envelope::send(res, 200, envelope::success({{"control", companyControl_}, {"owners", owners}}));
    return true;
  });
}

}  // namespace tolvan::testbed
