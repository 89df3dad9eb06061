// The web gateway's recurring subscriptions: the list and its five actions.

#include <QDebug>

#include "app/models/cancel_reason.h"
#include "app/models/json_read.h"
#include "app/services/api_endpoint.h"
#include "app/services/my_api.h"

namespace tolvan::services {

using http::HttpError;

// Helpers of this file only; named so that a unity batch keeps them apart from others'.
namespace recurring_api {

// Builds addresses such as `<base>/subscriptions/recurring/42/resume` for id 42 and action
// "resume". The base is asked for on each call, so a request follows whichever endpoint is current
// when it is made.
QString recurringUrl(qint64 id, const char* action) {
  return ApiEndpoint::current() + QStringLiteral("/subscriptions/recurring/") +
         QString::number(id) + QLatin1Char('/') + QLatin1String(action);
}

// The text form of a member, empty when absent or null.
QString textOf(const http::Json& object, const char* key) {
  // A null, array or plain string body has no members to look up, so it reads the same as a
  // missing member.
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  // Strings come back without quotes; other kinds come back as their JSON text, so the number 4021
  // gives "4021" and true gives "true".
  return QString::fromStdString(it->is_string() ? it->get<std::string>() : it->dump());
}

// The object under "data", or null when the answer has none. Only status 200 counts: a 201 or 204
// gives null too. The pointer leads into the reply, so the reply must outlive it; callers keep
// theirs as a local across the use.
const http::Json* dataObject(const http::Response& reply) {
  if (reply.statusCode != 200 || !reply.data.is_object()) return nullptr;
  const auto it = reply.data.find("data");
  return it != reply.data.end() && it->is_object() ? &*it : nullptr;
}

// The failure text for an answer that came back without an error but lacks what the caller needed.
// An empty "message" counts as a missing one.
QString otherAnswerText(const http::Json& body) {
  const QString message = textOf(body, "message");
  return message.isEmpty() ? QStringLiteral("Unexpected response") : message;
}

// A client error's text: the body's message, else the client's, else the error's own.
QString errorText(const HttpError& e) {
  // An error without a response has no body to read, so the search moves on to the error's own
  // texts.
  const QString message = e.response() ? textOf(e.response()->data, "message") : QString();
  if (!message.isEmpty()) return message;
  if (!e.message().isEmpty()) return e.message();
  return QString::fromUtf8(e.what());
}

// Rethrowing is how a stored exception gives up its type. The pointer must hold an exception, as
// rethrowing a null one is undefined; callers come here only after ruling out the other outcomes
// of a Sent.
QString exceptionText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
  }
  // Reached only when the thrown object is not a std::exception and so has no text to offer.
  return QStringLiteral("unknown error");
}

// The failure for work whose account is no longer the current one. Its code, "account_superseded",
// stays the same in every language, so callers can tell this case from others without comparing
// the translated message.
template <typename T>
DataOrFailure<T> superseded() {
  return DataOrFailure<T>::failure(tr(QStringLiteral("promo_account_changed")), {},
                                   QStringLiteral("account_superseded"));
}

// What became of one POST. Once post() returns, exactly one member is set, so a caller that has
// ruled out the first three may use `other` without a null test.
struct Sent {
  std::optional<http::Response> reply;
  std::optional<HttpError> clientError;
  std::optional<AccountRefreshFailed> refreshFailed;
  std::exception_ptr other;
};

// Sends one POST and turns whatever is thrown into a value, so the actions below can test the
// guard before they look at the error. The arguments are taken by value because a coroutine may
// still need them after the caller's temporaries are gone.
async::Task<Sent> post(QString url, ScopePtr scope, Guard guard,
                       std::optional<nlohmann::ordered_json> body) {
  Sent out;
  try {
    AccountRequestArgs args;
    args.method = QStringLiteral("POST");
    args.orderedData = std::move(body);
    args.isCurrent = guard;
    auto sending = MyAPI::callerAccountRequest(url, scope, std::move(args));
    out.reply = co_await std::move(sending);
  } catch (const HttpError& e) {
    out.clientError = e;
  } catch (const AccountRefreshFailed& e) {
    // Kept apart from HttpError because its text goes through refreshFailureText() and it carries
    // an error of its own to pass on as the cause.
    out.refreshFailed = e;
  } catch (...) {
    // The pointer keeps the exception alive after this handler ends, until exceptionText() reads
    // it.
    out.other = std::current_exception();
  }
  co_return out;
}

