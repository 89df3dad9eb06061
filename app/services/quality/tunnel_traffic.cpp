#include "app/services/quality/tunnel_traffic.h"

#include "app/services/app_host.h"
#include "app/services/vpn_protocol/windows_vpn_protocol.h"
#include "platform/async/channel_call.h"

namespace tolvan::services {

std::chrono::milliseconds heardWindow(const OrvixQualitySample& sample) {
  const std::chrono::milliseconds every =
      sample.heardEveryMs > 0 ? std::chrono::milliseconds(sample.heardEveryMs) : kDefaultHeardEvery;
  return 2 * every + kHeardMargin;
}

TunnelTraffic judgeOrvixTraffic(const std::optional<OrvixQualitySample>& sample,
                                std::chrono::milliseconds* untilJudged) {
  using std::chrono::milliseconds;
  if (untilJudged) *untilJudged = milliseconds(0);
  if (sample && !sample->live) return TunnelTraffic::dead;
  if (!sample) return TunnelTraffic::unmeasured;
  const milliseconds window = heardWindow(*sample);
  if (sample->heardMs && milliseconds(*sample->heardMs) <= window) return TunnelTraffic::alive;
  // A silent peer that was asked: its answer, or the window after the ask, decides.
  if (sample->askedMs) {
    if (milliseconds(*sample->askedMs) > window) return TunnelTraffic::dead;
    if (untilJudged) *untilJudged = window - milliseconds(*sample->askedMs);
    return TunnelTraffic::unproven;
  }
  if (sample->heardMs) return TunnelTraffic::dead;
  if (!sample->upMs) return TunnelTraffic::unmeasured;
  if (milliseconds(*sample->upMs) > window) return TunnelTraffic::dead;
  if (untilJudged) *untilJudged = window - milliseconds(*sample->upMs);
  return TunnelTraffic::unproven;
}

TunnelTraffic judgeOrvixReply(const std::optional<nlohmann::json>& reply,
                              std::chrono::milliseconds* untilJudged) {
  if (untilJudged) *untilJudged = std::chrono::milliseconds(0);
  if (!reply) return TunnelTraffic::unmeasured;
  const nlohmann::json decoded = decodeOrvixQualityReply(*reply);
  // The core's answer with no tunnel running carries no figures at all.
  if (decoded.is_object()) {
    const auto live = decoded.find("live");
    if (live != decoded.end() && live->is_boolean() && !live->get<bool>())
      return TunnelTraffic::dead;
  }
  return judgeOrvixTraffic(OrvixQualitySample::parse(decoded, QDateTime::currentDateTime()),
                           untilJudged);
}

async::Task<nlohmann::json> readEngineQuality(vpn::VPNProtocolType type) {
  const char* method = vpn::WindowsVPNProtocol::engineMethods(type).quality;
  if (method == nullptr) co_return nullptr;
  const channels::MethodChannel channel(app::AppHost::instance().messenger(),
                                        vpn::WindowsVPNProtocol::kEngineChannel);
  const channels::EncodableValue reply = co_await async::invokeMethod(channel, method);
  if (const auto* text = reply.getIf<std::string>()) co_return decodeOrvixQualityReply(*text);
  co_return nullptr;
}

const char* wordOf(TunnelTraffic traffic) {
  switch (traffic) {
    case TunnelTraffic::alive:
      return "alive";
    case TunnelTraffic::dead:
      return "dead";
    case TunnelTraffic::unproven:
      return "unproven";
    case TunnelTraffic::unmeasured:
      break;
  }
  return "unmeasured";
}

}  // namespace tolvan::services
