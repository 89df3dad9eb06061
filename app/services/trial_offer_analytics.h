#pragma once

// The app's one analytics recorder. Every event becomes one record
// {event_id, name, ts, props}, routed to the queue of the account that owns
// it ("account_" + owner), the anonymous queue, or a pending list while the
// owner is not known; admitted by the caps, appended one write at a time to
// the on-disk journal, and delivered in confirmed batches to POST /events.
// All members are static; everything runs on the loop thread.

#include <QString>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/services/diagnostic_event_journal.h"
#include "app/services/telemetry_caps.h"
#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan::app {
class SharedPreferences;
}

namespace tolvan::services {

// Time and timers of the telemetry pipeline; tests drive them by hand.
struct TelemetryClock {
  using Cancel = std::function<void()>;
  std::function<std::int64_t()> now;  // epoch milliseconds
  std::function<Cancel(std::chrono::milliseconds delay, std::function<void()> fn)> start;
  static TelemetryClock system();
};

// Done once, awaited by any number of waiters.
class TelemetryGate {
 public:
  async::Task<> wait();
  void open();
  bool isOpen() const { return open_; }

 private:
  bool open_ = false;
  std::vector<std::shared_ptr<async::Completer<>>> waiters_;
};

class TrialOfferAnalytics {
 public:
  using Json = nlohmann::ordered_json;
  using Recorder = std::function<async::Task<>(const std::string& name, Json props)>;

  // --- switches
  // false: the preference-list mode, where each owner's records wait in a
  // preference list and go to POST /events one at a time.
  static inline bool journalEnabled = true;
  static inline bool anonymousEnabled = true;
  static inline bool periodicFlushEnabled = true;
  static inline std::chrono::milliseconds deliveryCoalesce{3000};
  static TelemetryClock& clock();
  // The journal's folder; empty: the application-support folder.
  static inline QString journalFolder;
  static JournalAdmission& journalAdmission();
  // The most bytes of records kept in memory while the journal cannot be written.
  static inline std::int64_t storageRetryBudget = JournalAdmission::kMaxPendingBytes;

  // --- recording; never fails to the caller
  static async::Task<> recordEvent(const std::string& name, Json props);
  static async::Task<> recordEventForOwner(std::optional<QString> owner, const std::string& name,
                                           Json props);
  static async::Task<> recordAnywhere(const std::string& name, Json props);
  // A trial offer event, built as given (no filter) for the current owner.
  static async::Task<> record(const std::string& name, Json props);
  // A failed sign-in or sign-up: the method and the reason (at most 80
  // characters, "unknown" when empty) over `props`; kept while signed out.
  static void authFailed(const std::string& name, const std::string& method, std::string reason,
                         Json props = Json::object());
  static void screenView(const QString& screen);
  static async::Task<> recordAppOpen(bool cold);
  static async::Task<QString> deviceId();
  // One blocked-site OS notice fact, straight into the owner's queue; fails
  // with "Invalid native notice fact" on bad arguments.
  static async::Task<> appendNativeNoticeFactDurably(QString eventId, QString owner, QString state,
                                                     std::int64_t tsMs);
  static std::string diagnosticRecorderScope();
  static Recorder captureDiagnosticRecorder();

