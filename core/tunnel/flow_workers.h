#pragma once

// A fixed set of threads for what the tunnel's flows wait on before they
// carry data: their outward dial and the end of their handshake with the
// computer. However many SYNs arrive, no more threads than the set holds
// wait for them. Work runs newest first, so that a connection that just
// arrived is served by the next free thread while older attempts (a flood's
// spoofed ones) wait or are given up.
//
// Canonical use: post() a job per flow and at() a deadline that posts its
// time-out; close() at the owner's stop. Lock discipline: `mu_` guards the
// queue, the deadlines and the thread counts; jobs run outside it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/context/context.h"

namespace orvix::tunnel {

class flowWorkers {
 public:
  using Clock = std::chrono::steady_clock;
  // Starts one worker thread running the given loop.
  using Starter = std::function<void(std::function<void()>)>;

  flowWorkers(std::size_t threads, Starter start);
  flowWorkers(const flowWorkers&) = delete;
  flowWorkers& operator=(const flowWorkers&) = delete;

  // Queues `job`; when `until` has ended before a worker takes it, the job
  // is dropped unrun. False once closed (the job is dropped).
  bool post(std::function<void()> job, Context until = Context());
  // Runs `expired` on a worker at `when`, unless cancel() comes first.
  std::uint64_t at(Clock::time_point when, std::function<void()> expired);
  void cancel(std::uint64_t id);
  // The workers end once their jobs return; queued work is dropped.
  void close();

  std::size_t queued() const;
  std::size_t started() const;

 private:
  struct Job {
    std::function<void()> fn;
    Context until;
  };
  void run_();
  // Under mu_: drops queued jobs whose context ended, once the queue has
  // doubled since the last sweep.
  void sweep_();
  // Under mu_: whether a worker should be started for new work (a job, or
  // else a deadline).
  bool wantWorker_(bool forJob);

  const std::size_t max_;
  const Starter start_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Job> jobs_;  // newest last
  std::size_t sweepAt_ = 64;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> deadlines_;
  std::unordered_map<std::uint64_t, Clock::time_point> deadlineOf_;
  std::uint64_t nextId_ = 0;
  std::size_t started_ = 0, idle_ = 0;
  bool closed_ = false;
};

}  // namespace orvix::tunnel
