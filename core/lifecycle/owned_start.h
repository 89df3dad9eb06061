#pragma once

// OwnedStart decides which caller owns the one connection of the process.
// A caller reserves an operation under an id of its own (Prepare), then
// starts (StartPrepared), uses (WithOwned) and stops (StopOwned) it by that
// id. A stop may come at any moment, also during the start, and returns only
// once the start and every use have ended and nothing the start installed is
// left running. An id is admitted once per process; an id whose operation has
// ended ("drained") stays known so that a repeated stop succeeds. The legacy
// calls use the same machinery under the internal ids "legacy-1", "legacy-2"...
//
// Starts and stops of the value go through the engine controller. The lock
// here is held only for bookkeeping, never while the controller, a start, a
// cancel callback or an action runs.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "core/context/context.h"
#include "core/lifecycle/controller.h"

namespace orvix::lifecycle {

// "orvix: original operation id required"
const Error& ErrOwnedStartID();
// "orvix: unknown original operation"
const Error& ErrOwnedStartUnknown();
// "orvix: original owned operation canceled"
const Error& ErrOwnedStartCanceled();

// Exactly 32 characters, each 0-9 or a-f.
bool validOwnedID(std::string_view id);

template <class T, class Payload>
class OwnedStart {
 public:
  using Value = std::shared_ptr<T>;
  using StartFn = std::function<Result<Value>(const Payload&)>;
  using CancelFn = std::function<void()>;
  using Action = std::function<Error(const Value&)>;

  explicit OwnedStart(Controller<T>& runtime) : runtime_(runtime) {}

  Error Prepare(const std::string& id, CancelFn cancel, StartFn start) {
    if (!validOwnedID(id) || !cancel || !start) {
      return ErrOwnedStartID();
    }
    std::lock_guard lock(mu_);
    if (current_) {
      return ErrBusy();
    }
    if (admittedIDs_.count(id) > 0) {
      return ErrOwnedStartUnknown();
    }
    admittedIDs_.insert(id);
    current_ = std::make_shared<Entry>();
    current_->id = id;
    current_->cancel = std::move(cancel);
    current_->start = std::move(start);
    return Error();
  }

