// The shared client: settings, the request/response/error callbacks with
// their re-send rules, user texts and the identity headers.

#include <QDebug>
#include <QElapsedTimer>
#include <QUuid>

#include "app/models/json_read.h"
#include "app/services/api_endpoint.h"
#include "app/services/client_identity.h"
#include "app/services/http/nopay_auth_headers_interceptor.h"
#include "app/services/my_api.h"
#include "app/services/network_failure_reason.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/preference_access.h"
#include "app/services/reconnect_hold/reconnect_hold.h"
#include "app/services/translate.h"
#include "common/json/json_decode.h"
#include "platform/async/timeout.h"

namespace tolvan::services {

using namespace std::chrono_literals;
using http::ErrorKind;
using http::HttpError;

namespace {

// The error is of kind cancel, which isConnectionLevelFailure rejects, so a superseded request is
// not sent again. The text tells an inbox account change from other account changes.
HttpError superseded(const http::RequestPtr& request) {
  const bool inboxSame = MyAPI::inboxRequestIsCurrent(*request);
  return HttpError(ErrorKind::cancel,
                   inboxSame ? QStringLiteral("account_request_superseded")
                             : QStringLiteral("inbox_account_changed"),
                   request);
}

// Qt's HTTP stack resolves "." and ".." segments before sending, so a path
// segment that is one (an id of ".." or "%2E%2E") would reach another endpoint.
bool hasDotSegment(const QUrl& url) {
  // Whole segments are compared: "/a/../b" splits into "", "a", ".." and "b" and matches, while
  // "/a..b" does not.
  const QStringList segments = url.path(QUrl::FullyEncoded).split(QLatin1Char('/'));
  return segments.contains(QStringLiteral(".")) || segments.contains(QStringLiteral(".."));
}

// Marks requests whose 401 is not yet the final result. Diagnostics records it as deferred instead
// of finished.
bool authDeferred(const http::Extras& e) {
  return e.flag(extras::authRetryable) || e.flag(extras::anonymousCatalog);
}

// Closes the books on a request that will not be sent again. The re-send paths in onError skip it,
// because the second request reports its own end.
void finishError(const HttpError& error) {
  const http::RequestPtr& request = error.request();
  // An error reply carries the server's time as well, so it is observed even when the account has
  // changed since.
  if (error.response()) {
    if (auto d = error.response()->headers.value(QStringLiteral("date")))
      orvix::OrvixVPNProtocol::observeHttpDateHeader(*d);
  }
  if (request && MyAPI::accountRequestIsCurrent(*request)) {
    if (error.response() && error.response()->statusCode == 401 && authDeferred(request->extra))
      ClientDiagnostics::deferAuthRetry(*request);
    else
      ClientDiagnostics::requestFinished(*request, nullptr, &error);
  }
}

// Wraps each request of the shared client: it settles the address before sending, feeds clocks and
// diagnostics from replies, and decides after a failure whether one more attempt is allowed. State
// that must survive between the callbacks, such as the stopwatch and the retry marks, is kept in
// the request's extras.
class ApiInterceptor : public http::Interceptor {
 public:
  // A client retired by a test's reset: what its requests still finish
  // belongs to an earlier test and must not reach this one's diagnostics,
  // back-off or endpoint choice.
  void retire() { retired_ = true; }

  async::Task<void> onRequest(http::RequestOptions& options) override {
    // The gate may wait for a long time, so the account is checked after it and not before.
    co_await ReconnectHold::gate(options.url);
    if (!MyAPI::accountRequestIsCurrent(options)) throw superseded(http::copyOptions(options));
    // Checked only for the service's own bases, and before diagnostics is told of a start, so a
    // refused path leaves no request open there.
    if (hasDotSegment(options.url) && ApiEndpoint::matchingBase(options.url))
      throw HttpError(ErrorKind::unknown, QStringLiteral("Request path holds a dot segment"),
                      http::copyOptions(options));
    ClientDiagnostics::requestStarted(options);
    if (auto base = ApiEndpoint::matchingBase(options.url)) {
      // A redirect from one of the service's bases is not followed, so the request stays on the
      // address chosen here.
      options.followRedirects = false;
      // A request marked endpointRetried already has its final base. Rewriting it would undo the
      // switch made in onError or move the clock probe to another base.
      if (!options.extra.flag(extras::endpointRetried)) {
        const QString target = co_await ApiEndpoint::ready();
        options.url = QUrl(ApiEndpoint::replaceBase(options.url, *base, target));
      }
    }
    // Waiting for the endpoint gives the account another chance to change, so the check is
    // repeated.
    if (!MyAPI::accountRequestIsCurrent(options)) throw superseded(http::copyOptions(options));
    QElapsedTimer watch;
    // Started last, so that waits at the gate and for the endpoint are not counted as travel time
    // of the request.
    watch.start();
    options.extra.set(extras::speedClock, watch);
  }

