/*
 * Turns replies of the shares API into records. Each fromJson reads its fields through the shared
 * helpers for scope, integers and dates, which replace missing or unreadable values with a default
 * instead of failing. Speed limits come in two layers, one for the whole share and an optional map
 * per service. The speedLimitFor methods decide between them, and the outgoing and incoming sides
 * answer differently for a service the map lacks.
 */
#include "app/models/service_share.h"

namespace tolvan::models {

namespace {

// Used by incoming shares and previews, so both read their services alike.
std::vector<SharedServiceSummary> summaries(const Json& object) {
  return json::listOf(object, "services", [](const Json& e) -> std::optional<SharedServiceSummary> {
    if (!e.is_object()) return std::nullopt;
    return SharedServiceSummary::fromJson(e);
  });
}

// A list of {service_id, speed_limit} (or the limit itself) as a map; none
// when the value is no list, so the share-wide limit applies.
template <class Limit, class Parse>
std::optional<std::map<std::string, Limit>> perServiceLimits(const Json& object, Parse parse) {
  const Json* list = json::field(object, "speed_limits");
  // No list and an empty list differ: the first gives no map, the second an empty map, which still
  // switches off the share-wide limit in speedLimitFor.
  if (list == nullptr || !list->is_array()) return std::nullopt;
  std::map<std::string, Limit> out;
  for (const Json& element : *list) {
    if (!element.is_object()) continue;
    auto serviceId = json::optionalText(element, "service_id");
    // A limit without a service id can't be assigned to anything, so the entry is skipped.
    if (!serviceId) continue;
    const Json* limitValue = json::field(element, "speed_limit");
    // Both forms are read: the limit nested under "speed_limit", or its fields directly in the
    // element beside service_id.
    auto limit = parse(limitValue != nullptr ? *limitValue : element);
    // On a repeated service id the last readable limit wins. An unreadable one is dropped, so that
    // service then counts as having no entry.
    if (limit) out.insert_or_assign(*serviceId, *limit);
  }
  return out;
}

// Record needs a static fromJson that takes an object; elements of other types never reach it.
template <class Record>
std::vector<Record> shareRecords(const Json& object, const char* key) {
  return json::listOf(object, key, [](const Json& e) -> std::optional<Record> {
    if (!e.is_object()) return std::nullopt;
    return Record::fromJson(e);
  });
}

}  // namespace

// Missing or unknown text falls to the service scope, so a share is treated as covering the
// account only when the data says so: " Account " matches, "accounts" doesn't.
ShareScope parseShareScope(const Json* value) {
  if (value == nullptr) return ShareScope::service;
  return json::toLower(json::trim(json::textOf(*value).value_or(""))) == "account"
             ? ShareScope::account
             : ShareScope::service;
}

// 0 also stands for a missing or null value, so callers can't tell it from a real 0.
std::int64_t shareInteger(const Json* value) {
  if (value == nullptr || value->is_null()) return 0;
  return json::truncatedIntegerOf(*value).value_or(0);
}

// Missing, null, blank and unparseable values all give none.
std::optional<DateTime> shareDate(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  const std::string text = json::trim(json::textOf(*value).value_or(""));
  if (text.empty()) return std::nullopt;
  // The parser takes a blank in place of the T as well.
  auto parsed = DateTime::parse(text);
  return parsed ? std::optional(parsed->toLocal()) : std::nullopt;
}

SharedServiceSummary SharedServiceSummary::fromJson(const Json& object) {
  // Values are placed by position, so their order must follow the members of the struct; id and
  // location are both strings and a swap would still compile.
  return {json::text(object, "id"), json::text(object, "location"),
          json::textList(object, "protocols")};
}

OutgoingShare OutgoingShare::fromJson(const Json& object) {
  OutgoingShare share;
  share.shareId = shareInteger(json::field(object, "id"));
  share.scope = parseShareScope(json::field(object, "scope"));
  share.granteeEmailMasked = json::text(object, "grantee_email_masked");
  share.serviceId = json::optionalText(object, "service_id");
  share.serviceLocation = json::optionalText(object, "service_location");
  share.lastUsedAt = shareDate(json::field(object, "last_used_at"));
  // A limit that tryParse can't read leaves the share without a share-wide limit; the rest of the
  // record is still read.
  if (const Json* limit = json::field(object, "speed_limit"))
    share.speedLimit = SpeedLimit::tryParse(*limit);
  share.speedLimits = perServiceLimits<SpeedLimit>(object, SpeedLimit::tryParse);
  return share;
}

std::optional<SpeedLimit> OutgoingShare::speedLimitFor(
    const std::optional<std::string>& serviceId) const {
  // With a map {a: X}, asking for a gives X and asking for b gives unlimited, whatever the
  // share-wide limit is. Without a map, both get the share-wide limit, which may itself be none.
  if (!speedLimits) return speedLimit;
  // A missing service id is looked up as "", so it normally ends as unlimited when a map exists.
  auto it = speedLimits->find(serviceId.value_or(""));
  return it == speedLimits->end() ? SpeedLimit::unlimitedLimit() : it->second;
}

PendingShareInvite PendingShareInvite::fromJson(const Json& object) {
  PendingShareInvite invite;
  invite.inviteId = shareInteger(json::field(object, "id"));
  invite.scope = parseShareScope(json::field(object, "scope"));
  invite.serviceId = json::optionalText(object, "service_id");
  invite.serviceLocation = json::optionalText(object, "service_location");
  invite.invitedEmailMasked = json::optionalText(object, "invited_email_masked");
  invite.expiresAt = shareDate(json::field(object, "expires_at"));
  return invite;
}

OutgoingShares OutgoingShares::fromJson(const Json& object) {
  OutgoingShares out;
  out.shares = shareRecords<OutgoingShare>(object, "shares");
  out.invites = shareRecords<PendingShareInvite>(object, "invites");
  // Stays none when the reply has no maximum, which keeps "not told" apart from a maximum of 0.
  if (const Json* max = json::present(object, "max")) out.max = json::integerOf(*max);
  return out;
}

IncomingShare IncomingShare::fromJson(const Json& object) {
  IncomingShare share;
  share.shareId = shareInteger(json::field(object, "id"));
  share.scope = parseShareScope(json::field(object, "scope"));
  share.ownerEmailMasked = json::text(object, "owner_email_masked");
  share.services = summaries(object);
  if (const Json* limit = json::field(object, "speed_limit")) {
    share.speedLimit = SpeedLimitValue::tryParse(*limit);
  }
  // Uses SpeedLimitValue, not the SpeedLimit of outgoing shares; the list rules are the same
  // because the parser is passed in.
  share.speedLimits = perServiceLimits<SpeedLimitValue>(object, SpeedLimitValue::tryParse);
  return share;
}

std::optional<SpeedLimitValue> IncomingShare::speedLimitFor(const std::string& serviceId) const {
  if (!speedLimits) return speedLimit;
  auto it = speedLimits->find(serviceId);
  // None here, where OutgoingShare answers unlimited: callers must handle a service without an
  // entry themselves. The share-wide limit isn't used as a substitute.
  if (it == speedLimits->end()) return std::nullopt;
  return it->second;
}

SharePreview SharePreview::fromJson(const Json& object) {
  return {parseShareScope(json::field(object, "scope")), json::text(object, "owner_email_masked"),
          summaries(object)};
}

ShareClaimResult ShareClaimResult::fromJson(const Json& object) {
  const Json* id = json::field(object, "share_id");
  // share_id is preferred and id is read only if the first field isn't found; with neither,
  // shareInteger gets a null pointer and returns 0.
  return {shareInteger(id != nullptr ? id : json::field(object, "id")),
          parseShareScope(json::field(object, "scope")), json::textList(object, "service_ids")};
}

ShareInviteCreated ShareInviteCreated::fromJson(const Json& object) {
  const Json* id = json::field(object, "invite_id");
  // Same fallback as in ShareClaimResult, here from invite_id to id.
  return {shareInteger(id != nullptr ? id : json::field(object, "id")), json::text(object, "url")};
}

ShareRevokeResult ShareRevokeResult::fromJson(const Json& object) {
  return {json::isTrue(object, "rekey_recommended")};
}

}  // namespace tolvan::models
