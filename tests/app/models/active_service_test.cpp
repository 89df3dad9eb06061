/*
 * Checks how a services-list entry is read, normalised and written back, largely through one big
 * sample shared by the field-by-field test and the round-trip test. The parse helper turns text
 * into an ActiveService and records a failure if the reader refuses it, so tests of refused input
 * call fromJson directly. Smaller tests separate the keys that fall back to a default from those
 * whose wrong type rejects the whole record, then cover identity, protocol rules and provisioning
 * times. The date parser that supplies such times is tested last.
 */
#include "app/models/active_services.h"

#include <gtest/gtest.h>

using namespace tolvan::models;
using namespace std::chrono_literals;

namespace {

// A realistic services-list entry with every field the client reads.
const char* kFullService = R"({
  "id": 1042, "service_tier": "shared", "vpn_tier": "shared",
  "configuration_version": "v7", "configuration_summary": true, "split_tunneling": true,
  "shared_app_presets": [{"id": "p1", "name": "Browsers", "packages": [" /usr/bin/firefox ", "",
      "/usr/bin/firefox"], "destination": "1043", "labels": {"/usr/bin/firefox": "Firefox"}}, 5],
  "location": "Frankfurt-2", "server_region": "eu-central", "flag": "DE",
  "country_names": [{"lang": "en", "name": "Germany"}, {"lang": "ru", "name": "Германия"}, "x"],
  "city_names": [{"lang": "en", "name": "Frankfurt-2"}],
  "label": "  Home  ", "ipv4": "203.0.113.7", "ipv6": "2001:db8::7",
  "ipv6_available": true, "ipv4_disable_available": null, "ipv4_enabled": false, "ipv6_enabled": true,
  "dns_servers": ["10.203.0.1", 53],
  "config_base64": "Y29uZg==", "qr_base64": "cXI=",
  "protocols": [{"id": "tolvan-orvix", "name": "Orvix", "artefacts": {"config_json": "e30=", "n": 1}},
                {"name": "SoftEther"}, 7],
  "protocol_id": "tolvan-orvix", "selected_protocol_id": "wireguard",
  "date_renews": "2025-03-05", "paid_until": "2025-03-01", "billing_mode": "manual",
  "auto_renew": true, "billing_issue": "past_due", "access_until": "2025-03-08",
  "trial_until": "2025-01-01", "access": "guest",
  "corporate_organization_id": "org-1", "corporate_company_name": "Acme", "shared_by": "a***@x.io",
  "share_id": "42",
  "relay_enabled": true, "relay_billing_supported": true, "relay_status": "active",
  "relay_location": "Moscow", "relay_entry_city_id": "msk", "relay_ipv4": "198.51.100.2",
  "relay_protocols": [{"id": "vless", "name": "VLESS"}],
  "relay_addon_price": 2.5, "relay_currency": "USD",
  "provisioning": {"started_at": "2025-01-01T10:00:00Z", "elapsed_seconds": 100,
                   "received_at": "2025-01-01T10:01:40Z", "eta_seconds": "600",
                   "overdue_after_seconds": 0, "overdue": false},
  "share_load": {"guests": 3, "now_pct": 140, "hourly": [1, "x", 2.9]},
  "connection_health": {"needs_fix": true, "reason": "tunnel_dead", "failures": "3",
                        "last_failure_at": "2025-01-02T00:00:00Z",
                        "last_fix": {"fix_id": "f1", "status": "applied", "kind": "change_ip"}},
  "split_exit": {"state": "down", "entry": " 1043 ", "via": ""},
  "operation": {"kind": "change_ip", "since": "2025-01-01T09:00:00Z", "phase": " queued "}
})";

// For input that must be accepted. A refusal is recorded as a failure, and an empty service is
// returned so that the calling test can continue without dereferencing an empty optional.
ActiveService parse(const std::string& text) {
  auto service = ActiveService::fromJson(Json::parse(text));
  EXPECT_TRUE(service.has_value()) << text;
  return service.value_or(ActiveService({}));
}

}  // namespace

