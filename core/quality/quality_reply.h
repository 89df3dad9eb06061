#pragma once

// The quality document that the quality-metrics export returns: the tunnel's
// metrics and connect stages (each a JSON text carried as a JSON string), its
// link drops, carrier count, last error and generation, bounded in size.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvix::quality {

inline constexpr std::size_t MaxMetricsChars = 65536;
inline constexpr std::size_t MaxStagesChars = 8192;
inline constexpr std::size_t MaxErrorChars = 160;
inline constexpr int MaxCarriers = 1024;

// How recently the carriers heard from the node (a frame it sent after a
// handshake; none yet: nothing since the tunnel came up), how long ago the
// tunnel came up, the last round trip they measured (0: none) and how often
// an idle carrier asks the node for an answer (0: unknown).
struct Heard {
  std::optional<std::int64_t> ageMs;
  std::int64_t upMs = 0;
  std::int64_t rttMs = 0;
  std::int64_t idleProbeMs = 0;
};

// What the reply reads; the tunnel implements it and guards its own data.
class Source {
 public:
  virtual ~Source() = default;
  virtual int Carriers() const = 0;
  virtual std::string ConnectStages() const = 0;
  virtual std::string LastError() const = 0;
  virtual std::int64_t LinkDrops() const = 0;
  virtual std::string Metrics() const = 0;
  // None from a source that does not measure it.
  virtual std::optional<Heard> NodeHeard() const { return std::nullopt; }
};

// The document for `source`; for no source (null) `{"live":false}`.
// `generation` names the tunnel the supervisor started: a new tunnel gets a
// new one, so a reader can tell a restart from counters that went back.
std::string Reply(const Source* source, std::string_view generation = {});

// A text unique to one tunnel of this process: the process's start and
// the tunnel's number, so a reloaded core never repeats an earlier one.
std::string Generation(std::uint64_t tunnelNumber);

}  // namespace orvix::quality
