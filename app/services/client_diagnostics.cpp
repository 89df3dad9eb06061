#include "app/services/client_diagnostics.h"

#include <QRegularExpression>
#include <QUuid>

#include "app/services/api_backoff.h"
#include "app/services/app_error_metadata.h"
#include "app/services/reconnect_hold/reconnect_hold.h"
#include "platform/async/timeout.h"

namespace tolvan::services {

namespace {
constexpr int kMaxInFlight = 256;
constexpr size_t kMaxEvents = 500;
const char* const kContextKey = "diagnostic_context";

std::deque<TracePtr>& flights() {
  static std::deque<TracePtr> f;
  return f;
}
std::deque<DiagnosticsEvent>& store() {
  static std::deque<DiagnosticsEvent> e;
  return e;
}
void dropFlight(const TracePtr& t) {
  auto& f = flights();
  for (auto it = f.begin(); it != f.end(); ++it) {
    if (*it == t) {
      f.erase(it);
      return;
    }
  }
}
}  // namespace

TracePtr ClientDiagnostics::traceOf(const http::RequestOptions& request) {
  const TracePtr* t = request.extra.get<TracePtr>(kContextKey);
  return t ? *t : nullptr;
}

void ClientDiagnostics::requestStarted(http::RequestOptions& request) {
  if (traceOf(request)) return;
  auto trace = std::make_shared<RequestTrace>();
  trace->requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
  trace->properties["request_id"] = trace->requestId.toStdString();
  trace->properties["method"] = request.method.toStdString();
  trace->properties["path"] = request.url.path().toStdString();
  request.headers.set(QStringLiteral("X-Client-Request-ID"), trace->requestId);
  request.extra.set(kContextKey, trace);
  auto& f = flights();
  f.push_back(trace);
  while (f.size() > kMaxInFlight) f.pop_front();
}

void ClientDiagnostics::requestFinished(http::RequestOptions& request,
                                        const http::Response* response,
                                        const http::HttpError* error) {
  if (!(error && ReconnectHold::wasHeld(request.extra)))
    ApiBackoff::instance().observe(response ? nullptr : error);
  TracePtr trace = traceOf(request);
  if (!trace || trace->finished) return;
  trace->finished = true;
  dropFlight(trace);
  const http::Response* answer =
      response ? response : (error && error->response() ? &*error->response() : nullptr);
  nlohmann::ordered_json fields;
  fields["ok"] = answer && answer->statusCode >= 200 && answer->statusCode < 300;
  if (answer) fields["http_status"] = answer->statusCode;
  if (error) fields["reason"] = http::errorKindName(error->kind());
  static const QRegularExpression codeShape(QStringLiteral("^[a-zA-Z0-9_.-]{1,100}$"));
  if (answer && answer->data.is_object() && answer->data.contains("code") &&
      answer->data["code"].is_string() &&
      codeShape.match(QString::fromStdString(answer->data["code"].get<std::string>())).hasMatch()) {
    fields["error_code"] = answer->data["code"];
  } else if (error) {
    if (auto c = ApiBackoff::networkErrorCode(*error)) fields["error_code"] = c->toStdString();
  }
  record("api_request", fields, trace);
}

void ClientDiagnostics::deferAuthRetry(http::RequestOptions& request) {
  if (TracePtr t = traceOf(request)) dropFlight(t);
}

bool ClientDiagnostics::networkFailureReported(const FailureCause& cause) {
  if (!cause.error || cause.error->response()) return false;
  const auto& e = *cause.error;
  const bool network = e.kind() == http::ErrorKind::connectionTimeout ||
                       e.kind() == http::ErrorKind::connectionError ||
                       (e.kind() == http::ErrorKind::unknown && e.causeAs<http::SocketCause>());
  if (!network || !e.request()) return false;
  TracePtr t = traceOf(*e.request());
  return t && t->finished;
}

TracePtr ClientDiagnostics::forFailure(const FailureCause& cause) {
  const http::RequestPtr* request = nullptr;
  if (cause.error && cause.error->request()) request = &cause.error->request();
  if (!request && cause.response && cause.response->request) request = &cause.response->request;
  return request ? traceOf(**request) : nullptr;
}

void ClientDiagnostics::record(const std::string& name, nlohmann::ordered_json fields,
                               TracePtr request) {
  nlohmann::ordered_json merged = nlohmann::ordered_json::object();
  if (request) merged.update(request->properties);
  merged.update(fields);
  merged = AppErrorMetadata::forEvent(name, merged);
  auto& s = store();
  s.push_back({name, std::move(merged)});
  while (s.size() > kMaxEvents) s.pop_front();
}

QString ClientDiagnostics::text(const QString& value, int limit) {
  static const QRegularExpression bearer(QStringLiteral("(?i)bearer\\s+[A-Za-z0-9._~+/=-]+"));
  // A JSON Web Token anywhere: its header always starts with the Base64 of '{"'.
  static const QRegularExpression jwt(
      QStringLiteral("\\beyJ[A-Za-z0-9_-]{4,}\\.[A-Za-z0-9_-]{4,}(?:\\.[A-Za-z0-9_-]*)?"));
  // name=value, name: value and JSON's "name":"value" (also escaped inside a JSON text).
  static const QRegularExpression secret(
      QStringLiteral("(?i)\\b([a-z_]*(?:key|token|password|secret)[a-z_]*)((?:\\\\?[\"'])?\\s*[=:]"
                     "\\s*)((?:\\\\?[\"'])?)"
                     "[^\\s\"'\\\\&;,]+"));
  static const QRegularExpression email(
      QStringLiteral("[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}"));
  static const QRegularExpression url(QStringLiteral("(?i)\\b(?:https?|wss?)://[^\\s\"']+"));
  static const QRegularExpression ipv4(QStringLiteral("\\b\\d{1,3}(?:\\.\\d{1,3}){3}\\b"));
  // A private key block, also one cut off before its end line; its body holds
  // no "key=" the patterns below would see.
  static const QRegularExpression pem(
      QStringLiteral("-----BEGIN ((?:[A-Z0-9]+ )*PRIVATE KEY|OpenVPN Static key V1)-----"
                     "(?:[\\s\\S]*?-----END \\1-----|[\\s\\S]*\\z)"));
  QString s = value;
  s.replace(pem, QStringLiteral("-----BEGIN \\1-----<redacted>-----END \\1-----"));
  s.replace(bearer, QStringLiteral("Bearer <redacted>"));
  s.replace(jwt, QStringLiteral("<jwt>"));
  s.replace(secret, QStringLiteral("\\1\\2\\3<redacted>"));
  s.replace(email, QStringLiteral("<email>"));
  s.replace(url, QStringLiteral("<url>"));
  s.replace(ipv4, QStringLiteral("<ip>"));
  return s.left(limit);
}

int ClientDiagnostics::inFlight() {
  return int(flights().size());
}
const std::deque<DiagnosticsEvent>& ClientDiagnostics::events() {
  return store();
}
void ClientDiagnostics::clearForTesting() {
  flights().clear();
  store().clear();
}

async::Task<void> ClientDiagnostics::handOverBeforeAccountChange(
    std::chrono::milliseconds timeout) {
  if (!accountHandOver) co_return;
  try {
    co_await async::timeout(accountHandOver(), timeout);
  } catch (...) {
    // A slow or failed flush must not hold up the account change.
  }
}

}  // namespace tolvan::services
