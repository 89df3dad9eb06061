/*
 * Keeps one current zone per thread; a new thread starts empty.
 */
#include "platform/async/zone.h"

namespace tolvan::async {

namespace {
thread_local Zone current;
}

const Zone& currentZone() {
  return current;
}

void setCurrentZone(Zone zone) {
  current = std::move(zone);
}

}  // namespace tolvan::async
