/*
 * Builds signed device profiles and checks which ones VerifyProfile accepts and what an accepted
 * one yields. A test edits the profile JSON, may bind a routing plan to it by hash, signs it with
 * the root key and verifies it at a fixed time. Refusals must come back as a bare code with no
 * hint about the failed check. From a verified Profile the tests then derive the session limits
 * and the SSH settings, which repeat the checks on time and keys. RFC 3339 parsing, on which the
 * expiry rules rest, is tested last.
 */
#include "core/protocol/profile.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/core/protocol/profile_test_support.h"

namespace orvix::protocol {
namespace {

using testing::bytesOf;
using testing::signEnvelope;
using testing::TestKey;
using testing::TestSigner;
using namespace std::chrono;

// Exactly 24 hours before the expiry in profileJson, so the middle of the 48 hours in which a
// profile is accepted.
const Time kNow = ParseRFC3339("2026-12-15T04:00:00Z").value();
const std::string kDeviceId = "0123456789abcdef0123456789abcdef";

// Encodes a string as SSH does, with a four-byte length, high byte first, before the content. The
// two upper bytes are fixed at zero, so s must be shorter than 65536 bytes.
std::vector<uint8_t> sshString(std::string_view s) {
  // Reserved first: g++ 12 at -O3 warns falsely on growing a vector made
  // from a short initializer list.
  std::vector<uint8_t> out;
  out.reserve(4 + s.size());
  for (uint8_t b : {uint8_t(0), uint8_t(0), static_cast<uint8_t>(s.size() >> 8),
                    static_cast<uint8_t>(s.size())})
    out.push_back(b);
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// The type is written twice, once as plain text and once as the first string inside the Base64
// blob, because a key line is valid only if the two agree.
std::string keyLine(std::string_view type, const std::vector<std::string>& fields) {
  std::vector<uint8_t> wire = sshString(type);
  for (const auto& f : fields) {
    auto s = sshString(f);
    wire.insert(wire.end(), s.begin(), s.end());
  }
  return std::string(type) + " " + EncodeBase64(wire) + " comment";
}

std::string rsaKeyLine() {
  // The first byte of the number, 0x9f, has its top bit set, so SSH needs a zero byte in front to
  // keep it positive. That makes 257 bytes for a modulus of 2048 bits.
  std::string modulus(257, '\x9f');
  modulus[0] = '\0';
  // The exponent 65537 contains a zero byte, so the length 3 is passed explicitly; without it the
  // string would end after the first byte.
  return keyLine("ssh-rsa", {std::string("\x01\x00\x01", 3), modulus});
}

// googletest builds a new fixture for each test, so a test may change trusted or the keys without
// affecting another.
class ProfileTest : public ::testing::Test {
 protected:
  // Three separate roles: root signs profiles, device is the client's own key named in the
  // credential, and hostKey is what the node must present.
  TestKey root;
  TestKey device;
  TestKey hostKey;
  // Maps a key id to the raw public key. The envelope names the id, and an id that is not in this
  // map is refused.
  std::map<std::string, std::vector<uint8_t>> trusted{{"root-1", root.publicKey()}};

  // A valid paid profile, since it has no free-tier members. Each test starts from a new copy and
  // breaks one thing at a time. The username is vq_ and the first 24 characters of the device id,
  // and the two must stay in step.
  Json profileJson() const {
    return Json{
        {"protocol", "tolvan-orvix"},
        {"profile_schema_version", 1},
        {"wire_major", 1},
        {"device_id", kDeviceId},
        {"expires_at", "2026-12-16T04:00:00Z"},
        {"endpoint",
         {{"host", "192.0.2.7"},
          {"ipv6", "2001:db8::1"},
          {"port", 22},
          {"username", "vq_" + kDeviceId.substr(0, 24)},
          {"host_key", AuthorizedKey(hostKey.sshKey()) + " node"}}},
        {"credential",
         {{"key_id", "device-key-1"}, {"public_key", AuthorizedKey(device.sshKey())}}},
        {"subsystem", "tolvan-orvix"},
        {"dns", {"10.203.0.1"}},
        {"mtu", 1280},
        {"required_features", {"tcp", "udp", "ipv6"}},
    };
  }

  // The first rule holds domains only, in the same order as in freeProfile. The free-tier checks
  // compare the two, so a change here needs the same change there.
  static std::string planText(int64_t revision = 9) {
    return Json{{"revision", revision},
                {"entry_service_id", "entry"},
                {"rules",
                 {{{"domains", {"bank.example", "gov.example"}}, {"destination", "direct"}},
                  {{"networks", {"10.0.0.0/8"}}, {"destination", "block"}}}},
                {"others", "tunnel"}}
        .dump();
  }

  // A profile carrying `routing` bound by its hash.
  std::string withRouting(Json profile, const std::string& routing) const {
    // The hash covers the exact text of the plan, not its meaning, so even different spacing would
    // need a new hash.
    profile["routing_sha256"] = LowerHex(Sha256(bytesOf(routing)));
    return signEnvelope(root, "root-1", profile.dump(), routing);
  }

  // Valid only as a whole: the domains repeat the plan's first rule, and default_exit_city_id
  // equals the last selected city, 7.
  Json freeProfile() const {
    Json p = profileJson();
    p["profile_type"] = "free";
    p["free_session_id"] = "01234567-89ab-cdef-0123-456789abcdef";
    p["free_policy"] =
        Json{{"mandatory", true},           {"country_code", "DE"},
             {"rules_version", "r1"},       {"domains", {"bank.example", "gov.example"}},
             {"rate_kbps", 10000},          {"max_locations", 2},
             {"selected_city_ids", {4, 7}}, {"default_exit_city_id", 7}};
    return p;
  }

  // The time is passed in, so results do not depend on the day on which the tests run.
  Result<Profile> verify(const std::string& envelope, Time now = kNow) const {
    return VerifyProfile(envelope, trusted, now);
  }
  Result<Profile> verifyProfile(const Json& profile, Time now = kNow) const {
    return verify(signEnvelope(root, "root-1", profile.dump()), now);
  }
};

// Also compares the message, which must be the plain text of the code, so that a refusal does not
// reveal which check failed. ASSERT_FALSE leaves only this helper; the calling test goes on.
void expectDenied(const Result<Profile>& r, Code code = Code::PolicyDenied) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), code);
  EXPECT_EQ(r.error().message(), CodeText(code));
}

