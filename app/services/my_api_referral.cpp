// The referral programme: its state, lists, settings and payouts for the
// account they were asked for, and the attach and deferred match of codes
// that links brought.

#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"

namespace tolvan::services {

using http::HttpError;

// Helpers of this file only; named so that a unity batch keeps them apart from others'.
namespace referral_api {

// The path must start with a slash and may already hold a query string, since it is appended
// unchanged.
QString url(const QString& path) { return ApiEndpoint::current() + path; }

// Moves a body from the HTTP layer's JSON type to the models' by way of text. A missing body
// becomes a null value, which leaves it to the model's fromJson() to decide what that means.
models::Json modelCopy(const std::optional<http::Json>& body) {
  return body ? models::Json::parse(body->dump()) : models::Json();
}

// An answer, or the failure that stands for it.
struct Scoped {
  // Set only when the guard still held after the answer arrived. It can have any status, so
  // callers run success() on it.
  std::optional<http::Response> reply;
  // Set whenever `reply` is not. Callers test this one first and dereference `reply` only after
  // that.
  std::optional<DataOrFailure<>> failure;
};

// One request for the scope's account: sent with its token, the repeat after a token refresh
// only while the account holds, and an answer that arrives for another account dropped.
async::Task<Scoped> scopedSend(QString method, QString address,
                               std::optional<nlohmann::ordered_json> body, ScopePtr scope,
                               Guard guard) {
  // The work has two stages: the first sends and either returns the answer or stores the
  // exception, the second turns what is left into a failure.
  Scoped out;
  std::exception_ptr error;
  try {
    AccountRequestArgs args;
    args.method = method;
    args.orderedData = std::move(body);
    args.isCurrent = guard;
    // Lets answers outside 2xx come back as replies, so that statusFailure() can word them from
    // the status and the body.
    args.acceptHttpStatus = true;
    auto sending = MyAPI::callerAccountRequest(address, scope, std::move(args));
    http::Response reply = co_await std::move(sending);
    if (guard()) {
      out.reply = std::move(reply);
      co_return out;
    }
  } catch (...) {
    // Stored, not handled here, so that the account test below comes before any reading of the
    // error.
    error = std::current_exception();
  }
  // An answer dropped by the test above also ends up here, with no exception stored. Leaving at
  // this point matters, because the rethrow below needs a real one.
  if (!guard()) {
    out.failure = MyAPI::accountFailure<std::monostate>(nullptr, guard);
    co_return out;
  }
  try {
    // Rethrown only to sort it by type. The user's text depends on the kind: a failed refresh has
    // its own, an HTTP error with a response is worded by its status, and one without by
    // formatErrorForUser().
    std::rethrow_exception(error);
  } catch (const AccountRefreshFailed& e) {
    out.failure = DataOrFailure<>::failure(MyAPI::refreshFailureText(e.message), e.error);
  } catch (const HttpError& e) {
    out.failure = DataOrFailure<>::failure(
        e.response() ? MyAPI::getErrorMessage(e.response()->statusCode)
                     : MyAPI::formatErrorForUser(std::current_exception()),
        e);
  } catch (const std::exception& e) {
    out.failure = DataOrFailure<>::failure(QString::fromUtf8(e.what()));
  } catch (...) {
    out.failure = DataOrFailure<>::failure(QStringLiteral("unknown error"));
  }
  co_return out;
}

// Gives a failure from scopedSend() the type its caller returns, keeping message, code and
// details. The message is dereferenced, so pass only failures that have one.
template <typename T>
DataOrFailure<T> relay(const DataOrFailure<>& failure) {
  return DataOrFailure<T>::expected(*failure.message, failure.code, failure.details);
}

// The failure of a status outside 2xx: the operation's own text, the body's message, else the
// status's text.
template <typename T>
DataOrFailure<T> statusFailure(const http::Response& reply,
                               const std::map<int, QString>& ownTexts = {}) {
  // The map holds translation keys, not finished texts. With an entry for 409, a 409 shows that
  // text even if the body has a message, while a 422 goes on to the body.
  if (const auto it = ownTexts.find(reply.statusCode); it != ownTexts.end())
    return DataOrFailure<T>::failure(tr(it->second), reply);
  const std::optional<http::Json> body = MyAPI::shareBody(reply.data);
  if (body)
    if (auto m = MyAPI::bodyMessage(*body)) return DataOrFailure<T>::failure(*m, reply);
  return DataOrFailure<T>::failure(MyAPI::getErrorMessage(reply.statusCode), reply);
}

// From 200 to 299 inclusive: 204 passes, 304 does not.
bool success(const http::Response& reply) {
  return reply.statusCode >= 200 && reply.statusCode < 300;
}

// Reads the "items" array with the given reader and keeps its order. Entries the reader refuses
// are left out, so three items with one refused give two records.
template <typename Record, typename Read>
std::vector<Record> listOf(const http::Response& reply, Read read) {
  std::vector<Record> out;
  const std::optional<http::Json> body = MyAPI::shareBody(reply.data);
  // A successful answer without such an array reads as an empty list, not as a failure.
  if (!body || !body->contains("items") || !(*body)["items"].is_array()) return out;
  for (const auto& item : (*body)["items"])
    if (auto record = read(models::Json::parse(item.dump()))) out.push_back(std::move(*record));
  return out;
}

// Stands in for the record when a payout was accepted but the answer could not be read. It is
// built once and lives as long as the program, so the reference stays valid.
const models::ReferralPayout& emptyPayout() {
  static const models::ReferralPayout payout = [] {
    models::ReferralPayout p;
    p.requestedAt = models::DateTime::now();
    return p;
  }();
  return payout;
}

// For answers already known to be successful: a body that cannot be read gives the empty summary,
// so a setting that was saved is not reported as failed.
models::ReferralSummary summaryOf(const http::Response& reply) {
  return models::ReferralSummary::fromJson(modelCopy(MyAPI::shareBody(reply.data)))
      .value_or(models::ReferralSummary::empty());
}

// The shared course of the three lists: settle the scope, send a GET, pass on a failure, word a
// bad status, and only then read the items. The reader is held by value because it is used after
// the wait.
template <typename Record, typename Read>
async::Task<DataOrFailure<std::vector<Record>>> readList(QString path, ScopePtr accountScope,
                                                        Guard isCurrent, Read read) {
  using Result = DataOrFailure<std::vector<Record>>;
  // Must come before the wait, so that the guard compares against the account that was current
  // when the list was asked for.
  const ScopePtr scope = accountScope ? accountScope : MyAPI::captureAccountRequestScope();
  const Guard guard = MyAPI::scopeGuard(scope, isCurrent);
  auto sending = scopedSend(QStringLiteral("GET"), url(path), std::nullopt, scope, guard);
  const Scoped answer = co_await std::move(sending);
  if (answer.failure) co_return relay<std::vector<Record>>(*answer.failure);
  if (!success(*answer.reply)) co_return statusFailure<std::vector<Record>>(*answer.reply);
  co_return Result::success(listOf<Record>(*answer.reply, read));
}

}  // namespace referral_api

// Reads the programme's state. It does the sending itself, without scopedSend(), and leaves the
// wording of exceptions and account changes to accountFailure().
async::Task<DataOrFailure<models::ReferralSummary>> MyAPI::getReferralSummary(ScopePtr accountScope,
                                                                              Guard isCurrent) {
  using Result = DataOrFailure<models::ReferralSummary>;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard guard = scopeGuard(scope, isCurrent);
  std::exception_ptr error;
  try {
    AccountRequestArgs args;
    args.isCurrent = guard;
    args.acceptHttpStatus = true;
    const http::Response reply = co_await callerAccountRequest(
        ApiEndpoint::current() + QStringLiteral("/referral"), scope, args);
    // No exception is at hand in this case, so a null one is passed; the failure is about the
    // account alone.
    if (!guard()) co_return accountFailure<models::ReferralSummary>(nullptr, guard);
    const std::optional<http::Json> body = shareBody(reply.data);
    // The body's own message is preferred, and the text for the status is the fallback. The reply
    // goes along as the cause.
    if (reply.statusCode < 200 || reply.statusCode > 299) {
      const std::optional<QString> message = body ? bodyMessage(*body) : std::optional<QString>();
      co_return Result::failure(message.value_or(getErrorMessage(reply.statusCode)), reply);
    }
    std::optional<models::ReferralSummary> summary;
    if (body) summary = models::ReferralSummary::fromJson(models::Json(*body));
    // A missing or unreadable body in a 2xx answer gives the empty summary, still as a success.
    co_return Result::success(summary.value_or(models::ReferralSummary::empty()));
  } catch (...) {
    error = std::current_exception();
  }
  // Exceptions arrive here once the handler has ended. The guard is passed too, so the failure can
  // take account of a switch during the request.
  co_return accountFailure<models::ReferralSummary>(error, guard);
}

async::Task<DataOrFailure<std::vector<models::ReferralPayout>>> MyAPI::getReferralPayouts(
    ScopePtr accountScope, Guard isCurrent) {
  auto reading = referral_api::readList<models::ReferralPayout>(
      QStringLiteral("/referral/payouts"), std::move(accountScope), std::move(isCurrent),
      [](const models::Json& j) { return models::ReferralPayout::fromJson(j); });
  co_return co_await std::move(reading);
}

// Asks for a single page, at most 100 rewards from the start; no further page is fetched.
async::Task<DataOrFailure<std::vector<models::ReferralReward>>> MyAPI::getReferralRewards(
    ScopePtr accountScope, Guard isCurrent) {
  auto reading = referral_api::readList<models::ReferralReward>(
      QStringLiteral("/referral/rewards?limit=100&offset=0"), std::move(accountScope),
      std::move(isCurrent), [](const models::Json& j) { return models::ReferralReward::fromJson(j); });
  co_return co_await std::move(reading);
}

// One page again, with the same limit of 100.
async::Task<DataOrFailure<std::vector<models::ReferralPerson>>> MyAPI::getReferralPeople(
    ScopePtr accountScope, Guard isCurrent) {
  auto reading = referral_api::readList<models::ReferralPerson>(
      QStringLiteral("/referral/people?limit=100&offset=0"), std::move(accountScope),
      std::move(isCurrent), [](const models::Json& j) { return models::ReferralPerson::fromJson(j); });
  co_return co_await std::move(reading);
}

// Withdraws a payout request, sending DELETE to /referral/payouts/17 for id 17. The status alone
// decides, and the body of a successful answer is not read.
async::Task<DataOrFailure<>> MyAPI::cancelReferralPayout(qint64 payoutId, ScopePtr accountScope,
                                                         Guard isCurrent) {
  using namespace referral_api;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard guard = scopeGuard(scope, isCurrent);
  auto sending = scopedSend(QStringLiteral("DELETE"),
                            url(QStringLiteral("/referral/payouts/") + QString::number(payoutId)),
                            std::nullopt, scope, guard);
  const Scoped answer = co_await std::move(sending);
  if (answer.failure) co_return *answer.failure;
  if (!success(*answer.reply)) co_return statusFailure<std::monostate>(*answer.reply);
  co_return DataOrFailure<>::success();
}

namespace referral_api {
// Shared by the two settings below. The body names only the setting to change, while the answer is
// read as the whole summary, so the caller can replace its state with the result.
async::Task<DataOrFailure<models::ReferralSummary>> putSettings(nlohmann::ordered_json body,
                                                               ScopePtr accountScope,
                                                               Guard isCurrent,
                                                               std::map<int, QString> ownTexts) {
  using Result = DataOrFailure<models::ReferralSummary>;
  const ScopePtr scope = accountScope ? accountScope : MyAPI::captureAccountRequestScope();
  const Guard guard = MyAPI::scopeGuard(scope, isCurrent);
  auto sending =
      scopedSend(QStringLiteral("PUT"), url(QStringLiteral("/referral/settings")), body, scope, guard);
  const Scoped answer = co_await std::move(sending);
  if (answer.failure) co_return relay<models::ReferralSummary>(*answer.failure);
  if (!success(*answer.reply))
    co_return statusFailure<models::ReferralSummary>(*answer.reply, ownTexts);
  // Any 2xx is a success here, whatever its body holds.
  co_return Result::success(summaryOf(*answer.reply));
}
}  // namespace referral_api

// Sends only "invitee_promo" and has no texts of its own, so a refusal shows the body's message or
// else the status's text.
async::Task<DataOrFailure<models::ReferralSummary>> MyAPI::setReferralInviteePromo(
    bool enabled, ScopePtr accountScope, Guard isCurrent) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["invitee_promo"] = enabled;
  auto putting = referral_api::putSettings(std::move(body), std::move(accountScope),
                                           std::move(isCurrent), {});
  co_return co_await std::move(putting);
}

