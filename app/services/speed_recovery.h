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

// "release_pending", "busy", "rate_limited", "unavailable", "clock_unavailable" or
// "account_changed".
class SpeedRecoveryFailure : public std::runtime_error {
 public:
  explicit SpeedRecoveryFailure(const QString& reason)
      : std::runtime_error(reason.toStdString()), reason(reason) {}
  QString reason;
};

// Whom a lease belongs to: a digest that names the account (or the token, or nobody), and the
// check that the session is still the one the lease was taken in.
struct SpeedRecoveryOwner {
  QString binding;
  std::function<bool()> guard;
  // Raises "account_changed" when the guard is false.
  void requireCurrent() const;
};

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

  explicit SpeedRecoveryJournal(Wiring wiring) : wiring_(std::move(wiring)) {}

  // The lease's data. A pending record of the same owner is released first; `previous` ({id,
  // token}) names a lease that the new one replaces.
  async::Task<Json> reserve(QString deviceId, SpeedRecoveryOwner owner, Request reserveRequest,
                            QString region, std::optional<Json> previous = std::nullopt);
  async::Task<void> release(QString leaseId, SpeedRecoveryOwner owner,
                            std::function<async::Task<Json>()> releaseRequest, QString token);

 private:
  // Waits for the calls before this one; the returned completer ends this call's turn.
  async::Task<std::shared_ptr<async::Completer<>>> takeTurn();
  async::Task<std::optional<Json>> pendingRecord();
  async::Task<Json> reserveInTurn(QString deviceId, SpeedRecoveryOwner owner,
                                  Request reserveRequest, QString region,
                                  std::optional<Json> previous);
  async::Task<void> releaseInTurn(QString leaseId, SpeedRecoveryOwner owner,
                                  std::function<async::Task<Json>()> releaseRequest, QString token);

  Wiring wiring_;
  std::shared_ptr<async::Completer<>> tail_;
};

}  // namespace tolvan::services
