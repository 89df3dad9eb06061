// The company API against the testbed backend program, and the activity
// notice the connect road asks before a company service connects.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QUuid>

#include "app/services/api_deployment.h"
#include "app/services/api_endpoint.h"
#include "app/services/corporate_activity_notice.h"
#include "app/services/my_api.h"
#include "app/utils/app_errors.h"
#include "platform/async/wait.h"
#include "testbed/backend/backend.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::services {
namespace {

using async::waitFor;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;
using Json = nlohmann::ordered_json;

// The policy's path in the company API, and where the backend hears it.
const char* const kPolicy = "/me/services/204/policy";
// The log holds full paths, so this is kPolicy behind the company API's prefix. The two must
// change together, or the log checks would look for a path that is never requested.
const char* const kPolicyHeard = "/business/v1/me/services/204/policy";
// Faults are planted by route pattern, with {id} in place of the service id.
const char* const kPolicyRoute = "GET /business/v1/me/services/{id}/policy";

// Runs company requests against one backend shared by the suite, while the client side is rebuilt
// for each test. A test starts signed out and signs in itself when it needs a token. The log shows
// what was sent, which matters as much here as the answer.
class CompanyApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The home account holds a company service (204 of "org-7").
    TestbedBackend::Options options;
    options.account = testbed::Backend::homeAccount(std::time(nullptr));
    backend_ = new TestbedBackend(options);
  }
  // Clears the pointer as well, so that nothing static still refers to the deleted backend.
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  // Builds a new client state with its sessions in this test's own directory. Log and faults
  // belong to the shared backend: a fault left unused would answer a request of the next test.
  void SetUp() override {
    api.emplace(QStringList{backend_->base()}, ApiBaseOverride::memorySessions(dir.path()));
    backend_->clearLog();
    backend_->clearFaults();
  }
  void TearDown() override { api.reset(); }

  // Returns copies in order of arrival, so index 0 is the first try and index 1 its repeat.
  std::vector<Json> logged(const std::string& path) {
    std::vector<Json> out;
    for (const auto& e : backend_->log())
      if (e["path"] == path) out.push_back(e);
    return out;
  }
  // The text of the error the request fails with; empty when it answered.
  static std::string failureOf(const QString& path, const QString& method = "GET") {
    try {
      waitFor(MyAPI::businessRequest(path, method));
    } catch (const app::FormatException& e) {
      return e.what();
    } catch (const http::HttpError& e) {
      return "http " + std::to_string(e.response() ? e.response()->statusCode : 0);
    }
    return {};
  }

  // Declared before the override that stores its sessions there, so the directory is destroyed
  // after it.
  QTemporaryDir dir;
  std::optional<ApiBaseOverride> api;
  static inline TestbedBackend* backend_ = nullptr;
};

TEST_F(CompanyApi, APolicyComesWithTheTokenAndA404PassesAsItIs) {
  // Must run before the sign-in: the client has to refuse by itself, and the empty log below shows
  // that it did.
  EXPECT_EQ(failureOf(kPolicy), "Sign in required");
  EXPECT_TRUE(logged(kPolicyHeard).empty()) << "nothing is sent without a token";

  ApiBaseOverride::signIn(backend_->session());
  const http::Json policy = waitFor(MyAPI::businessRequest(kPolicy));
  EXPECT_EQ(policy["organization_id"], "org-7");
  EXPECT_EQ(policy["config"]["entry_service_id"], "204");
  const auto sent = logged(kPolicyHeard);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer " + MyAPI::accessToken->toStdString());
  EXPECT_FALSE(sent[0]["headers"].contains("idempotency-key")) << "a read needs no key";

  // A personal service has no company policy: the caller tells "unsupported" by the 404.
  EXPECT_EQ(failureOf("/me/services/201/policy"), "http 404");
}

