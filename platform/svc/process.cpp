#include "platform/svc/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/svc/cgroup.h"

namespace tolvan::svc {

namespace {

int openPidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int sendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// The status of an ended child as one number: its exit code, or 128 + the
// signal that ended it.
int codeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 0;
}

// Fields of /proc/<pid>/stat after the command name; empty when it is gone.
std::vector<std::string> statFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

}  // namespace

uint64_t processStartTime(pid_t pid) {
  const auto fields = statFields(pid);
  // Field 22 of the line: the 20th after the name.
  return fields.size() > 19 ? std::stoull(fields[19]) : 0;
}

pid_t processGroupOf(pid_t pid) {
  const auto fields = statFields(pid);
  return fields.size() > 2 ? static_cast<pid_t>(std::stol(fields[2])) : -1;
}

std::vector<pid_t> groupMembers(pid_t group) {
  std::vector<pid_t> members;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const auto fields = statFields(pid);
    if (fields.size() > 2 && fields[0] != "Z" && std::stol(fields[2]) == group) {
      members.push_back(pid);
    }
  }
  return members;
}

Process Process::spawn(const SpawnOptions& options, int& error) {
  error = 0;
  if (options.argv.empty()) {
    error = EINVAL;
    return {};
  }
  std::vector<char*> argv;
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string dir = options.workingDir.string();

  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int output =
      options.outputFile.empty()
          ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
          : ::open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int report[2] = {-1, -1};
  // Opened once the job holds the child; closed unopened when the service
  // dies first.
  int gate[2] = {-1, -1};
  if (input < 0 || output < 0 || ::pipe2(report, O_CLOEXEC) != 0 ||
      (options.job != nullptr && ::pipe2(gate, O_CLOEXEC) != 0)) {
    error = errno;
    for (int fd : {input, output, report[0], report[1]}) closeQuietly(fd);
    return {};
  }
  // Empty when the cgroup cannot be made (no v2 hierarchy, no right to it).
  int cgroupError = 0;
  const std::string cgroupProcs =
      options.cgroup.empty() ? std::string() : makeCgroup(options.cgroup, cgroupError);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = errno;
    for (int fd : {input, output, report[0], report[1], gate[0], gate[1]}) closeQuietly(fd);
    return {};
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    auto fail = [&](int code) {
      (void)!::write(report[1], &code, sizeof code);
      ::_exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // A program the service starts is not the service to the firewall; an
    // engine goes where the firewall looks for it.
    if (cgroupProcs.empty() || childEnterCgroup(cgroupProcs.c_str()) != 0) {
      if (const int e = childLeaveOwnCgroup()) fail(e);
    }
    if (options.newProcessGroup && ::setpgid(0, 0) != 0) fail(errno);
    if (options.dieWithThread) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
      if (::getppid() != parent) ::_exit(127);
    }
    if (::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0) fail(errno);
    // Nothing of the service's is inherited, whatever flags it was opened with.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) fail(errno);
    if (gate[0] >= 0) {
      ::close(gate[1]);
      char open = 0;
      ssize_t got;
      while ((got = ::read(gate[0], &open, 1)) < 0 && errno == EINTR) {
      }
      if (got != 1) ::_exit(127);
    }
    ::execv(argv[0], argv.data());
    fail(errno);
  }
  if (options.newProcessGroup) ::setpgid(pid, pid);
  for (int fd : {input, output, report[1]}) ::close(fd);
  Process process;
  process.pid_ = pid;
  process.pidfd_ = openPidfd(pid);
  process.group_ = options.newProcessGroup;
  const int pidfdError = process.pidfd_ < 0 ? errno : 0;
  if (gate[1] >= 0) {
    if (!options.job->add(process)) {
      // Never opened: the child ends without running the program.
      for (int fd : {gate[0], gate[1], report[0]}) ::close(fd);
      process.wait(std::chrono::milliseconds(10000));
      error = ECHILD;
      return {};
    }
    // Our own read end stays open until then: a child that failed before
    // its gate leaves no pipe without reader to write to.
    const char open = 1;
    (void)!::write(gate[1], &open, 1);
    ::close(gate[1]);
    ::close(gate[0]);
  }
  int childError = 0;
  ssize_t n;
  while ((n = ::read(report[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childError)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    error = childError;
    process.reaped_ = true;
    return {};
  }
  error = pidfdError;
  return process;
}

Process::~Process() {
  release();
}

Process::Process(Process&& other) noexcept {
  *this = std::move(other);
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    group_ = other.group_;
    reaped_ = other.reaped_;
    exitCode_ = other.exitCode_;
  }
  return *this;
}

