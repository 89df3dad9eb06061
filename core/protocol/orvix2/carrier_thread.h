#pragma once

// A thread of its own for carriers' SSH connections (each v2 carrier's, each
// v1 carrier slot's sessions): key exchange, ciphers and socket writes run
// there, so that carriers encrypt and send in parallel rather than all on
// one thread; a v2 client's session runs on one too. The thread ends once
// released and its last work is done; whatever holds an object of its
// context releases it only after that object is gone.
//
//   auto t = carrierThread::start();
//   auto c = co_await asio::co_spawn(t->executor(), dial(), asio::use_awaitable);
//   ...
//   t->release();

#include <pthread.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace orvix::orvix2 {

class carrierThread {
 public:
  // `name` is the thread's, as the process's thread list shows it (15
  // characters at the most).
  static std::shared_ptr<carrierThread> start(std::string name = "orvix2 carrier") {
    auto t = std::make_shared<carrierThread>();
    std::thread([t, name = std::move(name)] {
      ::pthread_setname_np(::pthread_self(), name.c_str());
      t->io_.run();
    }).detach();
    return t;
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  void release() {
    asio::post(io_, [this] { work_.reset(); });
  }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
};

// Releases its thread when it goes: the first member of its holder, so
// that it goes last.
class carrierThreadHold {
 public:
  carrierThreadHold() = default;
  explicit carrierThreadHold(std::shared_ptr<carrierThread> t) : t_(std::move(t)) {}
  carrierThreadHold(const carrierThreadHold&) = delete;
  carrierThreadHold& operator=(const carrierThreadHold&) = delete;
  ~carrierThreadHold() {
    if (t_) t_->release();
  }

 private:
  std::shared_ptr<carrierThread> t_;
};

// One call's trip to another executor and back. It holds no object of the
// caller's loop: the trip may end after that loop is gone.
template <class T>
struct hopState {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false, abandoned = false;
  std::optional<T> out;
  std::exception_ptr error;
  // The caller's timer and executor, in its frame: used under mu while the
  // caller waits, never once it went on or abandoned the trip.
  asio::steady_timer* wake = nullptr;
  const asio::any_io_executor* caller = nullptr;
};

template <class T>
asio::awaitable<void> hopTask(asio::awaitable<T> task, std::shared_ptr<hopState<T>> st) {
  std::optional<T> v;
  std::exception_ptr e;
  try {
    v.emplace(co_await std::move(task));
  } catch (...) {
    e = std::current_exception();
  }
  // Handed over whole: once the lock goes, this thread holds nothing the
  // caller may still be using (the exception object above all).
  std::lock_guard lk(st->mu);
  st->out = std::move(v);
  st->error = std::move(e);
  st->finished = true;
  // The wake-up runs on the caller's executor, as the caller does: it finds
  // the timer gone when the caller saw the end first and went on.
  if (!st->abandoned)
    asio::post(*st->caller, [st] {
      std::lock_guard wl(st->mu);
      if (st->wake) st->wake->cancel();
    });
  st->cv.notify_all();
}

// Runs `task` on `ex` and resumes the caller on its own executor with the
// result or the exception (T need not be default-constructible). When the
// caller's frame goes while the task still runs (its loop was torn down),
// `abandon` is called to make the task end soon, and the frame waits for it:
// the task may be using what the caller lent it.
template <class T, class Abandon>
asio::awaitable<T> runOnExecutor(asio::any_io_executor ex, asio::awaitable<T> task,
                                 Abandon abandon) {
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  asio::steady_timer wake(caller, asio::steady_timer::time_point::max());
  auto st = std::make_shared<hopState<T>>();
  st->wake = &wake;
  st->caller = &caller;
  // After wake and caller, so that it goes before them.
  struct guard {
    std::shared_ptr<hopState<T>> st;
    Abandon abandon;
    ~guard() {
      std::unique_lock lk(st->mu);
      if (st->finished) return;
      st->abandoned = true;
      lk.unlock();
      abandon();
      lk.lock();
      st->cv.wait(lk, [this] { return st->finished; });
    }
  } g{st, std::move(abandon)};
  asio::co_spawn(ex, hopTask<T>(std::move(task), st), asio::detached);
  // The result is taken out of the shared state: the other side may be the
  // state's last holder, and what it destroys there must not be what the
  // caller goes on with.
  std::optional<T> out;
  std::exception_ptr error;
  for (;;) {
    {
      std::lock_guard lk(st->mu);
      if (st->finished) {
        st->wake = nullptr;
        st->caller = nullptr;
        out = std::exchange(st->out, std::nullopt);
        error = std::exchange(st->error, nullptr);
        break;
      }
    }
    co_await wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  if (error) std::rethrow_exception(error);
  co_return std::move(*out);
}

}  // namespace orvix::orvix2
