#pragma once

// The service started as systemd starts its unit (Type=notify, Delegate=)
// where systemd is not PID 1: in a cgroup named as a unit's
// ("<test base>/tolvan-vpnd-<pid>.service"), with INVOCATION_ID set and
// NOTIFY_SOCKET naming a datagram socket of the test's, which collects what
// the service tells its manager.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/svc/cgroup.h"
#include "tests/support/own_cgroup_base.h"

namespace tolvan::test {

class AsUnit {
 public:
  // Makes the unit's cgroup and the manager's socket in `folder`.
  bool make(const std::filesystem::path& folder) {
    cgroup_ = svc::cgroupBase() + "/tolvan-vpnd-" + std::to_string(::getpid()) + ".service";
    int error = 0;
    procs_ = svc::makeCgroup(cgroup_, error);
    if (procs_.empty()) return false;
    socket_ = (folder / "notify").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    ::unlink(socket_.c_str());
    return fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~AsUnit() {
    if (fd_ >= 0) ::close(fd_);
    if (!socket_.empty()) ::unlink(socket_.c_str());
    if (!cgroup_.empty()) removeCgroupTree(cgroup_);
  }

  // The unit's cgroup, relative to the hierarchy's root.
  const std::string& cgroup() const { return cgroup_; }
  // What systemd adds to the environment of the unit's process.
  void addTo(QProcessEnvironment& env) const {
    env.insert("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
    env.insert("NOTIFY_SOCKET", QString::fromStdString(socket_));
  }
  // Puts the started process into the unit's cgroup before it runs, then `also`.
  template <typename Also>
  void placeIn(QProcess& process, Also also) const {
    process.setChildProcessModifier([procs = procs_, also] {
      if (svc::childEnterCgroup(procs.c_str()) != 0) ::_exit(125);
      also();
    });
  }
  // The next message the service sent its manager within `ms`; empty when none.
  std::string next(int ms) {
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, ms) != 1) return {};
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
  }
  // The PIDs in one of the unit's cgroups ("" is the unit's own).
  std::vector<pid_t> processesIn(const std::string& below) const {
    std::ifstream in(svc::cgroupMount() + "/" + cgroup_ + (below.empty() ? "" : "/" + below) +
                     "/cgroup.procs");
    std::vector<pid_t> pids;
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }

 private:
  std::string cgroup_, procs_, socket_;
  int fd_ = -1;
};

// The cgroup v2 path of `pid`, relative to the hierarchy's root.
inline std::string cgroupOfProcess(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("0::/", 0) == 0) return line.substr(4);
  return {};
}

}  // namespace tolvan::test
