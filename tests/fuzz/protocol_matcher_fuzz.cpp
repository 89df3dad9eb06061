// Feeds the split-plan matcher directly, without a signed profile. The input
// is lines: "N <prefix>" and "D <domain>" start a new rule with that network
// or domain, "+N"/"+D" add one to the current rule, any other line is a host
// to look up. Every lookup must agree with the slow scan of the rules in order.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/protocol_split_fuzz_support.h"

using namespace orvix::protocol;
using namespace orvix::protocol::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  split::Plan plan{1, "fuzz", {}, "others"};
  std::vector<std::string_view> hosts;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const bool add = line.starts_with('+');
    const std::string_view body = add ? line.substr(1) : line;
    if (body.size() < 2 || body[1] != ' ' || (body[0] != 'N' && body[0] != 'D')) {
      hosts.push_back(line);
      continue;
    }
    if (!add || plan.rules.empty()) {
      plan.rules.push_back({{}, {}, "rule" + std::to_string(plan.rules.size())});
    }
    auto& list = body[0] == 'N' ? plan.rules.back().networks : plan.rules.back().domains;
    list.emplace_back(body.substr(2));
  }
  auto matcher = split::NewMatcher(plan);
  if (!matcher) return 0;
  for (std::string_view host : hosts) {
    const size_t found = matcher.value().index(host);
    if (found != scanIndex(plan, host)) std::abort();
    const std::string want = found < plan.rules.size() ? plan.rules[found].destination : "others";
    if (matcher.value().Destination(host) != want) std::abort();
  }
  return 0;
}