  // --- delivery
  static async::Task<> flush();
  static async::Task<> flushNow(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  // Holds the whole journal under its hard cap; the loss is reported in `queue`. `appended`:
  // the bytes an append just added, when that is what calls.
  static void trimIfOverHardMax(const DiagnosticEventJournal& journal, const std::string& queue,
                                std::int64_t appended = -1);
  static bool deliveryTimerActive() { return bool(deliveryTimer_); }
  static bool deliveryRunning() { return bool(running_); }
  static bool periodicFlushActive() { return bool(periodicTimer_); }
  static std::optional<std::int64_t> periodicFlushDelay() { return periodicDelay_; }

  // Sees every record as it is built, before it is routed (tests observe the
  // events of a flow through it).
  static std::function<void(const std::string& name, const Json& props)>& tap();
  // The record builder: null and empty values are left out.
  static Json event(const std::string& name, const Json& props);
  // Waits until every write queued so far is done.
  static async::Task<> settle();
  static void resetForTesting();
  // This run's process mark (a UUID), which pending records carry.
  static const std::string& process();

 private:
  static inline const std::string kPendingKey = "trial_offer_events_pending";
  static inline const std::string kFirstOpenKey = "analytics_first_open";
  static inline const std::string kOutboxKey = "analytics_anonymous_outbox";
  static inline const std::string kDeviceIdKey = "analytics_device_id";

  struct Retry {
    std::string queue;
    Json record;
    std::int64_t bytes = 0;
  };

  static Json withContext(const Json& record);
  static async::Task<> enqueue(std::optional<QString> owner, Json record);
  static async::Task<> enqueuePending(Json record, int revision, std::string pid);
  static async::Task<> writePending(Json item);
  static async::Task<> routeCaptured(bool signedIn, std::optional<QString> owner, int revision,
                                     std::string name, Json props);
  // A synchronous step of the write chain (the closure lives in the task's frame).
  static async::Task<> runStep(std::function<void()> step);
  static async::Task<> migrateSwallowing(std::vector<std::string> queues,
                                         std::optional<QString> owner);
  static async::Task<> sendAnonymous(Json record);
  static async::Task<> appendJournal(std::string queue, Json record);
  static void appendJournalStep(const std::string& queue, const Json& record);
  static async::Task<> queueWriter(std::function<async::Task<>()> action,
                                   bool propagateError = false);
  static const DiagnosticEventJournal& journal();
  static std::int64_t pendingEstimate(const DiagnosticEventJournal& journal,
                                      const std::string& queue, std::int64_t now);
  static void writeCapSummaries(const DiagnosticEventJournal& journal, const std::string& queue,
                                std::int64_t now, bool force);
  static void writeStorageFailure(const DiagnosticEventJournal& journal, const std::string& queue);
  static void writeRetries(const DiagnosticEventJournal& journal);
  static async::Task<> flushCapSummaries();
  static async::Task<> prepareFirstOpen(bool create);
  static async::Task<> recordFirstOpen();
  static void forgetPendingOnSignOut();
  static async::Task<> migrate(std::vector<std::string> queues, std::optional<QString> owner);
  // The pending records that belong to the now-known owner (the key stays).
  static std::vector<std::string> migratePending(app::SharedPreferences* prefs);

  // --- the preference-list mode
  static std::string ownerListKey(const QString& owner);
  static async::Task<> appendToList(std::string key, std::string text);
  // Keeps a record in its owner's list (none: the anonymous outbox), then
  // delivers that list.
  static async::Task<> listStep(std::optional<QString> owner, std::string text);
  static async::Task<> flushOwner(QString owner);
  static async::Task<> flushAnonymous();
  static async::Task<> flushLists(std::optional<QString> owner);
  // Sends the list's records, oldest first, while `send` consumes them and
  // `go` holds; false when one was not consumed.
  static async::Task<bool> sendList(std::string key,
                                    std::function<async::Task<bool>(const Json& record)> send,
                                    std::function<bool()> go);

  static void scheduleDelivery();
  static async::Task<> deliverJournal();
  static async::Task<> drainJournal();
  static void armPeriodicFlush(std::chrono::milliseconds delay = std::chrono::seconds(60));
  static void cancelPeriodicFlush();
  static std::string journalHead();
  static std::vector<std::string> deliveredQueues(const std::optional<QString>& owner);

  static inline std::shared_ptr<TelemetryGate> tail_;
  static inline std::optional<DiagnosticEventJournal> journal_;
  static inline std::deque<Retry> storageRetry_;
  static inline std::int64_t storageRetryBytes_ = 0;
  static inline int storageFailures_ = 0;
  static inline std::optional<Json> pendingFirstOpen_;
  static inline std::optional<std::int64_t> lastAppOpen_;
  static inline bool signOutListener_ = false;
  static inline std::optional<QString> deviceId_;
  static inline std::map<std::string, std::int64_t> pendingEstimate_;
  // What all queues hold pending, as last read plus what was appended since; none: unknown.
  static inline std::optional<std::int64_t> journalTotal_;
  static inline std::map<std::string, std::int64_t> pendingReadAt_;
  static inline TelemetryClock::Cancel deliveryTimer_;
  static inline TelemetryClock::Cancel periodicTimer_;
  static inline std::optional<std::int64_t> periodicDelay_;
  static inline std::shared_ptr<TelemetryGate> running_;
  // When a lapsed access token was first seen with records waiting (list mode).
  static inline std::optional<std::int64_t> lapsedSince_;
};

}  // namespace tolvan::services
