#pragma once

// Whether gift cards can be bought from this app now; the gift button of the
// home page's bar shows only then. The gift checkout sets it.

#include "app/utils/value_notifier.h"

namespace tolvan::app {

class GiftShop {
 public:
  static ValueNotifier<bool>& purchasable() {
    static ValueNotifier<bool> open{false};
    return open;
  }
};

}  // namespace tolvan::app
