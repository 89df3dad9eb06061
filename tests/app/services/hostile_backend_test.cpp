// The API client against a hostile backend: bodies nested millions deep, a
// gigabyte with and without a length, a reply dripping one byte at a time,
// fields of the wrong type and names built to stall a pattern engine. For
// each, the caller gets a clear failure within the operation's deadline, the
// process keeps its memory, and nothing stored changes.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <fstream>
#include <functional>

#include "app/models/vpn_package_model.h"
#include "app/services/my_api.h"
#include "app/services/preference_access.h"
#include "app/services/service_configuration_cache.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::services {
namespace {

using namespace std::chrono_literals;
using async::waitFor;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;
using Json = nlohmann::ordered_json;

// The refresh and health limits the tests run with. At 4 s they are twice the 2000 ms interval of
// the drip shape, so such a reply is still being sent when the limit cuts it off.
constexpr auto kRefreshDeadline = 4000ms;
constexpr auto kHealthDeadline = 4000ms;
// Far above what any case needs; only a request that ignores its deadline reaches it.
constexpr qint64 kLate = 30'000;

// A field of /proc/self/status, in KiB.
qint64 statusKiB(const char* field) {
  // The file holds one field a line, as in "VmRSS:     5120 kB". The colon in the prefix keeps a
  // longer name from matching, and stoll skips the blanks and stops at the unit, which gives 5120
  // here. A field that is not found gives -1.
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
  return -1;
}

// Starts a new peak: the kernel's high-water mark goes back to what is resident now.
void resetPeakMemory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// What a failed answer must leave alone: the two tokens held in memory, the secure store and the
// preferences. The fields are copies, so a snapshot taken before a call does not move with later
// writes.
struct Stored {
  std::optional<QString> access;
  std::optional<QString> refresh;
  std::map<QString, QString> secure;
  std::map<QString, QString> prefs;
  bool operator==(const Stored&) const = default;
};

class HostileBackend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = new TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }

  void SetUp() override {
    prefs = &PreferenceAccess::useInMemory();
    // The only base given is this backend's. The secure store is shared with the fixture, which
    // lets stored() read what the code under test wrote there.
    api.emplace(QStringList{backend().base()}, ApiBaseOverride::memorySessions(dir.path(), secure));
    MyAPI::deviceIdForLoginApproval = []() -> async::Task<QString> {
      co_return QStringLiteral("device-1");
    };
    MyAPI::refreshDeadline = kRefreshDeadline;
    MyAPI::healthDeadline = kHealthDeadline;
    backend().clearFaults();
    ServiceConfigurationCache::Options cache;
    cache.memoryOnly = true;
    ServiceConfigurationCache::install(cache);
    ApiBaseOverride::signIn(backend().session());
  }
  void TearDown() override {
    // The deadlines are static members of MyAPI and outlive the fixture; left at 4 s they would
    // also rule later tests in this process.
    MyAPI::refreshDeadline = 20'000ms;
    MyAPI::healthDeadline = 15'000ms;
    backend().clearFaults();
    api.reset();
  }

  static TestbedBackend& backend() { return *backend_; }

  Stored stored() const {
    return {MyAPI::accessToken, MyAPI::currentRefreshToken, secure->values, *prefs};
  }

  // Arms one route to give its next replies in the given shape. With the default of one, the
  // request after it gets a normal answer again, so a loop must arm the route anew for each case.
  void hostile(const std::string& route, const Json& shape, int times = 1) {
    backend().fault({{"route", route}, {"mode", "hostile"}, {"hostile", shape}, {"times", times}});
  }

  // Runs `call` and checks the rules every hostile answer must keep.
  template <class Call>
  auto bounded(const std::string& what, Call call, qint64 withinMs = kLate) {
    // The snapshot, the idle figure and the peak reset come before call() is invoked, so what the
    // operation does counts from its first step.
    const Stored before = stored();
    const qint64 idle = statusKiB("VmRSS");
    resetPeakMemory();
    QElapsedTimer watch;
    watch.start();
    auto result = waitFor(call());
    const qint64 took = watch.elapsed();
    EXPECT_LT(took, withinMs) << what;
    // Both figures are in KiB, so the allowance is 204,800 KiB or 200 MiB. Holding a whole 1 GiB
    // body would add 1,048,576 KiB and fail, and the peak shows even memory given back before the
    // call ended.
    EXPECT_LT(statusKiB("VmHWM") - idle, 200 * 1024) << what << ": peak memory above idle";
    EXPECT_TRUE(stored() == before) << what << ": something stored changed";
    return std::make_pair(std::move(result), took);
  }

  QTemporaryDir dir;
  std::shared_ptr<sys::MemorySecureStore> secure = std::make_shared<sys::MemorySecureStore>();
  std::map<QString, QString>* prefs = nullptr;
  std::optional<ApiBaseOverride> api;
  static inline TestbedBackend* backend_ = nullptr;
};

