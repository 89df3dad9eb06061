/*
 * Follows a request from start to finish through a RequestTrace kept in the request's extras and,
 * while open, in a shared list of flights. A finished request takes one of three paths: a quick
 * background success joins a rollup, a repeated background network failure joins a series, and
 * other outcomes become single events through record(). Flights, rollups and series are
 * process-wide statics without locking here, so calls must not overlap across threads. Their time
 * limits are checked as requests start and finish. The hand-overs force out whatever is gathered
 * before they start a delivery.
 */
#include "app/services/client_diagnostics.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QUuid>
#include <algorithm>
#include <set>

#include "app/services/analytics_extras.h"
#include "app/services/api_backoff.h"
#include "app/services/app_error_metadata.h"
#include "app/services/connection_events.h"
#include "app/services/quality/app_start_timing.h"
#include "app/services/quality/dns_failure_reporter.h"
#include "app/services/reconnect_hold/reconnect_hold.h"
#include "app/services/trial_offer_analytics.h"
#include "platform/async/timeout.h"

namespace tolvan::services {

using OJson = nlohmann::ordered_json;

namespace {
constexpr int kMaxInFlight = 256;
constexpr std::int64_t kInFlightAfterMs = 10'000;
// Ten minutes for the rollup and, below, thirty for the failure series, both in monotonic
// milliseconds.
constexpr std::int64_t kRollupWindowMs = 600'000;
constexpr std::int64_t kSeriesWindowMs = 1'800'000;
constexpr std::int64_t kRolledUpAtMostMs = 3'000;
constexpr std::size_t kMaxSamples = 512;
const char* const kContextKey = "diagnostic_context";

// Open traces, oldest at the front. requestStarted relies on that order when it evicts from the
// front.
std::deque<TracePtr>& flights() {
  static std::deque<TracePtr> f;
  return f;
}
// Matches by pointer identity. A trace that was already evicted or deferred is not found, and the
// call then does nothing.
void dropFlight(const TracePtr& t) {
  auto& f = flights();
  for (auto it = f.begin(); it != f.end(); ++it) {
    if (*it == t) {
      f.erase(it);
      return;
    }
  }
}

std::string isoUtc() {
  return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
}

// The counters reveal a change that came and went between two looks at the state. A request that
// starts and finishes in "resumed" with backgroundChanges going from 2 to 3 was in the background
// in between.
struct Lifecycle {
  std::optional<std::string> state;
  std::int64_t backgroundChanges = 0;
  std::int64_t detachChanges = 0;
  bool installed = false;
};
Lifecycle& lifecycle() {
  static Lifecycle l;
  return l;
}

// One group of quick background successes with the same scope, operation and method. The samples
// stop at kMaxSamples, while count and longest go on, so the median describes the first 512
// requests of a busy window.
struct Rollup {
  std::string scope;
  TrialOfferAnalytics::Recorder recorder;
  std::string operation;
  std::string method;
  std::int64_t count = 0;
  std::int64_t longest = 0;
  std::vector<std::int64_t> samples;
  std::string firstSeen;
  std::string lastSeen;
};
// windowStart is set exactly while entries holds something: the first entry opens the window and a
// flush clears both.
struct Rollups {
  std::vector<std::pair<std::string, Rollup>> entries;  // insertion-ordered
  std::optional<std::int64_t> windowStart;
};
Rollups& rollups() {
  static Rollups r;
  return r;
}

// A run of background network failures under one recorder scope. The failure that opens the series
// is recorded as its own event, so count starts at 0 and covers the later ones.
struct FailureSeries {
  std::string scope;
  TrialOfferAnalytics::Recorder recorder;
  std::int64_t startedAt = 0;
  std::int64_t count = 0;
  std::vector<std::pair<std::string, int>> operations;
  std::vector<std::pair<std::string, int>> errorCodes;
  std::optional<std::string> method;
  std::optional<std::string> reason;
  std::string firstSeen;
  std::string lastSeen;
};
std::optional<FailureSeries>& series() {
  static std::optional<FailureSeries> s;
  return s;
}

// Appending new keys keeps them in first-seen order, which decides ties in mostFrequent.
void countUp(std::vector<std::pair<std::string, int>>& counts, const std::string& key) {
  for (auto& [k, n] : counts)
    if (k == key) {
      ++n;
      return;
    }
  counts.push_back({key, 1});
}
std::string mostFrequent(const std::vector<std::pair<std::string, int>>& counts) {
  const std::pair<std::string, int>* best = nullptr;
  // The strict comparison lets the earliest key win a tie: counts of a=2, b=2 give a. An empty
  // list gives an empty string.
  for (const auto& e : counts)
    if (!best || e.second > best->second) best = &e;
  return best ? best->first : std::string();
}

// Event uploads are left out because tracing them would produce more events to upload. Other
// requests can opt out with the diagnostics_skip flag.
bool isTelemetry(const http::RequestOptions& request) {
  return request.url.path(QUrl::FullyEncoded).endsWith(QLatin1String("/events")) ||
         request.extra.flag("diagnostics_skip");
}

// An error that carries a response means the server was reached, so it is not a network failure
// whatever its kind. An unknown kind counts only with a socket cause.
bool isNetworkFailure(const http::HttpError& e) {
  if (e.response()) return false;
  return e.kind() == http::ErrorKind::connectionTimeout ||
         e.kind() == http::ErrorKind::connectionError ||
         (e.kind() == http::ErrorKind::unknown && e.causeAs<http::SocketCause>());
}

std::string stateName(const std::optional<std::string>& s) {
  return s ? *s : std::string("unknown");
}

// Works on a copy of the start properties and leaves the trace untouched, so the caller decides
// when the trace becomes finished.
OJson finishProperties(const RequestTrace& t, std::int64_t now) {
  OJson p = t.properties;
  p["elapsed_ms"] = now - t.startedAt;
  const Lifecycle& l = lifecycle();
  p["lifecycle_at_start"] = stateName(t.lifecycleAtStart);
  p["lifecycle_at_finish"] = stateName(l.state);
  const auto& s = t.lifecycleAtStart;
  // Being in the background at the start or entering it since outranks a detach, so a request that
  // saw both is "observed". "not_observed" needs a known start state and no change in either
  // counter.
  if ((s && (*s == "hidden" || *s == "paused")) ||
      l.backgroundChanges != t.backgroundChangesAtStart)
    p["background_span"] = "observed";
  else if (!s || *s == "detached" || l.detachChanges != t.detachChangesAtStart)
    p["background_span"] = "unknown";
  else
    p["background_span"] = "not_observed";
  return p;
}

}  // namespace

// The timer starts at the first reading, so values are useful only as differences from one
// another. It is unaffected by wall clock changes, unlike the isoUtc timestamps. The reference
// lets a caller swap the function.
std::function<std::int64_t()>& ClientDiagnostics::monotonicClock() {
  static std::function<std::int64_t()> clock = [] {
    static QElapsedTimer t = [] {
      QElapsedTimer e;
      e.start();
      return e;
    }();
    return std::int64_t(t.elapsed());
  };
  return clock;
}

// Created at first use and then unchanged for the life of the process.
const QString& ClientDiagnostics::sessionId() {
  static const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  return id;
}

const async::TaskLocal<std::string>& ClientDiagnostics::attemptMark() {
  static const async::TaskLocal<std::string> mark{"diagnosticAttempt"};
  return mark;
}

OJson ClientDiagnostics::context() {
  OJson c{{"session_id", sessionId().toStdString()}, {"screen", text(screen(), 120).toStdString()}};
  if (const std::string* a = attemptId()) c["attempt_id"] = *a;
  return c;
}

// Keeps only segments from the fixed list, so ids and other variable parts stay out of events and
// requests group together: "/api/orders/8841/cancel" becomes "/api/orders/:param/cancel". A new
// backend path segment shows as ":param" until it is added to the list.
std::string ClientDiagnostics::endpoint(const QUrl& url) {
  static const std::set<QString> known{
      "api",           "account",     "auth",          "login",
      "register",      "logout",      "refresh",       "token",
      "apple",         "google",      "oauth",         "orders",
      "create",        "events",      "subscriptions", "recurring",
      "trial",         "cancel",      "resume",        "services",
      "active",        "suspended",   "history",       "payments",
      "verify",        "sessions",    "devices",       "invoices",
      "pricing",       "packages",    "locations",     "catalog",
      "vpn",           "config",      "configs",       "settings",
      "notifications", "push",        "announcements", "support",
      "tickets",       "qel",         "assistant",     "autofix",
      "split",         "intent",      "rules",         "protocols",
      "ports",         "referral",    "bonus",         "slots",
      "renew",         "restart",     "reinstall",     "share",
      "invite",        "accept",      "decline",       "password",
      "reset",         "forgot",      "email",         "confirm",
      "link",          "speed-check", "lease",         "start",
      "finish",        "feedback",    "checkout",      "measurement-requests"};
  // The fully encoded form keeps an escaped slash inside its segment, so it cannot split one
  // segment into two.
  QString path = url.path(QUrl::FullyEncoded);
  if (path.startsWith(u'/')) path.remove(0, 1);
  if (path.isEmpty()) return "/";
  QStringList out;
  for (const QString& segment : path.split(u'/'))
    out << (known.count(segment) ? segment : QStringLiteral(":param"));
  return "/" + out.join(u'/').toStdString();
}

// Null for a request that was never traced, such as telemetry, so callers have to check.
TracePtr ClientDiagnostics::traceOf(const http::RequestOptions& request) {
  const TracePtr* t = request.extra.get<TracePtr>(kContextKey);
  return t ? *t : nullptr;
}

void ClientDiagnostics::requestStarted(http::RequestOptions& request) {
  // A request that already carries a trace keeps it, so sending the same options again does not
  // change its id, start time or recorder.
  if (isTelemetry(request) || traceOf(request)) return;
  installLifecycleTracking();
  auto trace = std::make_shared<RequestTrace>();
  trace->requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
  const std::string* attempt = attemptId();
  request.extra.set("diagnostic_request_id", trace->requestId);
  if (attempt) request.extra.set("diagnostic_attempt_id", *attempt);
  request.headers.set(QStringLiteral("X-Client-Request-ID"), trace->requestId);
  if (attempt)
    request.headers.set(QStringLiteral("X-Client-Attempt-ID"), QString::fromStdString(*attempt));
  trace->properties["request_id"] = trace->requestId.toStdString();
  if (attempt) trace->properties["attempt_id"] = *attempt;
  trace->properties["operation"] = endpoint(request.url);
  trace->properties["method"] = request.method.toStdString();
  trace->startedAt = monotonicClock()();
  // Captured at the start, so later events about this request go to the recorder and scope in
  // force now, even if another one is current by the time it finishes.
  trace->recorder = TrialOfferAnalytics::captureDiagnosticRecorder();
  trace->recorderScope = TrialOfferAnalytics::diagnosticRecorderScope();
  trace->background = inBackground() || request.extra.flag("diagnostics_background");
  const Lifecycle& l = lifecycle();
  trace->lifecycleAtStart = l.state;
  trace->backgroundChangesAtStart = l.backgroundChanges;
  trace->detachChangesAtStart = l.detachChanges;
  request.extra.set(kContextKey, trace);
  auto& f = flights();
  // Eviction only ends the in-flight watch. The trace stays in the request's extras and can still
  // be finished normally.
  if (f.size() >= kMaxInFlight) f.pop_front();
  f.push_back(trace);
  sweepInFlight();
  flushRequestRollup();
}

void ClientDiagnostics::requestFinished(http::RequestOptions& request,
                                        const http::Response* response,
                                        const http::HttpError* error) {
  // Runs before the telemetry check, so event uploads inform the backoff too. An error from a
  // request that was held is kept from it, and a response passes null even when an error came
  // along.
  if (!(error && ReconnectHold::wasHeld(request.extra)))
    ApiBackoff::instance().observe(response ? nullptr : error);
  if (isTelemetry(request)) return;
  // An error may bring its own response. A 500 delivered as an error therefore has a status and is
  // treated below as an answer from the server.
  const http::Response* answer =
      response ? response : (error && error->response() ? &*error->response() : nullptr);
  const std::optional<int> status = answer ? std::optional<int>(answer->statusCode) : std::nullopt;
  const http::Json* body = answer ? &answer->data : nullptr;
  // A body whose status is "error" counts as a failure even under HTTP 200.
  const bool failed =
      error ||
      (body && body->is_object() && body->contains("status") && (*body)["status"] == "error") ||
      (status && *status >= 400);
  TracePtr trace = traceOf(request);
  // forFailure may have finished this trace already. Stopping here keeps the first finish
  // properties and avoids a second outcome event.
  if (trace && trace->finished) return;
  // This 404 is withheld from the start timing altogether, neither success nor failure, yet it is
  // still recorded below as a failed request.
  const bool measurement404 =
      status && *status == 404 &&
      request.url.path(QUrl::FullyEncoded).endsWith(QLatin1String("/measurement-requests"));
  if (!measurement404) app::AppStartTiming::observeApi(!failed);
  app::DnsFailureReporter::observe(error);

  const std::int64_t now = monotonicClock()();
  OJson props = trace ? finishProperties(*trace, now) : OJson::object();
  // Without a trace the start is unknown: there is no elapsed_ms, and the outcome goes out as a
  // single event since both grouping paths need a trace.
  if (!trace) {
    props["request_id"] = nullptr;
    props["operation"] = endpoint(request.url);
    props["method"] = request.method.toStdString();
    props["background_span"] = "unknown";
  }
  props["ok"] = !failed;
  if (status) props["http_status"] = *status;
  if (error) props["reason"] = http::errorKindName(error->kind());
  // Only short code-like values from the body are accepted, so a sentence in that field does not
  // become an error code. With an error present, the network error code is tried instead.
  static const QRegularExpression codeShape(QStringLiteral("^[a-zA-Z0-9_.-]{1,100}$"));
  if (body && body->is_object() && body->contains("code") && (*body)["code"].is_string() &&
      codeShape.match(QString::fromStdString((*body)["code"].get<std::string>())).hasMatch()) {
    props["error_code"] = (*body)["code"].get<std::string>();
  } else if (error) {
    if (auto c = ApiBackoff::networkErrorCode(*error)) props["error_code"] = c->toStdString();
  }
  if (trace) {
    trace->finished = true;
    // recordTask merges these properties over the event fields once finished is set, so they must
    // already be the complete finish set when record() is called.
    trace->properties = props;
    dropFlight(trace);
  }

  // Any HTTP status, even a 500, proves the server was reached and ends the failure series. What
  // it counted is sent first, since reset() would discard it.
  if (status) {
    flushFailureSeries(true);
    series().reset();
  } else if (error && isNetworkFailure(*error) && trace && trace->background) {
    auto& s = series();
    // A further failure in the same scope is only counted. With three failures in a row, the first
    // is its own event and the other two leave as one event with occurrence_count 2.
    if (s && s->scope == trace->recorderScope) {
      ++s->count;
      countUp(s->operations, props.value("operation", ""));
      if (props.contains("error_code"))
        countUp(s->errorCodes, props["error_code"].get<std::string>());
      if (!s->method) s->method = props.value("method", "");
      if (!s->reason && props.contains("reason")) s->reason = props["reason"].get<std::string>();
      if (s->firstSeen.empty()) s->firstSeen = isoUtc();
      s->lastSeen = isoUtc();
      flushFailureSeries();
      sweepInFlight();
      flushRequestRollup();
      return;
    }
    // No series or another scope: the old one is flushed to its own recorder before being
    // replaced. This failure then falls through and is recorded singly below.
    flushFailureSeries(true);
    s = FailureSeries{};
    s->scope = trace->recorderScope;
    s->recorder = trace->recorder;
    s->startedAt = now;
  }

  const std::int64_t elapsed = props.value("elapsed_ms", std::int64_t(0));
  // A request already reported as in flight finishes with its own event, so both can be paired by
  // request_id. Failed, foreground and slower requests are also recorded singly; exactly 3000 ms
  // still counts as quick.
  if (!failed && trace && trace->background && !trace->reportedInFlight &&
      elapsed <= kRolledUpAtMostMs) {
    auto& r = rollups();
    // All entries share one scope, so checking the front one is enough. A new scope first flushes
    // the old group.
    if (!r.entries.empty() && r.entries.front().second.scope != trace->recorderScope)
      flushRequestRollup(true);
    if (!r.windowStart) r.windowStart = now;
    // The NUL separators keep neighbouring parts from running together, so "ab" with "c" and "a"
    // with "bc" give different keys.
    const std::string key = trace->recorderScope + '\0' + props.value("operation", "") + '\0' +
                            props.value("method", "");
    auto it = std::find_if(r.entries.begin(), r.entries.end(),
                           [&](const auto& e) { return e.first == key; });
    if (it == r.entries.end()) {
      Rollup made;
      made.scope = trace->recorderScope;
      made.recorder = trace->recorder;
      made.operation = props.value("operation", "");
      made.method = props.value("method", "");
      r.entries.push_back({key, std::move(made)});
      it = std::prev(r.entries.end());
    }
    Rollup& u = it->second;
    ++u.count;
    u.longest = std::max(u.longest, elapsed);
    if (u.samples.size() < kMaxSamples) u.samples.push_back(elapsed);
    if (u.firstSeen.empty()) u.firstSeen = isoUtc();
    u.lastSeen = isoUtc();
  } else {
    record(failed ? "api_request_failed" : "api_request_finished", props, trace);
  }
  sweepInFlight();
  flushRequestRollup();
}

void ClientDiagnostics::sweepInFlight(bool all) {
  const std::int64_t now = monotonicClock()();
  // Iterates over a copy, because a recorder started in the loop could lead to changes in the
  // shared list.
  const std::deque<TracePtr> open = flights();
  for (const TracePtr& t : open) {
    if (t->reportedInFlight || t->finished) continue;
    // Reported once the age reaches 10 s: a start at 5000 is skipped at 14999 and reported at
    // 15000. With `all`, younger requests are reported too.
    if (!all && now - t->startedAt < kInFlightAfterMs) continue;
    // Set even when there is no recorder or recording is disabled, so a trace is considered at
    // most once.
    t->reportedInFlight = true;
    OJson props = t->properties;
    props["state"] = "in_flight";
    props["elapsed_ms"] = now - t->startedAt;
    auto recorder = t->recorder;
    if (recorder && enabled) {
      OJson full = context();
      for (const auto& [k, v] : props.items()) full[k] = v;
      async::detach(recorder("api_request_started", std::move(full)));
    }
  }
}

void ClientDiagnostics::flushRequestRollup(bool force) {
  auto& r = rollups();
  if (r.entries.empty() || !r.windowStart) return;
  const std::int64_t now = monotonicClock()();
  if (!force && now - *r.windowStart < kRollupWindowMs) return;
  // The entries and window are taken out before any recorder runs, so a request finishing
  // meanwhile begins a fresh window.
  auto entries = std::exchange(r.entries, {});
  const std::int64_t window = now - *r.windowStart;
  r.windowStart.reset();
  for (auto& [key, u] : entries) {
    std::sort(u.samples.begin(), u.samples.end());
    // The lower middle of the sorted samples: for 10, 20, 30 and 40 the index is 3 / 2 = 1, giving
    // 20.
    const std::int64_t median = u.samples.empty() ? 0 : u.samples[(u.samples.size() - 1) / 2];
    OJson props = context();
    props.update(OJson{{"operation", u.operation},
                       {"method", u.method},
                       {"ok", true},
                       {"aggregated", true},
                       {"occurrence_count", u.count},
                       {"elapsed_ms", median},
                       {"elapsed_p50_ms", median},
                       {"elapsed_max_ms", u.longest},
                       {"window_ms", window},
                       {"first_seen_at", u.firstSeen},
                       {"last_seen_at", u.lastSeen}});
    if (u.recorder && enabled) async::detach(u.recorder("api_request_finished", std::move(props)));
  }
}

void ClientDiagnostics::flushFailureSeries(bool force) {
  auto& s = series();
  // A count of 0 means nothing has followed the opening failure, which already has its own event,
  // so even a forced flush sends nothing.
  if (!s || s->count == 0) return;
  const std::int64_t now = monotonicClock()();
  if (!force && now - s->startedAt < kSeriesWindowMs) return;
  OJson props = context();
  props["operation"] = mostFrequent(s->operations);
  if (s->method) props["method"] = *s->method;
  if (s->reason) props["reason"] = *s->reason;
  if (!s->errorCodes.empty()) props["error_code"] = mostFrequent(s->errorCodes);
  props["source"] = "network_series";
  props["ok"] = false;
  props["aggregated"] = true;
  props["occurrence_count"] = s->count;
  props["window_ms"] = now - s->startedAt;
  props["first_seen_at"] = s->firstSeen;
  props["last_seen_at"] = s->lastSeen;
  auto recorder = s->recorder;
  // The series goes on with the same scope and recorder but empty counts, so an outage longer than
  // the window yields further aggregates, not a new single event. It is put in place before the
  // recorder is called.
  FailureSeries next;
  next.scope = s->scope;
  next.recorder = s->recorder;
  next.startedAt = now;
  *s = std::move(next);
  if (recorder && enabled) async::detach(recorder("api_request_failed", std::move(props)));
}

// Takes the request off the in-flight watch so the wait for its retry is not reported. The trace
// stays attached and unfinished, and requestFinished can still complete it.
void ClientDiagnostics::deferAuthRetry(http::RequestOptions& request) {
  if (TracePtr t = traceOf(request)) dropFlight(t);
}

// Needs a network failure whose request has a finished trace. An untraced or still open request
// gives false.
bool ClientDiagnostics::networkFailureReported(const FailureCause& cause) {
  if (!cause.error || cause.error->response()) return false;
  const auto& e = *cause.error;
  if (!isNetworkFailure(e) || !e.request()) return false;
  TracePtr t = traceOf(*e.request());
  return t && t->finished;
}

// Looks for the request in the error first, then in the response. An open trace is finished here
// with timing and lifecycle only, without ok or reason, and a later requestFinished adds no event
// for it.
TracePtr ClientDiagnostics::forFailure(const FailureCause& cause) {
  const http::RequestPtr* request = nullptr;
  if (cause.error && cause.error->request()) request = &cause.error->request();
  if (!request && cause.response && cause.response->request) request = &cause.response->request;
  TracePtr t = request ? traceOf(**request) : nullptr;
  if (t && !t->finished) {
    t->properties = finishProperties(*t, monotonicClock()());
    t->finished = true;
    dropFlight(t);
  }
  return t;
}

void ClientDiagnostics::record(const std::string& name, OJson fields, TracePtr request) {
  async::detach(recordTask(name, std::move(fields), std::move(request)));
}

// Takes its arguments by value because a detached task can outlive the caller's. Later merges win:
// context and extras, then the given fields, then the properties of a finished request. An
// unfinished request adds nothing.
async::Task<> ClientDiagnostics::recordTask(std::string name, OJson fields, TracePtr request) {
  OJson merged = AnalyticsExtras::withExtras(name, context());
  if (fields.is_object())
    for (const auto& [k, v] : fields.items()) merged[k] = v;
  if (request && request->finished)
    for (const auto& [k, v] : request->properties.items()) merged[k] = v;
  // The recorder's builder normalises "app_error" (once: it is not idempotent).
  if (!enabled) co_return;
  // Has its own try so that a throwing observer does not stop the event from reaching the
  // recorder. It comes first because merged is moved away below.
  try {
    if (AnalyticsExtras::observe) AnalyticsExtras::observe(name, merged);
  } catch (...) {
  }
  try {
    if (request && request->recorder) {
      co_await request->recorder(name, std::move(merged));
    } else {
      co_await TrialOfferAnalytics::recordAnywhere(name, std::move(merged));
    }
  } catch (...) {
    // Diagnostics never fail the work they observe.
  }
}

// Cuts to the limit last. Cutting first could leave part of an IPv4 address, such as "10.0.0",
// that the pattern no longer recognises.
QString ClientDiagnostics::text(const QString& value, int limit) {
  static const QRegularExpression url(QStringLiteral("(?:https?|wss?)://[^\\s<>]+"));
  static const QRegularExpression ipv4(QStringLiteral("\\b(?:\\d{1,3}\\.){3}\\d{1,3}\\b"));
  QString s = app::ConnectionEvents::scrub(value);
  s.replace(url, QStringLiteral("<url>"));
  s.replace(ipv4, QStringLiteral("<ip>"));
  return s.left(limit);
}

int ClientDiagnostics::inFlight() {
  return int(flights().size());
}

// Leaves the lifecycle state and its counters, the session id and the interaction counters as they
// are.
void ClientDiagnostics::clearForTesting() {
  flights().clear();
  rollups() = Rollups{};
  series().reset();
}

// --- lifecycle and hand-overs

void ClientDiagnostics::lifecycleChanged(const std::string& state) {
  Lifecycle& l = lifecycle();
  // Repeated reports of one state are ignored, but hidden followed by paused counts twice and
  // hands over twice. Readers only compare the counter for a difference.
  if (l.state == state) return;
  l.state = state;
  if (state == "hidden" || state == "paused") ++l.backgroundChanges;
  if (state == "detached") ++l.detachChanges;
  if (state == "hidden" || state == "paused" || state == "detached") handOverLeavingScreen();
}

void ClientDiagnostics::lifecycleStarted(const std::string& state) {
  Lifecycle& l = lifecycle();
  // A state that lifecycleChanged has already set is newer and is kept.
  if (!l.state) l.state = state;
}

std::optional<std::string> ClientDiagnostics::lifecycleState() {
  return lifecycle().state;
}

namespace {
// Must run before the delivery, so aggregates are passed on first. Open requests are marked as
// reported here whatever their age, so their finish is later recorded singly.
void gatherForHandOver() {
  ClientDiagnostics::sweepInFlight(true);
  ClientDiagnostics::flushRequestRollup(true);
  ClientDiagnostics::flushFailureSeries(true);
  ClientDiagnostics::flushInteractionCounts();
}

// A custom delivery is told the timeout and is also cut off by it, while flushNow only receives
// it. Exceptions, a timeout among them, end here and do not reach the hand-overs.
async::Task<void> deliverWithin(std::chrono::milliseconds timeout) {
  try {
    if (ClientDiagnostics::handOverDelivery) {
      async::Task<void> work = ClientDiagnostics::handOverDelivery(timeout);
      co_await async::timeout(std::move(work), timeout);
    } else {
      co_await TrialOfferAnalytics::flushNow(timeout);
    }
  } catch (...) {
    // A slow or failed delivery must not hold up what comes next.
  }
}
}  // namespace

void ClientDiagnostics::handOverLeavingScreen() {
  gatherForHandOver();
  async::detach(deliverWithin(std::chrono::milliseconds(3000)));
}

async::Task<void> ClientDiagnostics::handOverBeforeExit() {
  gatherForHandOver();
  co_await deliverWithin(std::chrono::milliseconds(2000));
}

// Completes normally even when the delivery failed or ran out of time, so the account change is
// not blocked.
async::Task<void> ClientDiagnostics::handOverBeforeAccountChange(
    std::chrono::milliseconds timeout) {
  gatherForHandOver();
  co_await deliverWithin(timeout);
}

}  // namespace tolvan::services
