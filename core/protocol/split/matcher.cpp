/*
 * Turns a plan's rules into two lookup tables, one for IP prefixes and one for domains, and picks
 * a destination from them. NewMatcher checks each network and domain and stores it with its rule's
 * position in the plan. DestinationFor looks up host and IP separately through index, and the
 * lower position wins, so the order of the rules decides, not how specific they are.
 */
#include "core/protocol/split/matcher.h"

#include <algorithm>

namespace orvix::protocol::split {
namespace {

bool labelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

Prefix Prefix::Of(const IPAddr& addr, int bits) {
  Prefix p;
  p.v6 = addr.is6();
  p.bits = static_cast<uint8_t>(bits);
  const auto bytes = addr.bytes();
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    p.address[i] = static_cast<uint8_t>(bytes[i] & (0xFF00 >> keep));
  }
  return p;
}

size_t PrefixHash::operator()(const Prefix& p) const {
  uint64_t h = 1469598103934665603ull ^ (p.v6 ? 0x9E37u : 0u) ^ (uint64_t{p.bits} << 8);
  for (uint8_t b : p.address) h = (h ^ b) * 1099511628211ull;
  return static_cast<size_t>(h);
}

Result<Prefix> ParsePrefix(std::string_view text) {
  auto fail = [&](const char* why) {
    return Error::New("invalid IP prefix \"" + std::string(text) + "\": " + why);
  };
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto addr = IPAddr::Parse(text.substr(0, slash));
  if (!addr) return fail("bad address");
  if (!addr->zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  const std::string_view bitsText = text.substr(slash + 1);
  // Three digits at most keep the sum below small; "0" passes, "08" does not.
  if (bitsText.empty() || bitsText.size() > 3 || (bitsText.size() > 1 && bitsText[0] == '0')) {
    return fail("bad bits after slash");
  }
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return fail("bad bits after slash");
    bits = bits * 10 + (c - '0');
  }
  if (bits > addr->bitLen()) return fail("prefix length out of range");
  return Prefix::Of(*addr, bits);
}

// Accepts lower case only, because index lowers the host before its lookup. A trailing dot leaves
// an empty label and fails, as does a single label such as "com".
bool validRuleDomain(std::string_view domain) {
  size_t labels = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = domain.find('.', start);
    const std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), labelChar)) {
      return false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

Result<Matcher> NewMatcher(Plan plan) {
  Matcher m;
  for (size_t position = 0; position < plan.rules.size(); ++position) {
    const Route& rule = plan.rules[position];
    for (const auto& network : rule.networks) {
      auto prefix = ParsePrefix(network);
      if (!prefix) return prefix.error();
      m.prefixes_.emplace(prefix.value(), position);  // the first rule keeps it
    }
    for (const auto& domain : rule.domains) {
      if (!validRuleDomain(domain)) return Error::New("invalid domain");
      m.domains_.emplace(domain, position);
    }
  }
  // Moved only after the loop, which still refers into plan.rules.
  m.plan_ = std::move(plan);
  return m;
}

size_t Matcher::index(std::string_view host) const {
  // The rule count stands for no match.
  size_t best = plan_.rules.size();
  if (auto parsed = IPAddr::Parse(host)) {
    // An IPv4-mapped IPv6 address is thereby looked up among the IPv4 prefixes.
    const IPAddr addr = parsed->withoutZone().unmap();
    for (int bits = 0; bits <= addr.bitLen(); ++bits) {
      auto it = prefixes_.find(Prefix::Of(addr, bits));
      if (it != prefixes_.end()) best = std::min(best, it->second);
    }
    return best;
  }
  std::string name(host);
  std::transform(name.begin(), name.end(), name.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::string_view rest = name;
  // Drops one leading label a round, so a.example.com also tries example.com, while notexample.com
  // never matches it.
  while (true) {
    auto it = domains_.find(rest);
    if (it != domains_.end()) best = std::min(best, it->second);
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return best;
}

std::string Matcher::DestinationFor(std::string_view host, std::string_view ip) const {
  const size_t position = std::min(index(host), index(ip));
  if (position >= plan_.rules.size()) return plan_.others;
  return plan_.rules[position].destination;
}

}  // namespace orvix::protocol::split
