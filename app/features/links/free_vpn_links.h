#pragma once

// The link that opens the free VPN page: exactly "tolvanvpn://free".

#include <QUrl>

#include "app/utils/value_notifier.h"

namespace tolvan::app {

class FreeVpnLinks {
 public:
  // Raised by the free link; the app shell opens the free page and lowers it.
  static ValueNotifier<bool>& pending() {
    static ValueNotifier<bool> flag{false};
    return flag;
  }
  // The app scheme and the host "free", with no path, user, port, query or fragment.
  static bool accepts(const QUrl& uri) {
    return uri.isValid() && uri.scheme().toLower() == QLatin1String("tolvanvpn") &&
           uri.host().toLower() == QLatin1String("free") && uri.path().isEmpty() &&
           uri.userInfo().isEmpty() && !uri.hasQuery() && !uri.hasFragment() && uri.port() == -1;
  }
  static bool consider(const QUrl& uri) {
    if (!accepts(uri)) return false;
    pending().setValue(true);
    return true;
  }
};

}  // namespace tolvan::app
