// The free tier's session service: error bodies and their texts, the
// allocation decision and the profile check as tables, and allocation,
// connect and release against the testbed backend's free routes with the
// connection manager over scripted engines.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include "app/services/free_pair_fallback.h"
#include "app/services/free_vpn_connection.h"
#include "app/services/my_api.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/orvix_identity_store.h"
#include "app/services/translate.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"
#include "tests/app/services/my_vpn/my_vpn_test_support.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/free_tier_suite.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::services {
namespace {

using async::waitFor;
using PlainJson = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Each row is parsed by fromBody and compared field by field. The nested error object and the flat
// form differ on an empty code: {"error": {"code": ""}} still gives an error with an empty reason,
// while a flat {"code": ""} gives none. A null error_code falls through to code, so that row ends
// as free_paused.
TEST(FreeVpnErrors, BodiesGiveTheirReasonMessageAndWait) {
  struct Case {
    PlainJson body;
    // std::nullopt means the body holds no recognisable error. QString() is different: it makes an
    // optional that has a value, an empty reason.
    std::optional<QString> reason;
    QString message;
    // A negative wait counts as no wait, so retry_after_s of -1 is expected as nullopt while 30 is
    // kept.
    std::optional<long long> retry;
  } cases[] = {
      {{{"error", {{"code", "free_session_active"}, {"retry_after_s", -1}}}},
       QStringLiteral("free_session_other_device"),
       QString(),
       std::nullopt},
      {{{"error", {{"code", "free_no_seats"}, {"message", "Full"}, {"retry_after_s", 30}}}},
       QStringLiteral("free_no_seats"),
       QStringLiteral("Full"),
       30},
      {{{"error", {{"code", ""}}}}, QString(), QString(), std::nullopt},
      {{{"error_code", "quota_exceeded"}, {"message", "Daily limit"}},
       QStringLiteral("quota_exceeded"),
       QStringLiteral("Daily limit"),
       std::nullopt},
      {{{"error_code", nullptr}, {"code", "free_paused"}},
       QStringLiteral("free_paused"),
       QString(),
       std::nullopt},
      {{{"code", ""}}, std::nullopt, QString(), std::nullopt},
      {{{"error", "text"}, {"message", "x"}}, std::nullopt, QString(), std::nullopt},
      {PlainJson::array(), std::nullopt, QString(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto e = FreeVpnError::fromBody(c.body);
    // This has to be an ASSERT: once both sides agree on having a value, the dereferences of e and
    // c.reason below cannot hit an empty optional.
    ASSERT_EQ(e.has_value(), c.reason.has_value()) << c.body.dump();
    if (!e) continue;
    EXPECT_EQ(e->reason, *c.reason) << c.body.dump();
    EXPECT_EQ(e->message, c.message) << c.body.dump();
    EXPECT_EQ(e->retryAfterSeconds, c.retry) << c.body.dump();
  }
  // The server's free_session_active is renamed to free_session_other_device during parsing, and
  // otherDevice() has to recognise the result.
  EXPECT_TRUE(
      FreeVpnError::fromBody({{"error", {{"code", "free_session_active"}}}})->otherDevice());
  EXPECT_EQ(FreeVpnError({"free_no_seats", {}, {}}).toString(), "FreeVpnError(free_no_seats)");
}

// The table fixes the order in which describe() looks for a text. A known reason wins over the
// server's message, so "ignored" never shows. An unknown reason uses the trimmed message, then the
// text for that reason in the capabilities, and last the general free_error_free_unavailable.
TEST(FreeVpnErrors, TextsComeFromTheReasonThenTheServer) {
  models::FreeVpnCapabilities caps;
  // free_gone has no text of its own in the app, so the only source for it is this map. The same
  // error without the capabilities therefore drops to the general text.
  caps.messages["free_gone"] = {{"en", "Gone for now"}};
  caps.blockedReason = "free_gone";
  struct Case {
    FreeVpnError error;
    bool withCaps;
    QString text;
  } cases[] = {
      {{"free_no_seats", "ignored", {}}, false, "free_error_free_no_seats"},
      {{"linux_daemon_not_running", "", {}}, false, "linux_daemon_not_running"},
      {{"free_period_expired", "", {}}, false, "free_error_free_unavailable"},
      {{"free_period_expired", "  Your period ended  ", {}}, false, "Your period ended"},
      {{"free_gone", "", {}}, true, "Gone for now"},
      {{"free_gone", "", {}}, false, "free_error_free_unavailable"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.error.describe(c.withCaps ? &caps : nullptr), c.text)
        << c.error.reason.toStdString();
  EXPECT_EQ(FreeVpnError::describeBlocked(&caps), "Gone for now");
  EXPECT_EQ(FreeVpnError::describeBlocked(nullptr), "free_error_free_unavailable");
  // The same capabilities are changed to a reason the app knows, with a server text beside it, to
  // show that the server cannot replace a built-in text.
  caps.blockedReason = "free_paused";
  caps.messages["free_paused"] = {{"en", "Server text"}};
  EXPECT_EQ(FreeVpnError::describeBlocked(&caps), "free_error_free_paused")
      << "a known reason keeps its own text";
  EXPECT_TRUE(FreeVpnError({"free_pool_unavailable", {}, {}}).suggestsUpgrade());
  EXPECT_FALSE(FreeVpnError({"free_validation", {}, {}}).suggestsUpgrade());
}

// The id that both tables below treat as the current session. It is well formed, which matters
// because a malformed id such as "ABC" leads to a new session instead of a refresh.
const std::string kSession = "0a1b2c3d-0000-4000-8000-00000000abcd";

// The decision has three outcomes: "refresh" with the session's id when it is live and matches the
// wanted route, home country and rules; "session" when a new one has to be made; "busy" when the
// status cannot be understood. A missing session key is "busy", but an explicit null is a clear
// answer that none exists and gives "session".
TEST(FreeAllocation, TheDecisionFollowsTheServersSession) {
  // The clock is passed in, so the expiry rows are exact. The default session ends at 13:00, one
  // hour later; a session ending at 12:00:00 sharp already counts as expired and gives "session".
  const QDateTime now = QDateTime::fromString("2026-12-16T12:00:00Z", Qt::ISODate);
  const PlainJson rules = PlainJson::array({{{"a", 1}, {"b", {{"x", 1}, {"y", 2}}}}});
  // Builds a status whose session matches the wanted allocation in every respect, then applies one
  // change, so each row shows the effect of that change alone.
  const auto active = [&](PlainJson patch) {
    PlainJson s = {{"state", "active"},
              {"expires_at", "2026-12-16T13:00:00Z"},
              {"session_id", kSession},
              {"config",
               {{"city_ids", {3, 7}},
                {"domestic_country_code", "RU"},
                {"split_rules", PlainJson::array({{{"b", {{"y", 2}, {"x", 1}}}, {"a", 1}}})}}}};
    // merge_patch merges nested objects, replaces arrays whole and removes a key whose patch value
    // is null. The "ended" row therefore has no expires_at at all, and still gives "session": the
    // ended state is enough without a readable expiry. An active session with the expiry "soon"
    // gives "busy".
    s.merge_patch(patch);
    return PlainJson{{"session", s}};
  };
  struct Case {
    const char* why;
    PlainJson status;
    FreeAllocationDecision expected;
  } cases[] = {
      {"no session key", PlainJson::object(), {"busy", {}}},
      {"no session", {{"session", nullptr}}, {"session", {}}},
      {"a session of another type", {{"session", "x"}}, {"busy", {}}},
      {"ended", active({{"state", "ended"}, {"expires_at", nullptr}}), {"session", {}}},
      {"no expiry", active({{"expires_at", "soon"}}), {"busy", {}}},
      {"unknown state", active({{"state", "paused"}}), {"busy", {}}},
      {"rules in another key order", active(PlainJson::object()), {"refresh", kSession}},
      {"expires exactly now", active({{"expires_at", "2026-12-16T12:00:00Z"}}), {"session", {}}},
      {"cities reordered", active({{"config", {{"city_ids", {7, 3}}}}}), {"session", {}}},
      {"another home country",
       active({{"config", {{"domestic_country_code", "KZ"}}}}),
       {"session", {}}},
      {"reserved", active({{"state", "reserved"}}), {"session", {}}},
      {"a malformed id", active({{"session_id", "ABC"}}), {"session", {}}},
  };
  for (const auto& c : cases) {
    // The wanted side is the same for all rows: cities 3 then 7, home RU and one rule. City order
    // counts, since the last city is the exit, so a session for 7 then 3 is not reused.
    const std::vector<PlainJson> given(rules.begin(), rules.end());
    EXPECT_EQ(FreeVpnConnection::allocationDecision(c.status, {3, 7}, "RU", given, now), c.expected)
        << c.why;
  }
  PlainJson noRules = active(PlainJson::object());
  // The session lacks split_rules and the caller passes no rules. The two have to compare equal,
  // or a route without rules would get a new session each time instead of a refresh.
  noRules["session"]["config"].erase("split_rules");
  EXPECT_EQ(FreeVpnConnection::allocationDecision(noRules, {3, 7}, "RU", {}, now).action, "refresh")
      << "absent rules are an empty list";
}

// validProfile accepts a profile only if the type, session id and whole policy block agree with
// what was asked for. Each row starts from a profile that fits and spoils one point, except the
// rows that vary the route or the rate.
TEST(FreeAllocation, TheProfileMustMatchTheRouteAndThePolicy) {
  const models::FreeDomesticPolicy policy{"7", "RU", {"ya.ru", "vk.com"}};
  // The default profile fits the route {3, 7}: the same cities in the same order, the exit equal
  // to the last city, and room for two locations. The rules version, country and domains repeat
  // the policy above.
  const auto profile = [&](PlainJson patch) {
    PlainJson p = {{"profile_type", "free"},
              {"free_session_id", kSession},
              {"free_policy",
               {{"mandatory", true},
                {"rate_kbps", 10000},
                {"max_locations", 2},
                {"selected_city_ids", {3, 7}},
                {"default_exit_city_id", 7},
                {"rules_version", "7"},
                {"country_code", "RU"},
                {"domains", {"ya.ru", "vk.com"}}}}};
    p.merge_patch(patch);
    return p;
  };
  // Wraps a patch in free_policy. Because the patch is merged and not assigned, the policy fields
  // it does not name keep their fitting values.
  const auto fp = [](PlainJson inner) { return PlainJson{{"free_policy", std::move(inner)}}; };
  struct Case {
    const char* why;
    PlainJson profile;
    std::vector<long long> route;
    // The rate is given in units of a thousand kbps: 10 fits rate_kbps 10000 and 20 does not.
    // Without a rate the comparison is skipped, but the profile's own rate must still be above
    // zero, as the "zero rate" row shows.
    std::optional<long long> rate;
    bool valid;
  } cases[] = {
      {"matches", profile(PlainJson::object()), {3, 7}, 10, true},
      {"no rate to compare", profile(PlainJson::object()), {3, 7}, std::nullopt, true},
      {"another rate", profile(PlainJson::object()), {3, 7}, 20, false},
      {"not free", profile({{"profile_type", "paid"}}), {3, 7}, 10, false},
      {"another session", profile({{"free_session_id", "x"}}), {3, 7}, 10, false},
      {"not mandatory", profile(fp({{"mandatory", 1}})), {3, 7}, 10, false},
      {"zero rate", profile(fp({{"rate_kbps", 0}})), {3, 7}, std::nullopt, false},
      {"too few locations", profile(fp({{"max_locations", 1}})), {3, 7}, 10, false},
      {"another exit", profile(fp({{"default_exit_city_id", 3}})), {3, 7}, 10, false},
      {"reordered", profile(fp({{"selected_city_ids", {7, 3}}})), {3, 7}, 10, false},
      {"one city for a pair", profile(fp({{"selected_city_ids", {7}}})), {3, 7}, 10, false},
      {"domains reordered", profile(fp({{"domains", {"vk.com", "ya.ru"}}})), {3, 7}, 10, false},
      {"another version", profile(fp({{"rules_version", "8"}})), {3, 7}, 10, false},
      {"an invalid domain", profile(fp({{"domains", {"ya.ru", "VK.com"}}})), {3, 7}, 10, false},
      {"a single route", profile(fp({{"selected_city_ids", {7}}})), {7}, 10, true},
      {"three ids", profile(fp({{"max_locations", 3}})), {1, 3, 7}, 10, false},
  };
  // Lists are compared in order, for domains as well as cities. max_locations is an upper bound: 2
  // is fine for the single route {7}, while 1 is too few for a pair. mandatory has to be the
  // boolean true, so the number 1 is refused.
  for (const auto& c : cases)
    EXPECT_EQ(FreeVpnConnection::validProfile(c.profile, kSession, policy, c.route, c.rate),
              c.valid)
        << c.why;
}

// The backend's free routes with a signed-in account and the connection
// manager over scripted engines on the real clock.
class FreeTier : public tolvan::testing::FreeTierSuite {
 public:
  // The backend's free state is replaced whole: a saved route and switches, no session.
  void pushFree() { backend().patchAccount({{"free_vpn", free}}); }
  // The route is kept in the fixture's own copy, so switches set earlier are sent again with it.
  // That copy never holds a session, so calling this also drops the one the backend has.
  void saveRoute(OJson route) {
    free["config"] = std::move(route);
    pushFree();
  }
  // Switches add up in the fixture's copy and stay on until free is reset. Set them before
  // allocating, because the push also clears a running session.
  void setSwitch(const char* name) {
    free["switches"][name] = true;
    pushFree();
  }
  // The log holds each request body as text. Parsing it into ordered_json keeps the keys as they
  // were sent, which the key order check on the refresh body depends on.
  OJson bodyOf(const OJson& entry) { return OJson::parse(entry["body"].get<std::string>()); }
  // With rules set to false the split_rules key is left out entirely. A saved route in that state
  // is rejected with free_validation, unlike a route with an empty list.
  static OJson route(OJson ids, bool rules = true) {
    OJson r = {{"city_ids", std::move(ids)}, {"domestic_country_code", "RU"}};
    if (rules) r["split_rules"] = OJson::array();
    return r;
  }
  // Has to equal the RU policy the testbed backend serves, since the first allocation test
  // compares it with the policy found in the service.
  models::FreeDomesticPolicy ruPolicy() { return {"1", "RU", {"ya.ru", "gosuslugi.ru"}}; }

  // A new fixture object is made for each test, so each begins with an empty state. Tests that
  // loop over cases have to reset it themselves.
  OJson free = OJson::object();
};

// The first allocation finds no session and posts a new one. The second finds that session live
// with the same route, home country and rules, so it refreshes it and keeps the id.
TEST_F(FreeTier, TheSavedRouteGetsASignedSessionThenARefreshOfIt) {
  saveRoute(route({7}));
  const auto first = waitFor(FreeVpnConnection::allocateSavedDetailed({}));
  ASSERT_TRUE(first.service) << (first.error ? first.error->reason.toStdString() : "superseded");
  EXPECT_TRUE(first.newSession);
  const models::ActiveService& service = *first.service;
  // A free service's id is "free:" followed by the session id. The prefix is five characters long,
  // hence substr(5) wherever the bare id is needed.
  ASSERT_EQ(service.id.rfind("free:", 0), 0u);
  EXPECT_TRUE(service.isFree());
  EXPECT_TRUE(service.splitTunneling);
  EXPECT_EQ(service.location, "FREE");
  EXPECT_EQ(service.freeDomesticPolicy, ruPolicy());
  ASSERT_EQ(service.protocols.size(), 1u);
  const std::string envelope =
      QByteArray::fromBase64(
          QByteArray::fromStdString(service.protocols[0].artefacts.at("config_json")))
          .toStdString();
  // The config_json artefact is Base64 text around the envelope. Once decoded and verified, it has
  // to name the same session as the service id, which ties the tunnel configuration to the session
  // that was allocated.
  EXPECT_EQ(orvix::OrvixVPNProtocol::verifyEnvelope(envelope)["free_session_id"],
            service.id.substr(5));

  const auto posted = sent("POST", "/free-vpn/session");
  ASSERT_EQ(posted.size(), 1u);
  const OJson body = bodyOf(posted[0]);
  EXPECT_EQ(body["city_ids"], OJson::array({7}));
  EXPECT_EQ(body["domestic_country_code"], "RU");
  EXPECT_TRUE(body["key_id"].is_string());
  EXPECT_EQ(body["public_key"].get<std::string>().rfind("ssh-ed25519 ", 0), 0u);
  // The request identifies the device by a key id and a public key. A seed field must not leave
  // the device, and takeover appears only when it was asked for.
  EXPECT_FALSE(body.contains("seed"));
  EXPECT_FALSE(body.contains("takeover"));

  const auto second = waitFor(FreeVpnConnection::allocateSavedDetailed({}));
  ASSERT_TRUE(second.service);
  EXPECT_EQ(second.service->id, service.id) << "the same route refreshes the session";
  EXPECT_FALSE(second.newSession);
  ASSERT_EQ(sent("POST", "/free-vpn/refresh").size(), 1u);
  const OJson refresh = bodyOf(sent("POST", "/free-vpn/refresh")[0]);
  EXPECT_EQ(refresh["session_id"], service.id.substr(5));
  // In the key order the backend reads.
  std::vector<std::string> keys;
  for (const auto& [key, _] : refresh.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "key_id", "public_key"}));
  // lastError is static and outlives a call, so a successful allocation has to leave it empty.
  EXPECT_FALSE(FreeVpnConnection::lastError);
}

// Every failure has to show up twice with the same reason: in the returned result and in the
// static lastError. The table also counts session deletions, because only a session that was
// really made by this call may be ended by it.
TEST_F(FreeTier, AllocationErrorsAreRecordedAndAnUnusableNewSessionEnds) {
  struct Case {
    const char* why;
    std::function<void(FreeTier&)> arrange;
    const char* reason;
    // One only for the profile mismatch, where the backend has already opened a session by the
    // time the profile is rejected. The other rows fail before a usable session exists, so there
    // is nothing to give back.
    size_t deletes;
  } cases[] = {
      {"no session key in the status",
       [](FreeTier& t) {
         t.saveRoute(route({7}));
         // Replaces the status answer with an empty object. The missing session key makes the
         // decision "busy", which the caller sees as free_unavailable.
         t.backend().patchAccount({{"answers", {{"free-vpn/status", OJson::object()}}}});
       },
       "free_unavailable", 0},
      {"a profile that does not fit",
       [](FreeTier& t) {
         t.saveRoute(route({7}));
         t.setSwitch("profile_mismatch");
       },
       "free_domestic_profile_mismatch", 1},
      {"no seats", [](FreeTier& t) { t.saveRoute(route({7})), t.setSwitch("no_seats"); },
       "free_no_seats", 0},
      {"held by another device",
       [](FreeTier& t) { t.saveRoute(route({7})), t.setSwitch("other_device"); },
       "free_session_other_device", 0},
      {"a period that ended",
       [](FreeTier& t) { t.saveRoute(route({7})), t.setSwitch("period_expired"); },
       "free_period_expired", 0},
      {"no split rules", [](FreeTier& t) { t.saveRoute(route({7}, false)); }, "free_validation", 0},
      {"a repeated city",
       [](FreeTier& t) {
         t.saveRoute(route({7, 7}));
       },
       "free_validation", 0},
      {"nothing saved", [](FreeTier&) {}, "free_validation", 0},
      {"a country without a policy",
       [](FreeTier& t) {
         OJson r = route({7});
         // The route itself is valid, with one city and an empty rule list, so it passes
         // validation and fails only where the policy for the country is looked up.
         r["domestic_country_code"] = "KZ";
         t.saveRoute(r);
       },
       "free_domestic_policy_missing", 0},
      {"a malformed session answer",
       [](FreeTier& t) {
         t.saveRoute(route({7}));
         // The answer has status 200 and reports success, but its session is a number. There is no
         // session id to read, so nothing can be deleted either.
         t.backend().fault({{"route", "POST /free-vpn/session"},
                            {"status", 200},
                            {"body", {{"status", "success"}, {"data", {{"session", 1}}}}}});
       },
       "free_unavailable", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Undoes what the previous case arranged: the local copy, the backend's state and fixed
    // answers, and the faults. Without this a switch such as no_seats would decide the later cases
    // too.
    free = OJson::object();
    backend().patchAccount({{"free_vpn", nullptr}, {"answers", OJson::object()}});
    backend().clearFaults();
    c.arrange(*this);
    // Cleared after arranging and before allocating, so the deletions counted below come from this
    // allocation alone.
    backend().clearLog();
    const auto r = waitFor(FreeVpnConnection::allocateSavedDetailed({}));
    EXPECT_FALSE(r.service);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->reason, c.reason);
    ASSERT_TRUE(FreeVpnConnection::lastError);
    EXPECT_EQ(FreeVpnConnection::lastError->reason, c.reason);
    EXPECT_EQ(sent("DELETE", "/free-vpn/session").size(), c.deletes);
  }
}

// A refresh must answer with the session it was asked about. The refused answer deletes nothing,
// because the session was not made by this call: it may still be in use, and the other id was
// never ours.
TEST_F(FreeTier, ARefreshAnsweringAnotherSessionIsRefusedAndDeletesNothing) {
  saveRoute(route({7}));
  const auto first = waitFor(FreeVpnConnection::allocateSavedDetailed({}));
  ASSERT_TRUE(first.service);
  // The answer is well formed and reports success, but carries a different session id, so the
  // mismatch has to be noticed by comparing ids.
  backend().fault({{"route", "POST /free-vpn/refresh"},
                   {"status", 200},
                   {"body",
                    {{"status", "success"},
                     {"data",
                      {{"session", {{"session_id", "ffffffff-0000-4000-8000-000000000000"}}},
                       {"profile", {{"x", 1}}}}}}}});
  backend().clearLog();
  const auto r = waitFor(FreeVpnConnection::allocateSavedDetailed({}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->reason, "free_unavailable");
  EXPECT_TRUE(sent("DELETE", "/free-vpn/session").empty());
}

// Both requests are held until the next allocation and tied to the owner signed in when they were
// made. That allocation uses them up whether or not they apply.
TEST_F(FreeTier, TakeoverAndRouteOverrideServeOnlyTheOwnerThatAskedAndOnlyOnce) {
  saveRoute(route({7}));
  FreeVpnConnection::requestTakeoverOnNextAllocate();
  FreeVpnConnection::useRouteOnNextAllocate({3, 7}, 7);
  // The sign-in happens while the backend's owner is 2002, so the current token belongs to someone
  // other than the owner who made the two requests. The next allocation therefore sends the saved
  // city 7 and no takeover.
  backend().patchAccount({{"owner", "2002"}});
  signIn();  // another owner's session
  backend().patchAccount({{"owner", "1001"}});
  ASSERT_TRUE(waitFor(FreeVpnConnection::allocateSavedDetailed({})).service);
  OJson body = bodyOf(sent("POST", "/free-vpn/session").back());
  EXPECT_FALSE(body.contains("takeover"));
  EXPECT_EQ(body["city_ids"], OJson::array({7}));
  EXPECT_FALSE(FreeVpnConnection::takeoverRequested()) << "taken even when it did not apply";

  pushFree();  // the session goes
  FreeVpnConnection::requestTakeoverOnNextAllocate();
  // The second argument is the exit city the override is meant for. It equals the saved route's
  // city 7, so the pair {3, 7} is sent in its place.
  FreeVpnConnection::useRouteOnNextAllocate({3, 7}, 7);
  backend().clearLog();
  const auto taken = waitFor(FreeVpnConnection::allocateSavedDetailed({}));
  ASSERT_TRUE(taken.service);
  EXPECT_TRUE(sent("GET", "/free-vpn/status").empty()) << "a takeover asks for a new session";
  body = bodyOf(sent("POST", "/free-vpn/session").back());
  EXPECT_EQ(body["takeover"], true);
  EXPECT_EQ(body["city_ids"], OJson::array({3, 7}));

  // This override is meant for exit 8 while the saved route ends in 7, so it is not applied. The
  // running session is for {3, 7}, which does not match the saved {7} either, so a new session is
  // posted instead of a refresh.
  FreeVpnConnection::useRouteOnNextAllocate({3, 8}, 8);
  backend().clearLog();
  ASSERT_TRUE(waitFor(FreeVpnConnection::allocateSavedDetailed({})).service);
  EXPECT_EQ(bodyOf(sent("POST", "/free-vpn/session").back())["city_ids"], OJson::array({7}));
}

// The two refusals differ: a caller whose check returns false gets a superseded result, while a
// missing token is a real error with a reason. The log is read after both, so neither may have
// sent a request.
TEST_F(FreeTier, ASignedOutOrStaleCallerGetsNothingAndChangesNothing) {
  saveRoute(route({7}));
  EXPECT_TRUE(waitFor(FreeVpnConnection::allocateSavedDetailed([] { return false; })).superseded());
  MyAPI::accessToken.reset();
  const auto out = waitFor(FreeVpnConnection::allocateSavedDetailed({}));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->reason, "free_sign_in_required");
  EXPECT_EQ(backend().logBesideEvents(), OJson::array());
}

// Follows the whole life of a free connection: the route is saved, a session is allocated, the
// service goes to the connection manager and on to the engine, and release disconnects and deletes
// the session.
TEST_F(FreeTier, ConnectSavesTheRouteHandsTheSessionOverAndReleaseEndsIt) {
  using app::MyVPN;
  using app::testing::T;
  const auto out = waitFor(FreeVpnConnection::connectDetailed({3, 7}, ruPolicy(), {}));
  EXPECT_TRUE(out.connected) << (out.error ? out.error->reason.toStdString() : "-");
  ASSERT_EQ(MyVPN::activeServiceId.rfind("free:", 0), 0u);
  EXPECT_EQ(engine(T::tolvanOrvix)->connectCalls, 1);
  EXPECT_NE(engine(T::tolvanOrvix)->configs[0].find("\"payload\""), std::string::npos)
      << "the engine gets the signed envelope";
  const auto put = sent("PUT", "/free-vpn/config");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(bodyOf(put[0])["city_ids"], OJson::array({3, 7}));
  EXPECT_EQ(put[0]["target"], "/free-vpn/config") << "the first save names no base";
  const auto saved = FreeVpnConnection::takeLastSaved();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->first, (std::vector<long long>{3, 7}));
  EXPECT_TRUE(saved->second);

  // The id has to be copied before the release, which clears activeServiceId, so that the deletion
  // can be matched to the session that was running.
  const std::string sessionId = MyVPN::activeServiceId.substr(5);
  backend().clearLog();
  EXPECT_TRUE(waitFor(FreeVpnConnection::release()));
  EXPECT_TRUE(MyVPN::activeServiceId.empty());
  const auto ended = sent("DELETE", "/free-vpn/session");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(bodyOf(ended[0])["session_id"], sessionId);
  EXPECT_FALSE(waitFor(FreeVpnConnection::release())) << "nothing free runs any more";
}

// A route is one or two different positive city ids. The rows break this with a repeat, a zero, no
// city, three cities and a negative id, and the check has to come before the route is saved or a
// session is asked for.
TEST_F(FreeTier, AnInvalidRouteFailsBeforeAnyRequest) {
  for (const std::vector<long long>& ids :
       {std::vector<long long>{5, 5}, {0}, {}, {1, 2, 3}, {-4, 2}}) {
    const auto out = waitFor(FreeVpnConnection::connectDetailed(ids, ruPolicy(), {}));
    EXPECT_FALSE(out.connected);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->reason, "free_validation");
  }
  EXPECT_EQ(backend().logBesideEvents(), OJson::array());
}

