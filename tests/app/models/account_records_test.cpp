/*
 * Feeds literal JSON to the account models and checks the fields, derived answers and re-written
 * JSON that come out, which pins how lenient or strict each reader is. The account info, device
 * link and session readers replace unusable values with defaults. The deletion confirmation reader
 * returns an empty optional for contradictory input, and the billing reader keeps the usable
 * entries but marks the list incomplete. The cancel reason test covers free functions that build a
 * JSON body and shorten text. Every test builds its own data, so the order they run in does not
 * matter.
 */
#include <gtest/gtest.h>

#include "app/models/account_deletion_billing.h"
#include "app/models/account_deletion_confirmation.h"
#include "app/models/account_info_model.h"
#include "app/models/account_session.h"
#include "app/models/cancel_reason.h"
#include "app/models/device_link_info.h"

using namespace tolvan::models;

TEST(AccountInfo, ReadsBackendPayloadAndWritesItBack) {
  const AccountInfo a = AccountInfo::fromJson(Json::parse(R"({
    "client_id": 42, "email": "a@b.io", "currency": "USD", "total_credits": 12.5,
    "created_at": "2024-05-01T12:00:00+03:00", "preferred_language": "ru",
    "registration_provider": "google", "store_billing_blocked": true, "home_country": "RU",
    "checkout_country": " ru ", "network_country": "DE", "in_app_checkout": true,
    "checkout_reason": "", "checkout_open_mode": "external", "checkout_ab": " b ", "trial_ab": "a",
    "trial_offer_window": "0", "trial_at_checkout": "no", "review_prompt_eligible": true,
    "usd_rub_rate": 95.3,
    "unavailable_methods": [" card ", "", 7, "sbp", "card"], "unavailable_subscription_methods": "card"
  })"));
  // Text fields also accept JSON numbers: 42 is read as "42" and 12.5 as "12.5".
  EXPECT_EQ(a.clientId, "42");
  EXPECT_EQ(a.totalCredits, "12.5");
  ASSERT_TRUE(a.createdAt);
  // 12:00 at +03:00 is 09:00 UTC. Converting before the comparison keeps the result independent of
  // the machine's time zone.
  EXPECT_EQ(a.createdAt->toUtc().toIso8601(), "2024-05-01T09:00:00.000Z");
  EXPECT_TRUE(a.storeBillingBlocked);
  // This text keeps its outer spaces, unlike the entries of unavailable_methods below.
  EXPECT_EQ(a.checkoutAb, " b ");
  // The string "0" switches a flag off, but "no" is not an off value, so trial_at_checkout stays
  // on.
  EXPECT_FALSE(a.trialOfferWindow);
  EXPECT_TRUE(a.trialAtCheckout);
  EXPECT_TRUE(a.reviewPromptEligible);
  EXPECT_DOUBLE_EQ(a.usdRubRate, 95.3);
  // Entries are trimmed, the empty string and the number 7 are dropped, and the repeated "card" is
  // kept.
  EXPECT_EQ(a.unavailableMethods, (std::vector<std::string>{"card", "sbp", "card"}));
  // A bare string is not promoted to a one-item list.
  EXPECT_TRUE(a.unavailableSubscriptionMethods.empty());
  // The checkout reason is empty here, so a true answer does not require "current_storefront", the
  // reason used in the next test.
  EXPECT_TRUE(a.allowsGatewayCheckout());

  const Json written = a.toJson();
  // Writing normalises to UTC, so the +03:00 offset is lost while the instant survives the round
  // trip.
  EXPECT_EQ(written["created_at"], "2024-05-01T09:00:00.000Z");
  EXPECT_EQ(written["trial_offer_window"], false);
  // A switch that is on is left out. Reading it back still gives true, because a missing switch
  // defaults to on; only the off state has to be written.
  EXPECT_FALSE(written.contains("trial_at_checkout"));
  AccountInfo expected = a;
  expected.unavailableMethods.clear();  // the method lists are not written
  EXPECT_EQ(AccountInfo::fromJson(written), expected);
}

