#pragma once

// The quality document that the quality-metrics export returns: the tunnel's
// metrics and connect stages (each a JSON text carried as a JSON string), its
// link drops, carrier count and last error, bounded in size.

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvix::quality {

inline constexpr std::size_t MaxMetricsChars = 65536;
inline constexpr std::size_t MaxStagesChars = 8192;
inline constexpr std::size_t MaxErrorChars = 160;
inline constexpr int MaxCarriers = 1024;

// What the reply reads; the tunnel implements it and guards its own data.
class Source {
 public:
  virtual ~Source() = default;
  virtual int Carriers() const = 0;
  virtual std::string ConnectStages() const = 0;
  virtual std::string LastError() const = 0;
  virtual std::int64_t LinkDrops() const = 0;
  virtual std::string Metrics() const = 0;
};

// The document for `source`; for no source (null) `{"live":false}`.
std::string Reply(const Source* source);

}  // namespace orvix::quality
