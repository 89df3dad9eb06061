#pragma once

// One owned core operation and the bridge's one-slot registry. An operation
// is one core tunnel started by one connect and named by an id; renew, stop
// and block-notice requests act only on the operation their id owns, an
// app-given id starts one operation only, and a new operation is admitted
// only once the previous one has left the slot fully released ("drained").

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/svc/process.h"
#include "service/netctl/ip_helper.h"

namespace tolvan::service {

// 32 characters, each 0-9 or a-f.
bool IsOperationId(std::string_view id);

namespace owned_orvix {

// A child process whose end the operation must confirm before it drains.
struct Child {
  explicit Child(svc::Process process) : process(std::move(process)) {}
  std::mutex lock;
  svc::Process process;
  bool terminated = false;
};

class Operation {
 public:
  Operation(std::string id, bool generated) : id(std::move(id)), generated(generated) {}
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  const std::string id;
  const bool generated;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> windowsClaimed{false};
  std::atomic<bool> drained{true};
  std::atomic<bool> releaseConfirmed{true};
  std::atomic<bool> published{false};

  bool Matches(std::string_view requestId) const;
  void RequestCancel();
  void ThrowIfCancelled() const;
  // Waits up to `ms` or until the operation is cancelled; true when cancelled.
  bool WaitCancel(int ms);
  bool Publish(const std::function<void()>& publication);
  // Runs `reserve` unless cancelled; on success installs `release`, owed
  // until ConfirmRelease succeeds.
  bool Reserve(const std::function<bool()>& reserve, std::function<bool()> release);
  // Runs the owed release once (again after a failure); true when nothing is owed.
  bool ConfirmRelease();
  // Under the state lock: throws Cancelled when cancelled, else claims.
  void Claim();
  void AddChild(std::shared_ptr<Child> child);
  bool TerminateChildren();
  void Finish();
  bool finished() const;
  void WaitFinished();

 private:
  mutable std::mutex stateLock_;
  std::condition_variable cancelSignal_;
  std::function<bool()> releaseFunction_;
  mutable std::mutex finishLock_;
  std::condition_variable finishSignal_;
  bool finished_ = false;
  std::mutex childrenLock_;
  std::vector<std::shared_ptr<Child>> children_;
  std::mutex releaseLock_;
};

}  // namespace owned_orvix

class OwnedOperationRegistry {
 public:
  using OperationPtr = std::shared_ptr<owned_orvix::Operation>;
  OperationPtr Admit(const std::string& id, bool generated);
  OperationPtr FindPublished(std::string_view requestId);
  OperationPtr CancelCurrent(std::string_view requestId);
  OperationPtr Current();
  bool IsRetired(std::string_view requestId);
  // 0 none; 2 published, not cancelled and drained; else 1.
  int State();
  void RetireIfDrained(const OperationPtr& operation);
  // Under the registry lock: true when `operation` is still the current one.
  bool IsCurrent(const OperationPtr& operation);

 private:
  std::mutex lock_;
  OperationPtr current_;
  std::set<std::string, std::less<>> retiredIds_;
  std::set<std::string, std::less<>> usedIds_;
};

}  // namespace tolvan::service