async::Task<DataOrFailure<models::ReferralSummary>> MyAPI::setReferralInvitePlan(
    QString plan, ScopePtr accountScope, Guard isCurrent) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["invite_plan"] = plan.toStdString();
  // Keys that statusFailure() translates when it needs them. A 409 and a 400 each get their own
  // wording; other statuses take the usual course.
  std::map<int, QString> own{{409, QStringLiteral("invite_tariff_unavailable_error")},
                             {400, QStringLiteral("invite_tariff_error")}};
  auto putting = referral_api::putSettings(std::move(body), std::move(accountScope),
                                           std::move(isCurrent), std::move(own));
  co_return co_await std::move(putting);
}

// Asks for a payout of the given amount. A 409 is shown with the text for a missing balance, ahead
// of any message in the body.
async::Task<DataOrFailure<models::ReferralPayout>> MyAPI::requestReferralPayout(
    double amount, QString method, QString destination, ScopePtr accountScope, Guard isCurrent) {
  using namespace referral_api;
  using Result = DataOrFailure<models::ReferralPayout>;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard guard = scopeGuard(scope, isCurrent);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["amount"] = amount;
  body["method"] = method.toStdString();
  body["destination"] = destination.toStdString();
  auto sending =
      scopedSend(QStringLiteral("POST"), url(QStringLiteral("/referral/payouts")), body, scope, guard);
  const Scoped answer = co_await std::move(sending);
  if (answer.failure) co_return relay<models::ReferralPayout>(*answer.failure);
  if (!success(*answer.reply))
    co_return statusFailure<models::ReferralPayout>(
        *answer.reply, {{409, QStringLiteral("referral_payout_no_balance")}});
  // The status has already said that the request was accepted, so an unreadable record is replaced
  // by the empty payout and the call stays a success.
  co_return Result::success(
      models::ReferralPayout::fromJson(modelCopy(shareBody(answer.reply->data)))
          .value_or(emptyPayout()));
}

