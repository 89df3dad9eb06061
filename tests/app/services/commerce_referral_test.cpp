// Gifts, the payment history, renewal data and the referral programme
// against the testbed backend program, with requests of one account kept
// from the next.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <algorithm>

#include "tests/app/services/support/commerce_fixture.h"
#include "tests/support/wait_until.h"

namespace tolvan::services {
namespace {

using async::waitFor;
using tolvan::testing::ApiBaseOverride;
using Json = nlohmann::ordered_json;

// Calls the app's client against a scripted backend and checks both the returned result and the
// request that went out. A test shapes answers with fault(), which serves one request, or with
// patchAccount(), which stays in force until patched again. It then waits on the call and reads
// the backend's log. The access token is static state of MyAPI, so a test that swaps it for one
// step has to put it back before steps that need the account.
class Referral : public tolvan::testing::CommerceApi {
 protected:
  // Compares the logged path, which is kept apart from the full target with its query, and adds 1
  // for an entry where both method and path match.
  static int heard(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& e : backend_->log()) n += e["method"] == method && e["path"] == path;
    return n;
  }
  // qWaitFor keeps the Qt event loop running while it polls, so pending requests can go out. A
  // failed ASSERT here leaves just this helper, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  static void waitUntilHeard(const std::string& method, const std::string& path) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return heard(method, path) > 0; }, test::kEventDeadlineMs))
        << "a request " << method << " " << path;
  }
};

TEST_F(Referral, NothingOfOneAccountReachesTheNext) {
  // Copied now, because the later sign-in replaces the token the log is compared with.
  const std::string firstToken = "Bearer " + MyAPI::accessToken->toStdString();
  for (const char* route :
       {"GET /referral/payouts", "GET /transactions/history", "POST /referral/payouts"})
    // Answered late enough that all three are still out when the account changes.
    backend_->fault({{"route", route}, {"status", 401}, {"delay_ms", 6000}});
  // The three tasks are held without waiting on them, so that they are still open when the account
  // changes.
  auto payouts = MyAPI::getReferralPayouts();
  auto history = MyAPI::getTransactionHistory();
  auto payout = MyAPI::requestReferralPayout(20, "usdt", "T-addr");
  // All three must have reached the backend before the switch. A request still unsent would go out
  // under the second account, and the test would no longer cover a late answer.
  ASSERT_NO_FATAL_FAILURE(waitUntilHeard("GET", "/referral/payouts"));
  ASSERT_NO_FATAL_FAILURE(waitUntilHeard("GET", "/transactions/history"));
  ASSERT_NO_FATAL_FAILURE(waitUntilHeard("POST", "/referral/payouts"));

  ApiBaseOverride::signIn(backend_->session());  // another account takes over
  const auto p = waitFor(std::move(payouts));
  const auto h = waitFor(std::move(history));
  const auto r = waitFor(std::move(payout));
  // The late 401 is reported as a change of account, not as a refused sign-in, and brings no data
  // along.
  for (const auto* code : {&p.code, &h.code, &r.code}) EXPECT_EQ(*code, "account_superseded");
  EXPECT_FALSE(p.data);
  EXPECT_FALSE(h.data);
  EXPECT_FALSE(r.data);
  // Looks at all entries on the two paths, so a resend under the second account's token would fail
  // here as well.
  for (const auto& e : backend_->log()) {
    const std::string path = e["path"];
    if (path == "/referral/payouts" || path == "/transactions/history") {
      EXPECT_EQ(e["headers"].value("authorization", ""), firstToken) << path;
    }
  }
  EXPECT_EQ(heard("POST", "/refresh-token"), 0) << "a stale 401 refreshes nothing";
}

