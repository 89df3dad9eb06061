// The privileged service under abuse by another local user, against the
// same service idle, in the same run: its resident memory and threads, and
// the owner's status calls' 99th percentile, while the other user opens
// 6,000 connections, sends 60 unfinished 16 MiB frames, a 16 MiB frame of
// nulls, a call with a 2.7-million-key map and 20,000 pipelined status calls.
// Then, as other local accounts would: an admitted user's connect followed
// by 300 wireguardConnect calls of 3.5 MiB on one connection, then closed;
// 16 uids the rule refuses with 16 connections each; 64 refused uids with
// one unfinished 4 MiB frame each. The goals, for each: memory within 64 MiB
// of idle, at most 32 threads, the owner's p99 within 100 ms throughout.
// Needs root (the service and other uids).
//
//   service_abuse_bench [seconds of abuse, default 10]

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/channels/socket_frames.h"
#include "platform/channels/standard_codec.h"

namespace {

using namespace tolvan::channels;
using Clock = std::chrono::steady_clock;

constexpr gid_t kGroup = 61990;
constexpr uid_t kOwner = 61401, kAbuser = 61402;

std::string gSocket;

// Becomes `uid`, a member of the service's group unless `refused`.
bool become(uid_t uid, bool refused = false) {
  const gid_t groups[] = {kGroup};
  return ::setgroups(refused ? 0 : 1, refused ? nullptr : groups) == 0 && ::setgid(uid) == 0 &&
         ::setuid(uid) == 0;
}

int connectToService() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, gSocket.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

ByteList statusCall(int64_t id) {
  ByteList frame;
  appendFrame(CallFrame{id, "com.tolvanvpn.vpn",
                        StandardMethodCodec::encodeMethodCall({"status", EncodableValue()})},
              frame);
  return frame;
}

// Reads from /proc/<pid>/status the field `name` (kB for memory).
long procField(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
  }
  return -1;
}

// The owner's window: one connection, a status call every 20 ms for
// `seconds`, each call's time to its reply in microseconds into `out`.
pid_t ownerCalls(int seconds, int out) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (!become(kOwner)) ::_exit(2);
  const int fd = connectToService();
  if (fd < 0) ::_exit(3);
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  FrameReader reader;
  for (int64_t id = 1; Clock::now() < end; ++id) {
    const ByteList frame = statusCall(id);
    const auto sent = Clock::now();
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) ::_exit(4);
    std::optional<Frame> reply;
    while (!reply) {
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 5000) != 1) break;
      uint8_t buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) ::_exit(5);
      reader.append(buffer, size_t(n));
      reply = reader.next();
    }
    // An unanswered call counts as 5 s.
    const long us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
    if (::write(out, &us, sizeof us) != sizeof us) ::_exit(6);
    ::usleep(20000);
  }
  ::_exit(0);
}

