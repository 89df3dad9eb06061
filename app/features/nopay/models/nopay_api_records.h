#pragma once

// The trial API's request records (turned into JSON bodies only by the API
// client, keys in a fixed order) and its result records, read strictly.
// Records of neighbours that are not built here (the other-VPN detection,
// the prices shown, the price hint, the return window, the picker's budgets)
// travel as their JSON forms.

#include <QDateTime>
#include <QString>
#include <optional>
#include <vector>

#include "app/features/nopay/models/nopay_routes.h"
#include "app/features/nopay/models/nopay_words.h"
#include "app/features/nopay/state/trial_status.h"

namespace tolvan::nopay {

struct NopayStartRequest {
  QString attemptId;
  std::optional<QString> offerId;
  QString installChannel;
  QString appVersion;
  std::int64_t build = 0;
  QString osVersion;
  QString networkType;
  QString lang;
  QString analyticsDeviceId;
  NopayVia apiVia = NopayVia::primary;
  Json otherVpn = Json::object();
  std::optional<NopayFlow> flow;
  Json priceShown = Json::object();
  std::optional<QString> machineId;
  Json toJson() const;
};

struct NopayProbeReport {
  QString cid;
  bool ok = false;
  std::int64_t ms = 0;
  std::int64_t tries = 0;
  std::optional<QString> err;
  Json toJson() const;
};

struct NopayConnectRequest {
  QString requestId;
  NopayMode mode = NopayMode::single;
  std::optional<QString> cid;
  std::optional<QString> entryCid;
  std::optional<std::int64_t> exitRank;
  QString keyId;
  QString publicKey;
  std::int64_t n = 1;
  bool prepare = false;
  std::vector<NopayProbeReport> probe;
  std::optional<Json> quiz;
  std::optional<bool> localDirect;
  std::optional<QString> networkType;
  std::optional<QString> pairReason;
  // Sent as the header "X-Tolvan-Orvix-Port", not in the body.
  std::optional<QString> corePortOverride;
  Json toJson() const;
};

struct NopayConfirmRequest {
  QString requestId;
  std::optional<std::int64_t> tunnelMs;
  Json checks = Json::object();
  Json toJson() const;
};

struct NopaySwitchRequest {
  QString requestId;
  NopaySwitchKind kind = NopaySwitchKind::exit;
  NopaySwitchReason reason = NopaySwitchReason::user;
  std::optional<QString> cid;
  std::optional<std::int64_t> exitRank;
  std::optional<QString> entryCid;
  std::optional<bool> localDirect, ipv6, pair;
  std::optional<QString> keyId, publicKey;
  Json toJson() const;
};

struct NopayExtendRequest {
  QString requestId;
  Json toJson() const;
};

struct NopayOffer {
  QString contract;
  bool eligible = false;
  std::optional<NopayOfferReason> reason;
  std::optional<NopayFlow> flow;
  std::optional<QString> arm;
  std::optional<NopayAudience> audience;
  std::optional<std::int64_t> minutes;
  std::optional<QString> offerId;
  std::int64_t offerTtlS = 86400;
  std::optional<Json> priceHint;
  NopayDoorsScope doorsScope = NopayDoorsScope::nopay;
  std::optional<Json> returnWindow;
  std::optional<QDateTime> serverNow;
  static NopayOffer fromJson(const Json& j);
  Json toJson() const;
  bool contractSupported() const;
  bool needsKey() const { return !eligible && reason == NopayOfferReason::needKey; }
};

// The signed profile envelope, kept whole as it came.
struct NopayEnvelope {
  Json object;
  static NopayEnvelope fromJson(const Json& j);
  QString text() const { return q(object.dump()); }
};

struct NopayConnect {
  QString requestId;
  std::int64_t attemptNo = 1;
  NopayMode mode = NopayMode::single;
  bool prepared = false;
  NopayEnvelope envelope;
  std::int64_t leaseS = 90;
  NopayRoute route;
  bool ruDirect = false;
  std::optional<TrialStatus> status;
  std::optional<NopayIpv6State> ipv6;
  static NopayConnect fromJson(const Json& j);
};

struct NopayCountryRef {
  QString code, name, basis;
  std::optional<QString> checkUrl;
  static NopayCountryRef fromJson(const Json& j);
};

struct NopayStart {
  QString contract;
  std::int64_t trialId = 0;
  QString trialSecret;
  std::optional<NopayFlow> flow;
  std::optional<QString> arm;
  std::optional<std::int64_t> minutes;
  std::optional<QDateTime> startExpiresAt;
  std::optional<NopayCountryRef> country, directCountry;
  NopayDoorsScope doorsScope = NopayDoorsScope::nopay;
  std::vector<Door> doors;
  bool pairAvailable = false;
  bool prepare = false;
  std::optional<Json> pick;  // none: the picker's default budgets
  std::vector<Candidate> singles;
  std::vector<EntryCandidate> entries;
  std::optional<QString> pairReasonHint;
  std::optional<TrialStatus> status;
  static NopayStart fromJson(const Json& j);
  bool contractSupported() const;
  bool apiOnlyViaDoor() const { return pairReasonHint == QStringLiteral("api_only_via_door"); }
};

struct NopayDeadlineResult {
  TrialStatus status;
  std::optional<std::int64_t> deadlineMs;
  std::vector<std::int64_t> warnAtS;
  std::optional<QDateTime> deadline() const;
  static NopayDeadlineResult fromJson(const Json& j);
};
struct NopayConfirm : NopayDeadlineResult {
  static NopayConfirm fromJson(const Json& j) { return {NopayDeadlineResult::fromJson(j)}; }
};
struct NopayExtend : NopayDeadlineResult {
  static NopayExtend fromJson(const Json& j) { return {NopayDeadlineResult::fromJson(j)}; }
};

struct NopaySwitchResult {
  NopayConnect connect;
  bool reconnectRequired = true;
  std::optional<QString> changedFrom, changedTo;
  static NopaySwitchResult fromJson(const Json& j);
};

struct NopayStopResult {
  TrialStatus status;
  static NopayStopResult fromJson(const Json& j);
};

bool contractSupported(const QString& contract);

}  // namespace tolvan::nopay

namespace tolvan::nopay {

// The reply of POST /events: the ids the server kept and the ones it refused for good.
struct NopayEventsResult {
  QStringList acknowledged;
  QStringList dropped;
  std::optional<std::int64_t> accepted, droppedCount;
  static NopayEventsResult fromJson(const Json& j);
};

}  // namespace tolvan::nopay