void Process::release() {
  if (pid_ > 0 && !reaped_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      // Still running and nobody waits for it: reap it once it ends, so it
      // never lingers as a zombie.
      std::thread([pid = pid_] {
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }
  closeQuietly(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
  reaped_ = false;
}

bool Process::wait(std::chrono::milliseconds timeout, int* exitCode) {
  if (pid_ <= 0) return false;
  if (!reaped_) {
    pollfd p{pidfd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (ready > 0) break;
      if (ready == 0) return false;
      if (errno != EINTR) return false;
    }
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got != pid_) return false;
    reaped_ = true;
    exitCode_ = codeOf(status);
  }
  if (exitCode) *exitCode = exitCode_;
  return true;
}

bool Process::running() {
  return valid() && !wait(std::chrono::milliseconds(0));
}

void Process::kill(int signal) {
  if (pid_ <= 0 || reaped_) return;
  // Until it is reaped the pid is ours, so the group id cannot be reused.
  if (group_) {
    ::kill(-pid_, signal);
  } else {
    sendSignal(pidfd_, signal);
  }
}

namespace {

struct JobEntry {
  pid_t pid;
  int group;
};

// The watchdog: collects processes until the service's end of the socket
// closes, then kills what still runs. Runs between fork and _exit, so it
// allocates nothing.
[[noreturn]] void runWatchdog(int socket) {
  constexpr int kMax = 4096;
  static int fds[kMax];
  static JobEntry entries[kMax];
  int count = 0;
  for (;;) {
    JobEntry entry{};
    iovec io{&entry, sizeof entry};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket, &message, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) continue;
    int fd;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    if (count == kMax) {
      ::close(fd);
      continue;
    }
    fds[count] = fd;
    entries[count] = entry;
    ++count;
    const char ack = 1;
    (void)!::write(socket, &ack, 1);
  }
  for (int i = 0; i < count; ++i) {
    if (entries[i].group) ::kill(-entries[i].pid, SIGKILL);
    sendSignal(fds[i], SIGKILL);
  }
  ::_exit(0);
}

}  // namespace

std::unique_ptr<KillOnCloseJob> KillOnCloseJob::create(int& error) {
  error = 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    error = errno;
    return nullptr;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = errno;
    ::close(pair[0]);
    ::close(pair[1]);
    return nullptr;
  }
  if (pid == 0) {
    // Out of the service's group, so a signal to that group leaves it to
    // clean up; nothing of the service's kept open but its socket.
    ::setpgid(0, 0);
    // Its first message says it has left: a service that ends at once
    // finds its own cgroup empty.
    int left = childLeaveOwnCgroup();
    (void)!::write(pair[1], &left, sizeof left);
    if (left != 0) ::_exit(1);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    if (::dup2(pair[1], 3) < 0) ::_exit(1);
    ::close_range(4, ~0U, 0);
    runWatchdog(3);
  }
  ::close(pair[1]);
  int left = EIO;
  ssize_t n;
  while ((n = ::read(pair[0], &left, sizeof left)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof left) || left != 0) {
    error = n == static_cast<ssize_t>(sizeof left) ? left : EIO;
    ::close(pair[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
  }
  return std::unique_ptr<KillOnCloseJob>(new KillOnCloseJob(pair[0], pid));
}

KillOnCloseJob::~KillOnCloseJob() {
  closeQuietly(socket_);
  for (int fd : members_) ::close(fd);
  int status = 0;
  while (::waitpid(watchdog_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool KillOnCloseJob::add(const Process& process) {
  if (!process.valid()) return false;
  JobEntry entry{process.pid(), process.leadsGroup() ? 1 : 0};
  iovec io{&entry, sizeof entry};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = process.pidfd();
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  std::lock_guard lock(mu_);
  if (::sendmsg(socket_, &message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof entry)) {
    return false;
  }
  // Wait for the watchdog to hold it: a service killed right after this
  // call must not leave the process behind.
  char ack = 0;
  ssize_t n;
  while ((n = ::read(socket_, &ack, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) return false;
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own >= 0) members_.push_back(own);
  groups_.push_back(process.leadsGroup() ? process.pid() : 0);
  return true;
}

bool KillOnCloseJob::empty() const {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < members_.size(); ++i) {
    pollfd p{members_[i], POLLIN, 0};
    // Readable once the process ended.
    if (::poll(&p, 1, 0) == 0) return false;
  }
  for (pid_t group : groups_) {
    if (group > 0 && !groupMembers(group).empty()) return false;
  }
  return true;
}

int startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return EINVAL;
  // The middle child exits at once, so the program is nobody's child here;
  // its exec failure comes back through a close-on-exec pipe.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return error;
  }
  if (middle == 0) {
    ::close(fds[0]);
    ::setsid();
    // The program is not the service to the firewall.
    if (const int error = childLeaveOwnCgroup()) {
      (void)!::write(fds[1], &error, sizeof error);
      ::_exit(1);
    }
    const pid_t child = ::fork();
    if (child < 0) {
      const int error = errno;
      (void)!::write(fds[1], &error, sizeof error);
      ::_exit(1);
    }
    if (child == 0) {
      ::execv(args[0], args.data());
      const int error = errno;
      (void)!::write(fds[1], &error, sizeof error);
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  while ((n = ::read(fds[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  return n == static_cast<ssize_t>(sizeof error) ? error : 0;
}

}  // namespace tolvan::svc
