#pragma once

// Pauses a running flow B test on the server while the user is away in
// checkout or sign-in: a pause start, a beat every 30 s while the app is in
// the foreground, and a pause end.

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/features/nopay/api/nopay_api.h"
#include "app/features/nopay/state/nopay_clock.h"
#include "app/features/nopay/state/trial_status.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

class NopayBPauser {
 public:
  using Send = std::function<async::Task<TrialStatus>(NopayHeartbeatPhase, NopayPauseCause)>;

  NopayBPauser(Send send, std::function<void(const TrialStatus&)> applyStatus,
               NopayScheduler& scheduler, std::function<bool()> foreground,
               std::function<void(const QString&)> report,
               std::chrono::milliseconds period = std::chrono::seconds(30));
  ~NopayBPauser();

  // True when a pause runs afterwards; a second start sends nothing.
  async::Task<bool> start(NopayPauseCause cause);
  async::Task<> end();
  void stopBeats();

  std::optional<NopayPauseCause> cause() const { return cause_; }
  bool beating() const { return beating_; }

 private:
  void beat();
  async::Task<> beatOnce(NopayPauseCause cause, std::uint64_t pause);
  void reportFailure(std::exception_ptr failure);

  Send send_;
  std::function<void(const TrialStatus&)> applyStatus_;
  NopayScheduler& scheduler_;
  std::function<bool()> foreground_;
  std::function<void(const QString&)> report_;
  std::chrono::milliseconds period_;
  std::optional<NopayPauseCause> cause_;
  std::shared_ptr<NopayCancel> timer_;
  bool beating_ = false;
  // Counts pauses, so that a beat answered after its pause ended is dropped.
  std::uint64_t pause_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::nopay