// Who ends a session after a failed connect depends on who made it. The first connect makes one
// and gives it back; the last one only refreshes a session left by an earlier connect and leaves
// it alone.
TEST_F(FreeTier, AConnectThatFailsEndsTheSessionItMadeButKeepsARefreshedOne) {
  using app::testing::T;
  // Queues a single failing result for the engine. It is used up by the next connect, so the
  // connect after that succeeds.
  engine(T::tolvanOrvix)
      ->results.push_back(vpn::ConnectResult(vpn::ConnectResultReason::unknown, "carrier_timeout"));
  const auto out = waitFor(FreeVpnConnection::connectDetailed({7}, ruPolicy(), {}, false));
  EXPECT_FALSE(out.connected);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->reason, "free_connect_unconfirmed");
  EXPECT_EQ(out.detail, "carrier_timeout");
  EXPECT_TRUE(sent("PUT", "/free-vpn/config").empty()) << "persist false saves nothing";
  ASSERT_EQ(sent("DELETE", "/free-vpn/session").size(), 1u) << "the seat is given back";
  EXPECT_TRUE(backend().account()["free_vpn"]["session"].is_null());

  // A session that was refreshed belongs to whoever made it.
  ASSERT_TRUE(waitFor(FreeVpnConnection::connectDetailed({7}, ruPolicy(), {}, false)).connected);
  // Disconnecting through MyVPN, not through release(), stops the tunnel but leaves the session
  // open on the backend. The next connect needs that to take the refresh path.
  ASSERT_TRUE(waitFor(app::MyVPN::disconnect()));
  engine(T::tolvanOrvix)
      ->results.push_back(vpn::ConnectResult(vpn::ConnectResultReason::unknown, "carrier_closed"));
  backend().clearLog();
  const auto again = waitFor(FreeVpnConnection::connectDetailed({7}, ruPolicy(), {}, false));
  EXPECT_EQ(again.error->reason, "free_connect_unconfirmed");
  EXPECT_EQ(sent("POST", "/free-vpn/refresh").size(), 1u);
  EXPECT_TRUE(sent("DELETE", "/free-vpn/session").empty());
}

