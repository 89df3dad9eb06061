// The account's signed-in sessions: the list, ending one, ending all but
// this one. Bearer requests on the shared client; never throw.

#include "app/models/account_session.h"
#include "app/services/api_endpoint.h"
#include "app/services/exception_text.h"
#include "app/services/my_api.h"

namespace tolvan::services {

using http::HttpError;
using http::Json;

namespace {

http::RequestPtr sessBearer(QString method) {
  auto r = MyAPI::shareAuth();  // the live token, read again for the repeat after a refresh
  r->method = std::move(method);
  return r;
}

// The body itself when it is an array, else the array under "data".
const Json* sessSessionList(const Json& body) {
  // The pointer leads into the body passed in, so the body must outlive it. Null means no list was
  // found, which callers can tell from an empty list.
  if (body.is_array()) return &body;
  if (body.is_object()) {
    const auto it = body.find("data");
    if (it != body.end() && it->is_array()) return &*it;
  }
  return nullptr;
}

// Looks for "revoked" at the top level first, then under "data"; a null counts as missing.
// {"revoked": 3} gives 3 and {"data": {"revoked": "2"}} gives 2.
int sessRevokedCount(const Json& body) {
  if (!body.is_object()) return 0;
  const Json* value = nullptr;
  if (const auto it = body.find("revoked"); it != body.end() && !it->is_null()) value = &*it;
  if (!value) {
    const auto data = body.find("data");
    if (data != body.end() && data->is_object()) {
      const auto it = data->find("revoked");
      if (it != data->end() && !it->is_null()) value = &*it;
    }
  }
  if (!value) return 0;
  if (value->is_number_integer()) return value->get<int>();
  // Numbers sent as text are accepted. Anything that isn't a whole decimal number gives 0: 2.5 is
  // dumped as "2.5", which toInt refuses.
  const QString text =
      QString::fromStdString(value->is_string() ? value->get<std::string>() : value->dump());
  bool ok = false;
  const int n = text.toInt(&ok, 10);
  return ok ? n : 0;
}

// One end-session request, repeated once after a successful refresh of a
// 401: a server that keeps refusing fresh tokens gets no second repeat.
async::Task<DataOrFailure<Json>> sessRevoke(QString method, QString url) {
  using Result = DataOrFailure<Json>;
  for (int attempt = 0;; ++attempt) {
    std::optional<HttpError> httpError;
    std::exception_ptr error;
    try {
      auto request = sessBearer(method);
      request->url = QUrl(url, QUrl::StrictMode);
      const http::Response reply = co_await MyAPI::client().fetch(request);
      // Only 200 counts as done; another status that arrives as a reply becomes a failure with the
      // reply's text.
      if (reply.statusCode == 200) co_return Result::success(reply.data);
      co_return Result::failure(MyAPI::replyFailureText(reply.data));
    } catch (const HttpError& e) {
      // Copied out of the handler because C++ allows no co_await inside a catch block, and the
      // refresh below needs one.
      httpError = e;
    } catch (...) {
      error = std::current_exception();
    }
    if (!httpError) co_return Result::failure(exceptionText(error));
    const HttpError& e = *httpError;
    // 0 stands for no answer, so a lost connection never starts a refresh.
    const int status = e.response() ? e.response()->statusCode : 0;
    if (status == 401 && attempt == 0) {
      const RefreshResult refreshed = co_await MyAPI::refreshToken();
      // The only way back to the top of the loop, and open only on the first pass; every other
      // path returns.
      if (refreshed->isSuccess()) continue;
      co_return Result::failure(refreshed->message.value_or(QString()), e);
    }
    // The server's own message is preferred; the general text for the status fills in when there
    // is none.
    const auto message = e.response() ? MyAPI::bodyMessage(e.response()->data) : std::nullopt;
    co_return Result::failure(message.value_or(MyAPI::getErrorMessage(status)), e);
  }
}

}  // namespace

async::Task<DataOrFailure<std::vector<models::AccountSession>>> MyAPI::getAccountSessions() {
  using Result = DataOrFailure<std::vector<models::AccountSession>>;
  // The token is refreshed before the list is asked for, and a failed refresh ends the call with
  // its message. The list request itself has no repeat after a 401.
  const RefreshResult refreshed = co_await refreshToken();
  if (!refreshed->isSuccess()) co_return Result::failure(refreshed->message.value_or(QString()));
  co_return co_await getAccountSessionsAfterRefresh_();
}

async::Task<DataOrFailure<std::vector<models::AccountSession>>>
MyAPI::getAccountSessionsAfterRefresh_() {
  using Result = DataOrFailure<std::vector<models::AccountSession>>;
  std::exception_ptr error;
  try {
    auto request = sessBearer(QStringLiteral("GET"));
    request->url = QUrl(ApiEndpoint::current() + QStringLiteral("/account/sessions"));
    const http::Response reply = co_await client().fetch(request);
    // The list points into reply.data, so the reply has to stay alive until the loop is done.
    const Json* list = sessSessionList(reply.data);
    if (reply.statusCode != 200 || !list) co_return Result::failure(replyFailureText(reply.data));
    std::vector<models::AccountSession> sessions;
    // An element that isn't an object is skipped instead of failing the whole list. An empty array
    // is a success with no sessions.
    for (const Json& element : *list)
      if (element.is_object())
        sessions.push_back(models::AccountSession::fromJson(models::Json(element)));
    co_return Result::success(std::move(sessions));
  } catch (...) {
    error = std::current_exception();
  }
  // Every other path has returned, so the pointer is set here. Rethrowing it sorts the failure by
  // type: an HTTP error with an answer gets the text for its status, one without an answer gets
  // formatErrorForUser, and the rest falls through to exceptionText.
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    if (e.response()) co_return Result::failure(getErrorMessage(e.response()->statusCode), e);
    co_return Result::failure(formatErrorForUser(error), e);
  } catch (...) {
  }
  co_return Result::failure(exceptionText(error));
}

async::Task<DataOrFailure<>> MyAPI::revokeAccountSession(qint64 sessionId) {
  const auto result = co_await sessRevoke(
      QStringLiteral("DELETE"),
      ApiEndpoint::current() + QStringLiteral("/account/sessions/") + QString::number(sessionId));
  // The result is rebuilt for the other data type; only the message and code are carried over.
  if (!result.isSuccess()) co_return DataOrFailure<>{std::nullopt, result.message, result.code, {}};
  co_return DataOrFailure<>::success();
}

async::Task<DataOrFailure<int>> MyAPI::revokeOtherAccountSessions() {
  const auto result = co_await sessRevoke(
      QStringLiteral("POST"),
      ApiEndpoint::current() + QStringLiteral("/account/sessions/revoke-others"));
  if (!result.isSuccess())
    co_return DataOrFailure<int>{std::nullopt, result.message, result.code, {}};
  // A successful reply without a readable count still reports success, with 0 sessions ended.
  co_return DataOrFailure<int>::success(sessRevokedCount(*result.data));
}

}  // namespace tolvan::services
