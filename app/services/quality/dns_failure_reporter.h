#pragma once

// Failed name lookups of API requests as "dns_failure" events: at most one
// every 5 minutes, with the count of the failures since the last one.

#include <optional>
#include <string>

#include "app/services/http/http_types.h"

namespace tolvan::app {

class DnsFailureReporter {
 public:
  static inline bool enabled = true;
  static void observe(const http::HttpError* error);
  static bool isHostLookup(const http::SocketCause& cause);
  // The resolver's result code (EAI_*), where the failure carries one.
  static std::string rcode(const http::SocketCause& cause);
  static void report(const std::string& rcode);
  static void resetForTesting();

 private:
  static inline std::optional<std::int64_t> lastReport_;
  static inline int count_ = 0;
};

}  // namespace tolvan::app