TEST_F(Referral, ListsSettingsAndPayouts) {
  // Of the three items, the first has an id and a creation time, the second lacks the time and the
  // third is a bare number. Just the first survives.
  backend_->patchAccount({{"referral_rewards",
                           {{{"id", 1}, {"created_at", "2026-01-02T00:00:00Z"}}, {{"id", 2}}, 3}}});
  const auto rewards = waitFor(MyAPI::getReferralRewards());
  ASSERT_TRUE(rewards.isSuccess());
  EXPECT_EQ(rewards.data->size(), 1u) << "unreadable items are dropped";
  EXPECT_EQ(backend_->lastTo("GET", "/referral/rewards")["target"],
            "/referral/rewards?limit=100&offset=0");
  // "items" is a string instead of a list here; the call still succeeds, with an empty list.
  backend_->fault({{"route", "GET /referral/people"},
                   {"status", 200},
                   {"body", {{"status", "success"}, {"data", {{"items", "x"}}}}}});
  const auto people = waitFor(MyAPI::getReferralPeople());
  ASSERT_TRUE(people.isSuccess());
  EXPECT_TRUE(people.data->empty());

  // 409 and 400 have texts of their own, a message from the server is passed on as it is, and a
  // 500 without one gets the general text for its status.
  struct PlanCase {
    int status;
    Json body;
    QString message;
  } plans[] = {{409, Json::object(), "invite_tariff_unavailable_error"},
               {400, Json::object(), "invite_tariff_error"},
               {422, {{"message", "server says"}}, "server says"},
               {500, Json::object(), "500_internal_server_error_unexpected_server_error"}};
  for (const auto& c : plans) {
    // One fault per call: after the four rounds none is left, so the next call gets the backend's
    // regular answer.
    backend_->fault({{"route", "PUT /referral/settings"}, {"status", c.status}, {"body", c.body}});
    EXPECT_EQ(waitFor(MyAPI::setReferralInvitePlan("shared")).message, c.message) << c.status;
  }
  const auto plan = waitFor(MyAPI::setReferralInvitePlan("shared"));
  ASSERT_TRUE(plan.isSuccess());
  EXPECT_EQ(backend_->lastTo("PUT", "/referral/settings")["body"], R"({"invite_plan":"shared"})");

  const auto payout = waitFor(MyAPI::requestReferralPayout(20, "usdt", "T-addr"));
  ASSERT_TRUE(payout.isSuccess());
  EXPECT_EQ(payout.data->amount, 20);
  // The body is compared as raw text, so member order counts, and so does the amount going out as
  // 20.0 although 20 was passed.
  EXPECT_EQ(backend_->lastTo("POST", "/referral/payouts")["body"],
            R"({"amount":20.0,"method":"usdt","destination":"T-addr"})");
  EXPECT_EQ(waitFor(MyAPI::requestReferralPayout(500, "usdt", "T")).message,
            "referral_payout_no_balance");
  backend_->fault({{"route", "POST /referral/payouts"},
                   {"status", 200},
                   {"body", {{"status", "success"}, {"data", {{"id", 1}}}}}});
  // The answer has an id but not the rest of a payout. The request was accepted, so the call
  // reports success with a default payout instead of a failure.
  const auto unreadable = waitFor(MyAPI::requestReferralPayout(1, "usdt", "T"));
  ASSERT_TRUE(unreadable.isSuccess());
  EXPECT_EQ(unreadable.data->status, "requested") << "the empty payout";
  // The first cancel settles the payout, so the same id is refused the second time. Swapping the
  // two lines would break both expectations.
  EXPECT_TRUE(waitFor(MyAPI::cancelReferralPayout(payout.data->id)).isSuccess());
  EXPECT_FALSE(waitFor(MyAPI::cancelReferralPayout(payout.data->id)).isSuccess());
}

