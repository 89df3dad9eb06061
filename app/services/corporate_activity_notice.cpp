#include "app/services/corporate_activity_notice.h"

namespace tolvan::services {

int CorporateActivityNotice::acceptedVersion(const QString& serviceId, int accountRevision) {
  auto it = accepted_.find({accountRevision, serviceId});
  return it == accepted_.end() ? 0 : it->second;
}

void CorporateActivityNotice::accept(const QString& serviceId, int accountRevision, int version) {
  accepted_[{accountRevision, serviceId}] = version;
}

}  // namespace tolvan::services
