// Result records, app error metadata and the network backoff.

#include <gtest/gtest.h>

#include "app/services/api_backoff.h"
#include "app/services/app_error_metadata.h"
#include "app/services/client_diagnostics.h"
#include "app/services/data_or_failure.h"
#include "tests/app/services/support/recorded_events.h"

namespace tolvan::services {
namespace {

using http::ErrorKind;
using http::HttpError;
using OrderedJson = nlohmann::ordered_json;

// Builds an HttpError whose cause is a SocketCause with the given errno. Both texts are a plain
// "x", so a test that uses it depends on the errno and the kind, not on wording.
HttpError socketError(int errnoValue, ErrorKind kind = ErrorKind::connectionError) {
  return HttpError(kind, "x", std::make_shared<http::RequestOptions>(),
                   http::SocketCause{"x", errnoValue});
}

TEST(DataOrFailure, FailureRecordsAnEventUnlessTheNetworkFailureWasReported) {
  // Diagnostics and recorded events outlive a single test, so both are emptied first; a leftover
  // event would break the empty check below.
  ClientDiagnostics::clearForTesting();
  ::tolvan::testing::clearRecordedEvents();
  EXPECT_TRUE(DataOrFailure<int>::success().isSuccess());
  EXPECT_FALSE(DataOrFailure<int>::expected("no").isSuccess());
  EXPECT_TRUE(::tolvan::testing::recordedEvents().empty()) << "expected failures record nothing";

  auto request = std::make_shared<http::RequestOptions>();
  ClientDiagnostics::requestStarted(*request);
  HttpError timeout(ErrorKind::connectionTimeout, "t", request);
  ClientDiagnostics::requestFinished(*request, nullptr, &timeout);
  // The baseline is taken after the request has ended with its time-out, so whatever diagnostics
  // recorded for it is already counted. Passing the same error to failure() must then add nothing.
  const size_t afterRequest = ::tolvan::testing::recordedEvents().size();
  DataOrFailure<>::failure("net", timeout);
  EXPECT_EQ(::tolvan::testing::recordedEvents().size(), afterRequest) << "already reported";

  // A request of its own that a server answered: a timed-out request gets no
  // answer, and its trace (with its "timeout" code) would stand in the event.
  auto answered = std::make_shared<http::RequestOptions>();
  ClientDiagnostics::requestStarted(*answered);
  http::Response r;
  r.statusCode = 500;
  r.request = answered;
  ClientDiagnostics::requestFinished(*answered, &r, nullptr);
  // A second baseline, taken after the answered request, so that the +1 below counts the event of
  // failure() alone.
  const size_t afterAnswer = ::tolvan::testing::recordedEvents().size();
  // The result keeps the message word for word for the caller, while the event gets a redacted
  // copy: token=abc123 becomes token=<redacted>.
  auto f = DataOrFailure<>::failure("server said token=abc123", r, QString("services_timeout"));
  EXPECT_EQ(f.message, "server said token=abc123");
  ASSERT_EQ(::tolvan::testing::recordedEvents().size(), afterAnswer + 1);
  const auto& e = ::tolvan::testing::recordedEvents().back();
  EXPECT_EQ(e.name, "app_error");
  EXPECT_EQ(e.fields["code"], "services_timeout");
  EXPECT_EQ(e.fields["where"], "data_or_failure");
  EXPECT_EQ(e.fields["error"], "server said token=<redacted>");
  EXPECT_EQ(e.fields["ok"], false);
}

TEST(AppErrorMetadata, NormalisesCodeAndWhere) {
  struct Case {
    OrderedJson props;
    std::string code, where;
  };
  // With source handled_failure the code is read from error_code, where services_http_503 is not
  // accepted, yet a plain code of http_503 is. http_600, http_50 and the number 7 all fall back to
  // unknown. A recognised source decides where; for source y an explicit where survives as
  // platform but not as settings.
  const Case cases[] = {
      {{{"source", "handled_failure"}, {"error_code", "services_timeout"}},
       "services_timeout",
       "data_or_failure"},
      {{{"source", "handled_failure"}, {"error_code", "services_http_503"}},
       "unknown",
       "data_or_failure"},
      {{{"source", "x"}, {"code", "http_503"}}, "http_503", "unknown"},
      {{{"code", "http_600"}}, "unknown", "unknown"},
      {{{"code", "http_50"}}, "unknown", "unknown"},
      {{{"code", 7}}, "unknown", "unknown"},
      {{{"source", "blocked_rule"}, {"state", "cleanup_failed"}},
       "cleanup_failed",
       "blocked_os_notice"},
      {{{"source", "blocked_rule"}, {"state", "other"}}, "unknown", "blocked_os_notice"},
      {{{"source", "store_consume_after_delivery"}}, "play_consume_pending", "my_purch"},
      {{{"source", "y"}, {"where", "settings"}}, "unknown", "unknown"},
      {{{"source", "y"}, {"where", "platform"}}, "unknown", "platform"},
  };
  for (const auto& c : cases) {
    const OrderedJson out = AppErrorMetadata::forEvent("app_error", c.props);
    EXPECT_EQ(out["code"], c.code) << c.props.dump();
    EXPECT_EQ(out["where"], c.where) << c.props.dump();
  }
  // Only the event name differs in kind here: a code that app_error would not keep passes through
  // untouched under ui_interaction.
  const OrderedJson other = {{"code", "anything"}};
  EXPECT_EQ(AppErrorMetadata::forEvent("ui_interaction", other), other);
}

class BackoffTest : public ::testing::Test {
 protected:
  // Both lambdas read the fixture's fields at call time, so a test moves the clock or changes the
  // jitter by assigning to now or draw.
  void SetUp() override {
    backoff.clock = [this] { return now; };
    backoff.random = [this] { return draw; };
  }
  ApiBackoff backoff;
  qint64 now = 1'000'000;
  double draw = 0.5;  // no jitter
};

TEST_F(BackoffTest, DelaysFollowTheScheduleAndStopAtTheLastStep) {
  const HttpError refused = socketError(111);
  // The repeated 600'000 shows that the last step is held. The first failure at 1'000'000 blocks
  // until 1'030'000, and a failure after that wait blocks for 60'000, so letting a wait run out
  // does not restart the schedule.
  for (qint64 expected : {30'000, 60'000, 120'000, 300'000, 600'000, 600'000}) {
    backoff.observe(&refused);
    ASSERT_TRUE(backoff.blockedUntil());
    EXPECT_EQ(*backoff.blockedUntil() - now, expected);
    EXPECT_FALSE(backoff.allow());
    backoff.observe(&refused);  // during the backoff: no change
    EXPECT_EQ(*backoff.blockedUntil() - now, expected);
    // Lands exactly on blockedUntil(), which pins the boundary: the call is allowed at that
    // instant, not one tick later.
    now += expected;
    EXPECT_TRUE(backoff.allow());
  }
  // A draw of 0.5 leaves the delay as it is and 0.0 takes a fifth off, so 30'000 becomes 24'000.
  // The null error before the failure stands for a success and brings the schedule back from
  // 600'000 to its first step.
  draw = 0.0;
  backoff.observe(nullptr);
  backoff.observe(&refused);
  EXPECT_EQ(*backoff.blockedUntil() - now, 24'000) << "-20 % jitter";
}

TEST_F(BackoffTest, ResponsesClearSilentlyAndResetsNotifyOnce) {
  int notified = 0;
  backoff.revision.addListener([&](int) { ++notified; });
  const HttpError refused = socketError(111);
  backoff.observe(&refused);
  http::Response r;
  r.statusCode = 500;
  HttpError withResponse(ErrorKind::badResponse, "500", nullptr, {}, r);
  // An error that carries a response proves the server was reached, so even a 500 lifts the block.
  // The reset that follows finds nothing blocked and must not notify.
  backoff.observe(&withResponse);
  EXPECT_TRUE(backoff.allow());
  backoff.reset("resume");
  EXPECT_EQ(notified, 0);
  backoff.observe(&refused);
  // The first reset lifts a real block and notifies; the second has nothing left to lift, so the
  // count stays at 1.
  backoff.reset("wake");
  backoff.reset("wake");
  EXPECT_EQ(notified, 1);
  const HttpError receive(ErrorKind::receiveTimeout, "r", nullptr);
  backoff.observe(&receive);
  EXPECT_TRUE(backoff.allow()) << "a receive time-out is not counted";
}

TEST(ApiBackoffCodes, NetworkErrorCodes) {
  EXPECT_EQ(ApiBackoff::networkErrorCode(socketError(10061)), "refused");
  // An errno without a word of its own keeps its number, so 99 gives errno_99.
  EXPECT_EQ(ApiBackoff::networkErrorCode(socketError(99)), "errno_99");
  EXPECT_EQ(ApiBackoff::networkErrorCode(socketError(104)), "reset");
  // There is no errno here, so the text of the cause has to identify a failed lookup.
  HttpError lookup(ErrorKind::connectionError, "x", nullptr,
                   http::SocketCause{"Failed host lookup: 'a'", {}});
  EXPECT_EQ(ApiBackoff::networkErrorCode(lookup), "dns");
  // The kind is unknown, so the code can come only from the type of the cause.
  HttpError tls(ErrorKind::unknown, "x", nullptr, http::TlsHandshakeCause{"bad"});
  EXPECT_EQ(ApiBackoff::networkErrorCode(tls), "tls");
  EXPECT_EQ(ApiBackoff::networkErrorCode(HttpError(ErrorKind::connectionTimeout, "x", nullptr)),
            "timeout");
  EXPECT_EQ(ApiBackoff::networkErrorCode(HttpError(ErrorKind::cancel, "x", nullptr)), std::nullopt);
}

}  // namespace
}  // namespace tolvan::services
