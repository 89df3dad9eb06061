#pragma once

// What a pick hands the flow-B quiz once the candidates are measured, the
// plan that comes back, and the two ordering rules of the measured singles.

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "app/features/nopay/models/nopay_routes.h"

namespace tolvan::nopay {

struct NopayPickMeasurement {
  std::vector<Candidate> singles;
  std::vector<EntryCandidate> entries;
  std::map<QString, std::int64_t> msByCid;
};

struct NopayPickPlan {
  std::vector<QString> orderCids;
  bool pair = false;
  Json quiz = Json::object();
  std::optional<bool> localDirect;
  std::optional<QString> exitCountry;
  QString exitName;

  // Listed singles in the plan's order, the others after them as they were.
  std::vector<Candidate> order(const std::vector<Candidate>& singles) const;
};

// Singles in the entry's own country first, then those not slower than the
// entry, then the slower ones.
std::vector<Candidate> singlesBeforePair(const std::vector<Candidate>& singles,
                                         const EntryCandidate& entry,
                                         const std::function<std::int64_t(const QString&)>& msOf);

}  // namespace tolvan::nopay
