// Orders: new orders and slot orders under an idempotency key, paying and
// dismissing an unpaid order, renewals, subscriptions, shared store quotes
// and the trial welcome's eligibility.
//
// Answers:
//   POST "/orders/create": an "Idempotency-Key" seen before with the same body
//     answers what it answered then (the same order); with another body 422
//     "idempotency_key_reused". A slot order ("use_subscription_slot") takes a
//     free slot of "subscription_slots" as before; any other order needs
//     "pricing_id", "currency" and "payment_method" and the key, and makes an
//     unpaid order (paid when the account's "orders_paid" is true) with a
//     payment URL, added to "pending_orders". Every body is logged in
//     "orders" (slot orders also in "slot_orders").
//   POST "/orders/{id}/pay": 404 unless a pending order has that invoice id;
//     else its payment URL for the method.
//   POST "/orders/{id}/dismiss": removes the pending order.
//   POST "/orders/renew": 404 for an unknown service; else an unpaid renewal
//     order of it ("renew_answer" of the account replaces the data).
//   POST "/services/{id}/subscribe": with "store_product_id" a store account
//     token ("subscribe_store_token" of the account, else a new UUID); else an
//     unpaid subscription order.
//   Renewal and subscription orders are kept in "renewal_orders"; the control
//   "POST /_testbed/renewals/pay" {"invoice_id"} (default: the newest payable
//   one) pays one, as the browser would: the service's paid-until date (in
//   "services" and in its "renewal_info") moves on by the order's term (the
//   renewal or subscription option's term for its "pricing_id", else 1)
//   from the later of now and the old date; after a subscription its renewal action
//   reads "gateway" and the service renews automatically.
//   GET "/shared-vpn/store-quotes": a quote echoing the query ("store_quote"
//     of the account is merged over it).
//   GET "/subscriptions/trial-eligibility": the account's "trial_eligibility"
//     over {"eligible": false, "offer_window": true, "client_id": owner}.
// Faults give the refusals (409 "checkout_processing" with Retry-After, 503s,
// stalls).
//
// The order book: every paid order ("/orders/create" without a slot) is kept
// with its cart (the body without the payment's own fields) and a state,
// "payable", "paid", "replaced" or "dismissed". An order is paid at once for
// a code of the account's "gift_promo_codes" or a referral amount that covers
// the whole total. A body's "replaces_invoice_id" drops that payable order;
// one already paid refuses the new order with 409 "replaced_invoice_paid".
// A shop account (any "shop" member) sells the plan catalogue, and the
// service of an unpaid order joins "services" only once it is paid, unless
// "unpaid_services_listed" is true: then, as for other accounts, from the
// moment the order is made.
// Account switches: "order_refusals", a list whose first entry the next order
// takes: "gateway" (409 "gateway_unavailable"; an object {"kind": "gateway", …}
// sets its alternatives and one-time members), "closed_location" (409
// "location_not_open_from_russia" unless the body has "accept_closed"; an
// object {"kind": "closed_location", "alternatives": [...]} offers those),
// "trial" (409 "trial_not_available" for a trial order), "capacity" (409
// "shared_capacity_limited" for a shared order; an object {"kind": "capacity",
// "max_available": n} offers n seats), "promo_block" (409
// "promo_checkout_pending" naming the newest payable order); "order_stalls",
// how many orders are made and recorded and then answered only after
// "order_stall_ms" (30 s unless given).
// Controls: "GET /_testbed/orders" → {"orders": the book}; "POST
// /_testbed/orders/{invoice}/paid" pays a payable order as the browser's
// payment page would (404 unknown, 409 not payable). With "payment_base" in
// the account ("<backend>/pay"), orders' payment URLs name the backend's own
// payment page: GET "/pay/invoice/{id}" shows the order and a Pay button,
// whose POST pays it the same way (no session: the link is the ticket).
// A new service is where its order's package is: the package's city (its
// English name as the location), its country's flag and names. Its server is
// the account's "city_servers" entry of that city id (members such as
// "ipv4", "protocols" and "orvix_node_host" joined to the service); without
// one the service is still being set up ("provisioning", no server data)
// until the control "POST /_testbed/services/{id}/server" gives it the
// members of its body.
// "bought_service", an object, is what a new service is made from instead (its id,
// tier and configuration version are the order's), so that one can connect.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <thread>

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

