/*
 * Holds a pause open on the server: start() opens it and arms a periodic timer, the timer's beats
 * renew it, and end() closes it. Answers that still count go to applyStatus_, failures to report_.
 * cause_ marks a running pause and pause_ numbers it, so that an answer arriving late can be
 * recognised. The object may be destroyed during a send, so the coroutines keep a weak pointer to
 * alive_ and check it before they touch a member again.
 */
#include "app/features/nopay/flow_b/nopay_b_pauser.h"

#include "app/features/nopay/models/nopay_errors.h"

namespace tolvan::nopay {

NopayBPauser::NopayBPauser(Send send, std::function<void(const TrialStatus&)> applyStatus,
                           NopayScheduler& scheduler, std::function<bool()> foreground,
                           std::function<void(const QString&)> report,
                           std::chrono::milliseconds period)
    : send_(std::move(send)),
      applyStatus_(std::move(applyStatus)),
      scheduler_(scheduler),
      foreground_(std::move(foreground)),
      report_(std::move(report)),
      period_(period) {}

NopayBPauser::~NopayBPauser() {
  *alive_ = false;
  stopBeats();
}

void NopayBPauser::reportFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const NopayError& e) {
    report_(wireWord(e.code));
  } catch (...) {
    report_(QStringLiteral("exception"));
  }
}

void NopayBPauser::stopBeats() {
  if (timer_) timer_->cancel();
  timer_.reset();
  cause_.reset();
}

async::Task<bool> NopayBPauser::start(NopayPauseCause cause) {
  if (cause_) co_return true;
  // Set before the send, so that a second start() during the wait returns early instead of opening
  // another pause.
  cause_ = cause;
  const std::uint64_t pause = ++pause_;
  std::weak_ptr<bool> alive = alive_;
  std::optional<TrialStatus> status;
  std::exception_ptr failure;
  try {
    auto sending = send_(NopayHeartbeatPhase::pauseStart, cause);
    status = co_await std::move(sending);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!alive.lock()) co_return false;
  // An end that came while the start was in flight has closed this pause;
  // its answer is the one that counts.
  if (pause_ != pause) co_return false;
  if (failure) {
    cause_.reset();
    reportFailure(failure);
    co_return false;
  }
  applyStatus_(*status);
  if (timer_) timer_->cancel();
  timer_ = scheduler_.periodic(period_, [this] { beat(); });
  co_return true;
}

void NopayBPauser::beat() {
  if (!cause_ || beating_ || !foreground_()) return;
  async::detach(beatOnce(*cause_, pause_));
}

async::Task<> NopayBPauser::beatOnce(NopayPauseCause cause, std::uint64_t pause) {
  beating_ = true;
  std::weak_ptr<bool> alive = alive_;
  std::optional<TrialStatus> status;
  std::exception_ptr failure;
  try {
    auto sending = send_(NopayHeartbeatPhase::beat, cause);
    status = co_await std::move(sending);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!alive.lock()) co_return;
  // Cleared before the stale check: a beat left over from an ended pause would otherwise block the
  // beats of the next one.
  beating_ = false;
  // The pause this beat kept alive has ended: its answer is stale.
  if (!cause_ || pause_ != pause) co_return;
  if (status) {
    applyStatus_(*status);
    co_return;
  }
  reportFailure(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const NopayError& e) {
    // These two codes end the beats; after another failure the timer runs on and the next beat
    // tries again. stopBeats() also clears cause_, so a later end() sends nothing.
    if (e.code == NopayErrorCode::wrongState || e.code == NopayErrorCode::expired) stopBeats();
  } catch (...) {
  }
}

async::Task<> NopayBPauser::end() {
  // Copied first because stopBeats() clears cause_. If start() is still sending as pause 1, the
  // increment below makes pause_ 2, and the late answer to start() is dropped.
  const std::optional<NopayPauseCause> cause = cause_;
  stopBeats();
  if (!cause) co_return;
  ++pause_;
  std::weak_ptr<bool> alive = alive_;
  try {
    auto sending = send_(NopayHeartbeatPhase::pauseEnd, *cause);
    const TrialStatus status = co_await std::move(sending);
    if (alive.lock()) applyStatus_(status);
  } catch (...) {
    if (alive.lock()) reportFailure(std::current_exception());
  }
}

}  // namespace tolvan::nopay
