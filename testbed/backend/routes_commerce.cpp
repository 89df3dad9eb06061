// Promo codes, recurring subscriptions, deleting an unpaid order's service,
// gifts, the payment history, renewal data and the referral programme's
// lists, settings, payouts, attach and deferred match.
//
// Account keys read here (all optional):
//   "promo_codes": {CODE: percent} (default {"SPRING": 20}); another code is
//     refused with 400 "promo_not_found". "promo_offers", "promo_plans": lists.
//   "recurring": the recurring subscriptions (default one, id 7); actions on
//     an unknown id answer 404.
//   A gift purchase is open to guests; "gifts_sent": every purchase body.
//   "transactions": the history; "renewal_info": {service id: data}.
//   "referral_payouts", "referral_rewards", "referral_people": the lists;
//     "referral_balance" (default 50): a payout above it is refused with 409.
//   "referral_attach_status": the attach's status (default 200); every
//     attach body is logged in "referral_attached". "referral_deferred": the
//     deferred match's data (default {"matched": false, "reason": "no_click"}),
//     open to guests; "referral_deferred_status" answers that status instead.
// Every list of bodies logged here also records the session's owner.

#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"

namespace tolvan::testbed {

using envelope::error;
using envelope::member;
using envelope::send;
using envelope::success;
using envelope::textMember;

namespace {

Json listOr(const Json& account, const char* key, Json fallback) {
  const Json value = member(account, key);
  return value.is_array() ? value : fallback;
}

Json defaultRecurring() {
  return Json::array({{{"id", 7},
                       {"provider", "gateway"},
                       {"payment_method", "card"},
                       {"status", "active"},
                       {"term_months", 1},
                       {"quantity", 2},
                       {"unit_amount", "5.00"},
                       {"total_amount", "10.00"},
                       {"currency", "EUR"},
                       {"can_cancel", true},
                       {"can_change_quantity", true}}});
}

}  // namespace

void Backend::addCommerceRoutes() {
  auto owner = [this](Call& c) -> Json {
    const Json* s = sessionOf(c.request);
    return s ? member(*s, "owner") : Json(nullptr);
  };
  auto logged = [this, owner](const char* key, Call& c) {
    if (!account_[key].is_array()) account_[key] = Json::array();
    account_[key].push_back({{"owner", owner(c)}, {"body", c.body}});
  };

  // --- promo codes
  route("POST", "/orders/quote", [this, logged](Call& c, httplib::Response& res) {
    logged("promo_quotes", c);
    const std::string code = textMember(c.body, "promo_code");
    const Json codes = member(account_, "promo_codes").is_object() ? account_["promo_codes"]
                                                                   : Json{{"SPRING", 20}};
    const Json percent = member(codes, code.c_str());
    if (!percent.is_number_integer())
      return send(res, 400, error("Unknown promo code", "promo_not_found"));
    const Json quantity = member(c.body, "quantity");
    const std::int64_t original =
        500 *
        std::max<std::int64_t>(1, quantity.is_number_integer() ? quantity.get<std::int64_t>() : 1);
    const std::int64_t discount = original * percent.get<std::int64_t>() / 100;
    send(res, 200,
         success({{"quote_id", "pq-" + std::to_string(++counter_)},
                  {"code", code},
                  {"currency", "EUR"},
                  {"original_minor", original},
                  {"discount_minor", discount},
                  {"total_minor", original - discount},
                  {"term_months", 1},
                  {"expires_at", rfc3339Of(std::time(nullptr) + 900)}}));
  });
  route("POST", "/promocodes/offers", [this](Call&, httplib::Response& res) {
    send(res, 200, success(listOr(account_, "promo_offers", Json::array())));
  });
  route("POST", "/promocodes/plans", [this](Call& c, httplib::Response& res) {
    if (!member(c.body, "pricing_id").is_number_integer())
      return send(res, 400, error("pricing_id must be a number", "validation_error"));
    send(res, 200, success(listOr(account_, "promo_plans", Json::array())));
  });
  route("POST", "/promocodes/store-offer", [this](Call& c, httplib::Response& res) {
    const std::string code = textMember(c.body, "code");
    const Json codes = member(account_, "promo_codes").is_object() ? account_["promo_codes"]
                                                                   : Json{{"SPRING", 20}};
    if (!member(codes, code.c_str()).is_number_integer())
      return send(res, 400, error("Unknown promo code", "promo_not_found"));
    send(res, 200,
         success({{"offer_id", "offer-" + code}, {"product_id", member(c.body, "product_id")}}));
  });

  // --- recurring subscriptions
  auto recurring = [this]() -> Json& {
    if (!account_["recurring"].is_array()) account_["recurring"] = defaultRecurring();
    return account_["recurring"];
  };
  route("GET", "/subscriptions/recurring", [recurring](Call&, httplib::Response& res) {
    send(res, 200, success({{"subscriptions", recurring()}}));
  });
  route(
      "POST", "/subscriptions/recurring/{id}/{action}",
      [this, recurring, logged](Call& c, httplib::Response& res) {
        logged("recurring_actions", c);
        Json* found = nullptr;
        for (auto& r : recurring())
          if (member(r, "id").is_number_integer() &&
              std::to_string(r["id"].get<std::int64_t>()) == c.params["id"])
            found = &r;
        if (!found) return send(res, 404, error("subscription not found"));
        const std::string action = c.params["action"];
        if (action == "cancel") {
          (*found)["cancel_at_period_end"] = true;
          return send(res, 200, success(*found));
        }
        if (action == "resume") {
          (*found)["cancel_at_period_end"] = false;
          return send(res, 200, success({{"status", "resumed"}}));
        }
        if (action == "quantity") {
          (*found)["pending_quantity"] = member(c.body, "quantity");
          return send(res, 200,
                      success({{"status", "pending_approval"},
                               {"approve_url", "https://pay.tolvanvpn.test/approve/7"}}));
        }
        if (action == "checkout")
          return send(
              res, 200,
              success({{"payment_url", "https://pay.tolvanvpn.test/recurring/" + c.params["id"]}}));
        if (action == "resubscribe")
          return send(res, 200,
                      success({{"redirect_url",
                                "https://pay.tolvanvpn.test/resubscribe/" + c.params["id"]}}));
        send(res, 404, error("no such action"));
      });
  route("POST", "/services/{id}/delete-pending", [this, logged](Call& c, httplib::Response& res) {
    logged("pending_deleted", c);
    if (!service(c.params["id"])) return send(res, 404, error("service not found"));
    Json body = success(Json::object());
    body["message"] = "Pending order deleted";
    send(res, 200, body);
  });

  // --- gifts: a purchase open to guests (the gift cards' own routes are routes_gifts.cpp)
  route(
      "POST", "/gifts/purchase",
      [this, logged](Call& c, httplib::Response& res) {
        logged("gifts_sent", c);
        if (!member(c.body, "term_months").is_number_integer())
          return send(res, 400,
                      Json{{"status", "error"},
                           {"message", "term_months is required"},
                           {"error_code", "validation_error"},
                           {"data", {{"field", "term_months"}}}});
        send(res, 200,
             success({{"gift_id", ++counter_}, {"code", "GIFT-" + std::to_string(counter_)}}));
      },
      true);

  // --- payment history and renewal data
  route("GET", "/transactions/history", [this](Call&, httplib::Response& res) {
    send(res, 200, success(listOr(account_, "transactions", Json::array())));
  });
  route("GET", "/services/{id}/renewal-info", [this](Call& c, httplib::Response& res) {
    if (!service(c.params["id"])) return send(res, 404, error("service not found"));
    const Json info = member(member(account_, "renewal_info"), c.params["id"].c_str());
    send(res, 200,
         success(info.is_object()
                     ? info
                     : Json{{"service_id", c.params["id"]}, {"options", Json::array()}}));
  });

  // --- referral programme
  route("GET", "/referral/payouts", [this](Call&, httplib::Response& res) {
    send(res, 200, success({{"items", listOr(account_, "referral_payouts", Json::array())}}));
  });
  route("GET", "/referral/rewards", [this](Call&, httplib::Response& res) {
    send(res, 200, success({{"items", listOr(account_, "referral_rewards", Json::array())}}));
  });
  route("GET", "/referral/people", [this](Call&, httplib::Response& res) {
    send(res, 200, success({{"items", listOr(account_, "referral_people", Json::array())}}));
  });
  route("POST", "/referral/payouts", [this, logged](Call& c, httplib::Response& res) {
    logged("referral_payout_requests", c);
    const Json balance = member(account_, "referral_balance");
    const double available = balance.is_number() ? balance.get<double>() : 50.0;
    const Json amount = member(c.body, "amount");
    if (!amount.is_number() || amount.get<double>() > available)
      return send(res, 409, error("Not enough balance", "insufficient_balance"));
    const Json payout{{"id", ++counter_},
                      {"amount", amount},
                      {"destination", member(c.body, "destination")},
                      {"status", "requested"},
                      {"requested_at", rfc3339Of(std::time(nullptr))}};
    if (!account_["referral_payouts"].is_array()) account_["referral_payouts"] = Json::array();
    account_["referral_payouts"].push_back(payout);
    send(res, 200, success(payout));
  });
  route("DELETE", "/referral/payouts/{id}", [this](Call& c, httplib::Response& res) {
    Json& payouts = account_["referral_payouts"];
    if (payouts.is_array())
      for (auto it = payouts.begin(); it != payouts.end(); ++it)
        if (member(*it, "id").is_number_integer() &&
            std::to_string((*it)["id"].get<std::int64_t>()) == c.params["id"]) {
          payouts.erase(it);
          return send(res, 200, success(Json::object()));
        }
    send(res, 404, error("payout not found"));
  });
  route("PUT", "/referral/settings", [this, logged](Call& c, httplib::Response& res) {
    logged("referral_settings", c);
    const Json plan = member(c.body, "invite_plan");
    if (plan.is_string() && plan != "personal" && plan != "shared" && plan != "choice" &&
        plan != "free")
      return send(res, 400, error("Unknown plan", "invite_plan_invalid"));
    send(res, 200,
         success({{"code", "FRIEND1"},
                  {"link", "https://tolvanvpn.com/r/FRIEND1"},
                  {"invite_plan", plan.is_string() ? plan : Json("personal")}}));
  });
  route("POST", "/referral/attach", [this, logged](Call& c, httplib::Response& res) {
    logged("referral_attached", c);
    const Json status = member(account_, "referral_attach_status");
    const int code = status.is_number_integer() ? status.get<int>() : 200;
    if (code >= 200 && code < 300) return send(res, code, success({{"attached", true}}));
    send(res, code, error("attach refused", "referral_" + std::to_string(code)));
  });
  route(
      "POST", "/referral/deferred",
      [this, logged](Call& c, httplib::Response& res) {
        logged("referral_deferred_requests", c);
        const Json status = member(account_, "referral_deferred_status");
        if (status.is_number_integer()) return send(res, status.get<int>(), error("deferred"));
        const Json data = member(account_, "referral_deferred");
        send(res, 200,
             success(data.is_object() ? data : Json{{"matched", false}, {"reason", "no_click"}}));
      },
      true);
}

}  // namespace tolvan::testbed
