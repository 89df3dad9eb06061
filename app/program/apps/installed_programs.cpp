/*
 * Answers channel calls for the list of launchable programs and for their icons without blocking
 * the thread that receives them. Submit queues the work, one detached worker runs it in order, and
 * deliverCompletions sends the results back on the thread of the notify object. The two threads
 * meet only in Shared, under its mutex, and shared ownership keeps it alive for a worker that
 * outlasts this object. Register must come first, and Shutdown settles what is still queued.
 */
#include "app/program/apps/installed_programs.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace tolvan::program {

using channels::EncodableMap;
using channels::EncodableValue;

namespace {

// An exception leaving a detached thread would end the process, so each one becomes an empty
// value, which replyWith sends as a successful null.
std::optional<EncodableValue> runGuarded(const InstalledPrograms::Work& work) {
  try {
    return work();
  } catch (...) {
    return std::nullopt;
  }
}

void replyWith(channels::MethodResult& reply, const std::optional<EncodableValue>& value) {
  reply.success(value ? *value : EncodableValue());
}

}  // namespace

InstalledPrograms::InstalledPrograms(ProgramSources sources) : sources_(std::move(sources)) {}

InstalledPrograms::~InstalledPrograms() {
  Shutdown();
}

void InstalledPrograms::Register(channels::BinaryMessenger& messenger) {
  shared_ = std::make_shared<Shared>();
  // Created here so that it belongs to the registering thread; queued calls aimed at it run there,
  // as replies should.
  notify_ = std::make_unique<QObject>();
  shared_->notify = notify_.get();
  channel_ = std::make_unique<channels::MethodChannel>(messenger, kChannel);
  channel_->setMethodCallHandler(
      [this](const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result) {
        handleCall(call, std::move(result));
      });
}

void InstalledPrograms::handleCall(const channels::MethodCall& call,
                                   std::unique_ptr<channels::MethodResult> result) {
  if (call.method == "getLaunchableApps") {
    // The sources are copied into the job, as the worker may still run it after this object is
    // gone.
    return Submit(std::move(result), [sources = sources_] {
      return std::optional<EncodableValue>(LaunchablePrograms(sources));
    });
  }
  if (call.method == "getAppIcon") {
    std::string name;
    int size = 48;
    if (const auto* args = call.arguments.getIf<EncodableMap>()) {
      if (auto it = args->find(EncodableValue("packageName")); it != args->end()) {
        if (const auto* text = it->second.getIf<std::string>()) name = *text;
      }
      if (auto it = args->find(EncodableValue("size")); it != args->end()) {
        // Sizes are held to 16 to 256: 8 becomes 16 and 1000 becomes 256. A missing size, or one
        // that is not a 32-bit integer, leaves 48.
        if (const auto* n = it->second.getIf<int32_t>()) size = std::clamp(*n, 16, 256);
      }
    }
    if (name.empty()) return result->success();
    return Submit(std::move(result),
                  [sources = sources_, name, size]() -> std::optional<EncodableValue> {
                    auto png = ProgramIconPng(name, size, sources);
                    if (!png) return std::nullopt;
                    return EncodableValue(std::move(*png));
                  });
  }
  result->notImplemented();
}

void InstalledPrograms::Submit(std::unique_ptr<channels::MethodResult> reply, Work work) {
  if (!shared_) return reply->error("SHUTTING_DOWN", "The window is closing");
  bool startWorker = false;
  {
    std::unique_lock lock(shared_->mutex);
    if (shared_->shuttingDown) {
      // The lock is released before replying, so that a reply which leads to another call cannot
      // block on the mutex.
      lock.unlock();
      return reply->error("SHUTTING_DOWN", "The window is closing");
    }
    if (shared_->notify == nullptr) {
      lock.unlock();
      return replyWith(*reply, runGuarded(work));
    }
    shared_->pending.push_back({std::move(reply), std::move(work)});
    // Set under the same lock as the push, so two quick calls start one worker, not two.
    if (!shared_->workerRunning) startWorker = shared_->workerRunning = true;
  }
  shared_->wake.notify_one();
  if (!startWorker) return;
  try {
    std::thread(workerLoop, shared_).detach();
    ++workersStarted_;
  } catch (const std::system_error& e) {
    std::deque<Job> failed;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->workerRunning = false;
      // With no worker to run them, all queued jobs are answered with the error, and the cleared
      // flag lets the next call try again.
      failed.swap(shared_->pending);
    }
    for (auto& job : failed) job.reply->error("WORKER_START_FAILED", e.what());
  }
}

void InstalledPrograms::workerLoop(std::shared_ptr<Shared> shared) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(shared->mutex);
      shared->wake.wait(lock, [&] { return shared->shuttingDown || !shared->pending.empty(); });
      if (shared->shuttingDown) break;
      job = std::move(shared->pending.front());
      shared->pending.pop_front();
    }
    // Runs without the lock, so new calls can queue up during a slow job.
    auto value = runGuarded(job.work);
    std::lock_guard lock(shared->mutex);
    if (shared->shuttingDown || shared->notify == nullptr) {
      // The window is gone: the reply object dies unanswered with the job.
      break;
    }
    shared->completed.push_back({std::move(job.reply), std::move(value)});
    // Posted while the lock is held: Shutdown clears the pointer under this lock before it deletes
    // the object, so the target still exists here.
    QMetaObject::invokeMethod(
        shared->notify, [shared] { deliverCompletions(shared); }, Qt::QueuedConnection);
  }
  std::lock_guard lock(shared->mutex);
  shared->workerRunning = false;
}

void InstalledPrograms::deliverCompletions(const std::shared_ptr<Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  // One call drains the whole queue, so a later posted call may find it empty. The lock is dropped
  // around each reply.
  while (!shared->completed.empty()) {
    Completion completion = std::move(shared->completed.front());
    shared->completed.pop_front();
    lock.unlock();
    replyWith(*completion.reply, completion.value);
    lock.lock();
  }
}

void InstalledPrograms::Shutdown() {
  if (!shared_) return;
  std::deque<Job> pending;
  std::deque<Completion> completed;
  {
    std::lock_guard lock(shared_->mutex);
    // Set together with the emptied queues, so no job can slip in between. Finished work still
    // gets its real answer below, waiting jobs get an error, and a running job is not waited for.
    shared_->shuttingDown = true;
    pending.swap(shared_->pending);
    completed.swap(shared_->completed);
    shared_->notify = nullptr;
  }
  shared_->wake.notify_all();
  // Deleting the object also discards the deliveries still posted to it; their results were taken
  // over above.
  notify_.reset();
  for (auto& completion : completed) replyWith(*completion.reply, completion.value);
  for (auto& job : pending) job.reply->error("SHUTTING_DOWN", "The window is closing");
  if (channel_) channel_->setMethodCallHandler({});
  channel_.reset();
  shared_.reset();
}

}  // namespace tolvan::program
