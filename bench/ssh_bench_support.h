#pragma once

// What the SSH benchmarks share: the clock and CPU readings, the best of
// several runs, one client key that OpenSSH's ssh (from its file) and our
// client (from its seed) both log in with, and for the tunnel benchmarks a
// sink behind the node and the flows that fill it (upload), a source behind
// the node and the flows that drain it (download), and `ssh -L` to both.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ssh/signer.h"
#include "testbed/netns/netns.h"
#include "tests/platform/ssh/server_process.h"

extern char** environ;

namespace tolvan::bench {

using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A small /proc file's text, empty when it cannot be read: a thread or a
// process may end between the listing and the read.
inline std::string procText(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

// A thread's name from its comm file, without the line's end.
inline std::string procName(const std::string& task) {
  std::string name = procText(task + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// CPU seconds so far of this process's threads whose name starts with
// `prefix`, by name.
inline std::map<std::string, double> threadCpu(const std::string& prefix) {
  std::map<std::string, double> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return out;
  const double tick = double(::sysconf(_SC_CLK_TCK));
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    const std::string name = procName(task);
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string stat = procText(task + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    out[name] += (utime + stime) / tick;
  }
  ::closedir(dir);
  return out;
}

inline double cpuSeconds(const rusage& ru) {
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Wall time and client CPU time of one run; best() keeps the lower of each.
struct Run {
  double seconds = 1e9;
  double cpu = 1e9;
  void best(const Run& other) {
    seconds = std::min(seconds, other.seconds);
    cpu = std::min(cpu, other.cpu);
  }
};

// An Ed25519 key made by ssh-keygen in a folder of its own, removed with it.
class ClientKey {
 public:
  explicit ClientKey(const std::string& tag) {
    std::string tmpl = "/tmp/tolvan-" + tag + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    path_ = dir_ + "/id_ed25519";
    ssh::test::runCommand({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path_});
    signer_ = std::make_shared<ssh::Ed25519Signer>(ssh::test::readOpenSshEd25519Seed(path_));
  }
  ~ClientKey() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ClientKey(const ClientKey&) = delete;
  ClientKey& operator=(const ClientKey&) = delete;

  const std::string& path() const { return path_; }
  const std::shared_ptr<ssh::Ed25519Signer>& signer() const { return signer_; }

 private:
  std::string dir_, path_;
  std::shared_ptr<ssh::Ed25519Signer> signer_;
};

inline constexpr size_t kBlock = 256 * 1024;
inline constexpr const char* kCipher = "aes128-gcm@openssh.com";
inline constexpr uint16_t kSinkPort = 5001, kForwardPort = 5002;
inline constexpr uint16_t kSourcePort = 5006, kForwardSourcePort = 5007;

// OpenSSH's client as every baseline runs it: no configuration file, this
// key, no host-key questions, the cipher our side runs too.
inline std::vector<std::string> opensshClient(const std::string& key) {
  return {"/usr/bin/ssh",
          "-F",
          "/dev/null",
          "-i",
          key,
          "-o",
          "StrictHostKeyChecking=no",
          "-o",
          "UserKnownHostsFile=/dev/null",
          "-o",
          "LogLevel=ERROR",
          "-o",
          std::string("Ciphers=") + kCipher};
}

inline void must(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(what);
}

inline sockaddr_in addressOf(const char* host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

// Counts what every connection to host:5001 in the node namespace delivers.
class Sink {
 public:
  explicit Sink(const testbed::NetNamespace& ns, const char* host = "10.99.0.1") {
    ns.enter([&] { fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = addressOf(host, kSinkPort);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("sink cannot listen");
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([this, c] {
          ::pthread_setname_np(::pthread_self(), "bench sink");
          std::vector<char> buf(kBlock);
          for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) got_ += uint64_t(n);
          ::close(c);
        }).detach();
      }
    });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  void reset() { got_ = 0; }
  bool waitFor(uint64_t total) {
    const auto end = Clock::now() + std::chrono::seconds(120);
    while (got_.load() < total) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::atomic<uint64_t> got_{0};
  std::thread thread_;
};

// Up to `flows` TCP connections from the client namespace to host:port:
// those that connected.
inline std::vector<int> connectFlows(const testbed::NetNamespace& client, const char* host,
                                     uint16_t port, int flows) {
  std::vector<int> fds;
  client.enter([&] {
    for (int i = 0; i < flows; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto a = addressOf(host, port);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        continue;
      }
      fds.push_back(fd);
    }
  });
  return fds;
}

// `flows` connections from the client namespace to host:port, each sending
// total/flows zeros; seconds until the sink has counted them all.
// `sent`, when given, sees each connection once its last byte is written.
inline double send(const testbed::NetNamespace& client, Sink& sink, const char* host, uint16_t port,
                   int flows, uint64_t total, const std::function<void(int)>& sent = {}) {
  std::vector<int> fds = connectFlows(client, host, port, flows);
  if (int(fds.size()) != flows) throw std::runtime_error("cannot connect");
  sink.reset();
  const auto start = Clock::now();
  std::vector<std::thread> writers;
  for (int fd : fds) {
    writers.emplace_back([fd, each = total / uint64_t(flows), &sent] {
      ::pthread_setname_np(::pthread_self(), "bench writer");
      const std::vector<char> zeros(kBlock);
      for (uint64_t left = each; left > 0;) {
        const ssize_t n = ::write(fd, zeros.data(), std::min<uint64_t>(left, zeros.size()));
        if (n <= 0) break;
        left -= uint64_t(n);
      }
      if (sent) sent(fd);
      ::close(fd);
    });
  }
  for (auto& w : writers) w.join();
  if (!sink.waitFor(total / uint64_t(flows) * uint64_t(flows)))
    throw std::runtime_error("the sink did not get every byte");
  return since(start);
}

// Sends to every connection to host:5006 in the node namespace as many zeros
// as the connection asks for in its first eight bytes, then closes it.
class Source {
 public:
  explicit Source(const testbed::NetNamespace& ns, const char* host = "10.99.0.1") {
    ns.enter([&] { fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = addressOf(host, kSourcePort);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("source cannot listen");
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] {
          ::pthread_setname_np(::pthread_self(), "bench source");
          uint64_t want = 0;
          if (::recv(c, &want, sizeof want, MSG_WAITALL) == ssize_t(sizeof want)) {
            const std::vector<char> zeros(kBlock);
            while (want > 0) {
              const ssize_t n = ::write(c, zeros.data(), std::min<uint64_t>(want, zeros.size()));
              if (n <= 0) break;
              want -= uint64_t(n);
            }
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~Source() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

// `flows` connections from the client namespace to host:port, each asking
// the source for total/flows bytes; seconds until every flow has read them all.
inline double receive(const testbed::NetNamespace& client, const char* host, uint16_t port,
                      int flows, uint64_t total) {
  std::vector<int> fds = connectFlows(client, host, port, flows);
  if (int(fds.size()) != flows) throw std::runtime_error("cannot connect");
  const uint64_t each = total / uint64_t(flows);
  std::atomic<uint64_t> got{0};
  const auto start = Clock::now();
  std::vector<std::thread> readers;
  for (int fd : fds) {
    readers.emplace_back([fd, each, &got] {
      ::pthread_setname_np(::pthread_self(), "bench reader");
      if (::write(fd, &each, sizeof each) == ssize_t(sizeof each)) {
        std::vector<char> buf(kBlock);
        for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) got += uint64_t(n);
      }
      ::close(fd);
    });
  }
  for (auto& r : readers) r.join();
  const double took = since(start);
  if (got.load() != each * uint64_t(flows))
    throw std::runtime_error("the flows did not read every byte of the source");
  return took;
}

// ssh -L in the client namespace to the sink and the source at `sink`,
// through sshd at host:port. Ready once ssh itself says that both of its
// forwards listen (its debug lines on a pipe, drained until it ends), so a
// slow start under load waits as long as it takes, and an ssh that ends
// first fails at once with what it said.
class SshForward {
 public:
  SshForward(const testbed::NetNamespace& client, std::uint16_t sshPort, const std::string& host,
             const std::string& key, const std::string& sink = "10.99.0.1") {
    std::vector<std::string> args = {"/usr/bin/ip", "netns", "exec", client.name()};
    auto ssh = opensshClient(key);
    // Its debug lines tell when each forward listens.
    std::replace(ssh.begin(), ssh.end(), std::string("LogLevel=ERROR"),
                 std::string("LogLevel=DEBUG1"));
    args.insert(args.end(), ssh.begin(), ssh.end());
    const uint16_t ports[] = {kForwardPort, kForwardSourcePort};
    args.insert(args.end(), {"-N", "-o", "ExitOnForwardFailure=yes", "-L",
                             "127.0.0.1:" + std::to_string(kForwardPort) + ":" + sink + ":" +
                                 std::to_string(kSinkPort),
                             "-L",
                             "127.0.0.1:" + std::to_string(kForwardSourcePort) + ":" + sink + ":" +
                                 std::to_string(kSourcePort),
                             "-p", std::to_string(sshPort), "root@" + host});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe for ssh");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(err[1]);
    out_ = err[0];
    if (rc != 0) {
      ::close(out_);
      throw std::runtime_error("cannot start ssh");
    }
    std::string said, line;
    int listening = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (listening < 2) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{out_, POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&p, 1, int(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      char buf[4096];
      const ssize_t n = ready > 0 ? ::read(out_, buf, sizeof buf) : 0;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        stop();
        throw std::runtime_error(std::string(ready > 0 ? "ssh -L ended before it listened: "
                                                       : "ssh -L did not listen in 60 s: ") +
                                 said.substr(said.size() > 2000 ? said.size() - 2000 : 0));
      }
      said.append(buf, size_t(n));
      for (size_t at; (at = said.find('\n')) != std::string::npos; said.erase(0, at + 1)) {
        line = said.substr(0, at);
        for (uint16_t port : ports)
          if (line.find("Local forwarding listening on 127.0.0.1 port " + std::to_string(port) +
                        ".") != std::string::npos)
            ++listening;
      }
    }
    // Drained until ssh ends, so that its lines never hold it up.
    drain_ = std::thread([fd = out_] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
      }
    });
  }
  ~SshForward() { stop(); }
  // ssh itself: `ip netns exec` runs it in its own place.
  pid_t pid() const { return pid_; }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (drain_.joinable()) drain_.join();
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  std::thread drain_;
};

}  // namespace tolvan::bench
