// The obfuscation parameters of a service's tolvan protocol (AmneziaWG
// settings) as the backend keeps them and the user edits them, with the
// checks the edit form runs before sending a set.

#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/models/json_read.h"

namespace tolvan::models {

struct TolvanAWGParams {
  std::int64_t jc = 5;
  std::int64_t jmin = 10;
  std::int64_t jmax = 50;
  std::int64_t s1 = 12;
  std::int64_t s2 = 12;
  std::int64_t s3 = 12;
  std::int64_t s4 = 12;
  std::int64_t h1 = 1;
  std::int64_t h2 = 2;
  std::int64_t h3 = 3;
  std::int64_t h4 = 4;
  // The server's report: its own set rather than the default, whether the
  // set is in force (unknown when absent), and whether it is still applying.
  bool isCustom = false;
  std::optional<bool> tolvanAwgActive;
  bool tolvanAwgApplying = false;

  // Integers: a JSON integer as it is, a real number truncated toward zero,
  // anything else the default. Throws JsonFormatError when
  // "tolvan_awg_active" or "tolvan_awg_applying" is neither a truth value nor null.
  static TolvanAWGParams fromJson(const Json& object);
  // The eleven integers, in field order; the flags are not written.
  Json toJson() const;

  struct Changes {
    std::optional<std::int64_t> jc{}, jmin{}, jmax{}, s1{}, s2{}, s3{}, s4{};
    std::optional<std::int64_t> h1{}, h2{}, h3{}, h4{};
  };
  // The flags are copied unchanged.
  TolvanAWGParams copyWith(const Changes& changes) const;

  bool operator==(const TolvanAWGParams&) const = default;
};

// The code of the first rule the set breaks, or none when it is valid.
std::optional<std::string> validateTolvanAWGParams(const TolvanAWGParams& params);
// The translation key of a validation or backend error code.
std::string tolvanAWGParamsErrorLocalizationKey(const std::string& code);

}  // namespace tolvan::models

template <>
struct std::hash<tolvan::models::TolvanAWGParams> {
  size_t operator()(const tolvan::models::TolvanAWGParams& p) const noexcept;
};
