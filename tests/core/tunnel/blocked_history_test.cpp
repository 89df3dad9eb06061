#include "core/tunnel/blocked_history.h"

#include <gtest/gtest.h>

#include "common/crypto/crypto.h"
#include "core/tunnel/blocked_events.h"

namespace orvix::tunnel {
namespace {

// Ed25519 key bytes 1..32 in authorized-keys form.
constexpr const char* kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";

protocol::Profile profileWith(std::string keyID, std::string entry = "") {
  protocol::Profile p;
  p.device_id = "0123456789abcdef0123456789abcdef";
  p.credential.key_id = std::move(keyID);
  p.credential.public_key = kKey;
  if (!entry.empty()) {
    p.Routing = protocol::split::Plan{};
    p.Routing->entry_service_id = entry;
  }
  return p;
}

std::string envelopeOf(const std::string& payload) {
  const std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
  return R"({"schema_version":1,"key_id":"root-1","payload":")" + protocol::EncodeBase64(bytes) +
         R"(","signature":"AAAA"})";
}

const std::string kTicket = "00112233445566778899aabbccddeeff";

class BlockedHistoryTest : public ::testing::Test {
 protected:
  BlockedHistoryTest() { std::tie(ctx, cancel) = WithCancel(Context::Background()); }

  blockedHistoryLeasePtr prepared(const protocol::Profile& p, const Context* c = nullptr) {
    auto lease = registry.prepareVerified(p, envelopeOf("{\"p\":1}"), kTicket, c ? c : &ctx);
    EXPECT_TRUE(lease.ok()) << lease.error().message();
    return lease.ok() ? lease.value() : nullptr;
  }
  static void block(const blockedHistoryLeasePtr& lease, const std::string& host) {
    lease->addSourced(host, host, "tcp", 443, false, "");
  }

  blockedHistoryRegistry registry;
  Context ctx;
  CancelFunc cancel;
};

TEST(BlockedHistoryScopeTest, TheScopeHashesDeviceCredentialKeyAndEntryService) {
  // Golden values: the JSON array escapes <, > and & as \u003c, \u003e, \u0026.
  EXPECT_EQ(blockedHistoryProfileScope(profileWith("key<&>1", "svc-9")),
            "15f98290e3a521202a6a01db134d7d5d5eb74abda5083ac4a8f6fadef115cf05");
  EXPECT_EQ(blockedHistoryProfileScope(profileWith("key<&>1")),
            "c92df09bac735ee051545b1f6f49972596d1b17746c7ed5119e06897d02084a6");
  auto p = profileWith("k");
  p.credential.public_key = "AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";
  EXPECT_EQ(blockedHistoryProfileScope(p), std::nullopt) << "no algorithm word";
}

