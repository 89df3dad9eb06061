#pragma once

// The trial's own analytics stream: an ordered outbox kept in memory and
// mirrored into one preference, sent in batches to the trial API's
// POST /events and emptied only by what the server acknowledged or dropped.
// It groups events by attempt with a sequence number, stamps the running
// trial, flow and arm, cleans properties, backs off on failure and obeys the
// server's rate limit. It never throws to a caller that logs.

#include <QObject>
#include <QString>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/features/nopay/models/nopay_api_records.h"
#include "app/features/nopay/models/nopay_errors.h"
#include "app/features/nopay/state/nopay_clock.h"
#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

class NopayEventSink {
 public:
  virtual ~NopayEventSink() = default;
  virtual void log(const QString& name, const Json& props) = 0;
};

enum class NopayEventMode { idle, picking, active };

class NopayEvents : public NopayEventSink {
 public:
  using Sender = std::function<async::Task<NopayEventsResult>(QString deviceId, Json events)>;
  using DeviceId = std::function<async::Task<QString>()>;

  static constexpr const char* kPrefsKey = "nopay_event_outbox";
  static constexpr int kCapacity = 500;
  static constexpr int kBatch = 50;
  static constexpr std::int64_t kItemLifetimeMs = 604'800'000;
  static constexpr std::int64_t kLateMs = 60'000;
  static constexpr std::int64_t kAttemptLifetimeMs = 129'600'000;

  // `deviceId` defaults to the analytics device id.
  NopayEvents(NopayClock& clock, NopayScheduler& scheduler, Sender sender, DeviceId deviceId = {});
  ~NopayEvents() override;

  async::Task<> load();
  void log(const QString& name, const Json& props) override;
  static Json sanitizeProps(const Json& props);
  void beginAttempt(const QString& attemptId);
  void setGroup(std::optional<QString> arm, std::optional<NopayFlow> flow);
  void setTrial(std::int64_t trialId, std::optional<NopayFlow> flow, std::optional<QString> arm);
  void endAttempt();
  async::Task<> flush();
  async::Task<> flushNow();
  // Done once every write asked for so far has been stored.
  async::Task<> writeChain();

  NopayEventMode mode = NopayEventMode::idle;

  struct Item {
    Json event;
    int tries = 0;
  };
  const std::deque<Item>& queue() const { return queue_; }
  std::optional<QString> attemptId() const { return attemptId_; }
  int failures() const { return failures_; }
  std::chrono::milliseconds retryDelay() const;
  std::chrono::milliseconds baseDelay() const;
  bool timerPending() const { return timer_ != nullptr; }

 private:
  void schedule(std::optional<std::chrono::milliseconds> delay = std::nullopt);
  async::Task<> drain();
  void markFailed(const QStringList& batch, const std::optional<NopayError>& error);
  void write();
  async::Task<> runWrites();
  async::Task<> readStored();
  Json snapshot() const;
  void trim();
  std::int64_t nowMs() const;
  static async::Task<> wake(std::vector<std::shared_ptr<async::Completer<>>> waiters);

  NopayClock& clock_;
  NopayScheduler& scheduler_;
  Sender sender_;
  DeviceId deviceId_;
  std::deque<Item> queue_;
  std::shared_ptr<NopayCancel> timer_;
  bool draining_ = false;
  bool again_ = false;
  std::vector<std::shared_ptr<async::Completer<>>> idleWaiters_;
  int failures_ = 0;
  std::optional<Micros> notBefore_;
  // Writes: one runs at a time; a snapshot asked for meanwhile is written after it.
  bool writing_ = false;
  bool dirty_ = false;
  std::vector<std::shared_ptr<async::Completer<>>> writeWaiters_;
  bool loadStarted_ = false;
  bool loaded_ = false;
  std::vector<std::shared_ptr<async::Completer<>>> loadWaiters_;
  std::optional<QString> attemptId_;
  std::optional<std::int64_t> attemptAt_;
  std::int64_t seq_ = 0;
  std::optional<std::int64_t> trialId_;
  std::optional<NopayFlow> flow_;
  std::optional<QString> arm_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class NopayBackgroundTask {
 public:
  virtual ~NopayBackgroundTask() = default;
  virtual async::Task<std::optional<int>> begin() = 0;
  virtual async::Task<> end(std::optional<int> id) = 0;
};

// On "tolvan/nopay_tunnel"; this platform keeps running in the background,
// so it asks the channel for nothing.
class MethodChannelNopayBackgroundTask : public NopayBackgroundTask {
 public:
  async::Task<std::optional<int>> begin() override { co_return std::nullopt; }
  async::Task<> end(std::optional<int>) override { co_return; }
};

// Flushes the outbox within a window when the app leaves the foreground.
class NopayEventsBackgroundFlush : public QObject {
 public:
  NopayEventsBackgroundFlush(std::function<async::Task<>()> flushNow,
                             std::function<async::Task<>()> writeChain,
                             std::shared_ptr<NopayBackgroundTask> task,
                             std::chrono::milliseconds window = std::chrono::seconds(20));
  void attach();
  void onStateChanged(Qt::ApplicationState state);
  async::Task<> leaving();

 private:
  async::Task<> run();
  std::function<async::Task<>()> flushNow_;
  std::function<async::Task<>()> writeChain_;
  std::shared_ptr<NopayBackgroundTask> task_;
  std::chrono::milliseconds window_;
  bool attached_ = false;
  bool running_ = false;
  std::vector<std::shared_ptr<async::Completer<>>> waiters_;
};

// The running attempt's ids, added to some of the app's general analytics
// events so that the two streams can be joined.
class NopayCorrelation {
 public:
  static inline std::optional<QString> attemptId;
  static inline std::optional<std::int64_t> trialId;
  static inline bool active = false;
  static Json props();
  static Json propsFor(const std::string& name);
  static void clear() {
    attemptId.reset();
    trialId.reset();
    active = false;
  }
};

// Turns two general checkout events into steps of the trial's checkout.
class NopayCheckoutBridge {
 public:
  using Step = std::function<void(const QString& step, std::optional<QString> method,
                                  std::optional<std::int64_t> invoiceId)>;
  static inline Step onStep;
  static inline bool trialChosen = false;
  static inline bool oneTime = false;
  static void observe(const std::string& name, const Json& props);
};

}  // namespace tolvan::nopay