TEST_F(Referral, AttachAndDeferredMatchByStatus) {
  // A status that settles the question, refusals such as 404 included, is a successful call whose
  // data names the outcome. 408, 429 and 503 settle nothing and come back as failures without
  // data.
  struct AttachCase {
    int status;
    std::optional<ReferralAttachResult> result;  // none: a failure, tried again later
  } attaches[] = {{200, ReferralAttachResult::attached},
                  {403, ReferralAttachResult::ownCode},
                  {404, ReferralAttachResult::unknownCode},
                  {409, ReferralAttachResult::alreadyAttached},
                  {422, ReferralAttachResult::tooLate},
                  {408, std::nullopt},
                  {429, std::nullopt},
                  {503, std::nullopt}};
  for (const auto& c : attaches) {
    backend_->patchAccount({{"referral_attach_status", c.status}});
    const auto r = waitFor(MyAPI::attachReferralCode("ABCDEF", QString(), "link"));
    EXPECT_EQ(r.data, c.result) << c.status;
    EXPECT_EQ(r.isSuccess(), c.result.has_value()) << c.status;
  }
  // The empty install id is left out of the body instead of being sent as an empty string.
  EXPECT_EQ(backend_->lastTo("POST", "/referral/attach")["body"],
            R"({"code":"ABCDEF","source":"link"})");
  // The patched status stays in force, so the repeat after the token refresh is refused too. That
  // makes two attach requests around one refresh, counted from a cleared log.
  backend_->patchAccount({{"referral_attach_status", 401}});
  backend_->clearLog();
  EXPECT_EQ(
      waitFor(MyAPI::attachReferralCode("ABCDEF", QStringLiteral("i-1"), "deferred_match")).message,
      "unauthorized_please_try_again");
  EXPECT_EQ(heard("POST", "/refresh-token"), 1);
  EXPECT_EQ(heard("POST", "/referral/attach"), 2);

  // Without a status the backend answers from the data, which gives a match. 405 means the feature
  // isn't there, 400 is an answer without a match whose reason keeps the status, and 429 is a
  // failure.
  struct DeferredCase {
    std::optional<int> status;
    Json data;
    std::optional<models::ReferralDeferredStatus> result;
    std::optional<std::string> reason;
  } deferred[] = {
      {405, nullptr, models::ReferralDeferredStatus::unsupported, std::nullopt},
      {400, nullptr, models::ReferralDeferredStatus::unmatched, "http_400"},
      {429, nullptr, std::nullopt, std::nullopt},
      {std::nullopt,
       {{"matched", true}, {"code", "ABCDEF"}, {"plan", "Shared"}},
       models::ReferralDeferredStatus::matched,
       std::nullopt},
  };
  // The match has to work with nobody signed in; the last check of the test confirms that no
  // authorization header was sent.
  MyAPI::accessToken.reset();
  for (const auto& c : deferred) {
    backend_->patchAccount({{"referral_deferred_status", c.status ? Json(*c.status) : Json()},
                            {"referral_deferred", c.data}});
    const auto r = waitFor(MyAPI::matchDeferredReferral("install-1", "windows"));
    ASSERT_EQ(r.isSuccess(), c.result.has_value());
    // A failure carries no data, so the loop moves on before the data is dereferenced.
    if (!c.result) {
      EXPECT_EQ(r.message, "rate_limited");
      continue;
    }
    EXPECT_EQ(r.data->status, *c.result);
    EXPECT_EQ(r.data->reason, c.reason);
  }
  const Json last = backend_->lastTo("POST", "/referral/deferred");
  EXPECT_EQ(last["body"], R"({"platform":"windows","install_id":"install-1"})");
  EXPECT_FALSE(last["headers"].contains("authorization"));
}

