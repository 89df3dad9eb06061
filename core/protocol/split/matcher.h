#pragma once

// Answers which rule of a split plan applies to a name or an address. The
// earliest rule in plan order that matches wins, whatever the prefix length
// or domain depth: a broad network or a parent domain in an earlier rule
// beats a narrower one in a later rule. A name costs one lookup per label, an
// address one per possible prefix length. Immutable once built; safe to share.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/protocol/error.h"
#include "core/protocol/ip_addr.h"
#include "core/protocol/split/plan.h"

namespace orvix::protocol::split {

// A normalised IP prefix: host bits cleared.
struct Prefix {
  bool v6 = false;
  uint8_t bits = 0;
  std::array<uint8_t, 16> address{};

  static Prefix Of(const IPAddr& addr, int bits);
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

struct PrefixHash {
  size_t operator()(const Prefix& p) const;
};

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// Parses CIDR text: an address literal without zone, "/", the prefix length.
Result<Prefix> ParsePrefix(std::string_view text);

// Lower-case labels of letters, digits and inner hyphens, at least two labels.
bool validRuleDomain(std::string_view domain);

class Matcher {
 public:
  const Plan& plan() const { return plan_; }
  // The position of the first rule matching host, or the number of rules.
  size_t index(std::string_view host) const;
  std::string DestinationFor(std::string_view host, std::string_view ip) const;
  std::string Destination(std::string_view host) const { return DestinationFor(host, host); }
  bool HasDomain(std::string_view host) const { return index(host) < plan_.rules.size(); }

 private:
  friend Result<Matcher> NewMatcher(Plan plan);

  Plan plan_;
  std::unordered_map<Prefix, size_t, PrefixHash> prefixes_;
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> domains_;
};

Result<Matcher> NewMatcher(Plan plan);

}  // namespace orvix::protocol::split
