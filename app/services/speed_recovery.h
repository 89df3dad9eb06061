#pragma once

// The book of speed-check leases: a lease is reserved under a recovery
// record kept in the secure store, so that a lease a crash left open is
// released before the next reservation. All work runs one call at a time.

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan::services {

// A lease step that cannot go on. Codes: "account_changed", "invalid_request",
// "journal_unavailable", "recovery_unavailable", "release_pending",
// "clock_unavailable", and the transport's "busy", "rate_limited",
// "unavailable".
class SpeedRecoveryFailure : public std::runtime_error {
 public:
  explicit SpeedRecoveryFailure(const QString& code)
      : std::runtime_error("SpeedRecoveryFailure(" + code.toStdString() + ")"), reason(code) {}
  QString reason;  // the code
};

// Whom a lease belongs to: a digest that names the account (or the token, or nobody), and the
// check that the session is still the one the lease was taken in.
struct SpeedRecoveryOwner {
  QString binding;
  std::function<bool()> guard;
  // Raises "account_changed" when the guard is false.
  void requireCurrent() const;
};

// Before a lease is asked for, a record with a random recovery key and a
// deadline in server time goes to the secure store; the next reservation
// gives such a lease back first, and a release forgets the record only on
// the backend's receipt. One operation at a time, in call order.
class SpeedRecoveryJournal {
 public:
  using Json = nlohmann::json;
  struct Wiring {
    std::function<async::Task<std::optional<QString>>()> read;
    std::function<async::Task<void>(QString)> write;
    std::function<async::Task<void>()> remove;
    // The server time plus 120 s, in whole seconds; raises "clock_unavailable".
    std::function<qint64()> deadline;
    std::function<async::Task<Json>(Json body, SpeedRecoveryOwner owner)> recoveryRelease;
    std::function<async::Task<void>(SpeedRecoveryOwner owner)> freshClock;
    std::function<QByteArray(int bytes)> random;
  };
  using Request = std::function<async::Task<Json>(Json body)>;

  // Names the recovery request and its version in the proof; the backend holds the same text.
  static constexpr const char* kDomainTag = "tolvan-speed-recovery-request-v1";

  explicit SpeedRecoveryJournal(Wiring wiring) : wiring_(std::move(wiring)) {}

  // A copy of the lease reply. `previous` ({id, token}) names a lease that the new one replaces.
  async::Task<Json> reserve(QString deviceId, SpeedRecoveryOwner owner, Request reserveRequest,
                            QString region, std::optional<Json> previous = std::nullopt);
  async::Task<void> release(QString leaseId, SpeedRecoveryOwner owner,
                            std::function<async::Task<Json>()> releaseRequest, QString token);
  // A release or recovery reply whose "released" is true.
  static bool validReceipt(const Json& reply);
  // The lower-case hex SHA-256 that binds a record's members together.
  static std::string proofId(const std::string& deviceId, const std::string& region,
                             qint64 deadline, const std::string& key);

 private:
  struct Grant {
    std::string id;
    std::string token;
    std::string proofId;
    std::string binding;
  };
  // Waits for the calls before this one; the returned completer ends this call's turn.
  async::Task<std::shared_ptr<async::Completer<>>> takeTurn();
  async::Task<std::optional<Json>> pending_();
  async::Task<void> recoverPending_(const SpeedRecoveryOwner& owner, const std::string& deviceId);
  async::Task<void> clear_(const SpeedRecoveryOwner& owner, const Json& record);
  async::Task<Json> reserveInTurn(QString deviceId, SpeedRecoveryOwner owner,
                                  Request reserveRequest, QString region,
                                  std::optional<Json> previous);
  async::Task<void> releaseInTurn(QString leaseId, SpeedRecoveryOwner owner,
                                  std::function<async::Task<Json>()> releaseRequest, QString token);

  Wiring wiring_;
  std::shared_ptr<async::Completer<>> tail_;
  std::optional<Grant> known_;
};

}  // namespace tolvan::services
