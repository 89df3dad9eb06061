#pragma once

// The server's view of one trial (TrialStatus), inside the results of the
// trial operations and of the status call; every key is optional.

#include <QDateTime>
#include <QString>
#include <optional>

#include "app/features/nopay/models/nopay_routes.h"
#include "app/features/nopay/models/nopay_words.h"

namespace tolvan::nopay {

enum class NopayTrialState { started, connecting, active, paused, ended, unknown };
enum class NopayEndReason {
  expired,
  stopped,
  trafficCap,
  revoked,
  existingCustomer,
  paid,
  abandoned,
  cancelled,
  killed,
  error,
  unknown
};

QString wireWord(NopayTrialState v);
QString wireWord(NopayEndReason v);
QString memberName(NopayEndReason v);
NopayTrialState trialStateFromWire(const std::optional<QString>& word);
// Absent stays absent; an unknown word (and "unknown") gives unknown.
std::optional<NopayEndReason> endReasonFromWire(const std::optional<QString>& word);

struct NopayPairSwitchRef {
  QString country, entryCountry, entryCountryName;
  bool home = false;
  static NopayPairSwitchRef fromJson(const Json& j);
};

struct TrialStatus {
  std::int64_t trialId = 0;
  NopayTrialState state = NopayTrialState::unknown;
  bool active = false;
  std::optional<NopayFlow> flow;
  std::optional<QString> arm;
  std::optional<NopayMode> mode;
  std::int64_t sessionNo = 1;
  std::optional<QDateTime> serverNow, startedAt, connectedAt, expiresAt;
  std::optional<std::int64_t> remainingS;
  std::int64_t allowedS = 0, usedS = 0, capS = 1800;
  bool paused = false;
  std::optional<QDateTime> pauseUntil;
  std::int64_t pauseUsedS = 0;
  std::optional<NopayRouteNode> entry, exit;
  std::optional<QString> entryCountry, directCountry;
  bool ruDirect = false;
  std::int64_t switchesLeft = 2;
  bool switchesUnlimited = false, linked = false, bonusGranted = false, bonusAvailable = false;
  std::optional<NopayEndReason> endReason;
  bool endedUnseen = false;
  bool leaseSynced = true;
  std::optional<Carryover> carryover;
  NopayIpv6State ipv6;
  std::optional<bool> hasActiveService;
  bool kept = false;
  std::optional<NopayPairSwitchRef> pairSwitch;

  static TrialStatus fromJson(const Json& j);
  // The controller's expiry hold keeps a status with the lease forced synced.
  TrialStatus withLeaseSynced() const {
    TrialStatus t = *this;
    t.leaseSynced = true;
    return t;
  }
};

}  // namespace tolvan::nopay