// The user stops the tunnel while it starts: the connect is superseded after
// its allocation, and the session it made is still given back.
TEST_F(FreeTier, ASupersededConnectStillEndsTheSessionItMade) {
  using app::testing::T;
  engine(T::tolvanOrvix)
      ->results.push_back(vpn::ConnectResult(vpn::ConnectResultReason::unknown, "carrier_timeout"));
  // The disconnect is started from inside the engine's connect without being waited for, so it
  // overtakes the connect while that is still in progress.
  engine(T::tolvanOrvix)->onConnect = [] { async::detach(app::MyVPN::disconnect()); };
  const auto out = waitFor(FreeVpnConnection::connectDetailed({7}, ruPolicy(), {}, false));
  EXPECT_FALSE(out.connected);
  EXPECT_FALSE(out.error) << "superseded";
  // The deletion can reach the backend after connectDetailed has returned, so the test polls the
  // log for up to 20 seconds instead of checking once.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return sent("DELETE", "/free-vpn/session").size() == 1u; }, 20000));
  EXPECT_TRUE(backend().account()["free_vpn"]["session"].is_null());
}

// While a release is under way, a connect returns neither a connection nor an error, and sends
// nothing, not even the save of its route {9}.
TEST_F(FreeTier, AConnectWhileAReleaseRunsReturnsAtOnce) {
  using app::testing::T;
  ASSERT_TRUE(waitFor(FreeVpnConnection::connectDetailed({7}, ruPolicy(), {})).connected);
  auto gate = async::Completer<>::create();
  // The engine's disconnect waits on this gate, which holds the release half done while the
  // connect is tried. It has to be opened before the release is waited for, or that wait could not
  // finish.
  engine(T::tolvanOrvix)->disconnectGate = gate;
  auto releasing = FreeVpnConnection::release();
  backend().clearLog();
  const auto out = waitFor(FreeVpnConnection::connectDetailed({9}, ruPolicy(), {}));
  EXPECT_FALSE(out.connected);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(backend().logBesideEvents(), OJson::array());
  gate->complete();
  EXPECT_TRUE(waitFor(std::move(releasing)));
}

