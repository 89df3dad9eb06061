/*
 * Judges one network state per call and keeps the start and key of the current offline spell in
 * between, so the verdict depends on the calls before it.
 */
#include "app/pages/home/offline_spare_clock.h"

namespace tolvan::app {

std::string wordOf(DeviceNetwork kind) {
  switch (kind) {
    case DeviceNetwork::noAddress:
      return "no_address";
    case DeviceNetwork::noInternet:
      return "no_internet";
    case DeviceNetwork::online:
      break;
  }
  return "online";
}

OfflineSpareClock::Verdict OfflineSpareClock::judge(DeviceNetwork kind,
                                                    const std::optional<std::string>& networkKey) {
  bool spare = false;
  switch (kind) {
    case DeviceNetwork::noInternet:
      if (!firstOffline_) {
        firstOffline_ = now_();
        offlineKey_ = networkKey;
        spare = true;
      } else if (offlineKey_ == networkKey) {
        // With a window of 60000 ms and a start at 1000, a call at 60999 is spared and one at
        // 61000 is not.
        spare = now_() - *firstOffline_ < window_;
      } else {
        firstOffline_.reset();
        offlineKey_.reset();
      }
      break;
    case DeviceNetwork::noAddress:
      firstOffline_.reset();
      offlineKey_.reset();
      spare = true;
      break;
    case DeviceNetwork::online:
      firstOffline_.reset();
      offlineKey_.reset();
      break;
  }
  // Reports only when the spared kind differs from the last one; an unspared verdict clears that
  // memory.
  Verdict verdict{spare && lastSpared_ != kind, spare};
  if (spare) {
    lastSpared_ = kind;
  } else {
    lastSpared_.reset();
  }
  return verdict;
}

}  // namespace tolvan::app