// Besides deep nesting, tries the three ways an HTTP reply can mark its end. Only Content-Length
// tells the size up front; with the other two the reader has to count as bytes arrive and stop by
// itself.
TEST_F(HostileBackend, OversizedAndDeepBodiesFailTheHealthCheckWithAShortMessage) {
  const struct {
    const char* what;
    Json shape;
  } cases[] = {
      {"two million [", {{"shape", "deep"}, {"count", 2'000'000}}},
      {"1 GiB with Content-Length", {{"shape", "huge"}, {"bytes", 1 << 30}, {"framing", "length"}}},
      {"1 GiB to the close", {{"shape", "huge"}, {"bytes", 1 << 30}, {"framing", "close"}}},
      {"1 GiB in chunks", {{"shape", "huge"}, {"bytes", 1 << 30}, {"framing", "chunked"}}},
  };
  for (const auto& c : cases) {
    hostile("GET /health", c.shape);
    const auto [health, took] = bounded(c.what, [] { return MyAPI::healthCheck(); });
    ASSERT_FALSE(health.isSuccess()) << c.what;
    EXPECT_LE(health.message->size(), http::kBodyPrefixChars + 100)
        << c.what << ": " << health.message->left(300).toStdString();
  }
  // The same server answers normally again.
  EXPECT_TRUE(waitFor(MyAPI::healthCheck()).isSuccess());
}

