/*
 * Creates the shared navigator key and route observer on first use; the key is never destroyed.
 */
#include "app/features/assistant/qel_navigation.h"

namespace tolvan::app {

NavigatorKey& qelNavigatorKey() {
  static NavigatorKey* key = new NavigatorKey;
  return *key;
}

QelRouteObserver& qelRouteObserver() {
  static QelRouteObserver observer;
  return observer;
}

}  // namespace tolvan::app
