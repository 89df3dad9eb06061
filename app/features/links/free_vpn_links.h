#pragma once

// Whether a free-VPN link waits to be opened.

#include "app/utils/value_notifier.h"

namespace tolvan::app {

class FreeVpnLinks {
 public:
  static ValueNotifier<bool>& pending() {
    static ValueNotifier<bool> flag{false};
    return flag;
  }
};

}  // namespace tolvan::app
