/*
 * Checks how a profile envelope and its roots become tunnel settings or device facts, and what a
 * refusal says. The profile cases take JSON from TestProfiles, edit it, wrap it in an envelope and
 * hand that with the roots to profileSettings or profileFacts; node names go through
 * settingsFromProfileJSON, which takes bare profile text without envelope or roots. Refusals are
 * checked by code and by parts of their message. The later tests cover the description of broken
 * input, the retry delays and the private policy folder, made in a temporary directory on the real
 * file system.
 */
#include "core/engine/profile_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/json/json_text.h"
#include "core/engine/policy_dir.h"
#include "core/winpolicy/retry.h"
#include "tests/core/engine/engine_test_support.h"
#include "tests/support/loopback_only_child.h"

namespace orvix::engine {
namespace {

using namespace std::chrono;
using testing::rfc3339;

protocol::Time at(const std::string& text) {
  return protocol::ParseRFC3339(text).value();
}

class ProfileSettingsTest : public ::testing::Test {
 protected:
  testing::TestProfiles profiles;
};

TEST_F(ProfileSettingsTest, TableOfProfiles) {
  struct Case {
    const char* name;
    std::function<void(protocol::Json&)> edit;
    std::string describe;  // of the settings, or the error text
  };
  const Case cases[] = {
      {"both addresses", [](protocol::Json&) {},
       "carriers=192.0.2.7,2001:db8::1 tunnel6=2001:db8:203::2 mtu=1280 dns=10.203.0.1"},
      {"IPv4 only, no tunnel address",
       [](protocol::Json& p) {
         p["endpoint"]["ipv6"] = "";
         // With the key gone the expected text has no tunnel6 part at all, not an empty one.
         p.erase("tunnel_ipv6");
       },
       "carriers=192.0.2.7 mtu=1280 dns=10.203.0.1"},
      {"IPv6 in a long form is written canonically",
       [](protocol::Json& p) { p["endpoint"]["ipv6"] = "2001:0db8:0000:0000:0000:0000:0000:0001"; },
       "carriers=192.0.2.7,2001:db8::1 tunnel6=2001:db8:203::2 mtu=1280 dns=10.203.0.1"},
  };
  for (const auto& c : cases) {
    // A new profile for each case, so the edits do not add up.
    auto p = profiles.profile();
    c.edit(p);
    auto settings = profileSettings(profiles.envelope(p), profiles.roots());
    ASSERT_FALSE(settings.error()) << c.name << ": " << settings.error().message();
    EXPECT_EQ(settings.value().Describe(), c.describe) << c.name;
  }
}

TEST_F(ProfileSettingsTest, FactsCarryTheIdentity) {
  auto p = profiles.profile();
  p["expires_at"] = "2030-01-01T00:00:00Z";
  // Outside the 48-hour window: refused, so build the facts from a valid one.
  auto facts = profileFacts(profiles.envelope(), profiles.roots());
  ASSERT_FALSE(facts.error()) << facts.error().message();
  EXPECT_EQ(facts.value().DeviceID, testing::TestProfiles::kDeviceId);
  EXPECT_EQ(facts.value().PublicKey, protocol::AuthorizedKey(profiles.deviceKey.sshKey()));
  EXPECT_EQ(facts.value().TunnelIPv6, "2001:db8:203::2");
  EXPECT_EQ(facts.value().Carriers, (std::vector<std::string>{"192.0.2.7", "2001:db8::1"}));
  const auto left = facts.value().ExpiresAt - system_clock::now();
  // The clock has moved on since the profile was made, so somewhat less than the full 24 hours is
  // left; the lower bound gives a slow run up to an hour.
  EXPECT_GT(left, hours(23));
  EXPECT_LE(left, hours(24));
  EXPECT_TRUE(profileFacts(profiles.envelope(p), profiles.roots()).error());
}

TEST_F(ProfileSettingsTest, RejectionExplainsItself) {
  const std::string roots = profiles.roots();
  auto notJson = profileSettings("this is no envelope at all, really", roots);
  ASSERT_TRUE(notJson.error());
  const std::string message = notJson.error().message();
  // rfind with position 0 can match only at the start, so a result of 0 means the message has this
  // prefix. The input is 34 bytes long, and the message quotes its first 24, which end in the
  // middle of "all".
  EXPECT_EQ(
      message.rfind("orvix: profile rejected: orvix error 4 (envelope 34 bytes (not JSON: ", 0), 0u)
      << message;
  EXPECT_NE(message.find(", starts \"this is no envelope at a\")"), std::string::npos) << message;
  EXPECT_NE(message.find(", roots " + std::to_string(roots.size()) + " bytes keys=[root-1])"),
            std::string::npos)
      << message;

  auto badRoots = profileSettings(profiles.envelope(), "[1]");
  EXPECT_EQ(badRoots.error().message().rfind("orvix: profile rejected: ORVIX invalid roots (", 0),
            0u)
      << badRoots.error().message();
  // This envelope is well-formed and only its signer is wrong, so the message lists its keys
  // instead of quoting its start.
  auto foreign = profileSettings(profiles.foreignEnvelope(profiles.profile()), roots);
  EXPECT_NE(foreign.error().message().find("(envelope "), std::string::npos);
  EXPECT_NE(foreign.error().message().find(" bytes keys=[key_id payload schema_version signature]"),
            std::string::npos)
      << foreign.error().message();
}

// Callers decide by code (4 to 6 end the tunnel start for good), so a
// refusal keeps the verifier's code through every wrap.
TEST_F(ProfileSettingsTest, RefusalKeepsTheVerifiersCode) {
  auto badFeatures = profiles.profile();
  badFeatures["required_features"] = {"tcp", "udp", "routed-icmp"};
  const struct {
    const char* name;
    std::string envelope;
    Code code;
  } cases[] = {
      {"foreign signer", profiles.foreignEnvelope(profiles.profile()), Code::PolicyDenied},
      {"not JSON", "{", Code::PolicyDenied},
      {"bad features", profiles.envelope(badFeatures), Code::FeatureUnsupported},
  };
  for (const auto& c : cases) {
    // Both entry points must refuse alike. The braced list holds copies of the errors, so they
    // outlive the temporary results they came from.
    for (const Error& error : {profileSettings(c.envelope, profiles.roots()).error(),
                               profileFacts(c.envelope, profiles.roots()).error()}) {
      ASSERT_TRUE(error) << c.name;
      EXPECT_EQ(error.code(), c.code) << c.name << ": " << error.message();
      EXPECT_TRUE(error.Is(Error::FromCode(c.code))) << c.name;
      EXPECT_EQ(error.message().rfind("orvix: profile rejected: " + CodeText(c.code), 0), 0u)
          << error.message();
    }
  }
}

TEST_F(ProfileSettingsTest, ClockHints) {
  const auto now = at("2026-12-15T04:00:00Z");
  // clockHint gets no roots, so it judges the expiry the envelope claims, whoever signed it.
  auto envelopeExpiring = [&](const std::string& expires) {
    auto p = profiles.profile();
    p["expires_at"] = expires;
    return profiles.envelope(p);
  };
  EXPECT_EQ(clockHint(envelopeExpiring("2026-12-14T04:00:00Z"), now),
            " -- the profile expired at 2026-12-14T04:00:00Z and this machine's clock reads "
            "2026-12-15T04:00:00Z; check the system clock");
  // 25 hours ahead, so past the one-day limit; the next case is exactly 24 hours ahead and gets no
  // hint, as the limit itself still passes.
  EXPECT_EQ(clockHint(envelopeExpiring("2026-12-16T05:00:00Z"), now),
            " -- the profile expires at 2026-12-16T05:00:00Z, more than a day after this "
            "machine's clock reads 2026-12-15T04:00:00Z; check the system clock");
  EXPECT_EQ(clockHint(envelopeExpiring("2026-12-16T04:00:00Z"), now), "");
  EXPECT_EQ(clockHint("{\"payload\":\"!!\"}", now), "");
  EXPECT_EQ(clockHint("nope", now), "");

  // The hint ends the rejection message.
  auto expired = profiles.profile();
  // Relative to the real clock, since profileSettings takes no time to judge by.
  expired["expires_at"] = rfc3339(system_clock::now() - hours(24));
  auto refused = profileSettings(profiles.envelope(expired), profiles.roots());
  ASSERT_TRUE(refused.error());
  EXPECT_NE(refused.error().message().find(") -- the profile expired at "), std::string::npos)
      << refused.error().message();
}

TEST_F(ProfileSettingsTest, NodeNamesAreResolvedInOrderWithoutRepeats) {
  // The unknown node name fails on this machine, never at the system's resolver.
  if (!tolvan::test::inLoopbackOnlyChild()) return tolvan::test::runInLoopbackOnlyChild();
  const std::string base =
      R"({"endpoint":{"host":"%H","ipv6":"%6","port":22},"mtu":1280,"dns":["10.203.0.1"]})";
  // Fills the two marks in turn. The host goes in first and stands before %6, so a host holding
  // "%6" would itself be filled.
  auto with = [&](const std::string& host, const std::string& v6) {
    std::string text = base;
    text.replace(text.find("%H"), 2, host);
    text.replace(text.find("%6"), 2, v6);
    return settingsFromProfileJSON(text);
  };
  auto local = with("localhost", "::1");
  ASSERT_FALSE(local.error()) << local.error().message();
  ASSERT_FALSE(local.value().Carriers.empty());
  // localhost may itself resolve to ::1, which the ipv6 member names again; the address must still
  // be listed once.
  EXPECT_EQ(std::count(local.value().Carriers.begin(), local.value().Carriers.end(), "::1"), 1);
  EXPECT_EQ(local.value().Carriers.back() == "::1" ||
                std::find(local.value().Carriers.begin(), local.value().Carriers.end(),
                          "127.0.0.1") != local.value().Carriers.end(),
            true);

  EXPECT_EQ(with("", "").error().message(), "orvix: profile names no node address");
  // The .invalid domain is reserved and never resolves, so this is a sure failure.
  auto unknown = with("no-such-node.invalid", "");
  EXPECT_EQ(unknown.error().message().rfind("orvix: resolve node \"no-such-node.invalid\": ", 0),
            0u)
      << unknown.error().message();
  EXPECT_EQ(settingsFromProfileJSON("[]").error().message().rfind("orvix: profile settings: ", 0),
            0u);
  EXPECT_EQ(settingsFromProfileJSON(R"({"endpoint":{"host":"192.0.2.1","port":70000}})")
                .error()
                .message()
                .rfind("orvix: profile settings: ", 0),
            0u);
}

TEST(ShapeTest, DescribesJSONText) {
  EXPECT_EQ(shape(R"({"signature":1,"key_id":2,"payload":3,"schema_version":4})"),
            "keys=[key_id payload schema_version signature]");
  EXPECT_EQ(shape("{}"), "keys=[]");
  // The 0x01 byte is one of the 24 quoted: it and the 23 of "not json, and much long" fill the
  // limit, although it is written as six characters.
  const std::string bad = shape("\x01not json, and much longer than that");
  EXPECT_EQ(bad.rfind("(not JSON: ", 0), 0u) << bad;
  EXPECT_NE(bad.find(", starts \"\\u0001not json, and much long\")"), std::string::npos) << bad;

  // Bytes from input reach the reply escaped or replaced, and the 24-byte
  // start is never cut inside a character.
  const struct {
    std::string value;
    std::string starts;
  } inputs[] = {
      {"\xff\xfe{", R"(, starts "\ufffd\ufffd{")"},
      {std::string(23, 'a') + "\xC3\xA9 more", ", starts \"" + std::string(23, 'a') + "\")"},
      {"[" + std::string(22, 'b') + "\xC3\xA9", ", starts \"[" + std::string(22, 'b') + "\")"},
  };
  // In the last two inputs 23 one-byte characters come first, so é takes bytes 24 and 25; a cut at
  // 24 would split it, and it is left out whole. The closing quote and bracket in starts prove
  // that nothing follows.
  for (const auto& in : inputs) {
    const std::string described = shape(in.value);
    EXPECT_TRUE(json::IsValidUtf8(described)) << described;
    EXPECT_NE(described.find(in.starts), std::string::npos) << described;
  }
}

TEST(SettingsTest, DescribeOfOneCarrier) {
  Settings s;
  s.Carriers = {"192.0.2.7"};
  EXPECT_EQ(s.Describe(), "carriers=192.0.2.7");
}

TEST(RenewalPolicyTest, RetryDelay) {
  // Attempt n from 1 on waits 2^(n-1) seconds: attempt 6 gives 32, and attempt 7 would give 64 but
  // is held at 60. Attempt 0 waits one second like attempt 1.
  const int expected[] = {1, 1, 2, 4, 8, 16, 32, 60, 60};
  for (int attempt = 0; attempt <= 8; ++attempt) {
    EXPECT_EQ(winpolicy::RetryDelay(attempt), seconds(expected[attempt])) << attempt;
  }
}

class PolicyDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the Xs, so this must be an array of its own, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orvix-policy-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(home); }
  std::string home;
};

TEST_F(PolicyDirTest, MakesAPrivateFolder) {
  auto made = ensurePolicyDir(home);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made.value(), home + "/TolvanVPN/orvix-policy");
  struct stat st {};
  ASSERT_EQ(::stat(made.value().c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits too, so those must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // An existing folder with loose rights is tightened.
  ASSERT_EQ(::chmod(made.value().c_str(), 0755), 0);
  ASSERT_TRUE(ensurePolicyDir(home).ok());
  ASSERT_EQ(::stat(made.value().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(PolicyDirTest, RefusesLinksAndForeignFolders) {
  // A folder with the right owner and mode, so only the link leading to it can be the reason for
  // the refusal.
  const std::string elsewhere = home + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (home + "/TolvanVPN").c_str()), 0);
  auto linked = ensurePolicyDir(home);
  ASSERT_FALSE(linked.ok());
  EXPECT_NE(linked.error().message().find("is not a plain folder"), std::string::npos);
  // The refusal must come before anything is made through the link.
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/orvix-policy"));

  // A link higher up the data home is refused too.
  ASSERT_EQ(::unlink((home + "/TolvanVPN").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (home + "/share").c_str()), 0);
  EXPECT_FALSE(ensurePolicyDir(home + "/share").ok());

  EXPECT_FALSE(ensurePolicyDir("relative/home").ok());
  EXPECT_FALSE(ensurePolicyDir(home + "/../x").ok());

  // Only root can give a folder away. The link at this path was removed above, so mkdir finds the
  // name free, and the mode is right, which leaves the owner as the one thing wrong.
  if (::geteuid() == 0) {
    const std::string own = home + "/TolvanVPN";
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    auto foreign = ensurePolicyDir(home);
    ASSERT_FALSE(foreign.ok());
    EXPECT_NE(foreign.error().message().find("belongs to another user"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvix::engine
