// Gift cards: the catalogue, the gifts an account bought (created unpaid
// with a checkout page, paid only by the test control), their delivery,
// refund, recurring payment and share reports, the public card behind a
// code, its preview and redemption, and the store intents.
//
// Account keys read here (all optional):
//   "gift_catalogue": the catalogue's data (default: 1, 3 and 12 months, three
//     gateway methods, subscriptions by card). A bearer token that is not a
//     session's is refused with 403, so the caller asks again without it.
//   "gifts": the gifts, each with the "owner" that bought it (set on create).
//   "gift_redeem_pending": how many redemptions answer 409
//     "gift_activation_pending" first (counted down).
//   "gift_unavailable_groups": group ids a redemption refuses with
//     "gift_location_unavailable".
// Logged: "gifts_created", "gift_deliveries", "gift_shares",
//   "gift_redeemed", "gift_intents" (each {"owner", "body"}).
// Controls: POST "/_testbed/gifts/pay" {"id", "code"?} pays a gift (a code,
//   the one given or one made from the id, a link, dates); a code that
//   another gift holds is refused with 409. POST "/_testbed/gifts/cancel"
//   {"id"} cancels it.

#include <algorithm>
#include <cstdio>

#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"

namespace tolvan::testbed {

using envelope::error;
using envelope::member;
using envelope::send;
using envelope::success;
using envelope::textMember;

namespace {

// Used whole when the account has no catalogue object. The two are not merged, so a test's
// catalogue has to bring its own terms and methods; for the text limits formRefusal has fallbacks.
// The monthly price is the price divided by the term, as 12.99 / 3 = 4.33.
Json defaultCatalogue() {
  return {{"enabled", true},
          {"terms",
           Json::array({{{"term_months", 1}, {"price", 4.99}, {"currency", "USD"}, {"per_month", 4.99}},
                        {{"term_months", 3}, {"price", 12.99}, {"currency", "USD"}, {"per_month", 4.33}},
                        {{"term_months", 12}, {"price", 39.99}, {"currency", "USD"}, {"per_month", 3.33}}})},
          {"methods", Json::array({"stripe_card", "cryptomus", "paypal"})},
          {"subscription", {{"enabled", true}, {"methods", Json::array({"stripe_card"})}}},
          {"max_name", 40},
          {"max_message", 300},
          {"code_valid_months", 12},
          {"refund_after_days", 15}};
}

// The code doubles as the message. "data" is added only when there is something to tell, such as
// the address where a store subscription is managed.
Json refusal(const std::string& code, Json data = nullptr) {
  Json e = error(code, code);
  if (!data.is_null()) e["data"] = std::move(data);
  return e;
}

bool validEmail(const std::string& email) {
  const auto at = email.find('@');
  if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos)
    return false;
  for (char c : email)
    if (std::isspace(static_cast<unsigned char>(c))) return false;
  // Starting two past the '@' leaves at least one character for the domain's name before the dot.
  const auto dot = email.find('.', at + 2);
  return dot != std::string::npos && dot + 1 < email.size();
}

// "2026-12-15T18:00:00.000Z" as seconds since the epoch; -1 when it is not that form.
std::time_t utcSeconds(const std::string& text) {
  int y, mo, d, h, mi, s, ms;
  char z = 0;
  // All eight items must be read, so a time without milliseconds, like "2026-12-15T18:00:00Z", is
  // refused. The milliseconds themselves are dropped.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &y, &mo, &d, &h, &mi, &s, &ms,
                  &z) != 8 ||
      z != 'Z')
    return -1;
  std::tm tm{};
  // A tm counts years from 1900 and months from 0, so 2026-12 is stored as 126 and 11. timegm
  // reads the fields as UTC and carries values out of range over, so month 13 becomes January of
  // the next year instead of an error. Times before 1970 are negative, and callers treat them like
  // a wrong form.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

