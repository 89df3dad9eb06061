#pragma once

// The company activity notice version the user accepted, which the
// enrolment requests name so the backend does not ask again.

#include <QString>
#include <map>
#include <utility>

namespace tolvan::services {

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