void sendAll(int fd, const ByteList& bytes, size_t size) {
  size_t at = 0;
  while (at < size) {
    const ssize_t n = ::send(fd, bytes.data() + at, size - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += size_t(n);
  }
}

ByteList header(uint32_t size) {
  return {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
}

int gReady = -1;

// Connected: the flood of connections waits for the other abuses' first one.
int connectedOnce() {
  const int fd = connectToService();
  (void)!::write(gReady, "r", 1);
  return fd;
}

// The other user: every abuse at once, each from a process of its own, held
// until killed; the flood of connections last, once the others hold theirs
// (it takes the rest of the user's share, and the others' later connections
// are refused as its are).
std::vector<pid_t> abuse() {
  std::vector<pid_t> children;
  int ready[2];
  if (::pipe(ready) != 0) return children;
  gReady = ready[1];
  auto spawn = [&](auto work) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (!become(kAbuser)) ::_exit(2);
      work();
      for (;;) ::pause();
    }
    children.push_back(child);
  };
  spawn([] {
    // 60 frames that say 16 MiB, each begun and never finished.
    ByteList begun = header(16u << 20);
    begun.resize(begun.size() + (1u << 20), 0);
    for (int i = 0; i < 60; ++i) {
      const int fd = i == 0 ? connectedOnce() : connectToService();
      if (fd >= 0) sendAll(fd, begun, begun.size());
    }
  });
  spawn([] {
    // One 16 MiB frame whose body is a list of nulls.
    const uint32_t count = (16u << 20) - 8;
    ByteList frame = header(16u << 20);
    frame.push_back(11);
    for (uint32_t v = count; v != 0; v >>= 7)
      frame.push_back(uint8_t((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
    frame.resize(4 + (16u << 20), 0);
    const int fd = connectedOnce();
    if (fd >= 0) sendAll(fd, frame, frame.size());
  });
  spawn([] {
    // A call with a map of 2.7 million keys.
    const int fd = connectedOnce();
    EncodableMap map;
    for (int32_t i = 0; i < 2'700'000; ++i) map.emplace(EncodableValue(i), EncodableValue());
    ByteList frame;
    appendFrame(CallFrame{1, "com.tolvanvpn.vpn",
                          StandardMethodCodec::encodeMethodCall({"connect", std::move(map)})},
                frame);
    if (fd >= 0) sendAll(fd, frame, frame.size());
  });
  spawn([] {
    // 20,000 status calls in one write, their replies never read.
    ByteList calls;
    for (int64_t id = 1; id <= 20000; ++id) {
      const ByteList one = statusCall(id);
      calls.insert(calls.end(), one.begin(), one.end());
    }
    const int fd = connectedOnce();
    if (fd >= 0) sendAll(fd, calls, calls.size());
  });
  ::close(ready[1]);
  for (int got = 0; got < 4;) {
    pollfd wait{ready[0], POLLIN, 0};
    char c;
    if (::poll(&wait, 1, 10000) != 1 || ::read(ready[0], &c, 1) != 1) break;
    ++got;
  }
  ::close(ready[0]);
  spawn([] {
    rlimit many{7000, 7000};
    ::setrlimit(RLIMIT_NOFILE, &many);
    for (int i = 0; i < 6000; ++i) (void)connectToService();
  });
  return children;
}

// Other local accounts: each abuse from a process of its own, held until killed.
std::vector<pid_t> abuseAsOthers() {
  std::vector<pid_t> children;
  auto spawn = [&](uid_t uid, bool refused, auto work) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (!become(uid, refused)) ::_exit(2);
      work();
      for (;;) ::pause();
    }
    children.push_back(child);
  };
  spawn(kAbuser, false, [] {
    // One connect, then 300 calls of 3.5 MiB queued behind it, then gone.
    const int fd = connectToService();
    if (fd < 0) return;
    ByteList calls;
    const std::string config =
        "[Interface]\nPrivateKey = x\n#" + std::string((7u << 19) - 32, 'x') + "\n";
    for (int64_t id = 1; id <= 301; ++id) {
      calls.clear();
      appendFrame(
          CallFrame{id, "com.tolvanvpn.vpn",
                    StandardMethodCodec::encodeMethodCall(
                        {id == 1 ? "connect" : "wireguardConnect",
                         EncodableMap{{EncodableValue("config"), EncodableValue(config)},
                                      {EncodableValue("protocol"), EncodableValue("vless")}}})},
          calls);
      if (::send(fd, calls.data(), calls.size(), MSG_NOSIGNAL) != ssize_t(calls.size())) break;
    }
    ::close(fd);
  });
  for (uid_t uid = 61410; uid < 61410 + 16; ++uid) {
    spawn(uid, true, [] {
      for (int i = 0; i < 16; ++i) (void)connectToService();
    });
  }
  for (uid_t uid = 61430; uid < 61430 + 64; ++uid) {
    spawn(uid, true, [] {
      ByteList begun = header(4u << 20);
      begun.resize(begun.size() + (1u << 20), 0);
      const int fd = connectToService();
      if (fd >= 0) sendAll(fd, begun, begun.size());
    });
  }
  return children;
}

struct Phase {
  long p99us = 0;
  long maxRssKb = 0;
  long maxThreads = 0;
  size_t calls = 0;
};

Phase measure(pid_t service, int seconds, std::vector<pid_t> (*abuses)()) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) std::exit(1);
  const pid_t owner = ownerCalls(seconds, pipeFds[1]);
  ::close(pipeFds[1]);
  std::vector<pid_t> abusers;
  if (abuses) abusers = abuses();
  Phase phase;
  std::vector<long> times;
  ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  for (;;) {
    phase.maxRssKb = std::max(phase.maxRssKb, procField(service, "VmRSS:"));
    phase.maxThreads = std::max(phase.maxThreads, procField(service, "Threads:"));
    long us = 0;
    ssize_t n;
    while ((n = ::read(pipeFds[0], &us, sizeof us)) == sizeof us) times.push_back(us);
    if (n == 0) break;
    ::usleep(50000);
  }
  ::close(pipeFds[0]);
  ::waitpid(owner, nullptr, 0);
  for (const pid_t p : abusers) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  std::sort(times.begin(), times.end());
  phase.calls = times.size();
  if (!times.empty()) phase.p99us = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  return phase;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "service_abuse_bench: needs root (the service and other users)\n");
    return 1;
  }
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  char folder[] = "/tmp/service-abuse-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  ::chmod(folder, 0755);
  gSocket = std::string(folder) + "/s.sock";
  int output[2];
  if (::pipe(output) != 0) return 1;
  const pid_t service = ::fork();
  if (service == 0) {
    ::dup2(output[1], 2);
    ::close(output[0]);
    ::setenv("TOLVAN_VPND_SOCKET", gSocket.c_str(), 1);
    const std::string group = "--access-group=" + std::to_string(kGroup);
    // unshare execs the service in its own process: its PID is this one.
    ::execlp("unshare", "unshare", "--net", TOLVAN_DAEMON, group.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(output[1]);
  std::string said;
  for (char c; said.find("serving") == std::string::npos && ::read(output[0], &c, 1) == 1;)
    said += c;
  if (said.find("serving") == std::string::npos) {
    std::fprintf(stderr, "service_abuse_bench: the service did not start: %s\n", said.c_str());
    return 1;
  }
  // Its log is read and dropped, so that it never blocks on a full pipe.
  if (::fork() == 0) {
    char buffer[4096];
    while (::read(output[0], buffer, sizeof buffer) > 0) {
    }
    ::_exit(0);
  }
  ::close(output[0]);

  const Phase idle = measure(service, 5, nullptr);
  const struct {
    const char* what;
    std::vector<pid_t> (*abuses)();
  } rows[] = {{"one user's abuse", abuse},
              {"other accounts' queued connects and refused uids", abuseAsOthers}};
  bool met = true;
  for (const auto& row : rows) {
    const Phase abused = measure(service, seconds, row.abuses);
    const double growMiB = (abused.maxRssKb - idle.maxRssKb) / 1024.0;
    std::printf(
        "service_abuse_bench: under %s against idle: resident memory +%.1f MiB (idle %.1f "
        "MiB, goal within 64), threads %ld against %ld (goal at most 32), the owner's status p99 "
        "%.1f ms against %.1f ms over %zu and %zu calls (goal 100 ms): ratio %.2f\n",
        row.what, growMiB, idle.maxRssKb / 1024.0, abused.maxThreads, idle.maxThreads,
        abused.p99us / 1000.0, idle.p99us / 1000.0, abused.calls, idle.calls,
        idle.p99us > 0 ? double(abused.p99us) / double(idle.p99us) : 0.0);
    met = met && growMiB <= 64 && abused.maxThreads <= 32 && abused.p99us <= 100000;
  }
  // A stop once the abuses ended: within systemd's patience of 3 s.
  const auto asked = Clock::now();
  ::kill(service, SIGTERM);
  ::waitpid(service, nullptr, 0);
  const double stopS = std::chrono::duration<double>(Clock::now() - asked).count();
  std::printf(
      "service_abuse_bench: after the abuses, stopped %.2f s after SIGTERM (goal within 3 s)\n",
      stopS);
  ::rmdir(folder);
  return met && stopS <= 3 ? 0 : 2;
}
