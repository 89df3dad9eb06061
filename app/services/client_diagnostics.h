#pragma once

// Request traces and diagnostics events of the API client. This holds what
// the API client needs (request start and finish, deferred 401 records,
// handled failures, scrubbing); the on-disk journal and the analytics
// pipeline that consume `events()` belong to the diagnostics subsystem.

#include <QString>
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

struct RequestTrace {
  QString requestId;
  bool finished = false;
  nlohmann::ordered_json properties = nlohmann::ordered_json::object();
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

struct DiagnosticsEvent {
  std::string name;
  nlohmann::ordered_json fields;
};

class ClientDiagnostics {
 public:
  static void requestStarted(http::RequestOptions& request);
  static void requestFinished(http::RequestOptions& request, const http::Response* response,
                              const http::HttpError* error);
  static void deferAuthRetry(http::RequestOptions& request);
  static bool networkFailureReported(const FailureCause& cause);
  static TracePtr forFailure(const FailureCause& cause);
  static void record(const std::string& name, nlohmann::ordered_json fields, TracePtr request = nullptr);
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
  // Before the process exits: hands what is gathered to the pipeline (at most 2 s).
  static async::Task<void> handOverBeforeExit();
  // Before the signed-in account changes: what was gathered for the account
  // being left goes out for it, bounded by `timeout`.
  static async::Task<void> handOverBeforeAccountChange(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  // The pipeline's flush; none is installed until the pipeline exists.
  static inline std::function<async::Task<void>()> accountHandOver;

  static TracePtr traceOf(const http::RequestOptions& request);
  static int inFlight();
  // Recorded events, newest last (kept to the last 500).
  static const std::deque<DiagnosticsEvent>& events();
  static void clearForTesting();

  // --- what the user did: counted per screen, detailed records rate-limited
  // Adds one to the counter of (kind, action) of the current screen.
  static void countInteraction(const QString& kind, const QString& action);
  // Records "ui_interaction" with the record's `kind`, `action` and `control`;
  // past 20 a second or 5000 an hour it only counts (kind, action).
  static void recordInteraction(const std::map<QString, QString>& record);
  // A new screen first flushes the counters gathered on the previous one.
  static void setScreen(const QString& name);
  static QString screen();
  // Wall-clock milliseconds of the rate limits; tests replace it.
  static std::function<qint64()>& interactionClock();
  static void resetInteractionsForTesting();
};

}  // namespace tolvan::services