// Attaches a code to the account. A success means the server gave a verdict on the code, even a
// refusal; a failure means the question is still open and may be asked again.
async::Task<DataOrFailure<ReferralAttachResult>> MyAPI::attachReferralCode(
    QString code, std::optional<QString> installId, QString source) {
  using Result = DataOrFailure<ReferralAttachResult>;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["code"] = code.toStdString();
  body["source"] = source.toStdString();
  // An empty id is treated like an absent one, so the member is left out.
  if (installId && !installId->isEmpty()) body["install_id"] = installId->toStdString();
  // Runs at most twice: a 401 on the first pass refreshes the token and repeats, a 401 on the
  // second ends the call. The options are made anew on each pass, so the repeat does not reuse
  // those from before the refresh.
  for (int attempt = 0;; ++attempt) {
    auto options = shareAuth();
    options->rawData = QByteArray::fromStdString(body.dump());
    options->acceptAnyStatus = true;
    // Stays 0 when no answer came, which the tests below rely on to tell that case from a real
    // status.
    int status = 0;
    std::optional<HttpError> clientError;
    try {
      auto sending = client().post(referral_api::url(QStringLiteral("/referral/attach")),
                                   std::nullopt, options);
      const http::Response reply = co_await std::move(sending);
      status = reply.statusCode;
    } catch (const HttpError& e) {
      clientError = e;
      // A status that arrives inside an exception is judged by the same rules as one from a normal
      // reply.
      if (e.response()) status = e.response()->statusCode;
    } catch (const std::exception& e) {
      co_return Result::failure(QString::fromUtf8(e.what()));
    }
    if (status == 401) {
      if (attempt > 0) co_return Result::failure(tr(QStringLiteral("unauthorized_please_try_again")));
      auto refreshing = refreshToken();
      const RefreshResult refreshed = co_await std::move(refreshing);
      if (!refreshed->isSuccess())
        co_return Result::failure(refreshed->message.value_or(QString()));
      // Only after a successful refresh; a failed one has already ended the call with its own
      // message.
      continue;
    }
    // This and the next three are verdicts, which is why a 403, 409 or 422 counts as a success of
    // the call.
    if (status >= 200 && status < 300) co_return Result::success(ReferralAttachResult::attached);
    if (status == 403) co_return Result::success(ReferralAttachResult::ownCode);
    if (status == 409) co_return Result::success(ReferralAttachResult::alreadyAttached);
    if (status == 422) co_return Result::success(ReferralAttachResult::tooLate);
    // A timed-out or throttled attach says nothing about the code: it is tried again later.
    if (status == 408 || status == 429)
      co_return Result::failure(getErrorMessage(status), clientError ? FailureCause(*clientError)
                                                                     : FailureCause());
    // Must stay below the tests above, since it takes every status left under 500: a 404 or a 400
    // means the code is unknown. Only 0 and the 5xx range get past it.
    if (status > 0 && status < 500) co_return Result::success(ReferralAttachResult::unknownCode);
    // No answer at all, so there is no status to word and the text comes from the error itself.
    if (clientError && !clientError->response())
      co_return Result::failure(formatErrorForUser(std::make_exception_ptr(*clientError)),
                                *clientError);
    co_return Result::failure(getErrorMessage(status));
  }
}

