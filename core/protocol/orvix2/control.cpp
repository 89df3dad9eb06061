// The session's control plane on stream 0: the client's announcements, the
// node's authorization, opening, refusing and resetting flows, and draining.

#include <nlohmann/json.hpp>

#include <shared_mutex>

#include "core/protocol/orvix2/session.h"
#include "core/protocol/strict_json.h"

namespace orvix::orvix2 {

namespace {

using Json = nlohmann::ordered_json;

std::vector<uint8_t> bytesOf(const std::string& s) {
  return {s.begin(), s.end()};
}

ctrlMsg message(ctrlType t, uint32_t flow, std::vector<uint8_t> payload) {
  ctrlMsg m;
  m.t = t;
  m.flow = flow;
  m.payload = std::move(payload);
  return m;
}

// The Authorized record: an object whose two fields, when present, are
// 32-bit numbers. Its values are not kept.
Error checkAuthorized(std::span<const uint8_t> p) {
  auto doc =
      protocol::StrictParse(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
  if (!doc || !doc.value().is_object()) return ErrProtocol;
  for (const char* key : {"policy_generation", "lease_seconds"}) {
    auto it = doc.value().find(key);
    if (it != doc.value().end() && !it->is_null() && !it->is_number_unsigned()) return ErrProtocol;
  }
  return {};
}

}  // namespace

std::string SessionInfo::toJSON() const {
  Json j;
  j["routing_revision"] = routing_revision;
  j["split_config_revision"] = split_config_revision;
  j["policy_generation"] = policy_generation;
  if (!device_id.empty()) j["device_id"] = device_id;
  if (!entry_node_id.empty()) j["entry_node_id"] = entry_node_id;
  if (!device_session_id.empty()) j["device_session_id"] = device_session_id;
  if (generation != 0) j["generation"] = generation;
  return j.dump();
}

void Session::sendCtrl(const ctrlMsg& m) {
  const std::vector<uint8_t> bytes = encodeCtrl(m);
  std::lock_guard lk(ctrlMu_);
  ctrl->queueControl(bytes);
}

asio::awaitable<Error> Session::start(Context c, uint32_t carriers) {
  Json caps;
  caps["features"] = lim.Features;
  caps["max_chunk"] = lim.MaxChunk;
  caps["max_datagram"] = lim.MaxDatagram;
  caps["carriers"] = carriers;
  sendCtrl(message(cCapabilities, 0, bytesOf(caps.dump())));
  sendCtrl(message(cSession, 0, bytesOf(cfg.Session.toJSON())));
  auto callerDone = protocol::Signal::whenDone(ex_, c);
  int w =
      co_await protocol::waitAny(std::nullopt, authorized_.get(), done_.get(), callerDone.get());
  if (w == 0 || authorized_->fired()) co_return Error{};
  if (w == 1) co_return Err();
  co_return c.Err();
}

asio::awaitable<void> Session::ctrlLoop() {
  std::vector<uint8_t> buf;
  for (;;) {
    auto chunkRead = co_await ctrl->ReadChunk();
    if (!chunkRead) {
      if (!done_->fired()) fail(ErrProtocol);
      co_return;
    }
    buf.insert(buf.end(), chunkRead.value().begin(), chunkRead.value().end());
    size_t at = 0;
    while (buf.size() - at >= ctrlHeader) {
      std::span<const uint8_t, ctrlHeader> hdr(buf.data() + at, ctrlHeader);
      auto len = checkCtrlHeader(hdr);
      if (!len) {
        fail(ErrProtocol);
        co_return;
      }
      if (buf.size() - at < ctrlHeader + len.value()) break;
      std::span<const uint8_t> payload(buf.data() + at + ctrlHeader, len.value());
      if (checkCtrlPayload(hdr[0], payload)) {
        fail(ErrProtocol);
        co_return;
      }
      ctrlMsg m = message(static_cast<ctrlType>(hdr[0]), getU32(hdr.data() + 4),
                          std::vector<uint8_t>(payload.begin(), payload.end()));
      at += ctrlHeader + len.value();
      if (Error err = clientCtrl(m)) {
        log("orvix2: control violation: " + err.message());
        fail(err);
        co_return;
      }
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(at));
  }
}

Error Session::clientCtrl(const ctrlMsg& m) {
  switch (m.t) {
    case cAuthorized:
      if (Error err = checkAuthorized(m.payload)) return err;
      authorized_->fire();
      return {};
    case cGoAway: {
      draining = true;
      const uint16_t code = getU16(m.payload.data());
      const Error err =
          code == 0 ? Error::FromCode(Code::Draining) : Error::FromCode(static_cast<Code>(code));
      const nanos drain = static_cast<nanos>(getU32(m.payload.data() + 2)) * kMilli;
      if (drain == 0) {
        fail(err);
      } else {
        std::weak_ptr<Session> weak = shared_from_this();
        after(drain, [weak, err] {
          if (auto s = weak.lock()) s->fail(err);
        });
      }
      return {};
    }
    case cOpenOK:
    case cOpenErr: {
      streamPtr st;
      {
        std::lock_guard lk(mu);
        if (auto it = streams.find(m.flow); m.flow != 0 && it != streams.end()) st = it->second;
      }
      if (!st) {
        assocPtr a;
        {
          std::shared_lock lk(amu);
          if (auto it = assocs.find(m.flow); it != assocs.end()) a = it->second;
        }
        if (!a) return {};  // the opener gave up
        if (!a->opening.load()) return ErrProtocol;
        if (m.t == cOpenOK) {
          a->setBound(protocol::DecodeEndpoint(m.payload).value());
          a->opening = false;
          a->openDone->fire();
        } else {
          resetAssoc(a, getU16(m.payload.data()), false);
        }
        return {};
      }
      if (!st->opening.load()) return ErrProtocol;
      if (m.t == cOpenOK) {
        st->bound = protocol::DecodeEndpoint(m.payload).value();
        st->opening = false;
        st->openDone->fire();
      } else {
        resetStream(st, getU16(m.payload.data()), false);
      }
      return {};
    }
    case cReset:
      resetFlow(m.flow, getU16(m.payload.data()));
      return {};
    case cFinal: {
      if (!credit.on) return ErrProtocol;
      std::lock_guard lk(mu);
      return onFinal(m.flow, getU64(m.payload.data()));
    }
    default:
      return ErrProtocol;
  }
}

void Session::resetFlow(uint32_t id, uint16_t code) {
  if (id == 0) return;
  streamPtr st;
  {
    std::lock_guard lk(mu);
    if (auto it = streams.find(id); it != streams.end()) st = it->second;
  }
  if (st) {
    resetStream(st, code, false);
    return;
  }
  assocPtr a;
  {
    std::shared_lock lk(amu);
    if (auto it = assocs.find(id); it != assocs.end()) a = it->second;
  }
  if (a) resetAssoc(a, code, false);
}

asio::awaitable<Result<connPtr>> Session::DialContext(Context c, std::string network,
                                                      std::string address) {
  auto ep = protocol::ParseEndpoint(address);
  if (!ep) co_return ep.error();
  co_return co_await DialEndpoint(std::move(c), std::move(network), ep.value());
}

asio::awaitable<Result<connPtr>> Session::DialEndpoint(Context c, std::string network,
                                                       protocol::Endpoint ep) {
  auto callerDone = protocol::Signal::whenDone(ex_, c);
  if (!authorized_->fired()) {
    co_await protocol::waitAny(std::nullopt, authorized_.get(), done_.get(), callerDone.get());
    if (done_->fired()) co_return Err();
    if (c.Done()) co_return c.Err();
  }
  const bool udp = network == "udp";
  if ((network != "tcp" && !udp) || (!ep.RoutingDomain.empty() && lim.RoutingRevision == 0) ||
      !ep.ExitHint.empty())
    co_return Error::FromCode(Code::FeatureUnsupported);
  auto wire = ep.MarshalBinary();
  if (!wire) co_return wire.error();
  if (draining) co_return Error::FromCode(Code::Draining);
  std::unique_lock ctrlLock(ctrlMu_);
  while (ctrl->sendHeld.load() > ctrlQueueMax) {
    ctrlLock.unlock();
    int w = co_await protocol::waitAny(protocol::Clock::now() + std::chrono::milliseconds(10),
                                       done_.get(), callerDone.get());
    if (w == 0) co_return Err();
    if (w == 1) co_return c.Err();
    ctrlLock.lock();
  }
  streamPtr st;
  assocPtr a;
  std::optional<eviction> victim;
  {
    std::lock_guard lk(mu);
    size_t live;
    {
      std::shared_lock alk(amu);
      live = streams.size() - 1 + assocs.size();
    }
    if (high_ >= maxFlowID) co_return Error::FromCode(Code::LimitExceeded);
    if (live >= lim.MaxFlows) {
      victim = evictLocked(now());
      if (!victim) {
        ++stats.limitRefused;
        co_return Error::FromCode(Code::LimitExceeded);
      }
    }
    high_ = high_ == 0 ? 1 : high_ + 2;
    if (udp) {
      a = newAssoc(*this, high_, ep);
      std::unique_lock alk(amu);
      assocs[a->id] = a;
    } else {
      st = newStream(*this, high_);
      st->opening = true;
      st->remote = ep;
      takeStream(st);
    }
  }
  const uint32_t fid = udp ? a->id : st->id;
  protocol::Signal* answered = udp ? a->openDone.get() : st->openDone.get();
  if (victim) {
    victim->finish();
    std::vector<uint8_t> code(2);
    putU16(code.data(), static_cast<uint16_t>(Code::IdleTimeout));
    ctrl->queueControl(encodeCtrl(message(cReset, victim->id, code)));
  }
  ++stats.opens;
  ctrl->queueControl(encodeCtrl(message(udp ? cOpenUDP : cOpenTCP, fid, wire.value())));
  ctrlLock.unlock();
  int w = co_await protocol::waitAny(std::nullopt, done_.get(), callerDone.get(), answered);
  if (!answered->fired()) {
    if (w == 0 || done_->fired()) co_return Err();
    if (udp)
      resetAssoc(a, static_cast<uint16_t>(Code::Cancelled), true);
    else
      resetStream(st, static_cast<uint16_t>(Code::Cancelled), true);
    co_return c.Err();
  }
  if (Error err = udp ? a->storedErr() : st->storedErr()) {
    ++stats.openErrors;
    co_return err;
  }
  // The flow refers to its session, which stays allocated while the caller
  // holds the flow (without keeping it from ending).
  auto hold = [self = shared_from_this()](const std::shared_ptr<conn>& flow) {
    auto both = std::make_shared<std::pair<SessionPtr, connPtr>>(self, flow);
    return connPtr(both, flow.get());
  };
  if (udp) {
    ++stats.assocsOpened;
    co_return hold(a);
  }
  ++stats.streamsOpened;
  co_return hold(st);
}

}  // namespace orvix::orvix2
