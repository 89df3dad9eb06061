#include "app/features/nopay/models/nopay_api_records.h"

namespace tolvan::nopay {

namespace {

QString networkWord(const QString& t) {
  static const QStringList known{"wifi", "cellular", "ethernet", "unknown"};
  return known.contains(t) ? t : QStringLiteral("unknown");
}

TrialStatus requiredStatus(const Json& j) {
  return TrialStatus::fromJson(nopayObject(jMember(j, "status"), QStringLiteral("status")));
}

}  // namespace

bool contractSupported(const QString& c) {
  return c == QLatin1String("nopay-1") || c.startsWith(QLatin1String("nopay-1."));
}

Json NopayStartRequest::toJson() const {
  Json j{{"attempt_id", s(attemptId)},
         {"offer_id", orNull(offerId)},
         {"platform", s(nopayClipBytes(QStringLiteral("windows"), 16))},
         {"os_version", s(nopayClipBytes(osVersion, 32))},
         {"app_version", s(nopayClipBytes(appVersion, 32))},
         {"build", build},
         {"install_channel", s(nopayClipBytes(installChannel, 16))},
         {"network_type", s(networkWord(networkType))},
         {"lang", s(lang)},
         {"analytics_device_id", s(analyticsDeviceId)},
         {"api_via", s(wireWord(apiVia))},
         {"other_vpn", otherVpn}};
  if (flow) j["flow"] = s(wireWord(*flow));
  j["price_shown"] = priceShown;
  j["quiz"] = nullptr;
  if (machineId) j["machine_id"] = s(nopayClipBytes(*machineId, 64));
  return j;
}

Json NopayProbeReport::toJson() const {
  return Json{{"cid", s(cid)}, {"ok", ok}, {"ms", ms}, {"tries", tries}, {"err", orNull(err)}};
}

Json NopayConnectRequest::toJson() const {
  Json j{{"request_id", s(requestId)}, {"mode", s(wireWord(mode))}};
  if (mode == NopayMode::single && cid) j["cid"] = s(*cid);
  if (mode == NopayMode::pair && entryCid) j["entry_cid"] = s(*entryCid);
  if (mode == NopayMode::pair && exitRank) j["exit_rank"] = *exitRank;
  j["key_id"] = s(keyId);
  j["public_key"] = s(publicKey);
  j["n"] = n;
  j["prepare"] = prepare;
  if (!probe.empty()) {
    Json list = Json::array();
    for (size_t i = 0; i < probe.size() && i < 8; ++i) list.push_back(probe[i].toJson());
    j["probe"] = list;
  }
  if (quiz) j["quiz"] = *quiz;
  if (localDirect) j["local_direct"] = *localDirect;
  if (networkType) j["network_type"] = s(*networkType);
  if (pairReason) j["pair_reason"] = s(*pairReason);
  return j;
}

Json NopayConfirmRequest::toJson() const {
  Json j{{"request_id", s(requestId)}};
  if (tunnelMs) j["tunnel_ms"] = *tunnelMs;
  j["checks"] = checks;
  return j;
}

Json NopaySwitchRequest::toJson() const {
  Json j{
      {"request_id", s(requestId)}, {"kind", s(wireWord(kind))}, {"reason", s(wireWord(reason))}};
  if (cid) j["cid"] = s(*cid);
  if (exitRank) j["exit_rank"] = *exitRank;
  if (entryCid) j["entry_cid"] = s(*entryCid);
  if (localDirect) j["local_direct"] = *localDirect;
  if (ipv6) j["ipv6"] = *ipv6;
  if (pair) j["pair"] = *pair;
  if (keyId) j["key_id"] = s(*keyId);
  if (publicKey) j["public_key"] = s(*publicKey);
  return j;
}

Json NopayExtendRequest::toJson() const {
  return Json{{"request_id", s(requestId)}, {"reason", "keep"}};
}

NopayOffer NopayOffer::fromJson(const Json& j) {
  NopayOffer o;
  o.contract = jString(j, "contract").value_or(QString());
  o.eligible = jBoolOr(j, "eligible", false);
  o.reason = offerReasonFromWire(jString(j, "reason"));
  o.flow = flowFromWire(jString(j, "flow"));
  o.arm = jString(j, "arm");
  o.audience = audienceFromWire(jString(j, "audience"));
  o.minutes = jInt(j, "minutes");
  o.offerId = jString(j, "offer_id");
  o.offerTtlS = jInt(j, "offer_ttl_s").value_or(86400);
  o.priceHint = jObject(j, "price_hint");
  o.doorsScope = doorsScopeFromWire(jString(j, "doors_scope"));
  o.returnWindow = jObject(j, "return_window");
  o.serverNow = jTime(j, "server_now");
  return o;
}

Json NopayOffer::toJson() const {
  auto word = [](const auto& v) { return v ? Json(s(wireWord(*v))) : Json(nullptr); };
  Json j{{"contract", s(contract)},
         {"eligible", eligible},
         {"reason", word(reason)},
         {"flow", word(flow)},
         {"arm", orNull(arm)},
         {"audience", word(audience)},
         {"minutes", orNull(minutes)},
         {"offer_id", orNull(offerId)},
         {"offer_ttl_s", offerTtlS},
         {"price_hint", priceHint ? *priceHint : Json(nullptr)},
         {"doors_scope", s(wireWord(doorsScope))},
         // A closed window with no bonus when the server gave none.
         {"return_window",
          returnWindow ? *returnWindow : Json{{"open", false}, {"bonus_available", false}}}};
  if (serverNow) j["server_now"] = s(nopayTimeString(*serverNow));
  return j;
}

bool NopayOffer::contractSupported() const {
  return nopay::contractSupported(contract);
}

NopayEnvelope NopayEnvelope::fromJson(const Json& j) {
  if (!jString(j, "payload") || !jString(j, "signature"))
    throw NopayFormatException(QStringLiteral("envelope: payload and signature"));
  return {j};
}

NopayConnect NopayConnect::fromJson(const Json& j) {
  NopayConnect c;
  c.requestId = jReqString(j, "request_id");
  c.attemptNo = jInt(j, "attempt_no").value_or(1);
  c.mode = modeFromWire(jString(j, "mode")).value_or(NopayMode::single);
  c.prepared = jBoolOr(j, "prepared", false);
  c.envelope =
      NopayEnvelope::fromJson(nopayObject(jMember(j, "envelope"), QStringLiteral("envelope")));
  c.leaseS = jInt(j, "lease_s").value_or(90);
  c.route = NopayRoute::fromJson(jMember(j, "route"));
  c.ruDirect = jBoolOr(j, "ru_direct", false);
  if (const auto st = jObject(j, "status")) c.status = TrialStatus::fromJson(*st);
  c.ipv6 = NopayIpv6State::fromJson(jMember(j, "ipv6"));
  return c;
}

NopayCountryRef NopayCountryRef::fromJson(const Json& j) {
  return {jString(j, "code").value_or(QString()), jString(j, "name").value_or(QString()),
          jString(j, "basis").value_or(QString()), jString(j, "check_url")};
}

NopayStart NopayStart::fromJson(const Json& j) {
  NopayStart st;
  st.contract = jString(j, "contract").value_or(QString());
  st.trialId = jReqInt(j, "trial_id");
  st.trialSecret = jReqString(j, "trial_secret");
  st.flow = flowFromWire(jString(j, "flow"));
  st.arm = jString(j, "arm");
  st.minutes = jInt(j, "minutes");
  st.startExpiresAt = jTime(j, "start_expires_at");
  if (const auto c = jObject(j, "country")) st.country = NopayCountryRef::fromJson(*c);
  if (const auto c = jObject(j, "direct_country")) st.directCountry = NopayCountryRef::fromJson(*c);
  st.doorsScope = doorsScopeFromWire(jString(j, "doors_scope"));
  for (const Json& d : jObjects(j, "doors")) st.doors.push_back(Door::fromJson(d));
  st.pairAvailable = jBoolOr(j, "pair_available", false);
  st.prepare = jBoolOr(j, "prepare", false);
  st.pick = jObject(j, "pick");
  for (const Json& c : jObjects(j, "singles")) st.singles.push_back(Candidate::fromJson(c));
  for (const Json& c : jObjects(j, "entries")) st.entries.push_back(EntryCandidate::fromJson(c));
  st.pairReasonHint = jString(j, "pair_reason_hint");
  if (const auto s2 = jObject(j, "status")) st.status = TrialStatus::fromJson(*s2);
  return st;
}

bool NopayStart::contractSupported() const {
  return nopay::contractSupported(contract);
}

std::optional<QDateTime> NopayDeadlineResult::deadline() const {
  if (!deadlineMs) return std::nullopt;
  return QDateTime::fromMSecsSinceEpoch(*deadlineMs, Qt::UTC);
}

NopayDeadlineResult NopayDeadlineResult::fromJson(const Json& j) {
  NopayDeadlineResult r;
  r.status = requiredStatus(j);
  r.deadlineMs = jInt(j, "deadline_ms");
  r.warnAtS = jInts(j, "warn_at_s");
  if (r.warnAtS.empty()) r.warnAtS = {120, 60};
  return r;
}

NopaySwitchResult NopaySwitchResult::fromJson(const Json& j) {
  NopaySwitchResult r;
  r.connect = NopayConnect::fromJson(j);
  r.reconnectRequired = jBoolOr(j, "reconnect_required", true);
  if (const auto c = jObject(j, "changed")) {
    r.changedFrom = jString(*c, "from");
    r.changedTo = jString(*c, "to");
  }
  return r;
}

NopayStopResult NopayStopResult::fromJson(const Json& j) {
  return {requiredStatus(j)};
}

}  // namespace tolvan::nopay

namespace tolvan::nopay {

NopayEventsResult NopayEventsResult::fromJson(const Json& j) {
  NopayEventsResult r;
  r.acknowledged = jStrings(j, "acknowledged_event_ids");
  r.dropped = jStrings(j, "dropped_event_ids");
  r.accepted = jInt(j, "accepted");
  r.droppedCount = jInt(j, "dropped");
  return r;
}

}  // namespace tolvan::nopay
