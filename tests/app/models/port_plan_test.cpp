// The port plan's rule book: which moves are refused, free or in conflict,
// what a conflict offers, and how a fix moves both slots.

#include <gtest/gtest.h>

#include "app/models/protocol_ports.h"

namespace tolvan::models {
namespace {

constexpr auto TCP = PortProto::tcp;
constexpr auto UDP = PortProto::udp;

PortSlot slot(std::int64_t port, std::vector<PortProto> protos, std::int64_t end = 0,
              bool fixed = false) {
  return PortSlot{port, end ? end : port, std::move(protos), fixed};
}

ProtocolPorts entry(ProtocolKind kind, std::vector<PortSlot> slots, bool offered = true,
                    std::vector<std::int64_t> fallback = {}) {
  ProtocolPorts p;
  p.kind = kind;
  p.defaults = slots;
  p.slots = std::move(slots);
  p.offered = offered;
  p.fallback = std::move(fallback);
  return p;
}

// One service with a slot of every shape the rules tell apart.
PortPlan fixture() {
  using K = ProtocolKind;
  return PortPlan{{
      entry(K::orvix, {slot(443, {TCP})}),
      entry(K::tolvan, {slot(51820, {UDP})}, true, {40000}),
      entry(K::vless, {slot(8443, {TCP})}),
      entry(K::vlessXhttp, {slot(2050, {TCP}, 2060)}),
      entry(K::hysteria, {slot(5001, {UDP}, 5005)}),
      entry(K::wireguard, {slot(5000, {UDP})}),
      entry(K::openvpn, {slot(1194, {UDP}), slot(1443, {TCP})}),
      entry(K::shadowsocks, {slot(8388, {TCP, UDP}), slot(22, {TCP}), slot(53, {UDP})}),
      entry(K::vmess, {slot(9000, {TCP}, 0, true), slot(20000, {TCP}, 20010)}),
      entry(K::lightway, {slot(7000, {UDP})}, false),
      entry(K::ikev2, {slot(500, {UDP}, 0, true), slot(4500, {UDP}, 0, true)}, false),
  }};
}

std::string describe(const PortCheck& c) {
  struct {
    std::string operator()(const PortUnchanged&) const { return "unchanged"; }
    std::string operator()(const PortFree&) const { return "free"; }
    std::string operator()(const PortConflict& x) const {
      return std::string(x.fallback ? "fallback " : "conflict ") + protocolKindKey(x.other) + ":" +
             std::to_string(x.index) + " swap " +
             (x.swapPort ? std::to_string(*x.swapPort) : "-") + " suggest " +
             (x.suggestion ? std::to_string(*x.suggestion) : "-");
    }
    std::string operator()(const PortRefused& x) const {
      static const char* reasons[] = {"outOfRange", "ssh", "dns", "system"};
      return std::string("refused ") + reasons[static_cast<int>(x.reason)] +
             (x.service ? " " + *x.service : "");
    }
  } v;
  return std::visit(v, c);
}

TEST(PortPlan, ChecksMovesByTheRuleBook) {
  using K = ProtocolKind;
  struct Case {
    const char* what;
    K kind;
    size_t index;
    std::int64_t port;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"own port first, even 22", K::shadowsocks, 1, 22, "unchanged"},
      {"own port first, even 53", K::shadowsocks, 2, 53, "unchanged"},
      {"port 0", K::vless, 0, 0, "refused outOfRange"},
      {"negative port", K::vless, 0, -5, "refused outOfRange"},
      {"range ending past 65535", K::vmess, 1, 65530, "refused outOfRange"},
      {"range ending at 65535", K::vmess, 1, 65525, "free"},
      {"22 with TCP", K::vless, 0, 22, "refused ssh"},
      {"22 with TCP and UDP", K::shadowsocks, 0, 22, "refused ssh"},
      {"22 with UDP only is privileged", K::wireguard, 0, 22, "refused system"},
      {"53 with UDP", K::wireguard, 0, 53, "refused dns"},
      {"53 with TCP", K::vless, 0, 53, "refused dns"},
      {"a range from 22 stops at its first port", K::vmess, 1, 22, "refused ssh"},
      {"a lower range stops before 53", K::vmess, 1, 50, "refused system"},
      {"80 allowed", K::wireguard, 0, 80, "free"},
      {"123 allowed", K::wireguard, 0, 123, "free"},
      {"443 allowed", K::wireguard, 0, 443, "free"},
      {"853 allowed", K::wireguard, 0, 853, "free"},
      {"993 allowed", K::wireguard, 0, 993, "free"},
      {"995 allowed", K::wireguard, 0, 995, "free"},
      {"another privileged port", K::wireguard, 0, 1000, "refused system"},
      {"444 TCP is openconnect's", K::vless, 0, 444, "refused system openconnect"},
      {"444 UDP is openconnect's too", K::wireguard, 0, 444, "refused system openconnect"},
      {"1075-1085 TCP covers socks5", K::vmess, 1, 1075, "refused system socks5"},
      {"UDP fallback of another protocol", K::wireguard, 0, 40000,
       "fallback tolvan:0 swap - suggest -"},
      {"TCP-only slot ignores fallback ports", K::vless, 0, 40000, "free"},
      {"own fallback port never conflicts", K::tolvan, 0, 40000, "free"},
      {"a not-offered Lightway slot", K::wireguard, 0, 7000, "refused system Lightway"},
      {"a not-offered slot by wire name", K::wireguard, 0, 4500, "refused system ikev2"},
      {"a fixed other slot gets no swap or suggestion", K::vless, 0, 9000,
       "conflict vmess:0 swap - suggest -"},
      // The suggestion skips 443 (orvix), 8443 (vless where it was) and 2053.
      {"swap and a suggestion clear of the old port", K::vless, 0, 1443,
       "conflict openvpn:1 swap 8443 suggest 2083"},
      // 2053-2063 would cover vless at its new port 2055.
      {"a suggestion clear of the new port", K::vless, 0, 2055,
       "conflict vlessXhttp:0 swap 8443 suggest 2083"},
      // The swap would leave hysteria on 5000-5004, over wireguard's new 5001.
      // 443-447 would cover openconnect's 444.
      {"no swap over the moved slot", K::wireguard, 0, 5001,
       "conflict hysteria:0 swap - suggest 3478"},
      {"a new slot starts as TCP at 0 and offers no swap", K::orvix, 1, 8443,
       "conflict vless:0 swap - suggest 2083"},
      {"a new slot at 0 is its own port", K::orvix, 1, 0, "unchanged"},
  };
  const PortPlan plan = fixture();
  for (const Case& c : cases) EXPECT_EQ(describe(plan.check(c.kind, c.index, c.port)), c.expected) << c.what;

