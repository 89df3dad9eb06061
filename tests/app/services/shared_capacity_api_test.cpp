// Shared-plan seats against the testbed backend program: the capacity of a
// plan, a waiting request polled until it turns ready, expired or gone, its
// withdrawal, and the verdict on promo refusals.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/services/my_api.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::services {
namespace {

using async::waitFor;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;
using Json = nlohmann::ordered_json;

// Drives MyAPI's shared-capacity calls against one TestbedBackend that serves the whole suite,
// while the promo test at the end needs no backend. SetUp points the API at it, empties its log
// and faults and signs in, so counts and planted errors do not leak between tests. A test shapes
// the backend's answers with patchAccount or fault, makes the call, and then checks the result
// and, where it matters, the requests the backend logged.
class SharedCapacityApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = new TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    api.emplace(QStringList{backend_->base()}, ApiBaseOverride::memorySessions(dir.path()));
    backend_->clearLog();
    backend_->clearFaults();
    // Signs in last, once the override has put the API base and the session store in place.
    ApiBaseOverride::signIn(backend_->session());
  }
  void TearDown() override { api.reset(); }
  // Counts logged requests by adding each comparison as 0 or 1; the path has to match exactly.
  static int heard(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& e : backend_->log()) n += e["method"] == method && e["path"] == path;
    return n;
  }

  QTemporaryDir dir;
  std::optional<ApiBaseOverride> api;
  static inline TestbedBackend* backend_ = nullptr;
};

TEST_F(SharedCapacityApi, CapacityOfAPlanAndNoneOnAnyFailure) {
  backend_->patchAccount({{"shared_capacity",
                           {{"p 1",
                             {{"available_now", 0},
                              {"max_available", 4},
                              {"can_grow", true},
                              {"eta_minutes", 0},
                              {"reason", "x"}}}}}});
  const auto capacity = waitFor(MyAPI::sharedCapacity("p 1"));
  ASSERT_TRUE(capacity);
  // The fields are the seats available now, the maximum, whether it can grow, and the minutes to
  // wait. A zero is a real value here, not a missing one.
  EXPECT_EQ(*capacity, (models::SharedCapacity{0, 4, true, 0}));
  // The last capacity read: the app's own event delivery may have come after it.
  EXPECT_EQ(backend_->lastTo("GET", "/shared-vpn/capacity")["target"],
            "/shared-vpn/capacity?pricing_id=p%201");

  EXPECT_FALSE(waitFor(MyAPI::sharedCapacity("unknown")));
  // The status is fine but data is a number instead of an object, so the parser has to give up
  // quietly.
  backend_->fault(
      {{"route", "GET /shared-vpn/capacity"}, {"status", 200}, {"body", {{"data", 3}}}});
  EXPECT_FALSE(waitFor(MyAPI::sharedCapacity("p 1")));

  // Empties the log so that the counts below cover the 401 alone. Besides no repeat, there must be
  // no token refresh either.
  backend_->clearLog();
  backend_->fault({{"route", "GET /shared-vpn/capacity"}, {"status", 401}});
  EXPECT_FALSE(waitFor(MyAPI::sharedCapacity("p 1")));
  EXPECT_EQ(heard("GET", "/shared-vpn/capacity"), 1) << "a 401 is not retried";
  EXPECT_EQ(heard("POST", "/refresh-token"), 0);
}

TEST_F(SharedCapacityApi, ARequestWaitsThenEndsAndAWithdrawnOneIsGone) {
  // Request 7 answers waiting for two polls and ready on the third; request 8 has no waiting polls
  // and is over on its first.
  backend_->patchAccount(
      {{"shared_capacity_requests",
        {{"7", {{"waiting_polls", 2}, {"outcome", "ready"}, {"eta_minutes", 12}}},
         {"8", {{"waiting_polls", 0}, {"outcome", "expired"}, {"available_now", 2}}}}}});
  for (int poll = 1; poll <= 2; ++poll) {
    const auto r = waitFor(MyAPI::sharedCapacityRequest(7));
    ASSERT_TRUE(r.data) << poll;
    EXPECT_TRUE(r.data->isWaiting());
    EXPECT_FALSE(r.data->isReady());
    EXPECT_EQ(r.data->etaMinutes, 12);
  }
  const auto ready = waitFor(MyAPI::sharedCapacityRequest(7));
  ASSERT_TRUE(ready.data);
  EXPECT_TRUE(ready.data->isReady());
  EXPECT_EQ(ready.data->id, 7);

  // A failed request still carries data, here the 2 seats that are free, so callers can tell it
  // from one that could not be read.
  const auto expired = waitFor(MyAPI::sharedCapacityRequest(8));
  ASSERT_TRUE(expired.data);
  EXPECT_TRUE(expired.data->isFailed());
  EXPECT_EQ(expired.data->availableNow, 2);

  backend_->fault({{"route", "GET /shared-vpn/capacity-requests/{id}"}, {"status", 500}});
  // Missing data with no code means the poll failed and may be tried again; the code gone, checked
  // below, means the request no longer exists.
  const auto broken = waitFor(MyAPI::sharedCapacityRequest(7));
  EXPECT_FALSE(broken.data);
  EXPECT_EQ(broken.code, std::nullopt) << "a server error is no reason to stop polling";

  // The first call withdraws the request, so the second finds nothing and reports false.
  EXPECT_TRUE(waitFor(MyAPI::cancelSharedCapacityRequest(7)));
  EXPECT_FALSE(waitFor(MyAPI::cancelSharedCapacityRequest(7))) << "a 404 is no accepted cancel";
  const auto gone = waitFor(MyAPI::sharedCapacityRequest(7));
  EXPECT_FALSE(gone.data);
  EXPECT_EQ(gone.code, "gone");
  EXPECT_FALSE(gone.message.value_or("").isEmpty());

  backend_->clearLog();
  backend_->fault({{"route", "GET /shared-vpn/capacity-requests/{id}"}, {"status", 401}});
  // Like the server error, a 401 gives no code, so it does not end the polling.
  EXPECT_EQ(waitFor(MyAPI::sharedCapacityRequest(8)).code, std::nullopt);
  EXPECT_EQ(heard("GET", "/shared-vpn/capacity-requests/8"), 1) << "a 401 is not retried";
}

TEST(PromoRefusals, FinalOnlyForKnownCodesThatAskingAgainCannotMend) {
  struct Case {
    std::optional<QString> code;
    // The first two refusals stay true however often the code is sent again. The others, and a
    // refusal without a code, are not treated as final.
    bool final;
  } cases[] = {{"promo_expired", true},
               {"promo_already_used", true},
               {"promo_price_changed", false},
               {"promo_quote_expired", false},
               {"promo_period_ineligible", false},
               {std::nullopt, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(MyAPI::promoRefusalIsFinal(c.code), c.final) << c.code.value_or("null").toStdString();
  }
  EXPECT_EQ(MyAPI::promoFailureCode(http::Json{{"error_code", "promo_expired"}}), "promo_expired");
  // An empty code, or a body that is not an object, falls back to promo_unavailable, so callers
  // get a code in each case.
  EXPECT_EQ(MyAPI::promoFailureCode(http::Json{{"error_code", ""}}), "promo_unavailable");
  EXPECT_EQ(MyAPI::promoFailureCode(http::Json("x")), "promo_unavailable");
}

}  // namespace
}  // namespace tolvan::services
