#pragma once

// Child processes on Linux, held by a pidfd so that a reused pid is never
// signalled, and the kill-on-close job: a small watchdog process that ends
// every process handed to it once the service is gone, however it went.
//
// PR_SET_PDEATHSIG is not enough on its own: it fires when the *thread*
// that forked exits, and the service forks from short-lived worker threads.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvan::svc {

class KillOnCloseJob;

struct SpawnOptions {
  // argv[0] is the program's path; no search path.
  std::vector<std::string> argv;
  // Empty: the service's own working folder.
  std::filesystem::path workingDir;
  // Standard output and error are appended here; empty: /dev/null.
  std::filesystem::path outputFile;
  // The child leads a process group of its own, so that stopping it stops
  // what it started as well.
  bool newProcessGroup = false;
  // The child gets SIGKILL when the spawning thread ends; only for threads
  // that live as long as the service.
  bool dieWithThread = false;
  // A cgroup v2 path (relative to the hierarchy's root, made when missing)
  // the child runs in, so that the firewall can tell it by its cgroup; empty:
  // the one the service came from. Without a v2 hierarchy the child starts
  // where it would without it.
  std::string cgroup;
  // The child runs its program only once `job` holds it, so a service killed
  // between the start and the hand-over leaves nothing running; the spawn
  // fails when the job does not take it.
  KillOnCloseJob* job = nullptr;
};

class Process {
 public:
  Process() = default;
  // Starts the program; an invalid Process with `error` (errno) when the
  // program cannot be run.
  static Process spawn(const SpawnOptions& options, int& error);
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool valid() const { return pidfd_ >= 0; }
  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  bool leadsGroup() const { return group_; }

  // Waits up to `timeout` for the end; true once it ended, with its exit
  // code (128 + signal number when a signal ended it).
  bool wait(std::chrono::milliseconds timeout, int* exitCode = nullptr);
  bool running();
  // The process, or its whole group when it leads one. Nothing once ended.
  void kill(int signal = 9);

 private:
  void release();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool group_ = false;
  bool reaped_ = false;
  int exitCode_ = 0;
};

// Processes that end when the service ends: the watchdog reads them from a
// socket and, once the service's end of it closes, kills each one (its group
// when it leads one) that still runs.
class KillOnCloseJob {
 public:
  // None with `error` when the watchdog cannot be started.
  static std::unique_ptr<KillOnCloseJob> create(int& error);
  ~KillOnCloseJob();
  KillOnCloseJob(const KillOnCloseJob&) = delete;
  KillOnCloseJob& operator=(const KillOnCloseJob&) = delete;

  // False when the watchdog could not take it.
  bool add(const Process& process);
  // True when no process of the job runs any more.
  bool empty() const;
  pid_t watchdog() const { return watchdog_; }

 private:
  KillOnCloseJob(int socket, pid_t watchdog) : socket_(socket), watchdog_(watchdog) {}

  int socket_ = -1;
  pid_t watchdog_ = -1;
  // One hand-over at a time: each waits for its own acknowledgement.
  mutable std::mutex mu_;
  std::vector<int> members_;   // pidfds of our own
  std::vector<pid_t> groups_;  // the groups the members lead; 0 for none
};

// The start time of a process in clock ticks since boot (field 22 of its
// stat), 0 when it does not exist; with a pid it tells a reused one apart.
uint64_t processStartTime(pid_t pid);
// The process group of a process; -1 when it does not exist.
pid_t processGroupOf(pid_t pid);
// The processes of a group that still run (zombies left out).
std::vector<pid_t> groupMembers(pid_t group);

// Starts a program that nobody waits for and that outlives this process
// (an installer, the window's next start), outside this process's own
// cgroup. 0 once started; else the errno of the failure.
int startDetached(const std::vector<std::string>& argv);

}  // namespace tolvan::svc