TEST_F(CompanyApi, EachFailureAnswerBecomesTheTextTheConnectShows) {
  ApiBaseOverride::signIn(backend_->session());
  // A text in "detail" is shown to the user. HTML, or a detail that isn't text such as 17, gives
  // the general message, and a list where an object is due gives another. The 408 keeps its status
  // although it has a readable detail.
  struct Case {
    Json fault;
    std::string failure;  // empty: an empty map
  };
  const Case cases[] = {
      {{{"status", 500}, {"body", {{"detail", "policy store down"}}}}, "policy store down"},
      {{{"status", 502}, {"text", "<html>bad gateway</html>"}},
       "Corporate API is not available on this server"},
      {{{"status", 500}, {"body", {{"detail", 17}}}},
       "Corporate API is not available on this server"},
      {{{"status", 200}, {"body", Json::array({1, 2})}}, "Business API unavailable"},
      // A time-out is a failure, never an empty answer.
      {{{"status", 408}, {"body", {{"detail", "slow"}}}}, "http 408"},
      {{{"status", 204}, {"text", ""}}, ""},
  };
  for (const Case& c : cases) {
    // The table is constant and its faults name no route, so the route is added to a copy.
    Json fault = c.fault;
    fault["route"] = kPolicyRoute;
    backend_->fault(fault);
    // An empty text from failureOf would prove just that nothing was thrown, so here the answer
    // itself is checked to be empty.
    if (c.failure.empty()) {
      EXPECT_TRUE(waitFor(MyAPI::businessRequest(kPolicy)).empty()) << c.fault.dump();
    } else {
      EXPECT_EQ(failureOf(kPolicy), c.failure) << c.fault.dump();
    }
  }
}

TEST_F(CompanyApi, A401RefreshesOnceAndRepeats) {
  ApiBaseOverride::signIn(backend_->session());
  // Copied before the refresh replaces it, to show that the repeat uses a different token.
  const QString before = *MyAPI::accessToken;
  // One fault, one refused request: the repeat reaches the real policy.
  backend_->fault({{"route", kPolicyRoute}, {"status", 401}, {"body", {{"detail", "expired"}}}});
  const http::Json policy = waitFor(MyAPI::businessRequest(kPolicy));
  EXPECT_EQ(policy["organization_id"], "org-7");
  const auto sent = logged(kPolicyHeard);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(logged("/refresh-token").size(), 1u);
  EXPECT_NE(sent[1]["headers"]["authorization"], "Bearer " + before.toStdString())
      << "the repeat carries the refreshed token";

  // Refused again after the refresh: a failure, and no third try.
  backend_->clearLog();
  // Two faults, one for the first try and one for the repeat. A third try would find none left,
  // succeed and fail both checks below.
  for (int i = 0; i < 2; ++i) backend_->fault({{"route", kPolicyRoute}, {"status", 401}});
  EXPECT_EQ(failureOf(kPolicy), "Corporate API is not available on this server");
  EXPECT_EQ(logged(kPolicyHeard).size(), 2u);
}

TEST_F(CompanyApi, AChangeCarriesAnIdempotencyKey) {
  ApiBaseOverride::signIn(backend_->session());
  // The request has no body, so the backend refuses it. It was still sent, and its headers are all
  // this test needs.
  EXPECT_EQ(failureOf("/me/requests", "POST"), "Subject and text are required");
  const auto sent = logged("/business/v1/me/requests");
  ASSERT_EQ(sent.size(), 1u);
  const std::string key = sent[0]["headers"].value("idempotency-key", "");
  // Must be a random UUID; a text that doesn't parse becomes a null UUID and fails the comparison.
  EXPECT_TRUE(QUuid::fromString(QString::fromStdString(key)).version() == QUuid::Random) << key;
}