// Lets people type a code with gaps, separators or small letters: "tg-12 ab" becomes "TG12AB". Two
// codes are equal when their normalised forms are, so both sides of a comparison have to pass
// through here.
std::string normalisedCode(std::string text) {
  std::string out;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') continue;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// The card's state: what a recipient can do with the code.
std::string cardState(const Json& gift) {
  // "paid" and "pending_payment" are the buyer's words and are renamed for the recipient. Other
  // states, such as "activated", "canceled" and "refund_requested", pass through unchanged.
  const std::string status = textMember(gift, "status");
  if (status == "paid") return "available";
  if (status == "pending_payment") return "unpaid";
  return status;
}

// A chosen set of members, not a copy with some removed, so a field added to gifts later does not
// reach whoever holds the code by itself. The id, owner, payment method and delivery address are
// left out.
Json cardOf(const Json& gift) {
  Json card{{"term_months", member(gift, "term_months")},
            {"state", cardState(gift)},
            {"recipient_name", member(gift, "recipient_name")},
            {"message", member(gift, "message")},
            {"sender_name", member(gift, "sender_name")},
            {"lang", member(gift, "lang")},
            {"design", member(gift, "design")},
            {"expires_at", member(gift, "expires_at")}};
  return card;
}

// Takes the gift by value, so removing the owner leaves the stored gift intact.
Json publicGift(Json gift) {
  gift.erase("owner");
  return gift;
}

// Checks the shape alone: 36 characters, dashes at positions 8, 13, 18 and 23, hex digits of
// either case elsewhere. The version digit is not examined.
bool uuidLike(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if ((i == 8 || i == 13 || i == 18 || i == 23) ? s[i] != '-'
                                                 : !std::isxdigit(static_cast<unsigned char>(s[i])))
      return false;
  return true;
}

}  // namespace

