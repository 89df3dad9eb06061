#pragma once

// app.tolvanvpn/installed_apps: the program list and program icons. The work
// is slow (folder walks, icon rendering), so it runs one job at a time on one
// worker thread, and each reply is sent from the platform thread.

#include <QObject>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "app/program/apps/program_listing.h"
#include "platform/channels/method_channel.h"

namespace tolvan::program {

class InstalledPrograms {
 public:
  static constexpr const char* kChannel = "app.tolvanvpn/installed_apps";
  using Work = std::function<std::optional<channels::EncodableValue>()>;

  explicit InstalledPrograms(ProgramSources sources = ProgramSources::ofThisSystem());
  ~InstalledPrograms();
  InstalledPrograms(const InstalledPrograms&) = delete;
  InstalledPrograms& operator=(const InstalledPrograms&) = delete;

  void Register(channels::BinaryMessenger& messenger);
  void Submit(std::unique_ptr<channels::MethodResult> reply, Work work);
  // Pending calls get SHUTTING_DOWN; the running one is dropped. Idempotent.
  void Shutdown();

  // For tests: how many worker threads were started.
  int workersStarted() const { return workersStarted_; }

 private:
  struct Job {
    std::unique_ptr<channels::MethodResult> reply;
    Work work;
  };
  struct Completion {
    std::unique_ptr<channels::MethodResult> reply;
    std::optional<channels::EncodableValue> value;
  };
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> pending;
    std::deque<Completion> completed;
    QObject* notify = nullptr;  // lives on the platform thread
    bool shuttingDown = false;
    bool workerRunning = false;
  };

  void handleCall(const channels::MethodCall& call, std::unique_ptr<channels::MethodResult> result);
  static void workerLoop(std::shared_ptr<Shared> shared);
  static void deliverCompletions(const std::shared_ptr<Shared>& shared);

  ProgramSources sources_;
  std::unique_ptr<channels::MethodChannel> channel_;
  std::unique_ptr<QObject> notify_;
  std::shared_ptr<Shared> shared_;
  int workersStarted_ = 0;
};

}  // namespace tolvan::program
