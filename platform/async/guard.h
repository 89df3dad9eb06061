#pragma once

// Drops a task's result once its owner is gone. A view model writes
//
//   auto page = co_await async::guard(this, api.loadPage());
//   if (!page) co_return;          // the owner was destroyed: touch nothing
//   title_ = page->title;
//
// guard() resumes as soon as the owner is destroyed (through the event loop,
// never inside the owner's destructor) with an empty result, or when the task
// ends with its result while the owner lives. A failure of the task is thrown
// only while the owner lives. For a Task<void> the result is true when the
// task completed with its owner alive.

#include <QObject>
#include <QPointer>
#include <optional>

#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan::async {

template <typename T>
using Guarded = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {
template <typename T>
Task<> settleGuarded(Task<T> task, QPointer<QObject> owner,
                     std::shared_ptr<Completer<Guarded<T>>> done) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      done->complete(!owner.isNull());
    } else {
      auto value = co_await std::move(task);
      if (owner) {
        done->complete(std::optional<T>(std::move(value)));
      } else {
        done->complete(std::optional<T>());
      }
    }
  } catch (...) {
    if (owner) {
      done->fail(std::current_exception());
    } else {
      done->complete(Guarded<T>{});
    }
  }
}
}  // namespace detail

template <typename T>
Task<Guarded<T>> guard(QObject* owner, Task<T> task) {
  auto done = Completer<Guarded<T>>::create();
  // The watcher lives in this frame, so the connection ends with the guard.
  QObject watcher;
  QObject::connect(owner, &QObject::destroyed, &watcher, [done] { done->complete(Guarded<T>{}); });
  detach(detail::settleGuarded(std::move(task), QPointer<QObject>(owner), done));
  co_return co_await *done;
}

}  // namespace tolvan::async