TEST_F(ProfileTest, ValidProfileVerifiesAndYieldsExactSettings) {
  auto r = verify(withRouting(profileJson(), planText()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Profile& p = r.value();
  EXPECT_TRUE(p.verified());
  ASSERT_TRUE(p.Routing.has_value());
  EXPECT_EQ(p.Routing->revision, 9);
  EXPECT_TRUE(p.IPv6Egress());

  const Limits limits = p.Limits();
  Limits expected = defaultLimits();
  // The revision comes from the routing plan; the rest equals the defaults, because this profile
  // requires ipv6 as well.
  expected.routing_revision = 9;
  EXPECT_EQ(limits, expected);

  auto signer = std::make_shared<TestSigner>(device);
  auto cfg = p.SSHConfigAt(signer, kNow);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  // The main address uses the IPv4 host and the alternate one the ipv6 member, which needs
  // brackets before the port.
  EXPECT_EQ(cfg.value().Address, "192.0.2.7:22");
  EXPECT_EQ(cfg.value().AlternateAddress, "[2001:db8::1]:22");
  EXPECT_EQ(cfg.value().User, "vq_0123456789abcdef01234567");
  EXPECT_EQ(cfg.value().Signer, signer);
  // Only the algorithm of the pinned key is offered, so the node cannot answer with a host key of
  // another type.
  EXPECT_EQ(cfg.value().HostKeyAlgorithms, std::vector<std::string>{"ssh-ed25519"});
  EXPECT_FALSE(cfg.value().PipelinedAuth);
  EXPECT_FALSE(cfg.value().AddressResult);
  // The callback returns an Error, so false means accepted. The pinned host key passes and a
  // different key of the same type does not.
  EXPECT_FALSE(cfg.value().HostKeyCallback("192.0.2.7:22", hostKey.sshKey()));
  EXPECT_TRUE(cfg.value().HostKeyCallback("192.0.2.7:22", device.sshKey()));
}

TEST_F(ProfileTest, LimitsWithoutIPv6AndWithoutPlan) {
  Json p = profileJson();
  // Given as udp, tcp but expected below as tcp, udp: the limits use their own order, and ipv6
  // disappears from both lists.
  p["required_features"] = {"udp", "tcp"};
  auto r = verifyProfile(p);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().IPv6Egress());
  const Limits l = r.value().Limits();
  EXPECT_EQ(l.features, (std::vector<std::string>{"tcp", "udp", "routed-icmp", "exit-hint-v1"}));
  EXPECT_EQ(l.required_features, (std::vector<std::string>{"tcp", "udp"}));
  // Without a plan the revision stays 0, the value that MarshalJSON leaves out.
  EXPECT_EQ(l.routing_revision, 0);
}

TEST_F(ProfileTest, AnyFlippedByteFails) {
  const std::string envelope = withRouting(profileJson(), planText());
  // Makes sure that the unchanged envelope passes, as the loop would otherwise prove nothing.
  ASSERT_TRUE(verify(envelope).ok());
  for (size_t i = 0; i < envelope.size(); ++i) {
    std::string changed = envelope;
    // Flips the lowest bit, so 'A' becomes '@'. The loop reaches braces, key names, Base64 text
    // and the plan alike, and each single change must be refused.
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    auto r = verify(changed);
    ASSERT_FALSE(r.ok()) << "byte " << i << " of " << envelope;
    EXPECT_EQ(r.error().message(), "orvix error 4");
  }
}

TEST_F(ProfileTest, MalformedEnvelopesFail) {
  const std::string payload = profileJson().dump();
  const Json good = Json::parse(signEnvelope(root, "root-1", payload));
  // Works on a copy of the signed envelope, so the signature stays as it was and the cases do not
  // build on each other.
  auto edit = [&](const std::function<void(Json&)>& change) {
    Json e = good;
    change(e);
    return e.dump();
  };
  const std::string sig = good["signature"];
  const std::string pay = good["payload"];
  std::string loosePadding = pay;
  // Non-zero unused bits in the last group: a lenient decoder would accept it.
  if (loosePadding.back() == '=') {
    // The character just before the first padding sign is the last one that carries data, and its
    // lowest bits are unused.
    const size_t last = loosePadding.find('=') - 1;
    // 'A' stands for 0 and 'B' for 1 in Base64, so the bytes decode the same while the text
    // differs. Strict decoding must refuse this second spelling.
    loosePadding[last] =
        loosePadding[last] == 'A' ? 'B' : static_cast<char>(loosePadding[last] | 1);
  }
  // Stops the test if the edit changed nothing, since the case would then check the valid payload.
  ASSERT_NE(loosePadding, pay) << "the test payload needs a padded last group";
  TestKey stranger;
  // The signature cut to 84 characters is still good Base64, but it decodes to 63 bytes, one less
  // than an Ed25519 signature has. The repeated key_id has the same value as the first, so only
  // the repetition is wrong.
  const std::pair<const char*, std::string> cases[] = {
      {"schema 2", edit([](Json& e) { e["schema_version"] = 2; })},
      {"schema missing", edit([](Json& e) { e.erase("schema_version"); })},
      {"schema as text", edit([](Json& e) { e["schema_version"] = "1"; })},
      {"schema negative", edit([](Json& e) { e["schema_version"] = -1; })},
      {"unknown key id", edit([](Json& e) { e["key_id"] = "root-2"; })},
      {"key id missing", edit([](Json& e) { e.erase("key_id"); })},
      {"payload missing", edit([](Json& e) { e.erase("payload"); })},
      {"payload not base64", edit([](Json& e) { e["payload"] = "!!!!"; })},
      {"payload without padding",
       edit([&](Json& e) { e["payload"] = pay.substr(0, pay.find('=')); })},
      {"payload with a space",
       edit([&](Json& e) { e["payload"] = pay.substr(0, 8) + " " + pay.substr(8); })},
      {"payload unused bits", edit([&](Json& e) { e["payload"] = loosePadding; })},
      {"payload as number", edit([](Json& e) { e["payload"] = 5; })},
      {"signature missing", edit([](Json& e) { e.erase("signature"); })},
      {"signature truncated", edit([&](Json& e) { e["signature"] = sig.substr(0, 84); })},
      {"signature not base64", edit([](Json& e) { e["signature"] = "*"; })},
      {"signature by another key", edit([&](Json& e) {
         // The message is put together correctly, context first and payload after it, so the wrong
         // key is the only fault.
         std::vector<uint8_t> m(kProfileSignatureContext.begin(), kProfileSignatureContext.end());
         m.insert(m.end(), payload.begin(), payload.end());
         e["signature"] = EncodeBase64(stranger.sign(m));
       })},
      {"routing without hash", edit([](Json& e) { e["routing"] = "{}"; })},
      {"repeated key", good.dump().insert(1, R"("key_id":"root-1",)")},
      {"trailing data", good.dump() + "{}"},
      {"not an object", "[1]"},
      {"empty", ""},
      {"invalid utf-8", good.dump().insert(1, "\"\xFF\":1,")},
  };
  for (const auto& [name, envelope] : cases) {
    SCOPED_TRACE(name);
    expectDenied(verify(envelope));
  }
  // Line breaks inside the Base64 text are skipped.
  EXPECT_TRUE(verify(edit([&](Json& e) {
                e["payload"] = pay.substr(0, 10) + "\r\n" + pay.substr(10);
              })).ok());
  // The context line is part of the signed message.
  Json raw = good;
  // Signed by the right key but without the context in front. Were this accepted, a signature made
  // by the root key for another purpose could pass for a profile.
  raw["signature"] = EncodeBase64(root.sign(bytesOf(payload)));
  expectDenied(verify(raw.dump()));
}

TEST_F(ProfileTest, TrustedKeysMustBe32Bytes) {
  // Leaves 31 bytes. The length has to be checked, because an Ed25519 public key is 32 bytes.
  trusted["root-1"].pop_back();
  expectDenied(verifyProfile(profileJson()));
}

TEST_F(ProfileTest, SizeLimits) {
  Json big = profileJson();
  // Added empty first, so that the size measured in the next line already includes the key, the
  // quotes and the comma. Each 'x' then adds exactly one byte.
  big["padding"] = "";
  big["padding"] = std::string(32768 - big.dump().size(), 'x');
  ASSERT_EQ(big.dump().size(), 32768u);
  // Exactly 32768 bytes pass, and one more is refused below.
  EXPECT_TRUE(verifyProfile(big).ok());
  big["padding"] = big["padding"].get<std::string>() + "x";
  expectDenied(verifyProfile(big));
  std::string huge = signEnvelope(root, "root-1", profileJson().dump());
  // Goes in before the closing brace, outside the signed payload. Payload and signature stay
  // intact while the envelope alone outgrows its limit.
  huge.insert(huge.size() - 1, ",\"pad\":\"" + std::string(kMaxEnvelopeSize, 'x') + "\"");
  expectDenied(verify(huge));
}

TEST_F(ProfileTest, ExpiryWindow) {
  const Time expires = ParseRFC3339("2026-12-16T04:00:00Z").value();
  // Exactly 48 hours before the expiry is still accepted, and one nanosecond earlier is not. At
  // the other end the expiry moment itself is already too late.
  EXPECT_TRUE(verifyProfile(profileJson(), expires - hours(48)).ok());
  expectDenied(verifyProfile(profileJson(), expires - hours(48) - nanoseconds(1)));
  EXPECT_TRUE(verifyProfile(profileJson(), expires - nanoseconds(1)).ok());
  expectDenied(verifyProfile(profileJson(), expires));
  expectDenied(verifyProfile(profileJson(), expires + hours(1)));
}

TEST_F(ProfileTest, ProfileFieldRules) {
  struct Case {
    const char* name;
    // A std::function and not a plain pointer, because some of the changes capture this to reach
    // the keys of the fixture.
    std::function<void(Json&)> change;
    std::optional<Code> want;
  };
  // A fault in required_features has its own code; the other refusals in the table use
  // PolicyDenied.
  const auto unsupported = Code::FeatureUnsupported;
  const auto denied = Code::PolicyDenied;
  const Case cases[] = {
      {"unknown key ignored",
       [](Json& p) {
         p["future_field"] = {{"x", 1}};
       },
       std::nullopt},
      {"key in other case",
       [](Json& p) {
         // Names of members match without regard to case, so MTU fills the place of mtu.
         p["MTU"] = p["mtu"];
         p.erase("mtu");
       },
       std::nullopt},
      {"protocol", [](Json& p) { p["protocol"] = "other"; }, denied},
      {"schema version", [](Json& p) { p["profile_schema_version"] = 2; }, denied},
      {"wire major", [](Json& p) { p["wire_major"] = 2; }, denied},
      {"device id short", [](Json& p) { p["device_id"] = kDeviceId.substr(1); }, denied},
      {"device id upper", [](Json& p) { p["device_id"] = "0123456789ABCDEF0123456789abcdef"; },
       denied},
      {"subsystem", [](Json& p) { p["subsystem"] = "sftp"; }, denied},
      {"expiry missing", [](Json& p) { p.erase("expires_at"); }, denied},
      {"expiry not rfc 3339", [](Json& p) { p["expires_at"] = "2026-12-16 04:00:00"; }, denied},
      {"expiry with offset", [](Json& p) { p["expires_at"] = "2026-12-16T05:00:00.5+01:00"; },
       std::nullopt},
      {"port 0", [](Json& p) { p["endpoint"]["port"] = 0; }, denied},
      {"port 65536", [](Json& p) { p["endpoint"]["port"] = 65536; }, denied},
      {"port as text", [](Json& p) { p["endpoint"]["port"] = "22"; }, denied},
      {"user with whole id", [](Json& p) { p["endpoint"]["username"] = "vq_" + kDeviceId; },
       denied},
      {"mtu", [](Json& p) { p["mtu"] = 1400; }, denied},
      {"credential key id empty", [](Json& p) { p["credential"]["key_id"] = ""; }, denied},
      {"credential key id 129", [](Json& p) { p["credential"]["key_id"] = std::string(129, 'k'); },
       denied},
      {"host private", [](Json& p) { p["endpoint"]["host"] = "10.1.2.3"; }, std::nullopt},
      {"host ipv6", [](Json& p) { p["endpoint"]["host"] = "2001:db8::7"; }, std::nullopt},
      {"host name", [](Json& p) { p["endpoint"]["host"] = "node.example.com"; }, denied},
      {"host loopback", [](Json& p) { p["endpoint"]["host"] = "127.0.0.1"; }, denied},
      {"host mapped loopback", [](Json& p) { p["endpoint"]["host"] = "::ffff:127.0.0.1"; }, denied},
      {"host link local", [](Json& p) { p["endpoint"]["host"] = "169.254.1.1"; }, denied},
      {"host broadcast", [](Json& p) { p["endpoint"]["host"] = "255.255.255.255"; }, denied},
      {"host multicast", [](Json& p) { p["endpoint"]["host"] = "ff02::1"; }, denied},
      {"host zone", [](Json& p) { p["endpoint"]["host"] = "2001:db8::7%eth0"; }, denied},
      {"ipv6 absent", [](Json& p) { p["endpoint"].erase("ipv6"); }, std::nullopt},
      {"ipv6 private", [](Json& p) { p["endpoint"]["ipv6"] = "fd00::1"; }, denied},
      {"ipv6 mapped", [](Json& p) { p["endpoint"]["ipv6"] = "::ffff:192.0.2.1"; }, denied},
      {"ipv6 as ipv4", [](Json& p) { p["endpoint"]["ipv6"] = "192.0.2.1"; }, denied},
      {"ipv6 link local", [](Json& p) { p["endpoint"]["ipv6"] = "fe80::1"; }, denied},
      {"tunnel ipv6 global", [](Json& p) { p["tunnel_ipv6"] = "2001:db8:1::2"; }, std::nullopt},
      {"tunnel ipv6 private", [](Json& p) { p["tunnel_ipv6"] = "fc00::2"; }, denied},
      {"tunnel ipv6 mapped", [](Json& p) { p["tunnel_ipv6"] = "::ffff:10.0.0.1"; }, denied},
      {"features any order",
       [](Json& p) {
         p["required_features"] = {"ipv6", "udp", "tcp"};
       },
       std::nullopt},
      {"features routed-icmp",
       [](Json& p) {
         // The client offers routed-icmp by default, but a profile may not demand it.
         p["required_features"] = {"tcp", "udp", "routed-icmp"};
       },
       unsupported},
      {"features repeated",
       [](Json& p) {
         // Two entries, as in the valid list of tcp and udp, so the refusal depends on the content
         // and not on the count.
         p["required_features"] = {"tcp", "tcp"};
       },
       unsupported},
      {"features upper case",
       [](Json& p) {
         p["required_features"] = {"TCP", "udp"};
       },
       unsupported},
      {"features only tcp", [](Json& p) { p["required_features"] = {"tcp"}; }, unsupported},
      {"features missing", [](Json& p) { p.erase("required_features"); }, unsupported},
      {"dns two",
       [](Json& p) {
         // The right server is there, but a second one is not allowed beside it.
         p["dns"] = {"10.203.0.1", "10.203.0.2"};
       },
       denied},
      {"dns other", [](Json& p) { p["dns"] = {"1.1.1.1"}; }, denied},
      {"host key with options",
       [this](Json& p) { p["endpoint"]["host_key"] = "no-pty " + AuthorizedKey(hostKey.sshKey()); },
       denied},
      {"host key two lines",
       [this](Json& p) {
         // Each line would be a valid key. The field must hold exactly one, or it would be unclear
         // which host key is pinned.
         p["endpoint"]["host_key"] =
             AuthorizedKey(hostKey.sshKey()) + "\n" + AuthorizedKey(device.sshKey());
       },
       denied},
      {"host key trailing space",
       [this](Json& p) { p["endpoint"]["host_key"] = AuthorizedKey(hostKey.sshKey()) + " \r\n\t"; },
       std::nullopt},
      {"host key rsa", [](Json& p) { p["endpoint"]["host_key"] = rsaKeyLine(); }, std::nullopt},
      {"host key garbage", [](Json& p) { p["endpoint"]["host_key"] = "ssh-ed25519 AAAA"; }, denied},
      {"device key rsa", [](Json& p) { p["credential"]["public_key"] = rsaKeyLine(); }, denied},
      {"device key type mismatch",
       [this](Json& p) {
         // The text says ssh-rsa while the blob inside still names the device key's own type, so
         // the two contradict each other.
         p["credential"]["public_key"] = "ssh-rsa " + EncodeBase64(device.sshKey().wire);
       },
       denied},
      {"number too large", [](Json& p) { p["extra"] = 4294967296; }, denied},
      {"fraction", [](Json& p) { p["mtu"] = 1280.0; }, denied},
      {"paid with free policy", [](Json& p) { p["free_policy"] = Json::object(); }, denied},
      {"paid with free policy null", [](Json& p) { p["free_policy"] = nullptr; }, std::nullopt},
      {"paid with free session", [](Json& p) { p["free_session_id"] = "x"; }, denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json p = profileJson();
    c.change(p);
    auto r = verifyProfile(p);
    if (c.want) {
      expectDenied(r, *c.want);
    } else {
      EXPECT_TRUE(r.ok()) << r.error().message();
    }
  }
  // The same key twice fails, though either alone would pass.
  std::string twice = profileJson().dump();
  // Inserted into the JSON before signing, so the signature is good and only the strict reading of
  // the payload can refuse it.
  twice.insert(1, R"("mtu":1280,)");
  expectDenied(verify(signEnvelope(root, "root-1", twice)));
}

TEST_F(ProfileTest, RoutingPlanIsBoundAndChecked) {
  const std::string plan = planText();
  std::string oneOff = plan;
  // Changes one letter of the plan while the hash below is still that of the original.
  oneOff[oneOff.find("tunnel")] = 'T';
  Json p = profileJson();
  p["routing_sha256"] = LowerHex(Sha256(bytesOf(plan)));
  expectDenied(verify(signEnvelope(root, "root-1", p.dump(), oneOff)));
  // A profile that carries a hash needs its plan: empty text does not count as no plan.
  expectDenied(verify(signEnvelope(root, "root-1", p.dump(), "")));
  EXPECT_TRUE(verify(signEnvelope(root, "root-1", p.dump(), plan)).ok());

  // withRouting gives each of these plans a correct hash and signature, so it is the content of
  // the plan that gets refused.
  const std::pair<const char*, std::string> bad[] = {
      {"revision 0", planText(0)},
      {"no entry service", R"({"revision":1,"rules":[],"others":"tunnel"})"},
      {"bad domain",
       R"({"revision":1,"entry_service_id":"e","rules":[{"domains":["Bad.example"]}]})"},
      {"bad network",
       R"({"revision":1,"entry_service_id":"e","rules":[{"networks":["10.0.0.0/40"]}]})"},
      {"not json", "{"},
  };
  for (const auto& [name, routing] : bad) {
    SCOPED_TRACE(name);
    expectDenied(verify(withRouting(profileJson(), routing)));
  }
  // Ordinary reading: a repeated key in the plan is allowed.
  EXPECT_TRUE(
      verify(withRouting(profileJson(), R"({"revision":2,"revision":3,"entry_service_id":"e"})"))
          .ok());
}

TEST_F(ProfileTest, FreeTierRules) {
  const std::string plan = planText();
  EXPECT_TRUE(verify(withRouting(freeProfile(), plan)).ok());

  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    // Empty means that no plan is sent. Any other text is bound by its hash before signing.
    std::string routing;
    bool ok;
  };
  // Differs from a good plan in others: a free profile must send the remaining traffic through the
  // tunnel.
  const std::string othersDirect =
      R"({"revision":1,"entry_service_id":"e","rules":[{"domains":["bank.example","gov.example"],"destination":"direct"}],"others":"direct"})";
  // The first rule may hold nothing but the mandatory domains; an added network is refused.
  const std::string firstWithNetworks =
      R"({"revision":1,"entry_service_id":"e","rules":[{"domains":["bank.example","gov.example"],"networks":["10.0.0.0/8"],"destination":"direct"}]})";
  const Case cases[] = {
      {"domains in other order",
       [](Json& p) {
         // The same two names, only swapped, so the comparison with the plan's first rule goes by
         // order and not as a set.
         p["free_policy"]["domains"] = {"gov.example", "bank.example"};
       },
       plan, false},
      {"no plan", [](Json&) {}, "", false},
      {"others direct", [](Json&) {}, othersDirect, false},
      {"first rule with networks", [](Json&) {}, firstWithNetworks, false},
      {"type paid", [](Json& p) { p["profile_type"] = "paid"; }, plan, false},
      {"session id upper",
       [](Json& p) { p["free_session_id"] = "01234567-89AB-cdef-0123-456789abcdef"; }, plan, false},
      {"session id missing", [](Json& p) { p.erase("free_session_id"); }, plan, false},
      {"policy missing", [](Json& p) { p.erase("free_policy"); }, plan, false},
      {"not mandatory", [](Json& p) { p["free_policy"]["mandatory"] = false; }, plan, false},
      {"rate", [](Json& p) { p["free_policy"]["rate_kbps"] = 20000; }, plan, false},
      {"locations", [](Json& p) { p["free_policy"]["max_locations"] = 3; }, plan, false},
      {"country lower", [](Json& p) { p["free_policy"]["country_code"] = "de"; }, plan, false},
      {"rules version empty", [](Json& p) { p["free_policy"]["rules_version"] = ""; }, plan, false},
      {"no cities", [](Json& p) { p["free_policy"]["selected_city_ids"] = Json::array(); }, plan,
       false},
      {"three cities",
       [](Json& p) {
         p["free_policy"]["selected_city_ids"] = {1, 2, 3};
         // Moved to the last city, so that the count of three is the only thing wrong.
         p["free_policy"]["default_exit_city_id"] = 3;
       },
       plan, false},
      {"city repeated",
       [](Json& p) {
         // The default city 7 is still last, so the repetition alone causes the refusal.
         p["free_policy"]["selected_city_ids"] = {7, 7};
       },
       plan, false},
      {"city zero",
       [](Json& p) {
         p["free_policy"]["selected_city_ids"] = {0, 7};
       },
       plan, false},
      {"default not last", [](Json& p) { p["free_policy"]["default_exit_city_id"] = 4; }, plan,
       false},
      {"city 4294967296",
       [](Json& p) {
         // One above the largest 32-bit number, with the default changed to match. The next case,
         // 4294967295, is the largest id accepted and also shows that a single city is enough.
         p["free_policy"]["selected_city_ids"] = {4294967296ull};
         p["free_policy"]["default_exit_city_id"] = 4294967296ull;
       },
       plan, false},
      {"city 4294967295",
       [](Json& p) {
         p["free_policy"]["selected_city_ids"] = {4294967295ull};
         p["free_policy"]["default_exit_city_id"] = 4294967295ull;
       },
       plan, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json p = freeProfile();
    c.change(p);
    // withRouting would bind even an empty text by its hash, so a case without a plan takes the
    // other path.
    auto r = c.routing.empty() ? verifyProfile(p) : verify(withRouting(p, c.routing));
    if (c.ok) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      expectDenied(r);
    }
  }
}

TEST_F(ProfileTest, CarrierSettingsChecks) {
  auto verified = verifyProfile(profileJson());
  ASSERT_TRUE(verified.ok());
  const Profile& p = verified.value();
  auto signer = std::make_shared<TestSigner>(device);

  TestKey other;
  // Signer and profile must hold the same device key. This refusal has a plain message, as it
  // concerns the local key and not the signed profile.
  auto mismatch = p.SSHConfigAt(std::make_shared<TestSigner>(other), kNow);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "local device key does not match signed profile");

  EXPECT_EQ(p.SSHConfigAt(nullptr, kNow).error().code(), Code::PolicyDenied);
  // The expiry is checked again here, so a profile verified earlier stops giving settings from the
  // moment it expires.
  EXPECT_EQ(p.SSHConfigAt(signer, p.expires_at).error().code(), Code::PolicyDenied);
  // A default Profile has not been through VerifyProfile, and a matching signer and time do not
  // make up for that.
  EXPECT_EQ(Profile().SSHConfigAt(signer, kNow).error().code(), Code::PolicyDenied);
  // Against the wall clock this test profile has long expired or is still valid;
  // either way the answer follows the clock.
  const bool live = time_point_cast<nanoseconds>(system_clock::now()) < p.expires_at;
  EXPECT_EQ(p.SSHConfig(signer).ok(), live);

  Json rsa = profileJson();
  rsa["endpoint"]["host_key"] = rsaKeyLine();
  rsa["endpoint"]["host"] = "2001:db8::1";
  rsa["endpoint"]["port"] = 443;
  // With ipv6 gone there is no second address, and AlternateAddress below must be empty. The IPv6
  // host takes the main place and gets the brackets.
  rsa["endpoint"].erase("ipv6");
  auto rsaCfg = verifyProfile(rsa).value().SSHConfigAt(signer, kNow);
  ASSERT_TRUE(rsaCfg.ok());
  // An RSA key is not offered under its own type name, ssh-rsa, but under the two SHA-2 signature
  // algorithms that can be used with it.
  EXPECT_EQ(rsaCfg.value().HostKeyAlgorithms,
            (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256"}));
  EXPECT_EQ(rsaCfg.value().Address, "[2001:db8::1]:443");
  EXPECT_EQ(rsaCfg.value().AlternateAddress, "");

  // A key the client cannot verify as a host key.
  Json p384 = profileJson();
  // The blob is well formed: 0x04 marks an uncompressed point, followed by 96 bytes for two
  // coordinates of 48.
  p384["endpoint"]["host_key"] =
      keyLine("ecdsa-sha2-nistp384", {"nistp384", "\x04" + std::string(96, '\x11')});
  auto unsupported = verifyProfile(p384);
  // The profile itself verifies, and only the SSH settings fail. A caller must therefore handle an
  // error from SSHConfigAt even after a successful VerifyProfile.
  ASSERT_TRUE(unsupported.ok()) << unsupported.error().message();
  EXPECT_EQ(unsupported.value().SSHConfigAt(signer, kNow).error().code(), Code::PolicyDenied);
}

TEST(RFC3339Test, ParsesAndRefuses) {
  const Time base = ParseRFC3339("2026-12-15T04:00:00Z").value();
  // The offset is subtracted to get UTC: 05:30 at +01:30 is 04:00. In the next line, 23:00 on the
  // 14th at -05:00 becomes 04:00 on the 15th.
  EXPECT_EQ(ParseRFC3339("2026-12-15T05:30:00+01:30").value(), base);
  EXPECT_EQ(ParseRFC3339("2026-12-14T23:00:00-05:00").value(), base);
  EXPECT_EQ(ParseRFC3339("2026-12-15T04:00:00.000000001Z").value(), base + nanoseconds(1));
  // The fraction keeps its leading zeros, nine digits for 5 nanoseconds; without them it would
  // read as half a second.
  EXPECT_EQ(FormatRFC3339(base + nanoseconds(5)), "2026-12-15T04:00:00.000000005Z");
  // Beyond impossible dates, the form is strict: no second 60, no lower-case t, no point without
  // digits, a colon in the offset and nothing after the end.
  for (const char* bad : {"2026-02-30T00:00:00Z", "2026-12-15T24:00:00Z", "2026-12-15T04:00:60Z",
                          "2026-12-15T04:00:00", "2026-12-15t04:00:00Z", "2026-12-15T04:00:00.Z",
                          "2026-12-15T04:00:00+0100", "2026-12-15", "", "2026-12-15T04:00:00Zx"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace orvix::protocol
