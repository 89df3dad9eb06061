// The testbed backend's own rules, through plain requests: what it refuses
// before a route sees it, how its sessions expire, and the state its
// operations leave on the account.

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>
#include <csignal>
#include <ctime>
#include <map>

#include <sys/wait.h>

#include "app/services/my_api.h"
#include "platform/async/wait.h"
#include "testbed/backend/backend.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/support/wait_until.h"

namespace tolvan::services {
namespace {

using tolvan::testing::TestbedBackend;
using Json = nlohmann::ordered_json;

// Sends real HTTP requests to one testbed backend shared by the suite and checks the status and
// the JSON of each answer. The helper raw signs in, sends and waits in the event loop; tests steer
// the account with patchAccount() and read it back with account(). Scripted operations move on
// with each read of their route, so the number and order of requests matter. Tests that patch the
// shared account put the patched fields back at their end. The site base is fetched through the
// app's own API class, and the last test kills a backend of its own.
class TestbedRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestbedBackend::Options options;
    options.account = testbed::Backend::homeAccount(std::time(nullptr));
    backend_ = new TestbedBackend(options);
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }

  // One request straight to the backend, signed in: its status and JSON answer.
  static std::pair<int, Json> raw(const QByteArray& verb, const QString& path,
                                  const QByteArray& body = {},
                                  const std::map<QByteArray, QByteArray>& headers = {}) {
    // Asked for anew on each call, so a changed access_token_seconds takes effect with the next
    // request.
    const std::string token = backend_->session()["access_token"].get<std::string>();
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(backend_->base() + path));
    request.setRawHeader("Authorization", QByteArray("Bearer ") + token.c_str());
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    // Set last, so a header passed by the caller replaces one of the same name set above.
    for (const auto& [name, value] : headers) request.setRawHeader(name, value);
    // The reply is a child of the local manager and goes with it, so the status and the body are
    // copied out before the return.
    QNetworkReply* reply = manager.sendCustomRequest(request, verb, body);
    EXPECT_TRUE(QTest::qWaitFor([reply] { return reply->isFinished(); }, test::kEventDeadlineMs))
        << "the backend's answer";
    // If the connection ends without an HTTP answer, the attribute is not set and the status comes
    // out as 0.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Parsing without exceptions turns an empty or malformed body into a discarded value, which a
    // caller can test for with is_discarded().
    const Json answer = Json::parse(reply->readAll().toStdString(), nullptr, false);
    reply->deleteLater();
    return {status, answer};
  }

  static inline TestbedBackend* backend_ = nullptr;
};

