/*
 * Keeps each named service as a record file with its leader's pid and start time, and works out a
 * status from that record and the processes still alive. Installing spawns a group leader into the
 * job and then writes the record; removing signals the group, waits for it and deletes the record.
 * One mutex guards the children of this run and the names being stopped, and it is free between
 * the polls of a stop so that queries still get answers. The in-memory manager answers the same
 * interface from a map, with failures that can be set.
 */
#include "platform/svc/service_manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <thread>

namespace tolvan::svc {

namespace {

// On disk this is one line, "4321 98765" for pid 4321 started at tick 98765. The pid is also the
// number of the process group, because install makes each service lead its own.
struct Record {
  pid_t pid = -1;
  uint64_t start = 0;
};

// A file name for any service name: unusual bytes are %XX.
std::string fileNameOf(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    // A dot first in the name is escaped too, so no record is a hidden file: ".a/b" gives
    // "%2Ea%2Fb.service". "%" is itself escaped, which keeps two names from sharing a file.
    if (std::isalnum(c) || c == '$' || c == '-' || c == '_' || (c == '.' && !out.empty())) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out + ".service";
}

// The members of a recorded group that still run and started no earlier
// than its leader (a later process with a reused number is no member).
std::vector<pid_t> liveMembers(const Record& record) {
  std::vector<pid_t> out;
  for (pid_t pid : groupMembers(record.pid)) {
    const uint64_t start = processStartTime(pid);
    // With a leader recorded at 500, a member started at 510 counts, while the leader's own pid at
    // 700 is a stranger. A process that vanished after the listing reads as 0 and drops out.
    if (start >= record.start && (pid != record.pid || start == record.start)) out.push_back(pid);
  }
  return out;
}

class ProcessServiceManager : public ServiceManager {
 public:
  ProcessServiceManager(std::filesystem::path dir, std::shared_ptr<KillOnCloseJob> job)
      : dir_(std::move(dir)), job_(std::move(job)) {}

  ServiceStatus query(const std::string& name) override {
    std::lock_guard lock(mu_);
    ServiceStatus status;
    Record record;
    const int error = readRecord(name, record);
    // No record is a verdict, not a failure: queried is true and exists stays false.
    if (error == ENOENT) {
      status.queried = true;
      return status;
    }
    if (error != 0) {
      status.error = error;
      return status;
    }
    status.queried = true;
    status.exists = true;
    // Checked first, since the record stays on disk while remove waits outside the lock.
    if (stopping_.count(name) > 0) {
      status.state = kServiceStopPending;
    } else {
      status.state = runningLocked(name, record) ? kServiceRunning : kServiceStopped;
    }
    return status;
  }

  int install(const std::string& name, const SpawnOptions& spawn) override {
    std::lock_guard lock(mu_);
    Record record;
    const int error = readRecord(name, record);
    if (error == 0) return EEXIST;
    if (error != ENOENT) return error;
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return ec.value();
    ::chmod(dir_.c_str(), 0700);
    SpawnOptions options = spawn;
    // Set whatever the caller passed: liveMembers looks processes up by group, so the recorded pid
    // must be a group's number.
    options.newProcessGroup = true;
    options.job = job_.get();
    int spawnError = 0;
    Process process = Process::spawn(options, spawnError);
    // 0 would mean installed, so an invalid process without an errno still gives an error.
    if (!process.valid()) return spawnError != 0 ? spawnError : ECHILD;
    record.pid = process.pid();
    record.start = processStartTime(process.pid());
    // Without its record no later query or removal could find the service, so it is ended again.
    if (const int written = writeRecord(name, record); written != 0) {
      process.kill(SIGKILL);
      process.wait(std::chrono::milliseconds(1000));
      return written;
    }
    children_[name] = std::move(process);
    return 0;
  }

