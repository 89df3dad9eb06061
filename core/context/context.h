#pragma once

// Cancellation scopes for the core.
//
// Every blocking operation in the core runs under a Context. A context ends
// once, with an error that says why: ErrCanceled() when its cancel function
// was called (or its parent ended that way), ErrDeadlineExceeded() when its
// deadline passed. Contexts form a tree: a child made with WithCancel,
// WithDeadline or WithTimeout ends when its parent ends, never the other way.
// The root, Context::Background(), never ends.
//
//   auto [ctx, cancel] = orvix::WithTimeout(parent, std::chrono::seconds(20));
//   auto hook = ctx.AfterEnd([&] { socket.close(); });  // runs when ctx ends
//   ...
//   if (hook.Withdraw()) { /* the close never ran and never will */ }
//   cancel();  // always call it: it releases the child's place in its parent
//
// End callbacks (AfterEnd) run once, one after another in the order they
// were registered, on the thread that ends the context (or, when the context
// has already ended, at once on the calling thread), without any lock of the
// context held. They must be short and must not wait for work that could
// itself be waiting on the context. Withdraw() tells whether the callback was
// withdrawn before it started; when it had started on another thread,
// Withdraw() first waits until it has returned and been destroyed, so that
// what it captured (an executor, a socket, `this`) may go right after. So
// never withdraw while holding a lock the callback takes.
//
// Asio: an operation that takes a cancellation slot is tied to a context by an
// end callback that posts `signal.emit(asio::cancellation_type::terminal)` to
// the operation's executor; withdraw it once the operation has completed.
//
// All members are safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/error/error.h"

namespace orvix {

// The error of a context ended by its cancel function: "context canceled".
const Error& ErrCanceled();
// The error of a context whose deadline passed: "context deadline exceeded".
const Error& ErrDeadlineExceeded();

namespace detail {
struct ContextNode;
}

// A registered end callback. Destroying the handle does not withdraw it.
class EndCallback {
 public:
  EndCallback() = default;
  // Withdraws the callback. True when this call kept it from running; false
  // when it has already run (a run under way on another thread is waited
  // for), or was withdrawn before.
  bool Withdraw();

 private:
  friend class Context;
  EndCallback(std::weak_ptr<detail::ContextNode> node, std::uint64_t id)
      : node_(std::move(node)), id_(id) {}
  std::weak_ptr<detail::ContextNode> node_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never ends, has no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  bool Done() const;
  // Why the context ended; no error while it is alive.
  Error Err() const;
  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // Runs `callback` once when the context ends (see the file comment).
  EndCallback AfterEnd(std::function<void()> callback) const;

  // True when both name the same scope.
  friend bool operator==(const Context& a, const Context& b) { return a.node_ == b.node_; }

 private:
  friend struct detail::ContextNode;
  explicit Context(std::shared_ptr<detail::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::ContextNode> node_;  // null: background
};

// Ends the context it was made with (ErrCanceled()); later calls do nothing.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point at);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration after);

}  // namespace orvix
