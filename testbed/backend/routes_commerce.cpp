// Promo codes, recurring subscriptions, deleting an unpaid order's service,
// gifts, the payment history, renewal data and the referral programme's
// lists, settings, payouts, attach and deferred match.
//
// Account keys read here (all optional):
//   "promo_codes": {CODE: percent} (default {"SPRING": 20}); another code is
//     refused with 400 "promo_not_found". A quote prices the plan of its
//     "pricing_id" as the catalogue lists it (the shared quote for the shared
//     tier), times the quantity; 5.00 USD a month for an unlisted plan.
//   "promo_offers", "promo_plans": lists.
//   "recurring": the recurring subscriptions (default one, id 7); actions on
//     an unknown id answer 404. Actions follow the state: a store-billed one
//     refuses all but cancel (409 "store_managed"); cancel needs "can_cancel"
//     (a pending one becomes "canceled", another ends at the period's end),
//     or answers 409 with its "cancel_refusal" code; resume needs
//     "can_resume" ("paypal" answers "pending_approval" with a link);
//     quantity needs "can_change_quantity" ("quantity_locked"; a running one
//     waits for approval), checkout a pending one ("not_pending"); resubscribe needs
//     "resubscribe_required". A checkout marks it paid: active after the next
//     "recurring_paid_after" listings (default 2), as is one with "testbed_active_after" set.
//   A gift purchase is open to guests; "gifts_sent": every purchase body.
//   "transactions": the history; "renewal_info": {service id: data}.
//   "referral_payouts", "referral_rewards", "referral_people": the lists;
//     "referral_balance" (default 50): a payout above it is refused with 409.
//   "referral_attach_status": the attach's status (default 200); every
//     attach body is logged in "referral_attached". "referral_deferred": the
//     deferred match's data (default {"matched": false, "reason": "no_click"}),
//     open to guests; "referral_deferred_status" answers that status instead.
// Every list of bodies logged here also records the session's owner.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"
#include "testbed/backend/plan_catalogue.h"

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
                       {"currency", "USD"},
                       {"can_cancel", true},
                       {"can_change_quantity", true}}});
}

// A catalogue pricing's price: minor units, currency and months.
struct PlanPrice {
  std::int64_t minor = 0;
  std::string currency;
  int months = 1;
};

