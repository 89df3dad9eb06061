// Protocol v1 hot paths against baselines from the same run:
// - a 16 KiB Data frame written and read back through the frame codec, against
//   copying the same bytes in and out of the carrier buffer (the least any
//   framing can cost);
// - split-plan lookups of addresses and names in a plan of 2000 rules, against
//   scanning the rules in order;
// - refusing a 64 MiB profile envelope (time and peak memory), against copying
//   the envelope out of the caller's argument, which every export does.
// Prints one ratio line each.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/engine/profile_settings.h"
#include "core/protocol/frame.h"
#include "core/protocol/ip_addr.h"
#include "core/protocol/split/matcher.h"

using namespace orvix::protocol;

namespace {

// Bytes held through operator new, and their high-water mark since the last
// reset: the memory figures. Counting costs every allocation the same, in the
// measured path and the baseline alike.
std::atomic<size_t> liveBytes{0}, peakBytes{0};

void resetPeak() {
  peakBytes = liveBytes.load();
}

}  // namespace

void* operator new(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const size_t live = liveBytes += malloc_usable_size(p);
  size_t peak = peakBytes.load();
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void* operator new[](size_t size) {
  return ::operator new(size);
}
void operator delete(void* p) noexcept {
  if (p != nullptr) liveBytes -= malloc_usable_size(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  ::operator delete(p);
}
void operator delete(void* p, size_t) noexcept {
  ::operator delete(p);
}
void operator delete[](void* p, size_t) noexcept {
  ::operator delete(p);
}

namespace {

// Wall time and peak memory above what was held before, of one run of `fn`.
template <typename Fn>
std::pair<double, double> millisAndMiB(Fn fn) {
  const size_t before = liveBytes.load();
  resetPeak();
  const auto start = std::chrono::steady_clock::now();
  fn();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return {std::chrono::duration<double, std::milli>(elapsed).count(),
          static_cast<double>(peakBytes.load() - before) / (1 << 20)};
}

template <typename Fn>
double nanosPerRun(Fn fn, int runs) {
  fn();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) fn();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(elapsed).count() / runs;
}

// A carrier that keeps one frame's bytes.
class Loop : public ByteReader, public ByteWriter {
 public:
  int64_t Write(std::span<const uint8_t> bytes, Error&) override {
    buffer.resize(bytes.size());
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    pos = 0;
    return static_cast<int64_t>(bytes.size());
  }
  size_t Read(std::span<uint8_t> out, Error& err) override {
    if (pos == buffer.size()) {
      err = ErrEOF;
      return 0;
    }
    const size_t n = std::min(out.size(), buffer.size() - pos);
    std::memcpy(out.data(), buffer.data() + pos, n);
    pos += n;
    return n;
  }
  std::vector<uint8_t> buffer;
  size_t pos = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::stoi(argv[1]) : 20000;
  size_t sink = 0;

  const Frame data{Type::Data, 0, 1, std::vector<uint8_t>(16384, 0x5A)};
  Loop loop;
  const double codec = nanosPerRun(
      [&] {
        (void)WriteFrame(loop, data);
        auto frame = ReadFrame(loop, HardMaxPayload, true);
        sink += frame.ok() ? frame.value().Payload.size() : 0;
      },
      runs);
  std::vector<uint8_t> wire(HeaderSize + data.Payload.size());
  const double copy = nanosPerRun(
      [&] {
        Error ignored;
        std::memcpy(wire.data() + HeaderSize, data.Payload.data(), data.Payload.size());
        loop.Write(wire, ignored);
        std::vector<uint8_t> payload(data.Payload.size());
        std::memcpy(payload.data(), loop.buffer.data() + HeaderSize, payload.size());
        sink += payload.size();
      },
      runs);
  std::printf(
      "16 KiB Data frame write+read %.0f ns, plain copy baseline %.0f ns: %.2fx of the copy's "
      "speed\n",
      codec, copy, copy / codec);

  split::Plan plan{1, "e", {}, "tunnel"};
  for (int i = 0; i < 2000; ++i) {
    plan.rules.push_back(
        {{std::to_string(10 + i % 200) + "." + std::to_string(i / 200) + ".0.0/16"},
         {"site" + std::to_string(i) + ".example"},
         "direct"});
  }
  auto matcher = split::NewMatcher(plan);
  if (!matcher) return 1;
  const char* hosts[] = {"203.0.113.9", "15.3.1.1", "www.site1999.example", "unknown.example.org"};
  const double match = nanosPerRun(
      [&] {
        for (const char* h : hosts) sink += matcher.value().index(h);
      },
      runs / 10);
  const double scan = nanosPerRun(
      [&] {
        for (const char* h : hosts) {
          size_t found = plan.rules.size();
          auto addr = IPAddr::Parse(h);
          for (size_t r = 0; r < plan.rules.size() && found == plan.rules.size(); ++r) {
            for (const auto& n : plan.rules[r].networks) {
              auto p = split::ParsePrefix(n);
              if (addr && p && split::Prefix::Of(addr->unmap(), p.value().bits) == p.value())
                found = r;
            }
            for (const auto& d : plan.rules[r].domains) {
              const std::string host = h;
              if (host == d || (host.size() > d.size() && host.ends_with("." + d))) found = r;
            }
          }
          sink += found;
        }
      },
      runs / 100);
  std::printf(
      "split plan of 2000 rules: matcher %.0f ns, rule scan baseline %.0f ns: %.1fx faster (%zu)\n",
      match, scan, scan / match, sink % 10);

  // A well-formed JSON envelope, so that any reading of it would cost in full.
  const std::string huge = R"({"payload":")" + std::string(64 << 20, 'A') + R"("})";
  const char* argument = huge.c_str();
  const std::string roots = R"({"root-1":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="})";
  const auto [refuseMs, refuseMiB] = millisAndMiB([&] {
    const std::string envelope(argument);
    auto refused = orvix::engine::profileSettings(envelope, roots);
    sink += refused.ok() ? 0 : refused.error().message().size();
  });
  const auto [copyMs, copyMiB] = millisAndMiB([&] {
    const std::string envelope(argument);
    sink += envelope.size() & 1;
  });
  std::printf(
      "64 MiB envelope refusal %.1f ms and %.1f MiB, argument copy baseline %.1f ms and %.1f MiB: "
      "%.2fx the time, %.2fx the memory (%zu)\n",
      refuseMs, refuseMiB, copyMs, copyMiB, refuseMs / std::max(copyMs, 1e-3),
      refuseMiB / std::max(copyMiB, 1e-3), sink % 10);
  return 0;
}