// The failure of resume and quantity changes.
RecurringQuantityResult quantityFailure(const Sent& sent, const Guard& guard) {
  // Call this only when the guard fails or there is no reply; otherwise the last branch would have
  // no exception to read. The guard comes first so that an error belonging to a former account is
  // not shown to the present one.
  RecurringQuantityResult r;
  if (!guard())
    r.message = tr(QStringLiteral("promo_account_changed"));
  else if (sent.clientError)
    r.message = errorText(*sent.clientError);
  else if (sent.refreshFailed)
    r.message = MyAPI::refreshFailureText(sent.refreshFailed->message);
  else
    r.message = exceptionText(sent.other);
  // Only the message is filled in, which is how these two actions report a failure.
  return r;
}

}  // namespace recurring_api

// Fetches the list for one account and keeps "no subscriptions" apart from "could not find out":
// an empty list is a success, while an answer without the array is a failure. The guard is tested
// before sending, after the wait and in both handlers.
async::Task<DataOrFailure<std::vector<models::RecurringSubscription>>>
MyAPI::listRecurringSubscriptions(ScopePtr accountScope, Guard isCurrent) {
  using namespace recurring_api;
  using Result = DataOrFailure<std::vector<models::RecurringSubscription>>;
  // The scope is settled before anything is awaited, so a switch during the request is measured
  // against the account the call began with. A null scope means the account that is current now.
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard guard = scopeGuard(scope, isCurrent);
  // With the account already gone, nothing is sent.
  if (!guard()) co_return superseded<std::vector<models::RecurringSubscription>>();
  try {
    AccountRequestArgs args;
    args.isCurrent = guard;
    auto sending = callerAccountRequest(
        ApiEndpoint::current() + QStringLiteral("/subscriptions/recurring?include=store"), scope,
        std::move(args));
    const http::Response reply = co_await std::move(sending);
    // The account may have changed while the coroutine was suspended, so the answer is dropped
    // before any of it is read.
    if (!guard()) co_return superseded<std::vector<models::RecurringSubscription>>();
    const http::Json* data = dataObject(reply);
    // An answer without the list is no listing: the caller must not read it as "none".
    if (!data || !data->contains("subscriptions") || !(*data)["subscriptions"].is_array())
      co_return Result::failure(otherAnswerText(reply.data));
    std::vector<models::RecurringSubscription> out;
    // Entries that are not objects are skipped: an array of object, null, object gives two
    // records. Each entry passes through text because the HTTP layer and the models have separate
    // JSON types. An exception from one entry reaches the handlers below and fails the whole
    // listing.
    for (const auto& e : (*data)["subscriptions"])
      if (e.is_object())
        out.push_back(models::RecurringSubscription::fromJson(models::Json::parse(e.dump())));
    co_return Result::success(std::move(out));
  } catch (const HttpError& e) {
    // Tested before logging, so a late error for a former account is reported as superseded and
    // leaves no line in the log.
    if (!guard()) co_return superseded<std::vector<models::RecurringSubscription>>();
    qDebug().noquote() << QStringLiteral("⚠️ [API] getRecurringSubscriptions failed: ") +
                              errorText(e);
    co_return Result::failure(errorText(e), e);
  } catch (const std::exception& e) {
    if (!guard()) co_return superseded<std::vector<models::RecurringSubscription>>();
    qDebug().noquote() << QStringLiteral("⚠️ [API] getRecurringSubscriptions failed: ") +
                              QString::fromUtf8(e.what());
    co_return Result::failure(QString::fromUtf8(e.what()));
  }
}

// The plain form of the listing, for callers with no use for the reason of a failure. It returns
// an empty list both when there are none and when the request failed; use
// listRecurringSubscriptions() where that difference matters.
async::Task<std::vector<models::RecurringSubscription>> MyAPI::getRecurringSubscriptions(
    ScopePtr accountScope, Guard isCurrent) {
  auto listing = listRecurringSubscriptions(std::move(accountScope), std::move(isCurrent));
  const auto result = co_await std::move(listing);
  co_return result.data.value_or(std::vector<models::RecurringSubscription>{});
}

