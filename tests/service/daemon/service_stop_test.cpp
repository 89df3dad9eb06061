// The real service stopped as systemd stops it (SIGTERM) while its workers
// are busy and calls wait for them: the owner's and root's starts fill their
// queues, other users are refused meanwhile, and everyone polls the status.
// It must end within 3 s, orderly. Its own program, without the window, so
// that the ThreadSanitizer build runs it over a service built so.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/channels/method_channel.h"
#include "platform/channels/service_socket.h"
#include "platform/channels/socket_frames.h"
#include "platform/channels/standard_codec.h"
#include "tests/support/sanitizers.h"
#include "tests/support/wait_until.h"

namespace {

using namespace tolvan::channels;
using Clock = std::chrono::steady_clock;

constexpr gid_t kAccessGid = 61990;
// What systemd's stop may take. ThreadSanitizer slows the service's own end
// (its checks at exit) past it; there the test is for the races.
#if TOLVAN_TSAN
constexpr auto kStopWithin = std::chrono::seconds(8);
#else
constexpr auto kStopWithin = std::chrono::seconds(3);
#endif
constexpr uid_t kOwner = 61071, kFirstOther = 61072;
constexpr int kOthers = 3;

bool become(uid_t uid) {
  if (uid == 0) return true;
  const gid_t groups[] = {kAccessGid};
  return ::setgroups(1, groups) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

// A profile that OpenVPN takes and then tries for ever: its server is an
// address the service's namespace cannot reach. Each start with it waits
// the service's whole negotiation time.
std::string gProfile;

bool makeProfile(std::string& error) {
  char folder[] = "/tmp/service-stop-XXXXXX";
  if (!::mkdtemp(folder)) return false;
  const std::string dir = folder;
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                              "-nodes -subj /CN=stop-test -days 2 -keyout " + dir +
                              "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
  const bool made = std::system(command.c_str()) == 0;
  const auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string cert = read(dir + "/cert.pem"), key = read(dir + "/key.pem");
  std::filesystem::remove_all(dir);
  if (!made || cert.empty() || key.empty()) {
    error = "openssl made no certificate";
    return false;
  }
  gProfile = "client\ndev tun\nproto udp\nremote 203.0.113.9 1194\n<ca>\n" + cert +
             "</ca>\n<cert>\n" + cert + "</cert>\n<key>\n" + key + "</key>\n";
  return true;
}

ByteList startCall(int64_t id) {
  ByteList frame;
  appendFrame(CallFrame{id, "com.tolvanvpn.vpn",
                        StandardMethodCodec::encodeMethodCall(
                            {"openvpnConnect", EncodableMap{{EncodableValue("config"),
                                                             EncodableValue(gProfile)}}})},
              frame);
  return frame;
}

ByteList statusCall(int64_t id) {
  ByteList frame;
  appendFrame(CallFrame{id, "com.tolvanvpn.vpn",
                        StandardMethodCodec::encodeMethodCall({"status", EncodableValue()})},
              frame);
  return frame;
}

// A user's window that sends `starts` starts and then a status poll every
// few milliseconds, and writes to `report` one letter per reply: 'b' busy,
// 'n' not the owner, 'o' anything else; 'x' once the service closed it.
pid_t caller(uid_t uid, int starts, int report) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (!become(uid)) ::_exit(2);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket = tolvan::channels::ServiceSocketPath();
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
  ByteList calls;
  int64_t id = 1;
  while (id <= starts) {
    const ByteList one = startCall(id++);
    calls.insert(calls.end(), one.begin(), one.end());
  }
  if (::send(fd, calls.data(), calls.size(), MSG_NOSIGNAL) != ssize_t(calls.size())) ::_exit(4);
  FrameReader reader;
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 5) == 0) {
      const ByteList poll = statusCall(id++);
      (void)::send(fd, poll.data(), poll.size(), MSG_NOSIGNAL);
      continue;
    }
    uint8_t buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      (void)!::write(report, "x", 1);
      ::_exit(0);
    }
    reader.append(buffer, size_t(n));
    while (auto next = reader.next()) {
      const auto* reply = std::get_if<ReplyFrame>(&*next);
      if (reply == nullptr) continue;
      const MethodResponse response = MethodChannel::responseFromReply(reply->reply);
      const char said = response.code == "BUSY"        ? 'b'
                        : response.code == "NOT_OWNER" ? 'n'
                                                       : 'o';
      (void)!::write(report, &said, 1);
    }
  }
}