  async::Task<http::Response> onResponse(http::Response response) override {
    if (retired_) co_return response;
    http::RequestOptions& request = *response.request;
    // A reply for an outdated account is turned into an error, so its data does not reach the
    // caller. The exception is a refresh answer that issuedRefreshSuccessIsCurrent accepts.
    if (!MyAPI::accountRequestIsCurrent(request) && !MyAPI::issuedRefreshSuccessIsCurrent(response))
      throw superseded(response.request);
    if (response.statusCode == 401 && authDeferred(request.extra))
      ClientDiagnostics::deferAuthRetry(request);
    else
      ClientDiagnostics::requestFinished(request, &response, nullptr);
    const auto date = response.headers.value(QStringLiteral("date"));
    if (date) orvix::OrvixVPNProtocol::observeHttpDateHeader(*date);
    // Only GET replies feed the speed clock, and only when onRequest left a stopwatch in the
    // extras.
    if (const auto* watch = request.extra.get<QElapsedTimer>(extras::speedClock);
        watch && request.method.toUpper() == QLatin1String("GET")) {
      // The clock receives both the current base and the base that answered, along with the
      // elapsed time, and decides itself whether the sample counts.
      MyAPI::speedClock().observe(response.headers.value(QStringLiteral("age")),
                                  ApiEndpoint::current(), date,
                                  ApiEndpoint::matchingBase(request.url), watch->elapsed(),
                                  response.statusCode, request.url);
    }
    co_return response;
  }

  // Tries a held request first, then a switch of endpoint, and otherwise reports the failure and
  // passes it on. Each kind of re-send leaves a mark in the extras, so it happens at most once per
  // request.
  async::Task<http::Response> onError(HttpError error, http::HttpClient& client) override {
    const http::RequestPtr request = error.request();
    if (retired_ || !request || !MyAPI::accountRequestIsCurrent(*request)) throw error;
    // A failure that came with a reply is not a connection failure here, so an error status alone
    // never moves the endpoint.
    const bool connectionLevel = !error.response() && MyAPI::isConnectionLevelFailure(error);

    // A failure of a held request does not count against the endpoint: this branch ends in a
    // re-send or an error and never reaches the switch below.
    if (ReconnectHold::wasHeld(request->extra) && connectionLevel) {
      // Three conditions must hold: no such retry yet, nothing sent so far, and a caller outside
      // the owner zone. Otherwise the error is final.
      if (!request->extra.flag(extras::reconnectHoldRetry) && MyAPI::failedBeforeSending(error) &&
          !ReconnectHold::inOwnerZone()) {
        co_await ReconnectHold::whenReleased();
        // The account may have changed during the wait, and then the request must not go out
        // again.
        if (!MyAPI::accountRequestIsCurrent(*request)) throw error;
        auto again = http::copyOptions(*request);
        // The wait for the release is not the request's: the re-send gets a whole deadline.
        again->deadlineAt.reset();
        // The retry mark prevents a second round. The held mark is removed so that it is present
        // again only if the gate really holds the copy.
        again->extra.set(extras::reconnectHoldRetry, true);
        again->extra.remove(extras::reconnectHoldHeld);
        // A failed re-send was finished by its own pass through this callback.
        co_return co_await client.fetch(again);
      }
      finishError(error);
      throw error;
    }

    const auto base = ApiEndpoint::matchingBase(request->url);
    if (connectionLevel && !request->extra.flag(extras::endpointRetried) && base) {
      // The switch comes before the test for repeating, so a request that cannot be repeated still
      // moves later ones off the failed base.
      const auto next = co_await ApiEndpoint::switchAfterFailure(*base);
      if (!MyAPI::accountRequestIsCurrent(*request)) throw error;
      const QString method = request->method.toUpper();
      // A repeat must not carry out an action twice. A GET that timed out while receiving is sent
      // again; a POST in the same state is not, unless it is marked idempotentRetry, because the
      // server may have acted. A POST that never connected may be repeated.
      const bool safe = method == "GET" || method == "HEAD" || method == "OPTIONS" ||
                        request->extra.flag(extras::idempotentRetry) ||
                        MyAPI::failedBeforeSending(error);
      if (next && safe) {
        auto again = http::copyOptions(*request);
        again->url = QUrl(ApiEndpoint::replaceBase(request->url, *base, *next));
        // Keeps onRequest from choosing the base again and this callback from switching a second
        // time.
        again->extra.set(extras::endpointRetried, true);
        co_return co_await client.fetch(again);
      }
    }
    finishError(error);
    throw error;
  }