TEST_F(CompanyApi, AResendKeepsItsKeyAndIdsStayOneSegment) {
  ApiBaseOverride::signIn(backend_->session());
  backend_->fault({{"route", "POST /business/v1/me/requests"}, {"status", 401}});
  // The outcome doesn't matter here, just the two requests it leaves in the log.
  failureOf("/me/requests", "POST");
  const auto sent = logged("/business/v1/me/requests");
  ASSERT_EQ(sent.size(), 2u) << "one refresh and one resend";
  // With the same key on both, the server can tell the resend from a second change.
  EXPECT_EQ(sent[0]["headers"]["idempotency-key"], sent[1]["headers"]["idempotency-key"]);

  // Ids that would move the request elsewhere arrive encoded as one segment, or not at all.
  const struct {
    QString id;
    std::string heard;  // empty: nothing is sent
  } ids[] = {
      {"1/../2", "/business/v1/me/services/1%2F..%2F2/policy"},
      {"7?x=1", "/business/v1/me/services/7%3Fx%3D1/policy"},
      {"%2e%2e", "/business/v1/me/services/%252e%252e/policy"},
      {"..", ""},
      {"", ""},
  };
  for (const auto& c : ids) {
    backend_->clearLog();
    std::string failure;
    try {
      // The path is built inside the try block, so a refused id is caught like a failed request.
      waitFor(MyAPI::businessRequest(MyAPI::businessPath("/me/services/", c.id, "/policy")));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    std::vector<std::string> heard;
    // Keeps company paths alone, so other traffic such as a token refresh isn't counted. The
    // comparison below then demands exactly one request.
    for (const auto& e : backend_->log())
      if (e["path"].get<std::string>().rfind("/business/", 0) == 0) heard.push_back(e["path"]);
    if (c.heard.empty()) {
      EXPECT_EQ(failure, "Invalid id") << c.id.toStdString();
      EXPECT_TRUE(heard.empty()) << c.id.toStdString();
    } else {
      EXPECT_EQ(heard, std::vector<std::string>{c.heard}) << c.id.toStdString();
    }
  }
}

TEST_F(CompanyApi, AFailureWithoutAnAnswerStaysATransportError) {
  ApiBaseOverride::signIn(backend_->session());
  // Points the client at a loopback port where the connection is expected to fail, so there is an
  // error but no answer.
  services::ApiDeployment::current().baseOverride = QStringList{"https://127.0.0.1:9"};
  services::ApiEndpoint::resetForTesting();
  std::optional<http::ErrorKind> kind;
  try {
    waitFor(MyAPI::businessRequest(kPolicy));
  } catch (const http::HttpError& e) {
    kind = e.kind();
    // Without a response there is no status, so callers must check for one before reading it.
    EXPECT_FALSE(e.response());
  } catch (const std::exception& e) {
    // Ending up here would mean that the network error had been turned into one of the message
    // texts, and the caller could no longer tell the two apart.
    ADD_FAILURE() << "became " << e.what();
  }
  // Puts the backend's address back before the final check. The checks above don't end the test
  // early, so this is reached when one of them fails too.
  services::ApiDeployment::current().baseOverride = QStringList{backend_->base()};
  services::ApiEndpoint::resetForTesting();
  // The kind stays unset when nothing was thrown, and that fails here as well.
  EXPECT_EQ(kind, http::ErrorKind::connectionError);
}

// Tests when a company's activity notice has to be put to the user. Acceptances and the prompt are
// static, so they are cleared around each test.
class ActivityNotice : public ::testing::Test {
 protected:
  void SetUp() override { CorporateActivityNotice::resetForTesting(); }
  void TearDown() override {
    CorporateActivityNotice::resetForTesting();
    // The prompt captures the fixture through this, so it must not outlive the test.
    CorporateActivityNotice::prompt = nullptr;
  }
  static models::ActiveService company(std::string id = "204") {
    models::ActiveServiceFields s;
    s.id = std::move(id);
    s.access = "corporate";
    s.corporateOrganizationId = "org-7";
    s.corporateCompanyName = "Acme Works";
    return models::ActiveService(std::move(s));
  }
  // Switches the audit on in the given settings. An empty argument works too: it arrives as null,
  // and setting a member turns it into an object.
  static nlohmann::json audited(nlohmann::json audit) {
    audit["enabled"] = true;
    return {{"activity_audit", audit}};
  }
  // Answers `answer` and records what it was asked.
  void answerWith(bool answer) {
    // A coroutine lambda reads its captures from the closure and not from its own frame, so the
    // closure must live as long as a running prompt. Storing it in the static member sees to that.
    CorporateActivityNotice::prompt = [this, answer](QString name, int days) -> async::Task<bool> {
      asked.emplace_back(name, days);
      co_return answer;
    };
  }
  std::vector<std::pair<QString, int>> asked;
};

TEST_F(ActivityNotice, AsksOncePerRevisionCompanyAndVersion) {
  answerWith(true);
  EXPECT_TRUE(waitFor(CorporateActivityNotice::ensure(
      company(), audited({{"notice_version", 2}, {"retention_days", 30}}), 5)));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_pair(QString("Acme Works"), 30));
  // The acceptance is looked up by service id and account revision and returns the accepted notice
  // version.
  EXPECT_EQ(CorporateActivityNotice::acceptedVersion("204", 5), 2);

  // Another service of the same company and version: no second question.
  EXPECT_TRUE(waitFor(
      CorporateActivityNotice::ensure(company("206"), audited({{"notice_version", 2}}), 5)));
  EXPECT_EQ(asked.size(), 1u);
  // Recorded for this service too, although the user wasn't asked about it.
  EXPECT_EQ(CorporateActivityNotice::acceptedVersion("206", 5), 2);
  // A new version, or a new account revision, asks again; the policy version stands in.
  EXPECT_TRUE(
      waitFor(CorporateActivityNotice::ensure(company(), audited({{"policy_version", 3}}), 5)));
  EXPECT_TRUE(
      waitFor(CorporateActivityNotice::ensure(company(), audited({{"notice_version", 2}}), 6)));
  // One question for version 2, one for version 3 and one for version 2 under revision 6; service
  // 206 added none.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[1].second, 7) << "seven days without a retention";
}

