#include "testbed/node/orvix2_node.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "core/protocol/orvix2/frame.h"
#include "core/protocol/orvix2/handshake_records.h"

namespace tolvan::node::orvix2 {

namespace wire = orvix::orvix2;

namespace {

// What this node offers of the features a client may ask for.
const char* kOffered[] = {"m4", "dgram-dup", "resume", "standby", "credit"};

bool offered(const std::string& feature) {
  return std::find(std::begin(kOffered), std::end(kOffered), feature) != std::end(kOffered);
}

bool send(FdStream& c, uint8_t type, std::span<const uint8_t> payload) {
  const auto bytes = wire::encodeFrame(type, payload);
  return !orvix::protocol::writeAll(c, bytes);
}

bool sendSessionError(FdStream& c, uint16_t code) {
  uint8_t p[2];
  wire::putU16(p, code);
  return send(c, wire::fSessionError, p);
}

wire::settings grant(const Config& config, const wire::hello& h, uint32_t carrierID) {
  wire::settings s;
  s.Protocol = wire::kProtocolName;
  s.Major = 2;
  s.SessionState = h.Join ? "joined" : "new";
  s.SessionID = h.SessionID;
  s.Generation = h.Generation;
  s.CarrierID = carrierID;
  for (const auto& f : h.Features)
    if (offered(f) && !(config.orvix2NoCredit && f == "credit")) s.Features.push_back(f);
  s.MaxChunk = h.MaxChunk;
  s.MaxDatagram = h.MaxDatagram;
  s.StreamWindow =
      config.streamWindow ? std::min(config.streamWindow, h.StreamWindow) : h.StreamWindow;
  s.StreamWindow = std::max<uint32_t>(s.StreamWindow, 65536);
  s.ConnectionWindow = config.connectionWindow
                           ? std::min(config.connectionWindow, h.ConnectionWindow)
                           : h.ConnectionWindow;
  s.ConnectionWindow = std::max(s.ConnectionWindow, s.StreamWindow);
  s.MaxFlows = std::min(wire::flowsWanted(h.MaxFlows, h.Features), wire::maxWireFlows);
  s.UDPIdleMS = std::clamp<uint32_t>(config.udpIdleMs, 10000, 300000);
  s.IdleProbeMS = std::clamp<uint32_t>(config.idlePingMs, 1000, 120000);
  s.SessionGraceMS = 30000;
  return s;
}

// Reads frames until the carrier ends; the first bad one ends it.
void readSession(const Config& config, FdStream& c) {
  std::array<uint8_t, wire::headerSize> hdr;
  uint64_t frames = 0;
  for (;;) {
    auto f = wire::readFrame(c, hdr, true);
    if (!f) {
      logLine(config, "orvix2 carrier ended after " + std::to_string(frames) +
                          " frames: " + f.error().message());
      return;
    }
    ++frames;
  }
}

}  // namespace

bool Sessions::create(const std::string& id, uint32_t generation,
                      std::shared_ptr<NodeSession> session) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = sessions_.try_emplace(id, Entry{generation, 1, 1, std::move(session)});
  return fresh;
}

std::optional<std::pair<uint32_t, std::shared_ptr<NodeSession>>> Sessions::join(
    const std::string& id, uint32_t generation) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.generation != generation || it->second.session->lost())
    return std::nullopt;
  ++it->second.live;
  return std::pair{++it->second.carriers, it->second.session};
}

void Sessions::leave(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  if (it->second.live > 0) --it->second.live;
  if (it->second.live == 0) sessions_.erase(it);
}

void serveCarrier(const Config& config, std::shared_ptr<FdStream> carrier, Sessions& sessions) {
  FdStream& c = *carrier;
  std::array<uint8_t, wire::headerSize> hdr;
  auto first = wire::readFrame(c, hdr, false);
  if (!first || first.value().type != wire::fHello) {
    logLine(config, "orvix2: no hello");
    return;
  }
  const auto& p = first.value().payload;
  auto h = wire::decodeHello(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
  if (!h || h.value().validate()) {
    sendSessionError(c, static_cast<uint16_t>(orvix::Code::ProtocolError));
    logLine(config, "orvix2: bad hello");
    return;
  }
  const wire::hello& hello = h.value();
  logLine(config, "orvix2 hello carrier_seq=" + std::to_string(hello.CarrierSeq) +
                      " join=" + (hello.Join ? "true" : "false"));
  if (config.silent) {
    readSession(config, c);
    return;
  }
  if (config.refuse) {
    sendSessionError(c, *config.refuse);
    logLine(config, "orvix2: refused");
    return;
  }
  uint32_t carrierID = 1;
  std::shared_ptr<NodeSession> session;
  if (hello.Join) {
    auto joined = sessions.join(hello.SessionID, hello.Generation);
    if (!joined) {
      sendSessionError(c, wire::CodeSessionUnknown);
      logLine(config, "orvix2: join of an unknown session");
      return;
    }
    std::tie(carrierID, session) = *joined;
  } else if (const wire::settings first = grant(config, hello, 1);
             session = std::make_shared<NodeSession>(
                 config, hello.Generation, first.StreamWindow, first.ConnectionWindow,
                 std::find(first.Features.begin(), first.Features.end(), "credit") !=
                     first.Features.end()),
             !sessions.create(hello.SessionID, hello.Generation, session)) {
    sendSessionError(c, wire::CodeSessionMismatch);
    logLine(config, "orvix2: the session exists already");
    return;
  }
  wire::settings s = grant(config, hello, carrierID);
  // Fault: the settings of another session.
  if (config.orvix2OtherSession && hello.Join) s.SessionID = std::string(32, 'f');
  const std::string json = s.toJSON();
  bool ready =
      send(c, wire::fSettings, {reinterpret_cast<const uint8_t*>(json.data()), json.size()});
  if (ready) {
    auto r = wire::readFrame(c, hdr, false);
    const auto id = r ? r.value().payload : std::vector<uint8_t>{};
    std::string hex;
    static const char* digits = "0123456789abcdef";
    for (uint8_t b : id) {
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    ready = r && r.value().type == wire::fReady && hex == hello.SessionID;
  }
  if (!ready) {
    logLine(config, "orvix2: no ready");
    sessions.leave(hello.SessionID);
    return;
  }
  logLine(config,
          "orvix2 ready carrier_id=" + std::to_string(carrierID) + " state=" + s.SessionState);
  // A carrier that takes no byte for this long is cut (its chunks go out
  // on the others): far beyond a live client's pauses, far below the
  // minutes a kernel retries a connection whose path back is gone.
  carrier->limitWrites(std::chrono::seconds(10));
  session->serve(carrierID, carrier, hello.CarrierRole == "standby");
  sessions.leave(hello.SessionID);
}

}  // namespace tolvan::node::orvix2
