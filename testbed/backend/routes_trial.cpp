// The trial API over server-side trials. A trial is named by "X-Nopay-Trial":
// "<id>:<43-character secret>" (else 401 "unauthorized"); every answer carries
// "server_now" (the account's "nopay_clock_offset_s" shifts it). Switches in
// the account (PATCH /_testbed/account): "nopay_need_key" (true: the offer
// says "need_key" until "X-Nopay-Device-Key" comes), "nopay_contract"
// ("nopay-1"), "nopay_doors" and "nopay_doors_scope" (the start's doors),
// "nopay_singles" and "nopay_entries" (its candidates; null entries: no pair),
// "nopay_minutes" (30), "nopay_allowed_s" (the test's seconds; the minutes'
// when absent), "nopay_audience" (the offer's, "guest") and
// "nopay_price_hint" (the offer's "price_hint", none when absent or null),
// "nopay_flow" (the offer's, start's and status's flow, "a"),
// "nopay_return_window" (the offer's, which then says "used"; none when absent),
// "nopay_node_provision" ({"authorized_keys", "passwd", "home"}: the test
// node's files that learn each key a connect signs a profile for),
// "nopay_pick" and "nopay_prepare" (the start's budgets, `pickBudgets` when
// absent or null, and its prepare flag),
// "nopay_lease_s" (a connect's lease, 90), "nopay_switch_reconnect" (a
// switch's "reconnect_required", true) and "nopay_extend_s" (how far from now
// an extension moves the expiry, 900), "nopay_pair_switch" and "nopay_ipv6"
// (the status's "pair_switch" and "ipv6" from the start on) and
// "nopay_pair_entry" (the status's "entry" while a route switch holds the pair),
// "nopay_authorized_keys" (a node's authorized_keys file that every key a
// connect or a switch names is added to).
// POST /nopay/switch takes the kinds "exit" (to the single "cid"; one of
// "switches_left" spent, refused with 409 "switch_limit" when none is left),
// "local_direct", "ipv6" and "route" (pair or single); each answers a new
// connect and is kept in the trial's "switches". A single's "node_host" is
// the node its connects point at. Waits and failures come from the faults.
// A confirm marks the trial "connected_at" (once): its checks went through the
// tunnel. A confirmed trial whose expiry has passed is ended ("expired") at its next
// request: "ended_unseen" until /nopay/end-seen, "bonus_available" (the
// account's "nopay_bonus_available", true) and a "carryover" of its exit,
// named by the shop catalogue's country and city ids.
// Refusals, rate limits, 5xx answers and stalls come from "/_testbed/fault".
// POST "/_testbed/nopay/expiry" {"in_s"} moves the running trials' expiry and length.
// GET "/_testbed/nopay" gives {"trials": every trial by id}; "nopay_extend_status"
// holds status fields an extension sets.
// "/resolve" and "/dns-query" are DNS-over-HTTPS resolvers in their JSON form
// ({"Status", "Answer": [{"name", "type", "TTL", "data"}]}): each asks the DNS
// server at the account's "nopay_dns" ("address:port") over UDP.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "platform/ssh/crypto.h"
#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"
#include "testbed/backend/plan_catalogue.h"

namespace tolvan::testbed {

using envelope::error;
using envelope::send;
using envelope::success;
using envelope::textMember;

namespace {

std::string isoMs(std::chrono::system_clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = ms / 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", text, int(ms % 1000));
  return out;
}

std::string secret43() {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto raw = ssh::crypto::randomBytes(43);
  std::string s;
  for (uint8_t b : raw) s.push_back(alphabet[b % 64]);
  return s;
}

// Adds `line` to the file at `path` unless a line of it already says so.
void appendOnce(const std::string& path, const std::string& line) {
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);)
    if (l == line) return;
  in.close();
  std::ofstream(path, std::ios::app) << line << "\n";
}


// The checks through a tunnel just started get 10 s, not the client's 3 s: a
// loaded test machine takes longer for them than any user's network.
Json pickBudgets(const Json& account) {
  const Json pick = account.value("nopay_pick", Json());
  if (!pick.is_null()) return pick;
  return Json{{"total_ms", 45000}, {"probe_ms", 3000}, {"check_timeout_ms", 10000}};
}

