// Records of the shares API: shares given and received, invitations, previews
// and the results of accepting, inviting and revoking.

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/models/json_read.h"
#include "app/models/share_load.h"
#include "app/utils/date_time.h"

namespace tolvan::models {

enum class ShareScope { account, service };

// "account" (any case, trimmed) gives the account scope, anything else the service scope.
ShareScope parseShareScope(const Json* value);

// Share integer: an integer as is, another number truncated, else the text
// parsed as a decimal integer; 0 when that fails.
std::int64_t shareInteger(const Json* value);
// Share date: trimmed text, ISO-8601 or with a blank for the T, in local time.
std::optional<DateTime> shareDate(const Json* value);

struct SharedServiceSummary {
  std::string id;
  std::string location;
  std::vector<std::string> protocols;

  static SharedServiceSummary fromJson(const Json& object);
  bool operator==(const SharedServiceSummary&) const = default;
};

struct OutgoingShare {
  std::int64_t shareId = 0;
  ShareScope scope = ShareScope::service;
  std::string granteeEmailMasked;
  std::optional<std::string> serviceId;
  std::optional<std::string> serviceLocation;
  std::optional<DateTime> lastUsedAt;
  std::optional<SpeedLimit> speedLimit;
  std::optional<std::map<std::string, SpeedLimit>> speedLimits;

  static OutgoingShare fromJson(const Json& object);
  // The per-service entry when the share has a per-service map (unlimited
  // when it has no entry), else the share-wide limit.
  std::optional<SpeedLimit> speedLimitFor(const std::optional<std::string>& serviceId) const;
};

struct PendingShareInvite {
  std::int64_t inviteId = 0;
  ShareScope scope = ShareScope::service;
  std::optional<std::string> serviceId;
  std::optional<std::string> serviceLocation;
  std::optional<std::string> invitedEmailMasked;
  std::optional<DateTime> expiresAt;

  static PendingShareInvite fromJson(const Json& object);
};

struct OutgoingShares {
  std::vector<OutgoingShare> shares;
  std::vector<PendingShareInvite> invites;
  std::optional<std::int64_t> max;

  static OutgoingShares fromJson(const Json& object);
  bool isEmpty() const { return shares.empty() && invites.empty(); }
};

struct IncomingShare {
  std::int64_t shareId = 0;
  ShareScope scope = ShareScope::service;
  std::string ownerEmailMasked;
  std::vector<SharedServiceSummary> services;
  std::optional<SpeedLimitValue> speedLimit;
  std::optional<std::map<std::string, SpeedLimitValue>> speedLimits;

  static IncomingShare fromJson(const Json& object);
  // The per-service entry when the share has a per-service map (none when it
  // has no entry), else the share-wide limit.
  std::optional<SpeedLimitValue> speedLimitFor(const std::string& serviceId) const;
};

struct SharePreview {
  ShareScope scope = ShareScope::service;
  std::string ownerEmailMasked;
  std::vector<SharedServiceSummary> services;

  static SharePreview fromJson(const Json& object);
};

struct ShareClaimResult {
  std::int64_t shareId = 0;
  ShareScope scope = ShareScope::service;
  std::vector<std::string> serviceIds;

  static ShareClaimResult fromJson(const Json& object);
};

struct ShareInviteCreated {
  std::int64_t inviteId = 0;
  std::string url;

  static ShareInviteCreated fromJson(const Json& object);
};

struct ShareRevokeResult {
  bool rekeyRecommended = false;

  static ShareRevokeResult fromJson(const Json& object);
};

}  // namespace tolvan::models
