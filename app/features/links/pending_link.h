#pragma once

// What every link holder shares: an observable pending value that the link
// intake publishes and the root application opens.

#include <optional>

#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::app {

template <typename T>
class PendingLink {
 public:
  ValueNotifier<std::optional<T>> pendingValue{std::nullopt};

  async::Task<std::optional<T>> pending() const { co_return pendingValue.value(); }
  void publish(T value) { pendingValue.setValue(std::move(value)); }
  void forget() { pendingValue.setValue(std::nullopt); }
};

}  // namespace tolvan::app