 private:
  bool retired_ = false;
};

// The interceptor is also kept here so that resetForTesting can retire it; the client alone offers
// no way to that here.
std::shared_ptr<ApiInterceptor>& interceptorSlot() {
  static std::shared_ptr<ApiInterceptor> i;
  return i;
}

std::unique_ptr<http::HttpClient> makeClient() {
  auto client = std::make_unique<http::HttpClient>();
  client->options.connectTimeout = 10s;
  client->options.receiveTimeout = 30s;
  client->options.sendTimeout = 30s;
  client->options.deadline = MyAPI::requestDeadline;
  client->options.responseType = http::ResponseType::json;
  client->options.contentType = QStringLiteral("application/json");
  client->options.headers.set(QStringLiteral("X-Client-Platform"), QStringLiteral("windows"));
  ApiEndpoint::configureMirrorHttpClient(*client);
  interceptorSlot() = std::make_shared<ApiInterceptor>();
  client->addInterceptor(interceptorSlot());
  client->addInterceptor(std::make_shared<nopay::NopayAuthHeadersInterceptor>());
  return client;
}

// Empty until client() is first called, and again after a reset, when the next call builds a new
// client.
std::unique_ptr<http::HttpClient>& clientSlot() {
  static std::unique_ptr<http::HttpClient> c;
  return c;
}

}  // namespace

http::HttpClient& MyAPI::client() {
  auto& c = clientSlot();
  if (!c) c = makeClient();
  return *c;
}

// Defaults for requests made through options(). The reference is writable: applyClientIdentity
// adds to it and resetForTesting starts it over.
http::Headers& MyAPI::optionsHeaders() {
  static http::Headers headers = [] {
    http::Headers h;
    h.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    h.set(QStringLiteral("X-Client-Platform"), QStringLiteral("windows"));
    return h;
  }();
  return headers;
}

http::RequestPtr MyAPI::options() {
  auto r = std::make_shared<http::RequestOptions>();
  // The headers are copied, so a change made to one request does not reach the shared defaults.
  r->headers = optionsHeaders();
  return r;
}

// One clock for the process, driven by elapsed time so that changing the system time does not
// shift it. The timer starts at the first reading.
SpeedServerClock& MyAPI::speedClock() {
  static SpeedServerClock clock([] {
    static QElapsedTimer t = [] {
      QElapsedTimer e;
      e.start();
      return e;
    }();
    // The hook is looked up on each reading, so it can be set after the clock was created.
    return speedMonotonicMs ? speedMonotonicMs() : t.elapsed();
  });
  return clock;
}

// Tells failures of the connection from answers and cancellations. onError relies on it when
// choosing whether to wait for a release or switch the endpoint.
bool MyAPI::isConnectionLevelFailure(const HttpError& e) {
  switch (e.kind()) {
    case ErrorKind::connectionTimeout:
    case ErrorKind::sendTimeout:
    case ErrorKind::receiveTimeout:
    case ErrorKind::connectionError:
      return true;
    case ErrorKind::badCertificate:
      // A certificate problem alone does not count. It does when a socket or handshake failure
      // lies beneath it.
      return e.causeAs<http::SocketCause>() || e.causeAs<http::TlsHandshakeCause>();
    case ErrorKind::unknown: {
      if (e.causeAs<http::SocketCause>() || e.causeAs<http::TlsHandshakeCause>()) return true;
      const auto* h = e.causeAs<http::HttpProtocolCause>();
      // A broken HTTP exchange counts, but a redirect problem does not: there the server was
      // reached and did answer.
      return h && !h->redirect;
    }
    default:
      return false;
  }
}

// Narrower than isConnectionLevelFailure, because a true result permits repeating even a POST. A
// send timeout is left out since part of the request may have arrived, and so is an unknown
// failure with only a socket cause, which can break off midway.
bool MyAPI::failedBeforeSending(const HttpError& e) {
  return e.kind() == ErrorKind::connectionTimeout || e.kind() == ErrorKind::connectionError ||
         (e.kind() == ErrorKind::unknown && e.causeAs<http::TlsHandshakeCause>());
}

async::Task<DataOrFailure<>> MyAPI::healthCheck() {
  std::exception_ptr failure;
  std::optional<HttpError> clientError;
  try {
    http::RequestPtr request = options();
    // Replaces the client's general deadline, so the check has a time limit of its own.
    request->deadline = healthDeadline;
    http::Response r =
        co_await client().get(ApiEndpoint::current() + QStringLiteral("/health"), request);
    // Both conditions are needed: a 200 with another body, such as a sign-in page of a network,
    // fails and shows the start of what came back.
    if (r.statusCode == 200 && models::json::strictText(r.data, "status") == "success")
      co_return DataOrFailure<>::success();
    co_return DataOrFailure<>::failure(tr(QStringLiteral("unexpected_response")) + ' ' +
                                       http::bodyPrefix(r.data));
  } catch (const HttpError& e) {
    clientError = e;
  } catch (const std::exception& e) {
    co_return DataOrFailure<>::failure(QString::fromUtf8(e.what()));
  }
  // Reached only through the HttpError handler, so the value is set. The error goes along with the
  // text for callers that need more than a message.
  const HttpError& e = *clientError;
  if (e.response())
    co_return DataOrFailure<>::failure(getErrorMessage(e.response()->statusCode), e);
  co_return DataOrFailure<>::failure(formatErrorForUser(std::make_exception_ptr(e)), e);
}

void MyAPI::dropPooledConnections() {
  try {
    // The new adapter is installed before the old one is closed, so the client has a usable one
    // throughout. Failures are ignored, and the caller gets no sign of them.
    auto old = client().setAdapter(ApiEndpoint::mirrorAdapter());
    if (old) old->close();
  } catch (...) {
  }
}

QString MyAPI::formatErrorForUser(const QString& text) {
  return formatErrorMessage(text);
}

// Rethrows the stored exception to choose a text by its type. The handlers are tried in order, so
// the specific types must stay ahead of std::exception.
QString MyAPI::formatErrorForUser(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const async::TimeoutError&) {
    return tr(QStringLiteral("server_response_timeout_please_try_again"));
  } catch (const HttpError& e) {
    // With a reply, its status decides; the reasons below apply only when no answer came.
    if (e.response()) return getErrorMessage(e.response()->statusCode);
    switch (describeUnreachableFailure(e)) {
      case NetworkFailureReason::hostLookupFailed:
        return tr(QStringLiteral("network_host_lookup_failed"));
      case NetworkFailureReason::connectionRefused:
        return tr(QStringLiteral("network_connection_filtered"));
      case NetworkFailureReason::certificateRejected:
        return tr(QStringLiteral("network_certificate_rejected"));
      case NetworkFailureReason::handshakeInterrupted:
        return tr(QStringLiteral("network_tls_interrupted"));
      case NetworkFailureReason::timedOut:
        return tr(QStringLiteral("connection_timeout_please_try_again"));
      case NetworkFailureReason::unreachable:
        return tr(QStringLiteral("no_connection_to_tolvanvpn"));
    }
  } catch (const std::exception& e) {
    return formatErrorMessage(QString::fromUtf8(e.what()));
  } catch (...) {
  }
  return formatErrorMessage(QStringLiteral("unknown error"));
}

