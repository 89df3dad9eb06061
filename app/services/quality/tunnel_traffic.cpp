/*
 * Turns quality replies into a traffic verdict, and a dead verdict into its log text. A reply is
 * decoded, parsed into a sample and judged by comparing the ages it reports with a window derived
 * from the idle ask's cadence. judgeTunnelTraffic takes that path once and, on an unproven
 * verdict, sleeps and takes it again with a fresh reply. Nothing is kept between calls, so the
 * caller supplies the reading, the sleep and the test for whether an answer is still wanted.
 */
#include "app/services/quality/tunnel_traffic.h"

#include "app/services/app_host.h"
#include "app/services/vpn_protocol/windows_vpn_protocol.h"
#include "platform/async/channel_call.h"

namespace tolvan::services {

std::chrono::milliseconds heardWindow(const OrvixQualitySample& sample) {
  const std::chrono::milliseconds every =
      sample.heardEveryMs > 0 ? std::chrono::milliseconds(sample.heardEveryMs) : kDefaultHeardEvery;
  // Without a reported cadence this is 2 × 5,000 + 5,000 = 15,000 ms; a reported 10,000 ms gives
  // 25,000 ms.
  return 2 * every + kHeardMargin;
}

TunnelTraffic judgeOrvixTraffic(const std::optional<OrvixQualitySample>& sample,
                                std::chrono::milliseconds* untilJudged) {
  using std::chrono::milliseconds;
  // Written before the first return, so the caller's variable cannot keep a value from an earlier
  // judgement.
  if (untilJudged) *untilJudged = milliseconds(0);
  if (sample && !sample->live) return TunnelTraffic::dead;
  if (!sample) return TunnelTraffic::unmeasured;
  const milliseconds window = heardWindow(*sample);
  // Recent word settles it before an open ask is looked at: with a window of 15,000 ms, a node
  // heard 12,000 ms ago is alive even if an ask is pending.
  if (sample->heardMs && milliseconds(*sample->heardMs) <= window) return TunnelTraffic::alive;
  // A silent peer that was asked: its answer, or the window after the ask, decides.
  if (sample->askedMs) {
    if (milliseconds(*sample->askedMs) > window) return TunnelTraffic::dead;
    // Asked 4,000 ms ago with a window of 15,000 ms leaves 11,000 ms. An age exactly equal to the
    // window is still unproven, with 0 ms left.
    if (untilJudged) *untilJudged = window - milliseconds(*sample->askedMs);
    return TunnelTraffic::unproven;
  }
  // Any word reported here is older than the window and no ask is open. The start time must not be
  // consulted in this case, or a silent tunnel could pass for one too new to tell.
  if (sample->heardMs) return TunnelTraffic::dead;
  if (!sample->upMs) return TunnelTraffic::unmeasured;
  if (milliseconds(*sample->upMs) > window) return TunnelTraffic::dead;
  if (untilJudged) *untilJudged = window - milliseconds(*sample->upMs);
  return TunnelTraffic::unproven;
}

TunnelTraffic judgeEngineReply(const std::optional<nlohmann::json>& reply,
                               std::chrono::milliseconds* untilJudged) {
  if (untilJudged) *untilJudged = std::chrono::milliseconds(0);
  if (!reply) return TunnelTraffic::unmeasured;
  const nlohmann::json decoded = decodeOrvixQualityReply(*reply);
  // The core's answer with no tunnel running carries no figures at all.
  if (decoded.is_object()) {
    const auto live = decoded.find("live");
    // The type is tested before the value is taken, so a "live" that is no boolean goes on to the
    // parser instead of throwing here.
    if (live != decoded.end() && live->is_boolean() && !live->get<bool>())
      return TunnelTraffic::dead;
  }
  return judgeOrvixTraffic(OrvixQualitySample::parse(decoded, QDateTime::currentDateTime()),
                           untilJudged);
}

std::optional<OrvixQualitySample> sampleOfReply(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return OrvixQualitySample::parse(decodeOrvixQualityReply(nlohmann::json(*text)),
                                   QDateTime::currentDateTime());
}

namespace {

TunnelTraffic judgeReplyText(const std::optional<std::string>& text,
                             std::chrono::milliseconds* untilJudged) {
  return judgeEngineReply(
      text ? std::optional<nlohmann::json>(nlohmann::json(*text)) : std::nullopt, untilJudged);
}

}  // namespace

async::Task<std::optional<TrafficJudgement>> judgeTunnelTraffic(std::optional<std::string> first,
                                                                QualityRead read,
                                                                TrafficSleep sleep,
                                                                std::function<bool()> stillWanted) {
  std::chrono::milliseconds untilJudged{0};
  TrafficJudgement judged{judgeReplyText(first, &untilJudged), sampleOfReply(first)};
  if (judged.verdict != TunnelTraffic::unproven) co_return judged;
  // A tunnel just up whose carriers heard nothing yet, or a silent peer
  // just asked: the window decides.
  co_await sleep(untilJudged + std::chrono::milliseconds(1'000));
  // Other code can run during both the sleep and the read, so the wish is tested after each; a
  // verdict nobody waits for any more is dropped.
  if (!stillWanted()) co_return std::nullopt;
  const std::optional<std::string> again = co_await read();
  if (!stillWanted()) co_return std::nullopt;
  // There is no second wait: if this reading is unproven too, that verdict is returned as it
  // stands.
  co_return TrafficJudgement{judgeReplyText(again, nullptr), sampleOfReply(again)};
}

std::string deadTrafficLine(const std::optional<OrvixQualitySample>& judged,
                            const std::string& engine) {
  // Dereferences `judged`, so it may be called only in branches that have checked it.
  const auto window = [&] { return std::to_string(heardWindow(*judged).count()); };
  if (!engine.empty()) {
    // The silence printed is the age of the last word, else the tunnel's own age, else 0.
    if (judged && judged->live)
      return "tunnel health: " + engine + " heard nothing from its server for " +
             std::to_string(judged->heardMs.value_or(judged->upMs.value_or(0))) + " ms (window " +
             window() + " ms) — dead";
    return "tunnel health: " + engine + " runs no tunnel — dead";
  }
  if (judged && judged->live && judged->heardMs)
    return "tunnel health: ORVIX carriers heard nothing from the node for " +
           std::to_string(*judged->heardMs) + " ms (carriers=" + std::to_string(judged->carriers) +
           ", window " + window() + " ms) — dead";
  if (judged && judged->live)
    return "tunnel health: ORVIX carriers heard nothing from the node since the tunnel came "
           "up (carriers=" +
           std::to_string(judged->carriers) + ") — dead";
  return "tunnel health: ORVIX runs no tunnel — dead";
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
    // Leaves the switch for the shared return, which also gives a word to a value outside the
    // enumeration.
    case TunnelTraffic::unmeasured:
      break;
  }
  return "unmeasured";
}

}  // namespace tolvan::services
