/*
 * Creates, opens and removes named network namespaces by running the `ip` and `tc` programs, and
 * keeps a descriptor on each so that a thread can move into it. Commands go through runCommand(),
 * which spawns a program and waits for it; run() puts `ip netns exec` in front, and netem() and
 * veth() build on run(). The constructor clears leftovers first, then adds the namespace and opens
 * it. A created name carries its creator's pid, from which sweepStale() tells whether the owner
 * still lives.
 */
#include "testbed/netns/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace tolvan::testbed {

namespace {
const std::string kPrefix = "tolvan-t-";
constexpr const char* kEtcRoot = "/etc/netns";
}  // namespace

// Also -1 when a signal ended the program. stderr is discarded, and so is stdout without `output`;
// what is read is appended, so text already in the string stays.
int runCommand(const std::vector<std::string>& argv, std::string* output) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipefd[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output && pipe2(pipefd, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go before the read loop: while it is open, read()
  // never reports end of file.
  if (pipefd[1] >= 0) ::close(pipefd[1]);
  if (rc != 0) {
    if (pipefd[0] >= 0) ::close(pipefd[0]);
    return -1;
  }
  // Read to the end before waiting: a child that fills the pipe blocks until someone reads, and
  // would never exit.
  if (output && pipefd[0] >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0)
      output->append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveNetAdmin() {
  return geteuid() == 0 && access("/dev/net/tun", R_OK | W_OK) == 0;
}

void NetNamespace::sweepStale() {
  DIR* d = opendir("/run/netns");
  if (!d) return;
  // Names are collected first and deleted after closedir(), so the folder does not change while it
  // is being read.
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n.rfind(kPrefix, 0) != 0) continue;
    // atol() stops at the dash: "tolvan-t-4711-e2e" gives 4711. Signal 0 only probes, and just
    // ESRCH counts as gone, since EPERM means a live process of another user.
    const pid_t pid = static_cast<pid_t>(std::atol(n.c_str() + kPrefix.size()));
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(n);
  }
  closedir(d);
  for (const auto& n : stale) runCommand({"ip", "netns", "del", n});
  // The /etc entries of namespaces whose process is gone, with or without the namespace.
  std::error_code ec;
  // With `ec` a missing folder gives an empty range instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(kEtcRoot, ec)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(kPrefix, 0) != 0) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(n.c_str() + kPrefix.size()));
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) std::filesystem::remove_all(e.path(), ec);
  }
}

std::string NetNamespace::etcFolder() const {
  const std::string folder = std::string(kEtcRoot) + "/" + name_;
  std::filesystem::create_directories(folder);
  return folder;
}

NetNamespace::NetNamespace(const std::string& tag)
    : name_(kPrefix + std::to_string(getpid()) + "-" + tag) {
  sweepStale();
  // An earlier namespace of the same pid and tag would make `add` fail. It also means that two
  // objects alive in one process need different tags.
  runCommand({"ip", "netns", "del", name_});
  std::error_code ec;
  std::filesystem::remove_all(std::string(kEtcRoot) + "/" + name_, ec);
  if (runCommand({"ip", "netns", "add", name_}) != 0) return;
  fd_ = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  run({"ip", "link", "set", "lo", "up"});
  // What runs inside asks a resolver of its own on the namespace's loopback,
  // where nothing answers unless a test starts one there or names another:
  // a lookup (a test peer's, the program's) fails at once and never reaches
  // the system's resolvers.
  std::ofstream(etcFolder() + "/resolv.conf") << "nameserver 127.0.0.1\n";
}

std::unique_ptr<NetNamespace> NetNamespace::open(const std::string& name) {
  std::unique_ptr<NetNamespace> ns(new NetNamespace());
  ns->name_ = name;
  ns->owned_ = false;
  ns->fd_ = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns->fd_ < 0) return nullptr;
  return ns;
}

NetNamespace::~NetNamespace() {
  if (fd_ >= 0) ::close(fd_);
  if (owned_) {
    runCommand({"ip", "netns", "del", name_});
    std::error_code ec;
    std::filesystem::remove_all(std::string(kEtcRoot) + "/" + name_, ec);
  }
}

int NetNamespace::run(std::vector<std::string> argv, std::string* output) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
  return runCommand(argv, output);
}

// setns() moves only the calling thread, so a throwaway thread enters and the caller stays where
// it was. `fn` is skipped when entering fails; callers judge by what it was to produce.
void NetNamespace::enter(const std::function<void()>& fn) const {
  std::thread t([&] {
    if (setns(fd_, CLONE_NEWNET) != 0) return;
    fn();
  });
  t.join();
}

// `replace` works with or without a root qdisc in place, so a second call swaps the settings.
int NetNamespace::netem(const std::string& dev, const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"tc", "qdisc", "replace", "dev", dev, "root", "netem"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

int NetNamespace::veth(const std::string& here, const NetNamespace& peer,
                       const std::string& there) const {
  return run(
      {"ip", "link", "add", here, "type", "veth", "peer", "name", there, "netns", peer.name()});
}

}  // namespace tolvan::testbed
