#pragma once

// How recently an outside engine's peer was heard through the tunnel, from
// the engine's own counters: the peer's last handshake (or session start)
// and the bytes the engine authenticated from it. The counters are read
// only when the app asks, so bytes that grew since the last reading count
// as heard at this reading: a silence is never made longer than it was, and
// a tunnel is declared dead only once a whole window passed with no word.
//
// An engine whose peer speaks only when spoken to (WireGuard answers a data
// packet within its keepalive time, and says nothing while the tunnel is
// idle) is asked: once the peer was silent for longer than `askAfter`, the
// reading says so and the caller sends one datagram through the tunnel. The
// time of the first unanswered ask is kept until the peer answers.
//
// Not thread-safe: the bridge reads it under bridgeMutex.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvan::service {

class EngineHeard {
 public:
  using Clock = std::chrono::steady_clock;

  struct Reading {
    // The peer's newest handshake (or the engine's session start); none: none yet.
    std::optional<Clock::time_point> handshake;
    // Bytes the engine received from the peer and sent to it, as counted now.
    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
  };

  struct Figures {
    std::int64_t upMs = 0;
    // None: nothing heard since the tunnel came up.
    std::optional<std::int64_t> heardMs;
    // Since the first ask the peer has not answered yet; none: no ask open.
    std::optional<std::int64_t> askedMs;
    // Send the peer something it must answer, now.
    bool ask = false;
    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
  };

  // A new tunnel came up at `up`: what an earlier one heard no longer counts.
  void Start(Clock::time_point up);
  // `askAfter` 0: this engine is never asked.
  Figures Observe(Clock::time_point now, const Reading& reading,
                  std::chrono::milliseconds askAfter);

 private:
  Clock::time_point up_{};
  std::optional<std::uint64_t> lastRx_;
  std::optional<Clock::time_point> heardAt_;
  std::optional<Clock::time_point> askedAt_;
};

// A time of the wall clock (seconds and nanoseconds since the epoch) as a
// point of the steady clock, given both clocks' `now`; none for 0.
std::optional<EngineHeard::Clock::time_point> SteadyFromWall(
    std::int64_t seconds, std::int64_t nanoseconds, EngineHeard::Clock::time_point steadyNow,
    std::chrono::system_clock::time_point wallNow);

// The quality document of an outside engine, in the core's shape: "live",
// "up_ms", "heard_ms", "heard_every_ms" (how soon a peer that is spoken to
// or keeps its own cadence speaks; 0 leaves out every timing figure: nothing
// says how long a healthy peer may stay silent), "asked_ms", and the byte
// counters.
std::string EngineQualityReply(const char* engine, const EngineHeard::Figures& figures,
                               std::int64_t heardEveryMs);
// For no tunnel of this engine: {"live":false}.
std::string EngineNotRunningReply();
// While a start or stop holds the engine, or when its counters could not be
// read: no figures, no verdict.
std::string EngineNoFiguresReply();

}  // namespace tolvan::service
