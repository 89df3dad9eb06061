#pragma once

// The app's recorder of client diagnostics events: it traces backend
// requests, adds the session, screen and attempt context to every event,
// scrubs free text, caps UI interactions, and hands everything to the
// analytics recorder (which journals and delivers it).

#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "app/services/http/http_types.h"
#include "platform/async/task.h"
#include "platform/async/zone.h"

namespace tolvan::services {

// The trace of one backend request, from its start to its finish.
struct RequestTrace {
  QString requestId;
  bool finished = false;
  // The start properties; once finished, the finish properties.
  nlohmann::ordered_json properties = nlohmann::ordered_json::object();
  std::int64_t startedAt = 0;  // monotonic ms
  std::function<async::Task<>(const std::string&, nlohmann::ordered_json)> recorder;
  std::string recorderScope;
  bool background = false;
  std::optional<std::string> lifecycleAtStart;
  std::int64_t backgroundChangesAtStart = 0;
  std::int64_t detachChangesAtStart = 0;
  bool reportedInFlight = false;
};
using TracePtr = std::shared_ptr<RequestTrace>;

// What led to a failure: a client error, a response, or neither.
struct FailureCause {
  FailureCause() = default;
  FailureCause(const http::HttpError& e) : error(e) {}
  FailureCause(const http::Response& r) : response(r) {}
  std::optional<http::HttpError> error;
  std::optional<http::Response> response;
  bool empty() const { return !error && !response; }
};

class ClientDiagnostics {
 public:
  static void requestStarted(http::RequestOptions& request);
  static void requestFinished(http::RequestOptions& request, const http::Response* response,
                              const http::HttpError* error);
  static void deferAuthRetry(http::RequestOptions& request);
  static bool networkFailureReported(const FailureCause& cause);
  static TracePtr forFailure(const FailureCause& cause);
  // Records one event; does not wait.
  static void record(const std::string& name, nlohmann::ordered_json fields,
                     TracePtr request = nullptr);
  // The same, done once the event was handed to the recorder.
  static async::Task<> recordTask(std::string name, nlohmann::ordered_json fields,
                                  TracePtr request = nullptr);
  // {session_id, screen, attempt_id (inside an attempt only)}.
  static nlohmann::ordered_json context();
  static const QString& sessionId();
  // False hands nothing to the recorder (the bookkeeping still runs).
  static inline bool enabled = true;

  // Runs `job` as one diagnostic attempt: every event and request inside it carries the id.
  template <typename Job>
  static auto attempt(std::string attemptId, Job&& job) {
    return attemptMark().runWith(std::move(attemptId), std::forward<Job>(job));
  }
  static const std::string* attemptId() { return attemptMark().get(); }
  static const async::TaskLocal<std::string>& attemptMark();
  static QString text(const QString& value, int limit = 1000);

  // Runs `job` marked as background work: the requests it makes count as background requests.
  template <typename Job>
  static auto background(Job&& job) {
    return backgroundMark().runWith(true, std::forward<Job>(job));
  }
  static bool inBackground() { return backgroundMark().get() != nullptr; }
  static const async::TaskLocal<bool>& backgroundMark();
  // Once per process: follows the application's lifecycle.
  static void installLifecycleTracking();
  // Leaving the screen (hidden, paused): delivery starts, bounded by 3 s, not awaited.
  static void handOverLeavingScreen();
  // Before the process exits: what is gathered is delivered, bounded by 2 s.
  static async::Task<void> handOverBeforeExit();
  // Before the signed-in account changes: what was gathered for the account
  // being left goes out for it, bounded by `timeout`.
  static async::Task<void> handOverBeforeAccountChange(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  // The delivery a hand-over awaits; none: the analytics recorder's flushNow.
  static inline std::function<async::Task<void>(std::chrono::milliseconds timeout)>
      handOverDelivery;

  // The request's operation: its path with every unknown segment as ":param".
  static std::string endpoint(const QUrl& url);
  static void flushRequestRollup(bool force = false);
  static void flushFailureSeries(bool force = false);
  static void sweepInFlight(bool all = false);
  // A lifecycle change of the app ("resumed", "inactive", "hidden", "paused",
  // "detached"); hidden, paused and detached hand over what is gathered.
  static void lifecycleChanged(const std::string& state);
  // The state found when tracking begins: kept, neither counted nor handed over.
  static void lifecycleStarted(const std::string& state);
  static std::optional<std::string> lifecycleState();
  // Monotonic milliseconds of the tracing; tests replace it.
  static std::function<std::int64_t()>& monotonicClock();

  static TracePtr traceOf(const http::RequestOptions& request);
  static int inFlight();
  static void clearForTesting();

  // --- what the user did: counted per screen, detailed records rate-limited
  // Adds one to the counter of (kind, action) of the current screen.
  static void countInteraction(const QString& kind, const QString& action);
  // Records "ui_interaction" with the record's `kind`, `action` and `control`;
  // past 20 a second or 5000 an hour it only counts (kind, action).
  static void recordInteraction(const std::map<QString, QString>& record);
  // Records the counters as aggregated "ui_interaction" events and clears them.
  static void flushInteractionCounts();
  // A new screen first flushes the counters gathered on the previous one.
  static void setScreen(const QString& name);
  static QString screen();
  // Wall-clock milliseconds of the rate limits; tests replace it.
  static std::function<qint64()>& interactionClock();
  static void resetInteractionsForTesting();
};

}  // namespace tolvan::services