std::string newUuid() {
  static std::mt19937_64 random{std::random_device{}()};
  const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      out += '-';
    } else if (i == 14) {
      out += '4';
    } else if (i == 19) {
      out += hex[8 + random() % 4];
    } else {
      out += hex[random() % 16];
    }
  }
  return out;
}

const Json* findPackage(const Json& catalogue, const std::string& groupId,
                        const std::string& cityId) {
  if (!catalogue.is_array()) return nullptr;
  for (const auto& country : catalogue) {
    if (member(country, "id") != groupId || !member(country, "packages").is_array()) continue;
    for (const auto& p : country["packages"])
      if (cityId.empty() || member(p, "city_id") == cityId) return &p;
  }
  return nullptr;
}

// What is bought, without how it is paid: two orders of one cart sell the same thing.
std::string cartOf(const Json& body) {
  Json cart = body;
  for (const char* k : {"payment_method", "replaces_invoice_id", "ru_open_check", "accept_closed",
                        "promo_code", "promo_quote_id", "use_referral_balance",
                        "expected_referral_amount", "expected_checkout_total"})
    cart.erase(k);
  return cart.dump();
}

// The months a catalogue pricing sells ("term" in months, or years for "year").
int termMonthsOf(const Json& catalogue, const std::string& pricingId) {
  if (!catalogue.is_array()) return 0;
  for (const auto& country : catalogue)
    for (const auto& p : member(country, "packages"))
      for (const auto& pr : member(p, "pricing")) {
        if (member(pr, "pricing_id") != pricingId && member(pr, "id") != pricingId) continue;
        int term = 0;
        try {
          term = std::stoi(textMember(pr, "term"));
        } catch (const std::exception&) {
        }
        return textMember(pr, "period") == "year" ? term * 12 : term;
      }
  return 0;
}

double numberOf(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      return std::stod(v.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return 0;
}

}  // namespace