Json defaultSingles() {
  return Json::array({{{"cid", "s-fra"},
                       {"label", "fra-1"},
                       {"host", "198.51.100.31"},
                       {"port", 22},
                       {"country", "de"},
                       {"country_name", "Germany"},
                       {"city_name", "Frankfurt"},
                       {"region", "eu-central"}},
                      {{"cid", "s-ams"},
                       {"label", "ams-1"},
                       {"host", "198.51.100.32"},
                       {"port", 22},
                       {"country", "nl"},
                       {"country_name", "Netherlands"},
                       {"city_name", "Amsterdam"},
                       {"region", "eu-west"}}});
}

// One UDP question to a DNS server; the JSON form of its answer, or none.
std::optional<Json> askDns(const std::string& server, const std::string& name, uint16_t type) {
  const size_t colon = server.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(std::stoi(server.substr(colon + 1))));
  if (inet_pton(AF_INET, server.substr(0, colon).c_str(), &to.sin_addr) != 1) return std::nullopt;
  std::string q{"\x4e\x70\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12};
  size_t start = 0;
  while (start <= name.size()) {
    const size_t dot = name.find('.', start);
    const std::string label =
        name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63) break;
    q.push_back(char(label.size()));
    q += label;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  q.push_back(0);
  q.push_back(char(type >> 8));
  q.push_back(char(type & 0xFF));
  q.push_back(0);
  q.push_back(1);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::string reply(4096, '\0');
  ssize_t got = -1;
  if (::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) == 1) got = ::recv(fd, reply.data(), reply.size(), 0);
  }
  ::close(fd);
  if (got < 12) return std::nullopt;
  reply.resize(size_t(got));
  auto u8 = [&](size_t i) { return i < reply.size() ? uint8_t(reply[i]) : uint8_t(0); };
  auto u16 = [&](size_t i) { return uint16_t(u8(i) << 8 | u8(i + 1)); };
  // Skips a name (labels or a compression pointer).
  auto skipName = [&](size_t i) {
    while (i < reply.size()) {
      const uint8_t n = u8(i);
      if (n == 0) return i + 1;
      if ((n & 0xC0) == 0xC0) return i + 2;
      i += 1 + n;
    }
    return reply.size();
  };
  Json answers = Json::array();
  size_t at = skipName(12) + 4;
  for (int i = 0; i < u16(6) && at + 10 <= reply.size(); ++i) {
    at = skipName(at);
    const uint16_t rrType = u16(at), length = u16(at + 8);
    const uint32_t ttl = uint32_t(u16(at + 4)) << 16 | u16(at + 6);
    at += 10;
    if (at + length > reply.size()) break;
    if (rrType == 16) {
      std::string data;
      for (size_t k = at; k < at + length;) {
        const size_t n = u8(k);
        if (!data.empty()) data += ' ';
        data += '"' + reply.substr(k + 1, n) + '"';
        k += 1 + n;
      }
      answers.push_back({{"name", name + "."}, {"type", 16}, {"TTL", ttl}, {"data", data}});
    }
    at += length;
  }
  Json out{{"Status", u8(3) & 0x0F}, {"TC", false}, {"RD", true}, {"RA", true}};
  if (!answers.empty()) out["Answer"] = answers;
  return out;
}

}  // namespace

void provisionNodeKey(const Json& node, const std::string& publicKey, const std::string& login) {
  const std::string keys = node.value("authorized_keys", "");
  const std::string accounts = node.value("passwd", "");
  if (keys.empty() || accounts.empty() || publicKey.empty() || login.empty()) return;
  appendOnce(keys, publicKey);
  appendOnce(accounts, login + ":x:0:0:node:" + node.value("home", "/") + ":/bin/sh");
}

