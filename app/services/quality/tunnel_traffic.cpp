#include "app/services/quality/tunnel_traffic.h"

namespace tolvan::services {

std::chrono::milliseconds heardWindow(const OrvixQualitySample& sample) {
  const std::chrono::milliseconds every =
      sample.heardEveryMs > 0 ? std::chrono::milliseconds(sample.heardEveryMs) : kDefaultHeardEvery;
  return 2 * every + kHeardMargin;
}

TunnelTraffic judgeOrvixTraffic(const std::optional<OrvixQualitySample>& sample) {
  if (sample && !sample->live) return TunnelTraffic::dead;
  if (!sample || !sample->heardMs) return TunnelTraffic::unmeasured;
  return std::chrono::milliseconds(*sample->heardMs) <= heardWindow(*sample) ? TunnelTraffic::alive
                                                                              : TunnelTraffic::dead;
}

TunnelTraffic judgeOrvixReply(const std::optional<nlohmann::json>& reply) {
  if (!reply) return TunnelTraffic::unmeasured;
  const nlohmann::json decoded = decodeOrvixQualityReply(*reply);
  // The core's answer with no tunnel running carries no figures at all.
  if (decoded.is_object()) {
    const auto live = decoded.find("live");
    if (live != decoded.end() && live->is_boolean() && !live->get<bool>())
      return TunnelTraffic::dead;
  }
  return judgeOrvixTraffic(OrvixQualitySample::parse(decoded, QDateTime::currentDateTime()));
}

const char* wordOf(TunnelTraffic traffic) {
  switch (traffic) {
    case TunnelTraffic::alive:
      return "alive";
    case TunnelTraffic::dead:
      return "dead";
    case TunnelTraffic::unmeasured:
      break;
  }
  return "unmeasured";
}

}  // namespace tolvan::services
