#pragma once

// Helpers shared by the connection manager's sources.

#include <optional>
#include <variant>

#include "app/services/my_vpn/my_vpn.h"

namespace tolvan::app::detail {

template <typename T>
async::Task<std::monostate> swallowed(SharedTask<T> run) {
  try {
    co_await run.get();
  } catch (...) {
  }
  co_return std::monostate{};
}

inline async::Task<> clearTailWhenDone(std::optional<SharedTask<std::monostate>>* field,
                                       SharedTask<std::monostate> tail) {
  co_await tail.get();
  if (*field && **field == tail) field->reset();
}

// Makes `run` the new tail of a queue: the next run waits for it, its errors
// swallowed; the field is cleared when the tail ends and is still the stored one.
template <typename T>
void chainTail(std::optional<SharedTask<std::monostate>>* field, const SharedTask<T>& run) {
  SharedTask<std::monostate> tail(swallowed(run));
  *field = tail;
  async::detach(clearTailWhenDone(field, tail));
}

inline async::Task<> awaitTail(std::optional<SharedTask<std::monostate>> tail) {
  if (tail) co_await tail->get();
}

bool sameScopeOwner(const ScopePtr& a, const ScopePtr& b);

}  // namespace tolvan::app::detail
