// The free tier under "/free-vpn/", answered from state kept in the account's
// "free_vpn" object:
//   "config"     the saved route {"city_ids", "domestic_country_code",
//                "split_rules", "config_revision"}, or null;
//   "session"    the session {"session_id", "state", "expires_at", "key_id",
//                "config"}, or null;
//   "session_seconds"  how long a session lasts (3600);
//   "locations"  the free cities (four by default: two in RU, one in NL, one in FI);
//   "city_nodes" city id -> node ({"host", "port", ...}) that a route entering
//                there points at (the account's own node otherwise);
//   "switches"   {"no_seats", "other_device", "period_expired",
//                "profile_mismatch"}: each true makes the matching refusal or
//                a profile that does not fit the route.
// A canned answer under "answers" ("free-vpn/<action>") still wins, as for
// every route. Malformed and stalled answers are faults ("/_testbed/fault").
// "node_revisions" maps a service id to the answers its node revision gives
// in turn ({"node"} or {"status"}); the last one stays.

#include <chrono>

#include "common/crypto/crypto.h"
#include "platform/ssh/crypto.h"
#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"

namespace tolvan::testbed {

using envelope::error;
using envelope::send;
using envelope::success;

namespace {

// Used when the account's state has no "locations" of its own. The list is for display: the routes
// below do not check a requested city against it, so a test may use any positive id.
Json defaultLocations() {
  const auto city = [](int id, const char* label, const char* cc) {
    return Json{{"city_id", id}, {"label", label}, {"country_code", cc}, {"available", true}};
  };
  return Json::array({city(3, "mow-01", "RU"), city(5, "led-01", "RU"), city(7, "ams-01", "NL"),
                      city(9, "hel-01", "FI")});
}

// A random version-4 style identifier in lower-case hex.
std::string newSessionId() {
  // Sixteen bytes give 32 hex digits, which are cut after digits 8, 12, 16 and 20 into groups of
  // 8, 4, 4, 4 and 12.
  const std::string hex = orvix::protocol::LowerHex(ssh::crypto::randomBytes(16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

// A route is one city, or two different ones, each a positive integer. [3] and [3, 7] pass; [],
// [3, 3], [0], ["3"] and a list of three are refused. The order matters later: the first city is
// the entry and the last the exit.
bool validRoute(const Json& ids) {
  if (!ids.is_array() || ids.empty() || ids.size() > 2) return false;
  for (const Json& id : ids)
    if (!id.is_number_integer() || id.get<long long>() < 1) return false;
  // The size test above guarantees one or two ids, so the second is read only when it exists.
  return ids.size() == 1 || ids[0] != ids[1];
}

// Reads a UTC time in whole seconds ending in "Z"; a fraction such as ".000Z" does not match and
// gives no value. timegm takes the fields as UTC, so the result does not depend on the machine's
// time zone.
std::optional<std::time_t> parseRfc3339(const std::string& text) {
  std::tm tm{};
  if (strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) == nullptr) return std::nullopt;
  return timegm(&tm);
}

}  // namespace

// Returns a reference into the account, so what callers write through it is kept. Missing parts
// are filled in first, and values a test has set are left as they are.
Json& Backend::freeState() {
  Json& state = account_["free_vpn"];
  if (!state.is_object()) state = Json::object();
  for (const char* key : {"config", "session"})
    if (!state.contains(key)) state[key] = nullptr;
  // The handlers call value() on the switches, which works on an object but throws on a null, so
  // the object has to exist before they do.
  if (!state.contains("switches")) state["switches"] = Json::object();
  return state;
}

// Builds the capabilities the other free routes rely on. Canned capabilities are taken as the
// base, so the countries and limits a test puts there also shape the profiles made below.
Json Backend::freeCapabilitiesNow() {
  const Json& answers = account_.value("answers", Json::object());
  // Without a canned answer the period ends 20 days from now. The first ten characters of the
  // timestamp are its date, such as "2026-12-15".
  Json caps = answers.contains("free-vpn/capabilities")
                  ? answers["free-vpn/capabilities"]
                  : freeCapabilities(rfc3339Of(std::time(nullptr) + 20 * 86'400).substr(0, 10));
  // The switch is laid over canned capabilities here as well. The capabilities route, by contrast,
  // sends a canned answer as it is, without passing through this method.
  if (freeState()["switches"].value("period_expired", false)) {
    caps["available"] = false;
    caps["blocked_reason"] = "free_period_expired";
  }
  return caps;
}

// The country's profile in the capabilities, else the default one under that code.
Json Backend::freeProfileFor(const std::string& countryCode) {
  // An exact country match wins over the default. Without either the result is null, which the
  // config route turns into a refusal and freeProfile into empty domains and an empty version.
  const Json caps = freeCapabilitiesNow();
  if (caps.contains("domestic_profiles") && caps["domestic_profiles"].is_array())
    for (const Json& p : caps["domestic_profiles"])
      if (p.is_object() && p.value("country_code", "") == countryCode) return p;
  if (caps.contains("default_domestic_profile") && caps["default_domestic_profile"].is_object()) {
    // A copy, so putting the requested country into it does not touch the capabilities.
    Json p = caps["default_domestic_profile"];
    p["country_code"] = countryCode;
    return p;
  }
  return nullptr;
}

// The signed free profile of a session for a device key.
Json Backend::freeProfile(const Json& session, const std::string& keyId,
                          const std::string& publicKey) {
  // The session must hold its "session_id", "expires_at" and a config with at least one city,
  // since these are read without a test. Both callers pass a session that was built after
  // validRoute had accepted its cities.
  const std::string sid = session["session_id"];
  const Json& config = session["config"];
  Json payload = orvixPayload("free:" + sid, keyId, publicKey);
  const Json& nodes = freeState().value("city_nodes", Json::object());
  // Object keys are text, so the entry city 3 is looked up as "3" in "city_nodes".
  const std::string entry = std::to_string(config["city_ids"][0].get<long long>());
  if (nodes.contains(entry)) {
    // Merged member by member: a node that gives just "host" and "port" replaces those two and
    // leaves the rest of the endpoint as orvixPayload made it.
    for (const auto& [k, v] : nodes[entry].items()) payload["endpoint"][k] = v;
  }
  const Json caps = freeCapabilitiesNow();
  // The limit is in megabits and the policy in kilobits, so the default of 10 becomes 10000.
  const long long rate = caps.contains("limits") && caps["limits"].is_object()
                             ? caps["limits"].value("rate_mbps", 10)
                             : 10;
  const Json profile = freeProfileFor(config["domestic_country_code"]);
  payload["expires_at"] = session["expires_at"];
  payload["profile_type"] = "free";
  payload["free_session_id"] = sid;
  // With cities [3, 7] the default exit is 7; with [3] the same city is entry and exit. The
  // country and cities come from the session's own config, not from the saved route, which may
  // have changed since.
  Json policy{
      {"mandatory", true},
      {"rate_kbps", rate * 1000},
      {"max_locations", 2},
      {"selected_city_ids", config["city_ids"]},
      {"default_exit_city_id", config["city_ids"].back()},
      {"rules_version", profile.is_object() ? profile.value("rules_version", "") : ""},
      {"country_code", config["domestic_country_code"]},
      {"domains", profile.is_object() ? profile.value("domains", Json::array()) : Json::array()}};
  // Moves the exit outside the selected cities, for instance from 7 to 1007, so the client gets a
  // correctly signed profile that contradicts its route. It has to happen before the policy goes
  // into the payload and is signed.
  if (freeState()["switches"].value("profile_mismatch", false))
    policy["default_exit_city_id"] = config["city_ids"].back().get<long long>() + 1000;
  // The core takes a free profile only with its routing plan: the direct
  // domains first, everything else through the tunnel, bound by its hash.
  const Json plan{{"revision", 1},
                  {"entry_service_id", "free:" + sid},
                  {"rules", Json::array({{{"networks", Json::array()},
                                          {"domains", policy["domains"]},
                                          {"destination", "direct"}}})},
                  {"others", "tunnel"}};
  // The hash covers this exact text, and the same string is sent in the envelope. Dumping the plan
  // a second time after a change to it would break the match.
  const std::string routing = plan.dump();
  payload["routing_sha256"] = routingSha256(routing);
  payload["free_policy"] = policy;
  // Signing comes after the last payload field is set, as later additions would not be covered.
  // The routing text is added outside the signed payload and is tied to it by the hash inside.
  Json envelope = signEnvelope(payload);
  envelope["routing"] = routing;
  return envelope;
}

void Backend::addFreeVpnRoutes() {
  // A canned answer of the account's "answers" wins over the state.
  const auto canned = [this](const std::string& action, httplib::Response& res) {
    // Answers are looked up on each request, so a test may add or remove one at any time. True
    // tells the handler that the response is already written.
    const Json& a = account_.value("answers", Json::object());
    if (!a.contains("free-vpn/" + action)) return false;
    send(res, 200, success(a["free-vpn/" + action]));
    return true;
  };
  // The session as it stands now: past its expiry it has ended.
  const auto liveSession = [this]() -> Json& {
    // Works on the stored session, so the "ended" state stays there. A missing or unreadable
    // expiry counts as ended too. The session object is kept, which lets the status route show
    // that it ended.
    Json& session = freeState()["session"];
    if (session.is_object()) {
      const auto expires = parseRfc3339(session.value("expires_at", ""));
      if (!expires || *expires <= std::time(nullptr)) session["state"] = "ended";
    }
    return session;
  };

  route("GET", "/free-vpn/capabilities", [this, canned](Call&, httplib::Response& res) {
    if (canned("capabilities", res)) return;
    send(res, 200, success(freeCapabilitiesNow()));
  });
  route("GET", "/free-vpn/locations", [this, canned](Call&, httplib::Response& res) {
    if (canned("locations", res)) return;
    send(res, 200, success({{"locations", freeState().value("locations", defaultLocations())}}));
  });
  route("GET", "/free-vpn/config", [this, canned](Call&, httplib::Response& res) {
    if (canned("config", res)) return;
    send(res, 200, success(freeState()["config"]));
  });
  route("PUT", "/free-vpn/config", [this](Call& c, httplib::Response& res) {
    Json& state = freeState();
    const std::string base = c.request.get_param_value("base_revision");
    const Json& saved = state["config"];
    // Guards against overwriting a route saved by someone else: a client that read "r4" is refused
    // once "r5" is stored. Without a base revision, or with nothing saved yet, the write goes
    // through.
    if (!base.empty() && saved.is_object() && saved.value("config_revision", "") != base)
      return send(res, 409, error("the saved route changed", "free_config_changed"));
    const Json& b = c.body;
    // The object test comes first because value() needs an object. "split_rules" may be left out,
    // but if present it must be a list.
    if (!b.is_object() || !validRoute(b.value("city_ids", Json())) ||
        !b.value("domestic_country_code", Json()).is_string() ||
        !b.value("split_rules", Json::array()).is_array())
      return send(res, 400, error("invalid route", "free_validation"));
    // Looked up before anything is stored, so a country without a policy leaves the saved route
    // and its revision untouched.
    const Json profile = freeProfileFor(b["domestic_country_code"]);
    if (!profile.is_object())
      return send(res, 409, error("no policy", "free_domestic_policy_missing"));
    // The counter is shared with the gift routes, so revisions differ from one another but need
    // not follow on directly.
    const std::string revision = "r" + std::to_string(++counter_);
    state["config"] = {{"city_ids", b["city_ids"]},
                       {"domestic_country_code", b["domestic_country_code"]},
                       {"split_rules", b.value("split_rules", Json::array())},
                       {"config_revision", revision}};
    send(res, 200,
         success({{"config_revision", revision},
                  {"city_ids", b["city_ids"]},
                  {"domestic_profile",
                   {{"country_code", b["domestic_country_code"]},
                    {"rules_version", profile.value("rules_version", "")},
                    {"domains", profile.value("domains", Json::array())}}}}));
  });
  route("DELETE", "/free-vpn/config", [this](Call&, httplib::Response& res) {
    // Clears the saved route alone. A running session has its own copy of the cities and goes on.
    freeState()["config"] = nullptr;
    send(res, 200, success(Json::object()));
  });
  route("GET", "/free-vpn/status", [this, canned, liveSession](Call&, httplib::Response& res) {
    if (canned("status", res)) return;
    // A copy, because the changes below are for the answer and must not reach the stored session.
    Json session = liveSession();
    // A session of this device, even an ended one, is shown in preference to the other device's.
    // The one made here is not stored, so its expiry is an hour ahead at each request.
    if (freeState()["switches"].value("other_device", false) && !session.is_object()) {
      session = {{"session_id", "00000000-0000-4000-8000-000000000001"},
                 {"state", "active"},
                 {"expires_at", rfc3339Of(std::time(nullptr) + 3600)},
                 {"config", Json::object()}};
    }
    // The key id tells which device holds the session. It stays in the stored state and is left
    // out of the answer.
    if (session.is_object()) session.erase("key_id");
    send(res, 200, success({{"session", session}}));
  });
  route("POST", "/free-vpn/session", [this, canned, liveSession](Call& c, httplib::Response& res) {
    if (canned("session", res)) return;
    Json& state = freeState();
    const Json& sw = state["switches"];
    const Json& b = c.body;
    // The order of refusals is fixed: period, seats, use elsewhere, then the shape of the body. A
    // malformed request therefore gets one of the earlier answers when that condition holds as
    // well.
    if (sw.value("period_expired", false))
      return send(res, 403, error("the free period is over", "free_period_expired"));
    if (sw.value("no_seats", false)) return send(res, 409, error("no free seats", "free_no_seats"));
    const bool takeover = b.is_object() && b.value("takeover", false);
    const Json& current = liveSession();
    // The caller is blocked by the switch or by an active session under another key. The same key
    // may start again without a takeover, and an expired session does not block, since liveSession
    // has just marked it ended.
    const bool heldElsewhere = sw.value("other_device", false) ||
                               (current.is_object() && current.value("state", "") == "active" &&
                                current.value("key_id", "") != b.value("key_id", ""));
    if (heldElsewhere && !takeover) {
      send(res, 409,
           Json{{"status", "error"},
                {"error", {{"code", "free_session_active"}, {"message", "in use elsewhere"}}}});
      return;
    }
    if (!b.is_object() || !validRoute(b.value("city_ids", Json())) ||
        !b.value("key_id", Json()).is_string() || !b.value("public_key", Json()).is_string())
      return send(res, 400, error("invalid session request", "free_validation"));
    // With the switch on, this point is reached by a takeover alone. Clearing it means the other
    // device no longer appears in the status or blocks the next start.
    state["switches"]["other_device"] = false;
    Json session{
        {"session_id", newSessionId()},
        {"state", "active"},
        {"expires_at", rfc3339Of(std::time(nullptr) + state.value("session_seconds", 3600))},
        {"key_id", b["key_id"]},
        {"config",
         {{"city_ids", b["city_ids"]},
          {"domestic_country_code", b.value("domestic_country_code", "")},
          {"split_rules", b.value("split_rules", Json::array())}}}};
    // Stored while it still has its "key_id", which refresh compares later. The local copy loses
    // it afterwards, for the answer.
    state["session"] = session;
    const Json profile = freeProfile(session, b["key_id"], b["public_key"]);
    session.erase("key_id");
    send(res, 200, success({{"session", session}, {"profile", profile}}));
  });
  route("POST", "/free-vpn/refresh", [this, canned, liveSession](Call& c, httplib::Response& res) {
    if (canned("refresh", res)) return;
    Json& session = liveSession();
    const Json& b = c.body;
    // An ended session cannot be refreshed back to life. A device whose session was taken over
    // also ends here, because the takeover created a new session id.
    if (!session.is_object() || session.value("state", "") != "active" ||
        session.value("session_id", "") != b.value("session_id", ""))
      return send(res, 404, error("no such session", "free_session_not_found"));
    if (session.value("key_id", "") != b.value("key_id", ""))
      return send(res, 409,
                  Json{{"status", "error"}, {"error", {{"code", "free_session_active"}}}});
    // The new expiry counts from now, not from the old one, so refreshing early does not add up
    // time. The session id stays the same, and the profile is built after this line to carry the
    // new expiry.
    session["expires_at"] =
        rfc3339Of(std::time(nullptr) + freeState().value("session_seconds", 3600));
    const Json profile = freeProfile(session, b["key_id"], b.value("public_key", ""));
    Json shown = session;
    shown.erase("key_id");
    send(res, 200, success({{"session", shown}, {"profile", profile}}));
  });
  route("DELETE", "/free-vpn/session", [this](Call& c, httplib::Response& res) {
    Json& session = freeState()["session"];
    // Another id leaves the session in place and still gets a success, so a late delete from a
    // former holder cannot end the current session.
    if (session.is_object() && session.value("session_id", "") == c.body.value("session_id", ""))
      session = nullptr;
    send(res, 200, success(Json::object()));
  });
}

// The node serving a service: the scripted answers in turn, else its own node.
bool Backend::nodeRevisionAnswer(const std::string& serviceId, httplib::Response& res) {
  // Returns false when nothing is scripted for the service, leaving the answer to the caller.
  Json& scripts = account_["node_revisions"];
  if (!scripts.is_object() || !scripts.contains(serviceId) || !scripts[serviceId].is_array() ||
      scripts[serviceId].empty())
    return false;
  Json& list = scripts[serviceId];
  // Copied before the erase, which would otherwise put the following entry in its place. A script
  // [A, B] answers A, then B from then on, as the last entry is not removed.
  const Json next = list[0];
  if (list.size() > 1) list.erase(list.begin());
  // An entry with a "status" is a refusal, and any node it names is ignored. Other entries may
  // leave out "host", which then comes from the account's own node.
  if (next.contains("status")) {
    send(res, next["status"].get<int>(), error("node revision refused", "node_revision"));
    return true;
  }
  send(res, 200,
       success({{"scope", "node"},
                {"node", next.value("node", "")},
                {"host", next.value("host", orvixNode()["host"].get<std::string>())}}));
  return true;
}

}  // namespace tolvan::testbed