TEST(AccountInfo, DefaultsAndSwitchRules) {
  const AccountInfo empty = AccountInfo::fromJson(Json::object());
  // The two trial switches default to on when their key is missing, while the flags on the next
  // line default to off.
  EXPECT_TRUE(empty.trialOfferWindow && empty.trialAtCheckout);
  EXPECT_FALSE(empty.createdAt || empty.inAppCheckout || empty.reviewPromptEligible);
  EXPECT_EQ(empty.usdRubRate, 0);
  // A rate of 0 stands for no rate and is not written.
  EXPECT_FALSE(empty.toJson().contains("usd_rub_rate"));
  // JSON false, a numeric zero in either form, and the exact strings "false" and "0" switch the
  // offer off.
  for (const char* off : {"false", "0", "0.0", "\"false\"", "\"0\""}) {
    auto a =
        AccountInfo::fromJson(Json::parse(std::string(R"({"trial_offer_window": )") + off + "}"));
    EXPECT_FALSE(a.trialOfferWindow) << off;
  }
  // The string match is exact: capitals, a leading space, an empty string or null leave the switch
  // on.
  for (const char* on : {"\"no\"", "\"FALSE\"", "\"\"", "true", "\" 0\"", "null"}) {
    auto a =
        AccountInfo::fromJson(Json::parse(std::string(R"({"trial_offer_window": )") + on + "}"));
    EXPECT_TRUE(a.trialOfferWindow) << on;
  }
  // Only a positive JSON number counts as a rate; the string "95" is not converted.
  for (const char* rate : {"\"95\"", "0", "-1", "null"}) {
    auto a = AccountInfo::fromJson(Json::parse(std::string(R"({"usd_rub_rate": )") + rate + "}"));
    EXPECT_EQ(a.usdRubRate, 0) << rate;
  }
  // One object is changed step by step, so each expectation below depends on the assignments
  // before it.
  AccountInfo gateway = empty;
  gateway.checkoutReason = "current_storefront";
  EXPECT_FALSE(gateway.allowsGatewayCheckout());  // needs in-app checkout
  gateway.inAppCheckout = true;
  EXPECT_TRUE(gateway.allowsGatewayCheckout());
  gateway.checkoutReason = "";
  gateway.checkoutCountry = "de";
  EXPECT_FALSE(gateway.allowsGatewayCheckout());
}

// Without a deletion_confirmation key the mode comes from the provider: "regular" gives password
// and "apple" gives the legacy confirmation. A key that is present but null is refused instead of
// falling back. When the object is there, its version, types, mode and provider must agree, so
// "google" with mode "password" gives no result.
TEST(AccountDeletionConfirmation, AcceptsOnlyConsistentAnswers) {
  struct Case {
    const char* json;
    // An empty mode marks a row whose JSON must be refused.
    std::optional<AccountDeletionMode> mode;
    bool grant = false;
  } cases[] = {
      {R"({"registration_provider": "regular"})", AccountDeletionMode::password},
      {R"({"registration_provider": "apple"})", AccountDeletionMode::legacyConfirmation},
      {R"({"registration_provider": "facebook"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"registration_provider": "regular", "deletion_confirmation": null})", std::nullopt},
      {R"({"registration_provider": "regular", "deletion_confirmation":
          {"version": 2, "grant_required": false, "mode": "password"}})",
       std::nullopt},
      {R"({"registration_provider": "regular", "deletion_confirmation":
          {"version": 1, "grant_required": "false", "mode": "password"}})",
       std::nullopt},
      {R"({"registration_provider": "google", "deletion_confirmation":
          {"version": 1, "grant_required": false, "mode": "password"}})",
       std::nullopt},
      {R"({"registration_provider": "regular", "deletion_confirmation":
          {"version": 1, "grant_required": false, "mode": "unavailable"}})",
       std::nullopt},
      {R"({"registration_provider": "google", "deletion_confirmation":
          {"version": 1, "grant_required": true, "mode": "legacy_confirmation"}})",
       std::nullopt},
      {R"({"registration_provider": "google", "deletion_confirmation":
          {"version": 1, "grant_required": true, "mode": "session_confirmation_required"}})",
       AccountDeletionMode::sessionConfirmationRequired, true},
      {R"({"registration_provider": "apple", "deletion_confirmation":
          {"version": 1, "grant_required": false, "mode": "provider_confirmation"}})",
       std::nullopt},
      {R"({"registration_provider": "apple", "deletion_confirmation":
          {"version": 1, "grant_required": true, "mode": "provider_confirmation",
           "transport": "purpose_bound_browser", "proof": "new_provider_authorization_response"}})",
       AccountDeletionMode::providerConfirmation, true},
  };
  for (const auto& c : cases) {
    auto result = AccountDeletionConfirmation::fromJson(Json::parse(c.json));
    // This has to be an ASSERT: if a row were wrongly accepted, the check below would dereference
    // an empty expected mode.
    ASSERT_EQ(result.has_value(), c.mode.has_value()) << c.json;
    if (result) {
      EXPECT_EQ(result->mode, *c.mode) << c.json;
      EXPECT_EQ(result->grantRequired, c.grant) << c.json;
    }
  }
}

TEST(AccountDeletionBilling, UnreadableEntriesMakeTheListIncomplete) {
  auto billing = AccountDeletionBilling::fromJson(Json::parse(R"({"complete": true, "subscriptions":
      [{"provider": "apple", "renewal": "on"}, {"provider": "site", "renewal": "paused"}, 3]})"));
  // The payload claims to be complete, but the "paused" entry and the bare 3 cannot be used, so
  // the claim is overruled and only the apple entry remains.
  EXPECT_FALSE(billing.complete);
  EXPECT_EQ(billing.subscriptions, (std::vector<DeletionBillingSubscription>{{"apple", "on"}}));
  EXPECT_TRUE(
      AccountDeletionBilling::fromJson(Json::parse(R"({"complete": true, "subscriptions": []})"))
          .complete);
  // A missing list is not the same as an empty one: the empty list above keeps complete true, the
  // missing one does not.
  EXPECT_FALSE(AccountDeletionBilling::fromJson(Json::parse(R"({"complete": true})")).complete);
}

