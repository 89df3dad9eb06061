#include "core/tunnel/flow_workers.h"

#include <algorithm>

namespace orvix::tunnel {

flowWorkers::flowWorkers(std::size_t threads, Starter start)
    : max_(std::max<std::size_t>(threads, 1)), start_(std::move(start)) {}

bool flowWorkers::wantWorker_(bool forJob) {
  if (closed_ || started_ >= max_) return false;
  // A job wants a thread of its own unless an idle one will take it; a
  // deadline only wants some thread to watch it.
  if (forJob ? idle_ >= jobs_.size() : idle_ > 0) return false;
  ++started_;
  ++idle_;  // counted idle until its loop takes work
  return true;
}

void flowWorkers::sweep_() {
  if (jobs_.size() < sweepAt_) return;
  std::erase_if(jobs_, [](const Job& job) { return job.until.Done(); });
  sweepAt_ = std::max<std::size_t>(64, jobs_.size() * 2);
}

bool flowWorkers::post(std::function<void()> job, Context until) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    sweep_();
    jobs_.push_back({std::move(job), std::move(until)});
    start = wantWorker_(true);
  }
  cv_.notify_one();
  if (start) start_([this] { run_(); });
  return true;
}

std::uint64_t flowWorkers::at(Clock::time_point when, std::function<void()> expired) {
  bool start = false;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = ++nextId_;
    if (closed_) return id;
    deadlines_.emplace(std::pair(when, id), std::move(expired));
    deadlineOf_.emplace(id, when);
    start = wantWorker_(false);
  }
  // Every waiting worker looks again: the new deadline may be the earliest.
  cv_.notify_all();
  if (start) start_([this] { run_(); });
  return id;
}

void flowWorkers::cancel(std::uint64_t id) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  auto it = deadlineOf_.find(id);
  if (it == deadlineOf_.end()) return;
  auto d = deadlines_.find(std::pair(it->second, id));
  dropped = std::move(d->second);
  deadlines_.erase(d);
  deadlineOf_.erase(it);
}

void flowWorkers::close() {
  std::vector<Job> jobs;
  decltype(deadlines_) deadlines;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    jobs.swap(jobs_);
    deadlines.swap(deadlines_);
    deadlineOf_.clear();
  }
  cv_.notify_all();
}

std::size_t flowWorkers::queued() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

std::size_t flowWorkers::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

void flowWorkers::run_() {
  std::unique_lock lock(mu_);
  for (;;) {
    std::function<void()> fn;
    if (closed_) break;
    if (!deadlines_.empty() && deadlines_.begin()->first.first <= Clock::now()) {
      auto first = deadlines_.begin();
      fn = std::move(first->second);
      deadlineOf_.erase(first->first.second);
      deadlines_.erase(first);
    } else if (!jobs_.empty()) {
      Job job = std::move(jobs_.back());
      jobs_.pop_back();
      if (job.until.Done()) {
        lock.unlock();
        job = {};
        lock.lock();
        continue;
      }
      fn = std::move(job.fn);
    } else if (deadlines_.empty()) {
      cv_.wait(lock);
      continue;
    } else {
      // A copy: wait_until reads its deadline again after waking, when a
      // cancel may have erased the entry that held it.
      const auto until = deadlines_.begin()->first.first;
      cv_.wait_until(lock, until);
      continue;
    }
    --idle_;
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
    ++idle_;
  }
  --idle_;
  --started_;
}

}  // namespace orvix::tunnel
