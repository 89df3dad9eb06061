#include "core/context/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orvix {

// Never destroyed, as the deadline timers below: contexts end while the
// process exits with the tunnel up.
const Error& ErrCanceled() {
  static const Error& error = *new Error(Error::New("context canceled"));
  return error;
}

const Error& ErrDeadlineExceeded() {
  static const Error& error = *new Error(Error::New("context deadline exceeded"));
  return error;
}

namespace detail {

struct ContextNode : std::enable_shared_from_this<ContextNode> {
  std::mutex mu;
  std::condition_variable ended;
  Error err;
  std::optional<Context::Clock::time_point> deadline;
  // Callbacks not yet started; End takes them out one at a time.
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  // The callback End is running (0: none) and the thread running it.
  std::uint64_t running = 0;
  std::thread::id runner;
  std::condition_variable settled;
  // Our place in the parent, withdrawn once we end first.
  EndCallback inParent;

  static Context Make(std::shared_ptr<ContextNode> node) { return Context(std::move(node)); }
  static std::shared_ptr<ContextNode> Of(const Context& context) { return context.node_; }

  void End(const Error& why) {
    EndCallback parentHook;
    {
      std::lock_guard lock(mu);
      if (err) {
        return;
      }
      err = why;
      parentHook = std::move(inParent);
    }
    ended.notify_all();
    parentHook.Withdraw();
    // Once the error is set nothing joins the map, so it only shrinks.
    for (;;) {
      std::function<void()> callback;
      {
        std::lock_guard lock(mu);
        if (callbacks.empty()) {
          break;
        }
        auto first = callbacks.begin();
        running = first->first;
        runner = std::this_thread::get_id();
        callback = std::move(first->second);
        callbacks.erase(first);
      }
      // Also when it throws: a withdrawer waiting on it must not hang.
      struct Settle {
        ContextNode* node;
        std::function<void()>* callback;
        ~Settle() {
          // What it holds (an executor, a socket) goes before a Withdraw
          // waiting on it returns: the withdrawer may destroy those at once.
          *callback = nullptr;
          {
            std::lock_guard lock(node->mu);
            node->running = 0;
          }
          node->settled.notify_all();
        }
      } settle{this, &callback};
      callback();
    }
  }

  bool Withdraw(std::uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) {
      return true;
    }
    // A callback withdrawing itself (or one up its own stack) cannot wait.
    if (running == id && runner != std::this_thread::get_id()) {
      settled.wait(lock, [&] { return running != id; });
    }
    return false;
  }
};

inline Context MakeContext(std::shared_ptr<ContextNode> node) {
  return ContextNode::Make(std::move(node));
}
inline std::shared_ptr<ContextNode> NodeOf(const Context& context) {
  return ContextNode::Of(context);
}

namespace {

// One thread ends every context whose deadline passes.
class DeadlineTimers {
 public:
  // Never destroyed: a tunnel that still runs while the process exits (its
  // host stops it from a static destructor) keeps deriving contexts.
  static DeadlineTimers& instance() {
    static DeadlineTimers& timers = *new DeadlineTimers;
    return timers;
  }

  void Schedule(Context::Clock::time_point at, std::weak_ptr<ContextNode> node) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { Run(); });
    }
    due_.emplace(at, std::move(node));
    wake_.notify_one();
  }

  ~DeadlineTimers() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!quit_) {
      if (due_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (Context::Clock::now() < first->first) {
        wake_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<ContextNode> node = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      if (auto alive = node.lock()) {
        alive->End(ErrDeadlineExceeded());
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<ContextNode>> due_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace
}  // namespace detail

bool EndCallback::Withdraw() {
  auto node = node_.lock();
  node_.reset();
  return node && node->Withdraw(id_);
}

bool Context::Done() const {
  return static_cast<bool>(Err());
}

Error Context::Err() const {
  if (!node_) {
    return Error();
  }
  std::lock_guard lock(node_->mu);
  return node_->err;
}

void Context::Wait() const {
  if (!node_) {
    // The background context never ends.
    for (;;) {
      std::this_thread::sleep_for(std::chrono::hours(24));
    }
  }
  std::unique_lock lock(node_->mu);
  node_->ended.wait(lock, [&] { return static_cast<bool>(node_->err); });
}

bool Context::WaitFor(Clock::duration timeout) const {
  if (!node_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(node_->mu);
  return node_->ended.wait_for(lock, timeout, [&] { return static_cast<bool>(node_->err); });
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!node_) {
    return std::nullopt;
  }
  std::lock_guard lock(node_->mu);
  return node_->deadline;
}

EndCallback Context::AfterEnd(std::function<void()> callback) const {
  if (!node_) {
    return EndCallback();
  }
  {
    std::lock_guard lock(node_->mu);
    if (!node_->err) {
      std::uint64_t id = node_->nextId++;
      node_->callbacks.emplace(id, std::move(callback));
      return EndCallback(node_, id);
    }
  }
  callback();
  return EndCallback();
}

namespace {

std::pair<Context, CancelFunc> Derive(const Context& parent,
                                      std::optional<Context::Clock::time_point> at,
                                      std::shared_ptr<detail::ContextNode> node,
                                      std::shared_ptr<detail::ContextNode> parentNode) {
  auto parentDeadline = parent.Deadline();
  if (at && parentDeadline) {
    node->deadline = std::min(*at, *parentDeadline);
  } else {
    node->deadline = at ? at : parentDeadline;
  }
  std::weak_ptr<detail::ContextNode> weak = node;
  std::weak_ptr<detail::ContextNode> weakParent = parentNode;
  // Weak both ways: the parent's hook must not keep either node alive.
  EndCallback hook = parent.AfterEnd([weak, weakParent] {
    auto alive = weak.lock();
    auto from = weakParent.lock();
    if (alive && from) {
      Error why;
      {
        std::lock_guard lock(from->mu);
        why = from->err;
      }
      alive->End(why);
    }
  });
  bool alive;
  {
    std::lock_guard lock(node->mu);
    alive = !node->err;
    if (alive) {
      node->inParent = std::move(hook);
    }
  }
  if (alive && at) {
    detail::DeadlineTimers::instance().Schedule(*node->deadline, weak);
  }
  return {detail::MakeContext(node), [node] { node->End(ErrCanceled()); }};
}

}  // namespace

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point at) {
  return Derive(parent, at, std::make_shared<detail::ContextNode>(), detail::NodeOf(parent));
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Derive(parent, std::nullopt, std::make_shared<detail::ContextNode>(),
                detail::NodeOf(parent));
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration after) {
  return WithDeadline(parent, Context::Clock::now() + after);
}

}  // namespace orvix