  int remove(const std::string& name, std::chrono::milliseconds stopWait) override {
    Record record;
    {
      std::lock_guard lock(mu_);
      const int error = readRecord(name, record);
      if (error == ENOENT) return 0;
      if (error != 0) return error;
      stopping_.insert(name);
    }
    // Runs without the lock, because stopGroup takes mu_ itself and the mutex is not recursive.
    stopGroup(name, record, stopWait);
    std::lock_guard lock(mu_);
    // The mark goes under the same lock as the record, so no query sees the name in between as
    // merely stopped.
    stopping_.erase(name);
    children_.erase(name);
    if (::unlink(pathOf(name).c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
  }

 private:
  std::filesystem::path pathOf(const std::string& name) const { return dir_ / fileNameOf(name); }

  int readRecord(const std::string& name, Record& record) const {
    std::ifstream in(pathOf(name));
    if (!in) return errno != 0 ? errno : ENOENT;
    // An unreadable record is not the same as none: EBADMSG makes install refuse the name as well.
    if (!(in >> record.pid >> record.start) || record.pid <= 0) return EBADMSG;
    return 0;
  }

  int writeRecord(const std::string& name, const Record& record) const {
    const auto path = pathOf(name);
    // Written aside and renamed within the folder, so a reader finds the old record or the whole
    // new one, never half a line.
    const auto temporary = path.string() + ".tmp";
    {
      std::ofstream out(temporary, std::ios::trunc);
      out << record.pid << ' ' << record.start << '\n';
      // Flushed before the check, as a write error may show only once the buffer is written out.
      out.flush();
      if (!out) return EIO;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) return errno;
    return 0;
  }

  bool runningLocked(const std::string& name, const Record& record) {
    if (auto it = children_.find(name); it != children_.end() && it->second.pid() == record.pid) {
      // Ours: reaps it once it ended, so a dead one never reads as running.
      if (it->second.running()) return true;
    }
    // Reached when the leader has ended or came from an earlier run; other members of its group
    // still make the service running.
    return !liveMembers(record).empty();
  }

  void stopGroup(const std::string& name, const Record& record,
                 std::chrono::milliseconds stopWait) {
    for (pid_t pid : liveMembers(record)) ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + stopWait;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (auto it = children_.find(name); it != children_.end()) it->second.running();
      }
      const auto left = liveMembers(record);
      if (left.empty()) return;
      // Tested after the members, so a stopWait of 0 still sends SIGTERM and looks once before
      // SIGKILL.
      if (std::chrono::steady_clock::now() >= deadline) {
        for (pid_t pid : left) ::kill(pid, SIGKILL);
        std::lock_guard lock(mu_);
        if (auto it = children_.find(name); it != children_.end()) {
          it->second.wait(std::chrono::milliseconds(1000));
        }
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  const std::filesystem::path dir_;
  std::shared_ptr<KillOnCloseJob> job_;
  std::mutex mu_;
  // Only services installed by this run; a record left by an earlier one has no entry here.
  std::map<std::string, Process> children_;
  std::set<std::string> stopping_;
};

}  // namespace

std::shared_ptr<ServiceManager> processServiceManager(std::filesystem::path stateDir,
                                                      std::shared_ptr<KillOnCloseJob> job) {
  return std::make_shared<ProcessServiceManager>(std::move(stateDir), std::move(job));
}

ServiceStatus MemoryServiceManager::query(const std::string& name) {
  std::lock_guard lock(mu_);
  ServiceStatus status;
  if (queryError_ != 0) {
    status.error = queryError_;
    return status;
  }
  status.queried = true;
  if (auto it = services_.find(name); it != services_.end()) {
    status.exists = true;
    status.state = it->second;
  }
  return status;
}

int MemoryServiceManager::install(const std::string& name, const SpawnOptions&) {
  std::lock_guard lock(mu_);
  if (services_.count(name) > 0) return EEXIST;
  services_[name] = kServiceRunning;
  return 0;
}

int MemoryServiceManager::remove(const std::string& name, std::chrono::milliseconds) {
  std::lock_guard lock(mu_);
  ++removals_;
  // A failing removal can still erase the entry, like one that worked but reported an error.
  if (removalError_ == 0 || removalTakesEffect_) services_.erase(name);
  return removalError_;
}

void MemoryServiceManager::failRemovals(int error, bool takesEffect) {
  std::lock_guard lock(mu_);
  removalError_ = error;
  removalTakesEffect_ = takesEffect;
}

void MemoryServiceManager::set(const std::string& name, uint32_t state) {
  std::lock_guard lock(mu_);
  services_[name] = state;
}

void MemoryServiceManager::failQueries(int error) {
  std::lock_guard lock(mu_);
  queryError_ = error;
}

int MemoryServiceManager::removals() const {
  std::lock_guard lock(mu_);
  return removals_;
}

}  // namespace tolvan::svc
