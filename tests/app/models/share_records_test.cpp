#include <gtest/gtest.h>

#include "app/models/service_share.h"
#include "app/models/share_speed_limit.h"

using namespace tolvan::models;

TEST(ShareRecords, ReadOutgoingSharesPayload) {
  const auto shares = OutgoingShares::fromJson(Json::parse(R"({
    "shares": [
      {"id": "15", "scope": " Account ", "grantee_email_masked": "b***@x.io", "service_id": 1042,
       "service_location": "Frankfurt", "last_used_at": "2025-01-02 10:00:00",
       "speed_limit": {"mode": "limit", "download_kbps": "2000", "upload_kbps": 0},
       "speed_limits": [{"service_id": "1", "speed_limit": {"mode": "unlimited"}},
                        {"service_id": "2", "mode": "limit", "download_kbps": 64},
                        {"mode": "limit"}, "x"], "created_at": "x", "active": true},
      {"id": 15.0}, 7],
    "invites": [{"id": 3, "invited_email_masked": "c***", "expires_at": "2025-02-01 00:00:00"}],
    "max": "5"})"));
  ASSERT_EQ(shares.shares.size(), 2u);
  const OutgoingShare& s = shares.shares[0];
  EXPECT_EQ(s.shareId, 15);
  EXPECT_EQ(s.scope, ShareScope::account);
  EXPECT_EQ(s.serviceId, "1042");
  EXPECT_TRUE(s.lastUsedAt);
  ASSERT_TRUE(s.speedLimit);
  EXPECT_EQ(s.speedLimit->downloadKbps, 2000);
  EXPECT_FALSE(s.speedLimit->uploadKbps);
  ASSERT_TRUE(s.speedLimits);
  EXPECT_EQ(s.speedLimits->size(), 2u);
  EXPECT_EQ(s.speedLimitFor(std::string("1"))->mode, SpeedLimitMode::unlimited);
  EXPECT_EQ(s.speedLimitFor(std::string("2"))->downloadKbps, 64);
  EXPECT_EQ(s.speedLimitFor(std::string("9")), SpeedLimit::unlimitedLimit());
  EXPECT_EQ(shares.shares[1].shareId, 15);
  EXPECT_EQ(shares.shares[1].scope, ShareScope::service);
  ASSERT_EQ(shares.invites.size(), 1u);
  EXPECT_EQ(shares.invites[0].expiresAt, DateTime::parse("2025-02-01T00:00:00"));
  EXPECT_EQ(shares.max, 5);
  EXPECT_FALSE(shares.isEmpty());
  EXPECT_FALSE(OutgoingShares::fromJson(Json::object()).max);
  EXPECT_EQ(OutgoingShares::fromJson(Json::parse(R"({"max": 5.0})")).max, 5)
      << "an integral double is that integer";
  EXPECT_FALSE(OutgoingShares::fromJson(Json::parse(R"({"max": 5.5})")).max);
  EXPECT_TRUE(OutgoingShares::fromJson(Json::object()).isEmpty());
}

TEST(ShareRecords, IncomingShareLimitLookup) {
  const auto share =
      IncomingShare::fromJson(Json::parse(R"({"id": "x", "owner_email_masked": "o***",
      "services": [{"id": 1, "location": "Paris", "protocols": ["tolvan-orvix", 2], "ipv4": "1.2.3.4"}, 3],
      "speed_limit": {"download_kbps": 1000}})"));
  EXPECT_EQ(share.shareId, 0);
  ASSERT_EQ(share.services.size(), 1u);
  EXPECT_EQ(share.services[0], (SharedServiceSummary{"1", "Paris", {"tolvan-orvix", "2"}}));
  EXPECT_EQ(share.speedLimitFor("1")->downloadKbps, 1000);  // no per-service map

  const auto mapped =
      IncomingShare::fromJson(Json::parse(R"({"speed_limit": {"download_kbps": 1000},
      "speed_limits": []})"));
  EXPECT_FALSE(mapped.speedLimitFor("1"));  // an empty map hides the share-wide limit
  const auto outgoing = OutgoingShare::fromJson(Json::parse(R"({"speed_limits": []})"));
  EXPECT_EQ(outgoing.speedLimitFor(std::nullopt), SpeedLimit::unlimitedLimit());
}

TEST(ShareRecords, ResultsOfClaimInviteAndRevoke) {
  EXPECT_EQ(ShareClaimResult::fromJson(Json::parse(R"({"id": 9})")).shareId, 9);
  const auto claim = ShareClaimResult::fromJson(
      Json::parse(R"({"share_id": "10", "id": 9, "scope": "account", "service_ids": [1, "2"]})"));
  EXPECT_EQ(claim.shareId, 10);
  EXPECT_EQ(claim.serviceIds, (std::vector<std::string>{"1", "2"}));
  const auto invite =
      ShareInviteCreated::fromJson(Json::parse(R"({"id": 4, "url": "https://x/i/4"})"));
  EXPECT_EQ(invite.inviteId, 4);
  EXPECT_EQ(invite.url, "https://x/i/4");
  EXPECT_TRUE(
      ShareRevokeResult::fromJson(Json::parse(R"({"rekey_recommended": true})")).rekeyRecommended);
  EXPECT_FALSE(ShareRevokeResult::fromJson(Json::parse(R"({"rekey_recommended": "true"})"))
                   .rekeyRecommended);
  EXPECT_EQ(SharePreview::fromJson(Json::parse(R"({"scope": "ACCOUNT"})")).scope,
            ShareScope::account);
}

TEST(ShareRecords, SpeedLimitsOfAShareReadOnlyWhatTheyTrust) {
  const auto limits = ShareSpeedLimit::fromJson(Json::parse(R"({
    "available": "true", "share_id": 3,
    "guest": {"speed_limit": {"mode": "limit", "download_kbps": "500", "upload_kbps": -1}},
    "devices": [7, {"device_id": 12, "label": "Phone", "effective": {"download_kbps": 0}},
                {"device_id": "b", "speed_limit": {"mode": "unlimited"},
                 "effective": {"upload_kbps": 64.9}}]})"));
  EXPECT_FALSE(limits.available) << "only the truth value true counts";
  EXPECT_EQ(limits.guest, (SpeedLimit{SpeedLimitMode::limit, 500, std::nullopt}));
  ASSERT_EQ(limits.devices.size(), 2u) << "elements that are no objects are skipped";
  EXPECT_EQ(limits.devices[0].deviceId, "12");
  EXPECT_EQ(limits.devices[0].label, "Phone");
  EXPECT_EQ(limits.devices[0].speedLimit.mode, SpeedLimitMode::inherit);
  EXPECT_FALSE(limits.devices[0].effective) << "no positive rate";
  EXPECT_EQ(limits.devices[1].speedLimit, SpeedLimit::unlimitedLimit());
  EXPECT_EQ(limits.devices[1].effective, (SpeedLimitValue{std::nullopt, 64}));

  const auto empty = ShareSpeedLimit::fromJson(Json::parse(R"({"guest": [], "devices": {}})"));
  EXPECT_EQ(empty, ShareSpeedLimit{});
  EXPECT_EQ(ShareSpeedLimit::fromJson(Json::parse("null")), ShareSpeedLimit{});
}