void Backend::addTrialRoutes() {
  auto now = [this] {
    return std::chrono::system_clock::now() +
           std::chrono::seconds(account_.value("nopay_clock_offset_s", 0));
  };
  auto statusOf = [now](const Json& t) {
    Json st = t["status"];
    st["server_now"] = isoMs(now());
    return st;
  };
  // A running trial past its expiry ends, as the server's own sweep would end it.
  auto settle = [this, now](Json& t) {
    Json& st = t["status"];
    if (!t.contains("expires_ms") || st.value("state", "") == "ended") return;
    const auto nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
    if (nowMs < t["expires_ms"].get<long long>()) return;
    st["state"] = "ended";
    st["active"] = false;
    st["end_reason"] = "expired";
    st["ended_unseen"] = true;
    st["bonus_available"] = account_.value("nopay_bonus_available", true);
    st["used_s"] = t["allowed_s"];
    st["remaining_s"] = 0;
    const std::string exit = t.value("exit_country", "");
    for (const auto& country : planCatalogue()) {
      if (country.value("flag", "") != exit) continue;
      const Json& package = country["packages"][0];
      st["carryover"] = {{"mode", "single"},
                         {"quantity", 1},
                         {"locations",
                          Json::array({{{"role", "exit"},
                                        {"group_id", country["id"]},
                                        {"city_id", package["city_id"]},
                                        {"country", exit},
                                        {"country_name", country["names"][0]["name"]},
                                        {"city_name", package["city_names"][0]["name"]}}})}};
    }
  };
  // The trial the request names, or a 401 answer.
  auto trialOf = [this, settle](Call& c, httplib::Response& res) -> Json* {
    const std::string header = c.request.get_header_value("X-Nopay-Trial");
    const size_t colon = header.find(':');
    if (colon != std::string::npos) {
      const auto it = nopayTrials_.find(header.substr(0, colon));
      const std::string secret = header.substr(colon + 1);
      if (it != nopayTrials_.end() && secret.size() == 43 && it->second["secret"] == secret) {
        settle(it->second);
        return &it->second;
      }
    }
    send(res, 401, error("trial unknown", "unauthorized"));
    return nullptr;
  };
  auto answer = [now](httplib::Response& res, Json data) {
    data["server_now"] = isoMs(now());
    send(res, 200, success(std::move(data)));
  };

  route(
      "GET", "/nopay/offer",
      [this, answer](Call& c, httplib::Response& res) {
        const bool keyed = !c.request.get_header_value("X-Nopay-Device-Key").empty();
        const std::string contract = account_.value("nopay_contract", "nopay-1");
        if (account_.value("nopay_need_key", true) && !keyed)
          return answer(res, {{"contract", contract}, {"eligible", false}, {"reason", "need_key"}});
        if (account_.contains("nopay_return_window") && !account_["nopay_return_window"].is_null())
          return answer(res, {{"contract", contract},
                              {"eligible", false},
                              {"reason", "used"},
                              {"return_window", account_["nopay_return_window"]}});
        Json offer{{"contract", contract},
                   {"eligible", true},
                   {"flow", account_.value("nopay_flow", "a")},
                   {"arm", "arm-1"},
                   {"audience", account_.value("nopay_audience", "guest")},
                   {"minutes", account_.value("nopay_minutes", 30)},
                   {"offer_id", "offer-1"},
                   {"offer_ttl_s", 86400},
                   {"doors_scope", account_.value("nopay_doors_scope", "nopay")}};
        if (account_.contains("nopay_price_hint") && !account_["nopay_price_hint"].is_null())
          offer["price_hint"] = account_["nopay_price_hint"];
        answer(res, std::move(offer));
      },
      true);

  route(
      "POST", "/nopay/start",
      [this, answer, now](Call& c, httplib::Response& res) {
        if (textMember(c.body, "attempt_id").empty())
          return send(res, 400, error("attempt_id required", "bad_request"));
        const std::string id = std::to_string(5000 + int(nopayTrials_.size()) + 1);
        const int minutes = account_.value("nopay_minutes", 30);
        const int allowedS = account_.value("nopay_allowed_s", minutes * 60);
        Json status{{"trial_id", std::stoll(id)},
                    {"state", "started"},
                    {"active", false},
                    {"flow", account_.value("nopay_flow", "a")},
                    {"arm", "arm-1"},
                    {"session_no", 1},
                    {"allowed_s", allowedS},
                    {"cap_s", 1800}};
        for (const char* key : {"pair_switch", "ipv6"})
          if (account_.contains(std::string("nopay_") + key))
            status[key] = account_[std::string("nopay_") + key];
        nopayTrials_[id] = Json{{"secret", secret43()},
                                {"status", status},
                                {"minutes", minutes},
                                {"allowed_s", allowedS},
                                {"start", c.body},
                                {"connects", Json::array()}};
        Json started{{"contract", account_.value("nopay_contract", "nopay-1")},
             {"trial_id", std::stoll(id)},
             {"trial_secret", nopayTrials_[id]["secret"]},
             {"flow", account_.value("nopay_flow", "a")},
             {"arm", "arm-1"},
             {"minutes", minutes},
             {"start_expires_at", isoMs(now() + std::chrono::minutes(10))},
             {"country", {{"code", "ru"}, {"name", "Russia"}, {"basis", "ip"}}},
             {"doors_scope", account_.value("nopay_doors_scope", "nopay")},
             {"doors", account_.value("nopay_doors", Json::array())},
             {"pair_available",
              account_.contains("nopay_entries") && !account_["nopay_entries"].is_null()},
             {"prepare", account_.value("nopay_prepare", false)},
             {"pick", pickBudgets(account_)},
             {"singles", account_.value("nopay_singles", defaultSingles())},
             {"entries", account_.contains("nopay_entries") && account_["nopay_entries"].is_array()
                             ? account_["nopay_entries"]
                             : Json::array()},
             {"status", status}};
        if (account_.contains("nopay_direct_country"))
          started["direct_country"] = account_["nopay_direct_country"];
        answer(res, std::move(started));
      },
      true);

  auto connectAnswer = [this](Json& t, const Json& body) {
    // A switch that rotates no key keeps the trial's last one.
    if (!textMember(body, "key_id").empty()) {
      t["key_id"] = textMember(body, "key_id");
      t["public_key"] = textMember(body, "public_key");
      // The node learns the key before the client can log in with it.
      if (const std::string keys = account_.value("nopay_authorized_keys", ""); !keys.empty())
        appendOnce(keys, t["public_key"].get<std::string>());
    }
    const std::string keyId = t.value("key_id", "");
    const std::string publicKey = t.value("public_key", "");
    const std::string requestId = textMember(body, "request_id");
    t["connects"].push_back(requestId);
    t["status"]["state"] = "connecting";
    const Json singles = account_.value("nopay_singles", defaultSingles());
    // The exit a switch chose, else the fastest single.
    Json exit = singles.empty() ? Json::object() : singles[0];
    for (const Json& single : singles)
      if (single.value("cid", "") == t.value("exit_cid", "")) exit = single;
    t["exit_country"] = exit.value("country", "");
    t["status"]["exit"] = {{"cid", exit.value("cid", "")},
                           {"label", exit.value("label", "")},
                           {"country", exit.value("country", "")},
                           {"country_name", exit.value("country_name", "")},
                           {"city_name", exit.value("city_name", "")}};
    const std::string serviceId = "nopay-" + std::to_string(t["status"].value("trial_id", 0));
    Json payload = orvixPayload(serviceId, keyId, publicKey);
    // A trial keeps its first device and login when a switch rotates its
    // key, so that a node that knows one login per trial takes the new key.
    if (t.contains("device_id")) {
      payload["device_id"] = t["device_id"];
      payload["endpoint"]["username"] = t["login"];
    } else {
      t["device_id"] = payload["device_id"];
      t["login"] = payload["endpoint"]["username"];
    }
    // A single may name a node of its own, so that two exits are two addresses.
    if (exit.contains("node_host")) payload["endpoint"]["host"] = exit["node_host"];
    if (account_.contains("nopay_node_provision"))
      provisionNodeKey(account_["nopay_node_provision"], publicKey,
                       payload["endpoint"].value("username", ""));
    return Json{{"request_id", requestId},
                {"attempt_no", t["connects"].size()},
                {"mode", t["status"].value("mode", body.value("mode", "single"))},
                {"prepared", body.value("prepare", false)},
                {"envelope", signEnvelope(payload)},
                {"lease_s", account_.value("nopay_lease_s", 90)},
                {"route",
                 {{"exit",
                   {{"cid", exit.value("cid", "")},
                    {"label", exit.value("label", "")},
                    {"country", exit.value("country", "")},
                    {"country_name", exit.value("country_name", "")},
                    {"city_name", exit.value("city_name", "")}}}}}};
  };

  route(
      "POST", "/nopay/connect",
      [trialOf, answer, connectAnswer, statusOf](Call& c, httplib::Response& res) {
        Json* t = trialOf(c, res);
        if (!t) return;
        if (textMember(c.body, "request_id").empty() || textMember(c.body, "key_id").empty() ||
            textMember(c.body, "public_key").empty())
          return send(res, 400, error("request_id, key_id and public_key required", "bad_request"));
        Json data = connectAnswer(*t, c.body);
        data["status"] = statusOf(*t);
        answer(res, std::move(data));
      },
      true);

  route(
      "POST", "/nopay/confirm",
      [trialOf, answer, statusOf, now](Call& c, httplib::Response& res) {
        Json* t = trialOf(c, res);
        if (!t) return;
        const Json& connects = (*t)["connects"];
        // Any connect of the trial: a prepared one may be confirmed after a later one.
        const std::string confirmed = textMember(c.body, "request_id");
        if (std::find(connects.begin(), connects.end(), confirmed) == connects.end())
          return send(res, 409, error("no such connect", "wrong_state"));
        const auto expires = now() + std::chrono::seconds((*t)["allowed_s"].get<int>());
        (*t)["expires_ms"] =
            std::chrono::duration_cast<std::chrono::milliseconds>(expires.time_since_epoch())
                .count();
        (*t)["status"]["state"] = "active";
        (*t)["status"]["active"] = true;
        (*t)["status"]["expires_at"] = isoMs(expires);
        if (!(*t)["status"].contains("connected_at")) (*t)["status"]["connected_at"] = isoMs(now());
        (*t)["confirm"] = c.body;
        answer(res, {{"status", statusOf(*t)},
                     {"deadline_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                         expires.time_since_epoch())
                                         .count()},
                     {"warn_at_s", {120, 60}}});
      },
      true);

  route(
      "POST", "/nopay/switch",
      [this, trialOf, answer, connectAnswer, statusOf](Call& c, httplib::Response& res) {
        Json* t = trialOf(c, res);
        if (!t) return;
        Json& st = (*t)["status"];
        const std::string kind = textMember(c.body, "kind");
        if (kind == "exit") {
          const bool unlimited = st.value("switches_unlimited", false);
          const int left = st.value("switches_left", 2);
          if (!unlimited && left <= 0)
            return send(res, 409, error("no switches left", "switch_limit"));
          if (!unlimited) st["switches_left"] = left - 1;
          if (c.body.contains("cid")) (*t)["exit_cid"] = textMember(c.body, "cid");
        } else if (kind == "local_direct") {
          st["ru_direct"] = c.body.value("local_direct", false);
        } else if (kind == "ipv6") {
          st["ipv6"] = {{"available", true}, {"enabled", c.body.value("ipv6", false)}};
        } else if (kind == "route") {
          const bool pair = c.body.value("pair", false);
          st["mode"] = pair ? "pair" : "single";
          if (pair && account_.contains("nopay_pair_entry"))
            st["entry"] = account_["nopay_pair_entry"];
          else
            st.erase("entry");
        } else {
          return send(res, 400, error("unknown switch kind", "bad_request"));
        }
        (*t)["switches"].push_back(c.body);
        Json data = connectAnswer(*t, c.body);
        // The route changes under the connect it was made for, which is
        // still the one to confirm.
        (*t)["connects"].erase((*t)["connects"].end() - 1);
        (*t)["status"]["state"] = "active";
        data["status"] = statusOf(*t);
        data["reconnect_required"] = account_.value("nopay_switch_reconnect", true);
        data["changed"] = {{"from", "de"}, {"to", "nl"}};
        answer(res, std::move(data));
      },
      true);

  route(
      "POST", "/nopay/extend",
      [this, trialOf, answer, statusOf, now](Call& c, httplib::Response& res) {
        Json* t = trialOf(c, res);
        if (!t) return;
        const auto expires = now() + std::chrono::seconds(account_.value("nopay_extend_s", 900));
        (*t)["expires_ms"] =
            std::chrono::duration_cast<std::chrono::milliseconds>(expires.time_since_epoch())
                .count();
        (*t)["status"]["expires_at"] = isoMs(expires);
        (*t)["status"]["kept"] = true;
        // What an extension grants besides the time, such as the bonus segment.
        const Json granted = account_.value("nopay_extend_status", Json::object());
        for (const auto& [k, v] : granted.items()) (*t)["status"][k] = v;
        answer(res, {{"status", statusOf(*t)},
                     {"deadline_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                         expires.time_since_epoch())
                                         .count()}});
      },
      true);

  route(
      "POST", "/nopay/stop",
      [trialOf, answer, statusOf](Call& c, httplib::Response& res) {
        Json* t = trialOf(c, res);
        if (!t) return;
        const std::string reason = textMember(c.body, "reason");
        (*t)["status"]["state"] = "ended";
        (*t)["status"]["active"] = false;
        (*t)["status"]["end_reason"] = reason == "cancel_pick" ? "cancelled"
                                       : reason == "paid"      ? "paid"
                                                               : "stopped";
        answer(res, {{"status", statusOf(*t)}});
      },
      true);

  route(
      "POST", "/nopay/heartbeat",
      [trialOf, answer, statusOf](Call& c, httplib::Response& res) {
        Json* t = trialOf(c, res);
        if (!t) return;
        const std::string phase = textMember(c.body, "phase");
        // A beat keeps the pause as it is.
        if (phase == "pause_start" || phase == "pause_end") {
          (*t)["status"]["state"] = phase == "pause_start" ? "paused" : "active";
          (*t)["status"]["paused"] = phase == "pause_start";
        }
        answer(res, {{"status", statusOf(*t)}});
      },
      true);

  route(
      "POST", "/nopay/end-seen",
      [trialOf, answer, statusOf](Call& c, httplib::Response& res) {
        Json* t = trialOf(c, res);
        if (!t) return;
        (*t)["status"]["ended_unseen"] = false;
        answer(res, {{"status", statusOf(*t)}});
      },
      true);

  route(
      "GET", "/nopay/status",
      [trialOf, answer, statusOf](Call& c, httplib::Response& res) {
        Json* t = trialOf(c, res);
        if (!t) return;
        answer(res, {{"status", statusOf(*t)}});
      },
      true);

  auto resolve = [this](Call& c, httplib::Response& res) {
    const std::string name = c.request.get_param_value("name");
    const std::string type = c.request.get_param_value("type");
    if (name.empty() || (type != "TXT" && type != "16"))
      return send(res, 400, Json{{"error", "name and type TXT required"}});
    const std::string server = account_.value("nopay_dns", "");
    // A DNS server that never answers must not hold up the other requests.
    if (c.lock) c.lock->unlock();
    const auto answer = askDns(server, name, 16);
    if (c.lock) c.lock->lock();
    if (!answer) return send(res, 502, Json{{"error", "no answer from the DNS server"}});
    res.status = 200;
    res.set_content(answer->dump(), "application/dns-json");
  };
  route("GET", "/resolve", resolve, true);
  route("GET", "/dns-query", resolve, true);

  // POST "/_testbed/nopay/status" merges its body's "status" fields into every trial's status.
  moreControls_.push_back([this](Call& c, httplib::Response& res) -> bool {
    if (c.request.path != "/_testbed/nopay/status" || c.request.method != "POST") return false;
    const Json fields = c.body.is_object() ? c.body.value("status", Json::object()) : Json();
    if (!fields.is_object()) return send(res, 400, error("status object required")), true;
    for (auto& [id, t] : nopayTrials_)
      for (const auto& [k, v] : fields.items()) t["status"][k] = v;
    send(res, 200, success(Json::object()));
    return true;
  });
  // POST "/_testbed/nopay/expiry" {"in_s"} moves every running trial's expiry
  // to that many seconds from now, as a lease the server renewed, and a later
  // confirm renews it by as much; it answers {"moved": how many}.
  moreControls_.push_back([this, now](Call& c, httplib::Response& res) -> bool {
    if (c.request.path != "/_testbed/nopay/expiry" || c.request.method != "POST") return false;
    if (!c.body.is_object() || !c.body.contains("in_s") || !c.body["in_s"].is_number_integer())
      return send(res, 400, error("in_s required")), true;
    const auto expires = now() + std::chrono::seconds(c.body["in_s"].get<int>());
    int moved = 0;
    for (auto& [id, t] : nopayTrials_) {
      if (!t.contains("expires_ms") || t["status"].value("state", "") != "active") continue;
      t["expires_ms"] =
          std::chrono::duration_cast<std::chrono::milliseconds>(expires.time_since_epoch()).count();
      t["status"]["expires_at"] = isoMs(expires);
      t["allowed_s"] = c.body["in_s"];
      ++moved;
    }
    send(res, 200, success({{"moved", moved}}));
    return true;
  });
  moreControls_.push_back([this](Call& c, httplib::Response& res) -> bool {
    if (c.request.path != "/_testbed/nopay" || c.request.method != "GET") return false;
    Json trials = Json::object();
    for (const auto& [id, t] : nopayTrials_) trials[id] = t;
    send(res, 200, success({{"trials", trials}}));
    return true;
  });
}

}  // namespace tolvan::testbed