// Matches known words in an error text, with capitals counting in the first four tests. The order
// matters: "connectTimeout: network" gives the timeout text, because timeouts are tested before
// the network words.
QString MyAPI::formatErrorMessage(const QString& text) {
  auto has = [&](std::initializer_list<const char*> words) {
    for (const char* w : words)
      if (text.contains(QLatin1String(w))) return true;
    return false;
  };
  if (has({"connectTimeout", "connection timeout", "took longer than"}))
    return tr(QStringLiteral("connection_timeout_please_try_again"));
  if (has({"receiveTimeout", "receive timeout"}))
    return tr(QStringLiteral("server_response_timeout_please_try_again"));
  if (has({"sendTimeout", "send timeout"}))
    return tr(QStringLiteral("request_timeout_please_try_again"));
  if (has({"Failed host lookup", "network", "SocketException"}))
    return tr(QStringLiteral("connection_error_check_internet"));
  // Text of up to 100 characters is shown as it is. Only longer text, which is unfit for a
  // message, goes on to the looser lower-case tests.
  if (text.size() <= 100) return text;
  const QString lower = text.toLower();
  // Tested before the connection words, so a long text holding both "connection" and "timeout" is
  // reported as a timeout.
  if (lower.contains(QLatin1String("timeout")))
    return tr(QStringLiteral("connection_timeout_please_try_again"));
  if (lower.contains(QLatin1String("connection")) || lower.contains(QLatin1String("network")))
    return tr(QStringLiteral("connection_error_check_internet"));
  return tr(QStringLiteral("unknown_error_2"));
}

