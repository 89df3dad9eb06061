#pragma once

// A one-shot result that callback code completes and one coroutine awaits:
// the bridge from signals, timers and reply callbacks into a Task.
//
//   auto done = Completer<int>::create();
//   startSomething([done](int v) { done->complete(v); });
//   int v = co_await *done;
//
// Only the first complete() or fail() counts. The awaiting coroutine is
// resumed through its thread's event loop, never from inside complete(), so
// completing from a destructor or a signal emission is safe.

#include <QObject>
#include <QPointer>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <variant>

namespace tolvan::async {

namespace detail {
// A QObject living on the calling thread, to post resumptions to.
QObject* threadContext();
void resumeLater(QObject* context, std::coroutine_handle<> handle);
}  // namespace detail

template <typename T = void>
class Completer : public std::enable_shared_from_this<Completer<T>> {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  static std::shared_ptr<Completer> create() { return std::shared_ptr<Completer>(new Completer); }

  template <typename... U>
  bool complete(U&&... value) {
    if (result_.index() != 0) return false;
    result_.template emplace<1>(std::forward<U>(value)...);
    wake();
    return true;
  }
  bool fail(std::exception_ptr error) {
    if (result_.index() != 0) return false;
    result_.template emplace<2>(std::move(error));
    wake();
    return true;
  }
  bool isCompleted() const { return result_.index() != 0; }

  auto operator co_await() {
    // The waiter holds the completer: whoever else held it may let it go
    // between the wake and the resumption.
    struct Awaiter {
      std::shared_ptr<Completer> self;
      bool await_ready() const noexcept { return self->isCompleted(); }
      void await_suspend(std::coroutine_handle<> handle) {
        self->waiter_ = handle;
        self->context_ = detail::threadContext();
      }
      T await_resume() {
        if (self->result_.index() == 2) std::rethrow_exception(std::get<2>(self->result_));
        if constexpr (!std::is_void_v<T>) return std::move(std::get<1>(self->result_));
      }
    };
    return Awaiter{this->shared_from_this()};
  }

 private:
  Completer() = default;

  void wake() {
    auto waiter = std::exchange(waiter_, {});
    if (waiter && context_) detail::resumeLater(context_, waiter);
  }

  std::variant<std::monostate, Stored, std::exception_ptr> result_;
  std::coroutine_handle<> waiter_;
  // Guarded: a completer finished by an exit-time destructor outlives its
  // thread's context, and no loop would resume the waiter then anyway.
  QPointer<QObject> context_;
};

}  // namespace tolvan::async
