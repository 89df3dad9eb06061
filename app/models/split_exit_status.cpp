/*
 * Reads and writes the report of a split exit that is down. Another state, or a report without an
 * entry, reads as none, so a parsed status has both texts filled.
 */
#include "app/models/split_exit_status.h"

namespace tolvan::models {

std::optional<SplitExitStatus> SplitExitStatus::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  if (json::strictText(value, "state") != "down") return std::nullopt;
  SplitExitStatus status;
  status.entry = json::trim(json::text(value, "entry"));
  if (status.entry.empty()) return std::nullopt;
  status.via = json::trim(json::text(value, "via"));
  // Tested after trimming, so a value of spaces also falls back to the entry.
  if (status.via.empty()) status.via = status.entry;
  status.othersExit = json::isTrue(value, "others_exit");
  return status;
}

Json SplitExitStatus::toJson() const {
  Json out = Json::object();
  out["state"] = "down";
  out["entry"] = entry;
  out["via"] = via;
  // Written only when true.
  if (othersExit) out["others_exit"] = true;
  return out;
}

}  // namespace tolvan::models