// Covers the two questions the fallback asks: whether the failure text points to the tunnel, and
// whether the route can be turned into a pair with an entry in RU.
TEST(FreePairFallbackPlan, OnlyTunnelFailuresOfAOneCityRouteAbroadGetAPair) {
  // Only certain endings count, so "carrier failure: tls" does not. Text starting with free_error:
  // is not a tunnel failure even when it contains "carrier failure: timeout", and neither is a
  // missing or empty detail.
  const std::pair<std::optional<std::string>, bool> details[] = {
      {std::nullopt, false},
      {"", false},
      {"free_error:carrier failure: timeout", false},
      {"carrier failure: timeout", true},
      {"carrier failure: closed", true},
      {"carrier failure: socket", true},
      {"carrier failure: tls", false},
      {"ORVIX_START_TIMEOUT", true},
      {"handshake", false},
  };
  for (const auto& [detail, tunnel] : details)
    EXPECT_EQ(FreePairFallback::isTunnelFailure(detail), tunnel) << detail.value_or("(none)");

  // The last field tells whether a city is available, and only Kazan is not. Omsk serves as an
  // exit inside RU and Nowhere as one without a country; both rule a pair out.
  const std::vector<models::FreeVpnLocation> places = {
      {3, "Moscow", "RU", true},    {5, "St Petersburg", "RU", true}, {6, "Kazan", "RU", false},
      {7, "Amsterdam", "NL", true}, {8, "Omsk", "RU", true},          {9, "Nowhere", "", true}};
  models::FreeVpnCapabilities caps;
  caps.recommendedEntryCityId = 5;
  struct Case {
    const char* why;
    std::vector<long long> route;
    std::string home;
    const models::FreeVpnCapabilities* caps;
    // A pair is the entry followed by the original exit: for route {7}, the recommended entry 5
    // gives {5, 7}, and without capabilities the first available RU city in the list gives {3, 7}.
    std::optional<std::vector<long long>> pair;
  } cases[] = {
      {"the recommended entry", {7}, "RU", &caps, std::vector<long long>{5, 7}},
      {"the first RU city without a recommendation",
       {7},
       "RU",
       nullptr,
       std::vector<long long>{3, 7}},
      {"a pair already", {3, 7}, "RU", &caps, std::nullopt},
      {"another home country", {7}, "KZ", &caps, std::nullopt},
      {"an exit in RU", {8}, "RU", &caps, std::nullopt},
      {"an exit without a country", {9}, "RU", &caps, std::nullopt},
      {"an unknown exit", {42}, "RU", &caps, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FreePairFallback::pairFor(c.caps, c.route, c.home, places), c.pair) << c.why;
  models::FreeVpnCapabilities closed;
  closed.recommendedEntryCityId = 6;
  EXPECT_EQ(FreePairFallback::pairFor(&closed, {7}, "RU", places), (std::vector<long long>{3, 7}))
      << "an unavailable recommendation gives the first available RU city";
}

TEST_F(FreeTier, ATunnelFailureRetriesAsAPairAndSavesItUnlessTheCityWasChosen) {
  using app::testing::T;
  // Each call starts a new coroutine. The inner lambda's closure is gone once the call returns, so
  // it must not capture anything; what it needs has to live in the coroutine itself.
  const auto reconnect = [] {
    return []() -> async::Task<bool> {
      const auto r = co_await FreeVpnConnection::allocateSavedDetailed({});
      co_return r.service.has_value();
    }();
  };
  // Runs the same failure for a city the app settled on and for one the user chose. Both retry as
  // {3, 7}, but only the first saves the pair, so an explicit choice is not overwritten.
  for (const bool chosen : {false, true}) {
    SCOPED_TRACE(chosen);
    free = OJson::object();
    // Saving the route again also drops the session left by the previous round, and puts back {7}
    // after the first round saved the pair.
    saveRoute(route({7}));
    const QString owner = MyAPI::accessTokenOwner(MyAPI::accessToken);
    waitFor(FreePairFallback::rememberChoice({7}, chosen, owner));
    EXPECT_EQ(waitFor(FreePairFallback::isExplicitSingle(owner, 7)), chosen);
    backend().clearLog();
    const auto answer = waitFor(FreePairFallback::retryOnHome(
        "carrier failure: timeout", [] { return true; }, reconnect));
    EXPECT_EQ(answer, true);
    EXPECT_EQ(bodyOf(sent("POST", "/free-vpn/session").back())["city_ids"], OJson::array({3, 7}));
    const auto saves = sent("PUT", "/free-vpn/config");
    ASSERT_EQ(saves.size(), chosen ? 0u : 1u);
    if (!chosen) {
      EXPECT_EQ(bodyOf(saves[0])["city_ids"], OJson::array({3, 7}));
    }
    // The override lasted one reconnect: the next allocation takes the saved route again.
    ASSERT_TRUE(waitFor(FreeVpnConnection::allocateSavedDetailed({})).service);
  }
  // An empty result means the fallback does not apply to this failure, which a caller can tell
  // apart from a retry that ran and returned false.
  EXPECT_EQ(waitFor(FreePairFallback::retryOnHome("free_error:free_no_seats", {}, reconnect)),
            std::nullopt);
  // City 7 was just remembered as an explicit choice for the signed-in owner, but an empty owner
  // has no choice on record.
  EXPECT_FALSE(waitFor(FreePairFallback::isExplicitSingle(QString(), 7)));
}

}  // namespace
}  // namespace tolvan::services
