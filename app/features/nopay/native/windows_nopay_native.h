#pragma once

// The trial's tunnel bridge over the service's core channel: it starts the
// core with the trial's signed profile and the trial's own device key, keeps
// the deadline against the wall clock and a monotonic stopwatch at once and
// ends the tunnel itself when it is due, and remembers which profiles were
// already used, also across restarts (preference "nopay_desktop_trial").

#include <QByteArray>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/features/nopay/models/nopay_json.h"
#include "app/features/nopay/native/nopay_native.h"
#include "app/features/nopay/state/nopay_clock.h"
#include "app/services/orvix_identity_store.h"
#include "platform/async/completer.h"
#include "platform/channels/method_channel.h"

namespace tolvan::nopay {

// The deadline on two clocks: whichever reaches its end first ends the
// trial, so setting the computer's clock back cannot lengthen it.
class NopayDeadlineKeeper {
 public:
  using WallMs = std::function<std::int64_t()>;
  using Stopwatch = std::function<Micros()>;
  NopayDeadlineKeeper(WallMs wall, Stopwatch stopwatch)
      : wall_(std::move(wall)), stopwatch_(std::move(stopwatch)) {}

  void set(std::optional<std::int64_t> deadlineMs, std::int64_t serverNowMs);
  void clear() { set(std::nullopt, 0); }
  void cap(std::int64_t deadlineMs, std::int64_t serverNowMs);
  bool due() const;
  std::optional<std::int64_t> deadlineMs() const { return deadlineMs_; }
  std::optional<std::int64_t> wallEndMs() const { return wallEndMs_; }

 private:
  WallMs wall_;
  Stopwatch stopwatch_;
  std::optional<std::int64_t> deadlineMs_, wallEndMs_;
  std::optional<Micros> monotonicEnd_;
};

class WindowsNopayNative : public NopayNative {
 public:
  static constexpr const char* kPreference = "nopay_desktop_trial";
  struct Hooks {
    // The trial identity; the default loads "nopay" without the older key.
    std::function<async::Task<orvix::OrvixIdentity>()> identity;
    // The JSON text of the trust roots; the default is the deployment's.
    std::function<QString()> trustRoots;
    // Milliseconds since the epoch on the computer's wall clock.
    std::function<std::int64_t()> wallMs;
  };

  WindowsNopayNative(NopayClock& clock, channels::BinaryMessenger& messenger, Hooks hooks = {});
  ~WindowsNopayNative() override;

  async::Task<> startTrial(QString envelopeJson, NopayMode mode) override;
  async::Task<> stopTrial() override;
  async::Task<> pauseTrial() override;
  async::Task<> setTrialDeadline(std::int64_t deadlineMs) override;
  async::Task<> authorizeTrialDeadline(std::int64_t deadlineMs) override;
  async::Task<NopayTunnelState> trialState() override;
  Subscription listen(Listener listener) override;

  async::Task<> checkDeadline();

  // For tests and the diagnostics.
  bool running() const { return running_; }
  bool stopPending() const { return stopPending_.has_value(); }
  bool deadlineLocked() const { return deadlineLocked_; }
  std::optional<std::int64_t> deadlineMs() const { return keeper_.deadlineMs(); }
  std::optional<std::int64_t> verifiedCeilingMs() const { return verifiedCeilingMs_; }
  static std::optional<std::int64_t> verifiedCeiling(const QString& envelopeJson);

 private:
  std::int64_t serverNowMs() const;
  async::Task<> end(QString stoppedBy, bool pause = false);
  async::Task<bool> retryPendingStop();
  async::Task<> save(bool active, std::optional<QString> spent = std::nullopt,
                     std::optional<QString> stoppedBy = std::nullopt);
  async::Task<Json> readFile();
  async::Task<std::set<QString>> spent();
  void startDeadlineTimer();
  void cancelDeadlineTimer();
  void undoStart(bool resume);
  void notify(const NopayTunnelEvent& event);
  async::Task<> poll();
  async::Task<std::optional<NopayTunnelState>> pollState();

  NopayClock& clock_;
  std::shared_ptr<channels::MethodChannel> channel_;
  Hooks hooks_;
  std::int64_t generation_ = 0;
  bool running_ = false, connected_ = false;
  std::optional<QString> operationId_, envelopeSha256_;
  std::optional<NopayMode> mode_;
  std::optional<QString> pausedSha256_;
  std::optional<NopayMode> pausedMode_;
  bool deadlineLocked_ = false;
  std::optional<std::int64_t> verifiedCeilingMs_;
  std::unique_ptr<QTimer> deadlineTimer_;
  std::set<QString> spentEnvelopes_;
  std::shared_ptr<async::Completer<>> writeQueue_;
  bool restartChecked_ = false;
  NopayDeadlineKeeper keeper_;
  // A disconnect the core refused: the operation and who ended it, retried
  // on every deadline tick until the core has stopped.
  struct PendingStop {
    QString operationId, stoppedBy;
  };
  std::optional<PendingStop> stopPending_;
  bool retrying_ = false;

  // The state poller: runs while someone listens.
  std::vector<std::pair<int, Listener>> listeners_;
  int nextListener_ = 0;
  std::unique_ptr<QTimer> pollTimer_;
  std::optional<bool> lastReported_;
  bool pollBusy_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::nopay