TEST(ActiveService, ReadsEveryFieldOfABackendPayload) {
  const ActiveService s = parse(kFullService);
  EXPECT_EQ(s.serviceTier, ConsumerVpnTier::shared);
  EXPECT_EQ(s.vpnTier, "shared");
  EXPECT_EQ(s.configurationVersion, "v7");
  EXPECT_TRUE(s.configurationSummary);
  EXPECT_TRUE(s.splitTunneling);
  // The sample lists a preset and a bare 5; the number is skipped and does not fail the record.
  ASSERT_EQ(s.sharedAppPresets.size(), 1u);
  // The path appears twice, once with outer spaces. Trimming makes the two equal, so one is kept,
  // and the empty entry is dropped.
  EXPECT_EQ(s.sharedAppPresets[0].packages, std::vector<std::string>{"/usr/bin/firefox"});
  EXPECT_EQ(s.sharedAppPresets[0].destination, "1043");
  EXPECT_EQ(s.id, "1042");
  EXPECT_EQ(s.location, "Frankfurt-2");
  EXPECT_EQ(s.serverRegion, "eu-central");
  EXPECT_EQ(s.flag, "DE");
  // Of the three entries the bare "x" has no language or name and is skipped.
  ASSERT_EQ(s.countryNames.size(), 2u);
  EXPECT_EQ(s.countryNames[1], (LocalizedName{"ru", "Германия"}));
  EXPECT_EQ(s.label, "Home");
  EXPECT_EQ(s.ipv4, "203.0.113.7");
  EXPECT_TRUE(s.ipv6Available);
  // The sample sends null here, which reads as false. HardTypedKeysFailTheRecord shows that wrong
  // types in similar keys refuse the record.
  EXPECT_FALSE(s.ipv4DisableAvailable);
  EXPECT_FALSE(s.ipv4Enabled);
  EXPECT_TRUE(s.ipv6Enabled);
  EXPECT_EQ(s.dnsServers, (std::vector<std::string>{"10.203.0.1", "53"}));
  // The trailing 7 is skipped, while the entry that has only a name is kept.
  ASSERT_EQ(s.protocols.size(), 2u);
  // The artefact "n" holds a number, not text, so only config_json remains.
  EXPECT_EQ(s.protocols[0].artefacts.size(), 1u);
  // The SoftEther entry gives only its name; both the client protocol and the server
  // implementation are derived from it.
  EXPECT_EQ(s.protocols[1].clientProtocol, "openvpn");
  EXPECT_EQ(s.protocols[1].serverImplementation, "softether");
  EXPECT_EQ(s.selectedProtocolId, "wireguard");
  EXPECT_EQ(s.dateRenews, "2025-03-05");
  EXPECT_EQ(s.billingIssue, "past_due");
  EXPECT_TRUE(s.autoRenew);
  EXPECT_EQ(s.access, "guest");
  // The id arrives as the text "42" and is stored as a number.
  EXPECT_EQ(s.shareId, 42);
  EXPECT_EQ(s.relayAddonPrice, "2.5");
  ASSERT_EQ(s.relayProtocols.size(), 1u);
  ASSERT_TRUE(s.provisioning);
  // The estimate is accepted as text, "600".
  EXPECT_EQ(s.provisioning->eta, 600s);
  // The sample sends 0, which is not a usable limit, so the default of 1800 seconds applies.
  EXPECT_EQ(s.provisioning->overdueAfter, 1800s);
  ASSERT_TRUE(s.shareLoad);
  // The sample sends 140; percentages are capped at 100.
  EXPECT_EQ(s.shareLoad->nowPct, 100);
  // An unreadable hour becomes -1 instead of being dropped, so later hours keep their position.
  // 2.9 is cut to 2, not rounded.
  EXPECT_EQ(s.shareLoad->hourly, (std::vector<std::int64_t>{1, -1, 2}));
  ASSERT_TRUE(s.connectionHealth);
  EXPECT_EQ(s.connectionHealth->failures, 3);
  ASSERT_TRUE(s.connectionHealth->lastFix);
  EXPECT_EQ(s.connectionHealth->lastFix->kind, AutofixKind::changeIp);
  ASSERT_TRUE(s.splitExit);
  // An empty via is filled from entry, after trimming " 1043 ".
  EXPECT_EQ(s.splitExit->via, "1043");
  ASSERT_TRUE(s.operation);
  EXPECT_EQ(s.operation->messageKey(), "op_change_ip");
  EXPECT_EQ(s.operation->phase, "queued");
  EXPECT_TRUE(s.isSharedVpn());
  EXPECT_TRUE(s.isCorporate());
  EXPECT_FALSE(s.canManageInTolvan());
}

