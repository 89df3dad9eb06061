#include "app/features/nopay/state/nopay_machine.h"

#include <QCryptographicHash>

#include "app/services/app_host.h"
#include "platform/async/channel_call.h"
#include "platform/channels/service_calls.h"

namespace tolvan::nopay {

namespace {

using P = NopayPhase;

bool reached(const QDateTime& now, const QDateTime& at) {
  return now >= at;
}

void clearConnect(NopayState& s) {
  s.connectRequestId.reset();
  s.connectIssuedAt.reset();
}
void clearPrepared(NopayState& s) {
  s.preparedRequestId.reset();
  s.preparedIssuedAt.reset();
}

}  // namespace

QString phaseName(NopayPhase p) {
  static const char* const names[] = {"none", "started", "connecting", "active", "paused", "ended"};
  return QLatin1String(names[static_cast<int>(p)]);
}

bool NopayState::sameAs(const NopayState& o) const {
  return phase == o.phase && trialId == o.trialId && flow == o.flow && sessionNo == o.sessionNo &&
         status.has_value() == o.status.has_value() &&
         (!status || (status->serverNow == o.status->serverNow &&
                      status->state == o.status->state && status->trialId == o.status->trialId)) &&
         startExpiresAt == o.startExpiresAt && connectRequestId == o.connectRequestId &&
         connectIssuedAt == o.connectIssuedAt && leaseSeconds == o.leaseSeconds &&
         preparedRequestId == o.preparedRequestId && preparedIssuedAt == o.preparedIssuedAt &&
         expiresAt == o.expiresAt && pausedRemainingS == o.pausedRemainingS &&
         endedAt == o.endedAt && endReason == o.endReason;
}

QString NopayState::toString() const {
  return QStringLiteral("NopayState(%1 trial=%2 session=%3 expires=%4 ended=%5)")
      .arg(phaseName(phase), trialId ? QString::number(*trialId) : QStringLiteral("null"))
      .arg(sessionNo)
      .arg(expiresAt ? expiresAt->toString(Qt::ISODateWithMs) : QStringLiteral("null"),
           endReason ? memberName(*endReason) : QStringLiteral("null"));
}

NopayState NopayMachine::onStarted(const NopayStart& start) {
  NopayState s;
  s.phase = P::started;
  s.trialId = start.trialId;
  s.flow = start.flow;
  s.status = start.status;
  s.startExpiresAt = start.startExpiresAt;
  return s;
}

NopayState NopayMachine::onConnectIssued(const NopayState& state, const NopayConnectIssue& c,
                                         const QDateTime& now) {
  NopayState s = state;
  if (c.prepared) {
    if (state.phase != P::started) return state;
    s.preparedRequestId = c.requestId;
    s.preparedIssuedAt = now;
    s.leaseSeconds = c.leaseS;
    return s;
  }
  if (state.phase == P::started || state.phase == P::connecting) {
    s.phase = P::connecting;
    s.connectRequestId = c.requestId;
    s.connectIssuedAt = now;
    s.leaseSeconds = c.leaseS;
    clearPrepared(s);
    return s;
  }
  if (state.phase == P::ended && bonusWindowOpen(state, now)) {
    s.phase = P::connecting;
    s.sessionNo = state.sessionNo + 1;
    s.connectRequestId = c.requestId;
    s.connectIssuedAt = now;
    s.leaseSeconds = c.leaseS;
    s.endedAt.reset();
    s.endReason.reset();
    s.expiresAt.reset();
    s.pausedRemainingS.reset();
    return s;
  }
  return state;
}

NopayState NopayMachine::onStatus(const NopayState& state, const TrialStatus& st,
                                  const QDateTime& now) {
  if (state.status && state.status->serverNow && st.serverNow &&
      *st.serverNow < *state.status->serverNow)
    return state;
  NopayState s = state;
  if (st.trialId != 0) s.trialId = st.trialId;
  if (st.flow) s.flow = st.flow;
  s.sessionNo = st.sessionNo;
  s.status = st;
  switch (st.state) {
    case NopayTrialState::started:
      s.phase = P::started;
      clearConnect(s);
      break;
    case NopayTrialState::connecting:
      s.phase = P::connecting;
      if (!s.connectIssuedAt) s.connectIssuedAt = now;
      break;
    case NopayTrialState::active:
      s.phase = P::active;
      if (st.expiresAt) s.expiresAt = st.expiresAt;
      clearConnect(s);
      clearPrepared(s);
      s.startExpiresAt.reset();
      s.pausedRemainingS.reset();
      s.endedAt.reset();
      s.endReason.reset();
      break;
    case NopayTrialState::paused:
      s.phase = P::paused;
      if (st.expiresAt) s.expiresAt = st.expiresAt;
      s.pausedRemainingS = st.remainingS;
      clearConnect(s);
      s.endedAt.reset();
      s.endReason.reset();
      break;
    case NopayTrialState::ended: {
      const bool keep = state.phase == P::ended && state.endedAt;
      if (!keep)
        s.endedAt = st.endReason == NopayEndReason::expired && st.expiresAt ? *st.expiresAt : now;
      s.phase = P::ended;
      s.endReason = st.endReason.value_or(NopayEndReason::unknown);
      if (st.expiresAt) s.expiresAt = st.expiresAt;
      clearConnect(s);
      clearPrepared(s);
      s.startExpiresAt.reset();
      s.pausedRemainingS.reset();
      break;
    }
    case NopayTrialState::unknown:
      break;
  }
  return s;
}

NopayState NopayMachine::onConfirmed(const NopayState& state, const NopayDeadlineResult& confirm,
                                     const QDateTime& now) {
  NopayState s = onStatus(state, confirm.status, now);
  if (s.phase == P::active && !s.expiresAt && confirm.deadline()) s.expiresAt = confirm.deadline();
  return s;
}

NopayState NopayMachine::onError(const NopayState& state, const NopayError& error,
                                 const QDateTime& now) {
  NopayState s = state;
  switch (error.code) {
    case NopayErrorCode::unauthorized:
      return NopayState{};
    case NopayErrorCode::leaseLapsed:
      if (s.phase == P::connecting) s.phase = P::started;
      clearConnect(s);
      clearPrepared(s);
      return s;
    case NopayErrorCode::revoked:
      s.phase = P::ended;
      s.endedAt = now;
      s.endReason = NopayEndReason::revoked;
      clearConnect(s);
      clearPrepared(s);
      s.startExpiresAt.reset();
      return s;
    default:
      return state;
  }
}

NopayState NopayMachine::onLocalEnd(const NopayState& state, NopayEndReason reason,
                                    const QDateTime& now) {
  if (state.phase == P::none || state.phase == P::ended) return state;
  NopayState s = state;
  s.phase = P::ended;
  s.endReason = reason;
  s.endedAt = reason == NopayEndReason::expired && state.expiresAt ? *state.expiresAt : now;
  clearConnect(s);
  clearPrepared(s);
  s.startExpiresAt.reset();
  s.pausedRemainingS.reset();
  return s;
}

NopayState NopayMachine::tick(const NopayState& state, const QDateTime& now) {
  switch (state.phase) {
    case P::started: {
      NopayState s = state;
      if (s.preparedIssuedAt &&
          reached(now, s.preparedIssuedAt->addSecs(s.leaseSeconds + kLeaseGraceS)))
        clearPrepared(s);
      if (s.startExpiresAt && reached(now, *s.startExpiresAt))
        return onLocalEnd(s, NopayEndReason::abandoned, *s.startExpiresAt);
      return s;
    }
    case P::connecting: {
      if (state.connectIssuedAt &&
          reached(now, state.connectIssuedAt->addSecs(state.leaseSeconds + kLeaseGraceS))) {
        NopayState s = state;
        s.phase = P::started;
        clearConnect(s);
        return tick(s, now);
      }
      return state;
    }
    case P::active:
      if (state.expiresAt && reached(now, state.expiresAt->addSecs(kExpiryGraceS)))
        return onLocalEnd(state, NopayEndReason::expired, now);
      return state;
    default:
      return state;
  }
}

std::optional<std::int64_t> NopayMachine::remainingSeconds(const NopayState& state,
                                                           const QDateTime& now) {
  switch (state.phase) {
    case P::ended:
      return 0;
    case P::paused:
      if (state.pausedRemainingS) return state.pausedRemainingS;
      return state.status ? state.status->remainingS : std::nullopt;
    case P::active: {
      if (state.expiresAt) {
        const qint64 ms = now.msecsTo(*state.expiresAt);
        return ms > 0 ? (ms + 999) / 1000 : 0;
      }
      return state.status ? state.status->remainingS : std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

bool NopayMachine::bonusWindowOpen(const NopayState& state, const QDateTime& now) {
  if (state.phase != P::ended || !state.status || !state.status->bonusAvailable) return false;
  return !state.endedAt || now < state.endedAt->addSecs(kBonusWindowS);
}

std::optional<QString> NopayMachineId::of(const std::optional<QString>& guid) {
  if (!guid) return std::nullopt;
  const QString t = guid->trimmed();
  if (t.size() < 8) return std::nullopt;
  const QByteArray text = QByteArrayLiteral("tolvan-nopay-mid-v1:") + t.toLower().toUtf8();
  return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

async::Task<std::optional<QString>> NopayMachineId::current(Reader read) {
  try {
    std::optional<QString> guid;
    if (read) {
      guid = co_await read();
    } else {
      channels::MethodChannel channel(app::AppHost::instance().messenger(),
                                      channels::engine_calls::kChannel);
      const channels::EncodableValue reply =
          co_await async::invokeMethod(channel, channels::engine_calls::kGetMachineGuid);
      if (const auto* text = std::get_if<std::string>(&reply)) guid = QString::fromStdString(*text);
    }
    co_return of(guid);
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace tolvan::nopay
