#pragma once

// The trial's tunnel bridge: starts, pauses and stops the trial tunnel, keeps
// its deadline and reports its state. The controller, the engine and the
// tunnel starter go through this interface only.

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/features/nopay/models/nopay_words.h"
#include "platform/async/task.h"
#include "platform/channels/encodable_value.h"

namespace tolvan::nopay {

struct NopayTunnelState {
  bool active = false;
  bool connected = false;
  std::optional<QString> stoppedBy;
  std::optional<std::int64_t> stoppedAtMs;
};

struct NopayTunnelEvent {
  enum class Kind { stateChanged, permission, selfStopped };
  Kind kind = Kind::stateChanged;
  bool connected = false;    // stateChanged
  bool shown = false;        // permission
  std::int64_t leftSec = 0;  // selfStopped
  QString by;                // selfStopped
};

class NopayNativeException : public std::runtime_error {
 public:
  explicit NopayNativeException(QString code, std::optional<QString> message = std::nullopt,
                                channels::EncodableValue details = {});
  QString code;
  std::optional<QString> message;
  channels::EncodableValue details;
  std::optional<std::int64_t> osCode() const;
  QString toString() const { return QStringLiteral("NopayNativeException(") + code + u')'; }
};

class NopayNative {
 public:
  using Listener = std::function<void(const NopayTunnelEvent&)>;
  // Held while listening; dropping it stops.
  using Subscription = std::shared_ptr<void>;

  virtual ~NopayNative() = default;
  virtual async::Task<> startTrial(QString envelopeJson, NopayMode mode) = 0;
  virtual async::Task<> stopTrial() = 0;
  virtual async::Task<> pauseTrial() { co_await stopTrial(); }
  virtual async::Task<> setTrialDeadline(std::int64_t deadlineMs) = 0;
  virtual async::Task<> authorizeTrialDeadline(std::int64_t deadlineMs) {
    co_await setTrialDeadline(deadlineMs);
  }
  virtual async::Task<NopayTunnelState> trialState() = 0;
  virtual async::Task<std::optional<QString>> preflightTrial() { co_return std::nullopt; }
  virtual async::Task<std::optional<bool>> hasVpnTransport() { co_return std::nullopt; }
  virtual Subscription listen(Listener listener) = 0;
};

}  // namespace tolvan::nopay
