// The assistant's parameter readers, its records and failures, and its
// request function against the testbed backend.

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTcpServer>
#include <QTimer>
#include <QTemporaryDir>

#include "app/services/my_api.h"
#include "app/services/qel_action_params.h"
#include "app/services/qel_protocol.h"
#include "app/utils/app_errors.h"
#include "platform/async/wait.h"
#include "tests/app/features/assistant/qel_backend_fixture.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using models::Json;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::TestbedBackend;
using vpn::VPNProtocolType;

// Surrounding blanks and letter case do not matter for the backend name, and mixed-case value
// names such as trustTunnel resolve as well. Blank or unknown text and values that are not strings
// give no type; none of them throws.
TEST(QelParameters, ProtocolNamesResolveByBackendNameThenValueName) {
  const struct {
    Json value;
    std::optional<VPNProtocolType> type;
  } cases[] = {
      {" wireguard ", VPNProtocolType::wireguard},
      {"TOLVAN-ORVIX", VPNProtocolType::tolvanOrvix},  // the lookup lower-cases
      {"vless-xhttp", VPNProtocolType::vlessXhttp},
      {"trustTunnel", VPNProtocolType::trustTunnel},  // value name only
      {"ikev2Ipsec", VPNProtocolType::ikev2Ipsec},
      {"outlinevpn", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {3, std::nullopt},
      {Json::object({{"protocol", "wireguard"}}), std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qelProtocolParameter(c.value), c.type) << c.value.dump();
}

TEST(QelParameters, PaymentMethodsAndAddresses) {
  // Methods match exactly, unlike protocol names: one capital letter or a leading blank is enough
  // to be refused.
  EXPECT_EQ(qelPaymentMethod("payssion_sbp_ru"), "payssion_sbp_ru");
  EXPECT_EQ(qelPaymentMethod("stripe_card"), "stripe_card");
  EXPECT_EQ(qelPaymentMethod("PayPal"), std::nullopt);
  EXPECT_EQ(qelPaymentMethod(" paypal"), std::nullopt);
  EXPECT_EQ(qelPaymentMethod("stripe_bank"), std::nullopt);
  EXPECT_EQ(qelPaymentMethod(7), std::nullopt);

  EXPECT_EQ(qelPaymentUri("https://pay.example/i/42?x=1"),
            QUrl(QStringLiteral("https://pay.example/i/42?x=1")));
  for (const char* refused : {"http://pay.example/i/42", "javascript:alert(1)",
                              "https://user:pw@pay.example/i", "https://user@pay.example/",
                              "https:///path", "file:///etc/passwd", "not a url at all", ""})
    EXPECT_EQ(qelPaymentUri(refused), std::nullopt) << refused;
  EXPECT_EQ(qelPaymentUri(Json::array()), std::nullopt);
}

TEST(QelParameters, ReportsLoseTheirAddressLines) {
  // A line beginning with "exit: " or "api: " goes together with its line break, so four lines
  // become two with no gap between them.
  EXPECT_EQ(qelConnectionReport("vpn: up\nexit: 203.0.113.9\napi: 198.51.100.2\ndns: ok"),
            "vpn: up\ndns: ok");
  // When every line goes, the result is an empty string without a stray line break.
  EXPECT_EQ(qelConnectionReport("exit: 1.2.3.4\napi: 5.6.7.8"), "");
  // Only a line's start counts; empty lines stay.
  EXPECT_EQ(qelConnectionReport("note exit: kept\n\n api: kept"), "note exit: kept\n\n api: kept");
}

// Starts from an action that parses and lays `fields` over it, so each case names only what
// differs. A null value removes the key: action({{"title", nullptr}}) has no title at all. Only
// "result" can be set to a real null.
Json action(Json fields = Json::object()) {
  Json a{{"id", "a1"},
         {"kind", "order_create"},
         {"title", "Buy"},
         {"description", "One month"},
         {"status", "pending"},
         {"requires_confirmation", true},
         {"parameters", Json::object()},
         {"expires_at", "2099-01-01T00:00:00Z"}};
  for (auto& [k, v] : fields.items()) {
    if (v.is_null() && k != "result")
      a.erase(k);
    else
      a[k] = v;
  }
  return a;
}

// Keeps format errors, returned by their message, apart from other exceptions, returned as
// "other". An empty string means the action parsed. The difference matters because a message drops
// an action with a format error but fails as a whole on the other kind.
std::string parseFailure(const Json& json) {
  try {
    QelAction::fromJson(json);
  } catch (const FormatException& e) {
    return e.what();
  } catch (const std::exception&) {
    return "other";
  }
  return {};
}

TEST(QelRecords, ActionsAreCheckedByKindStatusAndParameters) {
  // Missing or wrongly typed fields mostly give "Invalid Qel response", while well-formed values
  // that are not accepted give "Unsupported Qel action". A requires_confirmation that is no
  // boolean counts as unsupported too. Whether confirmation may be false depends on the kind:
  // app_vpn_connect parses without it, service_reinstall does not. Screens and protocols are
  // checked by value, so "location_split" passes and "settings" fails.
  const struct {
    Json fields;
    std::string failure;  // empty: parsed
  } cases[] = {
      {Json::object(), ""},
      {{{"kind", "service_reinstall"}, {"requires_confirmation", false}}, "Unsupported Qel action"},
      {{{"kind", "app_vpn_connect"}, {"requires_confirmation", false}}, ""},
      {{{"kind", "app_open_screen"}, {"parameters", {{"screen", "settings"}}}},
       "Unsupported Qel action"},
      {{{"kind", "app_open_screen"}, {"parameters", {{"screen", "location_split"}}}}, ""},
      {{{"kind", "app_set_protocol"}, {"parameters", {{"protocol", "carrier-pigeon"}}}},
       "Unsupported Qel action"},
      {{{"kind", "app_set_protocol"}, {"parameters", {{"protocol", "wireguard"}}}}, ""},
      {{{"kind", "order_delete"}}, "Unsupported Qel action"},
      {{{"status", "waiting"}}, "Unsupported Qel action"},
      {{{"requires_confirmation", "yes"}}, "Unsupported Qel action"},
      {{{"kind", 5}}, "Invalid Qel response"},
      {{{"status", nullptr}}, "Invalid Qel response"},
      {{{"title", nullptr}}, "Invalid Qel response"},
      {{{"id", 9}}, "Invalid Qel response"},
      {{{"expires_at", "next week"}}, "Invalid Qel expiry"},
      {{{"result", Json::array()}}, "Invalid Qel response"},
      // Not a format error: the whole message fails.
      {{{"parameters", nullptr}}, "other"},
      {{{"parameters", Json::array()}}, "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFailure(action(c.fields)), c.failure) << c.fields.dump();

  const QelAction parsed = QelAction::fromJson(
      action({{"result", {{"payment_url", "https://pay.example/1"}}}, {"parameters", {{"n", 1}}}}));
  EXPECT_EQ(parsed.result["payment_url"], "https://pay.example/1");
  EXPECT_EQ(parsed.parameters["n"], 1);
  // A missing result reads as an empty one, so callers can look into it without a check of their
  // own.
  EXPECT_TRUE(QelAction::fromJson(action()).result.empty());
}

TEST(QelRecords, PendingNeedsAFutureExpiry) {
  const QDateTime now = QDateTime::currentDateTimeUtc();
  // The times are in UTC, so the text ends in Z and reads back as the same instant whatever the
  // machine's time zone.
  auto at = [](const QDateTime& t) { return t.toString(Qt::ISODateWithMs).toStdString(); };
  // A minute ahead leaves room for a slow run; one second back has certainly passed.
  EXPECT_TRUE(QelAction::fromJson(action({{"expires_at", at(now.addSecs(60))}})).isPending());
  EXPECT_FALSE(QelAction::fromJson(action({{"expires_at", at(now.addSecs(-1))}})).isPending());
  // The expiry here is the default in 2099, so the status alone makes the answer false.
  EXPECT_FALSE(QelAction::fromJson(action({{"status", "processing"}})).isPending());
}

TEST(QelRecords, AMessageDropsOnlyItsBadActions) {
  // One good action beside three bad ones: a kind that needs confirmation but has none, a string
  // and a number. Only "ok" may remain, and the message itself still parses.
  Json message{{"id", "m1"},
               {"role", "assistant"},
               {"text", "Here"},
               {"actions",
                {action({{"id", "ok"}}),
                 action({{"id", "bad"}, {"kind", "service_reinstall"},
                         {"requires_confirmation", false}}),
                 "not an action", 4}}};
  const QelMessage parsed = QelMessage::fromJson(message);
  ASSERT_EQ(parsed.actions.size(), 1u);
  EXPECT_EQ(parsed.actions[0].id, "ok");

  // Sorts exceptions as parseFailure does, but for a whole message.
  auto failure = [](Json m) -> std::string {
    try {
      QelMessage::fromJson(m);
    } catch (const FormatException& e) {
      return e.what();
    } catch (const std::exception&) {
      return "other";
    }
    return {};
  };
  Json system = message;
  system["role"] = "system";
  EXPECT_EQ(failure(system), "Invalid Qel role");
  Json noText = message;
  noText.erase("text");
  EXPECT_EQ(failure(noText), "Invalid Qel response");
  Json noRole = message;
  noRole.erase("role");
  EXPECT_EQ(failure(noRole), "Invalid Qel response");
  // Actions that are present but not a list fail the message, whereas a message without the key,
  // tried last, simply has none.
  Json oddActions = message;
  oddActions["actions"] = "none";
  EXPECT_EQ(failure(oddActions), "Invalid Qel response");
  // The exception to dropping bad actions: missing parameters raise something other than a format
  // error, which passes through and takes the whole message with it.
  Json noParameters = message;
  noParameters["actions"][0].erase("parameters");
  EXPECT_EQ(failure(noParameters), "other");
  Json noActions = message;
  noActions.erase("actions");
  EXPECT_TRUE(QelMessage::fromJson(noActions).actions.empty());
}

TEST(QelRecords, FailuresNameTheirKeys) {
  // The error code counts only with status 400, and only when it is a known one: the same
  // "invalid_request" under 401 still asks for a sign-in. Bodies that are no object, and codes
  // that are no string, fall back to the general key instead of throwing. Only the recognised 400
  // says that nothing was executed.
  const struct {
    std::optional<int> status;
    Json body;
    std::string key;
    bool rejected;
  } cases[] = {
      {400, {{"error_code", "invalid_request"}}, "qel_invalid_request", true},
      {400, {{"error_code", "bad_locale"}}, "qel_unavailable", false},
      {400, Json("invalid_request"), "qel_unavailable", false},
      {401, {{"error_code", "invalid_request"}}, "qel_sign_in", false},
      {409, Json(), "qel_check_status", false},
      {500, {{"error_code", 3}}, "qel_unavailable", false},
      {std::nullopt, Json(), "qel_unavailable", false},
  };
  for (const auto& c : cases) {
    const auto failure = QelRequestFailure::fromResponse(c.status, c.body);
    EXPECT_EQ(failure.messageKey(), c.key) << c.body.dump();
    EXPECT_EQ(failure.rejectedBeforeExecution(), c.rejected) << c.body.dump();
    EXPECT_FALSE(failure.connectionFailed);
  }
  // A lost connection has no status and shows the general key, so connectionFailed is what tells
  // it from other failures.
  const auto& lost = QelRequestFailure::connection();
  EXPECT_TRUE(lost.connectionFailed);
  EXPECT_FALSE(lost.statusCode);
  EXPECT_EQ(lost.messageKey(), "qel_unavailable");

  // Taking the exception by value with its own type keeps that type in the pointer, which
  // qelErrorKey needs to tell the kinds apart.
  auto keyOf = [](auto thrown) { return qelErrorKey(std::make_exception_ptr(thrown)); };
  EXPECT_EQ(keyOf(QelRequestFailure(401, std::nullopt, false)), "qel_sign_in");
  // A format error whose text is itself a message key passes that key on; any other text gives the
  // general key. The last case shows that the type decides, since a runtime_error with the same
  // text is not trusted as a key.
  EXPECT_EQ(keyOf(FormatException("qel_sign_in")), "qel_sign_in");
  EXPECT_EQ(keyOf(FormatException("Invalid Qel role")), "qel_unavailable");
  EXPECT_EQ(keyOf(std::runtime_error("qel_sign_in")), "qel_unavailable");
}

TEST(QelRecords, RequestIdsAreVersionFourInLowerCase) {
  // The third group must begin with 4 and the fourth with 8, 9, a or b, the version and variant
  // digits of a random UUID.
  const QRegularExpression form(
      QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
  // A set drops duplicates, so its final size of 200 means no id came twice.
  std::set<QString> seen;
  for (int i = 0; i < 200; ++i) {
    const QString id = qelRequestId();
    EXPECT_TRUE(form.match(id).hasMatch()) << id.toStdString();
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// The request function against the testbed backend's assistant area.
class QelRequest : public QelBackendTest {
 protected:
  // Counts the logged requests with exactly this method and path. The log keeps the path without
  // its query, so "history?limit=50" is found as "/assistant/history".
  static size_t sent(const std::string& method, const std::string& path) {
    size_t n = 0;
    for (const auto& e : backend_->log())
      if (e["method"] == method && e["path"] == path) ++n;
    return n;
  }
  // What the request throws, as text: a failure's key and status, a format error's message.
  static std::string failureOf(QString path, QString method = QStringLiteral("GET"),
                               std::optional<Json> body = std::nullopt,
                               services::Guard isCurrent = {}) {
    try {
      waitFor(services::MyAPI::assistantRequest(path, method, body, nullptr, isCurrent));
    } catch (const QelRequestFailure& f) {
      // A failure without a status prints 0, and a lost connection adds a word at the end:
      // "failure 0 qel_unavailable connection". Other exceptions come back as their bare message,
      // so the "failure" prefix shows which type was thrown.
      return "failure " + std::to_string(f.statusCode.value_or(0)) + " " + f.messageKey() +
             (f.connectionFailed ? " connection" : "");
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }
};

TEST_F(QelRequest, SignedOutSendsNothing) {
  EXPECT_EQ(failureOf("history?limit=50"), "qel_sign_in");
  // The sign-in check comes before any traffic, so the log has no such request.
  EXPECT_EQ(sent("GET", "/assistant/history"), 0u);
}

TEST_F(QelRequest, AnswersGiveTheirDataAndFaultsTheirFailures) {
  ApiBaseOverride::signIn(backend_->session());
  // The request returns the inside of the answer's "data", not the envelope around it, so schema
  // and message are read directly.
  const Json posted =
      waitFor(services::MyAPI::assistantRequest("messages", "POST",
                                                Json{{"request_id", "r-1"}, {"message", "hi"}}));
  EXPECT_EQ(posted["schema"], 1);
  EXPECT_EQ(posted["message"]["text"], "You said: hi");

  const char* const route = "GET /assistant/history";
  // The first four answers arrive with status 200 but cannot be used: another schema, data that is
  // no object, an envelope that reports an error, and a page that is not JSON. They throw a plain
  // "qel_unavailable" without a status. The last three are real HTTP failures and keep theirs.
  const struct {
    Json fault;
    std::string failure;
  } cases[] = {
      {{{"status", 200}, {"body", {{"status", "success"}, {"data", {{"schema", 2}}}}}},
       "qel_unavailable"},
      {{{"status", 200}, {"body", {{"status", "success"}, {"data", Json::array()}}}},
       "qel_unavailable"},
      {{{"status", 200}, {"body", {{"status", "error"}, {"data", {{"schema", 1}}}}}},
       "qel_unavailable"},
      {{{"status", 200}, {"text", "<html>maintenance</html>"}}, "qel_unavailable"},
      {{{"status", 400}, {"body", {{"status", "error"}, {"error_code", "invalid_request"}}}},
       "failure 400 qel_invalid_request"},
      {{{"status", 409}, {"body", {{"status", "error"}}}}, "failure 409 qel_check_status"},
      {{{"status", 503}, {"text", "down"}}, "failure 503 qel_unavailable"},
  };
  for (const auto& c : cases) {
    // The table is const, so the route shared by all cases is added to a copy.
    Json fault = c.fault;
    fault["route"] = route;
    backend_->fault(fault);
    EXPECT_EQ(failureOf("history?limit=50"), c.failure) << c.fault.dump();
  }
}

TEST_F(QelRequest, A401IsNotRefreshed) {
  ApiBaseOverride::signIn(backend_->session());
  backend_->fault({{"route", "GET /assistant/history"},
                   {"status", 401},
                   {"body", {{"status", "error"}, {"message", "unauthorized"}}}});
  EXPECT_EQ(failureOf("history?limit=50"), "failure 401 qel_sign_in");
  // Neither a token refresh nor a second attempt follows: the log holds one history request, and
  // the 401 goes straight to the caller.
  EXPECT_EQ(sent("POST", "/refresh-token"), 0u);
  EXPECT_EQ(sent("GET", "/assistant/history"), 1u);
}

TEST_F(QelRequest, ARefusedConnectionIsAConnectionFailure) {
  // Listening lets the system pick a free port, and closing gives it up again, so the address
  // below has nobody to answer on it.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  const quint16 port = probe.serverPort();
  probe.close();
  // emplace() builds its arguments before it replaces the old value. The reset makes sure the old
  // override is gone before memorySessions() runs for the new one.
  api.reset();
  api.emplace(QStringList{QStringLiteral("https://127.0.0.1:%1").arg(port)},
              ApiBaseOverride::memorySessions(dir.path()));
  // Signing in again follows the new override. A signed-out request would stop at "qel_sign_in"
  // and never try the connection.
  ApiBaseOverride::signIn(backend_->session());
  EXPECT_EQ(failureOf("history?limit=50"), "failure 0 qel_unavailable connection");
}

TEST_F(QelRequest, AStaleAnswerIsNeverDelivered) {
  ApiBaseOverride::signIn(backend_->session());
  backend_->fault({{"route", "GET /assistant/history"}, {"mode", "stall"}, {"delay_ms", 1500}});
  // The guard and the timer both hold this flag by reference, which works because failureOf() does
  // not return before the request has ended.
  bool wanted = true;
  // The caller gives up once the request is on its way, long before the stalled answer.
  QTimer::singleShot(0, [&wanted] { wanted = false; });
  // The guard is true when the request starts and false by the time the answer comes, so the
  // answer is replaced by this error. It is a bare message and not a failure with a status.
  EXPECT_EQ(failureOf("history?limit=50", "GET", std::nullopt, [&wanted] { return wanted; }),
            "Account request superseded");
}

}  // namespace
}  // namespace tolvan::app
