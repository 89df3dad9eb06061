#include "app/services/speed_recovery.h"
#include "core/json/json_decode.h"

namespace tolvan::services {

using Json = SpeedRecoveryJournal::Json;

void SpeedRecoveryOwner::requireCurrent() const {
  if (!guard || !guard()) throw SpeedRecoveryFailure(QStringLiteral("account_changed"));
}

namespace {

QString hexOf(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toHex());
}

// Ends the turn on every way out.
struct TurnEnd {
  std::shared_ptr<async::Completer<>> done;
  ~TurnEnd() { done->complete(); }
};

}  // namespace

async::Task<std::shared_ptr<async::Completer<>>> SpeedRecoveryJournal::takeTurn() {
  auto previous = tail_;
  auto mine = async::Completer<>::create();
  tail_ = mine;
  if (previous) co_await *previous;
  co_return mine;
}

async::Task<std::optional<Json>> SpeedRecoveryJournal::pendingRecord() {
  const std::optional<QString> text = co_await wiring_.read();
  if (!text) co_return std::nullopt;
  Json record = ::orvix::json::Decode<Json>(text->toStdString());
  if (!record.is_object() || !record.value("owner", Json()).is_string() ||
      !record.value("recovery_id", Json()).is_string() ||
      !record.value("recovery_key", Json()).is_string()) {
    // Nothing can be released with a record that does not parse.
    co_await wiring_.remove();
    co_return std::nullopt;
  }
  co_return record;
}

async::Task<Json> SpeedRecoveryJournal::reserve(QString deviceId, SpeedRecoveryOwner owner,
                                                Request reserveRequest, QString region,
                                                std::optional<Json> previous) {
  auto done = co_await takeTurn();
  const TurnEnd turn{done};
  co_return co_await reserveInTurn(std::move(deviceId), std::move(owner), std::move(reserveRequest),
                                   std::move(region), std::move(previous));
}

async::Task<Json> SpeedRecoveryJournal::reserveInTurn(QString deviceId, SpeedRecoveryOwner owner,
                                                      Request reserveRequest, QString region,
                                                      std::optional<Json> previous) {
  owner.requireCurrent();
  co_await wiring_.freshClock(owner);
  const qint64 deadline = wiring_.deadline();
  if (std::optional<Json> pending = co_await pendingRecord()) {
    // A lease of another owner is not this owner's to release; one past its deadline is gone.
    const bool expired = pending->value("deadline", Json(0)).is_number() &&
                         pending->value("deadline", Json(0)).get<qint64>() <= deadline - 120;
    // The lease the new one replaces is handed over by the reservation itself.
    const bool replaced = previous && pending->contains("lease_id") &&
                          (*pending)["lease_id"] == previous->value("id", Json());
    if (expired) {
      co_await wiring_.remove();
    } else if (!replaced && pending->value("owner", "") == owner.binding.toStdString()) {
      const Json body{{"recovery_id", (*pending)["recovery_id"]},
                      {"recovery_key", (*pending)["recovery_key"]}};
      co_await wiring_.recoveryRelease(body, owner);
      owner.requireCurrent();
      co_await wiring_.remove();
    }
  }
  owner.requireCurrent();
  Json record{{"owner", owner.binding.toStdString()},
              {"recovery_id", hexOf(wiring_.random(16)).toStdString()},
              {"recovery_key", hexOf(wiring_.random(32)).toStdString()},
              {"deadline", deadline}};
  // Written before the request, so that a crash during it leaves the way to release the lease.
  co_await wiring_.write(QString::fromStdString(record.dump()));
  Json body{{"device_id", deviceId.toStdString()},
            {"region", region.toStdString()},
            {"recovery_id", record["recovery_id"]},
            {"recovery_key", record["recovery_key"]},
            {"recovery_deadline", deadline}};
  if (previous) body["previous"] = *previous;
  Json answer;
  std::exception_ptr refused;
  bool noLease = false;
  try {
    answer = co_await reserveRequest(body);
  } catch (const SpeedRecoveryFailure& e) {
    // A clear refusal made no lease; without an answer one may exist and the record stays.
    noLease =
        e.reason != QLatin1String("unavailable") && e.reason != QLatin1String("account_changed");
    refused = std::current_exception();
  }
  if (refused) {
    if (noLease) co_await wiring_.remove();
    std::rethrow_exception(refused);
  }
  const Json data = answer.is_object() ? answer.value("data", Json()) : Json();
  if (!data.is_object() || !data.value("id", Json()).is_string())
    throw SpeedRecoveryFailure(QStringLiteral("unavailable"));
  record["lease_id"] = data["id"];
  record["lease_token"] = data.value("token", Json());
  co_await wiring_.write(QString::fromStdString(record.dump()));
  co_return data;
}

async::Task<void> SpeedRecoveryJournal::release(QString leaseId, SpeedRecoveryOwner owner,
                                                std::function<async::Task<Json>()> releaseRequest,
                                                QString token) {
  auto done = co_await takeTurn();
  const TurnEnd turn{done};
  co_await releaseInTurn(std::move(leaseId), std::move(owner), std::move(releaseRequest),
                         std::move(token));
}

async::Task<void> SpeedRecoveryJournal::releaseInTurn(
    QString leaseId, SpeedRecoveryOwner owner, std::function<async::Task<Json>()> releaseRequest,
    QString token) {
  owner.requireCurrent();
  co_await releaseRequest();
  const std::optional<Json> pending = co_await pendingRecord();
  if (pending && pending->value("lease_id", Json()) == leaseId.toStdString() &&
      pending->value("lease_token", Json()) == token.toStdString())
    co_await wiring_.remove();
}

}  // namespace tolvan::services
