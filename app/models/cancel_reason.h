// The answer of the cancel-reason dialog and the body cancellations send.

#pragma once

#include <optional>
#include <string>

#include "app/models/json_read.h"

namespace tolvan::models {

struct CancelReasonChoice {
  std::string reason;
  std::string comment;      // trimmed
  bool wantsHelp = false;   // asked for help instead of cancelling
  bool wantsCheck = false;  // asked for a connection check instead of cancelling
  bool operator==(const CancelReasonChoice&) const = default;
};

// {reason, comment}, each only when not empty; none when both are empty.
std::optional<Json> cancelReasonBody(const std::optional<std::string>& reason,
                                     const std::optional<std::string>& comment);

// At most 500 UTF-8 bytes, cut before the first code point that does not fit.
// A malformed byte counts as the three-byte replacement character it becomes.
std::string truncateUtf8(const std::string& text);

}  // namespace tolvan::models