// Asks for a link at which the user can subscribe again. Success means a non-empty "redirect_url";
// every other outcome is a failure.
async::Task<DataOrFailure<QString>> MyAPI::resubscribeRecurringSubscription(qint64 subscriptionId,
                                                                            ScopePtr accountScope,
                                                                            Guard isCurrent) {
  using namespace recurring_api;
  using Result = DataOrFailure<QString>;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard guard = scopeGuard(scope, isCurrent);
  if (!guard()) co_return superseded<QString>();
  // Sends an empty JSON object as the body, where resume and checkout send no body at all.
  auto sending = post(recurringUrl(subscriptionId, "resubscribe"), scope, guard,
                      nlohmann::ordered_json::object());
  const Sent sent = co_await std::move(sending);
  if (!guard()) co_return superseded<QString>();
  // A reply without "data", or with an empty link, gives the user nowhere to go, so it fails with
  // the general text and the body's message is not used.
  if (sent.reply) {
    const http::Json* data = dataObject(*sent.reply);
    const QString link = data ? textOf(*data, "redirect_url") : QString();
    if (!link.isEmpty()) co_return Result::success(link);
    co_return Result::failure(tr(QStringLiteral("unexpected_error")));
  }
  if (sent.clientError) {
    // Without a response the body is a null JSON value, from which textOf() reads empty strings,
    // so the general text is used and no code is set.
    const http::Json body =
        sent.clientError->response() ? sent.clientError->response()->data : http::Json();
    const QString message = textOf(body, "message");
    const QString code = textOf(body, "error_code");
    co_return Result::failure(message.isEmpty() ? tr(QStringLiteral("unexpected_error")) : message,
                              *sent.clientError,
                              code.isEmpty() ? std::nullopt : std::optional<QString>(code));
  }
  // Failed token refreshes and all other exceptions share the general text here.
  co_return Result::failure(tr(QStringLiteral("unexpected_error")));
}

// Resumes a subscription. The result holds a status, perhaps with a link for approval, or a
// message when it failed.
async::Task<RecurringQuantityResult> MyAPI::resumeRecurringSubscription(qint64 subscriptionId,
                                                                        ScopePtr accountScope,
                                                                        Guard isCurrent) {
  using namespace recurring_api;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard guard = scopeGuard(scope, isCurrent);
  auto sending = post(recurringUrl(subscriptionId, "resume"), scope, guard, std::nullopt);
  const Sent sent = co_await std::move(sending);
  // Past this line the reply is present and belongs to the current account, so it is dereferenced
  // below without another test.
  if (!guard() || !sent.reply) co_return quantityFailure(sent, guard);
  RecurringQuantityResult r;
  if (const http::Json* data = dataObject(*sent.reply)) {
    r.status = textOf(*data, "status");
    // A "data" object without a status still means the request was accepted, so a successful
    // resume does not come back with an empty status.
    if (r.status.isEmpty()) r.status = QStringLiteral("resumed");
    const QString approve = textOf(*data, "approve_url");
    if (!approve.isEmpty()) r.approveUrl = approve;
    co_return r;
  }
  r.message = otherAnswerText(sent.reply->data);
  co_return r;
}

// Changes the number on a subscription, with the same kinds of result as resume. The quantity goes
// out as given; no range is applied on this side.
async::Task<RecurringQuantityResult> MyAPI::setRecurringQuantity(qint64 subscriptionId,
                                                                 int quantity,
                                                                 ScopePtr accountScope,
                                                                 Guard isCurrent) {
  using namespace recurring_api;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard guard = scopeGuard(scope, isCurrent);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // Sent as a JSON number, so 3 becomes {"quantity":3}.
  body["quantity"] = quantity;
  auto sending = post(recurringUrl(subscriptionId, "quantity"), scope, guard, body);
  const Sent sent = co_await std::move(sending);
  if (!guard() || !sent.reply) co_return quantityFailure(sent, guard);
  RecurringQuantityResult r;
  if (const http::Json* data = dataObject(*sent.reply)) {
    // Taken as it comes: unlike resume, a missing status is left empty here.
    r.status = textOf(*data, "status");
    const QString approve = textOf(*data, "approve_url");
    if (!approve.isEmpty()) r.approveUrl = approve;
    co_return r;
  }
  r.message = otherAnswerText(sent.reply->data);
  co_return r;
}

