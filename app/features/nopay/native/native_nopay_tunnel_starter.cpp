/*
 * Starts the trial tunnel through the native bridge and reports the outcome with the time it took,
 * less the time spent on a permission prompt. It subscribes to tunnel events first, then runs the
 * start under a timeout, and on success asks for the current state. Only if that is not connected
 * does it wait for a handshake event or a timer. The event callback and the coroutine share one
 * Watch. The coroutine uses members after it resumes, so the starter must outlive the task.
 */
#include "app/features/nopay/native/native_nopay_tunnel_starter.h"

#include <QTimer>

#include "app/features/nopay/state/nopay_clock.h"
#include "platform/async/completer.h"
#include "platform/async/timeout.h"

namespace tolvan::nopay {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

// Whole milliseconds, kept in 64 bits and clamped to 0 … 2^31.
std::int64_t clampMs(std::int64_t ms) {
  return std::clamp<std::int64_t>(ms, 0, std::int64_t(1) << 31);
}

// Held by shared_ptr in the callbacks as well as the coroutine, so it lives as long as any of
// them. The times stay empty until a matching permission event comes.
struct Watch {
  std::shared_ptr<async::Completer<>> handshake = async::Completer<>::create();
  std::optional<Micros> shownAt, answeredAt;
};

}  // namespace

async::Task<NopayTunnelOutcome> NativeNopayTunnelStarter::start(NopayEnvelope envelope,
                                                                NopayMode mode,
                                                                milliseconds handshakeWait) {
  const Micros t0 = clock_.monotonic();
  auto watch = std::make_shared<Watch>();
  const NopayClock* clock = &clock_;
  // Subscribing before startTrial means that a prompt or a connection reported while the start is
  // still running is recorded.
  NopayNative::Subscription subscription =
      bridge_.listen([watch, clock](const NopayTunnelEvent& e) {
        if (e.kind == NopayTunnelEvent::Kind::stateChanged && e.connected)
          watch->handshake->complete();
        if (e.kind == NopayTunnelEvent::Kind::permission) {
          // Only the first showing and the first answer count; later permission events do not move
          // the times.
          if (e.shown && !watch->shownAt) watch->shownAt = clock->monotonic();
          if (!e.shown && !watch->answeredAt) watch->answeredAt = clock->monotonic();
        }
      });
  // A prompt still open counts up to now. Shown at 400 ms and answered at 1900 ms gives 1500 ms;
  // without a reported showing it is 0.
  auto promptTime = [&](Micros now) {
    if (!watch->shownAt) return Micros(0);
    return std::max(Micros(0), watch->answeredAt.value_or(now) - *watch->shownAt);
  };
  const Micros s = clock_.monotonic();
  std::optional<NopayNativeException> failure;
  bool timedOut = false;
  try {
    auto starting = async::timeout(bridge_.startTrial(envelope.text(), mode), startTimeout_);
    co_await std::move(starting);
  } catch (const NopayNativeException& e) {
    failure = e;
  } catch (const async::TimeoutError&) {
    timedOut = true;
  }
  if (failure || timedOut) {
    const Micros now = clock_.monotonic();
    const bool denied = failure && failure->code == u"permission_denied";
    Micros wait = promptTime(now);
    // A denial implies a prompt even if none was reported, so the whole start is counted as
    // waiting for it.
    if (!watch->shownAt && denied) wait = duration_cast<milliseconds>(now - s);
    NopayTunnelOutcome out;
    out.ok = false;
    out.ms = clampMs(wholeMs(now - t0) - wholeMs(wait));
    out.permissionWait = wait;
    // Must return before the code below, which dereferences failure; a timeout leaves that empty.
    if (timedOut) {
      out.errStage = QStringLiteral("tunnel_start");
      out.errCode = QStringLiteral("timeout");
      co_return out;
    }
    const QString& code = failure->code;
    if (code == u"sysext_approval" || code == u"SYSTEM_EXTENSION_APPROVAL_REQUIRED") {
      out.errStage = QStringLiteral("tunnel_start");
      out.errCode = QStringLiteral("sysext_approval");
    } else if (code == u"sysext_location" || code == u"SYSTEM_EXTENSION_APP_LOCATION") {
      out.errStage = QStringLiteral("tunnel_start");
      out.errCode = QStringLiteral("sysext_location");
    } else {
      out.errStage = denied ? QStringLiteral("permission") : QStringLiteral("tunnel_start");
      out.errCode = denied ? QStringLiteral("os_denied") : code;
      out.osCode = failure->osCode();
      // Another failure after an answered prompt counts as permission granted; with neither a
      // denial nor an answer, granted is left untouched.
      if (denied)
        out.granted = false;
      else if (watch->answeredAt)
        out.granted = true;
    }
    co_return out;
  }
  const Micros returned = clock_.monotonic();
  const Micros elapsed = returned - s;
  Micros wait = promptTime(returned);
  // No prompt is ever reported here: a start slower than 2.5 s is taken as
  // one that waited for a prompt, all but a second of it.
  if (!watch->shownAt && elapsed > Micros(kInferredPermission))
    wait = milliseconds(wholeMs(elapsed) - kInferredAllowance.count());
  bool connected = false;
  // A failed state query is treated as not connected, which leads into the handshake wait instead
  // of ending the start.
  try {
    auto asking = bridge_.trialState();
    const NopayTunnelState state = co_await std::move(asking);
    connected = state.connected;
  } catch (...) {
  }
  if (!connected) {
    QTimer limit;
    limit.setSingleShot(true);
    auto gaveUp = std::make_shared<bool>(false);
    QObject::connect(&limit, &QTimer::timeout, [watch, gaveUp] {
      *gaveUp = true;
      // The timer completes the same completer as a real handshake to wake the coroutine, so
      // gaveUp is what tells the two apart afterwards.
      watch->handshake->complete();
    });
    limit.start(handshakeWait);
    co_await *watch->handshake;
    if (*gaveUp) {
      NopayTunnelOutcome out;
      out.ms = wholeMs(clock_.monotonic() - t0) - wholeMs(wait);
      out.errStage = QStringLiteral("handshake");
      out.errCode = QStringLiteral("timeout");
      out.permissionWait = wait;
      co_return out;
    }
  }
  NopayTunnelOutcome out;
  out.ok = true;
  out.ms = wholeMs(clock_.monotonic() - t0) - wholeMs(wait);
  // A wait above zero, reported or inferred, is taken as a prompt the user accepted, since the
  // start succeeded.
  if (wait > Micros(0)) out.granted = true;
  out.permissionWait = wait;
  co_return out;
}

// Errors from the bridge are swallowed, so a caller learns that the attempt ended but not whether
// it worked.
async::Task<> NativeNopayTunnelStarter::stop() {
  try {
    auto stopping = bridge_.stopTrial();
    co_await std::move(stopping);
  } catch (...) {
  }
}

}  // namespace tolvan::nopay
