// The connection repair's records as the backend's loose JSON gives them,
// and the device report the app writes back.

#include <gtest/gtest.h>

#include <limits>

#include "app/models/autofix.h"
#include "common/text/text_codec.h"

namespace tolvan::models {
namespace {

Json parse(const char* text) { return Json::parse(text); }

// Without a fix_id there is no record: a blank one counts as missing, and an answer that is no
// object gives nothing either. The other keys may be absent and take defaults.
TEST(AutofixState, IdentifyingKeyAndDefaults) {
  EXPECT_FALSE(AutofixState::fromJson(parse(R"({"fix_id": "  "})")));
  EXPECT_FALSE(AutofixState::fromJson(parse(R"([1])")));
  const auto bare = AutofixState::fromJson(parse(R"({"fix_id": "f1"})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, AutofixStatus::unknown);
  EXPECT_TRUE(bare->steps.empty());
  EXPECT_FALSE(bare->solution);
  EXPECT_TRUE(bare->alternatives.empty());
  EXPECT_FALSE(bare->escalated || bare->nodeSettling || bare->allOk);
  EXPECT_FALSE(bare->error);

  // The number 7 becomes the text "7", the status is trimmed before it is matched, and a blank
  // error counts as no error.
  const auto settling = AutofixState::fromJson(
      parse(R"({"fix_id": 7, "status": " no_solution ", "reason": "node_settling",
                "escalated": "true", "error": "  "})"));
  ASSERT_TRUE(settling);
  EXPECT_EQ(settling->fixId, "7");
  EXPECT_EQ(settling->status, AutofixStatus::noSolution);
  // This flag is derived from the reason text, not from a key of its own.
  EXPECT_TRUE(settling->nodeSettling);
  EXPECT_FALSE(settling->allOk);
  EXPECT_FALSE(settling->escalated) << "only the boolean true is true";
  EXPECT_FALSE(settling->error);
}

TEST(AutofixState, StepsAndProbes) {
  // Of the five entries "moon" is dropped for its key and "x" for being no object, so node, russia
  // and internet end up at indexes 0 to 2, in the order sent.
  const auto state = AutofixState::fromJson(parse(R"({"fix_id": "f", "steps": [
      {"key": "node", "state": "ok", "cities": [{"city": "Berlin", "ok": true}, {"city": ""}, 3]},
      {"key": "moon", "state": "ok"},
      {"key": " russia ", "state": "boom", "sites": [{"site": "ya.ru", "ok": "yes"}]},
      "x",
      {"key": "internet", "protocols": [{"protocol": "wireguard", "ok": true}]}]})"));
  ASSERT_TRUE(state);
  ASSERT_EQ(state->steps.size(), 3u) << "an unknown key drops the step";
  EXPECT_EQ(state->steps[0].state, AutofixStepState::ok);
  EXPECT_EQ(state->steps[0].cities, (std::vector<AutofixProbe>{{"Berlin", true}}));
  // "boom" is no known state, yet the step stays and falls back to pending. An unknown state is
  // milder than an unknown key, which costs the whole step.
  EXPECT_EQ(state->steps[1].state, AutofixStepState::pending);
  // The text "yes" is not the boolean true, so the site counts as failed.
  EXPECT_EQ(state->steps[1].sites, (std::vector<AutofixProbe>{{"ya.ru", false}}));
  // step() returns a pointer that is null for a step the record lacks, so this assertion must come
  // before the dereference below.
  ASSERT_TRUE(state->step(AutofixStepKey::internet));
  EXPECT_EQ(state->step(AutofixStepKey::internet)->protocols[0].name, "wireguard");
  EXPECT_EQ(state->step(AutofixStepKey::devices), nullptr);
}

// An unknown kind is handled by its place: the main solution stays with kind none, while an
// alternative is dropped. The server's numbers count the list as it was sent.
TEST(AutofixState, UnknownKindsAndServerNumbering) {
  const auto state = AutofixState::fromJson(parse(R"({"fix_id": "f",
      "solution": {"kind": "teleport"},
      "alternatives": [{"kind": "warp"}, 5, {"kind": "protocol", "protocol": "wireguard"},
                       {"kind": "split_buy"}]})"));
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->solution) << "the main solution is kept as read";
  EXPECT_EQ(state->solution->kind, AutofixKind::none);
  ASSERT_EQ(state->alternatives.size(), 2u);
  EXPECT_EQ(state->alternatives[0].kind, AutofixKind::protocol);
  // The protocol entry was sent at index 2, behind "warp" and 5, and the main solution is number
  // 0, so it is number 3. Renumbering the kept entries from 1 would name a different option to the
  // server.
  EXPECT_EQ(state->alternatives[0].serverChoice, 3);
  EXPECT_EQ(state->alternatives[1].serverChoice, 4);
}

TEST(AutofixState, WithoutServerActionsKeepsTheServersNumbers) {
  const auto state = AutofixState::fromJson(parse(R"({"fix_id": "f",
      "solution": {"kind": "change_ip"},
      "alternatives": [{"kind": "redeploy"}, {"kind": "protocol"}, {"kind": "split_buy"}]})"));
  ASSERT_TRUE(state);
  // The IP change and the redeploy are taken out, and the first alternative left moves up to be
  // the main solution, keeping its number.
  const AutofixState shared = state->withoutServerActions();
  ASSERT_TRUE(shared.solution);
  EXPECT_EQ(shared.solution->kind, AutofixKind::protocol);
  // Applying the shown first option must name the server's option 2, never
  // its option 0 (change IP) on a service the user may not change.
  EXPECT_EQ(shared.solution->serverChoice, 2);
  ASSERT_EQ(shared.alternatives.size(), 1u);
  EXPECT_EQ(shared.alternatives[0].kind, AutofixKind::splitBuy);
  EXPECT_EQ(shared.alternatives[0].serverChoice, 3);
  // option() counts by the shown list, where splitBuy is 1, while serverChoice says 3. The two
  // must not be mixed when a choice is sent.
  EXPECT_EQ(shared.option(1)->kind, AutofixKind::splitBuy);
  EXPECT_EQ(shared.option(2), nullptr);

  // With no alternative to move up, removing the main solution leaves a record that offers
  // nothing.
  const auto redeployOnly =
      AutofixState::fromJson(parse(R"({"fix_id": "f", "solution": {"kind": "redeploy"}})"));
  const AutofixState none = redeployOnly->withoutServerActions();
  EXPECT_FALSE(none.solution);
  EXPECT_TRUE(none.alternatives.empty());
}

TEST(AutofixSolution, Fields) {
  // For this device solution the device_action decides the reason, and the sent "device_busy"
  // loses.
  const auto device = AutofixSolution::fromJson(
      parse(R"({"kind": "device", "device_action": "app_location", "reason": "device_busy"})"));
  EXPECT_EQ(device->reason, AutofixReason::deviceAppLocation);
  const auto solution = AutofixSolution::fromJson(parse(R"({"kind": "split_buy",
      "reason": "foreign_throttled", "tested": [" wireguard ", null, "", 5],
      "same_price": "false", "protocol": 3, "disruptive": true, "recommended": 1,
      "entry": {"region": "ru-msk", "city": "Moscow", "country": "ru", "rtt_ms": "0x20",
                "service_id": 12, "city_names": [{"lang": "de", "name": "Moskau"},
                                                  {"lang": "", "name": "x"}, 4]},
      "exit": {"country": "de"},
      "target": {"city": "Riga", "rtt_ms": 1e300},
      "purchase": {"package_id": "p1", "price": "4,99", "currency": "eur"}})"));
  ASSERT_TRUE(solution);
  EXPECT_EQ(solution->reason, AutofixReason::foreignThrottled);
  // Names are trimmed, null and the empty text are skipped, and the number 5 is kept as text.
  EXPECT_EQ(solution->tested, (std::vector<std::string>{"wireguard", "5"}));
  EXPECT_TRUE(solution->samePrice) << "only the boolean false is false";
  EXPECT_EQ(solution->protocol, "3");
  EXPECT_TRUE(solution->disruptive);
  // A wrong type falls back to the flag's own default: 1 leaves recommended false, just as the
  // text "false" leaves samePrice true.
  EXPECT_FALSE(solution->recommended);
  ASSERT_TRUE(solution->entry);
  EXPECT_EQ(solution->entry->country, "RU");
  // Hexadecimal text is accepted: 0x20 is 2 * 16 = 32.
  EXPECT_EQ(solution->entry->rttMs, 32);
  EXPECT_EQ(solution->entry->serviceId, "12");
  EXPECT_EQ(solution->entry->cityNames,
            (std::vector<std::pair<std::string, std::string>>{{"de", "Moskau"}}));
  EXPECT_FALSE(solution->exit) << "a place with only a country is no place";
  ASSERT_TRUE(solution->target) << "a city without a region is a place";
  EXPECT_FALSE(solution->target->rttMs) << "out of 64 bits gives no value";
  ASSERT_TRUE(solution->purchase);
  EXPECT_EQ(solution->purchase->currency, "EUR");
  // No period was sent, so a month is assumed.
  EXPECT_EQ(solution->purchase->period, "month");
  EXPECT_FALSE(AutofixSolution::fromJson(parse(R"({"same_price": false})"))->samePrice);
  EXPECT_FALSE(AutofixSolution::fromJson(parse("[]")));
  EXPECT_FALSE(AutofixPurchase::fromJson(parse(R"({"package_id": " ", "price": "1"})")));
}

// A single comma or point may part the decimals, so "4,99" is 4.99, but "1,000.50" has both and is
// refused. Words like inf and nan, which common number parsers accept, must give nothing, and so
// must a minus sign or a currency mark.
TEST(AutofixPurchase, AmountTakesPlainDecimalsOnly) {
  const struct {
    const char* price;
    std::optional<double> amount;
  } cases[] = {{"4,99", 4.99}, {"12", 12.0}, {"0.5", 0.5},     {"inf", std::nullopt},
               {"nan", std::nullopt}, {"1e999", std::nullopt}, {"-3", std::nullopt},
               {"1.2.3", std::nullopt}, {"", std::nullopt},    {"4,99 €", std::nullopt},
               {"1,000.50", std::nullopt}};
  for (const auto& c : cases) {
    AutofixPurchase purchase;
    purchase.price = c.price;
    EXPECT_EQ(purchase.amount(), c.amount) << c.price;
  }
}

TEST(AutofixReplies, StartedAndApplyResult) {
  EXPECT_FALSE(AutofixStarted::fromJson(parse(R"({"status": "running"})")));
  EXPECT_EQ(AutofixStarted::fromJson(parse(R"({"fix_id": "a", "status": "running"})"))->status,
            AutofixStatus::running);
  EXPECT_FALSE(AutofixApplyResult::fromJson(parse("\"reconnect\"")));
  // The values are JSON texts with their own quotes, so that null fits in the same table. An
  // unlisted word and null both read as none, and the reply still counts as read.
  const struct {
    const char* next;
    AutofixNext parsed;
  } nexts[] = {{"\"reconnect\"", AutofixNext::reconnect},
               {"\"local_protocol\"", AutofixNext::localProtocol},
               {"\"checkout\"", AutofixNext::checkout},
               {"\"local_device\"", AutofixNext::localDevice},
               {"\"verify\"", AutofixNext::none},
               {"null", AutofixNext::none}};
  for (const auto& c : nexts) {
    Json reply = Json::object();
    reply["next"] = Json::parse(c.next);
    EXPECT_EQ(AutofixApplyResult::fromJson(reply)->next, c.parsed) << c.next;
  }
}

TEST(AutofixWaitMinutes, RoundsUpAndClamps) {
  // Seconds are rounded up to minutes, so 61 gives 2, and held between 1 and 60, so 7200 gives 60
  // instead of 120. The largest 64-bit value is here because adding 59 to it before dividing would
  // overflow.
  const struct {
    std::optional<std::int64_t> seconds;
    int minutes;
  } cases[] = {{61, 2},    {60, 1}, {0, 1},  {1, 1}, {-5, 1}, {7200, 60},
               {std::numeric_limits<std::int64_t>::max(), 60}, {std::nullopt, 10}};
  for (const auto& c : cases) EXPECT_EQ(autofixWaitMinutes(c.seconds), c.minutes);
  // Converting a double this large to a 64-bit integer is undefined in C++, so the range has to be
  // checked before the conversion.
  const Json huge = Json::parse("1e300");
  EXPECT_FALSE(autofix_read::optionalInt(&huge));
}

TEST(ConnectionHealth, ReadsAndWrites) {
  const auto health = ConnectionHealth::fromJson(parse(R"({"needs_fix": true, "reason": "moon",
      "failures": "x"})"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->reason, ConnectionHealthReason::unknown);
  // An unknown reason is left out on writing, and failures that cannot be read become 0.
  EXPECT_EQ(health->toJson().dump(), R"({"needs_fix":true,"failures":0})");
  const auto full = ConnectionHealth::fromJson(parse(R"({"needs_fix": true,
      "reason": "tunnel_dead", "failures": 3.9, "last_failure_at": "2025-03-01T09:30:00Z",
      "last_fix": {"fix_id": "f", "status": "no_solution", "kind": "split_buy"}})"));
  // The dumps are compared as text, so the key order counts. 3.9 failures are cut to 3 and the
  // time gains milliseconds.
  EXPECT_EQ(full->toJson().dump(),
            R"({"needs_fix":true,"reason":"tunnel_dead","failures":3,)"
            R"("last_failure_at":"2025-03-01T09:30:00.000Z",)"
            R"("last_fix":{"fix_id":"f","status":"no_solution","kind":"split_buy"}})");
}

TEST(AutofixDeviceReport, WithDeadTunnelPutsItsProtocolFirst) {
  AutofixDeviceReport report;
  report.networkType = "wifi";
  // This entry holds an earlier failed attempt. The merge replaces it instead of adding a second
  // wireguard entry, so the count stays 2.
  report.protocols = {{"wireguard", false, std::nullopt, "timeout", "", std::chrono::seconds(10)},
                      {"tolvan-orvix", true, true, "", "", std::chrono::seconds(5)}};
  report.probes = {{"de", true, 40}};
  AutofixNetworkFacts facts;
  facts.tunnelInternet = false;
  facts.directInternet = true;
  const DateTime now = DateTime::fromUtc(2025, 3, 1, 9, 30);
  const AutofixDeviceReport merged = report.withNetwork(facts, now);
  EXPECT_EQ(merged.currentProtocol, "wireguard");
  ASSERT_EQ(merged.protocols.size(), 2u);
  EXPECT_EQ(merged.protocols[0].reason, "tunnel_dead");
  EXPECT_EQ(merged.protocols[0].protocol, "wireguard");
  EXPECT_EQ(merged.protocols[1].protocol, "tolvan-orvix");
  // The new entry is stamped with now, while the untouched one keeps its time of 5 seconds after
  // the epoch. An unset app_version is written as null, but an empty reason is left out.
  EXPECT_EQ(merged.toJson().dump(),
            R"({"platform":"windows","app_version":null,"network_type":"wifi",)"
            R"("current_protocol":"wireguard","measured_at":"2025-03-01T09:30:00.000Z",)"
            R"("protocols":[{"protocol":"wireguard","connected":true,"traffic":false,)"
            R"("reason":"tunnel_dead","at":"2025-03-01T09:30:00.000Z"},)"
            R"({"protocol":"tolvan-orvix","connected":true,"traffic":true,)"
            R"("at":"1970-01-01T00:00:05.000Z"}],"direct_internet":true,)"
            R"("tunnel_internet":false,"probes":[{"region":"de","ok":true,"rtt_ms":40}]})");

  AutofixDeviceReport empty;
  const auto dead = empty.withNetwork(facts, now);
  EXPECT_EQ(dead.currentProtocol, "tolvan-orvix");
  // An unknown tunnel state is not a dead tunnel, so no current protocol is filled in.
  facts.tunnelInternet = std::nullopt;
  EXPECT_EQ(empty.withNetwork(facts, now).currentProtocol, "");
  // Without facts nothing was measured, and no time is stamped although now is passed.
  EXPECT_EQ(empty.withNetwork(std::nullopt, now).measuredAt, std::nullopt);
}

TEST(AutofixNetworkFacts, NoInternetAndText) {
  AutofixNetworkFacts facts;
  // One region that answers is enough to rule out a missing internet, even with the direct, api
  // and link flags all false.
  facts.reach = {{"ru", false, 0}, {"de", true, 48}};
  EXPECT_FALSE(facts.noInternet());
  EXPECT_EQ(facts.toString(),
            "AutofixNetworkFacts(wasConnected: false, tunnel: null, direct: false, api: false, "
            "link: false, reach: [ru:x, de:48])");
  EXPECT_EQ(AutofixReachProbe{"ru"}.toJson().dump(), R"({"region":"ru","ok":false})");
  facts.reach.clear();
  EXPECT_TRUE(facts.noInternet());
}

TEST(TextPrefix, NeverSplitsACharacter) {
  // The letter after the 299 plain ones takes two bytes in UTF-8, bytes 300 and 301. A cut at 300
  // bytes would leave half of it, while counting characters keeps it whole.
  const std::string text = std::string(299, 'a') + "ё" + "tail";
  const std::string cut = text::prefixChars(text, 300);
  EXPECT_EQ(cut, std::string(299, 'a') + "ё");
  EXPECT_TRUE(text::isStrictUtf8(cut));
  EXPECT_EQ(text::prefixChars("short", 300), "short");
}

}  // namespace
}  // namespace tolvan::models
