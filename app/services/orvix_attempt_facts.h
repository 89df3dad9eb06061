#pragma once

// What the enrolment requests tell the tunnel-core integration about a
// service's freshly enrolled profile.

#include <QDateTime>
#include <QString>
#include <map>
#include <optional>

#include "app/services/http/http_types.h"

namespace tolvan::services {

// The endpoint port of each service's freshly enrolled profile, with when it came.
class OrvixAttemptFacts {
 public:
  static constexpr size_t kMaxServices = 32;
  struct Enrolled {
    int port = 0;
    QDateTime at;
  };
  static void rememberEnrolled(const QString& serviceId, const http::Json& data);
  static std::optional<Enrolled> enrolled(const QString& serviceId);
  static void resetForTesting() { enrolled_.clear(); }

 private:
  static inline std::map<QString, Enrolled> enrolled_;
};

}  // namespace tolvan::services