TEST_F(Referral, GiftsHistoryAndRenewalData) {
  // A public catalogue read goes with a token first, and once more without it when refused.
  const QString token = *MyAPI::accessToken;
  // A wrong token rather than none, so that the first try is refused and the repeat without a
  // token can be seen.
  MyAPI::accessToken = QStringLiteral("not-a-session");
  const auto catalogue = waitFor(MyAPI::giftRequest("get", "/gifts/catalog", {}, false));
  ASSERT_TRUE(catalogue.isSuccess());
  EXPECT_EQ((*catalogue.data)["personalised"], false);
  std::vector<bool> withToken;
  for (const auto& e : backend_->log())
    if (e["path"] == "/gifts/catalog") withToken.push_back(e["headers"].contains("authorization"));
  // The log is in order of arrival: first with the token, then without.
  EXPECT_EQ(withToken, (std::vector<bool>{true, false}));
  // The steps below need the real session again.
  MyAPI::accessToken = token;

  backend_->clearLog();
  const auto bought =
      waitFor(MyAPI::giftRequest("POST", "/gifts/purchase", Json{{"term_months", 1}}, false));
  ASSERT_TRUE(bought.isSuccess());
  EXPECT_FALSE(backend_->lastTo("POST", "/gifts/purchase")["headers"].contains("authorization"))
      << "a public call on another path never carries the token";
  const auto refused = waitFor(MyAPI::giftRequest("POST", "/gifts/purchase", Json::object()));
  // Message, code and details of a refusal reach the caller as the server wrote them.
  EXPECT_EQ(refused.message, "term_months is required");
  EXPECT_EQ(refused.code, "validation_error");
  EXPECT_EQ(refused.details, (nlohmann::json{{"field", "term_months"}}));
  backend_->fault({{"route", "POST /gifts/purchase"},
                   {"status", 404},
                   {"body", {{"status", "error"}, {"error_code", ""}}}});
  const auto gone = waitFor(MyAPI::giftRequest("POST", "/gifts/purchase", Json::object()));
  // An empty error code counts as no code, and without a message the text comes from the status.
  EXPECT_EQ(gone.code, std::nullopt);
  EXPECT_EQ(gone.message, "404_not_found_requested_resource_not_found");
  backend_->fault({{"route", "POST /gifts/purchase"}, {"status", 204}, {"text", ""}});
  const auto empty = waitFor(MyAPI::giftRequest("POST", "/gifts/purchase", Json::object()));
  ASSERT_TRUE(empty.isSuccess());
  // A 204 has no body to parse; the caller gets an empty object, not a failure.
  EXPECT_EQ(*empty.data, Json::object());

  backend_->patchAccount(
      {{"transactions", {{{"id", "t1"}, {"amount", "5.00"}, {"currency", "EUR"}}}}});
  const auto history = waitFor(MyAPI::getTransactionHistory());
  ASSERT_TRUE(history.isSuccess());
  ASSERT_EQ(history.data->size(), 1u);
  // Stricter than the rewards list, which drops what it can't read: a history with gaps must not
  // pass for a complete one.
  backend_->patchAccount({{"transactions", {{{"id", "t1"}}, 5}}});
  EXPECT_FALSE(waitFor(MyAPI::getTransactionHistory()).isSuccess())
      << "one unreadable element fails the whole history";

  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  // This guard agrees every time, so the refusals below come from the id alone.
  const Guard yes = [] { return true; };
  EXPECT_TRUE(waitFor(MyAPI::getServiceRenewalInfo("102", scope, yes)).isSuccess());
  backend_->clearLog();
  EXPECT_EQ(waitFor(MyAPI::getServiceRenewalInfo("", scope, yes)).message,
            "service_id is required");
  // These ids carry a path separator, a query mark or encoded dots, which could lead the request
  // to another address.
  for (const char* id : {"1/../2", "7?x=1", "%2e%2e"})
    EXPECT_FALSE(waitFor(MyAPI::getServiceRenewalInfo(id, scope, yes)).isSuccess()) << id;
  // Anything that was sent must start with "/services/" and hold exactly three slashes: two around
  // that word and one after the id. An unescaped "1/../2" would bring the count to five.
  for (const auto& target : backend_->requestedTargets()) {
    EXPECT_EQ(target.rfind("/services/", 0), 0u) << target;
    EXPECT_EQ(std::count(target.begin(), target.end(), '/'), 3) << target;
  }
}

}  // namespace
}  // namespace tolvan::services