struct Caller {
  uid_t uid;
  int report;
  pid_t pid;
  std::map<char, int> said;
};

std::string toldOf(std::vector<Caller>& callers) {
  std::string told;
  for (auto& c : callers) {
    told += "uid " + std::to_string(c.uid) + ":";
    for (const auto& [letter, count] : c.said) told += std::string(" ") + letter + "=" + std::to_string(count);
    told += "\n";
  }
  return told;
}

// Ends what the test started, however it ends.
struct Ended {
  std::vector<pid_t> pids;
  ~Ended() {
    for (const pid_t pid : pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void readReports(std::vector<Caller>& callers) {
  for (auto& c : callers) {
    char letters[4096];
    ssize_t n;
    while ((n = ::read(c.report, letters, sizeof letters)) > 0) {
      for (ssize_t i = 0; i < n; ++i) ++c.said[letters[i]];
    }
  }
}

TEST(ServiceStop, SigtermEndsTheServiceWithinThreeSecondsWhileCallsWait) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  std::string error;
  ASSERT_TRUE(makeProfile(error)) << error;
  int output[2];
  ASSERT_EQ(::pipe(output), 0);
  const pid_t service = ::fork();
  if (service == 0) {
    ::dup2(output[1], 2);
    ::close(output[0]);
    const std::string group = "--access-group=" + std::to_string(kAccessGid);
    // unshare execs the service in this process: the PID is the service's.
    ::execlp("unshare", "unshare", "--net", TOLVAN_DAEMON, group.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(output[1]);
  Ended ended{{service}};
  std::string log;
  const auto readLog = [&](int timeoutMs) {
    pollfd wait{output[0], POLLIN, 0};
    char buffer[4096];
    if (::poll(&wait, 1, timeoutMs) != 1) return false;
    const ssize_t n = ::read(output[0], buffer, sizeof buffer);
    if (n <= 0) return false;
    log.append(buffer, size_t(n));
    return true;
  };
  const auto until = Clock::now() + tolvan::test::kEventDeadline;
  while (log.find("serving") == std::string::npos && Clock::now() < until && readLog(1000)) {
  }
  ASSERT_NE(log.find("serving"), std::string::npos) << log;

  // The owner starts first and owns the service; root's starts queue beside
  // its, and the other users are refused while the owner's work is in flight.
  std::vector<Caller> callers;
  const auto add = [&](uid_t uid, int starts) {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_NONBLOCK), 0);
    const pid_t pid = caller(uid, starts, report[1]);
    ended.pids.push_back(pid);
    ::close(report[1]);
    callers.push_back({uid, report[0], pid, {}});
  };
  const auto drainLog = [&] {
    while (readLog(0)) {
    }
  };
  // Every worker is taken and the owner's queue is full once it is told
  // busy for a start past its few waiting ones; then it owns the service.
  add(kOwner, 16);
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    readReports(callers);
    drainLog();
    return callers[0].said['b'] > 0;
  })) << toldOf(callers) << log;
  add(0, 16);
  for (int i = 0; i < kOthers; ++i) add(kFirstOther + uid_t(i), 4);
  const bool queued = tolvan::test::waitUntil([&] {
    readReports(callers);
    drainLog();
    return callers[1].said['b'] > 0 && std::all_of(callers.begin() + 2, callers.end(),
                                                   [](Caller& c) { return c.said['n'] > 0; });
  });
  ASSERT_TRUE(queued) << toldOf(callers) << log;

  const auto stopped = Clock::now();
  ASSERT_EQ(::kill(service, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(tolvan::test::waitUntil(
      [&] {
        drainLog();
        return ::waitpid(service, &status, WNOHANG) == service;
      },
      std::chrono::seconds(10)))
      << "the service still ran 10 s after SIGTERM\n"
      << log;
  const auto took = Clock::now() - stopped;
  ended.pids.erase(ended.pids.begin());
  while (readLog(100)) {
  }
  EXPECT_LE(took, kStopWithin)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
      << log;
  ASSERT_TRUE(WIFEXITED(status)) << log;
  EXPECT_EQ(WEXITSTATUS(status), 0) << log;
  EXPECT_NE(log.find("stopped"), std::string::npos) << log;
  // Each window was closed by the service's end.
  EXPECT_TRUE(tolvan::test::waitUntil([&] {
    readReports(callers);
    return std::all_of(callers.begin(), callers.end(), [](Caller& c) { return c.said['x'] > 0; });
  }));
  for (auto& c : callers) ::close(c.report);
  ::close(output[0]);
}

}  // namespace
