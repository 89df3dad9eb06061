// Feature grants signed at test time with the core's signature context: the
// check's order of refusals, the expiry window, the start mode, bulk
// learning and the feature reply.

#include <gtest/gtest.h>

#include "core/log/logger.h"
#include "core/protocol/orvix2/errors.h"
#include "core/protocol/ssh_carrier.h"
#include "core/tunnel/carrier_ports.h"
#include "core/tunnel/features.h"
#include "core/tunnel/start_operation.h"
#include "core/tunnel/start_state.h"
#include "tests/core/protocol/profile_test_support.h"
#include "tests/core/tunnel/captured_log.h"

namespace orvix::tunnel {
namespace {

using namespace std::chrono_literals;
using test::CapturedLog;
using protocol::Json;
using protocol::testing::bytesOf;
using protocol::testing::TestKey;

constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";

class FeatureGrantTest : public ::testing::Test {
 protected:
  std::string roots() const {
    return Json{{"root-1", protocol::EncodeBase64(root.publicKey())},
                {"short", protocol::EncodeBase64(std::vector<uint8_t>(31, 1))}}
        .dump();
  }
  Json grant(std::chrono::seconds expiresIn) const {
    return Json{{"kind", "tolvan-orvix-features"},
                {"schema_version", 1},
                {"service_id", 42},
                {"device_id", kDevice},
                {"canary", true},
                {"features", {"v2", "u2_hybrid"}},
                {"issued_at", protocol::FormatRFC3339(now - 1h)},
                {"expires_at", protocol::FormatRFC3339(now + expiresIn)}};
  }
  // The envelope of `payload` signed by `key`; `flip` changes one payload
  // byte after signing.
  static std::string sign(const TestKey& key, const std::string& payload,
                          const std::string& keyId = "root-1", bool flip = false) {
    std::vector<uint8_t> message(kFeatureSignatureContext.begin(), kFeatureSignatureContext.end());
    message.insert(message.end(), payload.begin(), payload.end());
    std::string sent = payload;
    if (flip) sent[sent.size() / 2] ^= 0x01;
    return Json{{"schema_version", 1},
                {"key_id", keyId},
                {"payload", protocol::EncodeBase64(bytesOf(sent))},
                {"signature", protocol::EncodeBase64(key.sign(message))}}
        .dump();
  }
  std::string signed_(const Json& g) const { return sign(root, g.dump()); }
  Result<featureCheck> check(const std::string& text) const {
    return checkFeatures(text, roots(), kDevice, now);
  }
  std::string error(const std::string& text) const {
    auto r = check(text);
    return r ? std::string("accepted") : r.error().message();
  }