// Cancels a subscription and returns its record as it stands afterwards. The optional reason and
// comment are turned into the request body by cancelReasonBody().
async::Task<DataOrFailure<models::RecurringSubscription>> MyAPI::cancelRecurringSubscription(
    qint64 subscriptionId, ScopePtr accountScope, Guard isCurrent,
    std::optional<std::string> reason, std::optional<std::string> comment) {
  using namespace recurring_api;
  using Result = DataOrFailure<models::RecurringSubscription>;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard guard = scopeGuard(scope, isCurrent);
  auto sending = post(recurringUrl(subscriptionId, "cancel"), scope, guard,
                      models::cancelReasonBody(reason, comment));
  const Sent sent = co_await std::move(sending);
  if (!guard()) co_return superseded<models::RecurringSubscription>();
  // Here "data" is itself the subscription, not a wrapper around a list, so the whole object is
  // handed to the model.
  if (sent.reply) {
    if (const http::Json* data = dataObject(*sent.reply))
      co_return Result::success(
          models::RecurringSubscription::fromJson(models::Json::parse(data->dump())));
    co_return Result::failure(otherAnswerText(sent.reply->data));
  }
  if (sent.clientError) {
    const http::Json body =
        sent.clientError->response() ? sent.clientError->response()->data : http::Json();
    // The more specific text is tried first. When the body does not describe that limit, the
    // ordinary chain in errorText() decides.
    if (auto limit = trialQuantityLimitFailure(body))
      co_return Result::failure(*limit, *sent.clientError);
    co_return Result::failure(errorText(*sent.clientError), *sent.clientError);
  }
  if (sent.refreshFailed)
    co_return Result::failure(refreshFailureText(sent.refreshFailed->message),
                              sent.refreshFailed->error);
  // Reply, client error and refresh failure are ruled out by now, so `other` is set.
  co_return Result::failure(exceptionText(sent.other));
}

// Gets a new payment link for a subscription's checkout. Only a non-empty "payment_url" is a
// success; without it the body's own message is reported, where resubscribing gives the general
// text.
async::Task<DataOrFailure<QString>> MyAPI::reopenRecurringCheckout(qint64 subscriptionId,
                                                                   ScopePtr accountScope,
                                                                   Guard isCurrent) {
  using namespace recurring_api;
  using Result = DataOrFailure<QString>;
  const ScopePtr scope = accountScope ? accountScope : captureAccountRequestScope();
  const Guard guard = scopeGuard(scope, isCurrent);
  auto sending = post(recurringUrl(subscriptionId, "checkout"), scope, guard, std::nullopt);
  const Sent sent = co_await std::move(sending);
  if (!guard()) co_return superseded<QString>();
  if (sent.reply) {
    const http::Json* data = dataObject(*sent.reply);
    const QString link = data ? textOf(*data, "payment_url") : QString();
    if (!link.isEmpty()) co_return Result::success(link);
    co_return Result::failure(otherAnswerText(sent.reply->data));
  }
  if (sent.clientError) {
    const http::Json body =
        sent.clientError->response() ? sent.clientError->response()->data : http::Json();
    // This failure brings a code as well as a message, and both are passed on so that the caller
    // can react to the kind of refusal. It must come before the general text, which has no code.
    if (auto shared = sharedVpnFailure(body))
      co_return Result::failure(shared->message, *sent.clientError, shared->code);
    co_return Result::failure(errorText(*sent.clientError), *sent.clientError);
  }
  if (sent.refreshFailed)
    co_return Result::failure(refreshFailureText(sent.refreshFailed->message),
                              sent.refreshFailed->error);
  co_return Result::failure(exceptionText(sent.other));
}

}  // namespace tolvan::services
