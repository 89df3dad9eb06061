#pragma once

// An io_context on its own thread, optionally inside a network namespace,
// for tests that drive the core's coroutines from the test thread: tasks
// run on one strand and the test waits for their results.
//
//   StrandLoop loop;
//   auto r = loop.run(dialSomething(ctx));

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace tolvan::test {

// Results need not be default-constructible, as co_spawn's own futures want.
template <class T>
asio::awaitable<void> settle(asio::awaitable<T> task, std::promise<T>* done) {
  try {
    done->set_value(co_await std::move(task));
  } catch (...) {
    done->set_exception(std::current_exception());
  }
}

class StrandLoop {
 public:
  // `netns`: the name of a namespace under /run/netns whose sockets the
  // loop's thread makes; empty for the test's own.
  explicit StrandLoop(const std::string& netns = "")
      : work_(asio::make_work_guard(io_)), thread_([this, netns] {
          if (!netns.empty()) {
            const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) joined_ = false;
            if (fd >= 0) ::close(fd);
          }
          io_.run();
        }) {}
  ~StrandLoop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  StrandLoop(const StrandLoop&) = delete;
  StrandLoop& operator=(const StrandLoop&) = delete;

  template <class T>
  T run(asio::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(strand_, settle(std::move(task), &done), asio::detached);
    return result.get();
  }
  // Runs `f` on the strand and waits for it: for test objects whose handlers
  // run there, to be set up and torn down without racing them.
  template <class F>
  void call(F f) {
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(strand_, [&f, &done] {
      try {
        f();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    finished.get();
  }
  asio::strand<asio::io_context::executor_type>& strand() { return strand_; }
  asio::io_context& io() { return io_; }
  bool joined() const { return joined_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::strand<asio::io_context::executor_type> strand_{io_.get_executor()};
  std::atomic<bool> joined_{true};
  std::thread thread_;
};

}  // namespace tolvan::test
