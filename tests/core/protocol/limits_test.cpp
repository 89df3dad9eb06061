/*
 * Checks how the settings of a session are written as JSON, read back, validated and compared with
 * what was proposed. One Limits type serves two messages: a Hello that proposes and a Settings
 * that selects, told apart by a bool argument. The tests start from defaultLimits or selection,
 * change a few fields and look at the resulting code. Two kinds of failure are kept apart:
 * unreadable input gives ErrProtocol, which has no code, while a broken rule gives an error with a
 * code.
 */
#include "core/protocol/limits.h"

#include <gtest/gtest.h>

namespace orvix::protocol {
namespace {

// Turns the default Hello into a valid Settings. Both edits are needed: Validate refuses a
// Settings that still has required features, and one without a session id.
Limits selection() {
  Limits l = defaultLimits();
  l.required_features.clear();
  l.session_id = "0123456789abcdef0123456789abcdef";
  return l;
}

// An empty result has two meanings, no error or an error without a code such as ErrProtocol, so
// tests that expect success must also look at the error itself.
std::optional<Code> codeOf(const Error& err) {
  return err.code();
}

// Compares the whole text, so the order of the members counts as well. The default has no resume
// id, session id or routing revision, and their names must not show up at all.
TEST(LimitsTest, EncodesMembersInOrderAndLeavesOutEmptyOnes) {
  EXPECT_EQ(defaultLimits().MarshalJSON(),
            R"({"protocol":"tolvan-orvix","major":1,"minor":0,)"
            R"("features":["tcp","udp","ipv6","routed-icmp","exit-hint-v1"],)"
            R"("required_features":["tcp","udp","ipv6"],"max_payload":65535,"max_tcp_data":16384,)"
            R"("max_datagram":65507,"max_flows":1024,"connection_window":8388608,)"
            R"("stream_window":4194304,"max_stream_window":8388608,"udp_idle_ms":60000,)"
            R"("idle_ping_ms":30000})");
  Limits l = selection();
  l.resume_id = "ffffffffffffffffffffffffffffffff";
  l.routing_revision = 7;
  const std::string json = l.MarshalJSON();
  // Calling rfind with position 0 matches only at the very start, so this proves that the two
  // members come first.
  EXPECT_EQ(
      json.rfind(R"({"resume_id":"ffffffffffffffffffffffffffffffff","routing_revision":7,)", 0),
      0u);
  EXPECT_NE(
      json.find(R"("max_stream_window":8388608,"session_id":"0123456789abcdef0123456789abcdef",)"),
      std::string::npos);
  // selection clears the list, and an empty list is left out instead of being written as [].
  EXPECT_EQ(json.find("required_features"), std::string::npos);
}

// The second argument says which message is read: false for a Hello, true for a Settings.
TEST(LimitsTest, ParsesWhatItWrites) {
  auto hello = parseLimits(defaultLimits().MarshalJSON(), false);
  ASSERT_TRUE(hello.ok()) << hello.error().message();
  EXPECT_EQ(hello.value(), defaultLimits());
  auto settings = parseLimits(selection().MarshalJSON(), true);
  ASSERT_TRUE(settings.ok()) << settings.error().message();
  EXPECT_EQ(settings.value(), selection());
}

TEST(LimitsTest, ParseRefusesMissingNullAndMalformedKeys) {
  const std::string full = selection().MarshalJSON();
  auto without = [&](const std::string& key) {
    Json j = Json::parse(full);
    j.erase(key);
    return j.dump();
  };
  // A key that is present but null is a separate case from a missing one and must not pass as zero
  // or as an empty string.
  auto withNull = [&](const std::string& key) {
    Json j = Json::parse(full);
    j[key] = nullptr;
    return j.dump();
  };
  for (const char* key :
       {"idle_ping_ms", "session_id", "udp_idle_ms", "protocol", "minor", "max_datagram"}) {
    SCOPED_TRACE(key);
    // Expects ErrProtocol itself, not Code::ProtocolError: a missing key is a failure to read,
    // found before the rules on values apply.
    EXPECT_EQ(parseLimits(without(key), true).error(), ErrProtocol);
    EXPECT_EQ(parseLimits(withNull(key), true).error(), ErrProtocol);
  }
  // A Hello must name its required features, a Settings need not.
  const std::string hello = Json::parse(defaultLimits().MarshalJSON()).dump();
  Json noRequired = Json::parse(hello);
  noRequired.erase("required_features");
  EXPECT_EQ(parseLimits(noRequired.dump(), false).error(), ErrProtocol);
  // Strict reading comes first.
  std::string dup = full;
  // Position 1 is just after the opening brace. The added major has the same value as the real
  // one, so the repetition alone causes the refusal.
  dup.insert(1, R"("major":1,)");
  EXPECT_EQ(parseLimits(dup, true).error(), ErrProtocol);
  Json fraction = Json::parse(full);
  fraction["max_flows"] = 1.5;
  EXPECT_EQ(parseLimits(fraction.dump(), true).error(), ErrProtocol);
  // A range error is the rule's code.
  Json range = Json::parse(full);
  // The JSON reads well and 5000 is a whole number, but it lies above the 4096 flows allowed.
  // codeOf would be empty for ErrProtocol, so this tells the two kinds of failure apart.
  range["max_flows"] = 5000;
  EXPECT_EQ(codeOf(parseLimits(range.dump(), true).error()), Code::ProtocolError);
}

TEST(LimitsTest, ValidateFollowsTheRulesInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(Limits&);
    bool settings;
    std::optional<Code> want;
  };
  // Limits are tried from just outside: 4095 for max_payload, 0 and 4097 for max_flows, 4194303
  // against a stream window of 4194304. The default offers five features, so the twelve added ones
  // make 17.
  const Case cases[] = {
      {"default hello", [](Limits&) {}, false, std::nullopt},
      {"resume id without feature",
       [](Limits& l) { l.resume_id = "ffffffffffffffffffffffffffffffff"; }, false,
       Code::ProtocolError},
      {"resume id with feature",
       [](Limits& l) {
         l.resume_id = "ffffffffffffffffffffffffffffffff";
         l.features.push_back("carrier-resume-v1");
       },
       false, std::nullopt},
      {"resume id upper case",
       [](Limits& l) {
         l.resume_id = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
         l.features.push_back("carrier-resume-v1");
       },
       false, Code::ProtocolError},
      {"protocol", [](Limits& l) { l.protocol = "other"; }, false, Code::ProtocolError},
      {"major 2 before features",
       [](Limits& l) {
         // Breaks two rules at once, as tcp is gone too. The expected VersionUnsupported shows
         // that the version is checked before the features.
         l.major = 2;
         l.features = {"udp"};
       },
       false, Code::VersionUnsupported},
      {"no tcp",
       [](Limits& l) {
         l.features = {"udp"};
         // Emptied so that no required feature is missing from the offer, which would give the
         // same code and hide the check for tcp.
         l.required_features = {};
       },
       false, Code::FeatureUnsupported},
      {"feature repeated", [](Limits& l) { l.features.push_back("tcp"); }, false,
       Code::FeatureUnsupported},
      {"feature upper case", [](Limits& l) { l.features.push_back("TCP"); }, false,
       Code::FeatureUnsupported},
      {"feature 33 chars", [](Limits& l) { l.features.push_back(std::string(33, 'a')); }, false,
       Code::FeatureUnsupported},
      {"17 features",
       [](Limits& l) {
         // Appended, not "f" + ...: g++ 12 at -O3 warns falsely on that.
         for (int i = 0; i < 12; ++i)
           l.features.push_back(std::string("f").append(std::to_string(i)));
       },
       false, Code::FeatureUnsupported},
      {"required not offered", [](Limits& l) { l.required_features.push_back("routed"); }, false,
       Code::FeatureUnsupported},
      {"max_payload 4095", [](Limits& l) { l.max_payload = 4095; }, false, Code::ProtocolError},
      {"max_tcp_data above payload",
       [](Limits& l) {
         l.max_payload = 8192;
         l.max_tcp_data = 16384;
         // Lowered together with max_payload, so that 16384 bytes of TCP data against a payload of
         // 8192 is what stands out.
         l.max_datagram = 8192;
       },
       false, Code::ProtocolError},
      {"max_flows 0", [](Limits& l) { l.max_flows = 0; }, false, Code::ProtocolError},
      {"max_flows 4097", [](Limits& l) { l.max_flows = 4097; }, false, Code::ProtocolError},
      {"connection window small", [](Limits& l) { l.connection_window = 65535; }, false,
       Code::ProtocolError},
      {"stream window above connection", [](Limits& l) { l.connection_window = 4194303; }, false,
       Code::ProtocolError},
      {"max stream window below stream", [](Limits& l) { l.max_stream_window = 4194303; }, false,
       Code::ProtocolError},
      {"datagram 1199 without udp",
       [](Limits& l) {
         // Without udp the lower bound for datagrams does not apply, so 1199 passes here and fails
         // in the next case, where udp is offered.
         l.features = {"tcp"};
         l.required_features = {"tcp"};
         l.max_datagram = 1199;
       },
       false, std::nullopt},
      {"datagram 1199 with udp", [](Limits& l) { l.max_datagram = 1199; }, false,
       Code::ProtocolError},
      {"datagram 65507 in smallest window",
       [](Limits& l) {
         l.stream_window = 65536;
         l.max_stream_window = 65536;
       },
       false, std::nullopt},
      {"datagram 65508", [](Limits& l) { l.max_datagram = 65508; }, false, Code::ProtocolError},
      {"datagram above window",
       [](Limits& l) {
         l.stream_window = 65536;
         l.max_stream_window = 65536;
         l.max_payload = 65535;
         l.max_datagram = 65521;
       },
       false, Code::ProtocolError},
      {"settings without session id", [](Limits& l) { l.required_features.clear(); }, true,
       Code::ProtocolError},
      {"settings with required features",
       [](Limits& l) { l.session_id = "0123456789abcdef0123456789abcdef"; }, true,
       Code::ProtocolError},
      {"settings idle ping 9999",
       [](Limits& l) {
         // The first two edits make the Settings valid, which leaves 9999 as the only reason to
         // refuse.
         l.required_features.clear();
         l.session_id = "0123456789abcdef0123456789abcdef";
         l.idle_ping_ms = 9999;
       },
       true, Code::ProtocolError},
      {"settings udp idle 300001",
       [](Limits& l) {
         l.required_features.clear();
         l.session_id = "0123456789abcdef0123456789abcdef";
         l.udp_idle_ms = 300001;
       },
       true, Code::ProtocolError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limits l = defaultLimits();
    c.change(l);
    EXPECT_EQ(codeOf(l.Validate(c.settings)), c.want);
    if (!c.want) {
      // An empty code could also come from an error without a code, so success is checked a second
      // time on the error.
      EXPECT_FALSE(l.Validate(c.settings));
    }
  }
}

TEST(LimitsTest, SelectionMustNarrowTheProposal) {
  const Limits proposal = defaultLimits();
  EXPECT_FALSE(validateSelected(proposal, selection()));

  struct Case {
    const char* name;
    void (*change)(Limits&);
    Code want;
  };
  // Besides the wrong revision and the invalid selection, these changes are judged against the
  // proposal: 1025 flows would be valid alone but exceed the 1024 proposed, and 8388609 is one
  // byte over the proposed window.
  const Case cases[] = {
      // The revision is checked before anything else, even an invalid selection.
      {"routing revision",
       [](Limits& l) {
         // The proposal has revision 0, so 4 does not match it. The protocol is spoiled as well,
         // and PolicyDenied proves which check ran first.
         l.routing_revision = 4;
         l.protocol = std::string(1, 'x');  // a literal here trips g++ 12 -O3's -Wrestrict
       },
       Code::PolicyDenied},
      {"invalid selection", [](Limits& l) { l.session_id.clear(); }, Code::ProtocolError},
      {"feature not offered", [](Limits& l) { l.features.push_back("carrier-resume-v1"); },
       Code::FeatureUnsupported},
      {"required feature dropped",
       [](Limits& l) {
         // Drops ipv6, which the proposal lists as required.
         l.features = {"tcp", "udp"};
       },
       Code::FeatureUnsupported},
      {"more flows", [](Limits& l) { l.max_flows = 1025; }, Code::ProtocolError},
      {"larger window", [](Limits& l) { l.connection_window = 8388609; }, Code::ProtocolError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limits selected = selection();
    c.change(selected);
    EXPECT_EQ(codeOf(validateSelected(proposal, selected)), c.want);
  }
  Limits narrower = selection();
  // Fewer flows and fewer features are fine as long as tcp, udp and ipv6, the required ones,
  // remain.
  narrower.max_flows = 10;
  narrower.features = {"tcp", "udp", "ipv6"};
  EXPECT_FALSE(validateSelected(proposal, narrower));
}

}  // namespace
}  // namespace orvix::protocol
