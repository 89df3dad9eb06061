// The rule book of a service's port plan: which ports a slot may move to,
// what a move collides with, and how the other side of a collision moves.

#include <algorithm>
#include <array>
#include <stdexcept>

#include "app/models/protocol_ports.h"

namespace tolvan::models {

namespace {

constexpr std::int64_t kLowestPort = 1;
constexpr std::int64_t kHighestPort = 65535;
constexpr std::int64_t kReservedSsh = 22;  // refused for slots that carry TCP
constexpr std::int64_t kDnsPort = 53;
constexpr std::int64_t kPrivilegedBound = 1024;
constexpr std::array<std::int64_t, 7> kAllowedPrivileged{80, 123, 443, 444, 853, 993, 995};

constexpr std::array<const char*, 11> kDisplayNames{
    "Tolvan ORVIX", "Tolvan",  "VLESS", "VLESS 2.0", "Hysteria 2", "WireGuard",
    "OpenVPN",      "Shadowsocks", "VMess", "Lightway",  "IKEv2"};

// Ports the server's own services hold outside the plan, searched in order.
struct HiddenService {
  const char* name;
  std::int64_t port;
  bool tcp;
  bool udp;
};
constexpr std::array<HiddenService, 8> kHiddenServices{{{"v2ray", 10001, true, false},
                                                        {"socks5", 1080, true, false},
                                                        {"openconnect", 444, true, true},
                                                        {"pptp", 1723, true, false},
                                                        {"softether", 1195, false, true},
                                                        {"wstunnel", 9443, true, false},
                                                        {"outline", 8081, true, false},
                                                        {"outline", 8082, true, true}}};

const HiddenService* hiddenServiceOf(const PortSlot& slot) {
  for (const HiddenService& h : kHiddenServices) {
    const bool shares =
        (h.tcp && slot.carries(PortProto::tcp)) || (h.udp && slot.carries(PortProto::udp));
    if (shares && slot.port <= h.port && h.port <= slot.end) return &h;
  }
  return nullptr;
}

std::vector<std::int64_t> suggestionCandidates(const PortSlot& slot) {
  std::vector<std::int64_t> out =
      slot.carries(PortProto::udp)
          ? std::vector<std::int64_t>{443, 3478, 5349, 8443, 4433, 10443, 20000}
          : std::vector<std::int64_t>{443, 8443, 2053, 2083, 2087, 2096, 8080, 8880};
  for (std::int64_t c = 20000; c < 65000; c += 7) out.push_back(c);
  return out;
}

// A slot being added starts as one TCP port at 0.
PortSlot startingSlot() {
  PortSlot slot;
  slot.protos = {PortProto::tcp};
  return slot;
}

}  // namespace

bool PortSlot::carries(PortProto proto) const {
  return std::find(protos.begin(), protos.end(), proto) != protos.end();
}

PortSlot PortSlot::moveTo(std::int64_t p) const {
  PortSlot moved = *this;
  moved.end = end + (p - port);
  moved.port = p;
  return moved;
}

bool PortSlot::overlaps(const PortSlot& other) const {
  const bool shares = std::any_of(protos.begin(), protos.end(),
                                  [&](PortProto p) { return other.carries(p); });
  return shares && other.port <= end && port <= other.end;
}

std::string PortSlot::portLabel() const {
  if (end <= port) return std::to_string(port);
  return std::to_string(port) + "\u2013" + std::to_string(end);
}

std::string PortSlot::protoLabel() const {
  std::string out;
  if (carries(PortProto::udp)) out = "UDP";
  if (carries(PortProto::tcp)) out += out.empty() ? "TCP" : " + TCP";
  return out;
}

std::string protocolKindDisplayName(ProtocolKind kind) {
  return kDisplayNames[static_cast<size_t>(kind)];
}

std::string notOfferedServiceName(ProtocolKind kind) {
  return kind == ProtocolKind::lightway ? "Lightway" : protocolKindKey(kind);
}

bool PortPlan::has(ProtocolKind kind) const {
  return std::any_of(protocols.begin(), protocols.end(),
                     [kind](const ProtocolPorts& p) { return p.kind == kind; });
}

const ProtocolPorts& PortPlan::of(ProtocolKind kind) const {
  for (const ProtocolPorts& p : protocols) {
    if (p.kind == kind) return p;
  }
  throw std::out_of_range("the port plan has no entry for " + protocolKindKey(kind));
}

PortPlan PortPlan::replace(const ProtocolPorts& entry) const {
  PortPlan copy = *this;
  for (ProtocolPorts& p : copy.protocols) {
    if (p.kind == entry.kind) p = entry;
  }
  return copy;
}

PortPlan PortPlan::resetAll() const {
  PortPlan copy = *this;
  for (ProtocolPorts& p : copy.protocols) p.slots = p.defaults;
  return copy;
}

std::vector<PortChange> PortPlan::diff(const PortPlan& base) const {
  std::vector<PortChange> changes;
  for (const ProtocolPorts& entry : protocols) {
    const std::vector<PortSlot>* baseSlots = nullptr;
    for (const ProtocolPorts& b : base.protocols) {
      if (b.kind == entry.kind) {
        baseSlots = &b.slots;
        break;
      }
    }
    const size_t baseCount = baseSlots ? baseSlots->size() : 0;
    for (size_t k = 0; k < entry.slots.size(); ++k) {
      if (k < baseCount && (*baseSlots)[k] == entry.slots[k]) continue;
      changes.push_back({entry.kind, k < baseCount ? std::optional((*baseSlots)[k]) : std::nullopt,
                         entry.slots[k]});
    }
    for (size_t k = entry.slots.size(); k < baseCount; ++k)
      changes.push_back({entry.kind, (*baseSlots)[k], std::nullopt});
  }
  return changes;
}

PortSlot PortPlan::currentSlot_(ProtocolKind kind, size_t index) const {
  const ProtocolPorts& entry = of(kind);
  return index < entry.slots.size() ? entry.slots[index] : startingSlot();
}

PortPlan PortPlan::moved_(ProtocolKind kind, size_t index, std::int64_t port) const {
  return replace(of(kind).withSlot(index, currentSlot_(kind, index).moveTo(port)));
}

PortCheck PortPlan::check(ProtocolKind kind, size_t index, std::int64_t port) const {
  const PortSlot current = currentSlot_(kind, index);
  const PortSlot moved = current.moveTo(port);
  if (port == current.port) return PortUnchanged{};
  if (port < kLowestPort || moved.end > kHighestPort) return PortRefused{PortRefusal::outOfRange, std::nullopt};

  const HiddenService* hidden = hiddenServiceOf(moved);
  for (std::int64_t p = moved.port; p <= moved.end; ++p) {
    if (p == kReservedSsh && moved.carries(PortProto::tcp)) return PortRefused{PortRefusal::ssh, std::nullopt};
    if (p == kDnsPort) return PortRefused{PortRefusal::dns, std::nullopt};
    if (hidden) return PortRefused{PortRefusal::system, std::string(hidden->name)};
    if (p < kPrivilegedBound &&
        std::find(kAllowedPrivileged.begin(), kAllowedPrivileged.end(), p) ==
            kAllowedPrivileged.end())
      return PortRefused{PortRefusal::system, std::nullopt};
  }

  if (moved.carries(PortProto::udp)) {
    for (const ProtocolPorts& entry : protocols) {
      if (entry.kind == kind) continue;
      for (std::int64_t d : entry.fallback) {
        if (moved.port <= d && d <= moved.end) return PortConflict{true, entry.kind, 0, std::nullopt, std::nullopt};
      }
    }
  }

  for (const ProtocolPorts& entry : protocols) {
    for (size_t j = 0; j < entry.slots.size(); ++j) {
      if (entry.kind == kind && j == index) continue;
      const PortSlot& other = entry.slots[j];
      if (!other.overlaps(moved)) continue;
      if (!entry.offered) return PortRefused{PortRefusal::system, notOfferedServiceName(entry.kind)};
      std::optional<std::int64_t> swapPort;
      const bool otherFitsOldTransports =
          std::all_of(other.protos.begin(), other.protos.end(),
                      [&](PortProto p) { return current.carries(p); });
      // The other slot at the old port must also keep clear of the edited
      // slot's new range, or the swap builds a plan the server refuses.
      if (current.port >= kLowestPort && !other.fixed && otherFitsOldTransports &&
          freeFor_(other.moveTo(current.port), {{kind, index}, {entry.kind, j}}, moved))
        swapPort = current.port;
      const std::optional<std::int64_t> suggestion =
          other.fixed ? std::nullopt : suggest(entry.kind, j, moved);
      return PortConflict{false, entry.kind, j, swapPort, suggestion};
    }
  }
  return PortFree{};
}

bool PortPlan::freeFor_(const PortSlot& slot, const std::vector<SlotRef>& ignore,
                        const std::optional<PortSlot>& plus) const {
  if (hiddenServiceOf(slot)) return false;
  const std::optional<ProtocolKind> own =
      ignore.empty() ? std::nullopt : std::optional(ignore.front().first);
  for (const ProtocolPorts& entry : protocols) {
    if (entry.kind != own && slot.carries(PortProto::udp)) {
      for (std::int64_t d : entry.fallback) {
        if (slot.port <= d && d <= slot.end) return false;
      }
    }
    for (size_t j = 0; j < entry.slots.size(); ++j) {
      if (std::find(ignore.begin(), ignore.end(), SlotRef{entry.kind, j}) != ignore.end())
        continue;
      if (entry.slots[j].overlaps(slot)) return false;
    }
  }
  return !(plus && plus->overlaps(slot));
}

std::optional<std::int64_t> PortPlan::suggest(ProtocolKind kind, size_t index,
                                              const std::optional<PortSlot>& plus) const {
  const PortSlot& slot = of(kind).slots.at(index);
  for (std::int64_t c : suggestionCandidates(slot)) {
    if (c == slot.port) continue;
    const PortSlot moved = slot.moveTo(c);
    if (moved.end > kHighestPort) continue;
    if (freeFor_(moved, {{kind, index}}, plus)) return c;
  }
  return std::nullopt;
}

PortCheck PortPlan::checkManual(ProtocolKind kind, size_t index, std::int64_t port,
                                const PortConflict& conflict, std::int64_t manualPort) const {
  return moved_(kind, index, port).check(conflict.other, conflict.index, manualPort);
}

PortPlan PortPlan::apply(ProtocolKind kind, size_t index, std::int64_t port,
                         std::optional<ConflictFix> fix,
                         std::optional<std::int64_t> manualPort) const {
  const PortCheck result = check(kind, index, port);
  PortPlan moved = moved_(kind, index, port);
  const auto* conflict = std::get_if<PortConflict>(&result);
  if (!conflict || !fix) return moved;
  const std::optional<std::int64_t> target = *fix == ConflictFix::swap        ? conflict->swapPort
                                             : *fix == ConflictFix::moveOther ? conflict->suggestion
                                                                              : manualPort;
  if (!target) return moved;
  const ProtocolPorts& other = moved.of(conflict->other);
  const PortSlot otherSlot =
      conflict->index < other.slots.size() ? other.slots[conflict->index] : startingSlot();
  return moved.replace(other.withSlot(conflict->index, otherSlot.moveTo(*target)));
}

}  // namespace tolvan::models
