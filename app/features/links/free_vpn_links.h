#pragma once

// Whether a free-VPN link waits to be opened.

#include <QUrl>

#include "app/utils/value_notifier.h"

namespace tolvan::app {

class FreeVpnLinks {
 public:
  static ValueNotifier<bool>& pending() {
    static ValueNotifier<bool> flag{false};
    return flag;
  }
  // A free-VPN link (the app scheme, host "free") sets the flag.
  static bool consider(const QUrl& uri) {
    if (uri.scheme().toLower() != QLatin1String("tolvanvpn") ||
        uri.host().toLower() != QLatin1String("free"))
      return false;
    pending().setValue(true);
    return true;
  }
};

}  // namespace tolvan::app
