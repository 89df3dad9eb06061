// What the reminders read of the account: its notification settings, kept
// per owner.
//
// Answers: GET "/account/notification-settings" → data {"enabled",
// "onboarding", "checkout", "renewal", "reengagement", "frequency",
// "quiet_hours", "email_enabled"} (the account's "notification_settings" as
// the starting form); PUT the same → the stored form. A PUT whose body is
// no object, names a key not in the form or gives a value of the wrong
// type is refused with 400 "invalid_settings" and changes nothing. The unpaid
// orders are the checkout's routes (routes_checkout.cpp). Without a session
// every route answers 401; the route faults give the rest (a 401 once, a
// malformed body).
// Control: "GET /_testbed/notification-settings" → the stored form by owner.

#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"

namespace tolvan::testbed {

using envelope::error;
using envelope::send;
using envelope::success;

namespace {

Json defaultNotificationForm() {
  return Json{{"enabled", true},     {"onboarding", true},   {"checkout", true},
              {"renewal", true},     {"reengagement", true}, {"frequency", "normal"},
              {"quiet_hours", true}, {"email_enabled", true}};
}

// Why the form cannot be taken, or empty when it can.
std::string formProblem(const Json& body, const Json& form) {
  if (!body.is_object()) return "the body is not an object";
  for (const auto& [key, value] : body.items()) {
    if (!form.contains(key)) return "unknown key " + key;
    if (key == "frequency") {
      if (!value.is_string()) return "frequency is not a text";
      const std::string f = value.get<std::string>();
      if (f != "rare" && f != "normal" && f != "frequent") return "unknown frequency " + f;
    } else if (!value.is_boolean()) {
      return key + " is not a boolean";
    }
  }
  return {};
}

}  // namespace

void Backend::addNotificationRoutes() {
  auto formOf = [this](const Json& caller) -> Json& {
    const std::string owner = caller["owner"];
    auto it = notificationForms_.find(owner);
    if (it == notificationForms_.end()) {
      Json form = defaultNotificationForm();
      if (account_.contains("notification_settings"))
        for (const auto& [k, v] : account_["notification_settings"].items()) form[k] = v;
      it = notificationForms_.emplace(owner, form).first;
    }
    return it->second;
  };

  route("GET", "/account/notification-settings", [this, formOf](Call& c, httplib::Response& res) {
    const Json* caller = sessionOf(c.request);
    if (!caller) {
      send(res, 401, error("unauthorized"));
      return;
    }
    send(res, 200, success(formOf(*caller)));
  });

  route("PUT", "/account/notification-settings", [this, formOf](Call& c, httplib::Response& res) {
    const Json* caller = sessionOf(c.request);
    if (!caller) {
      send(res, 401, error("unauthorized"));
      return;
    }
    Json& form = formOf(*caller);
    const std::string problem = formProblem(c.body, form);
    if (!problem.empty()) {
      send(res, 400, error("Invalid notification settings: " + problem, "invalid_settings"));
      return;
    }
    for (const auto& [k, v] : c.body.items()) form[k] = v;
    send(res, 200, success(form));
  });

  moreControls_.push_back([this](Call& c, httplib::Response& res) -> bool {
    if (c.request.path != "/_testbed/notification-settings" || c.request.method != "GET")
      return false;
    Json forms = Json::object();
    for (const auto& [owner, form] : notificationForms_) forms[owner] = form;
    send(res, 200, success(forms));
    return true;
  });
}

Json Backend::reminderAccount(std::time_t now) {
  const auto at = [now](long long secs) { return rfc3339Of(static_cast<std::time_t>(now + secs)); };
  Json account = homeAccount(now);
  Json services = Json::array();
  const auto base = [&](const std::string& id, const std::string& place) {
    for (const auto& s : account["services"])
      if (s["id"] == "201") {
        Json copy = s;
        copy["id"] = id;
        copy["location"] = place;
        copy["city_names"] = Json::array({{{"lang", "en"}, {"name", place}}});
        copy.erase("billing_issue");
        copy.erase("access_until");
        return copy;
      }
    return Json::object();
  };
  // Paid by hand, due in 8 days: renewal reminders at 7, 3 and 1 days.
  Json manual = base("401", "Frankfurt");
  manual["billing_mode"] = "manual";
  manual["auto_renew"] = false;
  manual["paid_until"] = at(8 * 86'400);
  manual["date_renews"] = at(8 * 86'400).substr(0, 10);
  services.push_back(manual);
  // A trial that ends in two days.
  Json trial = base("402", "Amsterdam");
  trial["trial_until"] = at(2 * 86'400);
  trial["billing_mode"] = "trial";
  services.push_back(trial);
  // Its recurring charge failed.
  Json issue = base("403", "Helsinki");
  issue["billing_issue"] = "past_due";
  issue["access_until"] = at(3 * 86'400);
  services.push_back(issue);
  account["services"] = services;
  // Suspended, to be restored within four days (the home account's list).
  account["created_at"] = at(-40 * 86'400);
  account["pending_orders"] = Json::array({{{"invoice_id", "inv-77"},
                                            {"service_id", "404"},
                                            {"amount", "9.5"},
                                            {"currency", "USD"},
                                            {"location", "Oslo"},
                                            {"date_billed", at(-3600)}}});
  account["answers"]["account/info"] = {{"created_at", at(-40 * 86'400)}};
  return account;
}

}  // namespace tolvan::testbed
