#pragma once

// A thread of its own for one carrier's SSH connection: its key exchange,
// ciphers and socket writes run there, so that the carriers of a session
// encrypt and send in parallel rather than all on the session's thread.
// The thread ends once released and its last work is done; whatever holds
// an object of its context releases it only after that object is gone.
//
//   auto t = carrierThread::start();
//   auto c = co_await asio::co_spawn(t->executor(), dial(), asio::use_awaitable);
//   ...
//   t->release();

#include <asio.hpp>

#include <memory>
#include <optional>
#include <thread>

namespace orvix::orvix2 {

class carrierThread {
 public:
  static std::shared_ptr<carrierThread> start() {
    auto t = std::make_shared<carrierThread>();
    std::thread([t] { t->io_.run(); }).detach();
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

// Runs `task` on `ex` and resumes the caller on its own executor with the
// result (T need not be default-constructible).
template <class T>
asio::awaitable<T> runOnExecutor(asio::any_io_executor ex, asio::awaitable<T> task) {
  std::optional<T> out;
  co_await asio::co_spawn(
      ex,
      [](asio::awaitable<T> t, std::optional<T>* o) -> asio::awaitable<void> {
        o->emplace(co_await std::move(t));
      }(std::move(task), &out),
      asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace orvix::orvix2