  Result<Value> StartPrepared(const std::string& id, const Payload& payload) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu_);
      if (!current_ || current_->legacy || current_->id != id) {
        return Result<Value>::Fail(ErrOwnedStartUnknown());
      }
      if (current_->canceled) {
        return Result<Value>::Fail(ErrOwnedStartCanceled());
      }
      if (current_->starting || current_->finished) {
        return Result<Value>::Fail(ErrBusy());
      }
      current_->starting = true;
      entry = current_;
    }
    return run(entry, payload);
  }

  Result<Value> StartLegacy(CancelFn cancel, StartFn start, const Payload& payload) {
    if (!cancel || !start) {
      return Result<Value>::Fail(ErrOwnedStartID());
    }
    std::shared_ptr<Entry> entry;
    {
      std::unique_lock lock(mu_);
      if (current_) {
        lock.unlock();
        cancel();
        return Result<Value>::Fail(ErrBusy());
      }
      ++legacySequence_;
      entry = std::make_shared<Entry>();
      entry->id = "legacy-" + std::to_string(legacySequence_);
      entry->legacy = true;
      entry->starting = true;
      entry->cancel = std::move(cancel);
      entry->start = std::move(start);
      current_ = entry;
    }
    return run(entry, payload);
  }

  Error StopOwned(const std::string& id) {
    if (!validOwnedID(id)) {
      return ErrOwnedStartID();
    }
    return stop(id, false);
  }

  Error StopLegacy() { return stop("", true); }

  // Stops whichever operation holds the connection, owned or legacy.
  void StopCurrent() {
    std::string id;
    bool legacy = false;
    {
      std::lock_guard lock(mu_);
      if (!current_) return;
      id = current_->id;
      legacy = current_->legacy;
    }
    (void)stop(legacy ? std::string() : id, legacy);
  }

  Error WithOwned(const std::string& id, const Action& action) {
    if (!validOwnedID(id)) {
      return ErrOwnedStartID();
    }
    return withOriginal(id, false, action);
  }

  Error WithLegacy(const Action& action) { return withOriginal("", true, action); }

  // The id of the current entry, or empty; for diagnostics and tests.
  std::string CurrentID() const {
    std::lock_guard lock(mu_);
    return current_ ? current_->id : std::string();
  }

 private:
  struct Entry {
    std::string id;
    bool legacy = false;
    CancelFn cancel;
    StartFn start;
    bool starting = false;
    bool finished = false;
    bool connected = false;
    bool canceled = false;
    int stops = 0;
    int uses = 0;
    Value value;
  };

  // The entry's start ends on every way out: a start that throws leaves the
  // operation idle, wakes a waiting stop and lets the exception go on.
  Result<Value> run(const std::shared_ptr<Entry>& entry, const Payload& payload) {
    Result<Value> result = [&] {
      try {
        return startEntry(entry, payload);
      } catch (...) {
        settle(entry, false, nullptr);
        throw;
      }
    }();
    settle(entry, result.ok(), result.ok() ? result.value() : nullptr);
    return result;
  }

  // The start through the controller; a value that a stop overtook is
  // stopped at once.
  Result<Value> startEntry(const std::shared_ptr<Entry>& entry, const Payload& payload) {
    Result<Value> result =
        runtime_.Start(entry->cancel, [&entry, &payload] { return entry->start(payload); });
    std::unique_lock lock(mu_);
    if (entry->canceled && result.ok()) {
      Value value = std::move(result.value());
      lock.unlock();
      if (value) {
        value->Stop();
      }
      result = Result<Value>::Fail(ErrCanceled());
      lock.lock();
    }
    if (entry->canceled && result.error().Is(ErrCanceled())) {
      result = Result<Value>::Fail(ErrOwnedStartCanceled());
    }
    return result;
  }

  // Ends the entry's start: connected with `value`, or failed.
  void settle(const std::shared_ptr<Entry>& entry, bool connected, Value value) {
    {
      std::lock_guard lock(mu_);
      entry->starting = false;
      entry->finished = true;
      entry->connected = connected;
      entry->value = std::move(value);
      if (!entry->connected && entry->stops == 0 && entry->uses == 0 && current_ == entry) {
        leave(entry);
      }
    }
    finished_.notify_all();
  }

  bool matches(const std::string& id, bool legacy) const {
    return current_ && current_->legacy == legacy && (legacy || current_->id == id);
  }

  // Under mu_: the entry leaves `current`; an owned id becomes drained.
  void leave(const std::shared_ptr<Entry>& entry) {
    if (!entry->legacy) {
      drainedIDs_.insert(entry->id);
    }
    current_.reset();
  }

  Error stop(const std::string& id, bool legacy) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu_);
      if (!matches(id, legacy)) {
        if (legacy || drainedIDs_.count(id) == 0) {
          return ErrOwnedStartUnknown();
        }
        return Error();
      }
      entry = current_;
      entry->canceled = true;
      ++entry->stops;
    }
    entry->cancel();
    runtime_.Stop();
    {
      std::unique_lock lock(mu_);
      finished_.wait(lock, [&] { return !entry->starting && entry->uses == 0; });
    }
    runtime_.Stop();
    {
      std::lock_guard lock(mu_);
      --entry->stops;
      entry->connected = false;
      if (entry->stops == 0 && entry->uses == 0 && current_ == entry) {
        leave(entry);
      }
    }
    finished_.notify_all();
    return Error();
  }

  Error withOriginal(const std::string& id, bool legacy, const Action& action) {
    if (!action) {
      return ErrOwnedStartID();
    }
    std::shared_ptr<Entry> entry;
    Value value;
    {
      std::lock_guard lock(mu_);
      if (!matches(id, legacy) || !current_->connected || current_->canceled) {
        return ErrOwnedStartUnknown();
      }
      entry = current_;
      ++entry->uses;
      value = entry->value;
    }
    Error result = action(value);
    {
      std::lock_guard lock(mu_);
      --entry->uses;
      if (entry->canceled && !result) {
        result = ErrOwnedStartCanceled();
      }
    }
    finished_.notify_all();
    return result;
  }

  Controller<T>& runtime_;
  mutable std::mutex mu_;
  std::condition_variable finished_;
  std::set<std::string> drainedIDs_;
  std::shared_ptr<Entry> current_;
  std::uint64_t legacySequence_ = 0;
  std::set<std::string> admittedIDs_;
};

}  // namespace orvix::lifecycle