// Chooses the text for a status, with 0 standing for no connection. A status without its own text
// keeps its number in front, so 418 gives "418: " and the general text.
QString MyAPI::getErrorMessage(int status, bool isCheckPassword) {
  switch (status) {
    case 0:
      return tr(QStringLiteral("no_connection_to_tolvanvpn"));
    case 400:
      return tr(QStringLiteral("400_bad_request_incorrect_or_missing_parameters"));
    case 401:
      // When a password is being checked, a 401 means wrong credentials and not an expired
      // session.
      return tr(isCheckPassword ? QStringLiteral("invalid_email_or_password")
                                : QStringLiteral("401_unauthorized_invalid_or_expired_token"));
    case 404:
      return tr(QStringLiteral("404_not_found_requested_resource_not_found"));
    case 500:
      return tr(QStringLiteral("500_internal_server_error_unexpected_server_error"));
    case 502:
    case 503:
    case 504:
      return tr(QStringLiteral("server_temporarily_unavailable"));
    default:
      return QString::number(status) + QStringLiteral(": ") + tr(QStringLiteral("unknown_error"));
  }
}

// Tells whether a body reports an error, whether it arrives as parsed JSON or as text holding
// JSON. Text that cannot be decoded is not an API error.
bool MyAPI::isApiError(const http::Json& body) {
  http::Json value = body;
  if (body.is_string()) {
    value = ::orvix::json::Decode<http::Json>(body.get<std::string>());
    if (value.is_discarded()) return false;
  }
  return value.is_object() && value.contains("status") && value["status"] == "error";
}

// Unwraps an answer: {"data":{"a":1}} gives {"a":1}, while {"data":[1]} comes back whole because
// only an object is unwrapped. A body that is no object gives nothing.
std::optional<http::Json> MyAPI::shareBody(const http::Json& body) {
  if (!body.is_object()) return std::nullopt;  // JSON object keys are always strings here
  if (body.contains("data") && body["data"].is_object()) return body["data"];
  return body;
}

http::RequestPtr MyAPI::shareAuth() {
  // Starts from empty options, so the defaults of optionsHeaders() are not included.
  auto r = std::make_shared<http::RequestOptions>();
  r->headers.set(QStringLiteral("Authorization"),
                 QStringLiteral("Bearer ") + accessToken.value_or(QString()));
  return r;
}

// Writes the headers to both the client's defaults and optionsHeaders(), since a request may draw
// on either. A reset discards both sets, so this has to be called again afterwards.
void MyAPI::applyClientIdentity() {
  const std::pair<QString, QString> headers[] = {
      {QStringLiteral("X-Client-Version"), ClientIdentity::version},
      {QStringLiteral("X-Client-Platform"), QStringLiteral("windows")},
      {QStringLiteral("X-Device-Name"), ClientIdentity::deviceLabel()},
      {QStringLiteral("X-Client-Install"), ClientIdentity::installKind},
      {QStringLiteral("X-Client-Features"), QStringLiteral("split_block")},
  };
  for (const auto& [name, value] : headers) {
    // An empty value is skipped, which leaves a header set by an earlier call as it was.
    if (value.isEmpty()) continue;
    client().options.headers.set(name, value);
    optionsHeaders().set(name, value);
  }
}