TEST(ActiveService, WritesAndReadsBackToEqualFields) {
  const ActiveService first = parse(kFullService);
  const Json written = first.toJson();
  // Going through dump() tests the encoded text and not just the Json object in memory.
  const ActiveService again = parse(written.dump());
  // Comparing the two services directly would prove little, since their equality looks only at the
  // id. The JSON and the nested values are compared instead.
  EXPECT_EQ(again.toJson(), written);
  EXPECT_EQ(static_cast<const ActiveServiceFields&>(again).provisioning, first.provisioning);
  EXPECT_EQ(again.operation, first.operation);
  EXPECT_EQ(again.connectionHealth, first.connectionHealth);
  EXPECT_EQ(again.sharedAppPresets, first.sharedAppPresets);
  EXPECT_EQ(again.protocols, first.protocols);
  // Key order is fixed: the caches compare encoded JSON.
  auto it = written.begin();
  EXPECT_EQ(it.key(), "configuration_version");
  EXPECT_EQ(written.items().begin().key(), "configuration_version");
  // "operation" comes last although "service_tier" is also written, so the keys follow the
  // writer's order and not the alphabet.
  EXPECT_EQ(std::prev(written.end()).key(), "operation");
  // Empty texts and lists, absent values and a zero share id are left out.
  const Json minimal = parse(R"({"id": "1", "share_id": 0, "label": " "})").toJson();
  for (const char* key : {"label", "share_id", "flag", "protocols", "ipv4", "paid_until"}) {
    EXPECT_FALSE(minimal.contains(key)) << key;
  }
  // The tier is written even when it is the default, unlike the empty values above.
  EXPECT_EQ(minimal["service_tier"], "personal");
}

// Each row pairs one JSON text with its own check. All of them must still produce a service: a
// wrong value here costs the field, not the record.
TEST(ActiveService, LenientFieldsFallBackToDefaults) {
  struct Case {
    const char* json;
    std::function<void(const ActiveService&)> check;
  } cases[] = {
      {R"({"service_tier": "free", "vpn_tier": "shared"})",
       [](auto& s) { EXPECT_TRUE(s.isFree() && s.isSharedVpn()); }},
      {R"({})",
       [](auto& s) {
         // With neither tier key both tiers are personal. The row after this one sends only
         // vpn_tier, and the service tier follows it.
         EXPECT_EQ(s.serviceTier, ConsumerVpnTier::personal);
         EXPECT_EQ(s.vpnTier, "personal");
         EXPECT_TRUE(s.ipv4Enabled);
         EXPECT_EQ(s.access, "owner");
       }},
      {R"({"vpn_tier": "shared"})",
       [](auto& s) { EXPECT_EQ(s.serviceTier, ConsumerVpnTier::shared); }},
      {R"({"share_id": "x"})", [](auto& s) { EXPECT_EQ(s.shareId, 0); }},
      {R"({"share_id": 4.5})", [](auto& s) { EXPECT_EQ(s.shareId, 0); }},
      {R"({"share_id": 7.0})", [](auto& s) { EXPECT_EQ(s.shareId, 7); }},
      {R"({"server_region": ""})", [](auto& s) { EXPECT_FALSE(s.serverRegion); }},
      {R"({"server_region": 5})", [](auto& s) { EXPECT_FALSE(s.serverRegion); }},
      {R"({"split_tunneling": "true", "auto_renew": 1})",
       [](auto& s) { EXPECT_FALSE(s.splitTunneling || s.autoRenew); }},
      {R"({"provisioning": 5, "share_load": [], "operation": {"kind": " "},
           "split_exit": {"state": "up", "entry": "1"}})",
       [](auto& s) { EXPECT_FALSE(s.provisioning || s.shareLoad || s.operation || s.splitExit); }},
      {R"({"access": "external"})", [](auto& s) { EXPECT_FALSE(s.canManageInTolvan()); }},
      {R"({"billing_mode": "external_justhost"})", [](auto& s) { EXPECT_TRUE(s.isExternal()); }},
      {R"({"protocols": {"a": 1}, "country_names": "Germany"})",
       [](auto& s) { EXPECT_TRUE(s.protocols.empty() && s.countryNames.empty()); }},
  };
  for (const auto& c : cases) {
    // A failure inside a lambda would not show which JSON was read, so the trace adds it to the
    // message.
    SCOPED_TRACE(c.json);
    c.check(parse(c.json));
  }
}

// These wrong types refuse the whole entry, while "auto_renew": 1 in the previous test simply
// reads as false. A bad value nested in a preset or protocol refuses the service that contains it.
TEST(ActiveService, HardTypedKeysFailTheRecord) {
  for (const char* bad : {
           R"({"ipv4_enabled": "yes"})",
           R"({"ipv6_available": 1})",
           R"({"shared_app_presets": [{"id": 5}]})",
           R"({"shared_app_presets": [{"labels": []}]})",
           R"({"protocols": [{"name": "x", "artefact_kinds": "a"}]})",
           R"([1, 2])",
       }) {
    EXPECT_FALSE(ActiveService::fromJson(Json::parse(bad))) << bad;
  }
}

