#include "app/models/tolvan_awg_params.h"

#include <array>
#include <cmath>
#include <set>

namespace tolvan::models {

namespace {

std::int64_t integerOr(const Json& object, const char* key, std::int64_t fallback) {
  const Json* value = json::field(object, key);
  if (value == nullptr) return fallback;
  if (value->is_number_integer()) return json::integralNumber(*value).value_or(fallback);
  if (value->is_number_float()) {
    const double d = value->get<double>();
    // Truncated toward zero when it fits; a value beyond 64 bits keeps the default.
    if (std::isfinite(d) && d > -9.2e18 && d < 9.2e18) return static_cast<std::int64_t>(d);
  }
  return fallback;
}

}  // namespace

TolvanAWGParams TolvanAWGParams::fromJson(const Json& o) {
  TolvanAWGParams p;
  p.jc = integerOr(o, "jc", p.jc);
  p.jmin = integerOr(o, "jmin", p.jmin);
  p.jmax = integerOr(o, "jmax", p.jmax);
  p.s1 = integerOr(o, "s1", p.s1);
  p.s2 = integerOr(o, "s2", p.s2);
  p.s3 = integerOr(o, "s3", p.s3);
  p.s4 = integerOr(o, "s4", p.s4);
  p.h1 = integerOr(o, "h1", p.h1);
  p.h2 = integerOr(o, "h2", p.h2);
  p.h3 = integerOr(o, "h3", p.h3);
  p.h4 = integerOr(o, "h4", p.h4);
  p.isCustom = json::isTrue(o, "is_custom");
  p.tolvanAwgActive = json::strictBool(o, "tolvan_awg_active");
  p.tolvanAwgApplying = json::strictBool(o, "tolvan_awg_applying").value_or(false);
  return p;
}

Json TolvanAWGParams::toJson() const {
  return Json{{"jc", jc}, {"jmin", jmin}, {"jmax", jmax}, {"s1", s1}, {"s2", s2}, {"s3", s3},
              {"s4", s4}, {"h1", h1},     {"h2", h2},     {"h3", h3}, {"h4", h4}};
}

TolvanAWGParams TolvanAWGParams::copyWith(const Changes& c) const {
  TolvanAWGParams p = *this;
  p.jc = c.jc.value_or(jc);
  p.jmin = c.jmin.value_or(jmin);
  p.jmax = c.jmax.value_or(jmax);
  p.s1 = c.s1.value_or(s1);
  p.s2 = c.s2.value_or(s2);
  p.s3 = c.s3.value_or(s3);
  p.s4 = c.s4.value_or(s4);
  p.h1 = c.h1.value_or(h1);
  p.h2 = c.h2.value_or(h2);
  p.h3 = c.h3.value_or(h3);
  p.h4 = c.h4.value_or(h4);
  return p;
}

std::optional<std::string> validateTolvanAWGParams(const TolvanAWGParams& p) {
  if (p.jc < 1 || p.jc > 12) return "jc_out_of_range";
  if (p.jmin < 1) return "jmin_out_of_range";
  if (p.jmax < p.jmin || p.jmax > 1199) return "junk_size_invalid";
  const std::array<std::int64_t, 4> sizes{p.s1, p.s2, p.s3, p.s4};
  const std::array<std::int64_t, 4> bases{148, 92, 64, 32};
  for (std::int64_t s : sizes) {
    if (s < 12) return "header_prefix_too_small";
  }
  std::set<std::int64_t> padded;
  for (size_t i = 0; i < sizes.size(); ++i) {
    // s is at least 12 here, so only an overflowing value could wrap: compare first.
    if (sizes[i] > 1199 - bases[i]) return "header_prefix_too_large";
    padded.insert(sizes[i] + bases[i]);
  }
  if (padded.size() != sizes.size()) return "header_prefix_ambiguous";
  std::set<std::int64_t> headers;
  for (std::int64_t h : {p.h1, p.h2, p.h3, p.h4}) {
    if (h < 0 || h > 4'294'967'295) return "header_magic_out_of_range";
    if (!headers.insert(h).second) return "header_magic_collision";
  }
  return std::nullopt;
}

std::string tolvanAWGParamsErrorLocalizationKey(const std::string& code) {
  static const std::set<std::string> known{"jc_out_of_range",           "jmin_out_of_range",
                                           "junk_size_invalid",         "header_prefix_too_small",
                                           "header_prefix_too_large",   "header_prefix_ambiguous",
                                           "header_magic_out_of_range", "header_magic_collision"};
  return known.count(code) ? "tolvan_awg_error_" + code : "unexpected_error";
}

}  // namespace tolvan::models

size_t std::hash<tolvan::models::TolvanAWGParams>::operator()(
    const tolvan::models::TolvanAWGParams& p) const noexcept {
  size_t h = 17;
  auto mix = [&h](size_t v) { h = h * 31 + v; };
  for (std::int64_t v : {p.jc, p.jmin, p.jmax, p.s1, p.s2, p.s3, p.s4, p.h1, p.h2, p.h3, p.h4}) {
    mix(std::hash<std::int64_t>{}(v));
  }
  mix(p.isCustom);
  mix(p.tolvanAwgActive ? (*p.tolvanAwgActive ? 2 : 1) : 0);
  mix(p.tolvanAwgApplying);
  return h;
}