void Backend::addOrderRoutes() {
  auto catalogue = [this]() -> Json {
    const Json answers = member(account_, "answers");
    const Json list = member(answers, "packages/full-list");
    if (list.is_array()) return list;
    return account_.contains("shop") ? planCatalogue() : Json::array();
  };
  // The service an order makes: where the order's package is, with the
  // server of that city when "city_servers" has one, else still being set up.
  auto newService = [this, catalogue](const Json& body) {
    const std::string tier =
        textMember(body, "vpn_tier").empty() ? "personal" : textMember(body, "vpn_tier");
    const std::string id = std::to_string(500 + ++counter_);
    Json made{{"id", id},
              {"location", "New"},
              {"service_tier", tier},
              {"configuration_version", "v1-" + id},
              {"protocols", Json::array()}};
    if (!orderingOwner_.empty()) made["owner"] = orderingOwner_;
    if (account_.contains("bought_service") && account_["bought_service"].is_object()) {
      Json shaped = account_["bought_service"];
      for (const char* own : {"id", "service_tier", "configuration_version"})
        shaped[own] = made[own];
      if (made.contains("owner")) shaped["owner"] = made["owner"];
      return shaped;
    }
    std::string groupId = textMember(body, "group_id");
    std::string cityId = textMember(body, "city_id");
    const Json places = member(body, "locations");
    if (groupId.empty() && places.is_array() && !places.empty()) {
      groupId = textMember(places[0], "group_id");
      cityId = textMember(places[0], "city_id");
    }
    const Json shop = catalogue();
    // An order that names no place is where its pricing is sold.
    if (groupId.empty() && shop.is_array())
      for (const auto& c : shop)
        for (const auto& p : member(c, "packages"))
          for (const auto& pr : member(p, "pricing"))
            if (groupId.empty() && !textMember(body, "pricing_id").empty() &&
                (member(pr, "id") == body["pricing_id"] ||
                 member(pr, "pricing_id") == body["pricing_id"])) {
              groupId = textMember(c, "id");
              cityId = textMember(p, "city_id");
            }
    if (const Json* p = findPackage(shop, groupId, cityId)) {
      cityId = textMember(*p, "city_id");
      const Json names = member(*p, "city_names");
      if (names.is_array() && !names.empty()) {
        made["city_names"] = names;
        made["location"] = textMember(names[0], "name");
        for (const auto& n : names)
          if (member(n, "lang") == "en") made["location"] = textMember(n, "name");
      }
      for (const auto& c : shop)
        if (member(c, "id") == groupId) {
          if (c.contains("flag")) made["flag"] = c["flag"];
          if (c.contains("names")) made["country_names"] = c["names"];
        }
    }
    const Json server = member(member(account_, "city_servers"), cityId.c_str());
    if (server.is_object()) {
      for (const auto& [k, v] : server.items()) made[k] = v;
    } else {
      made["provisioning"] = {{"started_at", rfc3339Of(std::time(nullptr))}, {"eta_seconds", 900}};
    }
    return made;
  };
  auto list = [this](const char* key) -> Json& {
    if (!account_[key].is_array()) account_[key] = Json::array();
    return account_[key];
  };

  auto slotOrder = [this, newService, list](const Json& body, int& status) -> Json {
    list("slot_orders").push_back(body);
    const std::string tier =
        textMember(body, "vpn_tier").empty() ? "personal" : textMember(body, "vpn_tier");
    const Json refusals = member(account_, "shared_capacity_refusals");
    if (tier == "shared" && refusals.is_number_integer() && refusals.get<int>() > 0) {
      account_["shared_capacity_refusals"] = refusals.get<int>() - 1;
      status = 409;
      return Json{{"status", "error"},
                  {"message", "No shared seats"},
                  {"error_code", "shared_capacity_limited"},
                  {"capacity", {{"available_now", 0}, {"max_available", 0}, {"can_grow", false}}}};
    }
    if (!account_["subscription_slots"].is_object())
      account_["subscription_slots"] = Json::object();
    Json& slots = account_["subscription_slots"][tier];
    if (!slots.is_object()) slots = Json::object();
    const Json free = member(slots, "free");
    if (!free.is_number_integer() || free.get<int>() < 1) {
      status = 409;
      return error("No subscription slots available", "no_subscription_slots_available");
    }
    slots["free"] = free.get<int>() - 1;
    Json added = newService(body);
    list("services").push_back(added);
    status = 200;
    return success({{"invoice_id", std::to_string(9000 + counter_)}, {"service_id", added["id"]}});
  };

  // Where an unpaid order is paid: the account's "payment_base" (the testbed's
  // own payment page, "<base>/pay"), else the gateway's name.
  auto payUrl = [this](const std::string& invoice) {
    const Json base = member(account_, "payment_base");
    return (base.is_string() ? base.get<std::string>() : std::string("https://pay.tolvanvpn.test")) +
           "/invoice/" + invoice;
  };
  auto paidOrder = [this, newService, list, catalogue, payUrl](const Json& body,
                                                                const std::string& kind) -> Json {
    bool paid = member(account_, "orders_paid") == true;
    const Json gifts = member(account_, "gift_promo_codes");
    if (gifts.is_array() && member(body, "promo_code").is_string())
      for (const auto& g : gifts) paid = paid || g == body["promo_code"];
    const double total = numberOf(member(body, "expected_checkout_total"));
    if (member(body, "use_referral_balance") == true && total > 0 &&
        numberOf(member(body, "expected_referral_amount")) >= total)
      paid = true;
    Json added = newService(body);
    const std::string invoice = std::to_string(9000 + counter_);
    Json order{
        {"paid", paid},
        {"client_id", member(account_, "owner").is_string() ? account_["owner"] : Json("1001")},
        {"invoice_id", invoice},
        {"service_id", added["id"]},
        {"payment_url",
         paid ? Json(nullptr) : Json(payUrl(invoice))},
        {"store_account_token", nullptr}};
    if (!paid) {
      list("pending_orders")
          .push_back({{"invoice_id", invoice},
                      {"service_id", added["id"]},
                      {"pricing_id", body.value("pricing_id", Json(""))},
                      {"amount", "5.00"},
                      {"currency", body.value("currency", Json("USD"))},
                      {"kind", kind}});
      // What the unpaid order sells, for a purchase link that looks for it.
      Json& pending = list("pending_orders").back();
      if (const int months = termMonthsOf(catalogue(), textMember(body, "pricing_id")))
        pending["term_months"] = months;
      for (const char* k : {"group_id", "city_id", "vpn_tier", "locations"})
        if (body.contains(k)) pending[k] = body[k];
      const Json shop = catalogue();
      if (const Json* package =
              findPackage(shop, textMember(body, "group_id"), textMember(body, "city_id")))
        pending["package_id"] = member(*package, "id");
    }
    Json entry{{"invoice_id", invoice},
               {"service_id", added["id"]},
               {"cart", cartOf(body)},
               {"pricing_id", body.value("pricing_id", Json(""))},
               {"payment_method", body.value("payment_method", Json(""))},
               {"state", paid ? "paid" : "payable"}};
    if (!paid && account_.contains("shop") && member(account_, "unpaid_services_listed") != true)
      entry["service"] = added;  // joins the services once paid
    else
      list("services").push_back(added);
    list("order_book").push_back(entry);
    return order;
  };
  auto bookEntry = [this](const std::string& invoice) -> Json* {
    Json& book = account_["order_book"];
    if (!book.is_array()) return nullptr;
    for (auto& e : book)
      if (member(e, "invoice_id") == invoice) return &e;
    return nullptr;
  };
  auto dropPending = [this](const std::string& invoice) {
    Json& pending = account_["pending_orders"];
    if (!pending.is_array()) return;
    Json kept = Json::array();
    for (const auto& p : pending)
      if (member(p, "invoice_id") != invoice) kept.push_back(p);
    pending = kept;
  };
  // Pays a payable order of the book (its service, held back until then,
  // joins the list): the answer's status and envelope.
  auto payInvoice = [bookEntry, dropPending,
                     list](const std::string& invoice) -> std::pair<int, Json> {
    Json* entry = bookEntry(invoice);
    if (!entry) return {404, error("Order not found", "order_not_found")};
    if ((*entry)["state"] != "payable")
      return {409,
              error("The order is " + (*entry)["state"].get<std::string>(), "order_not_payable")};
    (*entry)["state"] = "paid";
    dropPending(invoice);
    if (entry->contains("service")) {
      list("services").push_back((*entry)["service"]);
      entry->erase("service");
    }
    return {200, success(*entry)};
  };
  // The first of "order_refusals", taken by this order: its answer when it applies.
  auto refusal = [this](const Json& body, int& status) -> std::optional<Json> {
    Json& queue = account_["order_refusals"];
    if (!queue.is_array() || queue.empty()) return std::nullopt;
    // An object entry names its kind and, for "gateway", the members its answer
    // carries in place of the defaults (null drops a member).
    const Json entry = queue[0];
    const std::string kind = entry.is_string()   ? entry.get<std::string>()
                             : entry.is_object() ? entry.value("kind", std::string())
                                                 : "";
    queue.erase(queue.begin());
    status = 409;
    if (kind == "gateway") {
      Json failed = error("The payment gateway is not available right now", "gateway_unavailable");
      failed["data"] = {
          {"method", body.value("payment_method", Json(""))},
          {"alternatives", Json::array({{{"method", "cryptomus"}, {"mode", "one_time"}}})},
          {"one_time_available", true},
          {"one_time_method", "cryptomus"}};
      if (entry.is_object())
        for (const auto& [key, value] : entry.items()) {
          if (key == "kind") continue;
          if (value.is_null())
            failed["data"].erase(key);
          else
            failed["data"][key] = value;
        }
      return failed;
    }
    if (kind == "closed_location" && member(body, "accept_closed") != true) {
      Json failed = error("This location is not open from Russia", "location_not_open_from_russia");
      failed["alternatives"] =
          entry.is_object() ? entry.value("alternatives", Json::array()) : Json::array();
      return failed;
    }
    if (kind == "capacity" && member(body, "vpn_tier") == "shared") {
      const Json seats = entry.is_object() ? entry.value("max_available", Json(0)) : Json(0);
      Json failed = error("No shared seats", "shared_capacity_limited");
      failed["capacity"] = {{"available_now", 0}, {"max_available", seats}, {"can_grow", false}};
      return failed;
    }
    if (kind == "trial" && member(body, "purchase_intent") == "trial")
      return error("The trial is not available for this account", "trial_not_available");
    if (kind == "promo_block") {
      std::string newest = "9001";
      const Json book = member(account_, "order_book");
      if (book.is_array())
        for (const auto& e : book)
          if (member(e, "state") == "payable") newest = e["invoice_id"].get<std::string>();
      Json failed = error("This promo code is held by an unpaid order", "promo_checkout_pending");
      failed["pending_order_id"] = newest;
      failed["reservation_expires_at"] = rfc3339Of(std::time(nullptr) + 15 * 60);
      return failed;
    }
    return std::nullopt;
  };
  // A replaced unpaid order goes; a paid one cannot be replaced.
  auto replace = [bookEntry, dropPending](const Json& body, int& status) -> std::optional<Json> {
    const Json replaced = member(body, "replaces_invoice_id");
    if (replaced.is_null()) return std::nullopt;
    const std::string invoice = replaced.is_number_integer()
                                    ? std::to_string(replaced.get<long long>())
                                    : (replaced.is_string() ? replaced.get<std::string>() : "");
    Json* entry = bookEntry(invoice);
    if (!entry) return std::nullopt;
    if ((*entry)["state"] == "paid") {
      status = 409;
      return error("The order being replaced is already paid", "replaced_invoice_paid");
    }
    if ((*entry)["state"] == "payable") {
      (*entry)["state"] = "replaced";
      dropPending(invoice);
    }
    return std::nullopt;
  };

  route("POST", "/orders/create",
        [this, slotOrder, paidOrder, list, refusal, replace](Call& c, httplib::Response& res) {
          if (!sessionOf(c.request)) return send(res, 401, error("unauthorized"));
          if (!c.body.is_object() || !member(c.body, "pricing_id").is_string())
            return send(res, 400, error("pricing_id is required", "validation_error"));
          const std::string key = c.request.get_header_value("Idempotency-Key");
          const std::string bodyText = c.body.dump();
          if (!key.empty() && orderKeys_.count(key)) {
            const Json& seen = orderKeys_[key];
            if (seen["body"] != bodyText)
              return send(
                  res, 422,
                  error("Idempotency-Key used for another order", "idempotency_key_reused"));
            return send(res, seen["status"].get<int>(), seen["answer"]);
          }
          list("orders").push_back(c.body);
          // What a signed-up account buys is its own.
          orderingOwner_.clear();
          const Json* buyer = sessionOf(c.request);
          for (const auto& u : users_)
            if (u.value("signed_up", false) && u.value("owner", "") == buyer->value("owner", ""))
              orderingOwner_ = u["owner"];
          int status = 200;
          Json answer;
          if (member(c.body, "use_subscription_slot") == true) {
            answer = slotOrder(c.body, status);
          } else if (key.empty()) {
            status = 400;
            answer = error("Idempotency-Key is required", "idempotency_key_required");
          } else if (!member(c.body, "currency").is_string() ||
                     !member(c.body, "payment_method").is_string()) {
            status = 400;
            answer = error("currency and payment_method are required", "validation_error");
          } else if (auto refused = refusal(c.body, status)) {
            answer = *refused;
          } else if (auto kept = replace(c.body, status)) {
            answer = *kept;
          } else {
            status = 200;
            answer = success(paidOrder(c.body, "order"));
          }
          orderingOwner_.clear();
          if (!key.empty())
            orderKeys_[key] = {{"body", bodyText}, {"status", status}, {"answer", answer}};
          const Json stalls = member(account_, "order_stalls");
          if (stalls.is_number_integer() && stalls.get<int>() > 0) {
            account_["order_stalls"] = stalls.get<int>() - 1;
            const Json ms = member(account_, "order_stall_ms");
            c.lock->unlock();
            std::this_thread::sleep_for(
                std::chrono::milliseconds(ms.is_number_integer() ? ms.get<int>() : 30'000));
            c.lock->lock();
          }
          send(res, status, answer);
        });

  route("POST", "/orders/{id}/pay", [this, payUrl](Call& c, httplib::Response& res) {
    if (!sessionOf(c.request)) return send(res, 401, error("unauthorized"));
    const Json pending = member(account_, "pending_orders");
    if (pending.is_array())
      for (const auto& p : pending)
        if (member(p, "invoice_id") == c.params["id"])
          return send(
              res, 200,
              success({{"payment_url", payUrl(c.params["id"]) + "?method=" +
                                           textMember(c.body, "payment_method")}}));
    send(res, 404, error("Order not found", "order_not_found"));
  });

  route("POST", "/orders/{id}/dismiss",
        [this, bookEntry, dropPending](Call& c, httplib::Response& res) {
          if (!sessionOf(c.request)) return send(res, 401, error("unauthorized"));
          dropPending(c.params["id"]);
          if (Json* entry = bookEntry(c.params["id"]); entry && (*entry)["state"] == "payable")
            (*entry)["state"] = "dismissed";
          send(res, 200, success(Json::object()));
        });

  moreControls_.push_back(
      [this, payInvoice](Call& c, httplib::Response& res) -> bool {
        const std::string path = c.request.path;
        if (path == "/_testbed/orders" && c.request.method == "GET") {
          send(res, 200, success({{"orders", account_.value("order_book", Json::array())}}));
          return true;
        }
        if (c.request.method == "POST" && path.starts_with("/_testbed/services/") &&
            path.ends_with("/server") && c.body.is_object()) {
          const std::string id = path.substr(19, path.size() - 19 - 7);
          Json* s = service(id);
          if (!s) {
            send(res, 404, error("service not found"));
            return true;
          }
          for (const auto& [k, v] : c.body.items()) (*s)[k] = v;
          s->erase("provisioning");
          send(res, 200, success(*s));
          return true;
        }
        const std::string prefix = "/_testbed/orders/";
        const std::string suffix = "/paid";
        if (c.request.method != "POST" || path.rfind(prefix, 0) != 0 ||
            path.size() <= prefix.size() + suffix.size() ||
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
          return false;
        const auto [status, answer] =
            payInvoice(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
        send(res, status, answer);
        return true;
      });

  // The payment page that "payment_base" names: the order and one button that
  // pays it, for a browser (no session: the invoice's link is the ticket).
  const auto page = [](httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content("<!doctype html><meta charset=\"utf-8\"><title>Testbed payment</title>"
                    "<body style=\"font-family:sans-serif;max-width:32em;margin:3em auto\">" +
                        body + "</body>",
                    "text/html; charset=utf-8");
  };
  const auto invoiceOf = [](Call& c) -> std::optional<std::string> {
    const std::string id = c.params["id"];
    if (id.empty() || id.size() > 12 ||
        !std::all_of(id.begin(), id.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      return std::nullopt;
    return id;
  };
  route(
      "GET", "/pay/invoice/{id}",
      [bookEntry, page, invoiceOf](Call& c, httplib::Response& res) {
        const auto invoice = invoiceOf(c);
        const Json* entry = invoice ? bookEntry(*invoice) : nullptr;
        if (!entry) return page(res, 404, "<h1>No such order</h1>");
        if ((*entry)["state"] != "payable")
          return page(res, 200, "<h1>Order " + *invoice + " is " +
                                    (*entry)["state"].get<std::string>() + "</h1>");
        page(res, 200,
             "<h1>Order " + *invoice + "</h1><p>The testbed takes no money: the button "
             "marks the order paid, as a payment gateway would.</p>"
             "<form method=\"post\"><button type=\"submit\" id=\"pay\">Pay</button></form>");
      },
      true);
  route(
      "POST", "/pay/invoice/{id}",
      [payInvoice, page, invoiceOf](Call& c, httplib::Response& res) {
        const auto invoice = invoiceOf(c);
        if (!invoice) return page(res, 404, "<h1>No such order</h1>");
        const auto [status, answer] = payInvoice(*invoice);
        if (status != 200)
          return page(res, status, "<h1>Not paid</h1><p>" + answer.value("message", "") + "</p>");
        page(res, 200, "<h1>Paid</h1><p>Order " + *invoice + " is paid: go back to the program.</p>");
      },
      true);

  route("POST", "/orders/renew", [this, list](Call& c, httplib::Response& res) {
    if (!sessionOf(c.request)) return send(res, 401, error("unauthorized"));
    list("renewals").push_back(c.body);
    const std::string id = textMember(c.body, "service_id");
    if (id.empty() || !service(id)) return send(res, 404, error("service not found"));
    const Json scripted = member(account_, "renew_answer");
    if (!scripted.is_null()) return send(res, 200, success(scripted));
    const std::string invoice = std::to_string(9000 + ++counter_);
    list("renewal_orders")
        .push_back({{"invoice_id", invoice},
                    {"service_id", id},
                    {"kind", "renew"},
                    {"pricing_id", member(c.body, "pricing_id")},
                    {"state", "payable"}});
    send(res, 200,
         success({{"paid", false},
                  {"invoice_id", invoice},
                  {"service_id", id},
                  {"payment_url", "https://pay.tolvanvpn.test/invoice/" + invoice}}));
  });

  route("POST", "/services/{id}/subscribe", [this, list](Call& c, httplib::Response& res) {
    if (!sessionOf(c.request)) return send(res, 401, error("unauthorized"));
    list("subscribes").push_back(c.body);
    const std::string id = c.params["id"];
    if (!service(id)) return send(res, 404, error("service not found"));
    if (member(c.body, "store_product_id").is_string()) {
      const Json token = member(account_, "subscribe_store_token");
      return send(res, 200,
                  success({{"store_account_token", token.is_null() ? Json(newUuid()) : token}}));
    }
    const std::string invoice = std::to_string(9000 + ++counter_);
    list("renewal_orders")
        .push_back({{"invoice_id", invoice},
                    {"service_id", id},
                    {"kind", "subscribe"},
                    {"pricing_id", member(c.body, "pricing_id")},
                    {"state", "payable"}});
    send(res, 200,
         success({{"paid", false},
                  {"invoice_id", invoice},
                  {"service_id", id},
                  {"payment_url", "https://pay.tolvanvpn.test/invoice/" + invoice}}));
  });

  route("GET", "/shared-vpn/store-quotes", [this](Call& c, httplib::Response& res) {
    if (!sessionOf(c.request)) return send(res, 401, error("unauthorized"));
    const auto q = [&c](const char* name) { return c.request.get_param_value(name); };
    Json quote{{"provider", q("provider")},
               {"territory", q("territory")},
               {"pricing_id", q("pricing_id")},
               {"product_id", q("product_id")},
               {"price", q("store_price").empty() ? "4.99" : q("store_price")},
               {"currency", "USD"},
               {"quote_id", "sq-" + std::to_string(++counter_)},
               {"available", true},
               {"quantity", q("quantity").empty() ? "1" : q("quantity")}};
    const Json over = member(account_, "store_quote");
    if (over.is_object())
      for (const auto& [k, v] : over.items()) quote[k] = v;
    send(res, 200, success(quote));
  });

  route("GET", "/subscriptions/trial-eligibility", [this](Call& c, httplib::Response& res) {
    const Json* session = sessionOf(c.request);
    if (!session) return send(res, 401, error("unauthorized"));
    Json data{
        {"eligible", false}, {"offer_window", true}, {"client_id", session->value("owner", "")}};
    const Json over = member(account_, "trial_eligibility");
    if (over.is_object())
      for (const auto& [k, v] : over.items()) data[k] = v;
    send(res, 200, success(data));
  });
}

bool Backend::renewalControl(Call& c, httplib::Response& res) {
  if (c.request.path != "/_testbed/renewals/pay" || c.request.method != "POST") return false;
  Json& orders = account_["renewal_orders"];
  if (!orders.is_array()) orders = Json::array();
  const std::string wanted = textMember(c.body, "invoice_id");
  Json* order = nullptr;
  for (auto it = orders.rbegin(); it != orders.rend(); ++it)
    if ((*it)["state"] == "payable" && (wanted.empty() || (*it)["invoice_id"] == wanted)) {
      order = &*it;
      break;
    }
  if (!order) {
    send(res, 404, error("no payable renewal", "order_not_found"));
    return true;
  }
  const std::string id = (*order)["service_id"].get<std::string>();
  Json& info = account_["renewal_info"][id];
  if (!info.is_object()) info = {{"service_id", id}, {"options", Json::array()}};
  // The order's term: its option's ("term" in "period"s, or "term_months"), else a month.
  std::int64_t months = 1;
  const Json pricing = member(*order, "pricing_id");
  const Json choices = member(info, "renewal_choices");
  const Json lists[] = {member(info, "options"), member(choices, "options"),
                        member(member(choices, "subscribe_offer"), "options")};
  for (const Json& list : lists)
    for (const auto& option : list) {
      if (pricing.is_null() || member(option, "pricing_id") != pricing) continue;
      const Json term =
          member(option, "term").is_null() ? member(option, "term_months") : member(option, "term");
      if (term.is_number_integer())
        months = term.get<std::int64_t>() * (textMember(option, "period") == "year" ? 12 : 1);
    }
  Json* svc = service(id);
  std::string before = textMember(info, "paid_until");
  if (before.empty() && svc) before = textMember(*svc, "paid_until");
  std::tm tm{};
  std::time_t from = std::time(nullptr);
  if (!before.empty() && strptime(before.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) != nullptr)
    from = std::max(from, timegm(&tm));
  const std::string after = rfc3339Of(from + months * 30 * 86400);
  info["paid_until"] = after;
  if (svc) {
    (*svc)["paid_until"] = after;
    (*svc)["date_renews"] = after.substr(0, 10);
  }
  if ((*order)["kind"] == "subscribe") {
    info["renewal_action"] = "gateway";
    if (svc) {
      (*svc)["auto_renew"] = true;
      (*svc)["billing_mode"] = "recurring";
    }
  }
  (*order)["state"] = "paid";
  (*order)["paid_until"] = after;
  send(res, 200, success(*order));
  return true;
}

}  // namespace tolvan::testbed