// Asks whether this installation came from a referral link. It uses plain request options, not
// shareAuth(), and refreshes no token, so a 401 ends as unmatched like other refusals.
async::Task<DataOrFailure<models::ReferralDeferredMatch>> MyAPI::matchDeferredReferral(
    QString installId, QString platform) {
  using Result = DataOrFailure<models::ReferralDeferredMatch>;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["platform"] = platform.toStdString();
  body["install_id"] = installId.toStdString();
  auto options = std::make_shared<http::RequestOptions>();
  options->rawData = QByteArray::fromStdString(body.dump());
  options->acceptAnyStatus = true;
  try {
    auto sending = client().post(referral_api::url(QStringLiteral("/referral/deferred")),
                                 std::nullopt, options);
    const http::Response reply = co_await std::move(sending);
    const int status = reply.statusCode;
    models::ReferralDeferredMatch match;
    // Either status is taken to mean that the server does not offer this call, which is kept apart
    // from "asked, and nothing matched".
    if (status == 404 || status == 405) {
      match.status = models::ReferralDeferredStatus::unsupported;
      co_return Result::success(match);
    }
    // The server's own verdict is in the body; a missing body reaches the model as a null value.
    if (status >= 200 && status < 300)
      co_return Result::success(
          models::ReferralDeferredMatch::fromJson(referral_api::modelCopy(shareBody(reply.data))));
    // A fixed word, not a translated text, so the caller can recognise throttling. Like the 5xx
    // case below it is a failure, because neither says whether there is a match.
    if (status == 429) co_return Result::failure(QStringLiteral("rate_limited"));
    if (status >= 500) co_return Result::failure(getErrorMessage(status), reply);
    match.status = models::ReferralDeferredStatus::unmatched;
    // Keeps the status for diagnosis, so a 400 gives "http_400". What is left here is everything
    // below 500 that was not handled above.
    match.reason = "http_" + std::to_string(status);
    co_return Result::success(match);
  } catch (const HttpError& e) {
    // The formatter takes an exception pointer, so the caught error is wrapped in one; the error
    // itself is passed on as the cause.
    co_return Result::failure(formatErrorForUser(std::make_exception_ptr(e)), e);
  } catch (const std::exception& e) {
    co_return Result::failure(QString::fromUtf8(e.what()));
  }
}

}  // namespace tolvan::services
