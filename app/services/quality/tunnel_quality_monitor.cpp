/*
 * Samples the tunnel's counters once a minute and reports quality and carrier changes through the
 * sender port. Each poll reads a JSON reply, parses it into a sample, adds its growth to the
 * session totals and the current window, looks for a carrier change and, when due, sends a report.
 * start() opens a session and finish() takes a last sample, sends the final report and clears the
 * state through stop(). Code resuming after a wait checks serviceId_ where the session may have
 * ended meanwhile.
 */
#include "app/services/quality/tunnel_quality_monitor.h"

#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "app/services/app_host.h"
#include "app/services/store_review.h"
#include "common/json/json_decode.h"
#include "platform/async/channel_call.h"
#include "platform/async/timeout.h"
#include "platform/async/timer.h"
#include "platform/channels/service_calls.h"

namespace tolvan::services {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr size_t kMaxReplyChars = 327'680;
constexpr size_t kMaxEmbeddedChars = 262'144;
constexpr size_t kMaxValues = 64;
// Reports normally empty the window well before 40 samples; the cap matters when the send limit
// holds reports back.
constexpr size_t kMaxWindow = 40;
constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kStoreReviewBytes = 20 * kMiB;

// The pointer refers into the object and is valid as long as that object is. A null result for a
// non-object lets lookups run on absent parts without a check.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A count: negative integers and anything not a finite number read as 0.
std::int64_t count(const json* v) {
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return std::max<std::int64_t>(v->get<std::int64_t>(), 0);
  // Fractions are rounded, so 12.5 reads as 13. The cap at 9.0e18 keeps llround within the 64-bit
  // range.
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (std::isfinite(d) && d >= 0) return std::llround(std::min(d, 9.0e18));
  }
  return 0;
}

// Unlike count(), this keeps absent apart from 0, leaves negative values as they are and refuses
// floats, so 12.0 gives nothing.
std::optional<std::int64_t> integerOf(const json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return INT64_MAX;
  return v->get<std::int64_t>();
}

// An object carried as JSON text inside the reply.
json embedded(const json* v) {
  if (v == nullptr || !v->is_string()) return nullptr;
  const auto& text = v->get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxEmbeddedChars) return nullptr;
  json decoded = ::orvix::json::Decode<json>(text);
  return decoded.is_object() ? decoded : json(nullptr);
}

const json* listOf(const json& object, const char* key) {
  const json* v = member(object, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

// Narrows the codes of orvixLastErrorCode() to the causes a carrier_rehome event carries; no code
// at all reads as "other".
std::string causeFrom(const std::optional<std::string>& code) {
  if (!code) return "other";
  if (*code == "server_close" || *code == "limit_exceeded" || *code == "idle_timeout" ||
      *code == "auth")
    return "server_close";
  if (*code == "network") return "rto";
  return "other";
}

// Rounds to the nearest MiB with halves going up: 1,572,864 + 524,288 is 2,097,152, exactly 2 MiB,
// while 400,000 ends as 0. The mask works because kMiB is a power of two.
std::int64_t roundMiB(std::int64_t bytes) { return (bytes + (kMiB / 2)) & ~(kMiB - 1); }

double round2(double v) { return std::round(v * 100.0) / 100.0; }

// After a restart the counter began again at zero, so its whole value is growth. From 500 to 700
// is 200; from 500 to 100 is 0, or 100 if restarted.
std::int64_t growth(std::int64_t now, std::int64_t before, bool restarted) {
  return restarted ? now : std::max<std::int64_t>(now - before, 0);
}

// Counters that went back, or carriers and flows that moved.
bool broke(const OrvixQualitySample& s, const OrvixQualitySample& p) {
  // Sums over carriers can't be compared once the set has changed, so ratios and byte totals are
  // withheld after a break. Going from 2 carriers to 3 is one; going from 0 to 2 is not, which
  // lets the first sample follow the empty base of start().
  return s.rxBytes < p.rxBytes || s.txBytes < p.txBytes || s.stalls < p.stalls ||
         s.kernelRetransmits < p.kernelRetransmits ||
         (p.carriers > 0 && s.carriers != p.carriers) || s.rehomedFlows > p.rehomedFlows;
}

}  // namespace

async::Task<nlohmann::json> readOrvixQuality() {
  const channels::MethodChannel channel(app::AppHost::instance().messenger(),
                                        channels::core_calls::kChannel);
  const channels::EncodableValue reply =
      co_await async::invokeMethod(channel, channels::core_calls::kQualityMetrics);
  if (const auto* text = reply.getIf<std::string>()) co_return decodeOrvixQualityReply(*text);
  co_return nullptr;
}

// A reply that is not text passes through unchanged, so sample_() can run this on one that
// readOrvixQuality() has already decoded.
nlohmann::json decodeOrvixQualityReply(const nlohmann::json& reply) {
  if (!reply.is_string()) return reply;
  const auto& text = reply.get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxReplyChars) return nullptr;
  json decoded = ::orvix::json::Decode<json>(text);
  return decoded.is_object() ? decoded : json(nullptr);
}

