#pragma once

// Runs operations one after another on the event loop: each one starts when
// the one before it has finished, whether that succeeded or failed.
//
//   auto turn = co_await queue.enter();   // waits for the operations before
//   ...                                   // the turn ends when `turn` goes

#include <memory>

#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan {

class SerialQueue {
 public:
  class Turn {
   public:
    explicit Turn(std::shared_ptr<async::Completer<>> done) : done_(std::move(done)) {}
    Turn(Turn&&) = default;
    Turn& operator=(Turn&&) = default;
    ~Turn() {
      if (done_) done_->complete();
    }

   private:
    std::shared_ptr<async::Completer<>> done_;
  };

  async::Task<Turn> enter() {
    std::shared_ptr<async::Completer<>> previous = tail_;
    auto mine = async::Completer<>::create();
    tail_ = mine;
    if (previous) co_await *previous;
    co_return Turn(mine);
  }

 private:
  std::shared_ptr<async::Completer<>> tail_;
};

}  // namespace tolvan
