// What reaches the diagnostics and the application error events: tokens in
// every written form are scrubbed before anything is kept.

#include <gtest/gtest.h>

#include "tests/app/services/support/recorded_events.h"
#include "app/services/client_diagnostics.h"
#include "app/services/connection_events.h"
#include "app/services/my_api.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/test_server.h"
#include "tests/app/services/support/test_tokens.h"

namespace tolvan::services {
namespace {

using async::waitFor;
using tolvan::testing::ServerReply;
using tolvan::testing::ServerRequest;
using tolvan::testing::TestPki;
using tolvan::testing::TestServer;

const QString kJwt = tolvan::testing::tokenFor("owner-1", 7);

TEST(DiagnosticsScrubber, TokensInEveryWrittenForm) {
  struct Case {
    QString text;
    QString scrubbed;
  };
  const std::vector<Case> cases = {
      {R"({"access_token":"opaque-1","ok":true})", R"({"access_token":"<redacted>","ok":true})"},
      {R"({"refresh_token": "r/1==", "n": 2})", R"({"refresh_token": "<redacted>", "n": 2})"},
      {R"({\"access_token\":\"opaque-2\"})", R"({\"access_token\":\"<redacted>\"})"},
      {"{'api_key': 'k-1'}", "{'api_key': '<redacted>'}"},
      {"Cookie: refresh_token=r-2; other=1", "Cookie: refresh_token=<redacted>; other=1"},
      {"password=hunter2&user=u", "password=<redacted>"},
      {"Authorization: Bearer " + kJwt, "Authorization: Bearer <redacted>"},
      {"expired token " + kJwt + " at 10:00", "expired token <jwt> at 10:00"},
      {R"({"access":")" + kJwt + R"("})", R"({"access":"<jwt>"})"},
      {"unexpected_response <html>captive portal</html>",
       "unexpected_response <html>captive portal</html>"},
      {"token expired", "token expired"},
      {"got:\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\nkqhkiG9w0B\n-----END PRIVATE "
       "KEY-----\nok",
       "got:\n-----BEGIN PRIVATE KEY-----<redacted>-----END PRIVATE KEY-----\nok"},
      {R"({"pem":"-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n-----END EC PRIVATE KEY-----"})",
       R"({"pem":"-----BEGIN EC PRIVATE KEY-----<redacted>-----END EC PRIVATE KEY-----"})"},
      {"cut -----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA",
       "cut -----BEGIN RSA PRIVATE KEY-----<redacted>-----END RSA PRIVATE KEY-----"},
      {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ClientDiagnostics::text(c.text), c.scrubbed) << c.text.toStdString();
}

TEST(DiagnosticsScrubber, ApplicationErrorEventsAreScrubbed) {
  std::vector<nlohmann::ordered_json> recorded;
  app::ConnectionEvents::resetForTesting();
  app::ConnectionEvents::record = [&recorded](std::string, nlohmann::ordered_json props,
                                              app::ConnectionEvents::Queue,
                                              std::optional<QString>) -> async::Task<> {
    recorded.push_back(std::move(props));
    co_return;
  };
  waitFor(app::ConnectionEvents::instance().appError(R"(boot {"access_token":")" + kJwt + R"("})",
                                                     QStringLiteral("startup_boot")));
  app::ConnectionEvents::record = nullptr;
  ASSERT_EQ(recorded.size(), 1u);
  const QString text = QString::fromStdString(recorded[0]["error"].get<std::string>());
  EXPECT_FALSE(text.contains(kJwt)) << text.toStdString();
  EXPECT_TRUE(text.startsWith("boot ")) << text.toStdString();
  app::ConnectionEvents::resetForTesting();
}

TEST(DiagnosticsScrubber, TokensInAnUnexpectedHealthAnswerStayOutOfTheEvent) {
  TestPki::instance().trustInDefaultConfiguration();
  TestServer server;
  server.handler = [](const ServerRequest&) {
    return ServerReply::json(200, {{"status", "ok"},
                                   {"data", {{"access_token", kJwt.toStdString()}}},
                                   {"message", "refresh_token=opaque-3"}});
  };
  tolvan::testing::ApiBaseOverride api({server.base() + "/api"});
  ClientDiagnostics::clearForTesting();
  ::tolvan::testing::clearRecordedEvents();
  const auto failed = waitFor(MyAPI::healthCheck());
  EXPECT_FALSE(failed.isSuccess());
  ASSERT_FALSE(::tolvan::testing::recordedEvents().empty());
  const auto& event = ::tolvan::testing::recordedEvents().back();
  EXPECT_EQ(event.name, "app_error");
  const QString error = QString::fromStdString(event.fields["error"].get<std::string>());
  EXPECT_TRUE(error.startsWith("unexpected_response ")) << error.toStdString();
  EXPECT_FALSE(error.contains(kJwt)) << error.toStdString();
  EXPECT_FALSE(error.contains("opaque-3")) << error.toStdString();
}

}  // namespace
}  // namespace tolvan::services
