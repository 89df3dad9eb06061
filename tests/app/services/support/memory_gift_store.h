#pragma once

// A store that sells gifts, in memory: it takes the place of the missing one
// behind MyPurch's gift buys, keeps every buy with its callbacks, and the
// test answers them as the store would (a purchase, a failure, a cancel).

#include <vector>

#include "app/services/my_purch.h"

namespace tolvan::testing {

class MemoryGiftStore {
 public:
  using Buy = services::MyPurch::GiftBuy;
  MemoryGiftStore() {
    services::MyPurch::giftStore = [this](Buy buy) { buys.push_back(std::move(buy)); };
  }
  ~MemoryGiftStore() { services::MyPurch::giftStore = nullptr; }
  MemoryGiftStore(const MemoryGiftStore&) = delete;
  MemoryGiftStore& operator=(const MemoryGiftStore&) = delete;

  const Buy& last() const { return buys.back(); }
  void complete(bool ok) const { last().onCompleted(ok); }
  void fail(const QString& text) const { last().onError(text); }
  void cancel() const { last().onCanceled(); }

  std::vector<Buy> buys;
};

}  // namespace tolvan::testing
