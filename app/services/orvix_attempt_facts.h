#pragma once

// What one core-protocol attempt learns on the way: the endpoint port of each
// service's freshly enrolled profile, the analytics code of a failure text,
// the carrier port a start uses, and the split summary of a start.

#include <QDateTime>
#include <QString>
#include <map>
#include <optional>
#include <string>

#include "app/services/http/http_types.h"
#include "platform/async/task.h"

namespace tolvan::services {

class OrvixAttemptFacts {
 public:
  static constexpr size_t kMaxServices = 32;
  struct Enrolled {
    int port = 0;
    QDateTime at;
  };
  // Remembers the endpoint port of an enrol reply (a signed envelope); errors are ignored.
  static void rememberEnrolled(const QString& serviceId, const http::Json& data);
  static std::optional<Enrolled> enrolled(const QString& serviceId);
  // The payload's endpoint port, 1 to 65535, or none.
  static std::optional<int> endpointPort(const std::string& envelope);
  // The envelope's port, else one enrolled less than 300 s ago, else the port override, else 0.
  static int port(const std::string& envelope, const QString& serviceId);
  // "22", "auto" or "fallback", from the service's port override.
  static QString portChoice(const QString& serviceId);
  // The short analytics code of a failure text ("start_timeout", "orvix_error_12", ...).
  static QString errorCode(const QString& text);
  static void resetForTesting() { enrolled_.clear(); }

 private:
  static inline std::map<QString, Enrolled> enrolled_;
};

// How a start splits traffic, for the connect event.
struct OrvixSplitSummary {
  QString splitMode = QStringLiteral("off");  // "off", "apps", "domains", "mixed"
  int splitRules = 0;
  int splitApps = 0;
  bool splitApplied = false;

  // Reads the envelope's "routing" off the event loop when a routing digest exists.
  static async::Task<OrvixSplitSummary> compute(int appCount, std::string envelope,
                                                bool hasRoutingDigest);
  static OrvixSplitSummary fromRouting(int appCount, const std::optional<std::string>& routing,
                                       bool parsed);
  nlohmann::ordered_json props() const;
  bool operator==(const OrvixSplitSummary&) const = default;
};

}  // namespace tolvan::services
