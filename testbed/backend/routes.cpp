// The backend's one route table: every operation the app calls, answered
// from the in-memory account.

#include <algorithm>
#include <ctime>

#include "common/crypto/crypto.h"
#include "core/protocol/ssh_key.h"
#include "platform/ssh/crypto.h"
#include "testbed/backend/backend.h"
#include "testbed/backend/envelope.h"
#include "testbed/backend/plan_catalogue.h"

namespace tolvan::testbed {

using envelope::member;
using envelope::error;
using envelope::send;
using envelope::success;

namespace {

// The argument counts raw bytes before encoding, so the returned text is longer than that.
std::string randomBase64(size_t bytes) {
  return orvix::protocol::EncodeBase64(ssh::crypto::randomBytes(bytes));
}

// The list's view of a service: each protocol names the kinds of its
// artefacts, without them; the configuration request gives them.
Json summaryOf(const Json& service) {
  // Works on a copy, since the account must keep the artefacts for the configuration request.
  Json s = service;
  if (s.contains("protocols") && s["protocols"].is_array()) {
    for (Json& entry : s["protocols"]) {
      // Filled before the artefacts are erased below. A protocol without artefacts still gets an
      // empty list, so the member is present on each entry.
      Json kinds = Json::array();
      if (entry.contains("artefacts") && entry["artefacts"].is_object())
        for (const auto& [kind, value] : entry["artefacts"].items()) kinds.push_back(kind);
      entry.erase("artefacts");
      entry["artefact_kinds"] = kinds;
    }
  }
  s["configuration_summary"] = true;
  return s;
}

// The port a client asks the core's profile to name ("X-Tolvan-Orvix-Port"),
// when it is one.
std::optional<int> orvixPortOverride(const httplib::Request& request) {
  const std::string text = request.get_header_value("X-Tolvan-Orvix-Port");
  // Five digits at most keep std::stoi within range, so it cannot throw. The largest text let
  // through is "99999", which the range check below then refuses, as it does "0" and "70000".
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), ::isdigit))
    return std::nullopt;
  const int port = std::stoi(text);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

// Lets a started operation show in one more list and then ends it. An entry holding false turns
// true on the first call and stays; on the second call the service loses its "operation" member
// and the entry is dropped. GET /services/active calls this before it builds its list, so the
// first list still shows the operation and the next one does not.
void Backend::finishListedOperations() {
  if (!account_.contains("operations_started")) return;
  Json& started = account_["operations_started"];
  for (auto it = started.begin(); it != started.end();) {
    if (!it.value().get<bool>()) {
      it.value() = true;  // this list shows it; the next one shows it done
      ++it;
      continue;
    }
    // The service may have been deleted since the operation started; its entry is dropped all the
    // same.
    if (Json* s = service(it.key())) s->erase("operation");
    // Erasing yields the next position, which is why the loop header has no increment. The key is
    // read before this, while the iterator is still valid.
    it = started.erase(it);
  }
}

