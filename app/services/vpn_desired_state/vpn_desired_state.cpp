/*
 * Keeps one service id with its protocol in the preference store and hands the pair back as a
 * restore target. The public methods wrap a coroutine of the anonymous namespace in a function
 * object and pass it to `ordered` together with the shared `tail_`, so a read asked for after a
 * write sees what that write left. The coroutines catch standard exceptions from the store
 * themselves: the caller gets false or no target, and the next operation in the queue still has
 * its turn.
 */
#include "app/services/vpn_desired_state/vpn_desired_state.h"

#include <QDateTime>
#include <QDebug>
#include <algorithm>

#include "app/services/my_vpn/my_vpn_internal.h"
#include "app/services/shared_preferences.h"

namespace tolvan::app {

namespace {

using D = VpnDesiredState;
using vpn::VPNProtocolType;

// `previous` is a copy of the tail taken when the operation was queued, so a later change of the
// tail does not alter what this one waits for. `operation` lives in the coroutine frame until it
// has finished.
template <typename T>
async::Task<T> afterTail(std::optional<SharedTask<std::monostate>> previous,
                         std::function<async::Task<T>()> operation) {
  co_await detail::awaitTail(std::move(previous));
  co_return co_await operation();
}

// Turns the shared run back into a plain task for the caller. The by-value parameter keeps a
// handle on the run for as long as the caller waits.
template <typename T>
async::Task<T> resultOf(SharedTask<T> run) {
  co_return co_await run.get();
}

// Queues `operation` behind the last one at the call, not at the first
// await, so that operations run in call order.
template <typename T>
async::Task<T> ordered(std::optional<SharedTask<std::monostate>>* tail,
                       std::function<async::Task<T>()> operation) {
  SharedTask<T> run(afterTail<T>(*tail, std::move(operation)));
  // The tail moves on before the caller receives its task, so a second call made without awaiting
  // the first still queues behind it.
  detail::chainTail(tail, run);
  return resultOf(run);
}

// `remember` is not a coroutine itself, so for an empty id it needs a finished task to return.
async::Task<> nothing() {
  co_return;
}

async::Task<> ignoring(async::Task<std::monostate> run) {
  co_await std::move(run);
}

// The service id goes first: a removal cut short after it leaves one or two keys, which
// `restoreTargetNow` counts as a broken record and clears.
async::Task<> removeAll(SharedPreferences* prefs) {
  co_await prefs->remove(D::kServiceIdKey);
  co_await prefs->remove(D::kProtocolKey);
  co_await prefs->remove(D::kSinceKey);
}

async::Task<std::monostate> rememberNow(std::string serviceId, VPNProtocolType protocol,
                                        std::function<bool()> isCurrent) {
  // Asked when the turn comes and not when the call is made, because the wait behind earlier
  // operations may outlast the request. An empty function means there is no condition.
  if (isCurrent && !isCurrent()) co_return std::monostate{};
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    co_await prefs->setString(D::kServiceIdKey, QString::fromStdString(serviceId));
    co_await prefs->setString(D::kProtocolKey, QString::fromStdString(vpn::valueName(protocol)));
    co_await prefs->setInt(D::kSinceKey, QDateTime::currentMSecsSinceEpoch());
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("VpnDesiredState.remember: ") +
                              QString::fromUtf8(e.what());
  }
  co_return std::monostate{};
}

async::Task<bool> forgetNow(std::string reason) {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    // Has to be read before the removal, after which the key would be gone in every case.
    const bool present = prefs->containsKey(D::kServiceIdKey);
    co_await removeAll(prefs);
    co_return present;
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("VpnDesiredState.forget(%1): %2")
                              .arg(QString::fromStdString(reason), QString::fromUtf8(e.what()));
  }
  co_return false;
}

// True only when a stored id was found and removed. An empty list matches nothing, so it removes
// whatever id is stored.
async::Task<bool> forgetUnlessListedNow(std::vector<std::string> serviceIds) {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    const std::optional<QString> stored = prefs->getString(D::kServiceIdKey);
    if (!stored) co_return false;
    const std::string id = stored->toStdString();
    if (std::find(serviceIds.begin(), serviceIds.end(), id) != serviceIds.end()) co_return false;
    co_await removeAll(prefs);
    co_return true;
  } catch (const std::exception&) {
  }
  co_return false;
}

// Reverses `valueName` by trying each known type. The match is exact, letter case included, so
// changing the name of a type makes records stored under the old name unknown, and
// `restoreTargetNow` then deletes them.
std::optional<VPNProtocolType> typeOfValueName(const QString& name) {
  for (const VPNProtocolType type : vpn::kAllProtocolTypes) {
    if (QString::fromStdString(vpn::valueName(type)) == name) return type;
  }
  return std::nullopt;
}

async::Task<std::optional<RestoreTarget>> restoreTargetNow() {
  try {
    SharedPreferences* prefs = co_await SharedPreferences::getInstance();
    const std::optional<QString> id = prefs->getString(D::kServiceIdKey);
    const std::optional<QString> name = prefs->getString(D::kProtocolKey);
    // With the id and the protocol written but not the time, this counts 2 and the record is
    // dropped. A count of 0 passes on to the check of `id` below and gives no target.
    const int present = int(prefs->containsKey(D::kServiceIdKey)) +
                        int(prefs->containsKey(D::kProtocolKey)) +
                        int(prefs->containsKey(D::kSinceKey));
    // The keys are written one after another: fewer than three is a write a
    // crash cut short, and it is no record.
    if (present > 0 && present < 3) {
      co_await removeAll(prefs);
      co_return std::nullopt;
    }
    if (!id || id->isEmpty() || !name) co_return std::nullopt;
    const std::optional<VPNProtocolType> type = typeOfValueName(*name);
    if (!type) {
      co_await removeAll(prefs);
      co_return std::nullopt;
    }
    co_return RestoreTarget{*type, id->toStdString()};
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("VpnDesiredState.restoreTarget: ") +
                              QString::fromUtf8(e.what());
  }
  co_return std::nullopt;
}

}  // namespace

async::Task<> VpnDesiredState::remember(std::string serviceId, VPNProtocolType protocol,
                                        std::function<bool()> isCurrent) {
  if (serviceId.empty()) return nothing();
  // The function object owns copies of the arguments, since it may run long after this call has
  // returned.
  const std::function<async::Task<std::monostate>()> op = [serviceId, protocol, isCurrent] {
    return rememberNow(serviceId, protocol, isCurrent);
  };
  return ignoring(ordered<std::monostate>(&tail_, op));
}

async::Task<bool> VpnDesiredState::forget(std::string reason) {
  const std::function<async::Task<bool>()> op = [reason] { return forgetNow(reason); };
  return ordered<bool>(&tail_, op);
}

async::Task<bool> VpnDesiredState::forgetUnlessListed(std::vector<std::string> serviceIds) {
  const std::function<async::Task<bool>()> op = [serviceIds] {
    return forgetUnlessListedNow(serviceIds);
  };
  return ordered<bool>(&tail_, op);
}

// Queued like the writes although it mostly reads: it may remove keys, and between two writes of
// `remember` it would count an unfinished record and delete it.
async::Task<std::optional<RestoreTarget>> VpnDesiredState::restoreTarget() {
  const std::function<async::Task<std::optional<RestoreTarget>>()> op = [] {
    return restoreTargetNow();
  };
  return ordered<std::optional<RestoreTarget>>(&tail_, op);
}

}  // namespace tolvan::app
