#include "core/protocol/signal.h"

#include <array>
#include <asio/experimental/as_tuple.hpp>

namespace orvix::protocol {

std::shared_ptr<Signal> Signal::make(asio::any_io_executor executor) {
  return std::shared_ptr<Signal>(new Signal(std::move(executor)));
}

std::shared_ptr<Signal> Signal::whenDone(asio::any_io_executor executor, const Context& ctx) {
  auto signal = make(std::move(executor));
  // Not a strong reference: the ending thread would then hold the last one
  // now and then, and destroy the executor after its io_context. ~Signal
  // withdraws the hook, which waits for a fire() under way.
  Signal* raw = signal.get();
  signal->hook_ = ctx.AfterEnd([raw] { raw->fire(); });
  return signal;
}

Signal::~Signal() {
  if (hook_) hook_->Withdraw();
}

void Signal::fire() {
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    waiters.swap(waiters_);
  }
  // A timer belongs to the thread of its own executor, the waiter's, which
  // need not be this signal's (a wait may span signals of several threads):
  // each is cancelled there.
  for (auto& w : waiters) {
    auto t = w.lock();
    if (!t) continue;
    auto executor = t->get_executor();
    t.reset();
    asio::dispatch(executor, [w = std::move(w)] {
      if (auto timer = w.lock()) timer->cancel();
    });
  }
}

bool Signal::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Signal::add(const std::shared_ptr<asio::steady_timer>& waiter) {
  std::lock_guard lock(mu_);
  if (fired_) {
    waiter->cancel();
    return;
  }
  std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
  waiters_.push_back(waiter);
}

namespace {
int firedIndex(const std::array<Signal*, 4>& signals) {
  for (int i = 0; i < 4; ++i)
    if (signals[static_cast<size_t>(i)] && signals[static_cast<size_t>(i)]->fired()) return i;
  return -1;
}
}  // namespace

asio::awaitable<int> waitAny(std::optional<Clock::time_point> deadline, Signal* a, Signal* b,
                             Signal* c, Signal* d) {
  const std::array<Signal*, 4> signals{a, b, c, d};
  auto executor = co_await asio::this_coro::executor;
  auto timer =
      std::make_shared<asio::steady_timer>(executor, deadline.value_or(Clock::time_point::max()));
  for (Signal* s : signals)
    if (s) s->add(timer);
  // A signal that fired before the wait began has nothing left to cancel.
  if (int i = firedIndex(signals); i >= 0) co_return i;
  co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return firedIndex(signals);
}

asio::awaitable<bool> sleepFor(Signal& stop, Clock::duration d) {
  co_return co_await waitAny(Clock::now() + d, &stop) == 0;
}

}  // namespace orvix::protocol