TEST(DeviceLinkInfo, ReadsMatchOptionsAndPlace) {
  auto info = DeviceLinkInfo::fromJson(Json::parse(R"({"platform": "windows", "status": "pending",
      "city": " Berlin ", "country": "", "kind": "login", "match_required": true,
      "match_options": [" a ", null, "", 3], "created_at": "bad"})"));
  // Options are trimmed, null and empty entries are dropped, and the number 3 becomes "3", whereas
  // the account's method lists drop numbers.
  EXPECT_EQ(info.matchOptions, (std::vector<std::string>{"a", "3"}));
  EXPECT_TRUE(info.needsMatch());
  EXPECT_TRUE(info.isPending());
  // With an empty country the city stands alone, without a trailing comma.
  EXPECT_EQ(info.place(), "Berlin");
  EXPECT_FALSE(info.createdAt);
  info.country = "Germany";
  EXPECT_EQ(info.place(), "Berlin, Germany");
  // This leaves one option. A match is then no longer needed, even though match_required is still
  // true.
  info.matchOptions.pop_back();
  EXPECT_FALSE(info.needsMatch());
  // Kinds are compared with case, so "LOGIN" is unknown and falls back to "device".
  EXPECT_EQ(DeviceLinkInfo::fromJson(Json::parse(R"({"kind": "LOGIN"})")).kind, "device");
}

TEST(CancelReason, BodyAndUtf8Truncation) {
  EXPECT_EQ(cancelReasonBody("slow", "   "), Json::parse(R"({"reason": "slow"})"));
  // With nothing to send the result is no body at all, not an empty object.
  EXPECT_EQ(cancelReasonBody(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(cancelReasonBody(" ", " hi "), Json::parse(R"({"comment": "hi"})"));

  std::string twoByte;
  // Each letter takes two bytes, so this makes 800 bytes and the 500-byte limit falls exactly
  // between two letters.
  for (int i = 0; i < 400; ++i) twoByte += "é";
  EXPECT_EQ(truncateUtf8(twoByte).size(), 500u);  // 250 letters
  // 498 + 4 bytes is 502, over the limit. The last character is dropped whole, because keeping its
  // first two bytes would leave invalid UTF-8.
  std::string fourByte(498, 'a');
  fourByte += "😀";  // crosses the 500-byte boundary
  EXPECT_EQ(truncateUtf8(fourByte), std::string(498, 'a'));
  EXPECT_EQ(truncateUtf8("short"), "short");
  // The byte FF never occurs in UTF-8. It is replaced by the three-byte replacement character, so
  // this text grows from two bytes to four.
  EXPECT_EQ(truncateUtf8("a\xFF"), "a\xEF\xBF\xBD");  // malformed bytes become valid text
}

TEST(AccountSession, LenientFieldsAndLocalTimes) {
  struct Case {
    const char* id;
    std::int64_t expected;
  };
  // Text is trimmed and parsed, and whole numbers in float form such as 7.0 and 1e2 are accepted.
  // Everything else gives 0, including 2^64 - 1, which does not fit a signed 64-bit id and must
  // not wrap to -1.
  for (const Case& c :
       {Case{"42", 42}, Case{"\"42\"", 42}, Case{"\"abc\"", 0}, Case{"7.5", 0}, Case{"null", 0},
        Case{"\" -3 \"", -3}, Case{"7.0", 7}, Case{"1e2", 100}, Case{"18446744073709551615", 0}}) {
    const auto s = AccountSession::fromJson(Json::parse(std::string(R"({"id":)") + c.id + "}"));
    EXPECT_EQ(s.id, c.expected) << c.id;
  }
  const AccountSession s = AccountSession::fromJson(Json::parse(R"({
    "id": 9, "current": "true", "login_method": "google", "platform": "windows", "app_version": 2,
    "device_name": "Windows PC", "ip": "198.51.100.7",
    "created_at": "2024-05-01T12:00:00Z", "last_seen_at": ""
  })"));
  EXPECT_FALSE(s.current) << "only JSON true";
  EXPECT_TRUE(AccountSession::fromJson(Json::parse(R"({"current": true})")).current);
  EXPECT_EQ(s.loginMethod, "google");
  EXPECT_EQ(s.appVersion, "2");
  EXPECT_EQ(s.install, "");
  EXPECT_EQ(s.ip, "198.51.100.7");
  ASSERT_TRUE(s.createdAt);
  EXPECT_FALSE(s.createdAt->isUtc()) << "converted to local time";
  // Equality compares the instant, not the zone, so a local time equals its UTC counterpart on any
  // machine.
  EXPECT_EQ(*s.createdAt, DateTime::fromUtc(2024, 5, 1, 12));
  EXPECT_FALSE(s.lastSeenAt) << "an empty time is none";
  EXPECT_FALSE(AccountSession::fromJson(Json::parse(R"({"created_at": "yesterday"})")).createdAt);
}