// The price the catalogue lists for `pricingId` (its shared quote's for the
// shared tier); none when the catalogue does not list it.
std::optional<PlanPrice> planPriceOf(const Json& catalogue, const std::string& pricingId,
                                     bool shared) {
  if (!catalogue.is_array()) return std::nullopt;
  for (const auto& country : catalogue)
    for (const auto& p : member(country, "packages"))
      for (const auto& pr : member(p, "pricing")) {
        if (member(pr, "pricing_id") != pricingId && member(pr, "id") != pricingId) continue;
        const Json& priced = shared && member(pr, "shared_vpn").is_object() ? pr["shared_vpn"] : pr;
        PlanPrice out;
        try {
          out.minor = std::llround(std::stod(textMember(priced, "price")) * 100);
          out.months = std::stoi(textMember(pr, "term"));
        } catch (const std::exception&) {
          return std::nullopt;
        }
        if (textMember(pr, "period") == "year") out.months *= 12;
        out.currency = textMember(priced, "currency");
        if (out.currency.empty()) out.currency = textMember(pr, "currency");
        return out;
      }
  return std::nullopt;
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
    // The quoted plan's price where the account's catalogue lists it, else 5.00 USD.
    const Json listed = member(member(account_, "answers"), "packages/full-list");
    const std::optional<PlanPrice> plan =
        planPriceOf(listed.is_array()           ? listed
                    : account_.contains("shop") ? planCatalogue()
                                                : Json::array(),
                    textMember(c.body, "pricing_id"), textMember(c.body, "vpn_tier") == "shared");
    const PlanPrice price = plan.value_or(PlanPrice{500, "USD", 1});
    const std::int64_t original =
        price.minor *
        std::max<std::int64_t>(1, quantity.is_number_integer() ? quantity.get<std::int64_t>() : 1);
    const std::int64_t discount = original * percent.get<std::int64_t>() / 100;
    send(res, 200,
         success({{"quote_id", "pq-" + std::to_string(++counter_)},
                  {"code", code},
                  {"currency", price.currency},
                  {"original_minor", original},
                  {"discount_minor", discount},
                  {"total_minor", original - discount},
                  {"term_months", price.months},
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
    Json shown = Json::array();
    for (Json& r : recurring()) {
      if (!r.is_object()) {
        shown.push_back(r);
        continue;
      }
      // A pending one with "testbed_active_after" turns active once that many listings saw it.
      if (member(r, "testbed_active_after").is_number_integer()) {
        const std::int64_t left = r["testbed_active_after"].get<std::int64_t>() - 1;
        if (left <= 0) {
          r.erase("testbed_active_after");
          r["status"] = "active";
          r["awaiting_confirmation"] = false;
          r["can_change_quantity"] = false;
          r["used_slots"] = r.value("quantity", 1);
        } else {
          r["testbed_active_after"] = left;
        }
      }
      Json out = r;
      out.erase("testbed_active_after");
      shown.push_back(out);
    }
    send(res, 200, success({{"subscriptions", shown}}));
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
        Json& r = *found;
        const std::string action = c.params["action"];
        const std::string status = textMember(r, "status");
        const bool store = member(r, "managed_by").is_string() && r["managed_by"] != "gateway";
        const auto flagOf = [&r](const char* key) { return r.value(key, false) == true; };
        // The refusals a real server gives: store-billed ones change only in the store.
        if (store && action != "cancel")
          return send(res, 409, error("Managed by the store", "store_managed"));
        if (action == "cancel") {
          if (store) return send(res, 409, error("Cancel it in the store", "store_managed"));
          if (!flagOf("can_cancel"))
            return send(res, 409, error("Cannot cancel", "not_cancelable"));
          if (member(r, "cancel_refusal").is_string())
            return send(res, 409, error("Refused", r["cancel_refusal"].get<std::string>()));
          if (status == "pending") {
            r["status"] = "canceled";
          } else {
            r["cancel_at_period_end"] = true;
            r["can_resume"] = true;
          }
          r["can_cancel"] = false;
          r.erase("testbed_active_after");
          return send(res, 200, success(r));
        }
        if (action == "resume") {
          if (!flagOf("can_resume")) return send(res, 409, error("Cannot resume", "not_resumable"));
          r["cancel_at_period_end"] = false;
          r["can_resume"] = false;
          r["can_cancel"] = true;
          if (textMember(r, "provider") == "paypal")
            return send(
                res, 200,
                success({{"status", "pending_approval"},
                         {"approve_url", "https://pay.tolvanvpn.test/approve/" + c.params["id"]}}));
          return send(res, 200, success({{"status", "resumed"}}));
        }
        if (action == "quantity") {
          const Json q = member(c.body, "quantity");
          if (!q.is_number_integer() || q.get<int>() < 1 || q.get<int>() > 20)
            return send(res, 400, error("quantity must be 1 to 20", "validation_error"));
          if (!flagOf("can_change_quantity"))
            return send(res, 409, error("The slot count is fixed", "quantity_locked"));
          if (status != "pending") {
            // A running subscription changes once the payer approves it at the provider.
            r["pending_quantity"] = q;
            return send(
                res, 200,
                success({{"status", "pending_approval"},
                         {"approve_url", "https://pay.tolvanvpn.test/approve/" + c.params["id"]}}));
          }
          const double unit = std::strtod(textMember(r, "unit_amount").c_str(), nullptr);
          r["quantity"] = q;
          char total[32];
          std::snprintf(total, sizeof total, "%.2f", unit * q.get<int>());
          r["total_amount"] = total;
          return send(res, 200, success({{"status", "updated"}}));
        }
        if (action == "checkout") {
          if (status != "pending") return send(res, 409, error("Nothing to pay", "not_pending"));
          // Paid in the browser: active after the next two listings.
          r["testbed_active_after"] = member(account_, "recurring_paid_after").is_number_integer()
                                          ? account_["recurring_paid_after"]
                                          : Json(2);
          return send(
              res, 200,
              success({{"payment_url", "https://pay.tolvanvpn.test/recurring/" + c.params["id"]}}));
        }
        if (action == "resubscribe") {
          if (!flagOf("resubscribe_required"))
            return send(res, 409, error("Nothing to confirm", "resubscribe_not_needed"));
          r["resubscribe_state"] = "started";
          return send(res, 200,
                      success({{"redirect_url",
                                "https://pay.tolvanvpn.test/resubscribe/" + c.params["id"]}}));
        }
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
    // A suspended service may be renewed too.
    bool suspended = false;
    for (const auto& s : listOr(account_, "suspended", Json::array()))
      suspended = suspended || (s.is_object() && s.value("id", "") == c.params["id"]);
    if (!service(c.params["id"]) && !suspended)
      return send(res, 404, error("service not found"));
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
  route("PUT", "/referral/settings", [logged](Call& c, httplib::Response& res) {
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
