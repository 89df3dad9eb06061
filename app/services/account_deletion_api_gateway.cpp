/*
 * Sends the account confirmation requests and turns the JSON replies into values only when they
 * have exactly the expected form. The parsers throw FormatError through gwUnavailable; start and
 * status catch it and return an ordinary failure instead. A deletion confirmed in the browser goes
 * through start, repeated status and deleteAccount, which first trades the challenge for a
 * short-lived grant and then deletes with it. Enrolment uses the same challenge type but ends in
 * enroll, after which a new deletion challenge has to be started.
 */
#include "app/services/account_deletion_api_gateway.h"

#include "app/services/my_api.h"

namespace tolvan::services {

using nlohmann::json;

namespace {

// The user text of an account-confirmation failure code.
QString gwFailureKey(const QString& code) {
  // For example, "confirmation_unavailable" looks up the text "p05_confirmation_unavailable".
  return QStringLiteral("p05_") + code;
}

const char* const kUnavailable = "confirmation_unavailable";

// Explicit ASCII ranges, because QChar's own letter and digit tests also accept characters of
// other scripts.
bool gwUrlSafe(QChar c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool gwUrlSafeText(const QString& text, qsizetype length) {
  if (text.size() != length) return false;
  for (QChar c : text)
    if (!gwUrlSafe(c)) return false;
  return true;
}

// Null when the value is not an object or lacks the key; a JSON null gives a pointer to that null
// value instead. The pointer leads into the object and is valid only as long as the object is.
const json* gwMember(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing member and one of another type both give nullopt. Nullopt is unequal to every string,
// so callers can compare the result directly and refuse both cases at once.
std::optional<QString> gwTextMember(const json& object, const char* key) {
  const json* v = gwMember(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return QString::fromStdString(v->get<std::string>());
}

// An integer (never a fraction or a text) within [low, high].
std::optional<int> gwIntegerIn(const json& object, const char* key, int low, int high) {
  const json* v = gwMember(object, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  // The range is checked in the wide type before narrowing to int. An unsigned number too large
  // for long long turns negative here and so falls below the low bounds of 0 and 1 used in this
  // code.
  const auto n = v->get<long long>();
  if (n < low || n > high) return std::nullopt;
  return static_cast<int>(n);
}

// As this does not return, code after a failed check can use the checked value without testing it
// again.
[[noreturn]] void gwUnavailable() {
  throw FormatError(kUnavailable);
}

// Moves a failure to another result type: message, code and details are kept and the data stays
// empty.
template <typename T>
DataOrFailure<T> gwFailedWith(const DataOrFailure<json>& r) {
  return DataOrFailure<T>{std::nullopt, r.message, r.code, r.details};
}

// The code serves twice: it picks the user's text, and it travels along for the controller to
// branch on.
DataOrFailure<json> gwConfirmationFailure(const QString& code) {
  return DataOrFailure<json>::expected(tr(gwFailureKey(code)), code);
}

}  // namespace

bool validPrimaryApiBase(const QUrl& base) {
  // The path must match exactly, so a base ending in "/api/" is refused too.
  return base.isValid() && base.scheme() == QLatin1String("https") && !base.host().isEmpty() &&
         base.path(QUrl::FullyEncoded) == QLatin1String("/api") && base.userInfo().isEmpty() &&
         !base.hasQuery() && !base.hasFragment();
}

bool AccountDeletionChallenge::validId(const QString& id) {
  // Four characters of prefix and 43 more make 47 in all; a shorter or longer id fails.
  return id.startsWith(QLatin1String("p05_")) && gwUrlSafeText(id.mid(4), 43);
}

QUrl AccountDeletionChallenge::launchUri(const QString& launchUrl, const QString& challengeId) {
  const QUrl base = MyAPI::primaryApiBase();
  // The base comes first, since the launch URL is resolved on it and compared with it below.
  if (!validPrimaryApiBase(base)) gwUnavailable();
  // A relative reference only: no scheme, no authority ("//host" included).
  if (!launchUrl.startsWith(QLatin1String("/api/")) || launchUrl.startsWith(QLatin1String("//")))
    gwUnavailable();
  // Strict mode makes a malformed URL invalid, where the tolerant mode would repair it and so
  // check something other than the text received.
  const QUrl launch(launchUrl, QUrl::StrictMode);
  if (!launch.isValid() || !launch.scheme().isEmpty() || !launch.authority().isEmpty() ||
      !launch.userInfo().isEmpty() || launch.hasFragment() || launchUrl.contains('#'))
    gwUnavailable();
  // Compared in encoded form and without resolving dot segments, so another spelling of the same
  // path is refused.
  if (launch.path(QUrl::FullyEncoded) != QLatin1String("/api/account/oauth-action/browser"))
    gwUnavailable();
  // Exactly one parameter, "challenge_id", once, equal to the challenge's id.
  const QString query = launch.query(QUrl::FullyEncoded);
  // A missing query still splits into one empty piece; the search for "=" then refuses it.
  const QStringList pairs = query.split('&');
  if (pairs.size() != 1) gwUnavailable();
  const qsizetype eq = pairs[0].indexOf('=');
  if (eq < 0 || pairs[0].left(eq) != QLatin1String("challenge_id")) gwUnavailable();
  // The value is decoded before the comparison, so an id that arrives percent-encoded still
  // matches.
  const QString value = QUrl::fromPercentEncoding(pairs[0].mid(eq + 1).toUtf8());
  if (value != challengeId) gwUnavailable();
  const QUrl resolved = base.resolved(launch);
  // 443 stands in for an omitted port, so a base without a port and one that spells out 443 count
  // as the same origin.
  if (resolved.scheme() != base.scheme() || resolved.host() != base.host() ||
      resolved.port(443) != base.port(443))
    gwUnavailable();
  return resolved;
}

// Whether this is an enrolment comes from the request and not from the reply: a reply for the
// other purpose is refused.
AccountDeletionChallenge AccountDeletionChallenge::fromJson(const json& data, bool enroll) {
  const auto id = gwTextMember(data, "challenge_id");
  if (!id || !validId(*id)) gwUnavailable();
  // One to 300 seconds: a new challenge with 0 left would already be over. AccountDeletionStatus
  // does accept 0, as a challenge may run out between two questions.
  const auto expires = gwIntegerIn(data, "expires_in", 1, 300);
  if (!expires) gwUnavailable();
  const QString purpose =
      enroll ? QStringLiteral("oauth_identity_enroll") : QStringLiteral("account_delete");
  if (gwTextMember(data, "purpose") != purpose) gwUnavailable();
  const json* code = gwMember(data, "email_code_required");
  // The flag must be a real boolean equal to the kind asked for: true for enrolment, false for
  // deletion.
  if (!code || !code->is_boolean() || code->get<bool>() != enroll) gwUnavailable();
  if (gwTextMember(data, "proof") != QStringLiteral("new_provider_authorization_response"))
    gwUnavailable();
  const auto launch = gwTextMember(data, "launch_url");
  if (!launch) gwUnavailable();
  return {*id, launchUri(*launch, *id), purpose, *expires};
}

AccountDeletionStatus AccountDeletionStatus::fromJson(const json& data, const QString& purpose) {
  if (gwTextMember(data, "purpose") != purpose) gwUnavailable();
  const auto expires = gwIntegerIn(data, "expires_in", 0, 300);
  if (!expires) gwUnavailable();
  const auto status = gwTextMember(data, "status");
  static const QStringList words = {"created",  "launched", "processing",
                                    "verified", "consumed", "failed"};
  // An unknown word is refused here, so the controller may treat what is left after "verified",
  // "failed" and "consumed" as still pending.
  if (!status || !words.contains(*status)) gwUnavailable();
  return {*status, *expires};
}

bool AccountDeletionReceipt::confirmed(const json& body) {
  // Three signs must agree: "success" on the outside and, within "data", both "deleted" as true
  // and "status" as "deleted". Anything less does not count as a deletion.
  if (gwTextMember(body, "status") != QStringLiteral("success")) return false;
  const json* data = gwMember(body, "data");
  if (!data || !data->is_object()) return false;
  const json* deleted = gwMember(*data, "deleted");
  return deleted && deleted->is_boolean() && deleted->get<bool>() &&
         gwTextMember(*data, "status") == QStringLiteral("deleted");
}

async::Task<DataOrFailure<models::AccountDeletionConfirmation>>
AccountDeletionApiGateway::capability() {
  try {
    // A failed refresh is not reported here; the request below runs anyway and its result is what
    // the caller gets.
    co_await MyAPI::ensureFreshToken();
  } catch (...) {
  }
  auto reading = MyAPI::getDeletionConfirmation();
  co_return co_await std::move(reading);
}

async::Task<DataOrFailure<AccountDeletionChallenge>> AccountDeletionApiGateway::start(
    bool enroll, QString language) {
  using R = DataOrFailure<AccountDeletionChallenge>;
  const AccountDeletionSession session = MyAPI::accountDeletionSession();
  // Without both claims the step cannot be tied to an identity, so it fails before any request is
  // sent.
  if (session.clientId.isEmpty() || session.sid.isEmpty())
    co_return gwFailedWith<AccountDeletionChallenge>(
        gwConfirmationFailure(QStringLiteral("session_confirmation_required")));
  nlohmann::ordered_json body;
  body["language"] = language.toStdString();
  // Every argument named: g++ 12 miscompiles temporaries of a co_await (a conditional above all).
  QString path = QStringLiteral("/account/delete/reauth/start");
  if (enroll) path = QStringLiteral("/account/oauth-identity/enroll/start");
  const QString method = QStringLiteral("POST");
  const auto r = co_await MyAPI::accountConfirmationRequest(path, session, method, body);
  if (!r.isSuccess()) co_return gwFailedWith<AccountDeletionChallenge>(r);
  try {
    co_return R::success(AccountDeletionChallenge::fromJson(*r.data, enroll));
  } catch (const FormatError&) {
  }
  // Reached only when the reply arrived but fromJson refused it.
  co_return gwFailedWith<AccountDeletionChallenge>(gwConfirmationFailure(kUnavailable));
}

async::Task<DataOrFailure<AccountDeletionStatus>> AccountDeletionApiGateway::status(
    AccountDeletionChallenge challenge) {
  using R = DataOrFailure<AccountDeletionStatus>;
  const QString path = QStringLiteral("/account/delete/reauth/status?challenge_id=") +
                       QString::fromUtf8(QUrl::toPercentEncoding(challenge.challengeId));
  const AccountDeletionSession session = MyAPI::accountDeletionSession();
  const auto r = co_await MyAPI::accountConfirmationRequest(path, session);
  if (!r.isSuccess()) co_return gwFailedWith<AccountDeletionStatus>(r);
  try {
    // The purpose kept in the challenge is compared with the reply, so the status of the other
    // kind of challenge is not accepted.
    co_return R::success(AccountDeletionStatus::fromJson(*r.data, challenge.purpose));
  } catch (const FormatError&) {
  }
  co_return gwFailedWith<AccountDeletionStatus>(gwConfirmationFailure(kUnavailable));
}

async::Task<DataOrFailure<>> AccountDeletionApiGateway::enroll(AccountDeletionChallenge challenge,
                                                               QString code) {
  nlohmann::ordered_json body;
  body["challenge_id"] = challenge.challengeId.toStdString();
  body["email_code"] = code.toStdString();
  const QString path = QStringLiteral("/account/oauth-identity/enroll/complete");
  const QString method = QStringLiteral("POST");
  const AccountDeletionSession session = MyAPI::accountDeletionSession();
  const auto r = co_await MyAPI::accountConfirmationRequest(path, session, method, body);
  if (!r.isSuccess()) co_return gwFailedWith<std::monostate>(r);
  // Success needs the true flag and the named next step together: an enrolment does not itself
  // permit the deletion.
  const json* enrolled = gwMember(*r.data, "enrolled");
  if (!enrolled || !enrolled->is_boolean() || !enrolled->get<bool>() ||
      gwTextMember(*r.data, "next") != QStringLiteral("start_new_delete_confirmation"))
    co_return gwFailedWith<std::monostate>(gwConfirmationFailure(kUnavailable));
  co_return DataOrFailure<>::success();
}

// The session comes from the caller and is not read again here, so that the grant request and the
// deletion are both made for the identity that was confirmed.
async::Task<DataOrFailure<>> AccountDeletionApiGateway::deleteAccount(
    std::optional<AccountDeletionChallenge> challenge,
    models::AccountDeletionConfirmation confirmation, std::optional<QString> password,
    AccountDeletionSession session) {
  // With no browser challenge there is no grant to fetch: the password, if there is one, goes
  // straight along with the deletion.
  if (!challenge) {
    auto deleting = MyAPI::deleteAccount(confirmation, session, std::nullopt, password);
    co_return co_await std::move(deleting);
  }
  nlohmann::ordered_json body;
  body["challenge_id"] = challenge->challengeId.toStdString();
  const QString path = QStringLiteral("/account/delete/reauth/complete");
  const QString method = QStringLiteral("POST");
  const auto r = co_await MyAPI::accountConfirmationRequest(path, session, method, body);
  if (!r.isSuccess()) co_return gwFailedWith<std::monostate>(r);
  const auto grant = gwTextMember(*r.data, "deletion_grant");
  // The grant has to be 43 URL-safe characters, meant for deletion, with 1 to 120 seconds left.
  // Otherwise nothing is deleted and the user has to confirm again.
  if (!grant || !gwUrlSafeText(*grant, 43) ||
      gwTextMember(*r.data, "purpose") != QStringLiteral("account_delete") ||
      !gwIntegerIn(*r.data, "expires_in", 1, 120))
    co_return gwFailedWith<std::monostate>(
        gwConfirmationFailure(QStringLiteral("confirmation_required")));
  // The grant takes the place of the password, which is not passed on in this branch.
  auto deleting = MyAPI::deleteAccount(confirmation, session, grant, std::nullopt);
  co_return co_await std::move(deleting);
}

}  // namespace tolvan::services
