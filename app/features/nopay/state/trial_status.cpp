#include "app/features/nopay/state/trial_status.h"

#include <array>

namespace tolvan::nopay {

namespace {
constexpr std::array<const char*, 6> kStates{"started", "connecting", "active",
                                             "paused",  "ended",      "unknown"};
constexpr std::array<const char*, 11> kEndReasons{
    "expired",   "stopped", "traffic_cap", "revoked", "existing_customer", "paid", "abandoned",
    "cancelled", "killed",  "error",       "unknown"};
constexpr std::array<const char*, 11> kEndReasonMembers{
    "expired",   "stopped",   "trafficCap", "revoked", "existingCustomer", "paid",
    "abandoned", "cancelled", "killed",     "error",   "unknown"};
}  // namespace

QString wireWord(NopayTrialState v) {
  return QLatin1String(kStates[size_t(v)]);
}
QString wireWord(NopayEndReason v) {
  return QLatin1String(kEndReasons[size_t(v)]);
}
QString memberName(NopayEndReason v) {
  return QLatin1String(kEndReasonMembers[size_t(v)]);
}

NopayTrialState trialStateFromWire(const std::optional<QString>& w) {
  if (w)
    for (size_t i = 0; i < kStates.size(); ++i)
      if (*w == QLatin1String(kStates[i])) return NopayTrialState(i);
  return NopayTrialState::unknown;
}

std::optional<NopayEndReason> endReasonFromWire(const std::optional<QString>& w) {
  if (!w) return std::nullopt;
  for (size_t i = 0; i < kEndReasons.size(); ++i)
    if (*w == QLatin1String(kEndReasons[i])) return NopayEndReason(i);
  return NopayEndReason::unknown;
}

NopayPairSwitchRef NopayPairSwitchRef::fromJson(const Json& j) {
  return {jString(j, "country").value_or(QString()),
          jString(j, "entry_country").value_or(QString()),
          jString(j, "entry_country_name").value_or(QString()), jBoolOr(j, "home", false)};
}

TrialStatus TrialStatus::fromJson(const Json& j) {
  TrialStatus t;
  t.trialId = jInt(j, "trial_id").value_or(0);
  t.state = trialStateFromWire(jString(j, "state"));
  t.active = jBoolOr(j, "active", false);
  t.flow = flowFromWire(jString(j, "flow"));
  t.arm = jString(j, "arm");
  t.mode = modeFromWire(jString(j, "mode"));
  t.sessionNo = jInt(j, "session_no").value_or(1);
  t.serverNow = jTime(j, "server_now");
  t.startedAt = jTime(j, "started_at");
  t.connectedAt = jTime(j, "connected_at");
  t.expiresAt = jTime(j, "expires_at");
  t.remainingS = jInt(j, "remaining_s");
  t.allowedS = jInt(j, "allowed_s").value_or(0);
  t.usedS = jInt(j, "used_s").value_or(0);
  t.capS = jInt(j, "cap_s").value_or(1800);
  t.paused = jBoolOr(j, "paused", false);
  t.pauseUntil = jTime(j, "pause_until");
  t.pauseUsedS = jInt(j, "pause_used_s").value_or(0);
  if (const auto e = jObject(j, "entry")) t.entry = NopayRouteNode::fromJson(*e);
  if (const auto x = jObject(j, "exit")) t.exit = NopayRouteNode::fromJson(*x);
  t.entryCountry = jString(j, "entry_country");
  t.directCountry = jString(j, "direct_country");
  t.ruDirect = jBoolOr(j, "ru_direct", false);
  t.switchesLeft = jInt(j, "switches_left").value_or(2);
  t.switchesUnlimited = jBoolOr(j, "switches_unlimited", false);
  t.linked = jBoolOr(j, "linked", false);
  t.bonusGranted = jBoolOr(j, "bonus_granted", false);
  t.bonusAvailable = jBoolOr(j, "bonus_available", false);
  t.endReason = endReasonFromWire(jString(j, "end_reason"));
  t.endedUnseen = jBoolOr(j, "ended_unseen", false);
  t.leaseSynced = jBoolOr(j, "lease_synced", true);
  if (const auto c = jObject(j, "carryover")) t.carryover = Carryover::fromJson(*c);
  t.ipv6 = NopayIpv6State::fromJson(jMember(j, "ipv6")).value_or(NopayIpv6State{});
  t.hasActiveService = jBool(j, "has_active_service");
  t.kept = jBoolOr(j, "kept", false);
  if (const auto p = jObject(j, "pair_switch")) t.pairSwitch = NopayPairSwitchRef::fromJson(*p);
  return t;
}

}  // namespace tolvan::nopay
