#pragma once

// The hide and restore requests of one inbox item, one after another in the
// order of the calls; items under other keys run side by side. A failed
// change does not stop the ones queued after it.
//
// Keys: "owner:<owner>" (or "revision:<n>" without one), then
// ":announcement:" or ":push:", then the item's id.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/async/completer.h"
#include "platform/async/task.h"

namespace tolvan::app {

class InboxMutationQueue {
 public:
  static async::Task<bool> run(std::string key, std::function<async::Task<bool>()> action) {
    auto& tails = tailsByKey();
    const std::shared_ptr<Tail> previous = tails.count(key) ? tails[key] : nullptr;
    const auto mine = std::make_shared<Tail>();
    tails[key] = mine;
    if (previous && !previous->done) {
      auto woken = async::Completer<>::create();
      previous->next.push_back(woken);
      co_await *woken;
    }
    std::exception_ptr failure;
    bool result = false;
    try {
      result = co_await action();
    } catch (...) {
      failure = std::current_exception();
    }
    mine->finish();
    if (tails.count(key) && tails[key] == mine) tails.erase(key);
    if (failure) std::rethrow_exception(failure);
    co_return result;
  }
  static bool idle(const std::string& key) { return tailsByKey().count(key) == 0; }

 private:
  struct Tail {
    bool done = false;
    std::vector<std::shared_ptr<async::Completer<>>> next;
    void finish() {
      done = true;
      for (auto& n : next) n->complete();
      next.clear();
    }
  };
  static std::map<std::string, std::shared_ptr<Tail>>& tailsByKey() {
    static std::map<std::string, std::shared_ptr<Tail>> tails;
    return tails;
  }
};

}  // namespace tolvan::app
