#include "app/services/free_pair_fallback.h"

#include <QDebug>

namespace tolvan::services {

async::Task<std::optional<bool>> FreePairFallback::retryOnHome(
    std::string detail, std::function<bool()> isCurrent,
    std::function<async::Task<bool>()> connectAgain) {
  if (detail.rfind("free_error:", 0) == 0 || !pairRoute || (isCurrent && !isCurrent()))
    co_return std::nullopt;
  const std::string route = *pairRoute;
  throughPairNext = true;
  bool connected = false;
  try {
    connected = co_await connectAgain();
  } catch (...) {
    throughPairNext = false;
    throw;
  }
  throughPairNext = false;
  if (connected) savedRoute = route;
  qDebug().noquote() << "[FreePair] retry through the pair route "
                     << (connected ? "connected" : "failed");
  co_return connected;
}

void FreePairFallback::resetForTesting() {
  pairRoute.reset();
  savedRoute.reset();
  throughPairNext = false;
}

}  // namespace tolvan::services
