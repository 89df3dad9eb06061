/*
 * Reads blocked-site entries one by one or as a JSON list text. Two kinds of failure are kept
 * apart: an entry without a host or time is skipped, while a malformed number throws out of
 * fromJson and makes listFromJson give up the whole list.
 */
#include "app/models/blocked_site.h"

#include <cmath>
#include "common/json/json_decode.h"

namespace tolvan::models {

namespace {

// A number cut to a whole one; absent gives the fallback.
std::int64_t wholeNumber(const Json& object, const char* key, std::int64_t fallback) {
  const Json* value = json::present(object, key);
  if (value == nullptr) return fallback;
  if (!value->is_number()) throw JsonFormatError(std::string("blocked site: ") + key);
  if (value->is_number_integer()) return value->get<std::int64_t>();
  const double number = value->get<double>();
  // The bound stays just under the 64-bit maximum of about 9.22e18, since casting a larger real,
  // an infinity or a NaN would be undefined. Within it, 2.9 becomes 2 and -2.9 becomes -2.
  if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) {
    throw JsonFormatError(std::string("blocked site: ") + key);
  }
  return static_cast<std::int64_t>(std::trunc(number));
}

}  // namespace

std::optional<BlockedSite> BlockedSite::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto host = json::strictText(value, "host");
  const auto atText = json::optionalText(value, "at");
  const auto at = atText ? DateTime::parse(*atText) : std::nullopt;
  BlockedSite site;
  site.seq = wholeNumber(value, "seq", 0);
  site.count = wholeNumber(value, "count", 1);
  wholeNumber(value, "port", 0);  // checked, not kept
  // Tested only after the numbers are read, so an entry with a malformed number throws even when
  // it also lacks a host.
  if (!host || host->empty() || !at) return std::nullopt;
  site.host = *host;
  site.at = at->toLocal();
  const auto rule = json::strictText(value, "rule");
  site.rule = rule && !rule->empty() ? *rule : site.host;
  site.page = json::isTrue(value, "page");
  site.source = json::strictText(value, "source") == "company" ? "company" : "";
  return site;
}

std::vector<BlockedSite> BlockedSite::listFromJson(const std::string& text) {
  if (text.empty()) return {};
  try {
    const Json list = ::orvix::json::DecodeOrThrow<Json>(text);
    if (!list.is_array()) return {};
    std::vector<BlockedSite> out;
    for (const Json& element : list) {
      if (auto site = fromJson(element)) out.push_back(std::move(*site));
    }
    return out;
  } catch (const std::exception&) {
    // Entries already read are dropped too.
    return {};
  }
}

}  // namespace tolvan::models
