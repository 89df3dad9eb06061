/*
 * Joins text pieces into the metrics JSON and the carrier status lines, and keeps a tunnel's
 * report state behind one mutex. The three carrier statuses also read the process-wide start state
 * when called, so the same arguments can give different text later. The metrics builder returns an
 * empty string as soon as a part fails its check, so a half-built document is not handed out.
 */
#include "core/tunnel/tunnel_status.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/json/json_decode.h"
#include "common/json/json_text.h"
#include "core/tunnel/start_state.h"

namespace orvix::tunnel {
namespace {

using Json = nlohmann::ordered_json;

// A part as JSON; one that does not parse is refused.
bool checkedPart(std::string& out, const std::string& part) {
  // An empty part means no value rather than bad JSON. It has to be caught first, because the
  // parser would refuse empty text.
  if (part.empty()) {
    out += "null";
    return true;
  }
  if (!Json::accept(part)) return false;
  out += part;
  return true;
}

// The fragment brings its own leading blank, so callers append it without a separator and an
// absent plan leaves no gap.
std::string familiesPart(const startState& state) {
  if (auto plan = state.currentPlan()) return " family=" + plan->families();
  return {};
}

std::string modePart(const startState& state) {
  const std::string mode = state.currentMode();
  return mode.empty() ? std::string() : " mode=" + mode;
}

// Divides by 1024 * 1024, so 1572864 bytes give 1.5.
double mib(std::uint64_t bytes) {
  return static_cast<double>(bytes) / 1048576.0;
}

}  // namespace

void tunnelReport::setStages(connectStagesPtr stages) {
  std::lock_guard lock(mu_);
  stages_ = std::move(stages);
}

std::string tunnelReport::ConnectStages() const {
  connectStagesPtr stages;
  {
    // Only the pointer is taken under the lock. Snapshot and encoding run after its release, so
    // they do not hold up setStages() or the last-error calls.
    std::lock_guard lock(mu_);
    stages = stages_;
  }
  return stages ? stages->snapshot().JSON() : std::string();
}

std::optional<connectStagesSnapshot> tunnelReport::StagesSnapshot() const {
  connectStagesPtr stages;
  {
    std::lock_guard lock(mu_);
    stages = stages_;
  }
  if (!stages) return std::nullopt;
  return stages->snapshot();
}

void tunnelReport::flowOpened(std::chrono::nanoseconds opening) {
  connectStagesPtr stages;
  {
    std::lock_guard lock(mu_);
    stages = stages_;
  }
  // Without a record the opening time is dropped; it is not kept for a later setStages().
  if (stages) stages->flowOpened(opening);
}

std::string tunnelReport::LastError() const {
  std::lock_guard lock(mu_);
  return lastError_;
}

void tunnelReport::setLastError(std::string text) {
  std::lock_guard lock(mu_);
  lastError_ = std::move(text);
}

std::string encodeMetrics(const metricsParts& parts) {
  std::string out = "{\"sessions\":";
  if (parts.sessions.empty()) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < parts.sessions.size(); ++i) {
      if (i > 0) out += ',';
      // An empty session string becomes a null element: "" and "{}" give [null,{}].
      if (!checkedPart(out, parts.sessions[i])) return {};
    }
    out += ']';
  }
  out += ",\"adapter\":";
  json::AppendString(out, parts.adapter);
  const std::pair<const char*, const std::string*> fixed[] = {
      {"transport", &parts.transport},
      {"adapter_diagnostics", &parts.adapterDiagnostics},
      {"tcp_policy", &parts.tcpPolicy},
      {"memory", &parts.memory}};
  for (const auto& [key, part] : fixed) {
    out += ",\"" + std::string(key) + "\":";
    if (!checkedPart(out, *part)) return {};
  }
  if (parts.pool) {
    // Parsed instead of appended as text, because the two hedge counters go inside this object.
    // They replace keys of the same name, and the ordered JSON type puts new ones last.
    Json pool = ::orvix::json::Decode<Json>(*parts.pool);
    if (!pool.is_object()) return {};
    pool["hedged_dns"] = parts.hedgedDNS;
    pool["hedge_wins"] = parts.hedgeWins;
    out += ",\"pool\":" + json::Dump(pool);
  }
  if (parts.orvix2) {
    out += ",\"orvix2\":";
    if (!checkedPart(out, *parts.orvix2)) return {};
  }
  if (parts.connect) out += ",\"connect\":" + parts.connect->JSON();
  if (parts.batterySaver) {
    out += ",\"battery_saver\":";
    if (!checkedPart(out, *parts.batterySaver)) return {};
  }
  out += '}';
  return out;
}

std::string v1CarrierStatus(const v1StatusParts& parts) {
  const startState& state = startState::Process();
  std::string out = parts.poolStatus + " features=" + parts.features;
  if (const std::string reason = state.orvix2Fallback(); !reason.empty()) {
    out += " protocol=ORVIX/1 (" + reason + ")";
  }
  out += modePart(state) + familiesPart(state);
  return out + egressStatusPart(parts.v6EgressDown, parts.v4EgressDown, parts.egressRefused);
}

std::string egressStatusPart(bool v6Down, bool v4Down, std::uint64_t refused) {
  std::string out;
  const std::string count = std::to_string(refused);
  // Both families show the same count: with both down and 3 refused, each part ends in refused=3.
  if (v6Down) out += " v6_egress=down refused=" + count;
  if (v4Down) out += " v4_egress=down refused=" + count;
  return out;
}

std::string v2CarrierStatus(const std::string& poolStatus) {
  const startState& state = startState::Process();
  // Families come before the mode here, while the v1 status has them the other way round.
  return poolStatus + familiesPart(state) + modePart(state);
}

std::string hybridCarrierStatus(const std::string& poolStatus, std::uint64_t v1ReceivedBytes,
                                std::uint64_t v2ReceivedBytes, const std::string& journalFields) {
  const startState& state = startState::Process();
  // Even the largest 64-bit byte count is 14 digits before the point in MiB, so both fields fit.
  char rx[96];
  std::snprintf(rx, sizeof rx, " u1_rx_mib=%.1f u2_rx_mib=%.1f", mib(v1ReceivedBytes),
                mib(v2ReceivedBytes));
  // Unlike modePart(), this writes mode= even when the mode is empty.
  std::string out = poolStatus + " protocol=hybrid mode=" + state.currentMode() +
                    " bulk=" + (state.hybridBulkLearn() ? "learned" : "fixed") + rx;
  if (!journalFields.empty()) out += " " + journalFields;
  return out;
}

}  // namespace orvix::tunnel
