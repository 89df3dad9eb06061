/*
 * Answers HTTP requests as a VPN account service would, out of one JSON account kept in memory,
 * and lets a test steer it through paths under /_testbed. A request enters at handle, which logs
 * it, finds its route, applies a fault queued for that route, checks the token and calls the
 * handler. The preset builders produce accounts in many billing states, with dates counted from a
 * given moment, and the signing methods wrap profiles and feature grants in Ed25519 envelopes. The
 * account, sessions, faults and log are shared by the requests under one mutex; handle takes it
 * and lets go while a fault makes it wait, so the helpers that read or change this state rely on
 * their caller holding it.
 */
#include "testbed/backend/backend.h"

#include <chrono>
#include <ctime>
#include <set>
#include <thread>

#include "common/crypto/crypto.h"
#include "core/protocol/profile.h"
#include "core/protocol/ssh_key.h"
#include "core/tunnel/features.h"
#include "platform/ssh/crypto.h"
#include "testbed/backend/envelope.h"
#include "testbed/backend/hostile_answers.h"

namespace tolvan::testbed {

using envelope::error;
using envelope::send;
using envelope::success;

namespace {

// Decodes one path segment: "a%2Fb" becomes "a/b". An escape that is cut short or not hexadecimal,
// such as "%4" or "%zz", is copied as it stands, and "+" stays a plus.
std::string percentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string hex = text.substr(i + 1, 2);
      if (std::isxdigit(static_cast<unsigned char>(hex[0])) &&
          std::isxdigit(static_cast<unsigned char>(hex[1]))) {
        // Both digits were checked, so stoi cannot throw here. "%2F" gives 47, a slash; adding 2
        // to i, with the loop's own step, passes all three characters.
        out += static_cast<char>(std::stoi(hex, nullptr, 16));
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Expects a leading slash and skips it unseen: "/a/b" gives "a" and "b". Empty segments are kept,
// so "/a/" gives "a" and "" and does not match the route "/a"; "/" gives one empty segment and an
// empty path gives none.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= path.size()) {
    const size_t end = path.find('/', start);
    parts.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// The date form of HTTP headers, in GMT; time 0 reads "Thu, 01 Jan 1970 00:00:00 GMT". handle
// calls this before it takes the mutex, so it uses gmtime_r with a local tm instead of the static
// buffer of gmtime.
std::string httpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// The span only views the string's bytes, so nothing is copied before the encoding.
std::string base64(const std::string& bytes) {
  return orvix::protocol::EncodeBase64(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The URL alphabet without padding, as the parts of a JWT are written. The 14 bytes of
// {"alg":"none"} give 20 characters in plain base64, one of them "=", and 19 here.
std::string base64url(const std::string& bytes) {
  std::string b = base64(bytes);
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

// The "exp" claim of a token this backend issued; none when it cannot be read.
std::optional<std::time_t> expiryOf(const std::string& token) {
  // The claims sit between the two dots. With no dot at all, first + 1 wraps to 0 and the second
  // search finds nothing either, so the check below catches both cases before substr is reached.
  const size_t first = token.find('.');
  const size_t second = token.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return std::nullopt;
  std::string b = token.substr(first + 1, second - first - 1);
  // Undoes base64url: the standard alphabet comes back, then the padding up to a multiple of four,
  // so 19 characters get one "=" again.
  for (char& c : b) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (b.size() % 4) b.push_back('=');
  const auto bytes = orvix::protocol::DecodeBase64Strict(b);
  if (!bytes.ok()) return std::nullopt;
  // With exceptions turned off, text that is not JSON yields a discarded value, which is no object
  // and so falls out at the next check.
  const Json claims = Json::parse(bytes.value().begin(), bytes.value().end(), nullptr, false);
  if (!claims.is_object() || !claims.contains("exp") || !claims["exp"].is_number_integer())
    return std::nullopt;
  return claims["exp"].get<std::time_t>();
}

// The text is twice as long as the count asked for: 4 bytes give 8 hex digits.
std::string randomHex(size_t bytes) {
  const auto raw = ssh::crypto::randomBytes(bytes);
  return orvix::protocol::LowerHex(raw);
}

}  // namespace

// The plain starting account: two personal services and a free one, with one suspended and one
// past service. It has no "answers" field; the constructor adds that. homeAccount starts from this
// account too and replaces parts of it.
Json Backend::defaultAccount() {
  auto service = [](const std::string& id, const std::string& location, const std::string& tier) {
    Json protocols = Json::array();
    protocols.push_back(
        {{"id", "wireguard"},
         {"name", "wireguard"},
         {"artefacts", {{"config_json", base64("[Interface]\nPrivateKey = x\n")}}}});
    protocols.push_back(
        {{"id", "orvix"}, {"name", "orvix"}, {"artefacts", {{"config_json", base64("{}")}}}});
    return Json{{"id", id},
                {"location", location},
                {"flag", "de"},
                {"label", "Service " + id},
                {"service_tier", tier},
                {"configuration_version", "v1-" + id},
                {"protocols", protocols}};
  };
  Json services = Json::array();
  services.push_back(service("101", "Frankfurt", "personal"));
  services.push_back(service("102", "Amsterdam", "personal"));
  services.push_back(service("free-1", "Warsaw", "free"));
  return Json{{"owner", "1001"},
              {"email", "user@example.test"},
              {"services", services},
              {"suspended", Json::array({{{"id", "90"}, {"location", "Paris"}}})},
              {"history", Json::array({{{"id", "101"}, {"location", "Frankfurt"}}})},
              {"external_servers", Json::array()},
              {"protocols",
               {{"default_protocol_id", "wireguard"},
                {"protocols", Json::array({{{"id", "wireguard"},
                                            {"display_name", "WireGuard"},
                                            {"available", true},
                                            {"orderable", true}}})}}}};
}

// The date goes in exactly as given. homeAccount passes only the first ten characters of a
// timestamp, so the field holds a day without a time.
Json Backend::freeCapabilities(const std::string& expiresOn) {
  return Json{
      {"available", true},
      {"allowed_protocols", Json::array({"tolvan-orvix"})},
      {"limits",
       {{"max_clients", 3},
        {"rate_mbps", 10},
        {"period_days", 30},
        {"free_expires_at", expiresOn},
        {"free_unlocked_by_paid", false}}},
      {"domestic_profiles", Json::array({{{"rules_version", "1"},
                                          {"country_code", "RU"},
                                          {"domains", Json::array({"ya.ru", "gosuslugi.ru"})}}})},
      {"recommended_country_code", "RU"},
      {"has_free_config", true},
      {"ui_policy",
       {{"show_with_trial", false},
        {"configured_card_position", "after_paid"},
        {"location_picker_free_position", "bottom"},
        {"upsell_home_strip", true},
        {"upsell_card_enabled", true},
        {"upsell_card_position", "bottom"},
        {"upsell_speed_mbps", 400}}},
      {"upsell",
       {{"trial_available", false},
        {"currency", "USD"},
        {"shared_month", "$4.99"},
        {"shared_year", "$39.99"},
        {"shared_year_per_month", "$3.33"},
        {"personal_month", "$9.99"},
        {"exit_country", "FI"},
        {"exit_city_id", 9},
        {"exit_city", "Helsinki"},
        {"usd_rub_rate", 90.5}}}};
}

// An account with one service or suspended entry for each state a client has to show. Every date
// is counted from `now`, so the states keep their meaning whenever the account is built: an access
// date stays ahead and a suspension stays in the past.
Json Backend::homeAccount(std::time_t now) {
  // Whole days of 86400 seconds, and negative counts go back in time: with now at 0, day(3) is
  // "1970-01-04T00:00:00Z".
  const auto day = [now](int days) { return rfc3339Of(now + days * 86'400); };
  const auto protocols = [] {
    return Json::array({{{"id", "wireguard"},
                         {"name", "wireguard"},
                         {"artefacts", {{"config_json", base64("[Interface]\nPrivateKey = x\n")}}}},
                        {{"id", "tolvan-orvix"},
                         {"name", "tolvan-orvix"},
                         {"artefacts", {{"config_json", base64("{}")}}}}});
  };
  const auto service = [&](const std::string& id, const std::string& location,
                           const std::string& flag, const std::string& country) {
    return Json{{"id", id},
                {"service_tier", "personal"},
                {"vpn_tier", "personal"},
                {"location", location},
                {"flag", flag},
                {"country_names", Json::array({{{"lang", "en"}, {"name", country}}})},
                {"city_names", Json::array({{{"lang", "en"}, {"name", location}}})},
                {"label", ""},
                {"ipv4", "198.51.100." + id.substr(id.size() - 1)},
                {"protocols", protocols()},
                {"date_renews", day(30).substr(0, 10)},
                {"paid_until", day(30)},
                {"billing_mode", "recurring"},
                {"access", "owner"},
                {"configuration_version", "v1-" + id}};
  };
  Json services = Json::array();
  // Its recurring charge failed; the access date is written with a blank for the "T".
  Json pastDue = service("201", "Frankfurt", "de", "Germany");
  pastDue["billing_issue"] = "past_due";
  // Index 10 is the "T" that follows the ten characters of the date, so "1970-01-04T00:00:00Z"
  // becomes "1970-01-04 00:00:00Z".
  pastDue["access_until"] = day(3).replace(10, 1, " ");
  // This service has to stay first: recurringAccount copies element 0 to make another service, and
  // recurringPatch keeps element 0 alone.
  services.push_back(pastDue);
  Json operating = service("202", "Amsterdam", "nl", "Netherlands");
  operating["operation"] = {
      {"kind", "restart"}, {"since", rfc3339Of(now - 30)}, {"phase", "rebooting"}};
  services.push_back(operating);
  Json shared = service("203", "Helsinki", "fi", "Finland");
  shared["vpn_tier"] = "shared";
  shared["service_tier"] = "shared";
  services.push_back(shared);
  Json corporate = service("204", "Zurich", "ch", "Switzerland");
  corporate["access"] = "corporate";
  corporate["corporate_organization_id"] = "org-7";
  corporate["corporate_company_name"] = "Acme Works";
  services.push_back(corporate);
  Json guest = service("205", "Vienna", "at", "Austria");
  guest["access"] = "guest";
  guest["shared_by"] = "Mira";
  guest["share_id"] = 77;
  services.push_back(guest);
  Json building = service("206", "Oslo", "no", "Norway");
  // Nothing to connect with yet, so the list is empty but present. The build began 120 seconds ago
  // with 600 expected, which leaves 480; it counts as overdue only past 1800.
  building["protocols"] = Json::array();
  building["provisioning"] = {{"started_at", rfc3339Of(now - 120)},
                              {"eta_seconds", 600},
                              {"eta_known", true},
                              {"overdue_after_seconds", 1800}};
  services.push_back(building);
  Json free = service("free-9", "Warsaw", "pl", "Poland");
  free["service_tier"] = "free";
  free["vpn_tier"] = "free";
  free["label"] = "FREE";
  free["billing_mode"] = "free";
  // Removes the address the lambda made from "free-9", so a reader meets a missing field here, not
  // an empty one.
  free.erase("ipv4");
  services.push_back(free);
  const auto suspended = [&](const std::string& id, const std::string& place,
                             const std::string& flag, const std::string& country) {
    // Suspended three days ago and restorable for four more. The place is given under both
    // "location" and "location_name"; recurringAccount reads the latter.
    return Json{{"id", id},
                {"label", ""},
                {"location_name", place},
                {"country", country},
                {"flag", flag},
                {"location", place},
                {"ipv4", "203.0.113." + id.substr(id.size() - 1)},
                {"date_suspended", day(-3)},
                {"restore_until", day(4)},
                {"price", "9.5"},
                {"currency", "USD"}};
  };
  Json stopped = Json::array();
  stopped.push_back(suspended("301", "Paris", "fr", "France"));
  Json undated = suspended("302", "Madrid", "es", "Spain");
  // No restore date at all, as opposed to one that has passed; recurringAccount checks for the
  // field before it copies it.
  undated.erase("restore_until");
  undated["price"] = "12";
  undated["can_delete"] = false;
  stopped.push_back(undated);
  Json restoring = suspended("303", "Lisbon", "pt", "Portugal");
  restoring["renewal_action"] = "restoring";
  stopped.push_back(restoring);
  // Owner, email, history, external servers and the protocol list come from the default account;
  // the services and suspended entries are replaced whole.
  Json account = defaultAccount();
  account["services"] = services;
  account["suspended"] = stopped;
  // The past-due service's subscription: its charge failed, so it asks for the
  // payment method again, and the overdue term can be paid once.
  account["recurring"] = Json::array({{{"id", 71},
                                       {"provider", "payssion"},
                                       {"payment_method", "payssion_bankcard_ru"},
                                       {"status", "past_due"},
                                       {"term_months", 1},
                                       {"quantity", 1},
                                       {"unit_amount", "5.00"},
                                       {"total_amount", "5.00"},
                                       {"currency", "USD"},
                                       {"service_id", 201},
                                       {"service_ids", Json::array({201})},
                                       {"managed_by", "gateway"},
                                       {"can_cancel", true},
                                       {"can_pay_renewal", true},
                                       {"resubscribe_required", true},
                                       {"resubscribe_state", "needed"},
                                       {"access_until", day(3)}}});
  // This assignment sets the whole object, so the answers added below have to come after it or
  // they would be lost.
  account["answers"] = {{"free-vpn/capabilities", freeCapabilities(day(20).substr(0, 10))}};
  // Mira's share (service 205) carries a speed limit set by its owner.
  account["answers"]["shares/incoming"] =
      Json::array({{{"id", 77},
                    {"scope", "service"},
                    {"owner_email_masked", "m***@example.test"},
                    {"speed_limit", {{"download_kbps", 20000}, {"upload_kbps", 5000}}}}});
  // Two unread notifications and a read one, newest first.
  const auto notice = [&](int id, const std::string& title, const std::string& body, int age) {
    // `age` is in days, so a larger number is an older notice, and the key follows the id: 33
    // gives "notice_33".
    return Json{{"id", id},
                {"service_id", nullptr},
                {"key", "notice_" + std::to_string(id)},
                {"title", title},
                {"body", body},
                {"payload", ""},
                {"category", "account"},
                {"created_at", day(-age)}};
  };
  // Created nine days ago and read a day later. This is the one notice with a "read_at".
  Json read = notice(31, "Welcome to Tolvan VPN", "Your account is ready.", 9);
  read["read_at"] = day(-8);
  // The count under "unread" is written by hand: 33 and 32 have no "read_at", which makes 2. It
  // has to change together with the list.
  account["answers"]["notifications"] = {
      {"notifications",
       Json::array(
           {notice(33, "Maintenance in Frankfurt", "The node restarts tonight at 02:00.", 1),
            notice(32, "New location: Oslo", "Oslo is now open for orders.", 4), read})},
      {"unread", 2}};
  account["answers"]["referral"] = {{"code", "MIRA42"}, {"link", "https://tolvan.example/r/MIRA42"},
                                    {"invited", 3},     {"active", 1},
                                    {"tier", 1},        {"rate_bps", 1000},
                                    {"balance", 12.5}};
  account["site_base_url"] = "https://tolvan.example";
  return account;
}

Backend::Backend(Json account, BackendKeys keys)
    : account_(std::move(account)), keys_(std::move(keys)) {
  // An account passed in without "answers" gets an empty object, so later code can look in it
  // without testing for the field.
  if (!account_.contains("answers")) account_["answers"] = Json::object();
  // The order of registration matters: handle takes the first route that matches, so a pattern
  // from addRoutes wins over an equal one from addAccountRoutes.
  addRoutes();
  addAccountRoutes();
}

void Backend::route(const std::string& method, const std::string& pattern, Handler handler,
                    bool open) {
  // The pattern is split once here so that handle can compare segment by segment. The third field,
  // such as "GET /services/active", is the name a fault has to give to hit this route. handle
  // keeps a pointer to an entry even while its lock is released, so routes belong in the list
  // before requests are served.
  routes_.push_back({method, split(pattern), method + " " + pattern, open, std::move(handler)});
}

// The part of recurringAccount that differs from a plain account, as top-level fields. That is the
// form the PATCH control takes, which overwrites the account field by field and leaves owner,
// email and tokens alone.
Json Backend::recurringPatch(std::time_t now) {
  const Json preset = recurringAccount(now);
  // `preset` is const, and indexing a const object with a key it lacks is undefined in the JSON
  // library. Each key listed below therefore has to be one that recurringAccount or homeAccount
  // sets.
  Json fields = Json::object();
  for (const char* key : {"services", "suspended", "recurring", "history", "answers",
                          "site_base_url", "renewal_info"})
    fields[key] = preset[key];
  // Cuts the services down to the past-due one. The subscriptions, history and renewal answers
  // keep their entries for the other ids.
  fields["services"] = Json::array({preset["services"][0]});
  return fields;
}

// One price entry per month count, in the order given. Prefix "fi" with term 3 yields the id
// "fi-3m", the price 19.99 and the shared price 15.99.
Json Backend::sharedTerms(const std::string& prefix, const std::vector<int>& months) {
  static const std::map<int, std::pair<const char*, const char*>> prices{
      {1, {"7.99", "6.39"}}, {3, {"19.99", "15.99"}}, {6, {"35.99", "28.79"}}, {12, {"59.99", "47.99"}}};
  Json terms = Json::array();
  for (const int term : months) {
    // Only 1, 3, 6 and 12 months have prices; at() throws std::out_of_range for another term,
    // where operator[] could not be used on a const map.
    const auto& [price, shared] = prices.at(term);
    const std::string id = prefix + "-" + std::to_string(term) + "m";
    terms.push_back({{"id", id},
                     {"pricing_id", id},
                     {"price", price},
                     {"currency", "USD"},
                     {"term", std::to_string(term)},
                     {"period", "month"},
                     {"shared_vpn",
                      {{"price", shared},
                       {"currency", "USD"},
                       {"available", true},
                       {"auto_renew_available", true},
                       {"max_quantity", 5}}}});
  }
  return terms;
}

// homeAccount extended with subscriptions in many states, one more service, the renewal answer for
// each paid or suspended service and a fuller history.
Json Backend::recurringAccount(std::time_t now) {
  Json account = homeAccount(now);
  const auto day = [now](int days) { return rfc3339Of(now + days * 86400); };
  const auto gateway = [](std::int64_t id, const std::string& status, const std::string& provider,
                          const std::string& method) {
    return Json{{"id", id},
                {"provider", provider},
                {"payment_method", method},
                {"status", status},
                {"term_months", 1},
                {"quantity", 1},
                {"unit_amount", "5.00"},
                {"total_amount", "5.00"},
                {"currency", "USD"},
                {"managed_by", "gateway"},
                {"vpn_tier", "personal"},
                {"reference", "R-" + std::to_string(id)}};
  };
  // A reference into the account, so each push_back below lands there directly. The list already
  // holds subscription 71 from homeAccount.
  Json& list = account["recurring"];
  Json unpaid = gateway(81, "pending", "payssion", "payssion_sbp_ru");
  unpaid["quantity"] = 2;
  unpaid["unit_amount"] = "4.00";
  unpaid["total_amount"] = "10.00";
  unpaid["can_change_quantity"] = true;
  unpaid["can_cancel"] = true;
  list.push_back(unpaid);
  Json authorized = gateway(82, "pending", "payssion", "payssion_bankcard_ru");
  authorized["awaiting_confirmation"] = true;
  authorized["testbed_active_after"] = 3;
  list.push_back(authorized);
  Json paypal = gateway(83, "active", "paypal", "paypal");
  // Still active but due to end in twelve days, and it can be resumed until then. The service it
  // pays for is named both in the list and in the single field.
  paypal["cancel_at_period_end"] = true;
  paypal["can_resume"] = true;
  paypal["current_period_end"] = day(12);
  paypal["service_ids"] = Json::array({202});
  paypal["service_id"] = 202;
  paypal["used_slots"] = 1;
  list.push_back(paypal);
  Json trial = gateway(84, "active", "payssion", "payssion_bankcard_ru");
  trial["on_trial"] = true;
  trial["trial_until"] = day(5);
  trial["can_cancel"] = true;
  trial["quantity"] = 2;
  trial["free_slots"] = 1;
  list.push_back(trial);
  Json apple = gateway(85, "active", "apple", "applepay");
  apple["managed_by"] = "apple";
  apple["manage_url"] = "https://apps.apple.com/account/subscriptions";
  apple["current_period_end"] = day(20);
  list.push_back(apple);
  // A management address that is no web page: the app must not open it.
  Json google = gateway(86, "active", "google", "googlepay");
  google["managed_by"] = "google";
  google["manage_url"] = "intent://play.google.com/store/account/subscriptions";
  list.push_back(google);
  Json shared = gateway(87, "active", "payssion", "payssion_card_ru");
  shared["vpn_tier"] = "shared";
  // The slots add up: of 3 paid, 1 is used, by service 203, and 2 are free.
  shared["quantity"] = 3;
  shared["used_slots"] = 1;
  shared["free_slots"] = 2;
  shared["service_ids"] = Json::array({203});
  shared["can_cancel"] = true;
  shared["current_period_end"] = day(25);
  list.push_back(shared);
  // A copy, not a reference: the push_back below may move the elements of the same array. The
  // past-due service serves as the template, and the lines below change what tells the two apart.
  Json manual = account["services"][0];
  manual["id"] = "207";
  manual["location"] = "Prague";
  manual["flag"] = "cz";
  manual["country_names"] = Json::array({{{"lang", "en"}, {"name", "Czechia"}}});
  manual["city_names"] = Json::array({{{"lang", "en"}, {"name", "Prague"}}});
  manual["billing_mode"] = "manual";
  manual["configuration_version"] = "v1-207";
  // Without these two removals the copy would be past due like its template.
  manual.erase("billing_issue");
  manual.erase("access_until");
  // Added at the end, so the past-due service remains element 0.
  account["services"].push_back(manual);
  // The store-managed subscriptions pay for services too.
  list[4]["service_ids"] = Json::array({206});
  list[4]["service_id"] = 206;
  list[5]["service_ids"] = Json::array({204});
  list[5]["service_id"] = 204;

  // What renewing each service offers, one of every renewal the page tells
  // apart: one-time terms with a subscription offer, a gateway, store or
  // company subscription, a restoring and a closed one.
  const auto option = [](const std::string& id, int term, const std::string& period,
                         const std::string& price) {
    return Json{{"pricing_id", id}, {"term", term},     {"period", period},
                {"price", price},   {"currency", "USD"}};
  };
  // The fields common to every renewal answer. Each is read with a default, since the entries
  // differ: a suspended one has no "paid_until" and gets an empty text here instead of an
  // exception.
  const auto info = [&](const Json& svc, const std::string& action) {
    return Json{{"renewal_action", action},
                {"status", "active"},
                {"location_name", svc.value("location", "")},
                {"ipv4", svc.value("ipv4", "")},
                {"label", svc.value("label", "")},
                {"vpn_tier", svc.value("vpn_tier", "personal")},
                {"paid_until", svc.value("paid_until", "")},
                {"price", "5.00"},
                {"currency", "USD"},
                {"term", "1"},
                {"period", "month"}};
  };
  // Takes the answer by value and returns it with the ways to pay added. All ids derive from
  // `first`: "p201" yields "p201" and "p201-12" for one-time payment, "sub-p201" and "sub-p201-12"
  // for a subscription.
  const auto payable = [&](Json renewal, const std::string& first) {
    // The long one-time term is written as 12 months and the long subscription as 1 year, so a
    // reader has to take term and period together.
    renewal["renewal_choices"] = {
        {"can_pay", true},
        {"current_pricing_id", first},
        {"options", Json::array({option(first, 1, "month", "5.00"),
                                 option(first + "-12", 12, "month", "50.00")})},
        {"subscribe_offer",
         {{"available", true},
          {"methods", Json::array()},
          {"options", Json::array({option("sub-" + first, 1, "month", "4.50"),
                                   option("sub-" + first + "-12", 1, "year", "45.00")})}}}};
    return renewal;
  };
  Json& renewals = account["renewal_info"];
  // Turns the null that operator[] just created into an object. The reference stays valid while
  // the loops read other fields of the account.
  renewals = Json::object();
  for (const auto& svc : account["services"]) {
    // The answer is chosen by id. "free-9" matches none of the lines below, so the free service
    // has no renewal entry.
    const std::string id = svc.value("id", "");
    if (id == "201" || id == "207") renewals[id] = payable(info(svc, "pay"), "p" + id);
    if (id == "202" || id == "203") renewals[id] = info(svc, "gateway");
    if (id == "204") renewals[id] = info(svc, "google");
    if (id == "205") renewals[id] = info(svc, "unavailable");
    if (id == "206") renewals[id] = info(svc, "apple");
  }
  for (const auto& stopped : account["suspended"]) {
    const std::string id = stopped.value("id", "");
    // Starts from the common fields, then overwrites those a suspended entry holds under other
    // names: its place is in "location_name", and the day of suspension stands in for
    // "paid_until".
    Json renewal = info(stopped, "pay");
    renewal["status"] = "suspended";
    renewal["location_name"] = stopped.value("location_name", "");
    renewal["price"] = stopped.value("price", "");
    renewal["paid_until"] = stopped.value("date_suspended", "");
    // Keeps the difference between no date and an empty one: 302 has no restore date, so its
    // answer has none either.
    if (stopped.contains("restore_until")) renewal["restore_until"] = stopped["restore_until"];
    // 301 keeps the action "pay" set above and gains the payment choices; the other two only have
    // their action changed.
    if (id == "301") renewal = payable(renewal, "p301");
    if (id == "302") renewal["renewal_action"] = "unavailable";
    if (id == "303") renewal["renewal_action"] = "restoring";
    renewals[id] = renewal;
  }
  // Every service's history: the past-due one with its events, a paused,
  // an unpaid order that may go and an ended one.
  const auto was = [&](const std::string& id, const std::string& status,
                       const std::string& place) {
    return Json{{"id", id}, {"status", status}, {"location_name", place},
                {"date_added", day(-90)}};
  };
  Json overdue = was("201", "past_due", "Frankfurt");
  // The events run from the oldest to the newest: created 90 days ago, renewed 60 days ago,
  // payment failed two days ago.
  overdue["events"] = Json::array({{{"at", day(-90)}, {"kind", "created"}},
                                   {{"at", day(-60)}, {"kind", "renewed"}},
                                   {{"at", day(-2)}, {"kind", "payment_failed"}}});
  Json paused = was("301", "suspended", "Paris");
  paused["date_suspended"] = day(-3);
  paused["can_delete"] = false;
  Json ordered = was("208", "pending", "Warsaw");
  ordered["can_delete"] = true;
  Json ended = was("150", "canceled", "Rome");
  ended["date_canceled"] = day(-40);
  ended["end_reason"] = "expired";
  // Replaces the history inherited from the default account. 208 and 150 appear only here, while
  // 201 and 301 are also among the services and the suspended entries.
  account["history"] = Json::array({overdue, paused, ordered, ended});
  return account;
}

// Returns a pointer into the account, so the caller can change the service in place; it is good
// only until the list is changed or replaced. Null means no such id. With duplicate ids the first
// one is returned.
Json* Backend::service(const std::string& id) {
  // The PATCH control can put any value here, so the shape is tested first. A missing field is
  // created as null by operator[] and ends here as well.
  if (!account_["services"].is_array()) return nullptr;
  for (auto& s : account_["services"])
    if (s.is_object() && s.value("id", "") == id) return &s;
  return nullptr;
}

Json Backend::issueSession() {
  // The account's own owner and email; the owner falls back to "1001" when the account names none.
  return issueSessionFor(
      {{"owner", account_.value("owner", "1001")}, {"email", account_.value("email", "")}});
}

// Makes a token pair for the given user and records it twice: in the account, where authorized
// looks, and in sessions_, where sessionOf finds whose it is.
Json Backend::issueSessionFor(const Json& user) {
  const std::string n = std::to_string(++counter_);
  // A caller that passes "sid" keeps its session under new tokens; otherwise a new id is made, for
  // the first session "s1-" and 8 hex digits.
  const std::string sid =
      user.contains("sid") ? user["sid"].get<std::string>() : "s" + n + "-" + randomHex(4);
  // The counter in "n" makes two tokens differ even when they are issued in the same second for
  // the same session. A test can set "access_token_seconds" in the account; 0 gives a token that
  // has already expired when it is returned.
  const Json claims{{"client_id", user.value("owner", "")},
                    {"email", user.value("email", "")},
                    {"sid", sid},
                    {"n", n},
                    {"exp", std::time(nullptr) + account_.value("access_token_seconds", 3600)}};
  // The form of a JWT, with a fixed word as its third part. The token is recognised by being in
  // the account's list, and expiryOf reads just the middle part.
  const std::string access =
      base64url(R"({"alg":"none"})") + "." + base64url(claims.dump()) + ".testbed";
  const std::string refresh = "refresh-" + n + "-" + randomHex(8);
  // Appended, so tokens issued earlier keep working until they expire. push_back turns a missing
  // field into an array. The refresh token below is a single field, which holds the latest one;
  // sessions_ keeps the one of each session.
  account_["access_tokens"].push_back(access);
  account_["refresh_token"] = refresh;
  sessions_[access] = {{"sid", sid},
                       {"owner", user.value("owner", "")},
                       {"email", user.value("email", "")},
                       {"refresh_token", refresh}};
  return Json{{"access_token", access}, {"refresh_token", refresh}};
}

// Decides whether a session sees a service. One with an "owner" is seen by that owner alone. One
// without is seen by everybody except users who signed up here, unless
// "new_accounts_share_services" is set.
bool Backend::listedTo(const Json& session, const Json& service) const {
  const std::string owner = session.value("owner", "");
  if (service.contains("owner")) return service["owner"] == owner;
  if (account_.value("new_accounts_share_services", false)) return true;
  for (const auto& u : users_)
    if (u.value("owner", "") == owner && u.value("signed_up", false)) return false;
  return true;
}

// Null for a refused token, and also for a valid one that has no session, such as one written into
// "access_tokens" through the PATCH control. The pointer leads into sessions_, so it is for use
// under the lock.
const Json* Backend::sessionOf(const httplib::Request& request) const {
  const std::string header = request.get_header_value("Authorization");
  if (header.rfind("Bearer ", 0) != 0 || !authorized(request)) return nullptr;
  const auto it = sessions_.find(header.substr(7));
  return it == sessions_.end() ? nullptr : &it->second;
}

bool Backend::authorized(const httplib::Request& request) const {
  const std::string header = request.get_header_value("Authorization");
  // rfind with position 0 can match only at the start, which makes it a prefix test. The prefix
  // has 7 characters, hence the substr(7).
  if (header.rfind("Bearer ", 0) != 0) return false;
  const std::string token = header.substr(7);
  if (token.empty() || !account_.contains("access_tokens")) return false;
  // Being in the list is needed but not enough: the first equal entry decides, by its expiry.
  for (const auto& t : account_["access_tokens"]) {
    if (t != token) continue;
    // A token lasts until its "exp", as the service's do.
    const auto expiry = expiryOf(token);
    // A token whose expiry cannot be read is refused, and one that expires in this very second
    // counts as expired.
    return expiry && *expiry > std::time(nullptr);
  }
  return false;
}

// Always UTC and 20 characters long; 0 gives "1970-01-01T00:00:00Z". homeAccount relies on this
// layout when it cuts off the first ten characters or replaces the one at index 10.
std::string Backend::rfc3339Of(std::time_t t) {
  char text[32];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Signs a profile payload. The signature covers the context bytes followed by the JSON text, while
// the envelope carries the text alone, so whoever verifies it has to put the same context in
// front.
Json Backend::signEnvelope(const Json& payload) const {
  // Serialised once, and the same text is both signed and sent. A second dump made after a change
  // to the payload would no longer match the signature.
  const std::string text = payload.dump();
  std::vector<uint8_t> message(orvix::protocol::kProfileSignatureContext.begin(),
                               orvix::protocol::kProfileSignatureContext.end());
  message.insert(message.end(), text.begin(), text.end());
  const auto signature = ssh::crypto::ed25519Sign(keys_.signingSeed, message);
  return Json{{"schema_version", 1},
              {"key_id", keys_.signingKeyId},
              {"payload", base64(text)},
              {"signature", orvix::protocol::EncodeBase64(signature)}};
}

Json Backend::featureGrant(const std::string& serviceId, const std::string& deviceId,
                           const Json& features) const {
  const std::time_t now = std::time(nullptr);
  long long service = 0;
  try {
    // "201" becomes 201. An id such as "free-1" does not start with a number, and one may be too
    // large for the type; stoll throws for both, and the grant then carries 0.
    service = std::stoll(serviceId);
  } catch (const std::exception&) {
  }
  // Dated 60 seconds back, so a client whose clock runs slightly behind does not see a grant from
  // the future. It ends 12 hours from now.
  const std::string text = Json{{"kind", "tolvan-orvix-features"},
                                {"schema_version", 1},
                                {"service_id", service},
                                {"device_id", deviceId},
                                {"canary", true},
                                {"features", features},
                                {"issued_at", rfc3339Of(now - 60)},
                                {"expires_at", rfc3339Of(now + 12 * 3600)}}
                               .dump();
  // The same scheme as signEnvelope, but with the context constant for features, so the verifier
  // has to use that one.
  std::vector<uint8_t> message(orvix::tunnel::kFeatureSignatureContext.begin(),
                               orvix::tunnel::kFeatureSignatureContext.end());
  message.insert(message.end(), text.begin(), text.end());
  const auto signature = ssh::crypto::ed25519Sign(keys_.signingSeed, message);
  return Json{{"schema_version", 1},
              {"key_id", keys_.signingKeyId},
              {"payload", base64(text)},
              {"signature", orvix::protocol::EncodeBase64(signature)}};
}

Json Backend::orvixNode() const {
  // Defaults for a node on this machine, whose host key is built from keys_.signingPublic. The
  // account's "orvix_node" then overrides key by key: {"port": 2222} changes the port and leaves
  // the host and the host key.
  Json node{{"host", "127.0.0.1"},
            {"port", 22},
            {"host_key",
             "ssh-ed25519 " + orvix::protocol::EncodeBase64(
                                  orvix::protocol::Ed25519PublicKey(keys_.signingPublic).wire)}};
  if (account_.contains("orvix_node") && account_["orvix_node"].is_object())
    for (const auto& [k, v] : account_["orvix_node"].items()) node[k] = v;
  return node;
}

Json Backend::orvixPayload(const std::string& serviceId, const std::string& keyId,
                           const std::string& publicKey) const {
  // One device id per key, as the service gives one per enrolled device.
  const auto digest = orvix::protocol::Sha256(
      std::span(reinterpret_cast<const uint8_t*>(publicKey.data()), publicKey.size()));
  // Half of the 32-byte digest, written as 32 hex digits. It depends on the public key text alone,
  // so enrolling the same key again gives the same device, whatever its key id.
  const std::string deviceId = orvix::protocol::LowerHex(std::span(digest).first(16));
  const std::time_t now = std::time(nullptr);
  const Json node = orvixNode();
  // The user name is "vq_" and the first 24 digits of the device id, 27 characters in all.
  Json endpoint{{"host", node["host"]},
                {"port", node["port"]},
                {"username", "vq_" + deviceId.substr(0, 24)},
                {"host_key", node["host_key"]}};
  // Present only when the account's node settings give one, as the defaults have no IPv6 address.
  if (node.contains("ipv6")) endpoint["ipv6"] = node["ipv6"];
  // A service may sit at a node address of its own: a location of its own.
  if (account_.contains("services") && account_["services"].is_array())
    for (const Json& s : account_["services"])
      if (s.is_object() && s.value("id", "") == serviceId && s.contains("orvix_node_host"))
        endpoint["host"] = s["orvix_node_host"];
  // Valid from now for "orvix_profile_seconds", one day unless the account says otherwise; a small
  // or negative value yields a profile that is soon or already expired.
  Json payload{{"protocol", "tolvan-orvix"},
               {"profile_schema_version", 1},
               {"wire_major", 1},
               {"subsystem", "tolvan-orvix"},
               {"service_id", serviceId},
               {"device_id", deviceId},
               {"issued_at", rfc3339Of(now)},
               {"expires_at", rfc3339Of(now + account_.value("orvix_profile_seconds", 86400))},
               {"endpoint", endpoint},
               {"credential", {{"key_id", keyId}, {"public_key", publicKey}}},
               {"mtu", 1280},
               {"dns", Json::array({"10.203.0.1"})},
               {"required_features", Json::array({"tcp", "udp"})}};
  // Ties the profile to the routing document by its hash. Without routing the field is left out
  // altogether.
  if (const std::string hash = routingSha256(orvixRouting()); !hash.empty())
    payload["routing_sha256"] = hash;
  return payload;
}

// An empty result means there is no routing, whether the field is missing or null. An empty object
// is still a document: it gives "{}" and so gets a hash.
std::string Backend::orvixRouting() const {
  const auto it = account_.find("orvix_routing");
  return it == account_.end() || it->is_null() ? std::string() : it->dump();
}

std::string Backend::routingSha256(const std::string& routing) {
  // Nothing in, nothing out: otherwise the hash of zero bytes would look like that of a real
  // document.
  if (routing.empty()) return {};
  const auto digest = orvix::protocol::Sha256(
      std::span(reinterpret_cast<const uint8_t*>(routing.data()), routing.size()));
  return orvix::protocol::LowerHex(digest);
}

// Uses up one count of the first fault queued for the route. Several faults for one route
// therefore apply one after another, the next starting when the one before has run out.
std::optional<Fault> Backend::takeFault(const std::string& routeName) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->route != routeName) continue;
    // Copied first, because the erase below destroys the entry. The count drops before it is
    // tested, so "times" 2 applies twice, and 0 or less still applies once.
    Fault f = *it;
    if (--it->times <= 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

void Backend::handle(const httplib::Request& request, httplib::Response& response) {
  response.set_header("Date", httpDate());
  // The target still has its escapes and its query. Splitting it before decoding keeps "%2F"
  // inside a segment instead of letting it add one.
  std::string target = request.target.empty() ? request.path : request.target;
  const std::string rawPath = target.substr(0, target.find('?'));
  auto segments = split(rawPath);
  // The service also answers under its primary base's "/api" and the core
  // domain's "/__api/api".
  if (segments.size() > 2 && segments[0] == "__api" && segments[1] == "api")
    segments.erase(segments.begin());
  // Runs after the step above, so "/__api/api/x" first becomes "/api/x" and then "/x". A bare
  // "/api" keeps its segment because of the size test.
  if (segments.size() > 1 && segments[0] == "api") segments.erase(segments.begin());

  // Held from here through the handler. The handler gets a pointer to the lock in its Call, so it
  // can release it if it has to wait.
  std::unique_lock lock(mutex_);
  // Control requests stay out of the log, so reading or clearing it leaves no trace in what a test
  // examines. Everything else is recorded before it is matched, including requests that end in 404
  // or in a fault.
  if (segments.empty() || segments[0] != "_testbed") {
    Json headers = Json::object();
    for (const auto& [k, v] : request.headers) {
      // Header names have no fixed case, so they are stored in lower case for lookup. Of a header
      // sent more than once, the last value remains.
      std::string name = k;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      headers[name] = v;
    }
    log_.push_back({{"method", request.method},
                    {"target", target},
                    {"path", rawPath},
                    {"headers", headers},
                    {"body", request.body}});
  }

  // Has the first say, ahead of the controls, routes and faults; true means that the response is
  // complete.
  if (releaseAnswer(request, rawPath, response)) return;
  Call call{request, {}, Json(), &lock};
  if (!request.body.empty()) {
    // Broken JSON becomes null instead of throwing, the same as no body. The check before the
    // handler tells the two apart by looking at the raw text.
    call.body = Json::parse(request.body, nullptr, false);
    if (call.body.is_discarded()) call.body = Json();
  }
  // Controls skip the faults and the token check, so a test can use them before any session exists
  // and while faults are queued.
  if (!segments.empty() && segments[0] == "_testbed") {
    control(call, response);
    return;
  }

  const Route* found = nullptr;
  for (const auto& r : routes_) {
    if (r.method != request.method || r.segments.size() != segments.size()) continue;
    std::map<std::string, std::string> params;
    bool match = true;
    for (size_t i = 0; i < segments.size() && match; ++i) {
      const std::string& p = r.segments[i];
      const std::string value = percentDecode(segments[i]);
      // A placeholder needs at least one character between its braces. For the pattern
      // "/services/{id}", the request "/services/a%2Fb" sets id to "a/b".
      if (p.size() > 2 && p.front() == '{' && p.back() == '}')
        params[p.substr(1, p.size() - 2)] = value;
      else
        match = segments[i] == p;  // fixed segments must arrive as they are
    }
    if (match) {
      found = &r;
      call.params = std::move(params);
      break;
    }
  }
  // Answered before the faults are looked at, so a request to an unknown path uses none up.
  if (!found) {
    send(response, 404, error("no such route"));
    return;
  }
  // Comes before the token check, so a fault also hits requests without a valid token.
  if (auto fault = takeFault(found->name)) {
    if (fault->mode == "hostile") {
      answerHostile(fault->hostile, response);
      return;
    }
    if (fault->mode == "stall") {
      // The lock is released for the wait so that other requests are still answered. A stalled
      // request then carries on as usual, and its token and the account are looked at as they are
      // after the wait.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
      lock.lock();
    } else {
      // A late failure: the answer waits as a stall would.
      if (fault->delayMs > 0) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
        lock.lock();
      }
      response.status = fault->status;
      // Headers are dropped before new ones are set, since set_header adds to those present. To
      // send a different Date, a fault names it in both fields.
      for (const auto& h : fault->dropHeaders) response.headers.erase(h);
      for (const auto& [k, v] : fault->headers) response.set_header(k, v);
      // The text wins when a fault has both; with neither, the answer is a bare status without
      // content.
      if (fault->text)
        response.set_content(*fault->text,
                             fault->contentType.empty() ? "text/html" : fault->contentType);
      else if (fault->body)
        response.set_content(fault->body->dump(), "application/json");
      return;
    }
  }
  // The active services are the one exception: with no Authorization header at all the handler
  // runs and decides for itself, while a header that does not hold up still gets a 401. This check
  // precedes the one on the body, so a request wrong in both ways gets the 401.
  if (!found->open && !authorized(request) &&
      !(found->name == "GET /services/active" &&
        request.get_header_value("Authorization").empty())) {
    send(response, 401, error("unauthorized"));
    return;
  }
  // Every operation takes a JSON object or nothing; a route never sees another body.
  if (!request.body.empty() && !call.body.is_object()) {
    send(response, 400, error("request body must be a JSON object", "invalid_body"));
    return;
  }
  found->handler(call, response);
}

// Runs with the lock held by handle. The paths are compared here one by one, and what this method
// does not know goes to the further control methods at the end.
void Backend::control(Call& call, httplib::Response& response) {
  const auto& r = call.request;
  const std::string path = r.path;
  if (releaseControl(r, call.body, response)) return;
  if (path == "/_testbed/fault" && r.method == "POST") {
    const Json& b = call.body;
    // A misspelt field would leave a fault that quietly does less than asked.
    static const std::set<std::string> fields{"route",   "mode",         "status",   "body",
                                              "text",    "content_type", "headers",  "drop_headers",
                                              "delay_ms", "times",       "hostile"};
    for (const auto& [key, value] : b.items()) {
      if (!fields.count(key)) {
        send(response, 400, error("unknown fault field \"" + key + "\"", "invalid_body"));
        return;
      }
    }
    // The defaults make a fault that answers once with status 200 and no delay. {"route": "GET
    // /services/active", "status": 503, "times": 2} fails two requests, and the third is served
    // normally. The route is the pattern as registered, not the path of one request.
    Fault f;
    f.route = b.value("route", "");
    f.mode = b.value("mode", "status");
    f.status = b.value("status", 200);
    // Set only when the field is there, so a body of null is sent as "null" and a missing one
    // sends nothing.
    if (b.contains("body")) f.body = b["body"];
    if (b.contains("text")) f.text = b["text"].get<std::string>();
    f.contentType = b.value("content_type", "");
    if (b.contains("headers"))
      for (auto& [k, v] : b["headers"].items()) f.headers[k] = v.get<std::string>();
    if (b.contains("drop_headers"))
      for (const auto& h : b["drop_headers"]) f.dropHeaders.push_back(h.get<std::string>());
    f.delayMs = b.value("delay_ms", 0);
    f.times = b.value("times", 1);
    if (b.contains("hostile")) f.hostile = b["hostile"];
    // Goes to the end of the queue, behind earlier faults for the same route.
    faults_.push_back(f);
    send(response, 200, success(Json::object()));
  } else if (path == "/_testbed/faults" && r.method == "DELETE") {
    faults_.clear();
    send(response, 200, success(Json::object()));
  } else if (path == "/_testbed/log" && r.method == "GET") {
    send(response, 200, success(log_));
  } else if (path == "/_testbed/log" && r.method == "DELETE") {
    // A new empty array, so a later read returns [] and not null.
    log_ = Json::array();
    send(response, 200, success(Json::object()));
  } else if (path == "/_testbed/session" && r.method == "POST") {
    // {"owner", "email"} issues a session of another account.
    const bool other = call.body.is_object() && call.body.contains("owner");
    send(response, 200, success(other ? issueSessionFor(call.body) : issueSession()));
  } else if (path == "/_testbed/account" && r.method == "GET") {
    send(response, 200, success(account_));
  } else if (path == "/_testbed/account" && r.method == "PATCH") {
    // Replaces whole top-level fields and does not merge inside them: {"orvix_node": {"port":
    // 2222}} drops any other node setting made before. A null is stored, not removed; orvixRouting
    // treats it as missing.
    for (auto& [k, v] : call.body.items()) account_[k] = v;
    send(response, 200, success(Json::object()));
  } else if (!eventsControl(call, response) && !accountControl(call, response) &&
             !renewalControl(call, response)) {
    // Reached only when each of the three methods has returned false; the first to return true has
    // answered, and the rest are not called.
    send(response, 404, error("no such control"));
  }
}

}  // namespace tolvan::testbed
