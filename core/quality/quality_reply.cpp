#include "core/quality/quality_reply.h"

#include <algorithm>
#include <chrono>

#include "common/json/json_text.h"

namespace orvix::quality {

std::string Reply(const Source* source, std::string_view generation) {
  if (source == nullptr) {
    return R"({"live":false})";
  }
  std::string out = R"({"live":true)";
  std::string metrics = source->Metrics();
  if (!metrics.empty() && metrics.size() <= MaxMetricsChars) {
    out.append(R"(,"metrics":)");
    json::AppendString(out, metrics);
  }
  std::string stages = source->ConnectStages();
  if (!stages.empty() && stages.size() <= MaxStagesChars) {
    out.append(R"(,"stages":)");
    json::AppendString(out, stages);
  }
  out.append(R"(,"link_drops":)");
  out.append(std::to_string(std::max<std::int64_t>(source->LinkDrops(), 0)));
  out.append(R"(,"carriers":)");
  out.append(std::to_string(std::clamp(source->Carriers(), 0, MaxCarriers)));
  if (const auto heard = source->NodeHeard()) {
    out.append(R"(,"up_ms":)");
    out.append(std::to_string(std::max<std::int64_t>(heard->upMs, 0)));
    if (heard->ageMs) {
      out.append(R"(,"heard_ms":)");
      out.append(std::to_string(std::max<std::int64_t>(*heard->ageMs, 0)));
    }
    if (heard->idleProbeMs > 0) {
      out.append(R"(,"heard_every_ms":)");
      out.append(std::to_string(heard->idleProbeMs));
    }
    if (heard->rttMs > 0) {
      out.append(R"(,"heard_rtt_ms":)");
      out.append(std::to_string(heard->rttMs));
    }
  }
  std::string lastError = source->LastError();
  if (!lastError.empty()) {
    out.append(R"(,"last_error":)");
    json::AppendString(out, std::string_view(lastError).substr(0, MaxErrorChars));
  }
  if (!generation.empty()) {
    out.append(R"(,"tunnel_generation":)");
    json::AppendString(out, generation);
  }
  out.push_back('}');
  return out;
}

std::string Generation(std::uint64_t tunnelNumber) {
  static const auto loadedAt = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  return std::to_string(loadedAt) + "-" + std::to_string(tunnelNumber);
}

}  // namespace orvix::quality