// Reduces free error text to a small set of codes. No value means no error was reported, while
// "other" means one that none of the rules recognise. A numbered error takes precedence over the
// word search.
std::optional<std::string> orvixLastErrorCode(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string t = QString::fromStdString(*text).trimmed().toLower().toStdString();
  if (t.empty() || t == "unknown" || t == "none") return std::nullopt;
  // "orvix error N" or "protocol_N", the leftmost one.
  for (size_t pos = 0; pos < t.size(); ++pos) {
    for (const std::string_view prefix : {std::string_view("orvix error "), std::string_view("protocol_")}) {
      if (t.compare(pos, prefix.size(), prefix) != 0) continue;
      size_t end = pos + prefix.size();
      std::int64_t n = 0;
      bool digits = false;
      while (end < t.size() && t[end] >= '0' && t[end] <= '9') {
        // Growth stops once n passes 1,000,000, so a long run of digits can't overflow; such a
        // number ends as "other". "orvix error 12" gives 12 and so "idle_timeout".
        n = n > 1'000'000 ? n : n * 10 + (t[end] - '0');
        digits = true;
        ++end;
      }
      // A prefix without a number is skipped, and a later numbered one can still match.
      if (!digits) continue;
      switch (n) {
        case 0:
        case 14:
          return "server_close";
        case 4:
        case 5:
        case 6:
          return "auth";
        case 7:
          return "limit_exceeded";
        case 8:
        case 9:
        case 10:
        case 11:
          return "network";
        case 12:
          return "idle_timeout";
        default:
          return "other";
      }
    }
  }
  // Order matters: "idle timeout" has to be tried before the plain "timeout" below, and
  // "orvix_retry_network:closed" before "orvix_retry_network", or both would read as "network".
  const auto has = [&t](const char* part) { return t.find(part) != std::string::npos; };
  if (has("limit exceeded")) return "limit_exceeded";
  if (has("idle timeout")) return "idle_timeout";
  if (has("authoriz") || has("access revoked") || has("policy denied")) return "auth";
  if (has("orvix_retry_network:closed") || has("draining") || has("closed by") || has("eof"))
    return "server_close";
  for (const char* part :
       {"orvix_retry_network", "timeout", "network", "unreachable", "socket", "reset", "refused"})
    if (has(part)) return "network";
  return "other";
}

// Nearest rank, without interpolation: for 10, 20, 30, 40 the 50th percentile has rank 2 and gives
// 20, the 95th has rank ceil(3.8) = 4 and gives 40. The clamp keeps p = 0 on the first value.
std::optional<std::int64_t> percentile(std::vector<std::int64_t> values, double p) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const auto n = static_cast<std::int64_t>(values.size());
  const auto rank = std::clamp<std::int64_t>(
      static_cast<std::int64_t>(std::ceil(p / 100.0 * static_cast<double>(n))), 1, n);
  return values[static_cast<size_t>(rank - 1)];
}