TEST(ActiveService, EqualityIsByIdAndProtocolRuleFollowsTier) {
  ActiveServiceFields shared;
  shared.id = "9";
  shared.vpnTier = "shared";
  shared.label = "  x ";
  const ActiveService a(shared);
  // The constructor trims the label too, so services built from fields and from JSON are
  // normalised alike.
  EXPECT_EQ(a.label, "x");
  ActiveServiceFields other = shared;
  other.location = "elsewhere";
  EXPECT_EQ(a, ActiveService(other));
  // The hash has to depend on the id alone. Equal services with different hashes would break
  // unordered containers.
  EXPECT_EQ(std::hash<ActiveService>{}(a), std::hash<std::string>{}("9"));
  // The protocol name is trimmed and compared without case. The shared tier accepts this one but
  // refuses wireguard, which the personal tier below allows.
  EXPECT_TRUE(a.allowsVpnProtocol("  Tolvan-ORVIX "));
  EXPECT_FALSE(a.allowsVpnProtocol("wireguard"));
  ActiveServiceFields personal;
  EXPECT_TRUE(ActiveService(personal).allowsVpnProtocol("wireguard"));
}

TEST(ServiceProvisioning, ElapsedAndOverdue) {
  auto read = [](const char* text) {
    return ServiceProvisioning::fromJson(Json::parse(text)).value();
  };
  // eta_known false overrides the 600 and gives zero, whereas a missing estimate gives the default
  // of 900 seconds.
  EXPECT_EQ(read(R"({"eta_known": false, "eta_seconds": 600})").eta, 0s);
  EXPECT_EQ(read(R"({})").eta, 900s);
  EXPECT_EQ(read(R"({"overdue_after_seconds": -5, "elapsed_seconds": -1})").overdueAfter, 1800s);

  const DateTime received = DateTime::fromUtc(2025, 1, 1, 10, 0, 0);
  const DateTime now = received + 50s;
  // 100 seconds had elapsed on receipt and 50 have passed since, making 150. The limit is
  // inclusive: 150 is overdue, 151 is not yet.
  for (auto [after, overdue] : {std::pair{150, true}, std::pair{151, false}}) {
    ServiceProvisioning p;
    p.receivedAt = received;
    p.elapsed = 100s;
    p.overdueAfter = std::chrono::seconds(after);
    EXPECT_EQ(p.elapsedAt(now), std::chrono::microseconds(150s));
    EXPECT_EQ(p.isOverdueAt(now), overdue) << after;
  }
  ServiceProvisioning fromStart;
  fromStart.receivedAt = received;
  fromStart.startedAt = received + 10s;  // started after received: no negative base
  // The start lies 10 seconds after receipt and the clock 5 seconds before it, yet the result
  // stops at zero.
  EXPECT_EQ(fromStart.elapsedAt(received + (-5s)), std::chrono::microseconds(0));
  ServiceProvisioning none;
  none.receivedAt = received;
  // With neither an elapsed value nor a start there is no base to count from, so the elapsed time
  // is absent and the service is not overdue.
  EXPECT_FALSE(none.elapsedAt(now));
  EXPECT_FALSE(none.isOverdueAt(now));
  // Written without eta_known, a missing estimate reads back as zero.
  const auto zero = read(R"({"eta_known": false, "received_at": "2025-01-01T10:00:00Z"})");
  EXPECT_EQ(ServiceProvisioning::fromJson(zero.toJson()), zero);
}

TEST(DateTime, ParsesIsoFormsAndWritesThemBack) {
  auto utc = DateTime::parse("2024-03-01T10:00:00Z");
  ASSERT_TRUE(utc);
  EXPECT_TRUE(utc->isUtc());
  EXPECT_EQ(utc->toIso8601(), "2024-03-01T10:00:00.000Z");
  EXPECT_EQ(DateTime::parse("2024-03-01T12:00:00+02:00"), utc);
  // A space may replace the T, and a short fraction is padded to three digits. The next case shows
  // six digits when microseconds are present.
  EXPECT_EQ(DateTime::parse("2024-03-01 10:00:00.5Z")->toIso8601(), "2024-03-01T10:00:00.500Z");
  EXPECT_EQ(DateTime::parse("2024-03-01T10:00:00.000123Z")->toIso8601(),
            "2024-03-01T10:00:00.000123Z");
  auto local = DateTime::parse("2024-03-01T10:00:00");
  ASSERT_TRUE(local);
  // A text without a zone is taken as local time, and its written form must read back to the same
  // value.
  EXPECT_FALSE(local->isUtc());
  EXPECT_EQ(DateTime::parse(local->toIso8601()), local);
  for (const char* bad : {"", "n/a", "2024-13-01", "2024-03-01T", "2024-03-01T10:00:00Q"}) {
    EXPECT_FALSE(DateTime::parse(bad)) << bad;
  }
}