TEST_F(BlockedHistoryTest, PreparationFailuresNameTheirCause) {
  auto badKey = profileWith("k");
  badKey.credential.public_key = "ssh-ed25519 not-base64";
  auto [ended, end] = WithCancel(Context::Background());
  end();
  blockedHistoryRegistry noRandom([](std::span<std::uint8_t>) { return false; });
  struct Case {
    std::string name;
    Result<blockedHistoryLeasePtr> got;
    std::string want;
  };
  const Case cases[] = {
      {"missing context", registry.prepareVerified(profileWith("k"), envelopeOf("x"), "", nullptr),
       "ORVIX blocked history start canceled"},
      {"ended context", registry.prepareVerified(profileWith("k"), envelopeOf("x"), "", &ended),
       "ORVIX blocked history start canceled"},
      {"empty payload", registry.prepareVerified(profileWith("k"), envelopeOf(""), "", &ctx),
       "ORVIX blocked history verified payload unavailable"},
      {"payload not base64",
       registry.prepareVerified(profileWith("k"), R"({"schema_version":1,"payload":"%%"})", "",
                                &ctx),
       "ORVIX blocked history verified payload unavailable"},
      {"key not in authorized-keys form",
       registry.prepareVerified(badKey, envelopeOf("x"), "", &ctx),
       "ORVIX blocked history scope unavailable"},
      {"no random bytes", noRandom.prepareVerified(profileWith("k"), envelopeOf("x"), "", &ctx),
       "ORVIX blocked history generation unavailable"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.name;
    EXPECT_EQ(c.got.error().message(), c.want) << c.name;
  }
  auto notJSON = registry.prepareVerified(profileWith("k"), "[1]", "", &ctx);
  ASSERT_FALSE(notJSON.ok());
  EXPECT_FALSE(notJSON.error().message().empty());
}

TEST_F(BlockedHistoryTest, ALeaseHoldsThePayloadHashTicketAndAFreshGeneration) {
  auto a = prepared(profileWith("k"));
  auto b = prepared(profileWith("k"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->payloadSHA(), protocol::LowerHex(protocol::Sha256(
                                 std::vector<std::uint8_t>{'{', '"', 'p', '"', ':', '1', '}'})));
  EXPECT_EQ(a->startTicket(), kTicket);
  EXPECT_EQ(a->generation().size(), 32u);
  EXPECT_NE(a->generation(), b->generation());
  EXPECT_EQ(a->profile(), b->profile());
  EXPECT_EQ(b->ticket(), a->ticket() + 1);
}

TEST_F(BlockedHistoryTest, OnlyTheLatestPreparedLeaseCommitsAndOnlyOnce) {
  auto first = prepared(profileWith("k"));
  auto second = prepared(profileWith("k"));
  EXPECT_FALSE(registry.commit(first)) << "superseded by the second prepare";
  EXPECT_TRUE(registry.commit(second));
  EXPECT_FALSE(registry.commit(second)) << "already committed";
  blockedHistoryRegistry other;
  auto foreign = other.prepareVerified(profileWith("k"), envelopeOf("x"), "", &ctx);
  ASSERT_TRUE(foreign.ok());
  EXPECT_FALSE(registry.commit(foreign.value())) << "another registry's lease";
  auto [ended, end] = WithCancel(Context::Background());
  auto late = prepared(profileWith("k"), &ended);
  end();
  EXPECT_FALSE(registry.commit(late)) << "its context ended";
}

TEST_F(BlockedHistoryTest, ARestartOfTheSameScopeKeepsTheEventsAndAnotherScopeStartsEmpty) {
  auto first = prepared(profileWith("k", "svc-1"));
  ASSERT_TRUE(registry.commit(first));
  block(first, "a.example");
  block(first, "b.example");
  EXPECT_NE(registry.liveJSON().value_or(""), "[]");

  auto [restartCtx, endRestart] = WithCancel(Context::Background());
  auto same = prepared(profileWith("k", "svc-1"), &restartCtx);
  ASSERT_TRUE(registry.commit(same));
  block(first, "dropped.example");  // the former lease is no longer live
  auto kept = registry.liveJSON();
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->find("b.example"), std::string::npos);
  EXPECT_EQ(kept->find("dropped.example"), std::string::npos);
  EXPECT_NE(same->generation(), first->generation());

  auto other = prepared(profileWith("k", "svc-2"), &restartCtx);
  ASSERT_TRUE(registry.commit(other));
  EXPECT_EQ(registry.liveJSON(), "[]");
  endRestart();
}

TEST_F(BlockedHistoryTest, AnEndedLeaseServesNothingDropsBlocksAndComesBackWithItsScope) {
  auto [tunnelCtx, endTunnel] = WithCancel(Context::Background());
  auto lease = prepared(profileWith("k"));
  lease->setContext(tunnelCtx);
  ASSERT_TRUE(registry.commit(lease));
  block(lease, "kept.example");
  EXPECT_TRUE(registry.currentJSON(lease));
  endTunnel();
  EXPECT_EQ(registry.liveJSON(), std::nullopt);
  EXPECT_EQ(registry.currentJSON(lease), std::nullopt);
  block(lease, "late.example");

  auto next = prepared(profileWith("k"));
  ASSERT_TRUE(registry.commit(next));
  auto json = registry.liveJSON().value_or("");
  EXPECT_NE(json.find("kept.example"), std::string::npos);
  EXPECT_EQ(json.find("late.example"), std::string::npos);
  registry.clearLive();
  EXPECT_EQ(registry.liveJSON(), "[]");
}

TEST(BlockedEventsExportTest, WithoutALiveLeaseTheEventsAreAnEmptyList) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto& process = splitBlockedHistory();
  auto lease = process.prepareVerified(profileWith("k"), envelopeOf("x"), "", &ctx);
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE(process.commit(lease.value()));
  lease.value()->addSourced("x.example", "x.example", "udp", 53, false, "");
  EXPECT_NE(BlockedEvents(), "[]");
  ClearBlockedEvents();
  EXPECT_EQ(BlockedEvents(), "[]");
  lease.value()->addSourced("x.example", "x.example", "udp", 53, false, "");
  cancel();
  EXPECT_EQ(BlockedEvents(), "[]");
}

}  // namespace
}  // namespace orvix::tunnel
