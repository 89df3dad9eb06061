#pragma once

// Whether a tunnel carries traffic, judged only from what its carriers
// measure through it: for the core, how recently they heard from the node.
// A carrier that is idle asks the node for an answer at a steady cadence and
// a busy one hears acknowledgements all the time, so a healthy tunnel never
// goes longer than about one ask without a word from the node. The outside
// engines' figures (WireGuard's and AmneziaWG's handshakes and received
// bytes, OpenVPN's authenticated bytes) come in the same shape from the
// service, where a peer that speaks only when spoken to is asked once it was
// silent: its answer, or a window after the ask, decides. The service's API
// is no measure: it is reached outside the tunnel.
//
//   switch (judgeOrvixTraffic(OrvixQualitySample::parse(reply, now))) { ... }
//
// judgeTunnelTraffic is the whole decision: a reading judged, and a tunnel
// too new to tell read again once its window has passed.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/services/quality/tunnel_quality_monitor.h"
#include "app/services/vpn_protocol/vpn_protocol_type.h"
#include "platform/async/task.h"

namespace tolvan::services {

enum class TunnelTraffic {
  // The node answered the carriers within the window, or they are being
  // redialled and the node spoke within it.
  alive,
  // No word from the node for longer than the window, with or without
  // carriers; or the core runs no tunnel at all.
  dead,
  // The tunnel came up within the window and its carriers heard nothing
  // since, or a silent peer was asked within the window: too soon to tell,
  // judged once the window has passed.
  unproven,
  // Nothing to judge by (no reading, a core that reports no such figure):
  // never a reason to tear a tunnel down.
  unmeasured,
};

// The idle ask's cadence assumed when the core does not say.
inline constexpr std::chrono::milliseconds kDefaultHeardEvery{5'000};
// Above two asks: one unanswered ask is no proof yet, scheduling and a
// round trip on a slow path are not either.
inline constexpr std::chrono::milliseconds kHeardMargin{5'000};

// The longest silence of a healthy tunnel: two asks and the margin.
std::chrono::milliseconds heardWindow(const OrvixQualitySample& sample);

// `untilJudged`, when given, takes how long an unproven tunnel has left
// until the window has passed (0 for every other verdict).
TunnelTraffic judgeOrvixTraffic(const std::optional<OrvixQualitySample>& sample,
                                std::chrono::milliseconds* untilJudged = nullptr);
// The core's or an outside engine's quality reply as the channel gave it
// (decoded or not); none when it could not be read.
TunnelTraffic judgeEngineReply(const std::optional<nlohmann::json>& reply,
                               std::chrono::milliseconds* untilJudged = nullptr);
// The sample of an engine's quality reply text; none without a reply.
std::optional<OrvixQualitySample> sampleOfReply(const std::optional<std::string>& text);

// One read of an engine's quality reply text; none when it went unanswered.
using QualityRead = std::function<async::Task<std::optional<std::string>>()>;
using TrafficSleep = std::function<async::Task<void>(std::chrono::milliseconds)>;

struct TrafficJudgement {
  TunnelTraffic verdict = TunnelTraffic::unmeasured;
  // The reading the verdict rests on.
  std::optional<OrvixQualitySample> sample;
};

// The verdict on `first`, the reply just read; an unproven tunnel is read
// again a second after its window has passed, and that reading decides.
// None when `stillWanted` turns false across the wait.
async::Task<std::optional<TrafficJudgement>> judgeTunnelTraffic(std::optional<std::string> first,
                                                                QualityRead read,
                                                                TrafficSleep sleep,
                                                                std::function<bool()> stillWanted);
// The log's line on a dead verdict; `engine` names an outside engine, empty for the core.
std::string deadTrafficLine(const std::optional<OrvixQualitySample>& judged,
                            const std::string& engine);

// The service's quality document of `type`'s engine (decoded; null when the
// engine measures nothing or the reply is no document). Throws as the
// channel call does.
async::Task<nlohmann::json> readEngineQuality(vpn::VPNProtocolType type);

const char* wordOf(TunnelTraffic traffic);

}  // namespace tolvan::services
