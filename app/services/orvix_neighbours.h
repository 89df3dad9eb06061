#pragma once

// What the enrolment requests tell the tunnel-core integration, the split
// exits and the company notice, each holding only the members those
// requests use.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>

#include "app/services/http/http_types.h"
#include "app/utils/value_notifier.h"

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

// The split exits the backend reports unavailable, per service.
class SplitExitNotice {
 public:
  // Comma-separated exit ids: trimmed, canonical decimals of at most 18 digits, sorted, unique.
  static QStringList parseHeader(const std::optional<QString>& header);
  // The same cleaning over the elements of a list; empty for anything else.
  static QStringList parseField(const http::Json& value);
  // Records the list for the service (an empty list removes it); listeners hear of changes only.
  static void report(const QString& serviceId, const QStringList& exits);
  static ValueNotifier<std::map<QString, QStringList>>& unavailable();
};

// The company activity notice version accepted per account revision and service.
class CorporateActivityNotice {
 public:
  static int acceptedVersion(const QString& serviceId, int accountRevision);
  static void accept(const QString& serviceId, int accountRevision, int version);
  static void resetForTesting() { accepted_.clear(); }

 private:
  static inline std::map<std::pair<int, QString>, int> accepted_;
};

}  // namespace tolvan::services