  // The socks5 range carrying only UDP passes that rule.
  const PortPlan udpRange =
      plan.replace(entry(K::vmess, {slot(9000, {TCP}, 0, true), slot(20000, {UDP}, 20010)}));
  EXPECT_EQ(describe(udpRange.check(K::vmess, 1, 1075)), "free");
}

TEST(PortPlan, SuggestsNothingWhenEveryCandidateIsTaken) {
  const PortPlan plan{{entry(ProtocolKind::vless, {slot(2000, {TCP})}),
                       entry(ProtocolKind::wireguard, {slot(1, {TCP}, 65535)})}};
  EXPECT_EQ(plan.suggest(ProtocolKind::vless, 0), std::nullopt);
  EXPECT_EQ(fixture().suggest(ProtocolKind::vless, 0), 2083);
}

TEST(PortPlan, ApplyMovesBothSlotsForEachFix) {
  using K = ProtocolKind;
  const PortPlan plan = fixture();
  const auto ports = [](const PortPlan& p, K kind) {
    std::vector<std::int64_t> out;
    for (const PortSlot& s : p.of(kind).slots) out.push_back(s.port);
    return out;
  };
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(ports(plan.apply(K::vless, 0, 1443, ConflictFix::swap), K::openvpn), (V{1194, 8443}));
  EXPECT_EQ(ports(plan.apply(K::vless, 0, 1443, ConflictFix::moveOther), K::openvpn),
            (V{1194, 2083}));
  const PortPlan manual = plan.apply(K::vless, 0, 1443, ConflictFix::manual, 30000);
  EXPECT_EQ(ports(manual, K::openvpn), (V{1194, 30000}));
  EXPECT_EQ(ports(manual, K::vless), V{1443});
  // Without a fix, or a fix without a port, only the edited slot moves.
  EXPECT_EQ(ports(plan.apply(K::vless, 0, 1443), K::openvpn), (V{1194, 1443}));
  EXPECT_EQ(ports(plan.apply(K::vless, 0, 9000, ConflictFix::swap), K::vmess), (V{9000, 20000}));
  // A fallback conflict moves the other protocol's first slot by hand.
  EXPECT_EQ(ports(plan.apply(K::wireguard, 0, 40000, ConflictFix::manual, 41000), K::tolvan),
            V{41000});
  // A refused move is applied all the same; an added slot is appended.
  EXPECT_EQ(ports(plan.apply(K::vless, 0, 22), K::vless), V{22});
  const PortPlan added = plan.apply(K::orvix, 1, 30000);
  EXPECT_EQ(ports(added, K::orvix), (V{443, 30000}));
  EXPECT_EQ(added.of(K::orvix).slots[1].protos, std::vector<PortProto>{TCP});
  EXPECT_EQ(plan.of(K::vless).slots[0].port, 8443) << "the plan itself is untouched";
}

TEST(PortPlan, ManualPortIsCheckedWithTheEditedSlotMoved) {
  using K = ProtocolKind;
  const PortPlan plan = fixture();
  const auto conflict = std::get<PortConflict>(plan.check(K::vless, 0, 1443));
  EXPECT_EQ(describe(plan.checkManual(K::vless, 0, 1443, conflict, 30000)), "free");
  EXPECT_EQ(describe(plan.checkManual(K::vless, 0, 1443, conflict, 1443)), "unchanged");
  EXPECT_EQ(describe(plan.checkManual(K::vless, 0, 1443, conflict, 8443)), "free");
  EXPECT_EQ(describe(plan.checkManual(K::vless, 0, 1443, conflict, 53)), "refused dns");
  // The manual port meets the other protocol's slot: a conflict, now with vless at 1443.
  const auto back = std::get<PortConflict>(plan.check(K::openvpn, 1, 8443));
  EXPECT_EQ(back.other, K::vless);
}

TEST(PortPlan, DiffIgnoresFixedAndReportsAddedAndRemovedSlots) {
  using K = ProtocolKind;
  const PortPlan server = fixture();
  PortSlot unfixed = server.of(K::vmess).slots[0];
  unfixed.fixed = false;
  EXPECT_TRUE(server.replace(server.of(K::vmess).withSlot(0, unfixed)).diff(server).empty());

  const PortPlan edited = server.apply(K::vless, 0, 1443, ConflictFix::swap).apply(K::orvix, 1, 30000);
  const std::vector<PortChange> changes = edited.diff(server);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0], (PortChange{K::orvix, std::nullopt, slot(30000, {TCP})}));
  EXPECT_EQ(changes[1], (PortChange{K::vless, slot(8443, {TCP}), slot(1443, {TCP})}));
  EXPECT_EQ(changes[2], (PortChange{K::openvpn, slot(1443, {TCP}), slot(8443, {TCP})}));

  const std::vector<PortChange> removed = server.diff(edited);
  EXPECT_EQ(removed[0], (PortChange{K::orvix, slot(30000, {TCP}), std::nullopt}));
  // A transport change is a change; entries only in the base give nothing.
  EXPECT_EQ(server.replace(entry(K::vless, {slot(8443, {UDP})})).diff(server).size(), 1u);
  EXPECT_TRUE(PortPlan{}.diff(server).empty());
  EXPECT_TRUE(edited.resetAll().diff(server).empty());
}