TEST_F(ActivityNotice, RefusalsAndWhatNeedsNoQuestion) {
  answerWith(false);
  EXPECT_FALSE(
      waitFor(CorporateActivityNotice::ensure(company(), audited({{"notice_version", 1}}), 1)));
  // A refusal stores nothing, and 0 stands for "not accepted".
  EXPECT_EQ(CorporateActivityNotice::acceptedVersion("204", 1), 0);
  EXPECT_EQ(asked.size(), 1u);

  // No version above 0: refused without a question.
  EXPECT_FALSE(waitFor(CorporateActivityNotice::ensure(company(), audited({}), 1)));
  EXPECT_FALSE(
      waitFor(CorporateActivityNotice::ensure(company(), audited({{"notice_version", 0}}), 1)));
  EXPECT_EQ(asked.size(), 1u);
  // A version given as text is a malformed policy and throws, instead of being treated like a
  // missing one.
  EXPECT_THROW(
      waitFor(CorporateActivityNotice::ensure(company(), audited({{"notice_version", "2"}}), 1)),
      std::runtime_error);

  // Nothing to acknowledge: go on, and forget an earlier acceptance of the service.
  answerWith(true);
  ASSERT_TRUE(
      waitFor(CorporateActivityNotice::ensure(company(), audited({{"notice_version", 4}}), 1)));
  // Confirms that an acceptance is stored, so the later 0 proves it was forgotten.
  ASSERT_EQ(CorporateActivityNotice::acceptedVersion("204", 1), 4);
  models::ActiveServiceFields fields;
  fields.id = "101";
  const models::ActiveService personal(fields);
  // No audit at all, an "enabled" that is text and not true, and a notice already acknowledged
  // elsewhere: none of them calls for a question.
  const nlohmann::json none[] = {
      nlohmann::json::object(),
      {{"activity_audit", {{"enabled", "true"}, {"notice_version", 4}}}},
      audited({{"notice_acknowledged", true}, {"notice_version", 4}}),
  };
  for (const auto& policy : none)
    EXPECT_TRUE(waitFor(CorporateActivityNotice::ensure(company(), policy, 1))) << policy.dump();
  EXPECT_EQ(CorporateActivityNotice::acceptedVersion("204", 1), 0);
  EXPECT_TRUE(
      waitFor(CorporateActivityNotice::ensure(personal, audited({{"notice_version", 4}}), 1)));
  // One question was refused and one accepted. The policies without a notice and the personal
  // service added nothing, although the latter came with an enabled audit.
  EXPECT_EQ(asked.size(), 2u);

  // Nobody to ask: nothing can be acknowledged.
  CorporateActivityNotice::prompt = nullptr;
  // Version 9 hasn't been accepted, so it needs a question. Without a prompt the answer is no,
  // which keeps the service from connecting unacknowledged.
  EXPECT_FALSE(
      waitFor(CorporateActivityNotice::ensure(company(), audited({{"notice_version", 9}}), 1)));
}

}  // namespace
}  // namespace tolvan::services
