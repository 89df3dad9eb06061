// The protocol ports model: reading the server's state, building a change and
// naming a refusal.

#include <gtest/gtest.h>

#include "app/models/protocol_ports.h"

namespace tolvan::models {
namespace {

ProtocolPorts ports(const char* json) {
  return *protocolPortsFromJson(Json::parse(json));
}

TEST(ProtocolPorts, ReadsSlots) {
  const ProtocolPorts orvix =
      ports(R"({"protocol": "orvix", "slots": [{"port": 443, "protos": "tcp+udp"}]})");
  ASSERT_EQ(orvix.slots.size(), 1u);
  EXPECT_EQ(orvix.slots[0].port, 443);
  EXPECT_EQ(orvix.slots[0].end, 443);
  EXPECT_EQ(orvix.slots[0].protos, (std::vector<PortProto>{PortProto::tcp, PortProto::udp}));
  EXPECT_FALSE(orvix.slots[0].fixed);
  EXPECT_EQ(orvix.defaults, orvix.slots);
  EXPECT_FALSE(orvix.isCustom());
  EXPECT_TRUE(orvix.primary);
  EXPECT_TRUE(orvix.offered);

  const ProtocolPorts mixed =
      ports(R"({"protocol": "wireguard", "offered": false, "fallback": [53, 80.9, "8443", "x"],
    "slots": [{"port": 200, "end": 100, "protos": ["UDP", "udp"], "fixed": true},
              {"port": "8443", "protos": "icmp"}, {"port": 80.9, "protos": "tcp, udp"}],
    "defaults": [{"port": 200, "protos": "udp"}, {"port": 81, "protos": "tcp", "fixed": false},
                 {"port": 82, "protos": "tcp", "fixed": true}]})");
  ASSERT_EQ(mixed.slots.size(), 2u);
  EXPECT_EQ(mixed.slots[0].end, 200);
  EXPECT_EQ(mixed.slots[0].protos, std::vector<PortProto>{PortProto::udp});
  EXPECT_EQ(mixed.slots[1].port, 80);
  EXPECT_EQ(mixed.fallback, (std::vector<std::int64_t>{53, 80, 8443}));
  // Defaults take the fixed flag of the current slot at their index, else their own.
  EXPECT_TRUE(mixed.defaults[0].fixed);
  EXPECT_FALSE(mixed.defaults[1].fixed);
  EXPECT_TRUE(mixed.defaults[2].fixed);
  EXPECT_FALSE(mixed.offered);
  EXPECT_FALSE(mixed.primary);
  EXPECT_FALSE(mixed.locked());
  EXPECT_TRUE(mixed.isCustom());