TEST(PortPlan, SlotLabelsAndNames) {
  EXPECT_EQ(slot(20000, {TCP}, 20010).portLabel(), "20000\u201320010");
  EXPECT_EQ(slot(443, {TCP}).portLabel(), "443");
  EXPECT_EQ(slot(443, {TCP, UDP}).protoLabel(), "UDP + TCP");
  EXPECT_EQ(slot(443, {TCP}).protoLabel(), "TCP");
  EXPECT_EQ(slot(2050, {TCP}, 2060).moveTo(3000), slot(3000, {TCP}, 3010));
  EXPECT_NE(std::hash<PortSlot>{}(slot(1, {TCP})), std::hash<PortSlot>{}(slot(1, {TCP, UDP})));
  EXPECT_EQ(std::hash<PortSlot>{}(slot(1, {TCP})), std::hash<PortSlot>{}(slot(1, {UDP})));
  EXPECT_NE(slot(1, {TCP}), slot(1, {UDP}));
  EXPECT_EQ(protocolKindDisplayName(ProtocolKind::orvix), "Tolvan ORVIX");
  EXPECT_EQ(protocolKindDisplayName(ProtocolKind::ikev2), "IKEv2");
  EXPECT_EQ(notOfferedServiceName(ProtocolKind::vmess), "vmess");
}

}  // namespace
}  // namespace tolvan::models
