#include "core/quality/quality_reply.h"

#include <algorithm>

#include "core/json/json_text.h"

namespace orvix::quality {

std::string Reply(const Source* source) {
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
  std::string lastError = source->LastError();
  if (!lastError.empty()) {
    out.append(R"(,"last_error":)");
    json::AppendString(out, std::string_view(lastError).substr(0, MaxErrorChars));
  }
  out.push_back('}');
  return out;
}

}  // namespace orvix::quality