// The backend refuses a body that is not a JSON object before any route sees it.
TEST_F(TestbedRoutes, ABodyThatIsNotAJsonObjectIsRefused) {
  // One body that does not parse, and two that do but are an array and a string. All three must be
  // refused alike.
  const std::tuple<QByteArray, QString, QByteArray> refused[] = {
      {"PUT", "/services/201/ip-family", "not json"},
      {"POST", "/shares/invites", "[1,2]"},
      {"POST", "/services/201/relay-addon/routing-rules", "\"domain\""},
  };
  for (const auto& [verb, path, body] : refused) {
    const auto [status, answer] = raw(verb, path, body);
    EXPECT_EQ(status, 400) << path.toStdString();
    EXPECT_EQ(answer.value("status", ""), "error") << path.toStdString();
    EXPECT_EQ(answer.value("error_code", ""), "invalid_body") << path.toStdString();
  }
  const auto before = backend_->account();
  ASSERT_EQ(before["services"][0]["id"], "201");
  // Has to be checked before the accepted PUT below, which goes to the same service.
  EXPECT_FALSE(before["services"][0].contains("settings")) << "nothing was stored";
  const auto [status, answer] = raw("PUT", "/services/201/ip-family", R"({"mode":"ipv4-only"})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer["data"]["mode"], "ipv4-only");
}

// A fault with a misspelt field would quietly do less than its test asks.
TEST_F(TestbedRoutes, AFaultWithAFieldItDoesNotKnowIsRefused) {
  const auto [status, answer] =
      raw("POST", "/_testbed/fault",
          R"({"route":"GET /health","mode":"stall","delayMs":1500})");
  EXPECT_EQ(status, 400);
  // The message names the field, so the author of a test sees which one was misspelt.
  EXPECT_EQ(answer.value("message", ""), "unknown fault field \"delayMs\"") << answer.dump();
  // Nothing was queued: the route answers at once.
  EXPECT_EQ(raw("GET", "/health").first, 200);
  // The same field in its right spelling, delay_ms, is taken, and the fault meets the next request
  // to that route.
  backend_->fault({{"route", "GET /health"}, {"status", 503}, {"delay_ms", 1}});
  EXPECT_EQ(raw("GET", "/health").first, 503);
}

// The core's endpoint follows the port the client asks for, when it is one.
TEST_F(TestbedRoutes, TheCoreEndpointTakesThePortTheClientAsksFor) {
  // Read from the backend and not written out here, because it is the port that each unusable
  // header falls back to.
  const int usual =
      raw("GET", "/services/201/orvix/revision").second["data"]["endpoint"]["port"].get<int>();
  // Port numbers run from 1 to 65535, so 0 and 70000 are out of range, and 22x must not pass as
  // 22. None of these is an error: the answer stays 200 with the usual port.
  const std::pair<const char*, int> cases[] = {
      {"2083", 2083}, {"auto", usual}, {"0", usual}, {"70000", usual}, {"22x", usual}};
  for (const auto& [header, port] : cases) {
    const auto [status, answer] =
        raw("GET", "/services/201/orvix/revision", {}, {{"X-Tolvan-Orvix-Port", header}});
    EXPECT_EQ(status, 200) << header;
    EXPECT_EQ(answer["data"]["endpoint"]["port"], port) << header;
  }
}

// Unscripted, a service stays on its own node at the host its profiles
// carry, so the node watch sees no move where the bed moved the node's host.
TEST_F(TestbedRoutes, TheNodeAnswerCarriesTheHostOfTheProfiles) {
  // Two hosts in turn show that the answer follows the account and is not a constant.
  for (const char* host : {"127.0.0.1", "10.236.0.9"}) {
    backend_->patchAccount({{"orvix_node", {{"host", host}}}});
    const auto [status, answer] = raw("GET", "/services/201/orvix/revision?scope=node");
    ASSERT_EQ(status, 200) << host;
    EXPECT_EQ(answer["data"]["node"], "node-201") << host;
    EXPECT_EQ(answer["data"]["host"], host);
    // The same route without the scope gives the endpoint of the core, whose host must agree with
    // that of the node.
    EXPECT_EQ(raw("GET", "/services/201/orvix/revision").second["data"]["endpoint"]["host"], host);
  }
  // The script renames the node and says nothing of a host, so the host is still the one patched
  // last, 10.236.0.9.
  backend_->patchAccount({{"node_revisions", {{"201", Json::array({{{"node", "n2"}}})}}}});
  const auto [status, answer] = raw("GET", "/services/201/orvix/revision?scope=node");
  EXPECT_EQ(answer["data"]["node"], "n2");
  EXPECT_EQ(answer["data"]["host"], "10.236.0.9");
  // Empties both entries again, so that other tests find service 201 on its own node.
  backend_->patchAccount({{"node_revisions", Json::object()}, {"orvix_node", Json::object()}});
}

TEST_F(TestbedRoutes, AnAccessTokenPastItsExpiryIsRefused) {
  // The session is asked for again by each raw call, so the first request carries a token that
  // expired a second before it was issued, and the second one a token good for an hour.
  backend_->patchAccount({{"access_token_seconds", -1}});
  EXPECT_EQ(raw("GET", "/services/201/orvix/revision").first, 401);
  backend_->patchAccount({{"access_token_seconds", 3600}});
  EXPECT_EQ(raw("GET", "/services/201/orvix/revision").first, 200);
}

TEST_F(TestbedRoutes, ServerOperationsChangeTheService) {
  // Looks at the account through the control side, which does not use up an operation as a listing
  // does. An unknown id gives a null value.
  const auto service = [](const std::string& id) {
    const Json account = backend_->account();
    for (const auto& s : account["services"])
      if (s["id"] == id) return s;
    return Json();
  };
  // Gives the kind of the operation, an empty text when there is none, or missing when the service
  // is not listed. Calling it has an effect: a finished change is shown in one listing and is gone
  // from the next.
  const auto listedOperation = [] {
    const Json list = raw("GET", "/services/active").second["data"];
    for (const auto& s : list)
      if (s["id"] == "203")
        return s.contains("operation") ? s["operation"].value("kind", std::string()) : "";
    return std::string("missing");
  };
  // Kept for comparison, since the test cannot know the new address beforehand.
  const std::string ip = service("203").value("ipv4", "");
  EXPECT_EQ(raw("POST", "/services/203/change-ip").first, 200);
  EXPECT_NE(service("203").value("ipv4", ""), ip);
  EXPECT_EQ(listedOperation(), "change_ip");
  EXPECT_EQ(listedOperation(), "") << "the operation outlived its first listing";

  // Without a group_id there is no place to move to, so the request is refused; the next one names
  // the group.
  EXPECT_EQ(raw("POST", "/services/203/change-location").first, 400);
  EXPECT_EQ(raw("POST", "/services/203/change-location", R"({"group_id":"g-9"})").first, 200);
  EXPECT_EQ(service("203")["group_id"], "g-9");
  // Called for their effect and not their result: the listings use up the change of location,
  // which could otherwise still be there when the restart is asked for.
  listedOperation();
  listedOperation();

  EXPECT_EQ(raw("POST", "/services/203/restart").first, 200);
  EXPECT_EQ(raw("POST", "/services/203/restart").second.value("error_code", ""),
            "vpn_restart_in_progress");
  // The first read finds the restart running and the second finds it done, after which the account
  // holds no operation for the service.
  EXPECT_EQ(raw("GET", "/services/203/restart").second["data"]["state"], "in_progress");
  EXPECT_EQ(raw("GET", "/services/203/restart").second["data"]["state"], "done");
  EXPECT_FALSE(service("203").contains("operation"));
}

// Each operation's script moves one step per read.
TEST_F(TestbedRoutes, ServerOperationScriptsMoveOnePerRead) {
  // Each call is a read and moves the script on by one step, so an answer that is checked more
  // than once is kept in a variable.
  const auto state = [] { return raw("GET", "/services/202/restart").second["data"]; };
  // A restart already running when the page opens, slow, that fails to reboot.
  backend_->patchAccount({{"server_ops",
                           {{"202",
                             {{"restart",
                               {{"running", true}, {"polls", 2}, {"elapsed_start", 200},
                                {"end", "reboot_failed"}}}}}}}});
  // With polls at 2, two reads say in_progress, at 200 and 203 seconds, and the third gives the
  // scripted end. The change of IP refused in between is not a read of the restart and does not
  // move it.
  Json read = state();
  EXPECT_EQ(read["state"], "in_progress");
  EXPECT_EQ(read["elapsed_seconds"], 200);
  EXPECT_EQ(raw("POST", "/services/202/change-ip").second.value("error_code", ""),
            "vpn_restart_in_progress")
      << "no change of IP while the server restarts";
  EXPECT_EQ(state()["elapsed_seconds"], 203);
  read = state();
  EXPECT_EQ(read["state"], "failed");
  EXPECT_EQ(read.value("error_code", ""), "reboot_failed");
  EXPECT_EQ(state()["state"], "failed") << "the last outcome stays";

  // The refusals of a restart's start.
  const std::tuple<Json, int, std::string, std::string> starts[] = {
      {{{"start", "other_operation"}}, 409, "vpn_operation_in_progress", ""},
      {{{"start", "not_ready"}}, 409, "vpn_not_ready", ""},
      {{{"start", "restart_failed"}}, 500, "vpn_restart_failed", ""},
      {{{"start", "too_soon"}, {"retry_after_seconds", 3}}, 429, "vpn_restart_too_soon", ""},
      {{{"start", "too_soon"}, {"retry_after_header", "7"}}, 429, "vpn_restart_too_soon", "7"},
  };
  for (const auto& [script, status, code, retryAfter] : starts) {
    SCOPED_TRACE(script.dump());
    backend_->patchAccount({{"server_ops", {{"202", {{"restart", script}}}}}});
    // Sent by hand because the Retry-After header is checked below, and raw hands back the status
    // and the body alone.
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(backend_->base() + "/services/202/restart"));
    request.setRawHeader("Authorization",
                         QByteArray("Bearer ") +
                             backend_->session()["access_token"].get<std::string>().c_str());
    QNetworkReply* reply = manager.post(request, QByteArray());
    EXPECT_TRUE(QTest::qWaitFor([reply] { return reply->isFinished(); }, test::kEventDeadlineMs))
        << "the backend's answer";
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
    const Json body = Json::parse(reply->readAll().toStdString(), nullptr, false);
    EXPECT_EQ(body.value("error_code", ""), code);
    // A header that was not sent reads as empty, which matches the cases whose last field is
    // empty.
    EXPECT_EQ(reply->rawHeader("Retry-After").toStdString(), retryAfter);
    // The waiting time can come in the body or in the header; the two too_soon scripts cover one
    // each.
    if (script.contains("retry_after_seconds")) {
      EXPECT_EQ(body["retry_after_seconds"], 3);
    }
    reply->deleteLater();
  }
  // A dropped connection gives no answer at all.
  backend_->patchAccount({{"server_ops", {{"202", {{"restart", {{"start", "drop"}}}}}}}});
  // There is no body to parse, so raw returns a discarded value.
  EXPECT_TRUE(raw("POST", "/services/202/restart").second.is_discarded());

  // The change of IP in its cooldown.
  backend_->patchAccount(
      {{"server_ops",
        {{"202", {{"change_ip", {{"cooldown", true}, {"retry_after_seconds", 90}}}}}}}});
  // Not const, because std::tie assigns later answers to the same two names.
  auto [status, body] = raw("POST", "/services/202/change-ip");
  EXPECT_EQ(status, 429);
  EXPECT_EQ(body.value("error_code", ""), "change_ip_too_soon");
  EXPECT_EQ(body["retry_after_seconds"], 90);

  // IPv6 turned on applies over two reads and stays inactive; the redeploy
  // applies the families for three.
  backend_->patchAccount(
      {{"server_ops",
        {{"202",
          {{"ip_family", {{"applying_reads", 2}, {"ipv6_stays_inactive", true}}},
           {"redeploy", {{"applying_reads", 3}}}}}}}});
  std::tie(status, body) =
      raw("PUT", "/services/202/ip-family", R"({"ipv4_enabled":true,"ipv6_enabled":true})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["data"]["ip_family_applying"], true);
  const auto family = [] { return raw("GET", "/services/202/ip-family").second["data"]; };
  // The answer to the PUT already says that the change is applying but is not counted as a read.
  // With applying_reads at 2, the next two reads still say so and the third does not.
  EXPECT_EQ(family()["ip_family_applying"], true);
  EXPECT_EQ(family()["ip_family_applying"], true);
  read = family();
  EXPECT_EQ(read["ip_family_applying"], false);
  // Enabled is what was asked for and active is what came of it. The script keeps them apart, so
  // IPv6 is enabled here but not active.
  EXPECT_EQ(read["ipv6_enabled"], true);
  EXPECT_EQ(read["ipv6_active"], false);
  EXPECT_EQ(raw("POST", "/services/202/redeploy").first, 200);
  // The redeploy is watched through the route of the IP family: three reads show it applying and
  // the fourth shows it settled.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(family()["ip_family_applying"], true) << i;
  EXPECT_EQ(family()["ip_family_applying"], false);
  backend_->patchAccount(
      {{"server_ops", {{"202", {{"ip_family", {{"error_code", "ipv6_not_available"}}}}}}}});
  // The refusal comes from the script and not from the request, which asks for IPv4 alone.
  std::tie(status, body) =
      raw("PUT", "/services/202/ip-family", R"({"ipv4_enabled":true,"ipv6_enabled":false})");
  EXPECT_EQ(status, 422);
  EXPECT_EQ(body.value("error_code", ""), "ipv6_not_available");

  // The obfuscation parameters apply once, then report themselves inactive.
  backend_->patchAccount({{"server_ops", {{"202", {{"awg", {{"active", false}}}}}}}});
  std::tie(status, body) = raw("PUT", "/services/202/tolvan-awg-params", R"({"jc":4})");
  EXPECT_EQ(status, 200);
  const auto awg = [] { return raw("GET", "/services/202/tolvan-awg-params").second["data"]; };
  // The script gives no number of reads, and one read shows the change applying. The next shows it
  // settled and inactive, with the jc that was sent still in place.
  EXPECT_EQ(awg()["tolvan_awg_applying"], true);
  read = awg();
  EXPECT_EQ(read["tolvan_awg_applying"], false);
  EXPECT_EQ(read["tolvan_awg_active"], false);
  EXPECT_EQ(read["jc"], 4);
  EXPECT_EQ(read["is_custom"], true);
  // Removes the scripts, so that other tests find the service without scripted operations.
  backend_->patchAccount({{"server_ops", Json::object()}});
}

TEST_F(TestbedRoutes, TheConfigurationIsThatOfTheProtocolAskedFor) {
  const auto [status, answer] = raw("GET", "/services/201/configuration?protocol=wireguard");
  ASSERT_EQ(status, 200);
  // Asserted and not just expected, because the first entry is read by index next.
  ASSERT_EQ(answer["data"]["protocols"].size(), 1u);
  EXPECT_EQ(answer["data"]["protocols"][0]["id"], "wireguard");
  EXPECT_EQ(raw("GET", "/services/201/configuration?protocol=no-such").first, 404);
  // Without the query there is more than one protocol, so the single one above is the work of the
  // filter.
  EXPECT_GT(raw("GET", "/services/201/configuration").second["data"]["protocols"].size(), 1u);
}

// The site base the app asks for, read as the app reads it; none when the account sets none.
TEST_F(TestbedRoutes, TheSiteBaseIsTheAccountsOwn) {
  // The app's own call is used below, and it goes to the API base the app has set, so that base
  // must point at the backend first.
  tolvan::testing::ApiBaseOverride pointed({backend_->base()});
  EXPECT_EQ(async::waitFor(MyAPI::fetchSiteBase()), "https://tolvan.example");
  // Kept to be put back at the end, since the account is shared by the suite. A null in the
  // account reads as no base at all.
  const Json before = backend_->account()["site_base_url"];
  backend_->patchAccount({{"site_base_url", nullptr}});
  EXPECT_EQ(async::waitFor(MyAPI::fetchSiteBase()), std::nullopt);
  backend_->patchAccount({{"site_base_url", before}});
}

// A control call that cannot reach the backend says whether it still runs:
// a refused connection to one that died reads otherwise like a dropped one.
TEST(TestbedControl, AFailedCallSaysHowTheBackendEnded) {
  // A backend of its own, because it is killed below and the shared one has to keep serving the
  // other tests.
  TestbedBackend backend;
  // Shows that the control call works while the process lives, so the failure further down can be
  // put down to the kill.
  EXPECT_NO_THROW(backend.log());
  const auto pid = pid_t(backend.processId());
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Gone for good before the call, and left for QProcess to reap.
  siginfo_t ended{};
  // The signal is sent before the process is gone, and a call made at once might still be
  // answered, so this blocks until it has ended. WNOWAIT leaves the exit status in place, which
  // the signal number in the message depends on.
  ASSERT_EQ(::waitid(P_PID, id_t(pid), &ended, WEXITED | WNOWAIT), 0);
  try {
    backend.log();
    FAIL() << "a call to a dead backend answered";
  } catch (const std::runtime_error& e) {
    // Compared as a whole: the control path, the kind of network error and how the process ended,
    // where signal 9 is SIGKILL.
    EXPECT_STREQ(e.what(),
                 "testbed control failed: /_testbed/log (Connection; the backend was killed by "
                 "signal 9)");
  }
}

}  // namespace
}  // namespace tolvan::services