  EXPECT_FALSE(protocolPortsFromJson(
      Json::parse(R"({"protocol": "pptp", "slots": [{"port": 1, "protos": "tcp"}]})")));
  EXPECT_FALSE(protocolPortsFromJson(Json::parse(R"({"protocol": "vless", "slots": []})")));
  EXPECT_FALSE(protocolPortsFromJson(
      Json::parse(R"({"protocol": "Vless", "slots": [{"port": 1, "protos": "tcp"}]})")));
}

TEST(ProtocolPorts, StateIsSortedByKind) {
  const auto state = ProtocolPortsState::fromJson(Json::parse(R"({
    "protocols": [{"protocol": "vless", "slots": [{"port": 443, "protos": "tcp"}]}, 7,
                  {"protocol": "bogus", "slots": [{"port": 1, "protos": "tcp"}]},
                  {"protocol": "orvix", "slots": [{"port": 22, "protos": "tcp", "fixed": true}]}],
    "orvix_extra_supported": true, "applying": "yes", "active": false})"));
  ASSERT_EQ(state.plan.protocols.size(), 2u);
  EXPECT_EQ(state.plan.protocols[0].kind, ProtocolKind::orvix);
  EXPECT_TRUE(state.plan.protocols[0].locked());
  EXPECT_EQ(state.plan.protocols[1].kind, ProtocolKind::vless);
  EXPECT_TRUE(state.orvixExtraSupported);
  EXPECT_FALSE(state.applying);
  EXPECT_EQ(state.active, false);
  EXPECT_EQ(ProtocolPortsState::fromJson(Json::object()).active, std::nullopt);
}

TEST(ProtocolPorts, ChangeBody) {
  const ProtocolPorts server =
      ports(R"({"protocol": "vless", "defaults": [{"port": 443, "protos": "tcp"}],
               "slots": [{"port": 443, "protos": "tcp"}, {"port": 8443, "protos": "tcp"}, {"port": 9443, "protos": "tcp"}]})");
  PortSlot moved = server.slots[0];
  moved.protos = {PortProto::udp};
  const ProtocolPorts edited = server.withSlot(1, server.slots[1]).withSlot(0, moved);
  ASSERT_TRUE(edited.isCustom());
  PortPlan editedPlan{{edited}};
  editedPlan.protocols[0].slots.resize(2);
  // Slot 0 kept its port (only its transport changed): not sent. Slot 2 is gone: 0.
  EXPECT_EQ(protocolPortsBody(editedPlan, PortPlan{{server}}),
            (std::map<std::string, std::int64_t>{{"vless:1", 8443}, {"vless:2", 0}}));
  const ProtocolPorts one = server.withoutExtraSlot();
  EXPECT_EQ(protocolPortsBody(PortPlan{{one}}, PortPlan{{server}}),
            (std::map<std::string, std::int64_t>{{"vless:1", 0}, {"vless:2", 0}}));
  ProtocolPorts notOffered = server;
  notOffered.offered = false;
  EXPECT_TRUE(protocolPortsBody(PortPlan{{notOffered}}, PortPlan{{server}}).empty());
  EXPECT_EQ(server.withSlot(9, moved).slots.size(), 4u);
}

TEST(ProtocolPorts, Refusals) {
  const auto conflict = ProtocolPortsRejection::fromBody(
      Json::parse(
          R"({"error_code": "port_conflict", "details": {"key": "vless:1", "other": "orvix:0", "fallback": true}})"),
      409);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->kind(), ProtocolKind::vless);
  EXPECT_EQ(conflict->otherKind(), ProtocolKind::orvix);
  EXPECT_EQ(protocolPortsErrorKey(conflict->errorCode, conflict), "ports_err_fallback");
  const auto busy = ProtocolPortsRejection::fromBody(Json::parse("[1]"), 409);
  EXPECT_EQ(busy->errorCode, "operation_running");
  EXPECT_EQ(protocolPortsErrorKey(busy->errorCode, busy), "ports_err_operation_running");
  EXPECT_EQ(ProtocolPortsRejection::fromBody(Json::object(), 503)->errorCode,
            "protocol_ports_unavailable");
  EXPECT_FALSE(ProtocolPortsRejection::fromBody(Json::object(), 500));
  const auto reserved = ProtocolPortsRejection::fromBody(
      Json::parse(R"({"error_code": "port_reserved", "details": {"service": "s2"}})"), 422);

  const std::tuple<std::optional<std::string>, std::optional<ProtocolPortsRejection>,
                   std::optional<std::string>>
      keys[] = {
          {"port_conflict", std::nullopt, "ports_err_conflict"},
          {"port_reserved", reserved, "ports_err_reserved_service"},
          {"port_reserved", std::nullopt, "ports_err_reserved"},
          {"port_range", std::nullopt, "ports_err_range"},
          {"port_fixed", std::nullopt, "ports_err_fixed"},
          {"invalid_port_key", std::nullopt, "ports_err_invalid_key"},
          {"protocol_ports_unavailable", std::nullopt, "ports_unavailable"},
          {"teapot", std::nullopt, std::nullopt},
          {std::nullopt, std::nullopt, std::nullopt},
      };
  for (const auto& [code, rejection, key] : keys) {
    EXPECT_EQ(protocolPortsErrorKey(code, rejection), key) << code.value_or("(none)");
  }
}

}  // namespace
}  // namespace tolvan::models
