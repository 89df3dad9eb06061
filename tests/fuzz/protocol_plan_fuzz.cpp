// Decodes arbitrary split plans, as a verified profile's routing text reaches
// the decoder, and builds their matchers. A decoded plan written back as JSON
// decodes to the same plan; a matcher answers every rule's own domains and
// networks as the slow scan does, with that rule or an earlier one (a mapped
// IPv6 prefix excepted: its addresses are looked up as IPv4).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tests/fuzz/protocol_split_fuzz_support.h"

using namespace orvix::protocol;
using namespace orvix::protocol::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plan = split::DecodePlan(text);
  if (!plan) return 0;
  auto again = split::DecodePlan(planJson(plan.value()).dump());
  if (!again || !(again.value() == plan.value())) std::abort();

  auto matcher = split::NewMatcher(plan.value());
  if (!matcher) return 0;
  const auto& rules = plan.value().rules;
  for (size_t i = 0; i < rules.size(); ++i) {
    for (const auto& d : rules[i].domains) {
      const size_t found = matcher.value().index(d);
      if (found > i || found != scanIndex(plan.value(), d)) std::abort();
    }
    for (const auto& n : rules[i].networks) {
      const std::string address(n.substr(0, n.rfind('/')));
      const size_t found = matcher.value().index(address);
      if (found != scanIndex(plan.value(), address)) std::abort();
      if (found > i && !IPAddr::Parse(address)->is4In6()) std::abort();
    }
  }
  return 0;
}
