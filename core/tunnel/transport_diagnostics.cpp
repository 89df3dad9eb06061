#include "core/tunnel/transport_diagnostics.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/protocol/error.h"
#include "core/tunnel/conn.h"

namespace orvix::tunnel {

std::string_view dialReasonName(std::size_t reason) {
  static constexpr std::array<std::string_view, kDialReasonCount> names = {
      "timeout", "canceled", "refused",     "policy",   "expired",  "revoked", "limit",
      "dns",     "carrier",  "unreachable", "protocol", "internal", "other"};
  return reason < names.size() ? names[reason] : names[DialOther];
}

namespace {

std::size_t codeReason(Code code) {
  switch (code) {
    case Code::ProtocolError:
    case Code::VersionUnsupported:
    case Code::FeatureUnsupported:
      return DialProtocol;
    case Code::PolicyDenied:
      return DialPolicy;
    case Code::AuthorizationExpired:
      return DialExpired;
    case Code::AccessRevoked:
      return DialRevoked;
    case Code::LimitExceeded:
      return DialLimit;
    case Code::ConnectTimeout:
    case Code::IdleTimeout:
      return DialTimeout;
    case Code::ConnectionRefused:
      return DialRefused;
    case Code::Unreachable:
      return DialUnreachable;
    case Code::DNSFailure:
      return DialDNS;
    case Code::Cancelled:
      return DialCanceled;
    case Code::Draining:
      return DialCarrier;
    case Code::InternalError:
      return DialInternal;
    default:
      return kDialReasonCount;
  }
}

}  // namespace

std::size_t dialFailureReason(const Error& error) {
  if (error.Is(ErrCanceled())) {
    return DialCanceled;
  }
  if (error.Is(ErrDeadlineExceeded())) {
    return DialTimeout;
  }
  // Codes anywhere in the chain; Normal and unknown numbers fall through.
  for (Error e = error; e; e = e.cause()) {
    if (auto code = e.code()) {
      if (auto reason = codeReason(*code); reason < kDialReasonCount) {
        return reason;
      }
    }
  }
  if (IsTimeout(error) || error.Is(SysError(ETIMEDOUT))) {
    return DialTimeout;
  }
  if (error.Is(SysError(ECONNREFUSED))) {
    return DialRefused;
  }
  if (error.Is(SysError(ENETUNREACH)) || error.Is(SysError(EHOSTUNREACH))) {
    return DialUnreachable;
  }
  if (error.Is(protocol::ErrClosed) || error.Is(protocol::ErrEOF) ||
      error.Is(protocol::ErrUnexpectedEOF) || error.Is(SysError(ECONNRESET)) ||
      error.Is(SysError(EPIPE))) {
    return DialCarrier;
  }
  return DialOther;
}

std::string tcpPolicySnapshot(std::uint64_t configuredOutputFixed) {
  nlohmann::ordered_json j;
  j["enabled"] = false;
  for (const char* key : {"growth_used", "growth_limit", "grants", "blocked", "rx_bytes",
                          "tx_bytes", "flows_rx_at_base", "flows_tx_at_base", "active_flows",
                          "tx_reclaims", "tx_reclaimed", "staging_reserved", "output_owned_bytes",
                          "output_owned_peak", "output_reserved", "output_queue_rejected"}) {
    j[key] = std::uint64_t{0};
  }
  j["configured_output_fixed"] = configuredOutputFixed;
  return j.dump();
}

std::string runtimeMemorySnapshot::JSON() const {
  nlohmann::ordered_json j;
  j["go_managed_bytes"] = managedBytes;
  j["heap_objects_bytes"] = heapObjectsBytes;
  j["heap_free_bytes"] = heapFreeBytes;
  j["heap_released_bytes"] = heapReleasedBytes;
  j["stack_bytes"] = stackBytes;
  j["go_limit_bytes"] = limitBytes;
  j["gc_cycles"] = gcCycles;
  j["gc_cpu_seconds"] = gcCPUSeconds;
  j["gc_limiter_cycle"] = gcLimiterCycle;
  j["goroutines"] = tasks;
  j["os_releases"] = osReleases;
  return j.dump();
}

namespace {

// Field 20 of /proc/self/stat, after the command name in parentheses.
std::int64_t liveThreads() {
  std::FILE* f = std::fopen("/proc/self/stat", "r");
  if (f == nullptr) {
    return 1;
  }
  char line[1024];
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  const char* p = read ? std::strrchr(line, ')') : nullptr;
  long threads = 0;
  if (p == nullptr || std::sscanf(p + 1,
                                  " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u "
                                  "%*d %*d %*d %*d %ld",
                                  &threads) != 1) {
    return 1;
  }
  return std::max<std::int64_t>(threads, 1);
}

}  // namespace

runtimeMemorySnapshot readRuntimeMemory() {
  runtimeMemorySnapshot m;
  const struct mallinfo2 heap = mallinfo2();
  m.managedBytes = heap.arena + heap.hblkhd;
  m.heapObjectsBytes = heap.uordblks + heap.hblkhd;
  m.heapFreeBytes = heap.fordblks;
  m.tasks = liveThreads();
  // Each thread holds a stack of the default size.
  pthread_attr_t attr;
  std::size_t stack = 0;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }
  m.stackBytes = static_cast<std::uint64_t>(m.tasks) * stack;
  struct rlimit limit {};
  m.limitBytes = std::numeric_limits<std::int64_t>::max();
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    m.limitBytes = limit.rlim_cur;
  }
  return m;
}

}  // namespace orvix::tunnel
