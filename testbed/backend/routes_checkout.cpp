// What the checkout reads of the account: its unpaid orders, the web
// gateway's trial offer and the referral programme that invites a friend
// after a payment.
//
// Answers:
//   GET "/orders/pending" (with "?lang=", which changes nothing here) → data:
//     the account's "pending_orders".
//   GET "/subscriptions/recurring/trial" (with "?term_months=" or none) →
//     data: the account's "trial_offers" entry for that term, else its
//     "default" entry, else {"eligible": false}. An account whose account
//     record ("answers" → "account/info") turns "trial_at_checkout" off gets
//     {"eligible": false}; its "trial_offer_window" is the offer's
//     "offer_window" unless the offer names one.
//   GET "/referral" → data: the account's "referral" over {"code",
//     "link", "rate_bps", "first_payment_rate_bps"} (and, for a shop account,
//     "balance" "0.00" and "can_spend" false); "referral": null answers an
//     empty object (no programme).
// Without a session every route answers 401. Faults ("/_testbed/fault") give
// the rest: 503s, stalls and malformed bodies.

#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"

namespace tolvan::testbed {

using envelope::error;
using envelope::send;
using envelope::success;

void Backend::addCheckoutRoutes() {
  route("GET", "/orders/pending", [this](Call& c, httplib::Response& res) {
    if (!sessionOf(c.request)) return send(res, 401, error("unauthorized"));
    send(res, 200, success(account_.value("pending_orders", Json::array())));
  });

  route("GET", "/subscriptions/recurring/trial", [this](Call& c, httplib::Response& res) {
    if (!sessionOf(c.request)) return send(res, 401, error("unauthorized"));
    const Json answers = account_.value("answers", Json::object());
    const Json info = answers.value("account/info", Json::object());
    if (info.contains("trial_at_checkout") && info["trial_at_checkout"] == false)
      return send(res, 200, success({{"eligible", false}}));
    const Json offers = account_.value("trial_offers", Json::object());
    const std::string term = c.request.get_param_value("term_months");
    Json offer = !term.empty() && offers.contains(term) ? offers[term]
                 : offers.contains("default")           ? offers["default"]
                 : answers.contains("trial_offer")      ? answers["trial_offer"]
                                                        : Json{{"eligible", false}};
    if (offer.value("eligible", false) && !offer.contains("offer_window"))
      offer["offer_window"] = info.value("trial_offer_window", true);
    send(res, 200, success(offer));
  });

  route("GET", "/referral", [this](Call& c, httplib::Response& res) {
    if (!sessionOf(c.request)) return send(res, 401, error("unauthorized"));
    const Json answers = account_.value("answers", Json::object());
    if (answers.contains("referral")) return send(res, 200, success(answers["referral"]));
    if (account_.contains("referral") && account_["referral"].is_null())
      return send(res, 200, success(Json::object()));
    Json summary{{"code", "FRIEND1"},
                 {"link", "https://tolvanvpn.com/r/FRIEND1"},
                 {"rate_bps", 1000},
                 {"first_payment_rate_bps", 2000}};
    if (account_.contains("shop")) {
      summary["balance"] = "0.00";
      summary["can_spend"] = false;
    }
    const Json overrides = account_.value("referral", Json::object());
    for (const auto& [k, v] : overrides.items()) summary[k] = v;
    send(res, 200, success(summary));
  });
}

}  // namespace tolvan::testbed