void Backend::addGiftRoutes() {
  // Null stands for a caller without a session and is stored as such in the logs and in new gifts.
  auto owner = [this](Call& c) -> Json {
    const Json* s = sessionOf(c.request);
    return s ? member(*s, "owner") : Json(nullptr);
  };
  // The handlers call this before their checks, so refused requests are logged too and a test can
  // see what was sent.
  auto logged = [this, owner](const char* key, Call& c) {
    if (!account_[key].is_array()) account_[key] = Json::array();
    account_[key].push_back({{"owner", owner(c)}, {"body", c.body}});
  };
  // Returns the stored list itself, creating it when needed. Adding a gift may move the others in
  // memory, so a pointer or reference to a gift must not be used after another one has been added.
  auto gifts = [this]() -> Json& {
    if (!account_["gifts"].is_array()) account_["gifts"] = Json::array();
    return account_["gifts"];
  };
  auto catalogue = [this]() {
    const Json c = member(account_, "gift_catalogue");
    return c.is_object() ? c : defaultCatalogue();
  };
  // The account's own gift of that id, or none.
  auto ownGift = [gifts, owner](Call& c) -> Json* {
    // The path gives the id as text, so the number is compared through its JSON form: 12 matches
    // "12". A gift of another owner is treated like one that does not exist, which keeps its
    // existence hidden.
    for (Json& g : gifts())
      if (member(g, "id").dump() == c.params["id"] &&
          member(g, "owner") == owner(c))
        return &g;
    return nullptr;
  };
  auto byCode = [gifts](const std::string& code) -> Json* {
    // Both sides are normalised, as a test may have put a code with dashes into the account. Gifts
    // without a code are skipped; otherwise an empty search text would find the first unpaid gift,
    // whose code is "".
    const std::string wanted = normalisedCode(code);
    for (Json& g : gifts())
      if (!textMember(g, "code").empty() && normalisedCode(textMember(g, "code")) == wanted)
        return &g;
    return nullptr;
  };
  auto notFound = [](httplib::Response& res) {
    send(res, 404, error("Gift not found", "gift_not_found"));
  };
  // The checks a gift's form passes on create and on every store intent.
  auto formRefusal = [catalogue](const Json& body) -> std::string {
    // The result is the error code of the first failed check, or empty text when the form is fine.
    // The order of the checks thus decides what a form with several mistakes reports.
    const Json cat = catalogue();
    const Json months = member(body, "term_months");
    bool termOk = false;
    // The term must be an integer that the catalogue lists: 3 passes by default, while 2, 3.0 and
    // "3" do not. Later code relies on this when it reads the months of a new gift as a number.
    for (const Json& t : member(cat, "terms"))
      termOk = termOk || (months.is_number_integer() && member(t, "term_months") == months);
    if (!termOk) return "gift_term_unsupported";
    // Counts characters, not bytes, by skipping UTF-8 continuation bytes, which have the form
    // 10xxxxxx: "Zoë" is four bytes and three characters. A text of exactly the limit passes, so
    // 40 characters are fine and 41 are not.
    const auto longer = [&body, &cat](const char* key, const char* limitKey, std::size_t fallback) {
      const Json limit = member(cat, limitKey);
      std::size_t characters = 0;
      for (unsigned char ch : textMember(body, key)) characters += (ch & 0xC0) != 0x80;
      return characters > (limit.is_number_integer() ? limit.get<std::size_t>() : fallback);
    };
    if (longer("recipient_name", "max_name", 40) || longer("sender_name", "max_name", 40) ||
        longer("message", "max_message", 300))
      return "gift_text_too_long";
    // A gift without a delivery object is valid, as its buyer may hand over the link in person.
    const Json delivery = member(body, "delivery");
    if (delivery.is_object()) {
      if (!validEmail(textMember(delivery, "email"))) return "gift_email_invalid";
      // A null "send_at" is accepted and kept as null. A time in the past passes here, unlike in
      // the delivery route, which compares it with the clock.
      const Json at = member(delivery, "send_at");
      if (!at.is_null() && (!at.is_string() || utcSeconds(at.get<std::string>()) < 0))
        return "gift_send_at_invalid";
    }
    return {};
  };
  auto newGift = [this, gifts, owner](Call& c, const std::string& method) -> Json& {
    const Json& b = c.body;
    const Json d = member(b, "delivery");
    // The gift starts unpaid, without a code or link, so no recipient route can find it until it
    // has been paid. The id comes from the counter that the free tier's revisions also use, so ids
    // may have gaps.
    Json gift{{"id", ++counter_},
              {"billing", textMember(b, "billing") == "subscription" ? "subscription" : "once"},
              {"status", "pending_payment"},
              {"term_months", member(b, "term_months")},
              {"payment_method", method},
              {"recipient_name", textMember(b, "recipient_name")},
              {"message", textMember(b, "message")},
              {"sender_name", textMember(b, "sender_name")},
              {"lang", textMember(b, "lang")},
              {"design", textMember(b, "design")},
              {"code", ""},
              {"link", ""},
              {"created_at", rfc3339Of(std::time(nullptr))},
              {"refundable", false},
              {"owner", owner(c)}};
    // Added only when the form asked for one, so the member's absence means no delivery. Anything
    // but a true "copy_to_me" is stored as false.
    if (d.is_object())
      gift["delivery"] = {{"email", textMember(d, "email")},
                          {"copy_to_me", member(d, "copy_to_me") == true},
                          {"send_at", member(d, "send_at")},
                          {"status", "scheduled"}};
    // One-time gifts get no "recurring" object, and the cancel route recognises them by that. The
    // provider set here decides there whether the backend or the store manages the payment.
    if (gift["billing"] == "subscription")
      gift["recurring"] = {{"provider", method == "apple_iap" ? "apple" : "gateway"},
                           {"status", "pending"},
                           {"periods_paid", 0},
                           {"cancelable", true}};
    // The list holds a copy, so the reference returned is to the stored gift and not to the local
    // one. It is good until the next gift is added.
    gifts().push_back(gift);
    return gifts().back();
  };

  route(
      "GET", "/gifts/catalog",
      [this, catalogue](Call& c, httplib::Response& res) {
        // A token that belongs to no session is refused, while a request with no Authorization
        // header gets the general catalogue.
        if (!c.request.get_header_value("Authorization").empty() && !sessionOf(c.request))
          return send(res, 403, error("forbidden"));
        // The lambda returns a copy, so "personalised" is not written into the account.
        Json data = catalogue();
        data["personalised"] = sessionOf(c.request) != nullptr;
        send(res, 200, success(data));
      },
      true);
  route("GET", "/gifts", [gifts, owner](Call& c, httplib::Response& res) {
    Json list = Json::array();
    // Gifts of all states are listed, cancelled ones included, since cancelling changes the status
    // and does not remove the gift.
    for (const Json& g : gifts())
      if (member(g, "owner") == owner(c)) list.push_back(publicGift(g));
    send(res, 200, success({{"gifts", list}}));
  });
  route("POST", "/gifts",
        [catalogue, formRefusal, newGift, logged](Call& c, httplib::Response& res) {
          logged("gifts_created", c);
          std::string refused = formRefusal(c.body);
          const std::string method = textMember(c.body, "payment_method");
          const Json cat = catalogue();
          // Subscriptions have a list of their own: by default a card works for both kinds, and
          // "paypal" for a single payment alone. A missing list has no entries, so it refuses each
          // method.
          const Json methods = textMember(c.body, "billing") == "subscription"
                                   ? member(member(cat, "subscription"), "methods")
                                   : member(cat, "methods");
          // A problem with the form is reported before the method. The store methods are not in
          // the default lists; such gifts are made by the intents further down.
          if (refused.empty() &&
              std::find(methods.begin(), methods.end(), Json(method)) == methods.end())
            refused = "gift_method_unsupported";
          if (!refused.empty()) return send(res, 400, refusal(refused));
          // The gift is created only after both checks have passed, so a refused request leaves a
          // log entry and nothing else. It remains unpaid until the pay control is called.
          Json& gift = newGift(c, method);
          const std::string id = std::to_string(gift["id"].get<std::int64_t>());
          send(res, 200,
               success({{"gift_id", gift["id"]},
                        {"payment_url", "https://pay.tolvanvpn.test/gift/" + id},
                        {"amount", "4.99"},
                        {"currency", "USD"}}));
        });
  route("GET", "/gifts/card/{code}",
        [byCode, notFound](Call& c, httplib::Response& res) {
          // The code alone gives access here, whoever asks. A cancelled gift that had been paid
          // keeps its code and is still found, with "canceled" as its state.
          const Json* g = byCode(c.params["code"]);
          if (!g) return notFound(res);
          send(res, 200, success(cardOf(*g)));
        },
        true);
  route("GET", "/gifts/redeem/{code}", [byCode, notFound, owner](Call& c, httplib::Response& res) {
    const Json* g = byCode(c.params["code"]);
    if (!g) return notFound(res);
    Json card = cardOf(*g);
    const std::string state = card["state"];
    card["can_activate"] = state == "available";
    // The reason is null exactly when the gift can be activated. States without a line of their
    // own get the prefix, so "canceled" becomes "gift_canceled". The preview changes nothing and
    // may be repeated.
    card["reason"] = state == "available"  ? Json(nullptr)
                     : state == "unpaid"   ? Json("gift_unpaid")
                     : state == "activated" ? Json("gift_already_activated")
                                            : Json("gift_" + state);
    card["own_gift"] = member(*g, "owner") == owner(c);
    send(res, 200, success(card));
  });
  route("POST", "/gifts/redeem", [this, byCode, notFound, owner, logged](Call& c,
                                                                        httplib::Response& res) {
    logged("gift_redeemed", c);
    Json* g = byCode(textMember(c.body, "code"));
    if (!g) return notFound(res);
    // The state is tested before the account's switches, so a spent or unpaid gift reports that
    // even while a pending or unavailable answer is set up.
    const std::string state = cardState(*g);
    if (state == "activated") return send(res, 409, refusal("gift_already_activated"));
    if (state == "unpaid") return send(res, 409, refusal("gift_unpaid"));
    if (state != "available") return send(res, 409, refusal("gift_" + state));
    // Comes before the pending countdown, so a refused location does not use up one of the
    // prepared pending answers.
    const Json groups = member(account_, "gift_unavailable_groups");
    if (groups.is_array())
      for (const Json& group : groups)
        if (group == member(c.body, "group_id"))
          return send(res, 409, refusal("gift_location_unavailable"));
    // With a value of 2, the first two redemptions that get this far answer pending and store 1
    // and then 0; the third activates the gift. The gift is not changed meanwhile, so the client
    // can retry with the same code.
    const Json pending = member(account_, "gift_redeem_pending");
    if (pending.is_number_integer() && pending.get<int>() > 0) {
      account_["gift_redeem_pending"] = pending.get<int>() - 1;
      return send(res, 409, refusal("gift_activation_pending"));
    }
    // One reading of the clock serves both the activation time and the paid period. Once the
    // status is "activated", a second redemption is refused above.
    const std::time_t now = std::time(nullptr);
    (*g)["status"] = "activated";
    (*g)["activated_at"] = rfc3339Of(now);
    (*g)["recipient_masked"] = "r***@" + std::string(owner(c).is_string() ? "user" : "guest");
    const int months = member(*g, "term_months").is_number_integer()
                           ? member(*g, "term_months").get<int>()
                           : 1;
    // A month counts as 30 days, so a gift of 3 months is paid for 90 days from now. The service
    // id is derived from the gift's id and is therefore the same for the same gift.
    send(res, 200,
         success({{"term_months", months},
                  {"paid_until", rfc3339Of(now + months * 30 * 86400)},
                  {"service_id", "gift-" + std::to_string((*g)["id"].get<std::int64_t>())}}));
  });
  route("GET", "/gifts/{id}", [ownGift, notFound](Call& c, httplib::Response& res) {
    const Json* g = ownGift(c);
    if (!g) return notFound(res);
    send(res, 200, success(publicGift(*g)));
  });
  route("DELETE", "/gifts/{id}", [ownGift, notFound](Call& c, httplib::Response& res) {
    Json* g = ownGift(c);
    if (!g) return notFound(res);
    // Only an unpaid gift can be withdrawn here; a paid one has to go through the refund request.
    // The gift stays in the list as "canceled".
    if (textMember(*g, "status") != "pending_payment")
      return send(res, 409, refusal("gift_not_cancelable"));
    (*g)["status"] = "canceled";
    send(res, 200, success(publicGift(*g)));
  });
  route("POST", "/gifts/{id}/pay", [ownGift, notFound](Call& c, httplib::Response& res) {
    Json* g = ownGift(c);
    if (!g) return notFound(res);
    const std::string method = textMember(*g, "payment_method");
    // Gifts bought in a store are paid there and have no checkout page to return to. For the
    // others this hands out the page again and leaves the gift unpaid.
    if (textMember(*g, "status") != "pending_payment" || method == "apple_iap" ||
        method == "google_iap")
      return send(res, 409, refusal("gift_not_payable"));
    send(res, 200,
         success({{"gift_id", (*g)["id"]},
                  {"payment_url",
                   "https://pay.tolvanvpn.test/gift/" + c.params["id"] + "?again=1"}}));
  });
  route("PUT", "/gifts/{id}/delivery", [ownGift, notFound, logged](Call& c,
                                                                   httplib::Response& res) {
    logged("gift_deliveries", c);
    Json* g = ownGift(c);
    if (!g) return notFound(res);
    if (!validEmail(textMember(c.body, "email")))
      return send(res, 400, refusal("gift_email_invalid"));
    const Json at = member(c.body, "send_at");
    // A null means no set time. Otherwise the time must be readable and not in the past. The test
    // for a negative result comes first, since -1 marks a wrong form and is not a date.
    if (!at.is_null() && (!at.is_string() || utcSeconds(at.get<std::string>()) < 0 ||
                          utcSeconds(at.get<std::string>()) < std::time(nullptr)))
      return send(res, 400, refusal("gift_send_at_invalid"));
    // Tested after the address and the time, so a form with mistakes reports those first. A
    // delivery that passes replaces the former one whole and is "scheduled" again.
    if (textMember(*g, "status") != "paid") return send(res, 409, refusal("gift_unpaid"));
    (*g)["delivery"] = {{"email", textMember(c.body, "email")},
                        {"copy_to_me", member(c.body, "copy_to_me") == true},
                        {"send_at", at},
                        {"status", "scheduled"}};
    send(res, 200, success(publicGift(*g)));
  });
  route("DELETE", "/gifts/{id}/delivery", [ownGift, notFound](Call& c, httplib::Response& res) {
    Json* g = ownGift(c);
    if (!g) return notFound(res);
    // Erasing a member that is not there does nothing, so a repeated request succeeds as well.
    g->erase("delivery");
    send(res, 200, success(publicGift(*g)));
  });
  route("POST", "/gifts/{id}/refund-request", [ownGift, notFound](Call& c,
                                                                  httplib::Response& res) {
    Json* g = ownGift(c);
    if (!g) return notFound(res);
    // Has to precede the next test: redeeming does not clear "refundable", so an activated gift
    // would otherwise still be refunded.
    if (textMember(*g, "status") == "activated")
      return send(res, 409, refusal("gift_refund_activated"));
    // The pay control sets the flag, so an unpaid gift is refused here. A successful request
    // clears it, and a second one then gets this same refusal.
    if (member(*g, "refundable") != true) return send(res, 409, refusal("gift_refund_not_yet"));
    (*g)["status"] = "refund_requested";
    (*g)["refundable"] = false;
    send(res, 200, success(publicGift(*g)));
  });
  route("POST", "/gifts/{id}/recurring/cancel", [ownGift, notFound](Call& c,
                                                                    httplib::Response& res) {
    Json* g = ownGift(c);
    if (!g) return notFound(res);
    Json& r = (*g)["recurring"];
    // Covers a one-time gift, whose "recurring" is missing or null.
    if (!r.is_object()) return send(res, 409, refusal("gift_not_recurring"));
    const std::string provider = textMember(r, "provider");
    // The store runs these payments, so nothing is changed here and the client is given the
    // address where the user can manage them.
    if (provider == "apple" || provider == "googleplay")
      return send(res, 409, refusal("gift_recurring_store_managed",
                                    {{"manage_url", member(r, "manage_url")}}));
    // The flag is cleared below, so a second cancel ends here. The status of the gift itself is
    // untouched: stopping future payments does not take back a gift already paid.
    if (member(r, "cancelable") != true) return send(res, 409, refusal("gift_not_cancelable"));
    r["status"] = "canceled";
    r["cancelable"] = false;
    send(res, 200, success(publicGift(*g)));
  });
  route("POST", "/gifts/{id}/shared", [ownGift, notFound, logged](Call& c,
                                                                  httplib::Response& res) {
    logged("gift_shares", c);
    // The report is kept in the log, and the gift is looked up just to refuse unknown ids. Sharing
    // leaves the gift as it is.
    if (!ownGift(c)) return notFound(res);
    send(res, 200, success({{"shared", true}, {"channel", member(c.body, "channel")}}));
  });

  // Store intents: a gift made unpaid for the store, under one idempotency key per body.
  auto intent = [this, formRefusal, newGift, logged, gifts](Call& c, httplib::Response& res,
                                                              bool google) {
    logged("gift_intents", c);
    const std::string key = textMember(c.body, "idempotency_key");
    // Checked before the key becomes part of a member name in the account.
    if (!uuidLike(key)) return send(res, 400, error("idempotency_key", "validation_error"));
    // The form is checked on repeats as well, so a known key with an invalid body is refused and
    // does not return the earlier intent.
    const std::string refused = formRefusal(c.body);
    if (!refused.empty()) return send(res, 400, refusal(refused));
    const std::string stored = "gift_intent_" + key;
    // A repeat makes no second gift, and the body is not compared with the first one: the key
    // alone decides. The status is updated in a copy, so a gift paid since then shows "paid" while
    // the stored answer stays as it was.
    if (account_.contains(stored)) {
      // The same key again: the same intent, with its gift's status of now.
      Json again = account_[stored];
      for (const Json& g : gifts())
        if (member(g, "id") == again["gift_id"]) again["status"] = member(g, "status");
      return send(res, 200, success(again));
    }
    const bool subscription = textMember(c.body, "billing") == "subscription";
    Json& gift = newGift(c, google ? "google_iap" : "apple_iap");
    // Safe to read as a number because formRefusal has accepted only integer terms.
    const int months = gift["term_months"].get<int>();
    // The singular has its own form: 1 gives "1month" and 3 gives "3months". A product for 3
    // months ends in "gift.3months.q1" when paid once and in "gift.sub.3months" as a subscription.
    const std::string term = months == 1 ? "1month" : std::to_string(months) + "months";
    const std::string product = subscription ? "app.tolvanvpn.gift.sub." + term
                                             : "app.tolvanvpn.gift." + term + ".q1";
    // The invoice takes the next number of the same counter, so gift 7 gets invoice "8" and the
    // two cannot be confused. It is sent as text, while the gift's id is a number.
    Json answer{{"purpose", "gift"},
                {"gift_id", gift["id"]},
                {"invoice_id", std::to_string(++counter_)},
                {"product_id", product},
                {"store_account_token", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                {"status", "pending_payment"},
                {"service_id", 0}};
    // The two Google cases differ: a subscription names its base plan, such as "gift-3months", and
    // a single purchase carries a price quote. An Apple intent has neither member.
    if (google && subscription) answer["base_plan_id"] = "gift-" + term;
    if (google && !subscription) {
      const std::time_t now = std::time(nullptr);
      // The amount is in millionths, so 4990000 is 4.99. The quote ends 600 seconds after it was
      // made, and a repeat returns it with its old times.
      answer["quote"] = {{"version", 2},
                         {"quantity", 1},
                         {"product_id", product},
                         {"term_months", months},
                         {"price_basis", "PLAY_OFFER_LISTING"},
                         {"amount_micros", 4990000},
                         {"currency", "USD"},
                         {"region", textMember(c.body, "store_region")},
                         {"observed_at", rfc3339Of(now)},
                         {"expires_at", rfc3339Of(now + 600)},
                         {"source_sha256", std::string(64, 'a')}};
    }
    // Stored last, so a refused request does not take up its key and the client may send the
    // corrected form under the same one.
    account_[stored] = answer;
    send(res, 200, success(answer));
  };
  route("POST", "/gifts/apple/intent",
        [intent](Call& c, httplib::Response& res) { intent(c, res, false); });
  route("POST", "/gifts/googleplay/intent",
        [intent](Call& c, httplib::Response& res) { intent(c, res, true); });

  moreControls_.push_back([gifts](Call& c, httplib::Response& res) -> bool {
    const std::string path = c.request.path;
    // Other paths are left to the remaining controls. From here on the result is true, as the
    // request has been answered even when it is an error.
    if (path != "/_testbed/gifts/pay" && path != "/_testbed/gifts/cancel") return false;
    for (Json& g : gifts()) {
      // The ids are compared as JSON values, so the body must send the number: "12" does not match
      // 12. The owner plays no part, so a test can act on any gift.
      if (member(g, "id") != member(c.body, "id")) continue;
      if (path == "/_testbed/gifts/cancel") {
        g["status"] = "canceled";
      } else {
        const std::time_t now = std::time(nullptr);
        // Holds "TG", 14 digits and the closing zero. Gift 5 gives 5 * 7919 = 39595, padded with
        // zeros to 14 digits, so the same gift gets the same code on each run and different ids
        // get different codes.
        char made[17];
        std::snprintf(made, sizeof made, "TG%014lld",
                      static_cast<long long>(g["id"].get<std::int64_t>()) * 7919);
        // Stored in normalised form, so "ab-12" is kept as "AB12" and the comparison below cannot
        // miss a code that differs just in case or dashes. A text of separators alone becomes
        // empty and counts as not given.
        const std::string given = normalisedCode(textMember(c.body, "code"));
        const std::string code = given.empty() ? std::string(made) : given;
        // One code, one gift: the card and redeem routes find a gift by it.
        for (const Json& other : gifts())
          if (&other != &g && normalisedCode(textMember(other, "code")) == code) {
            // Refused before the gift is touched, so it keeps its former status and code.
            send(res, 409, error("the code belongs to another gift"));
            return true;
          }
        // From here the code and link exist, the card reads "available", and the delivery and
        // refund routes accept the gift.
        g["status"] = "paid";
        g["code"] = code;
        g["link"] = std::string("https://tolvanvpn.com/gift/") + code;
        // Without the link: the app adds it.
        g["share_text"] = {{"en", "A VPN gift for you"}};
        g["paid_at"] = rfc3339Of(now);
        // The code is valid for 365 days from payment, counted from the same clock reading as
        // "paid_at".
        g["expires_at"] = rfc3339Of(now + 365 * 86400);
        g["refundable"] = true;
        // A subscription becomes active with its first period paid. One-time gifts have no such
        // object and skip this.
        if (g["recurring"].is_object()) {
          g["recurring"]["status"] = "active";
          g["recurring"]["periods_paid"] = 1;
        }
      }
      send(res, 200, success(publicGift(g)));
      return true;
    }
    // Reached when no gift has the id, an empty list included.
    send(res, 404, error("no such gift"));
    return true;
  });
}

}  // namespace tolvan::testbed