std::optional<OrvixQualitySample> OrvixQualitySample::parse(const json& reply, const QDateTime& at) {
  if (!reply.is_object()) return std::nullopt;
  const json metrics = embedded(member(reply, "metrics"));
  json stages = embedded(member(reply, "stages"));
  // Without a stages text of its own, the reply's connect times come from inside the metrics. A
  // reply with neither gives no sample.
  if (stages.is_null()) {
    if (const json* connect = member(metrics, "connect"); connect && connect->is_object())
      stages = *connect;
  }
  if (metrics.is_null() && stages.is_null()) return std::nullopt;

  OrvixQualitySample s;
  s.at = at;
  std::vector<std::int64_t> rtts;
  std::vector<std::int64_t> jitters;
  // Takes one RTT, with srtt_ms standing in when rtt_ms is 0, and the distance between the two as
  // jitter. An rtt of 48 with an srtt of 40 adds 48 and 8; jitter needs both.
  const auto reading = [&](const json& o) {
    const std::int64_t rtt = count(member(o, "rtt_ms"));
    const std::int64_t srtt = count(member(o, "srtt_ms"));
    const std::int64_t value = rtt >= 1 ? rtt : srtt;
    if (value > 0) rtts.push_back(value);
    if (rtt > 0 && srtt > 0) jitters.push_back(std::llabs(rtt - srtt));
  };

  const json* poolCarriers = nullptr;
  if (const json* pool = member(metrics, "pool"); pool && pool->is_object()) {
    s.stalls = count(member(*pool, "stall_count"));
    s.stallMaxMs = count(member(*pool, "stall_max_ms"));
    s.rehomedFlows = count(member(*pool, "rehomed_flows"));
    poolCarriers = listOf(*pool, "carriers");
    if (poolCarriers)
      for (const json& c : *poolCarriers) {
        if (!c.is_object()) continue;
        reading(c);
        if (const json* stalled = member(c, "stalled"); stalled && stalled->is_boolean() &&
                                                       stalled->get<bool>())
          s.carrierStallMs = std::max(s.carrierStallMs, count(member(c, "stall_ms")));
        s.kernelRetransmits += count(member(c, "kernel_retrans"));
        // Records that some carrier had a kernel RTT of at least 1 ms; qualityWindowProps() gives
        // no loss figure for a window where no sample has this.
        if (const json* k = member(c, "kernel_rtt_ms")) {
          if (k->is_number_integer() ? integerOf(k).value_or(0) >= 1
                                     : (k->is_number_float() && count(k) >= 1))
            s.kernelRttSeen = true;
        }
      }
  }
  // RTTs come from the sessions when the pool lists no carriers, so a reply with both does not add
  // two sets. Session bytes count either way.
  const bool poolRtts = poolCarriers && !poolCarriers->empty();
  if (const json* sessions = listOf(metrics, "sessions"))
    for (const json& session : *sessions) {
      if (!session.is_object()) continue;
      s.rxBytes += count(member(session, "wire_received_bytes"));
      s.txBytes += count(member(session, "wire_sent_bytes"));
      if (!poolRtts) reading(session);
    }
  if (const json* transport = member(metrics, "transport"); transport && transport->is_object())
    s.tcpRetransmits = count(member(*transport, "tcp_retransmits"));
  if (const json* v2 = member(metrics, "orvix2"); v2 && v2->is_object()) {
    if (const json* carriers = listOf(*v2, "carriers"))
      for (const json& c : *carriers) {
        if (!c.is_object()) continue;
        const std::int64_t srtt = count(member(c, "srtt_ms"));
        // Here the reported variance serves as the jitter; a missing rttvar_ms adds a 0.
        if (srtt > 0) {
          rtts.push_back(srtt);
          jitters.push_back(count(member(c, "rttvar_ms")));
        }
        s.rxBytes += count(member(c, "received"));
        s.txBytes += count(member(c, "sent"));
        s.stalls += count(member(c, "stalls"));
        s.carrierStallMs = std::max(s.carrierStallMs, count(member(c, "stalled_ms")));
      }
    s.tcpRetransmits += count(member(*v2, "retransmits"));
    s.rehomedFlows += count(member(*v2, "carrier_losses"));
  }
  // Renames connected_ms to first_byte_ms and keeps the other two names. Values below 0 or above
  // 600,000 ms are dropped, leaving the stage absent rather than wrong.
  for (const auto& [from, to] : {std::pair{"connected_ms", "first_byte_ms"},
                                 std::pair{"first_flow_ms", "first_flow_ms"},
                                 std::pair{"first_dns_ms", "first_dns_ms"}}) {
    const auto v = integerOf(member(stages, from));
    if (v && *v >= 0 && *v <= 600'000) s.stages[to] = *v;
  }
  // Without an explicit count, the number of RTT readings stands in. That must happen before the
  // lists are cut to 64 entries below, or larger counts would be lost.
  if (const auto carriers = integerOf(member(reply, "carriers")))
    s.carriers = static_cast<int>(std::clamp<std::int64_t>(*carriers, 0, 1024));
  else
    s.carriers = static_cast<int>(std::min<size_t>(rtts.size(), 1024));
  if (rtts.size() > kMaxValues) rtts.resize(kMaxValues);
  if (jitters.size() > kMaxValues) jitters.resize(kMaxValues);
  s.rttSamples = std::move(rtts);
  s.jitterSamples = std::move(jitters);

  if (const json* live = member(reply, "live"); live && live->is_boolean() && !live->get<bool>())
    s.live = false;
  if (const json* g = member(reply, "tunnel_generation"); g && g->is_string())
    s.tunnelGeneration = g->get<std::string>();
  s.linkDrops = count(member(reply, "link_drops"));
  // A null or absent error is fine, but one that is neither text nor null rejects the whole
  // sample.
  if (const json* e = member(reply, "last_error")) {
    if (e->is_string())
      s.lastError = orvixLastErrorCode(e->get<std::string>());
    else if (!e->is_null())
      return std::nullopt;
  }
  if (const json* b = member(reply, "battery_opt_on"); b && b->is_boolean())
    s.batteryOptOn = b->get<bool>();
  if (const auto heard = integerOf(member(reply, "heard_ms")); heard && *heard >= 0)
    s.heardMs = *heard;
  if (const auto up = integerOf(member(reply, "up_ms")); up && *up >= 0) s.upMs = *up;
  if (const auto asked = integerOf(member(reply, "asked_ms")); asked && *asked >= 0)
    s.askedMs = *asked;
  s.heardEveryMs = std::max<std::int64_t>(integerOf(member(reply, "heard_every_ms")).value_or(0), 0);
  return s;
}

// Both samples must name a generation; otherwise this is false and a counter that fell is left for
// broke() to notice. The base made by start() has none, so the first sample is never a restart.
bool OrvixQualitySample::restartedSince(const OrvixQualitySample& other) const {
  return tunnelGeneration && other.tunnelGeneration && *tunnelGeneration != *other.tunnelGeneration;
}

// Walks the window pairwise from the base, which is the last reported sample, adding up growth
// across restarts. An empty window gives zero totals and a length of 0 seconds.
nlohmann::ordered_json qualityWindowProps(const OrvixQualitySample& base, bool final,
                                          const std::vector<OrvixQualitySample>& window) {
  const OrvixQualitySample& last = window.empty() ? base : window.back();
  const OrvixQualitySample* prev = &base;
  bool monotonic = true;
  std::int64_t rx = 0, tx = 0, drops = 0, stalls = 0, tcp = 0, kernel = 0, stallMax = 0;
  bool kernelRtt = false;
  std::vector<std::int64_t> rtts;
  std::vector<std::int64_t> jitters;
  for (const OrvixQualitySample& s : window) {
    const bool restarted = s.restartedSince(*prev);
    if (!restarted && broke(s, *prev)) monotonic = false;
    rx += growth(s.rxBytes, prev->rxBytes, restarted);
    tx += growth(s.txBytes, prev->txBytes, restarted);
    drops += growth(s.linkDrops, prev->linkDrops, restarted);
    stalls += growth(s.stalls, prev->stalls, restarted);
    tcp += growth(s.tcpRetransmits, prev->tcpRetransmits, restarted);
    kernel += growth(s.kernelRetransmits, prev->kernelRetransmits, restarted);
    // stall_max_ms is a running maximum, so it is news when the stall count grew and the maximum
    // rose with it. From 3 stalls at 900 ms to 4 at 1500 ms gives 1500; with the maximum still at
    // 900, the new stall adds nothing here.
    const std::int64_t stallsBefore = restarted ? 0 : prev->stalls;
    if (s.stalls > stallsBefore && (restarted || s.stallMaxMs > prev->stallMaxMs))
      stallMax = std::max(stallMax, s.stallMaxMs);
    stallMax = std::max(stallMax, s.carrierStallMs);
    kernelRtt = kernelRtt || s.kernelRttSeen;
    rtts.insert(rtts.end(), s.rttSamples.begin(), s.rttSamples.end());
    jitters.insert(jitters.end(), s.jitterSamples.begin(), s.jitterSamples.end());
    prev = &s;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!rtts.empty()) {
    out["rtt_p50_ms"] = *percentile(rtts, 50);
    out["rtt_p95_ms"] = *percentile(rtts, 95);
  }
  if (!jitters.empty()) {
    double sum = 0;
    for (const auto j : jitters) sum += static_cast<double>(j);
    out["jitter_ms"] = std::llround(sum / static_cast<double>(jitters.size()));
  }
  // Estimates packets as bytes over 1400 and leaves the ratio out below 100 of them (140,000
  // bytes), where a few retransmits would swing it. With 1,400,000 bytes and 12 retransmits the
  // result is 1.2 percent.
  const double packets = static_cast<double>(tx + rx) / 1400.0;
  if (monotonic && packets >= 100)
    out["retrans_pct"] = round2(std::min(static_cast<double>(tcp) * 100.0 / packets, 100.0));
  // Kernel retransmits concern sent data, so this divides by tx alone and needs at least 144,800
  // bytes.
  const double segments = static_cast<double>(tx) / 1448.0;
  if (monotonic && kernelRtt && segments >= 100)
    out["loss_pct"] = round2(std::min(static_cast<double>(kernel) * 100.0 / segments, 100.0));
  out["stalls"] = stalls;
  out["stall_max_ms"] = stallMax;
  out["link_drops"] = drops;
  out["carriers"] = last.carriers;
  if (final && monotonic) {
    out["rx_bytes"] = roundMiB(rx);
    out["tx_bytes"] = roundMiB(tx);
  }
  // A clock set back during the window gives 0, not a negative length.
  out["window_sec"] = std::max<qint64>(base.at.secsTo(last.at), 0);
  out["final"] = final;
  return out;
}

// --- The monitor.

std::shared_ptr<TunnelQualityMonitor> TunnelQualityMonitor::create(Ports ports) {
  // The methods use shared_from_this() and weak_from_this(), which need a shared owner from the
  // beginning.
  return std::shared_ptr<TunnelQualityMonitor>(new TunnelQualityMonitor(std::move(ports)));
}

// Both outlive stop(), so the send limits hold across sessions and need clearing separately.
void TunnelQualityMonitor::resetForTesting() {
  qualitySent_.clear();
  lastRehomeSent_.reset();
}

async::Task<> TunnelQualityMonitor::sleep_(std::chrono::milliseconds d) {
  if (p_.sleep) {
    auto waiting = p_.sleep(d);
    co_await std::move(waiting);
  } else {
    co_await async::delay(d);
  }
}

void TunnelQualityMonitor::start(std::string serviceId) {
  stop();
  const QDateTime t = p_.clock();
  serviceId_ = std::move(serviceId);
  protocol_ = "tolvan-orvix";
  // An all-zero base makes the first sample count in full, including traffic from before the
  // monitor started.
  OrvixQualitySample base;
  base.at = t;
  lastReported_ = base;
  lastRehome_ = base;
  lastTaken_ = base;
  // The first report is due after two minutes; later ones follow every 15 minutes.
  nextReportAt_ = t.addSecs(120);
  unavailable_ = false;
  // The timer holds a weak reference, or monitor and timer would keep each other alive.
  std::weak_ptr<TunnelQualityMonitor> weak = weak_from_this();
  std::function<void()> tick = [weak] {
    if (auto self = weak.lock()) async::detach(self->poll());
  };
  if (p_.every) {
    timer_ = p_.every(60s, std::move(tick));
  } else {
    // Stopping at once and deleting from the event loop lets timer_ be reset even while its own
    // timeout is being delivered.
    auto timer = std::shared_ptr<QTimer>(new QTimer, [](QTimer* t) {
      t->stop();
      t->deleteLater();
    });
    QObject::connect(timer.get(), &QTimer::timeout, timer.get(), std::move(tick));
    timer->start(60s);
    timer_ = timer;
  }
}

// Ends the session without sending anything. A poll still waiting sees that serviceId_ is gone and
// drops out; finish() is the way to get a last report.
void TunnelQualityMonitor::stop() {
  timer_.reset();
  serviceId_.reset();
  protocol_.reset();
  lastReported_.reset();
  lastRehome_.reset();
  lastTaken_.reset();
  nextReportAt_.reset();
  window_.clear();
  sessionRx_ = 0;
  sessionTx_ = 0;
  countersMonotonic_ = true;
  rehomeCount_ = 0;
  rehomeCause_.reset();
  rehomeGapMs_ = 0;
  carrierlessSince_.reset();
  carrierlessCause_.reset();
  lastErrorCode_.reset();
  batteryOptOn_.reset();
}

async::Task<std::optional<QString>> TunnelQualityMonitor::net_() {
  if (!p_.network) co_return std::nullopt;
  std::optional<QString> type;
  try {
    auto reading = p_.network();
    type = co_await std::move(reading);
  } catch (...) {
    type.reset();
  }
  // A failed reading leaves the last known network in place, so rehome_() can still compare
  // against it later.
  if (type) lastNetwork_ = type;
  co_return type;
}

async::Task<std::optional<OrvixQualitySample>> TunnelQualityMonitor::sample_() {
  if (unavailable_ || !p_.reader) co_return std::nullopt;
  try {
    // A reply that takes over three seconds costs this sample alone, as do other failures. A
    // missing plugin ends reading until the next start().
    auto bounded = async::timeout(p_.reader(), 3000ms);
    const json reply = co_await std::move(bounded);
    co_return OrvixQualitySample::parse(decodeOrvixQualityReply(reply), p_.clock());
  } catch (const channels::MissingPluginException&) {
    unavailable_ = true;
  } catch (...) {
  }
  co_return std::nullopt;
}

void TunnelQualityMonitor::take_(const OrvixQualitySample& s) {
  if (lastTaken_) {
    const OrvixQualitySample& p = *lastTaken_;
    const bool restarted = s.restartedSince(p);
    // One break withholds the byte totals from the final report for the rest of the session.
    if (!restarted && broke(s, p)) countersMonotonic_ = false;
    sessionRx_ += growth(s.rxBytes, p.rxBytes, restarted);
    sessionTx_ += growth(s.txBytes, p.txBytes, restarted);
  }
  lastTaken_ = s;
  window_.push_back(s);
  // Dropping the oldest loses its RTTs but not its traffic within one generation, since the next
  // sample is then compared with the last reported one.
  if (window_.size() > kMaxWindow) window_.erase(window_.begin());
  if (s.lastError) lastErrorCode_ = s.lastError;
  if (s.batteryOptOn) batteryOptOn_ = s.batteryOptOn;
}

// Compares the sample with the previous one to find a carrier change and its cause. The sample is
// passed by value because it is still needed after the waits.
async::Task<> TunnelQualityMonitor::rehome_(OrvixQualitySample s) {
  auto self = shared_from_this();
  const std::optional<OrvixQualitySample> p = lastRehome_;
  lastRehome_ = s;
  if (!p) co_return;
  std::optional<std::string> cause;
  if (s.restartedSince(*p)) {
    cause = causeFrom(s.lastError ? s.lastError : p->lastError);
    // Has to be copied before net_(), which overwrites lastNetwork_. A changed network then
    // overrides the cause taken from the error.
    const std::optional<QString> before = lastNetwork_;
    const std::optional<QString> now = co_await net_();
    if (!serviceId_) co_return;
    if (now && before && *now != *before) cause = "network_change";
  } else if (s.rehomedFlows > p->rehomedFlows) {
    cause = "stall";
  } else if (s.carriers == 0 && p->carriers >= 1) {
    // Losing the last carrier is not counted yet: the event waits until carriers return so that
    // its gap can be measured. From 2 carriers to 0 at 12:00 and back to 1 at 12:01 gives one
    // change with a gap of 60,000 ms.
    if (!carrierlessSince_) carrierlessSince_ = s.at;
    carrierlessCause_ = causeFrom(s.lastError);
  } else if (s.carriers < p->carriers) {
    cause = causeFrom(s.lastError);
  }
  if (s.carriers > 0 && carrierlessSince_) {
    rehomeGapMs_ = std::max<std::int64_t>(rehomeGapMs_, carrierlessSince_->msecsTo(s.at));
    carrierlessSince_.reset();
    // A cause found in this sample takes precedence over the one stored when the carriers went.
    if (!cause) cause = carrierlessCause_.value_or("other");
    carrierlessCause_.reset();
  }
  if (cause) {
    ++rehomeCount_;
    rehomeCause_ = cause;
  }
  // Runs even without a new change, so a count held back by the spacing goes out on a later poll.
  co_await flushRehome_(s.at);
}

async::Task<> TunnelQualityMonitor::flushRehome_(QDateTime t) {
  auto self = shared_from_this();
  if (rehomeCount_ == 0) co_return;
  // Within a minute of the last event nothing is sent, and count, cause and longest gap keep
  // gathering for the next one. A negative distance, after a clock set back, does not block
  // sending.
  if (lastRehomeSent_) {
    const qint64 since = lastRehomeSent_->msecsTo(t);
    if (since >= 0 && since < 60'000) co_return;
  }
  lastRehomeSent_ = t;
  Json props = Json::object();
  props["service_id"] = serviceId_.value_or("");
  props["protocol"] = protocol_.value_or("");
  props["cause"] = rehomeCause_.value_or("other");
  props["gap_ms"] = rehomeGapMs_;
  props["count"] = rehomeCount_;
  // Cleared before the wait for the network, with the figures already copied into props, so that
  // later changes belong to the next event.
  rehomeCount_ = 0;
  rehomeCause_.reset();
  rehomeGapMs_ = 0;
  const std::optional<QString> network = co_await net_();
  if (network) props["network"] = network->toStdString();
  if (!p_.sender) co_return;
  auto sending = p_.sender("carrier_rehome", std::move(props));
  co_await std::move(sending);
}

// Allows four reports in a rolling hour and fewer than 100 already sent within a day. Entries
// dated after t, left by a clock set back, count as part of the last hour.
bool TunnelQualityMonitor::allowQuality_(const QDateTime& t) {
  qualitySent_.erase(std::remove_if(qualitySent_.begin(), qualitySent_.end(),
                                    [&t](const QDateTime& x) { return x.msecsTo(t) >= 86'400'000; }),
                     qualitySent_.end());
  const auto lastHour = std::count_if(qualitySent_.begin(), qualitySent_.end(),
                                      [&t](const QDateTime& x) { return x.msecsTo(t) < 3'600'000; });
  return lastHour < 4 && qualitySent_.size() < 100;
}

async::Task<> TunnelQualityMonitor::report_(bool final) {
  auto self = shared_from_this();
  if (!lastReported_ || !serviceId_ || window_.empty()) co_return;
  const QDateTime t = window_.back().at;
  // A refused report keeps both window and base, so the next one covers the longer stretch.
  if (!allowQuality_(t)) co_return;
  qualitySent_.push_back(t);
  Json figures = qualityWindowProps(*lastReported_, final, window_);
  // The window reaches back just to the last report, so its byte totals give way to those of the
  // whole session, or to none after a break.
  if (final) {
    figures.erase("rx_bytes");
    figures.erase("tx_bytes");
    if (countersMonotonic_) {
      figures["rx_bytes"] = roundMiB(sessionRx_);
      figures["tx_bytes"] = roundMiB(sessionTx_);
    }
  }
  Json props = Json::object();
  props["service_id"] = *serviceId_;
  props["protocol"] = protocol_.value_or("");
  // The base moves and the window empties before the first wait, once the figures are computed;
  // otherwise the same samples could be reported twice.
  lastReported_ = window_.back();
  window_.clear();
  const std::optional<QString> network = co_await net_();
  props["network"] = network ? network->toStdString() : std::string();
  for (auto it = figures.begin(); it != figures.end(); ++it) props[it.key()] = it.value();
  if (!p_.sender) co_return;
  auto sending = p_.sender("tunnel_quality", std::move(props));
  co_await std::move(sending);
}

async::Task<> TunnelQualityMonitor::poll() {
  auto self = shared_from_this();
  if (!serviceId_ || polling_) co_return;
  // Keeps polls from overlapping and lets finish() wait for one under way. Clear resets it on each
  // exit, and self, declared earlier, keeps the monitor alive until then.
  polling_ = true;
  struct Clear {
    TunnelQualityMonitor* m;
    ~Clear() { m->polling_ = false; }
  } clear{this};
  const std::string sid = *serviceId_;
  const std::optional<OrvixQualitySample> s = co_await sample_();
  if (!s || serviceId_ != sid || !s->live) co_return;
  take_(*s);
  if (!lastErrorCode_ && s->carriers >= 1) {
    // Takes the larger of the growth since start() and the sample's own totals, and needs 20 MiB,
    // a carrier and a session without any error so far.
    const std::int64_t traffic = std::max(sessionRx_ + sessionTx_, s->rxBytes + s->txBytes);
    if (traffic >= kStoreReviewBytes) {
      std::weak_ptr<TunnelQualityMonitor> weak = self;
      std::function<bool()> still = [weak, sid] {
        auto m = weak.lock();
        return m && m->serviceId_ == sid;
      };
      async::detach(StoreReview::instance().onSessionTraffic(traffic, std::move(still)));
    }
  }
  co_await rehome_(*s);
  if (serviceId_ != sid) co_return;
  if (nextReportAt_ && s->at >= *nextReportAt_) {
    co_await report_(false);
    // stop() may have cleared the due time during the report. Missed slots are skipped: due at
    // 12:02 with a sample at 12:40, the next is 12:47, so a long pause yields one report.
    if (nextReportAt_)
      while (*nextReportAt_ <= s->at) *nextReportAt_ = nextReportAt_->addSecs(900);
  }
}

async::Task<std::optional<TunnelQualityMonitor::Result>> TunnelQualityMonitor::finish() {
  auto self = shared_from_this();
  if (!serviceId_) co_return std::nullopt;
  // With the timer gone no new tick starts, and a poll under way is waited for, so that two tasks
  // don't add to the totals at once.
  timer_.reset();
  while (polling_) co_await sleep_(20ms);
  try {
    const std::optional<OrvixQualitySample> s = co_await sample_();
    // A live sample from another generation already belongs to a newer tunnel and would spoil this
    // session's totals. One that is no longer live is still taken here, though poll() discards
    // those.
    if (s && !(s->live && lastTaken_ && s->restartedSince(*lastTaken_))) {
      take_(*s);
      co_await rehome_(*s);
    }
    co_await report_(true);
  } catch (...) {
  }
  // Copied before stop() clears both values; a failure while sampling or sending does not keep the
  // result from being returned.
  Result result{batteryOptOn_, lastErrorCode_};
  stop();
  co_return result;
}

async::Task<std::map<std::string, std::int64_t>> TunnelQualityMonitor::connectStages() {
  auto self = shared_from_this();
  std::optional<OrvixQualitySample> s = co_await sample_();
  if (!s) co_return std::map<std::string, std::int64_t>{};
  // DNS and first flow times may arrive late, so one more reading follows after a second; if it
  // fails, the first one stands. Neither goes through take_(), so session totals stay untouched.
  if (!s->stages.count("first_dns_ms") || !s->stages.count("first_flow_ms")) {
    co_await sleep_(1000ms);
    std::optional<OrvixQualitySample> again = co_await sample_();
    if (again) s = std::move(again);
  }
  co_return s->stages;
}

}  // namespace tolvan::services