  TestKey root, other;
  const protocol::Time now = protocol::ParseRFC3339("2026-12-15T12:00:00Z").value();
};

TEST_F(FeatureGrantTest, ExpiryWindow) {
  const struct {
    std::chrono::seconds expiresIn;
    const char* outcome;
    bool stale;
  } cases[] = {
      {std::chrono::hours(24), "accepted", false},
      {std::chrono::seconds(86700), "accepted", false},
      {std::chrono::seconds(86701), "ORVIX feature grant expires too late", false},
      {std::chrono::hours(25), "ORVIX feature grant expires too late", false},
      {std::chrono::hours(-24 * 29), "accepted", true},
      {std::chrono::seconds(0), "accepted", true},
      {std::chrono::hours(-24 * 30), "ORVIX feature grant expired", false},
      {std::chrono::hours(-24 * 31), "ORVIX feature grant expired", false},
  };
  for (const auto& c : cases) {
    const std::string text = signed_(grant(c.expiresIn));
    EXPECT_EQ(error(text), c.outcome) << c.expiresIn.count();
    if (auto r = check(text)) {
      EXPECT_EQ(r.value().stale(), c.stale) << c.expiresIn.count();
      EXPECT_EQ(r.value().features, (FeatureSet{"v2", "u2_hybrid"}));
      if (c.stale) {
        EXPECT_EQ(r.value().expiredAt, now + c.expiresIn);
      }
    }
  }
  // A far-off expiry does not overflow into the past.
  Json far = grant(1h);
  far["expires_at"] = "9999-12-31T23:59:59Z";
  EXPECT_EQ(error(signed_(far)), "ORVIX feature grant expires too late");
}

TEST_F(FeatureGrantTest, RefusalsInCheckOrder) {
  const Json good = grant(12h);
  const std::string payload = good.dump();
  Json badSchema = Json::parse(sign(root, payload));
  badSchema["schema_version"] = 2;
  Json badPayload = Json::parse(sign(root, payload));
  badPayload["payload"] = "not base64!";
  Json badSignature = Json::parse(sign(root, payload));
  badSignature["signature"] = "%%";
  Json shortSignature = Json::parse(sign(root, payload));
  shortSignature["signature"] = protocol::EncodeBase64(std::vector<uint8_t>(63, 0));
  auto with = [&](const char* key, Json value) {
    Json g = good;
    g[key] = std::move(value);
    return signed_(g);
  };
  Json quiet = good;
  quiet["canary"] = false;
  quiet["features"] = Json::array();
  Json many = Json::array();
  for (int i = 0; i < 17; ++i) many.push_back("f" + std::to_string(i));
  Json sixteen = Json::array();
  for (int i = 0; i < 16; ++i) sixteen.push_back("f" + std::to_string(i));

  const struct {
    std::string text;
    const char* outcome;
  } cases[] = {
      {"", "accepted"},
      {std::string(kMaxFeatureText + 1, ' '), "ORVIX feature grant too large"},
      {"{", "ORVIX feature grant unreadable"},
      {"[]", "ORVIX feature grant unreadable"},
      {R"({"diagnostic_mode":"u2"})", "ORVIX feature grant unreadable"},
      {badSchema.dump(), "ORVIX feature grant unreadable"},
      {sign(root, payload, "nobody"), "ORVIX feature grant signed by an unknown key"},
      {sign(root, payload, "short"), "ORVIX feature grant signed by an unknown key"},
      {badPayload.dump(), "ORVIX feature grant unreadable"},
      {badSignature.dump(), "ORVIX feature grant signature invalid"},
      {shortSignature.dump(), "ORVIX feature grant signature invalid"},
      {sign(other, payload), "ORVIX feature grant signature invalid"},
      {sign(root, payload, "root-1", true), "ORVIX feature grant signature invalid"},
      {sign(root, "not json"), "ORVIX feature grant unreadable"},
      {with("service_id", 1.5), "ORVIX feature grant unreadable"},
      {with("expires_at", "tomorrow"), "ORVIX feature grant unreadable"},
      {with("device_id", "fedcba9876543210fedcba9876543210"),
       "ORVIX feature grant is for another device"},
      {with("kind", "tolvan-orvix-profile"), "ORVIX feature grant is for another device"},
      {with("schema_version", 2), "ORVIX feature grant is for another device"},
      {with("service_id", 0), "ORVIX feature grant is for another device"},
      {with("canary", false), "ORVIX feature grant malformed"},
      {signed_(quiet), "accepted"},
      {with("features", many), "ORVIX feature grant malformed"},
      {with("features", sixteen), "accepted"},
      {with("features", {"V2"}), "ORVIX feature grant malformed"},
      {with("features", {"2fast"}), "ORVIX feature grant malformed"},
      {with("features", {std::string(33, 'a')}), "ORVIX feature grant malformed"},
      {with("features", {"a" + std::string(31, '_')}), "accepted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(c.text), c.outcome) << c.text.substr(0, 200);
  }
  EXPECT_EQ(checkFeatures(signed_(good), "[1]", kDevice, now).error().message(),
            "ORVIX invalid roots");
  EXPECT_EQ(checkFeatures(signed_(good), std::string(kMaxFeatureText + 1, ' '), kDevice, now)
                .error()
                .message(),
            "ORVIX feature grant too large");
  // Local options beside the signed envelope are not covered and do no harm.
  Json withOptions = Json::parse(signed_(good));
  withOptions["diagnostic_mode"] = "u2";
  withOptions["carrier_ports"] = {"443"};
  EXPECT_EQ(error(withOptions.dump()), "accepted");
}

TEST_F(FeatureGrantTest, ApplyingAGrantChoosesTheEngine) {
  SetForceOrvix1(false);
  startState& state = startState::Process();
  auto options = [&](Json g, Json local) {
    Json text = Json::parse(signed_(g));
    text.update(local);
    return text.dump();
  };
  Json bulk = grant(12h);
  bulk["features"] = {"v2", "u2_hybrid", "u2_bulk_learn"};
  Json v2only = grant(12h);
  v2only["features"] = {"v2"};
  const struct {
    std::string text;
    startEngine engine;
    const char* mode;
    bool bulk;
  } cases[] = {
      {options(grant(12h), {{"diagnostic_mode", "u2"}}), startEngine::U2, "u2", false},
      {options(grant(12h), Json::object()), startEngine::Hybrid, "auto", false},
      {options(grant(12h), {{"diagnostic_mode", "u1"}}), startEngine::U1, "u1", false},
      {options(v2only, Json::object()), startEngine::U2, "auto", false},
      {options(bulk, Json::object()), startEngine::Hybrid, "auto", true},
      {options(bulk, {{"diagnostic_bulk", "fixed"}}), startEngine::Hybrid, "auto", false},
      {options(bulk, {{"diagnostic_mode", "u2"}}), startEngine::U2, "u2", false},
      {"", startEngine::U1, "", false},
  };
  for (const auto& c : cases) {
    const grantedStart start = applyFeatureGrant(c.text, roots(), kDevice, now);
    EXPECT_EQ(start.engine, c.engine) << c.text;
    EXPECT_EQ(state.currentMode(), c.mode) << c.text;
    EXPECT_EQ(state.hybridBulkLearn(), c.bulk) << c.text;
    EXPECT_EQ(state.featureError(), "");
  }

  // A refused grant: no features, the v1 engine, the reason kept; its
  // carrier ports still apply, and are gone at the next start without them.
  const std::string foreign =
      options(grant(12h), {{"diagnostic_mode", "u2"}, {"carrier_ports", {"8443"}}});
  const grantedStart refused = applyFeatureGrant(foreign, "{}", kDevice, now);
  EXPECT_TRUE(refused.features.empty());
  EXPECT_EQ(refused.engine, startEngine::U1);
  EXPECT_EQ(refused.mode, "u2");
  EXPECT_EQ(state.currentMode(), "");
  EXPECT_EQ(state.featureError(), "ORVIX feature grant signed by an unknown key");
  EXPECT_EQ(activeCarrierPorts().ports, (std::vector<std::string>{"8443", "22"}));
  applyFeatureGrant(signed_(grant(12h)), roots(), kDevice, now);
  EXPECT_EQ(activeCarrierPorts().ports, carrierFallbackPorts());

  // A grant honoured past its expiry says so in the process log.
  auto captured = std::make_shared<CapturedLog>();
  auto before = log::Logger::Process().Output();
  log::Logger::Process().SetOutput(captured);
  Json stale = grant(12h);
  stale["expires_at"] = "2026-12-01T08:30:00.25Z";
  applyFeatureGrant(signed_(stale), roots(), kDevice, now);
  log::Logger::Process().SetOutput(before);
  EXPECT_NE(captured->text.find("ORVIX feature grant expired 2026-12-01T08:30:00Z, kept offline "
                                "until 2026-12-31T08:30:00Z\n"),
            std::string::npos)
      << captured->text;
}

TEST(StartModeTest, ModeAndBulkLearning) {
  SetForceOrvix1(false);
  const struct {
    const char* text;
    const char* mode;
  } modes[] = {
      {R"({"diagnostic_mode":"u2"})", "u2"},
      {R"({"diagnostic_mode":"u1"})", "u1"},
      {R"({"diagnostic_mode":"U2"})", "auto"},
      {R"({"diagnostic_mode":2})", "auto"},
      {"", "auto"},
      {"{broken", "auto"},
  };
  for (const auto& m : modes) EXPECT_EQ(startMode(m.text), m.mode) << m.text;
  SetForceOrvix1(true);
  EXPECT_EQ(startMode(R"({"diagnostic_mode":"u2"})"), "u1");
  SetForceOrvix1(false);

  const FeatureSet all = {"v2", "u2_hybrid", "u2_bulk_learn"};
  EXPECT_TRUE(bulkLearning(all, ""));
  EXPECT_TRUE(bulkLearning(all, R"({"diagnostic_bulk":"Fixed"})"));
  EXPECT_TRUE(bulkLearning(all, "{broken"));
  EXPECT_FALSE(bulkLearning(all, R"({"diagnostic_bulk":"fixed"})"));
  EXPECT_FALSE(bulkLearning({"v2", "u2_bulk_learn"}, ""));
}

TEST(FeatureReplyTest, WordsOfAV1Pool) {
  startState& state = startState::Process();
  protocol::testing::resetPipelinedAuthRefused();
  state.setPipelinedAuthRequested(false);
  state.setFeatureError("ORVIX feature grant signed by an unknown key");
  EXPECT_EQ(v1FeaturesReply({true, true, true}),
            "stall_steering,udp_rehome,dns_hedge (grant ignored: ORVIX feature grant signed by "
            "an unknown key)");
  state.setFeatureError("");
  EXPECT_EQ(v1FeaturesReply({}), "none");
  state.setPipelinedAuthRequested(true);
  EXPECT_EQ(v1FeaturesReply({false, true, false}), "udp_rehome,ssh_pipelined_auth");
  orvix2::notePipelinedRefused();  // a v2 node's refusal counts too
  EXPECT_EQ(v1FeaturesReply({true, false, false}), "stall_steering,ssh_pipelined_auth_off");
  state.setPipelinedAuthRequested(false);
}

}  // namespace
}  // namespace orvix::tunnel
