/*
 * Seeds the JSON target with two written-out limits documents and three hand-made texts covering
 * nesting, escapes and keys that differ only in case.
 */
#include <string>
#include <vector>

#include "core/protocol/limits.h"

using namespace orvix::protocol;

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  Limits selected = defaultLimits();
  // Moves away from the defaults in three fields, so the second document is not a copy of the
  // first.
  selected.required_features.clear();
  selected.session_id = "0123456789abcdef0123456789abcdef";
  selected.routing_revision = 3;
  const std::string texts[] = {
      defaultLimits().MarshalJSON(),
      selected.MarshalJSON(),
      R"({"a":[1,{"b":null,"c":"\u00e9\ud83d\ude00\n"}],"A":true,"d":4294967295})",
      R"([[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]])",
      R"("<&>")",
  };
  std::vector<std::vector<uint8_t>> seeds;
  for (const auto& t : texts) seeds.emplace_back(t.begin(), t.end());
  return seeds;
}
