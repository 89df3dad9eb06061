// What the speed-limit editor shows and accepts: kbit/s as Mbit/s text,
// typed Mbit/s as kbit/s and the field's bounds.

#include <gtest/gtest.h>

#include "app/models/share_load.h"

namespace tolvan::models {
namespace {

TEST(SpeedLimitInput, ConversionsBothWays) {
  const std::pair<std::int64_t, const char*> shown[] = {
      {2000, "2"}, {1500, "1.5"}, {64, "0.064"}, {12345, "12.345"}, {0, "0"}};
  for (const auto& [kbps, text] : shown) EXPECT_EQ(speedLimitKbpsToMbps(kbps), text) << kbps;
  const std::pair<const char*, std::optional<std::int64_t>> typed[] = {
      {"1,5", 1500},         {" 2 ", 2000},      {"0.0645", 65},          {"-2", -2000},
      {"abc", std::nullopt}, {"", std::nullopt}, {"1.2.3", std::nullopt}, {"NaN", std::nullopt}};
  for (const auto& [text, kbps] : typed) EXPECT_EQ(speedLimitMbpsToKbps(text), kbps) << text;
}

TEST(SpeedLimitInput, TheFieldCheckKeepsTheBounds) {
  using E = SpeedLimitInputError;
  const std::pair<const char*, std::optional<E>> cases[] = {
      {"   ", std::nullopt},   {"0.06", E::range},      {"0.064", std::nullopt},
      {"10000", std::nullopt}, {"10000.001", E::range}, {"1.2.3", E::invalid},
      {"-1", E::range}};
  for (const auto& [text, error] : cases) EXPECT_EQ(speedLimitFieldError(text), error) << text;
}

}  // namespace
}  // namespace tolvan::models
