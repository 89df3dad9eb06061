// Drives one v2 session through a sequence of frames from a hostile node,
// as its carriers' readers hand them over, between the flows' own writes
// and reads and the passing of time: chunks in runs (in order, early, far
// ahead, on the control stream, for streams that went), acknowledgements,
// FINs, resumes, probes and the rest. After every step the intake's bounds
// hold: each stream's early bytes within its window and their count within
// the stream's and the session's share, every count matching what is held;
// once the session ends, nothing is left held early.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/protocol/frame_io.h"
#include "core/protocol/orvix2/frame.h"
#include "core/protocol/orvix2/session.h"

using namespace orvix::orvix2;

namespace {

// The input, read a field at a time; zeros once it is used up.
struct input {
  const uint8_t* p;
  size_t n;
  bool done() const { return n == 0; }
  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) << 16 | u16(); }
};

std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
  std::vector<uint8_t> out;
  for (uint32_t w : ws) {
    out.resize(out.size() + 4);
    putU32(out.data() + out.size() - 4, w);
  }
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// The bounds of the chunk intake, under the session's lock.
void invariants(Session& s) {
  std::lock_guard lk(s.mu);
  const streamLimits& lim = s.limits();
  int64_t early = 0;
  for (const auto& [id, st] : s.streams) {
    int64_t bytes = 0;
    for (const auto& [seq, data] : st->ooo) {
      check(seq > st->recvNext && !data.empty());
      bytes += static_cast<int64_t>(data.size());
    }
    check(bytes == st->oooB);
    check(st->oooB <= lim.StreamWindow + lim.MaxChunk);
    check(static_cast<int64_t>(st->ooo.size()) <= earlyChunkLimit(lim));
    check(st->readyHeld.load() >= st->oooB);
    early += static_cast<int64_t>(st->ooo.size());
  }
  check(early == s.totals().earlyChunks);
  check(early <= sessionEarlyChunkLimit(lim));
  if (s.Done().fired()) check(s.streams.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input in{data, size};
  const uint8_t flags = in.u8();
  asio::io_context io;
  nanos clock = 1'700'000'000 * kSecond;
  Config cfg;
  cfg.clock = [&clock] { return clock; };
  cfg.after = [](nanos, std::function<void()>) {};
  Limits lim = DefaultLimits();
  lim.Features = {"m4", "resume"};
  if (flags & 1) lim.Features.push_back("credit");
  if (flags & 2) {
    // Small windows: the bounds are reached in a few frames.
    lim.StreamWindow = 65536;
    lim.ConnectionWindow = 262144;
  }
  auto s = newSession(orvix::Context::Background(), io.get_executor(), 1, {9, 9}, lim, cfg);
  std::vector<carrierPtr> cars;
  std::vector<orvix::protocol::CarrierPtr> far;
  for (int i = 0; i < 3; ++i) {
    auto [near, other] = orvix::protocol::makeMemoryCarrierPair(io.get_executor(), 1 << 20);
    auto c = s->addCarrierRole(near, "fuzz", i == 2);
    check(bool(c));
    cars.push_back(c.value());
    far.push_back(other);
  }
  std::vector<streamPtr> flows = {s->addStream(1), s->addStream(3), s->addStream(5)};
  const uint32_t ids[] = {0, 1, 3, 5, 9};
  const uint32_t maxChunk = s->limits().MaxChunk;

  // What a carrier's reader does with a frame: its payload checked first;
  // a chunk comes whole or with its words apart, as the reader has it.
  auto deliver = [&](carrier& c, uint8_t type, std::vector<uint8_t> p, bool apart = false) {
    if (checkPayload(type, p)) return;
    orvix::Error err;
    if (type == fChunk && apart) {
      std::array<uint8_t, chunkFields> w;
      std::copy(p.begin(), p.begin() + chunkFields, w.begin());
      err = s->handleChunk(c, w, std::vector<uint8_t>(p.begin() + chunkFields, p.end()), clock);
    } else {
      err = s->handleFrame(c, type, std::move(p), clock);
    }
    if (err) s->carrierLost(c, err);
  };
  auto streamOf = [&](uint32_t id) -> streamPtr {
    std::lock_guard lk(s->mu);
    auto it = s->streams.find(id);
    return it == s->streams.end() ? nullptr : it->second;
  };

  // Chunks per input at most: enough to pass every bound at the default
  // windows, a byte each.
  int64_t budget = 65536;
  for (int step = 0; !in.done() && step < 4096 && !s->Done().fired(); ++step) {
    const uint8_t op = in.u8();
    carrier& c = *cars[(op >> 3) % cars.size()];
    const uint32_t sid = ids[in.u8() % 5];
    const streamPtr st = streamOf(sid);
    const uint32_t recvNext = st ? st->recvNext : 0, nextSeq = st ? st->nextSeq : 0;
    switch (op & 7) {
      case 0: {  // a run of chunks, long or short: in order, early or far ahead
        const uint32_t stride = op & 0x40 ? 4099 : 1;
        uint32_t seq = recvNext + in.u16() % 64 * (op & 0x80 ? 1024 : 1);
        const uint32_t gen = in.u8() % 3;
        const size_t len = 1 + in.u16() % maxChunk;
        const int runs = 1 + in.u8() * (op & 0x20 ? 64 : 1);
        std::vector<uint8_t> p = words({sid, 0, gen});
        p.resize(chunkFields + len, 'c');
        for (int r = 0; r < runs && budget > 0 && !s->Done().fired();
             ++r, seq += stride, --budget) {
          putU32(p.data() + 4, seq);
          deliver(c, fChunk, p, r % 2 == 1);
        }
        break;
      }
      case 1: {  // an acknowledgement, with credit or not
        ackFrame a;
        a.stream = sid;
        a.cum = nextSeq + 1 - in.u8() % 4;
        a.window = in.u32();
        for (int i = in.u8() % 4; i > 0; --i) {
          const uint32_t start = a.cum + in.u8() % 32;
          a.sack.push_back({start, start + 1 + in.u8() % 8});
        }
        a.credit = op & 0x40;
        a.edge = in.u32();
        a.sedge = in.u32();
        deliver(c, a.credit ? fAck2 : fAck, a.credit ? encodeAck2(a) : encodeAck(a));
        break;
      }
      case 2:  // a FIN near what arrived
        deliver(c, fFin, words({sid, recvNext + in.u8() % 8u - 2u}));
        break;
      case 3: {  // probes or their answers, in runs
        const int runs = 1 + in.u8();
        std::vector<uint8_t> p = words({in.u32(), 0, 0});
        putU64(p.data() + 4, static_cast<uint64_t>(clock - in.u16() * kMilli));
        for (int r = 0; r < runs; ++r) deliver(c, op & 0x40 ? fProbeAck : fProbe, p);
        break;
      }
      case 4:  // a resume
        deliver(c, fResume, words({sid, in.u8() % 3u, 0, nextSeq + 1 - in.u8() % 4u}));
        break;
      case 5: {  // the rest a node may send
        const uint8_t kinds[] = {fBye, fCreditProbe, fDgram, fSessionError};
        const uint8_t t = kinds[in.u8() % 4];
        std::vector<uint8_t> p;
        if (t == fBye || t == fSessionError) p = {0, in.u8()};
        if (t == fCreditProbe) p = words({sid});
        if (t == fDgram) {
          p = words({in.u8() % 4u, in.u32(), 1});
          p.resize(p.size() + in.u8(), 'd');
        }
        deliver(c, t, std::move(p));
        break;
      }
      case 6:  // time passes and the session's tasks run
        clock += in.u16() * kMilli / 4;
        for (int turns = 0; io.poll_one() > 0 && turns < 1000; ++turns) {
        }
        break;
      default: {  // the flows' own writes, reads and ends
        if (flows.empty()) break;
        const streamPtr& f = flows[in.u8() % flows.size()];
        std::vector<uint8_t> buf(in.u16() % 40000);
        if (op & 0x40)
          (void)f->tryWrite(buf);
        else if (op & 0x80)
          f->Close();
        else
          (void)f->tryRead(buf);
        break;
      }
    }
    invariants(*s);
  }
  s->fail(orvix::protocol::ErrClosed);
  io.restart();
  for (int turns = 0; io.poll_one() > 0 && turns < 100000; ++turns) {
  }
  invariants(*s);
  check(s->totals().earlyChunks == 0);
  return 0;
}