// A byte every 2 s keeps the connection active, so a limit on silence longer than that would start
// over each time and not end the request. Only the total time can: the health call has to end
// between 3900 and 19,000 ms.
TEST_F(HostileBackend, ADrippingReplyEndsAtItsOverallDeadline) {
  const Json drip = {{"shape", "drip"}, {"interval_ms", 2000}};
  hostile("GET /health", drip);
  {
    const auto [health, took] = bounded(
        "health drip", [] { return MyAPI::healthCheck(); }, kHealthDeadline.count() + 15'000);
    EXPECT_FALSE(health.isSuccess());
    // Without a lower bound, a call that failed at once for another reason would pass. The 100 ms
    // allow for coarse timers.
    EXPECT_GE(took, kHealthDeadline.count() - 100) << "ended by the deadline, not sooner";
  }
  hostile("POST /refresh-token", drip);
  {
    const auto [refreshed, took] = bounded(
        "refresh drip", [] { return MyAPI::refreshToken(); }, kRefreshDeadline.count() + 15'000);
    EXPECT_FALSE((*refreshed).isSuccess());
    // The server gave no verdict on the token, so the outcome has to be unreachable and not a
    // refusal; bounded has already checked that the tokens are still there.
    EXPECT_EQ(MyAPI::outcomeOf(refreshed), RefreshOutcome::unreachable);
    EXPECT_GE(took, kRefreshDeadline.count() - 100);
  }
}

// Account requests that meet a 401 wait on the running refresh; when every
// refresh drips, each fails at its deadline and the session stays.
TEST_F(HostileBackend, AccountRequestsWaitingOnADrippingRefreshFailWithIt) {
  // Three drips, one for each call below: should a call start its own refresh after the one it
  // waited for failed, that attempt has to meet a drip as well and not a normal reply.
  hostile("POST /refresh-token", {{"shape", "drip"}, {"interval_ms", 2000}}, 3);
  backend().fault({{"route", "GET /services/active"},
                   {"mode", "status"},
                   {"status", 401},
                   {"body", {{"status", "error"}, {"message", "expired"}}},
                   {"times", 2}});
  backend().fault({{"route", "GET /packages/full-list"},
                   {"mode", "status"},
                   {"status", 401},
                   {"body", {{"status", "error"}, {"message", "expired"}}}});
  const Stored before = stored();
  QElapsedTimer watch;
  watch.start();
  // The three tasks are made before the first wait, so they can be under way together. The time
  // check below allows 3 x 4000 + 15,000 = 27,000 ms for the whole group, not for each.
  auto services = MyAPI::getActiveServices();
  auto packages = MyAPI::getFullPackageList();
  auto refresh = MyAPI::refreshToken();
  const auto servicesResult = waitFor(std::move(services));
  const auto packagesResult = waitFor(std::move(packages));
  const auto refreshResult = waitFor(std::move(refresh));
  // At most one own attempt each after waiting for the one before.
  EXPECT_LT(watch.elapsed(), kRefreshDeadline.count() * 3 + 15'000);
  EXPECT_FALSE(servicesResult.isSuccess());
  EXPECT_FALSE(packagesResult.isSuccess());
  EXPECT_FALSE((*refreshResult).isSuccess());
  EXPECT_TRUE(stored() == before) << "an unreachable refresh ends no session";
}

// Covers a number, null, an array and an object. The last two contain the word success, so a
// reader that searched the value or its text for it would take the answer as good.
TEST_F(HostileBackend, AStatusOfAnotherTypeIsAnInvalidAnswerOnEveryOperation) {
  for (const Json& status :
       {Json(1), Json(nullptr), Json::array({"success"}), Json{{"status", "success"}}}) {
    const Json body = {{"status", status}, {"data", Json::array()}};
    const std::string what = "status " + status.dump();
    backend().fault({{"route", "GET /health"}, {"body", body}});
    EXPECT_FALSE(bounded(what, [] { return MyAPI::healthCheck(); }).first.isSuccess()) << what;

    backend().fault({{"route", "GET /packages/full-list"}, {"body", body}});
    EXPECT_FALSE(bounded(what, [] { return MyAPI::getFullPackageList(); }).first.isSuccess())
        << what;

    backend().fault({{"route", "GET /services/active"}, {"body", body}});
    EXPECT_FALSE(bounded(what, [] { return MyAPI::getActiveServices(); }).first.isSuccess())
        << what;

    // The reply carries an access token, so a refresh that ignored the status and stored it would
    // be caught by the snapshot check in bounded.
    backend().fault({{"route", "POST /refresh-token"},
                     {"body", {{"status", status}, {"data", {{"access_token", "x"}}}}}});
    const auto refreshed = bounded(what, [] { return MyAPI::refreshToken(); }).first;
    EXPECT_FALSE((*refreshed).isSuccess()) << what;
  }
}

// The account operations read "status" too: a wrong type is the server's
// refusal, in its own words, never the JSON library's message.
TEST_F(HostileBackend, AccountOperationsTakeAStatusOfAnotherTypeAsARefusal) {
  // Each operation is wrapped to give a plain QString, so one table can hold them. A success
  // becomes an empty string and so fails the comparison below. The lambdas capture nothing: a
  // capture would live in the lambda object, not in the coroutine's frame.
  const struct {
    const char* route;
    std::function<async::Task<QString>()> call;
  } operations[] = {
      {"POST /sign-in",
       []() -> async::Task<QString> {
         const auto r =
             co_await MyAPI::signIn(MyAPI::beginAuthenticationAttempt(),
                                    QStringLiteral("a@example.com"), QStringLiteral("secret1"));
         co_return r.isSuccess() ? QString() : r.message.value_or(QString());
       }},
      {"POST /password-reset/request",
       []() -> async::Task<QString> {
         const auto r = co_await MyAPI::requestPasswordReset(QStringLiteral("a@example.com"));
         co_return r.isSuccess() ? QString() : r.message.value_or(QString());
       }},
      {"GET /account/info",
       []() -> async::Task<QString> {
         const auto r = co_await MyAPI::getAccountInfo();
         co_return r.isSuccess() ? QString() : r.message.value_or(QString());
       }},
      {"POST /logout",
       []() -> async::Task<QString> {
         // A refused logout has to keep the session too: bounded compares the tokens before and
         // after.
         const auto r = co_await MyAPI::logout();
         co_return r.isSuccess() ? QString() : r.message.value_or(QString());
       }},
  };
  for (const Json& status : {Json(1), Json(nullptr), Json::array({"success"})}) {
    for (const auto& op : operations) {
      const std::string what = std::string(op.route) + " with status " + status.dump();
      backend().fault({{"route", op.route},
                       {"body",
                        {{"status", status},
                         {"message", "refused here"},
                         {"data", {{"token", "t"}, {"client_id", "1"}}}}}});
      const auto [message, took] = bounded(what, op.call);
      EXPECT_EQ(message.toStdString(), "refused here") << what;
    }
  }
}

// A refusal's "message" is shown and logged as the failure's text: a
// megabyte of it is cut to a short prefix like any other body.
TEST_F(HostileBackend, AHugeRefusalMessageIsCutToAShortPrefix) {
  const std::string huge(1 << 20, 'm');
  // The text can arrive in two ways, and both need the cut: with a 200 whose body says error, and
  // with an HTTP error status. The password reset is run through both.
  const struct {
    const char* route;
    int status;
    std::function<async::Task<QString>()> call;
  } cases[] = {
      {"GET /packages/full-list", 200,
       []() -> async::Task<QString> {
         co_return (co_await MyAPI::getFullPackageList()).message.value_or(QString());
       }},
      {"POST /password-reset/request", 400,
       []() -> async::Task<QString> {
         co_return (co_await MyAPI::requestPasswordReset(QStringLiteral("a@example.com")))
             .message.value_or(QString());
       }},
      {"POST /password-reset/request", 200,
       []() -> async::Task<QString> {
         co_return (co_await MyAPI::requestPasswordReset(QStringLiteral("a@example.com")))
             .message.value_or(QString());
       }},
      {"POST /refresh-token", 200,
       []() -> async::Task<QString> {
         co_return (*co_await MyAPI::refreshToken()).message.value_or(QString());
       }},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.route) + " " + std::to_string(c.status);
    backend().fault({{"route", c.route},
                     {"mode", "status"},
                     {"status", c.status},
                     {"body", {{"status", "error"}, {"message", huge}}}});
    const auto [message, took] = bounded(what, c.call);
    // The text must begin with the server's own words, with nothing put before them. So the limit
    // below leaves room for just one more character, the ellipsis that marks a cut, where the
    // health check is allowed 100.
    EXPECT_TRUE(message.startsWith(QStringLiteral("mmmm")))
        << what << ": " << message.left(80).toStdString();
    EXPECT_LE(message.size(), http::kBodyPrefixChars + 1) << what;
  }
}

// A pattern that tries each dash as a new start and runs on to the end needs about 30,000 x 30,000
// / 2 = 450 million steps for one name. The values cover a run with a number after it, one with
// nothing after it and one with nothing before it.
TEST_F(HostileBackend, CityNamesOfThirtyThousandDashesReadAtOnce) {
  const std::string dashes(30'000, '-');
  const Json country = {
      {"id", "de"},
      {"flag", "DE"},
      {"names", Json::array({{{"lang", "en"}, {"name", "Germany"}}})},
      {"packages",
       Json::array({{{"id", "1"},
                     {"location", "Berlin" + dashes + "2"},
                     {"names", Json::array({{{"lang", "en"}, {"name", "Berlin" + dashes + "2"}}})}},
                    {{"id", "2"},
                     {"location", "Munich" + dashes},
                     {"names", Json::array({{{"lang", "en"}, {"name", dashes + "7"}}})}}})}};
  backend().fault({{"route", "GET /packages/full-list"},
                   {"body", {{"status", "success"}, {"data", Json::array({country})}}}});
  const auto [list, took] = bounded("dash names", [] { return MyAPI::getFullPackageList(); });
  ASSERT_TRUE(list.isSuccess()) << list.message->toStdString();
  ASSERT_EQ(list.data->size(), 1u);
  // The run of dashes and the number after it are dropped, and the id is in lower case: berlin for
  // the id, Berlin for the name.
  EXPECT_EQ((*list.data)[0].packages[0].cityId(), "berlin");
  EXPECT_EQ((*list.data)[0].packages[0].displayCityNames()[0].name, "Berlin");
  // Nothing stands before the dashes here, so the name comes out empty, but its entry is still in
  // the list.
  EXPECT_EQ((*list.data)[0].packages[1].displayCityNames()[0].name, "");
}

}  // namespace
}  // namespace tolvan::services
