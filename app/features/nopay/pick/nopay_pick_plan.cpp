#include "app/features/nopay/pick/nopay_pick_plan.h"

#include <algorithm>
#include <tuple>

namespace tolvan::nopay {

std::vector<Candidate> NopayPickPlan::order(const std::vector<Candidate>& singles) const {
  std::vector<std::pair<std::size_t, std::size_t>> keyed;  // key, position
  for (std::size_t i = 0; i < singles.size(); ++i) {
    std::size_t key = orderCids.size() + i;
    for (std::size_t k = 0; k < orderCids.size(); ++k)
      if (orderCids[k] == singles[i].cid) key = k;  // the last listing counts
    keyed.emplace_back(key, i);
  }
  std::stable_sort(keyed.begin(), keyed.end());
  std::vector<Candidate> out;
  for (const auto& [key, i] : keyed) out.push_back(singles[i]);
  return out;
}

std::vector<Candidate> singlesBeforePair(const std::vector<Candidate>& singles,
                                         const EntryCandidate& entry,
                                         const std::function<std::int64_t(const QString&)>& msOf) {
  const QString entryCountry = entry.country.toUpper();
  const std::int64_t entryMs = msOf(entry.cid);
  std::vector<std::tuple<int, std::int64_t, std::size_t>> keyed;
  for (std::size_t i = 0; i < singles.size(); ++i) {
    const std::int64_t ms = msOf(singles[i].cid);
    const int group = singles[i].country.toUpper() == entryCountry ? 0 : ms <= entryMs ? 1 : 2;
    keyed.emplace_back(group, ms, i);
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<Candidate> out;
  for (const auto& k : keyed) out.push_back(singles[std::get<2>(k)]);
  return out;
}

}  // namespace tolvan::nopay