// Registers the handlers, partly here and partly through the add...Routes methods for the larger
// areas. Handlers run long after this method has returned, so local helpers such as notFound,
// answer and limits must be captured by value. They also hold the raw `this`, so they stay bound
// to the very Backend object that registered them.
void Backend::addRoutes() {
  auto notFound = [](httplib::Response& res) { send(res, 404, error("service not found")); };
  // A stored answer for a route ("answers" of the account), else the default.
  auto answer = [this](const std::string& key, Json fallback) {
    // An account without "answers" gets a null member here, on which contains() is false, so the
    // fallback is used. The check has to come before the lookup, because indexing a const object
    // with an absent key is undefined.
    const Json& a = account_["answers"];
    return a.contains(key) ? a[key] : fallback;
  };

  addLocationRoutes();
  addOrderRoutes();
  addGiftRoutes();
  addCommerceRoutes();
  route(
      "GET", "/health",
      [](Call&, httplib::Response& res) { send(res, 200, success(Json::object())); }, true);

  route(
      "POST", "/refresh-token",
      [this](Call& c, httplib::Response& res) {
        const std::string cookie = c.request.get_header_value("Cookie");
        // A signed-in user's refresh renews that user's session, under its id.
        for (const auto& [access, s] : sessions_) {
          const std::string own = "refresh_token=" + s.value("refresh_token", "");
          // An empty token is skipped first: the text searched for would shrink to
          // "refresh_token=", which any refresh cookie contains.
          if (s.value("refresh_token", "").empty() || cookie.find(own) == std::string::npos)
            continue;
          // A copy, because `s` refers into sessions_, and the renewal works on sessions.
          // Returning straight after it also means the loop never goes on over a map that may have
          // changed.
          const Json user = s;
          const Json session = issueSessionFor(user);
          res.set_header("Set-Cookie",
                         "refresh_token=" + session["refresh_token"].get<std::string>());
          send(res, 200, success(session));
          return;
        }
        // Reached when no signed-in session matched: the account's own refresh token is the second
        // choice. If that is empty the request is refused, for the same reason as in the loop
        // above.
        const std::string expected = "refresh_token=" + account_.value("refresh_token", "");
        if (cookie.find(expected) == std::string::npos ||
            account_.value("refresh_token", "").empty()) {
          send(res, 401, error("refresh token invalid"));
          return;
        }
        const Json session = issueSession();
        res.set_header("Set-Cookie",
                       "refresh_token=" + session["refresh_token"].get<std::string>());
        send(res, 200, success(session));
      },
      true);

  // The site base the app recommends to its users; "site_base_url" of the account, else none.
  route(
      "GET", "/site-base",
      [this](Call&, httplib::Response& res) {
        Json data = Json::object();
        // The member is always present and is null when the account names no site, so a client can
        // tell "none" from a malformed answer.
        data["site_base_url"] = account_.value("site_base_url", Json());
        send(res, 200, success(data));
      },
      true);

  route(
      "GET", "/protocols",
      [this](Call&, httplib::Response& res) { send(res, 200, success(account_["protocols"])); },
      true);

  route("GET", "/services/active", [this](Call& c, httplib::Response& res) {
    Json list = Json::array();
    // A request without the header gets a 200 with an empty list, not a 401. It also skips
    // finishListedOperations, so such a call does not use up the one list in which an operation
    // still shows.
    if (!c.request.get_header_value("Authorization").empty()) {
      const bool summary = c.request.get_param_value("view") == "summary";
      // Services of the free tier are listed only to a client that announces support for them; to
      // others they are left out silently.
      const bool free = c.request.get_header_value("X-Free-VPN-Capabilities") == "1";
      const Json* session = sessionOf(c.request);
      finishListedOperations();
      for (const auto& s : account_["services"]) {
        if (!free && s.value("service_tier", "") == "free") continue;
        // The filter by session applies only when the request belongs to a known one. Without a
        // session the account's services are listed unfiltered, apart from the free tier rule.
        if (session && !listedTo(*session, s)) continue;
        list.push_back(summary ? summaryOf(s) : s);
      }
    }
    send(res, 200, success(list));
  });

  route("GET", "/services/suspended",
        [this](Call&, httplib::Response& res) { send(res, 200, success(account_["suspended"])); });

  route("GET", "/services/{id}/configuration", [this, notFound](Call& c, httplib::Response& res) {
    Json* s = service(c.params["id"]);
    if (!s) return notFound(res);
    // A copy, so that narrowing the protocols and adding members for this answer leaves the stored
    // service whole.
    Json full = *s;
    full["configuration_summary"] = false;
    // The configuration of the protocol asked for, as the service answers it.
    const std::string protocol = c.request.get_param_value("protocol");
    // Without a "protocol" parameter all protocols are returned. With one, the list is cut down to
    // the entries of that id, and an id the service lacks gives a 404 with its own error code,
    // apart from the one for an unknown service.
    if (!protocol.empty() && full.contains("protocols") && full["protocols"].is_array()) {
      Json kept = Json::array();
      for (const auto& entry : full["protocols"])
        if (entry.value("id", "") == protocol) kept.push_back(entry);
      if (kept.empty()) {
        send(res, 404, error("protocol not offered by this service", "protocol_unavailable"));
        return;
      }
      full["protocols"] = kept;
    }
    if (c.request.get_param_value("include_qr") == "1") full["qr"] = "UVI=";
    send(res, 200, success(full));
  });

  route("POST", "/services/{id}/orvix/challenge",
        [this, notFound](Call& c, httplib::Response& res) {
          if (!service(c.params["id"])) return notFound(res);
          // A body that is not an object yields empty texts, which end in the 400 below instead of
          // an exception.
          const std::string keyId = c.body.is_object() ? c.body.value("key_id", "") : "";
          const std::string publicKey = c.body.is_object() ? c.body.value("public_key", "") : "";
          auto key = orvix::protocol::ParseSingleKey(publicKey);
          if (keyId.empty() || !key || key.value().type != "ssh-ed25519") {
            send(res, 400,
                 error("key_id and an ssh-ed25519 public_key are required", "invalid_request"));
            return;
          }
          // The counter is shared with routing rules, autofix runs and share invites, so numbers
          // are not consecutive within one kind. Tests should read the id from the answer and not
          // predict it.
          const std::string id = "ch-" + std::to_string(++counter_);
          const std::string challenge = "tolvan-orvix-challenge:" + randomBase64(32);
          // The key and its id are kept with the challenge, because the enroll request names only
          // the challenge and the signature. Enrolment thus uses the key given here, and the
          // client cannot swap it between the two steps.
          challenges_[id] = {{"service_id", c.params["id"]},
                             {"key_id", keyId},
                             {"public_key", publicKey},
                             {"challenge", challenge}};
          send(res, 200,
               success({{"challenge_id", id},
                        {"challenge", challenge},
                        {"expires_at", rfc3339Of(std::time(nullptr) + 60)}}));
        });

  // Second half of the enrolment that the challenge route starts. It looks up the challenge,
  // checks the signature over it with the key stored there, and answers with a signed profile for
  // that key. The order matters: the challenge is consumed before the signature is checked, and
  // the payload is complete before it is signed.
  route("POST", "/services/{id}/orvix/enroll", [this, notFound](Call& c, httplib::Response& res) {
    const std::string sid = c.params["id"];
    if (!service(sid)) return notFound(res);
    const std::string cid = c.body.is_object() ? c.body.value("challenge_id", "") : "";
    auto it = challenges_.find(cid);
    // A challenge counts only for the service it was issued for. A body that is not an object also
    // ends here, as its empty id matches no stored "ch-" id, so the code below can rely on having
    // an object.
    if (it == challenges_.end() || it->second["service_id"] != sid) {
      send(res, 409, error("unknown challenge", "challenge_unknown"));
      return;
    }
    // Copied before the erase, which destroys the stored entry. A challenge serves one attempt:
    // after a refused signature the client has to ask for a new one.
    const Json ch = it->second;
    challenges_.erase(it);
    // The device signs the challenge text's UTF-8 bytes with the key it named; the key's
    // SSH wire form ends in its 32 raw bytes.
    const std::string publicKey = ch["public_key"].get<std::string>();
    const auto key = orvix::protocol::ParseSingleKey(publicKey);
    const std::string challenge = ch["challenge"].get<std::string>();
    const std::vector<uint8_t> message(challenge.begin(), challenge.end());
    auto sig = orvix::protocol::DecodeBase64Strict(c.body.value("signature", ""));
    // The order of these tests matters. The size check protects last(32), which is undefined on a
    // shorter span, and sig.value() is read only once decoding is known to have worked.
    if (!key || key.value().wire.size() < 32 || !sig.ok() ||
        !orvix::protocol::VerifyEd25519(std::span(key.value().wire).last(32), message,
                                        sig.value())) {
      send(res, 403, error("challenge signature refused", "signature_invalid"));
      return;
    }
    Json payload = orvixPayload(sid, ch["key_id"].get<std::string>(), publicKey);
    // Set before signing, so the signature covers the port the client asked for. Changing the
    // payload after signEnvelope would have no effect on what was signed.
    if (const auto port = orvixPortOverride(c.request)) payload["endpoint"]["port"] = *port;
    // Done only for an account that describes a node to provision, and only after the signature
    // has been accepted. The user name comes from the payload just built, so that the node and the
    // profile agree on it.
    if (account_.contains("orvix_node_provision"))
      provisionNodeKey(account_["orvix_node_provision"], publicKey,
                       payload["endpoint"].value("username", ""));
    Json envelope = signEnvelope(payload);
    // Added next to the signed envelope and not inside the payload, so the signature does not
    // cover it. The revision route hashes the same orvixRouting() value, which lets a client
    // compare the two.
    envelope["routing"] = orvixRouting();
    Json reply = success(envelope);
    if (c.body.contains("native_start_request")) {
      // A second envelope, signed separately and placed at the top level of the reply beside
      // "data". It repeats the client's request unchanged, bound to this service's id.
      reply["native_start_authority"] =
          signEnvelope({{"service_id", sid}, {"request", c.body["native_start_request"]}});
    }
    if (account_.contains("split_unavailable"))
      res.set_header("x-tolvan-split-unavailable",
                     account_["split_unavailable"].get<std::string>());
    send(res, 200, reply);
  });

  route("GET", "/services/{id}/orvix/revision", [this, notFound](Call& c, httplib::Response& res) {
    if (!service(c.params["id"])) return notFound(res);
    if (c.request.get_param_value("scope") == "node") {
      // True means that the answer has already been written into the response, so the handler must
      // stop here. Otherwise the default below says that the node has not moved.
      if (nodeRevisionAnswer(c.params["id"], res)) return;
      // The service's own node, at the host its profiles carry: no move.
      send(res, 200,
           success({{"scope", "node"},
                    {"node", "node-" + c.params["id"]},
                    {"host", orvixNode()["host"]}}));
      return;
    }
    Json node = orvixNode();
    // The same header as on enrolment gives the same port here. Without this, a client that asked
    // for another port would see the endpoint as changed on each revision check.
    if (const auto port = orvixPortOverride(c.request)) node["port"] = *port;
    // The revision falls back to 1 twice over: when the account has no routing at all, and when
    // its routing carries no revision. The device id is echoed from the query and not checked
    // against anything.
    send(res, 200,
         success(
             {{"revision", account_.contains("orvix_routing")
                               ? account_["orvix_routing"].value("revision", Json(1))
                               : Json(1)},
              {"routing_sha256", routingSha256(orvixRouting())},
              {"split_unavailable", Json::array()},
              {"profile_cache", account_.value("orvix_profile_cache", true)},
              {"lease_active", true},
              {"device_id", c.request.get_param_value("device_id")},
              {"endpoint",
               {{"host", node["host"]}, {"port", node["port"]}, {"host_key", node["host_key"]}}}}));
  });

  // A feature grant of the account's "orvix_features" ("v2", "orvix2_standby",
  // ...) when it has them; else the envelope the other roads were made with.
  route("GET", "/services/{id}/orvix/features", [this, notFound](Call& c, httplib::Response& res) {
    if (!service(c.params["id"])) return notFound(res);
    const std::string device = c.request.get_param_value("device_id");
    if (account_.contains("orvix_features")) {
      // Whatever "orvix_features" holds goes to featureGrant; its mere presence switches the route
      // to this form, even when it is empty.
      send(res, 200, success(featureGrant(c.params["id"], device, account_["orvix_features"])));
      return;
    }
    send(res, 200,
         success(signEnvelope({{"device_id", device}, {"features", Json::array({"split_block"})}})));
  });

  // The refresh has its own route, so that a fault can hit it and not the session before it.
  // The plan catalogue: the account's own when it has one, the shop's plans
  // for a shop account, else two countries.
  route(
      "GET", "/packages/full-list",
      [this, answer](Call&, httplib::Response& res) {
        // In both branches a stored "packages/full-list" answer wins. The "shop" member decides
        // only which default stands behind it: the full catalogue with four terms per country, or
        // two countries with one monthly price each.
        if (account_.contains("shop"))
          return send(res, 200, success(answer("packages/full-list", planCatalogue())));
        // One city each, with a monthly price, a ready server and a latency probe target.
        const auto country = [](const std::string& id, const std::string& flag,
                                const std::string& name, const std::string& city,
                                const std::string& cityName) {
          const Json names = Json::array({{{"lang", "en"}, {"name", cityName}}});
          return Json{
              {"id", id},
              {"flag", flag},
              {"mobile_price_group", "standard"},
              {"names", Json::array({{{"lang", "en"}, {"name", name}}})},
              {"recommended", id == "7"},
              {"packages", Json::array({{{"id", "p" + id},
                                         {"names", names},
                                         {"location", city + ".probe.invalid"},
                                         {"city_id", city},
                                         {"city_names", names},
                                         {"ready", 1},
                                         {"probe_url", refusingProbeUrl()},
                                         {"pricing", Json::array({{{"id", "pr" + id},
                                                                   {"price", "5.00"},
                                                                   {"currency", "USD"},
                                                                   {"term", "1"},
                                                                   {"period", "month"}}})}}})}};
        };
        const Json fallback = Json::array({country("7", "de", "Germany", "fra", "Frankfurt"),
                                           country("9", "fi", "Finland", "hel", "Helsinki")});
        send(res, 200, success(answer("packages/full-list", fallback)));
      },
      true);

  addFreeVpnRoutes();

  addSpeedPointRoutes();

  addSplitRoutes();

  // Relay routing rules of a service.
  route("GET", "/routing-rules", [this](Call&, httplib::Response& res) {
    send(res, 200, success(account_.value("routing_rules", Json::array())));
  });
  route("POST", "/services/{id}/relay-addon/routing-rules",
        [this, notFound](Call& c, httplib::Response& res) {
          if (!service(c.params["id"])) return notFound(res);
          Json rule = c.body;
          // Set after the body is copied, so an id or service_id sent by the client is
          // overwritten. The update and delete routes find rules by this pair.
          rule["id"] = "r" + std::to_string(++counter_);
          rule["service_id"] = c.params["id"];
          account_["routing_rules"].push_back(rule);
          send(res, 200, success(rule));
        });
  route(
      "PUT", "/services/{id}/relay-addon/routing-rules/{rule}",
      [this](Call& c, httplib::Response& res) {
        for (auto& r : account_["routing_rules"]) {
          if (r.value("id", "") != c.params["rule"] || r.value("service_id", "") != c.params["id"])
            continue;
          // Merges member by member: what the body leaves out keeps its old value, and a member
          // sent as null is stored as null, not removed.
          for (auto& [k, v] : c.body.items()) r[k] = v;
          send(res, 200, success(r));
          return;
        }
        send(res, 404, error("rule not found"));
      });
  route("DELETE", "/services/{id}/relay-addon/routing-rules/{rule}",
        [this](Call& c, httplib::Response& res) {
          auto& rules = account_["routing_rules"];
          for (auto it = rules.begin(); it != rules.end(); ++it) {
            if (it->value("id", "") != c.params["rule"] ||
                it->value("service_id", "") != c.params["id"])
              continue;
            // Erasing invalidates the iterator, so the handler returns without another round of
            // the loop.
            rules.erase(it);
            send(res, 200, success(nullptr));
            return;
          }
          send(res, 404, error("rule not found"));
        });

  addServerOperationRoutes();

  // Cancelling a service: a suspended one is deleted for good, an active one
  // leaves the list; a suspended one being restored cannot be.
  route("POST", "/services/{id}/cancel", [this, notFound](Call& c, httplib::Response& res) {
    const std::string id = c.params["id"];
    // When it returns true the refusal is already in the response, so nothing more may be sent. It
    // comes before the search, so a scripted refusal leaves both lists untouched.
    if (refuseDeletion(id, res)) return;
    for (const char* list : {"suspended", "services"}) {
      // A list the account lacks becomes null here, and iterating over null takes no rounds. The
      // suspended list comes first, so an id present in both loses its suspended entry on the
      // first call.
      Json& entries = account_[list];
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->value("id", "") != id) continue;
        // A service without "can_delete" counts as deletable. A blocked one ends the request with
        // 409 at once, and the second list is not searched.
        if (it->value("can_delete", true) == false ||
            it->value("renewal_action", "") == "restoring") {
          send(res, 409, error("This VPN cannot be deleted now", "service_not_deletable"));
          return;
        }
        entries.erase(it);
        Json body = success(Json::object());
        body["message"] = "Service deleted";
        send(res, 200, body);
        return;
      }
    }
    notFound(res);
  });
  route("GET", "/services/{id}/available-locations",
        [this, answer, notFound](Call& c, httplib::Response& res) {
          if (!service(c.params["id"])) return notFound(res);
          send(res, 200, success(answer("available-locations", Json::array())));
        });

  // Autofix runs, each played from the account's "autofix_script" as it was
  // when the run started: {"polls": running answers before the end (2),
  // "outcome": "ready", "no_solution", "escalated", "failed" or "applied",
  // "reason", "error", "solution", "alternatives", "next" (the apply's
  // answer, "reconnect")}. While running, the steps fill in one per poll.
  route("POST", "/services/{id}/autofix", [this, notFound](Call& c, httplib::Response& res) {
    if (!service(c.params["id"])) return notFound(res);
    const std::string fix = "fix-" + std::to_string(++counter_);
    Json script = account_.value("autofix_script", Json::object());
    // Replaces anything but an object, because the status and apply routes call value() on the
    // script, which throws on other types.
    if (!script.is_object()) script = Json::object();
    account_["fixes"][fix] = {{"fix_id", fix},      {"service_id", c.params["id"]},
                              {"status", "running"}, {"polls", 0},
                              {"script", script},    {"device", member(c.body, "device")}};
    send(res, 200, success({{"fix_id", fix}, {"status", "running"}}));
  });
  route("GET", "/services/{id}/autofix/{fix}", [this](Call& c, httplib::Response& res) {
    Json& fixes = account_["fixes"];
    if (!fixes.is_object() || !fixes.contains(c.params["fix"]))
      return send(res, 404, error("fix not found", "autofix_not_found"));
    Json& run = fixes[c.params["fix"]];
    // A reference into `run`, whose members an ordered_json keeps in a vector. Writing "polls" and
    // "status" is harmless because both exist since the run started; adding a new member to `run`
    // while `script` is in use could leave it dangling.
    const Json& script = run["script"];
    // Counts this request too. With the default of 2, the first and second polls answer "running"
    // and the third gives the outcome; with 0 the very first poll does.
    const int polls = run.value("polls", 0) + 1;
    run["polls"] = polls;
    const int running = script.value("polls", 2);
    static const char* const kSteps[] = {"node", "russia", "internet", "devices", "solution"};
    Json steps = Json::array();
    for (int i = 0; i < 5; ++i) {
      // One more step is done with each poll. The first shows "node" ok, "russia" running and the
      // rest pending; the second moves each one on. Once the count passes the running answers all
      // five are ok, however few polls there were. A script with five or more running answers
      // shows all steps ok while the status is still "running".
      const char* state = polls > running ? "ok" : i < polls ? "ok" : i == polls ? "running" : "pending";
      Json step{{"key", kSteps[i]}, {"state", state}};
      // The findings of the first three steps are fixed and are sent from the first poll on,
      // whatever state the step shows.
      if (i == 0) step["cities"] = Json::array({{{"city", "Frankfurt"}, {"ok", true}}});
      if (i == 1) step["sites"] = Json::array({{{"site", "ya.ru"}, {"ok", true}}});
      if (i == 2) step["protocols"] = Json::array({{{"protocol", "tolvan-orvix"}, {"ok", false}},
                                                  {{"protocol", "wireguard"}, {"ok", true}}});
      steps.push_back(std::move(step));
    }
    Json answer{{"fix_id", run["fix_id"]}, {"service_id", run["service_id"]}, {"steps", steps}};
    if (polls <= running) {
      answer["status"] = "running";
      return send(res, 200, success(answer));
    }
    const std::string outcome = script.value("outcome", "ready");
    const Json place = {{"region", "de-fra"}, {"city", "Frankfurt"}, {"country", "de"},
                        {"rtt_ms", 38}, {"service_id", run["service_id"]},
                        {"city_names", Json::array({{{"lang", "de"}, {"name", "Frankfurt am Main"}}})}};
    // A scripted solution replaces the default whole, with no merging, so the script must give
    // each member that the client needs. The alternatives below follow the same rule.
    const Json solution = script.contains("solution")
                              ? script["solution"]
                              : Json{{"kind", "protocol"}, {"reason", "protocol_blocked"},
                                     {"protocol", "wireguard"}, {"tested", {"wireguard"}},
                                     {"recommended", true}};
    // The default offers one entry of each kind listed here, so a client can be tried on all of
    // them in one run. Some reuse `place` as target or exit, which ties them to the service of
    // this run.
    const Json alternatives =
        script.contains("alternatives")
            ? script["alternatives"]
            : Json::array({{{"kind", "change_ip"}, {"reason", "address_blocked"}, {"disruptive", true}},
                           {{"kind", "change_location"}, {"reason", "location_blocked"}, {"target", place}},
                           {{"kind", "redeploy"}, {"reason", "node_broken"}},
                           {{"kind", "split_existing"}, {"reason", "foreign_throttled"},
                            {"entry", {{"region", "ru-msk"}, {"city", "Moscow"}, {"country", "ru"}}},
                            {"exit", place}},
                           {{"kind", "split_buy"}, {"reason", "foreign_throttled"},
                            {"exit", place}, {"same_price", false},
                            {"purchase", {{"package_id", "pkg-ru"}, {"price", "4.99"},
                                          {"currency", "eur"}, {"period", "month"}, {"term", 1}}}},
                           {{"kind", "device"}, {"reason", "device_busy"}}});
    if (outcome == "no_solution") {
      answer["status"] = "no_solution";
      answer["reason"] = script.value("reason", "all_ok");
    } else if (outcome == "escalated") {
      // An escalated run shares the status "no_solution" and differs by the extra flag; unlike the
      // plain case it carries no reason.
      answer["status"] = "no_solution";
      answer["escalated"] = true;
    } else if (outcome == "failed") {
      answer["status"] = "failed";
      answer["error"] = script.value("error", "diagnosis_failed");
    } else if (outcome == "applied") {
      answer["status"] = "applied";
    } else {
      // Also the result for an outcome that none of the branches names, so a misspelt script ends
      // as "ready".
      answer["status"] = "ready";
      answer["solution"] = solution;
      answer["alternatives"] = alternatives;
    }
    // Kept as a record on the run. The status sent to the client is worked out from the poll count
    // and the script, not read back from here.
    run["status"] = answer["status"];
    send(res, 200, success(answer));
  });
  route("POST", "/services/{id}/autofix/{fix}/apply", [this](Call& c, httplib::Response& res) {
    Json& fixes = account_["fixes"];
    if (!fixes.is_object() || !fixes.contains(c.params["fix"]))
      return send(res, 404, error("fix not found", "autofix_not_found"));
    Json& run = fixes[c.params["fix"]];
    // The next finished poll of the status route overwrites this with the scripted outcome, so the
    // value lasts only until then.
    run["status"] = "applying";
    run["choice"] = member(c.body, "choice");
    const std::string next = run["script"].value("next", "reconnect");
    send(res, 200, success({{"status", "applying"}, {"next", next}}));
  });
  route("POST", "/services/{id}/autofix/{fix}/feedback", [this](Call& c, httplib::Response& res) {
    Json& fixes = account_["fixes"];
    if (!fixes.is_object() || !fixes.contains(c.params["fix"]))
      return send(res, 404, error("fix not found", "autofix_not_found"));
    fixes[c.params["fix"]]["feedback"] = member(c.body, "outcome");
    send(res, 200, success(Json::object()));
  });

  // Shares.
  route("POST", "/shares/invites", [this](Call& c, httplib::Response& res) {
    // Id, token and URL carry the same number: a braced list is evaluated from left to right, so
    // the increment happens before the two later reads. Moving "id" down would break that.
    send(res, 200,
         success({{"id", ++counter_},
                  {"token", "invite-" + std::to_string(counter_)},
                  {"url", "https://tolvan.example/share/invite-" + std::to_string(counter_)},
                  {"scope", c.body.value("scope", "service")}}));
  });
  route("POST", "/shares/claim", [answer](Call&, httplib::Response& res) {
    send(res, 200, success(answer("shares/claim", Json::object())));
  });
  route("GET", "/shares/preview", [answer](Call&, httplib::Response& res) {
    send(res, 200, success(answer("shares/preview", Json::object())));
  });
  route("GET", "/shares/incoming", [answer](Call&, httplib::Response& res) {
    send(res, 200, success({{"shares", answer("shares/incoming", Json::array())}}));
  });
  route("GET", "/shares", [answer](Call&, httplib::Response& res) {
    send(res, 200, success(answer("shares", Json::object())));
  });
  // Both paths report success without looking at the id or changing the account, so a deleted
  // share still appears in the stored "shares" answer.
  for (const std::string p : {"/shares/invites/{share}", "/shares/{share}"}) {
    route("DELETE", p,
          [](Call&, httplib::Response& res) { send(res, 200, success(Json::object())); });
  }
  // Leaving a share: the guest's service of that share leaves the list,
  // unless its "delete" script refuses.
  route("DELETE", "/shares/incoming/{share}", [this](Call& c, httplib::Response& res) {
    Json& services = account_["services"];
    if (services.is_array()) {
      for (auto it = services.begin(); it != services.end(); ++it) {
        const Json share = member(*it, "share_id");
        // The share id may be stored as a number or as text, while the path always gives text. A
        // number 17 is dumped to "17"; a string is taken directly, since dump() would put quotes
        // around it.
        const std::string text = share.is_string() ? share.get<std::string>() : share.dump();
        if (text != c.params["share"]) continue;
        // Asks with the service's id, not the share's, since that is what deletion scripts are
        // looked up by here. It has to precede the erase, which would destroy the entry the id is
        // read from.
        if (refuseDeletion(it->value("id", ""), res)) return;
        services.erase(it);
        break;
      }
    }
    // Also sent when no service belonged to the share, so leaving twice succeeds both times.
    send(res, 200, success(Json::object()));
  });
  // Speed limits of a share: the guest's and each device's, kept per share.
  auto limits = [this](const std::string& share) -> Json& {
    Json& all = account_["speed_limits"];
    if (!all.contains(share))
      all[share] = {{"share_id", share},
                    {"available", true},
                    {"guest", {{"speed_limit", {{"mode", "unlimited"}}}}},
                    {"devices", Json::array()}};
    return all[share];
  };
  route("GET", "/shares/{share}/speed-limit", [limits](Call& c, httplib::Response& res) {
    send(res, 200, success(limits(c.params["share"])));
  });
  route("PUT", "/shares/{share}/speed-limit", [limits](Call& c, httplib::Response& res) {
    Json& state = limits(c.params["share"]);
    // The body replaces the whole limit, with no merging and no check of its mode.
    state["guest"]["speed_limit"] = c.body;
    send(res, 200, success(state));
  });
  route("PUT", "/shares/{share}/devices/{device}/speed-limit",
        [limits](Call& c, httplib::Response& res) {
          Json& state = limits(c.params["share"]);
          // Updates the device's entry when there is one and appends it otherwise, so repeated
          // requests leave one entry per device.
          for (auto& d : state["devices"]) {
            if (d.value("device_id", "") != c.params["device"]) continue;
            d["speed_limit"] = c.body;
            return send(res, 200, success(state));
          }
          state["devices"].push_back({{"device_id", c.params["device"]}, {"speed_limit", c.body}});
          send(res, 200, success(state));
        });
  route("GET", "/services/{id}/load", [this, notFound](Call& c, httplib::Response& res) {
    if (!service(c.params["id"])) return notFound(res);
    send(res, 200, success({{"guests", 1}, {"current_pct", 12}}));
  });

  // External servers, history and the trial's last test.
  route("POST", "/external-servers/claim", [this](Call& c, httplib::Response& res) {
    // The type is tested first, because value() throws on a body that is not an object.
    if (!c.body.is_object() || c.body.value("bootstrap", "").empty())
      return send(res, 400, error("bootstrap required"));
    // The id is the same for each claim, so a second claim adds another entry with an equal id.
    // The DELETE route removes one match per list and call, so two claims take two deletions.
    const Json server{{"id", "jh_" + std::string(32, 'a')},
                      {"location", "External"},
                      {"access", "external"},
                      {"configuration_version", "ext-1"}};
    account_["external_servers"].push_back(server);
    send(res, 200, success(server));
  });
  // An external server goes from the claimed list and from the services.
  route("DELETE", "/external-servers/{id}", [this](Call& c, httplib::Response& res) {
    const std::string id = c.params["id"];
    if (refuseDeletion(id, res)) return;
    bool found = false;
    // The inner break leaves only the current list, so the server is removed from both in one
    // request. A match in either is enough for success.
    for (const char* name : {"external_servers", "services"}) {
      Json& list = account_[name];
      if (!list.is_array()) continue;
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->value("id", "") != id) continue;
        list.erase(it);
        found = true;
        break;
      }
    }
    if (!found) return send(res, 404, error("external server not found"));
    // Set directly and not through send(), which would attach a JSON body that a 204 must not
    // have.
    res.status = 204;
  });
  route("GET", "/services/history",
        [this](Call&, httplib::Response& res) { send(res, 200, success(account_["history"])); });
  // The account's "nopay_last_test_status" (200) picks the answer: 204 has no
  // body, 404 says no test was ever taken.
  route("GET", "/nopay/last-test", [this, answer](Call&, httplib::Response& res) {
    // Only 204 and 404 are told apart; any other number in the account is answered as 200 with the
    // stored test, or an empty object when there is none.
    const int status = account_.value("nopay_last_test_status", 200);
    if (status == 204) {
      res.status = 204;
      return;
    }
    if (status == 404) return send(res, 404, error("no test taken", "not_found"));
    send(res, 200, success(answer("nopay/last-test", Json::object())));
  });

  addInboxRoutes();
  addSupportRoutes();
  addAssistantRoutes();
  addSpeechRoutes();

  // Measurement and diagnostics.
  route("GET", "/measurement-requests", [answer](Call&, httplib::Response& res) {
    send(res, 200, success(answer("measurement-requests", Json::array())));
  });
  // Accepts a report of any content and keeps nothing of it, so a test cannot read it back from
  // the account.
  route("POST", "/vpn/diagnostics",
        [](Call&, httplib::Response& res) { send(res, 200, success(Json::object())); });
  addBusinessRoutes();
  addSharedVpnRoutes();
  addProtocolPortsRoutes();
  addAccountSessionRoutes();
  addEmailChangeRoutes();
  addAccountDeletionRoutes();
  addLetterClickRoutes();
  addNotificationRoutes();
  addEventRoutes();
  addTrialRoutes();
  addCheckoutRoutes();
}

}  // namespace tolvan::testbed