namespace {

// Holds the pending or finished lookup of the device id, shared by callers of installDeviceId.
std::optional<SharedTask<QString>>& deviceIdSlot() {
  static std::optional<SharedTask<QString>> slot;
  return slot;
}

// The analytics device id, one per install: the preference when it holds a
// UUID, else a new one stored there first.
async::Task<QString> readOrMakeDeviceId() {
  const QString key = QStringLiteral("analytics_device_id");
  const std::optional<QString> stored = co_await PreferenceAccess::current().read(key);
  // fromString gives a null UUID for malformed text, and then a new id replaces the stored one.
  // Surrounding spaces are tolerated but not returned.
  if (stored && !QUuid::fromString(stored->trimmed()).isNull()) co_return stored->trimmed();
  const QString made = QUuid::createUuid().toString(QUuid::WithoutBraces);
  // Stored before it is returned: when the write throws, no caller gets an id that the next start
  // would not find.
  co_await PreferenceAccess::current().write(key, made);
  co_return made;
}

// Every caller shares one pending result; a failed one is dropped, so the next call tries again.
async::Task<QString> installDeviceId() {
  auto& slot = deviceIdSlot();
  // No wait lies between the test and the assignment, so a second caller finds the first one's
  // task instead of making another id.
  if (!slot) slot = SharedTask<QString>(readOrMakeDeviceId());
  // A copy of its own, because the slot may be emptied or refilled while this caller waits.
  const SharedTask<QString> mine = *slot;
  try {
    co_return co_await mine.get();
  } catch (...) {
    // Several callers can see the same failure. The comparison lets them drop only the result they
    // waited for, not a new attempt already begun by another.
    if (deviceIdSlot() && *deviceIdSlot() == mine) deviceIdSlot().reset();
    throw;
  }
}

}  // namespace

async::Task<QString> MyAPI::analyticsDeviceId() {
  // The default is filled in only when no other source was set, so a source set beforehand is
  // respected.
  if (!deviceIdForLoginApproval) deviceIdForLoginApproval = installDeviceId;
  // Called through a local copy, so replacing the member during the wait does not destroy the
  // function that is still running.
  const std::function<async::Task<QString>()> read = deviceIdForLoginApproval;
  co_return co_await read();
}

// Gives the device header, or an empty map when the id fails to arrive within deviceIdWait. The
// caller can then go on without the header.
async::Task<std::map<QString, QString>> MyAPI::deviceIdHeader() {
  if (!deviceIdForLoginApproval) deviceIdForLoginApproval = installDeviceId;
  // The wait is a named task and the answer one local: g++ 12 destroyed the
  // temporaries of the nested co_await expression twice (a heap corruption
  // at the first approval request).
  std::map<QString, QString> header;
  try {
    auto read = async::timeout(deviceIdForLoginApproval(), deviceIdWait);
    const QString id = (co_await std::move(read)).trimmed();
    if (!id.isEmpty()) header.emplace(QStringLiteral("X-Device-ID"), id);
  } catch (...) {
  }
  co_return header;
}

}  // namespace tolvan::services

namespace tolvan::services {

// Brings the static state back to that of a fresh start. The old client is set aside first, then
// session, device and speed state are cleared.
void MyAPI::resetForTesting() {
  // A request of an earlier test may still be inside the client's callbacks,
  // which hold it by reference across waits: end its requests, keep it alive.
  static std::vector<std::unique_ptr<http::HttpClient>> retired;
  if (auto& c = clientSlot()) {
    // Retired before close(), so that the failures caused by closing already pass through the
    // callbacks without touching diagnostics or the endpoint.
    if (auto& i = interceptorSlot()) i->retire();
    interceptorSlot().reset();
    c->close(true);
    // Moving the pointer empties the slot, so the next client() call builds a new client with its
    // own interceptor.
    retired.push_back(std::move(c));
  }
  optionsHeaders() = http::Headers();
  optionsHeaders().set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
  optionsHeaders().set(QStringLiteral("X-Client-Platform"), QStringLiteral("windows"));
  accessToken.reset();
  currentRefreshToken.reset();
  restoredSessionRevision.reset();
  lastKeepFreshAt.reset();
  refreshInFlight_.reset();
  refreshInFlightKey_.reset();
  refreshInFlightGuard_.reset();
  lastRotatedToken_.reset();
  refreshResultOutcomes_.clear();
  deviceIdSlot().reset();
  orvixPortOverrides_.clear();
  orvixOnlyPort22_.clear();
  orvixEnabledFallbackPorts_.clear();
  // Time samples from an earlier test would otherwise let freshSpeedClock skip its probe.
  speedClock().forget();
  // Journal and store go together, so the next speedRecovery() call starts again from the
  // platform's default unless a test sets a store.
  speedRecovery_.reset();
  speedRecoveryStore_.reset();
  trialOwnerCache_.reset();
  trialOwnerCacheRevision_.reset();
  // Keyed by owner and revision, which a guest of the next test shares.
  forgetCachedFullPackageList();
  setReplacingInvoiceId(std::nullopt);
}

}  // namespace tolvan::services
