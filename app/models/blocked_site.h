// One entry of the blocked-site history: a site that split routing blocked.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/json_read.h"
#include "app/utils/date_time.h"

namespace tolvan::models {

struct BlockedSite {
  std::int64_t seq = 0;
  DateTime at;       // local time
  std::string host;  // never empty
  std::string rule;  // the host when the entry names no rule
  bool page = false;
  std::int64_t count = 1;
  std::string source;  // "company" or empty

  // None without a host or a readable "at"; throws JsonFormatError when
  // "seq", "count" or "port" is present but no number.
  static std::optional<BlockedSite> fromJson(const Json& value);
  // The entries of a JSON list text that read; empty for an empty or
  // malformed text, and when any entry has a malformed number.
  static std::vector<BlockedSite> listFromJson(const std::string& text);

  bool operator==(const BlockedSite&) const = default;
};

}  // namespace tolvan::models
