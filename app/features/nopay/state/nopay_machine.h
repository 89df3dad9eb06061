#pragma once

// One trial attempt as one value (NopayState), and the pure machine that
// computes every change of it: each operation takes the state, one event and
// the server-aligned now, and gives the next state. The machine reads no
// clock and does no input or output; the controller supplies the time.

#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>

#include "app/features/nopay/models/nopay_api_records.h"
#include "app/features/nopay/models/nopay_errors.h"
#include "app/features/nopay/state/trial_status.h"
#include "platform/async/task.h"

namespace tolvan::nopay {

enum class NopayPhase { none, started, connecting, active, paused, ended };
QString phaseName(NopayPhase phase);

struct NopayState {
  NopayPhase phase = NopayPhase::none;
  std::optional<std::int64_t> trialId;
  std::optional<NopayFlow> flow;
  std::int64_t sessionNo = 1;
  std::optional<TrialStatus> status;
  std::optional<QDateTime> startExpiresAt;
  std::optional<QString> connectRequestId;
  std::optional<QDateTime> connectIssuedAt;
  std::int64_t leaseSeconds = 90;
  std::optional<QString> preparedRequestId;
  std::optional<QDateTime> preparedIssuedAt;
  std::optional<QDateTime> expiresAt;
  std::optional<std::int64_t> pausedRemainingS;
  std::optional<QDateTime> endedAt;
  std::optional<NopayEndReason> endReason;

  // What the machine compares to tell "unchanged": every field but the status record.
  bool sameAs(const NopayState& other) const;
  QString toString() const;
};

// The part of a connect result the machine reads.
struct NopayConnectIssue {
  QString requestId;
  bool prepared = false;
  std::int64_t leaseS = 90;
  static NopayConnectIssue of(const NopayConnect& c) { return {c.requestId, c.prepared, c.leaseS}; }
};

class NopayMachine {
 public:
  static constexpr std::int64_t kLeaseGraceS = 5;
  static constexpr std::int64_t kExpiryGraceS = 5;
  static constexpr std::int64_t kBonusWindowS = 86400;

  static NopayState onStarted(const NopayStart& start);
  static NopayState onConnectIssued(const NopayState& state, const NopayConnectIssue& connect,
                                    const QDateTime& now);
  static NopayState onConfirmed(const NopayState& state, const NopayDeadlineResult& confirm,
                                const QDateTime& now);
  static NopayState onStatus(const NopayState& state, const TrialStatus& status,
                             const QDateTime& now);
  static NopayState onError(const NopayState& state, const NopayError& error, const QDateTime& now);
  static NopayState onLocalEnd(const NopayState& state, NopayEndReason reason,
                               const QDateTime& now);
  static NopayState tick(const NopayState& state, const QDateTime& now);
  static std::optional<std::int64_t> remainingSeconds(const NopayState& state,
                                                      const QDateTime& now);
  static bool bonusWindowOpen(const NopayState& state, const QDateTime& now);
};

// The machine identifier of a start request: a salted SHA-256 of the
// computer's GUID, which itself never leaves the computer.
class NopayMachineId {
 public:
  using Reader = std::function<async::Task<std::optional<QString>>()>;
  static async::Task<std::optional<QString>> current(Reader read = {});
  // The id of one GUID text; none when it is shorter than 8 characters trimmed.
  static std::optional<QString> of(const std::optional<QString>& guid);
};

}  // namespace tolvan::nopay
