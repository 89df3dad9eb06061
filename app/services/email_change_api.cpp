/*
 * Sends the steps of an e-mail change through an injected call and turns each answer into a typed
 * result. An answer first has to pass the success check, then its data goes to a record reader;
 * what fails either step usually becomes a failure built from the HTTP status and body. The
 * readers are lenient about optional members, which fall back to defaults, and strict about the
 * challenge id, without which no challenge exists. Confirming also hands the returned tokens to an
 * injected adopter, whose outcome travels inside the successful result.
 */
#include "app/services/email_change_api.h"

#include <cmath>
#include <set>

#include "app/services/my_api.h"

namespace tolvan::services {

namespace {

// Treats a JSON null like an absent member, so every reader built on this falls back in both
// cases. The pointer refers into the given object and is valid only while that object lives.
const EmailJson* ecMember(const EmailJson& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// A value that is not a string is returned as its JSON text, so a number 12 reads as "12"; only a
// missing or null member gives the fallback.
QString ecTextOr(const EmailJson& object, const char* key, QString fallback) {
  const EmailJson* v = ecMember(object, key);
  if (!v) return fallback;
  return QString::fromStdString(v->is_string() ? v->get<std::string>() : v->dump());
}

bool ecIsTrue(const EmailJson& object, const char* key) {
  const EmailJson* v = ecMember(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

long long ecIntOr(const EmailJson& object, const char* key, long long fallback) {
  return emailChangeInt(ecMember(object, key)).value_or(fallback);
}

// The error codes that may pass through to callers unchanged. A code the server adds has to be
// listed here too, or fromResponse replaces it with a general one.
const std::set<QString>& ecServerCodes() {
  static const std::set<QString> codes = {"invalid_email",
                                          "same_email",
                                          "password_required",
                                          "invalid_password",
                                          "provider_reauth_required",
                                          "session_confirmation_required",
                                          "email_change_rate_limited",
                                          "account_unavailable",
                                          "email_change_unavailable",
                                          "invalid_code",
                                          "code_expired",
                                          "email_unavailable"};
  return codes;
}

// The "data" object of a successful answer.
std::optional<EmailJson> ecSuccessData(const EmailChangeCallAnswer& answer) {
  // Success needs two agreeing signals: a 2xx status, and a body whose own "status" is "success"
  // with an object under "data". A 200 that carries an error body is therefore handled as a
  // failure.
  if (!answer.status || *answer.status < 200 || *answer.status > 299 || !answer.body ||
      !answer.body->is_object())
    return std::nullopt;
  const EmailJson& b = *answer.body;
  const EmailJson* status = ecMember(b, "status");
  const EmailJson* data = ecMember(b, "data");
  if (!status || !status->is_string() || status->get<std::string>() != "success" || !data ||
      !data->is_object())
    return std::nullopt;
  return *data;
}

EmailChangeFailure ecFailureOf(const EmailChangeCallAnswer& answer) {
  // A missing body becomes an empty object, so the status alone still decides the failure code.
  return EmailChangeFailure::fromResponse(answer.status, answer.body.value_or(EmailJson::object()));
}

}  // namespace

std::optional<long long> emailChangeInt(const EmailJson* value) {
  if (!value) return std::nullopt;
  if (value->is_number_integer()) return value->get<long long>();
  if (value->is_number_float()) {
    const double d = value->get<double>();
    // Casting a double outside the range of long long is undefined behaviour, so NaN, infinities
    // and large values are dropped before the cast. The bound 9e18 lies just below the type's
    // maximum of about 9.22e18.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    // The cast cuts toward zero: 59.9 gives 59 and -1.5 gives -1.
    return static_cast<long long>(d);
  }
  if (value->is_string()) {
    bool ok = false;
    // The whole text must be an integer: "60" gives 60, but "60.5" or "60s" counts as missing
    // rather than being cut.
    const long long n = QString::fromStdString(value->get<std::string>()).toLongLong(&ok, 10);
    if (ok) return n;
  }
  return std::nullopt;
}

const char* emailChangeConfirmName(EmailChangeConfirm confirm) {
  return confirm == EmailChangeConfirm::provider ? "provider" : "password";
}

std::optional<EmailChangePending> EmailChangePending::fromJson(const EmailJson& value) {
  if (!value.is_object()) return std::nullopt;
  const EmailJson* id = ecMember(value, "challenge_id");
  // The id is what confirm and cancel send back, so a record without a non-empty string id is
  // useless and is rejected as a whole.
  if (!id || !id->is_string() || id->get<std::string>().empty()) return std::nullopt;
  EmailChangePending p;
  p.challengeId = QString::fromStdString(id->get<std::string>());
  p.newEmailMasked = ecTextOr(value, "new_email_masked", {});
  p.expiresIn = ecIntOr(value, "expires_in", 900);
  p.resendIn = ecIntOr(value, "resend_in", 0);
  return p;
}

std::optional<EmailChangeState> EmailChangeState::fromJson(const EmailJson& data) {
  if (!data.is_object()) return std::nullopt;
  EmailChangeState s;
  s.email = ecTextOr(data, "email", {});
  s.provider = ecTextOr(data, "provider", QStringLiteral("regular"));
  const EmailJson* confirm = ecMember(data, "confirm");
  // Anything but the exact text "provider", including a missing member, selects the password
  // confirmation.
  s.confirm = confirm && confirm->is_string() && confirm->get<std::string>() == "provider"
                  ? EmailChangeConfirm::provider
                  : EmailChangeConfirm::password;
  s.providerFresh = ecIsTrue(data, "provider_fresh");
  s.typoFix = ecIsTrue(data, "typo_fix");
  if (const EmailJson* until = ecMember(data, "typo_fix_until"); until && until->is_string())
    s.typoFixUntil = models::DateTime::parse(until->get<std::string>());
  if (const EmailJson* v = ecMember(data, "email_verified"); v && v->is_boolean())
    s.emailVerified = v->get<bool>();
  // A malformed pending record leaves `pending` empty and does not make the whole state
  // unreadable.
  if (const EmailJson* p = ecMember(data, "pending")) s.pending = EmailChangePending::fromJson(*p);
  s.codeTtlSeconds = ecIntOr(data, "code_ttl_seconds", 900);
  s.attemptsPerHour = ecIntOr(data, "attempts_per_hour", 3);
  return s;
}

std::optional<EmailChangeChallenge> EmailChangeChallenge::fromJson(const EmailJson& data) {
  const EmailJson* id = ecMember(data, "challenge_id");
  if (!id || !id->is_string() || id->get<std::string>().empty()) return std::nullopt;
  EmailChangeChallenge c;
  c.challengeId = QString::fromStdString(id->get<std::string>());
  c.newEmailMasked = ecTextOr(data, "new_email_masked", {});
  c.expiresIn = ecIntOr(data, "expires_in", 900);
  c.resendIn = ecIntOr(data, "resend_in", 60);
  c.codeLength = ecIntOr(data, "code_length", 6);
  return c;
}

EmailChangeChallenge EmailChangeChallenge::fromPending(const EmailChangePending& p) {
  // A pending record carries no code length, so this uses 6, the same value fromJson falls back
  // to.
  return {p.challengeId, p.newEmailMasked, p.expiresIn, p.resendIn, 6};
}

EmailChangeFailure EmailChangeFailure::fromResponse(std::optional<int> status,
                                                    const EmailJson& rawBody) {
  // No status means that no answer came. This return must stay first, because the code below
  // dereferences the status.
  if (!status) return {QStringLiteral("network"), std::nullopt, std::nullopt};
  const EmailJson body = rawBody.is_object() ? rawBody : EmailJson::object();
  const EmailJson* data = ecMember(body, "data");
  const EmailJson nested = data && data->is_object() ? *data : EmailJson::object();
  // Looks for a detail at the top level of the body first and then inside "data". A null at the
  // top level counts as missing, so the nested value is still found.
  auto either = [&](const char* key) -> const EmailJson* {
    if (const EmailJson* v = ecMember(body, key)) return v;
    return ecMember(nested, key);
  };
  EmailChangeFailure f;
  const EmailJson* code = either("error_code");
  const QString given =
      code && code->is_string() ? QString::fromStdString(code->get<std::string>()) : QString();
  // A known code wins over the HTTP status, so a 404 with "code_expired" stays "code_expired".
  // Only an absent or unlisted code is replaced: by "not_supported" on a 404, by "error"
  // otherwise.
  if (ecServerCodes().count(given))
    f.errorCode = given;
  else
    f.errorCode = *status == 404 ? QStringLiteral("not_supported") : QStringLiteral("error");
  f.attemptsLeft = emailChangeInt(either("attempts_left"));
  // When a wrong code comes without a usable count, the number is taken from the message text.
  // This is limited to "invalid_code", since digits in other messages need not be attempts.
  if (!f.attemptsLeft && f.errorCode == QLatin1String("invalid_code")) {
    const EmailJson* message = ecMember(body, "message");
    if (message && message->is_string()) {
      const QString text = QString::fromStdString(message->get<std::string>());
      // The last run of decimal digits.
      auto digit = [&](qsizetype i) { return text[i] >= '0' && text[i] <= '9'; };
      // Scans backwards: `end` stops just after the last digit, then `begin` moves to the start of
      // that run. In "Code 123 is wrong, 2 attempts left" the result is 2, not 123. Without digits
      // both reach 0 and the run is empty.
      qsizetype end = text.size();
      while (end > 0 && !digit(end - 1)) --end;
      qsizetype begin = end;
      while (begin > 0 && digit(begin - 1)) --begin;
      // At most nine digits are accepted, so the conversion cannot overflow; a longer run leaves
      // the count missing.
      if (end > begin && end - begin <= 9)
        f.attemptsLeft = text.mid(begin, end - begin).toLongLong();
    }
  }
  f.retryAfter = emailChangeInt(either("retry_after"));
  return f;
}

EmailChangeApiGateway EmailChangeApiGateway::standard() {
  return EmailChangeApiGateway(
      [](QString method, QString path, std::optional<nlohmann::ordered_json> data) {
        return MyAPI::emailChangeCall(std::move(method), std::move(path), std::move(data));
      },
      [](QString access, std::optional<QString> refresh) {
        return MyAPI::adoptEmailChangeTokens(std::move(access), std::move(refresh));
      });
}

async::Task<EmailChangeResult<EmailChangeState>> EmailChangeApiGateway::state() {
  using R = EmailChangeResult<EmailChangeState>;
  const QString method = QStringLiteral("GET");
  const EmailChangeCallAnswer answer = co_await call_(method, QString(), std::nullopt);
  if (const auto data = ecSuccessData(answer)) {
    // A successful answer whose record cannot be read falls through to the failure below. With a
    // 200 and no known code in the body, that failure is "error".
    if (auto s = EmailChangeState::fromJson(*data)) co_return R::ok(std::move(*s));
  }
  co_return R::failed(ecFailureOf(answer));
}

async::Task<EmailChangeResult<EmailChangeChallenge>> EmailChangeApiGateway::start(
    QString language, QString newEmail, std::optional<QString> password, QString source) {
  using R = EmailChangeResult<EmailChangeChallenge>;
  nlohmann::ordered_json body;
  body["new_email"] = newEmail.toStdString();
  // An empty password is left out like a missing one, so the server never receives an empty
  // "password" member.
  if (password && !password->isEmpty()) body["password"] = password->toStdString();
  body["language"] = language.toStdString();
  body["source"] = source.toStdString();
  const QString post = QStringLiteral("POST"), path = QStringLiteral("/start");
  const EmailChangeCallAnswer answer = co_await call_(post, path, body);
  if (const auto data = ecSuccessData(answer)) {
    if (auto c = EmailChangeChallenge::fromJson(*data)) co_return R::ok(std::move(*c));
  }
  co_return R::failed(ecFailureOf(answer));
}

async::Task<EmailChangeResult<EmailChangeConfirmed>> EmailChangeApiGateway::confirm(
    QString challengeId, QString code) {
  using R = EmailChangeResult<EmailChangeConfirmed>;
  nlohmann::ordered_json body;
  body["challenge_id"] = challengeId.toStdString();
  body["code"] = code.toStdString();
  const QString post = QStringLiteral("POST"), path = QStringLiteral("/confirm");
  const EmailChangeCallAnswer answer = co_await call_(post, path, body);
  const auto data = ecSuccessData(answer);
  if (!data) co_return R::failed(ecFailureOf(answer));
  const EmailJson* email = ecMember(*data, "email");
  const EmailJson* access = ecMember(*data, "access_token");
  // The failure is built by hand here because the answer itself reported success. Without an
  // access token there is nothing to adopt, so adopt_ is not called.
  if (!email || !email->is_string() || !access || !access->is_string() ||
      access->get<std::string>().empty())
    co_return R::failed({QStringLiteral("error"), std::nullopt, std::nullopt});
  std::optional<QString> refresh;
  // A missing refresh token is no error; the adopter then receives none and decides what that
  // means.
  if (const EmailJson* r = ecMember(*data, "refresh_token"); r && r->is_string())
    refresh = QString::fromStdString(r->get<std::string>());
  // The server has changed the address already: a failed adoption does not
  // undo that, but the page must know the session may be lost.
  const QString token = QString::fromStdString(access->get<std::string>());
  const bool adopted = co_await adopt_(token, refresh);
  co_return R::ok({QString::fromStdString(email->get<std::string>()), adopted});
}

async::Task<void> EmailChangeApiGateway::cancel(QString challengeId) {
  nlohmann::ordered_json body;
  body["challenge_id"] = challengeId.toStdString();
  const QString post = QStringLiteral("POST"), path = QStringLiteral("/cancel");
  // The answer is discarded, so the caller cannot tell a refused cancel from an accepted one.
  co_await call_(post, path, body);
}

}  // namespace tolvan::services
