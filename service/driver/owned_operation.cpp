#include "service/driver/owned_operation.h"

#include <signal.h>

#include <chrono>

namespace tolvan::service {

bool IsOperationId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace owned_orvix {

bool Operation::Matches(std::string_view requestId) const {
  return generated ? requestId.empty() : requestId == id;
}

void Operation::RequestCancel() {
  {
    std::lock_guard lock(stateLock_);
    cancelled = true;
  }
  cancelSignal_.notify_all();
}

void Operation::ThrowIfCancelled() const {
  if (cancelled) throw Cancelled();
}

bool Operation::WaitCancel(int ms) {
  std::unique_lock lock(stateLock_);
  return cancelSignal_.wait_for(lock, std::chrono::milliseconds(ms),
                                [this] { return cancelled.load(); });
}

bool Operation::Publish(const std::function<void()>& publication) {
  std::lock_guard lock(stateLock_);
  if (cancelled) return false;
  publication();
  published = true;
  return true;
}

bool Operation::Reserve(const std::function<bool()>& reserve, std::function<bool()> release) {
  std::lock_guard lock(stateLock_);
  if (cancelled) return false;
  if (!reserve()) return false;
  releaseConfirmed = false;
  releaseFunction_ = std::move(release);
  return true;
}

bool Operation::ConfirmRelease() {
  std::lock_guard releaseGuard(releaseLock_);
  std::function<bool()> release;
  {
    std::lock_guard lock(stateLock_);
    release = releaseFunction_;
  }
  if (release && !releaseConfirmed) releaseConfirmed = release();
  return releaseConfirmed;
}

void Operation::Claim() {
  std::lock_guard lock(stateLock_);
  if (cancelled) throw Cancelled();
  windowsClaimed = true;
}

void Operation::AddChild(std::shared_ptr<Child> child) {
  std::lock_guard lock(childrenLock_);
  children_.push_back(std::move(child));
  drained = false;
}

bool Operation::TerminateChildren() {
  std::lock_guard lock(childrenLock_);
  for (const auto& child : children_) {
    std::lock_guard childLock(child->lock);
    if (!child->terminated) {
      child->process.kill(SIGKILL);
      child->terminated = child->process.wait(std::chrono::milliseconds(500));
    }
    if (!child->terminated) return false;
  }
  children_.clear();
  return true;
}

void Operation::Finish() {
  {
    std::lock_guard lock(finishLock_);
    finished_ = true;
  }
  finishSignal_.notify_all();
}

bool Operation::finished() const {
  std::lock_guard lock(finishLock_);
  return finished_;
}

void Operation::WaitFinished() {
  std::unique_lock lock(finishLock_);
  finishSignal_.wait(lock, [this] { return finished_; });
}

}  // namespace owned_orvix

using OperationPtr = OwnedOperationRegistry::OperationPtr;

OperationPtr OwnedOperationRegistry::Admit(const std::string& id, bool generated) {
  std::lock_guard lock(lock_);
  if (!IsOperationId(id) || current_) return nullptr;
  if (!generated && usedIds_.count(id)) return nullptr;
  if (!generated) usedIds_.insert(id);
  current_ = std::make_shared<owned_orvix::Operation>(id, generated);
  return current_;
}

OperationPtr OwnedOperationRegistry::FindPublished(std::string_view requestId) {
  std::lock_guard lock(lock_);
  if (current_ && current_->Matches(requestId) && current_->published && !current_->cancelled)
    return current_;
  return nullptr;
}

OperationPtr OwnedOperationRegistry::CancelCurrent(std::string_view requestId) {
  std::lock_guard lock(lock_);
  if (!current_ || !current_->Matches(requestId)) return nullptr;
  current_->RequestCancel();
  return current_;
}

OperationPtr OwnedOperationRegistry::Current() {
  std::lock_guard lock(lock_);
  return current_;
}

bool OwnedOperationRegistry::IsRetired(std::string_view requestId) {
  std::lock_guard lock(lock_);
  return IsOperationId(requestId) && retiredIds_.count(requestId) > 0;
}

int OwnedOperationRegistry::State() {
  std::lock_guard lock(lock_);
  if (!current_) return 0;
  return current_->published && !current_->cancelled && current_->drained ? 2 : 1;
}

void OwnedOperationRegistry::RetireIfDrained(const OperationPtr& operation) {
  std::lock_guard lock(lock_);
  if (current_ != operation || !operation->drained) return;
  if (!operation->generated) retiredIds_.insert(operation->id);
  current_.reset();
}

bool OwnedOperationRegistry::IsCurrent(const OperationPtr& operation) {
  std::lock_guard lock(lock_);
  return current_ == operation;
}

}  // namespace tolvan::service
