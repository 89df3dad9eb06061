#pragma once

// The core as the service starts it, for the benchmarks that measure a started
// tunnel: the library loaded with dlopen, one owned start at a time in a
// client namespace with routes to the targets pointed at the TUN device it
// made, and the node namespace's targets. The including target defines
// ORVIX_CORE_PATH.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/ssh_bench_support.h"
#include "service/driver/orvix_core_library.h"
#include "testbed/netns/netns.h"

namespace tolvan::bench::started {

using tolvan::testbed::NetNamespace;

constexpr const char* kAdapter = "tvbench0";
// The targets behind the node. Not in 10/8: the started tunnel sends the
// client's local networks out over the physical interface, past the node.
constexpr const char* kTarget = "198.18.0.1";
constexpr uint16_t kGreeterPort = 5003;
// Where the idle flows are held, on the sink's port so that `ssh -L` reaches it.
constexpr const char* kHolderTarget = "198.18.0.2";

inline void useQueues(int queues) {
  ::setenv("ORVIX_ADAPTER_QUEUES", std::to_string(queues).c_str(), 1);
}

// The loaded core and one owned start at a time through it.
class OwnedCore {
 public:
  OwnedCore() : library_(std::filesystem::path(ORVIX_CORE_PATH).parent_path()) {
    std::string error;
    if (!library_.LoadOrvixCore(error)) throw std::runtime_error(error);
  }
  // A run that failed half-way stops what it started.
  ~OwnedCore() {
    if (!running_.empty()) reply(core().OrvixStopOwned(running_.c_str()));
  }
  const tolvan::service::OrvixCoreExports& core() const { return library_.exports(); }
  std::string reply(char* text) const {
    std::string out = text ? text : "";
    core().OrvixFreeString(text);
    return out;
  }
  // Starts in `client` (its threads and sockets are made there) and points
  // the targets' routes at the device.
  // `returned`: seconds from the call to its return, when asked.
  void start(const NetNamespace& client, const std::string& id, const std::string& features,
             const std::string& envelope, const std::string& seed, const std::string& roots,
             double* returned = nullptr) {
    std::string prepared, started;
    client.enter([&] {
      prepared = reply(core().OrvixPrepareStart(id.c_str(), features.c_str(), 0));
      const auto begin = Clock::now();
      started = reply(core().OrvixStartPrepared(id.c_str(), envelope.c_str(), seed.c_str(),
                                                roots.c_str(), kAdapter));
      if (returned) *returned = since(begin);
    });
    if (started.rfind("OK ", 0) == 0) running_ = id;
    if (prepared != "OK" || started.rfind("OK ", 0) != 0)
      throw std::runtime_error("start: " + prepared + " " + started + "\n" +
                               reply(core().OrvixDiagnostics()));
    // One program for the three changes, as the service makes them in one
    // process: each program start costs the connect several milliseconds.
    const std::string batch = "/tmp/tolvan-startbench-" + std::to_string(::getpid()) + ".ip";
    {
      std::FILE* f = std::fopen(batch.c_str(), "w");
      if (!f) throw std::runtime_error("cannot write " + batch);
      std::fprintf(f,
                   "link set %s mtu 1280 up\naddr add 10.203.0.2/24 dev %s\n"
                   "route add 198.18.0.0/15 dev %s\n",
                   kAdapter, kAdapter, kAdapter);
      std::fclose(f);
    }
    const int set = client.run({"ip", "-batch", batch});
    std::filesystem::remove(batch);
    must(set, "TUN set-up");
  }
  void stop(const std::string& id) {
    running_.clear();
    if (reply(core().OrvixStopOwned(id.c_str())).rfind("OK", 0) != 0)
      throw std::runtime_error("stop failed");
  }

 private:
  tolvan::service::OrvixCoreLibrary library_;
  std::string running_;
};

inline std::string operationId(int n) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", n);
  return id;
}

// Starts the pool `features` grant and returns its operation's id once its
// journal says it runs on `protocol` ("protocol ORVIX/1" or "protocol
// ORVIX/2"). A v2 start that meets a busy spell of the machine past its
// deadline runs on v1, as a user's would: that start measures nothing of v2,
// and the next one is tried, three in all.
inline std::string startOn(OwnedCore& owned, const NetNamespace& client, int& operations,
                           const std::string& features, const char* name, const char* protocol,
                           const std::string& envelope, const std::string& seed,
                           const std::string& roots) {
  for (int attempt = 1;; ++attempt) {
    const std::string id = operationId(++operations);
    owned.start(client, id, features, envelope, seed, roots);
    const std::string journal = owned.reply(owned.core().OrvixDiagnostics());
    if (journal.find(protocol) != std::string::npos) return id;
    owned.stop(id);
    if (attempt == 3)
      throw std::runtime_error(std::string(name) + " did not start on " + protocol + ":\n" +
                               journal);
  }
}

inline void nodeSetUp(const NetNamespace& node, const std::string& address,
                      const std::string& dev) {
  std::vector<std::vector<std::string>> cmds = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "addr", "add", std::string(kTarget) + "/32", "dev", "lo"},
      {"ip", "addr", "add", std::string(kHolderTarget) + "/32", "dev", "lo"}};
  if (!dev.empty()) {
    cmds.push_back({"ip", "addr", "add", address, "dev", dev});
    cmds.push_back({"ip", "link", "set", dev, "up"});
  }
  for (auto& cmd : cmds) must(node.run(cmd), "node set-up");
}

// Writes one byte to every connection to the target's port 5003 in the node namespace.
class Greeter {
 public:
  explicit Greeter(const NetNamespace& ns) {
    ns.enter([&] { fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = addressOf(kTarget, kGreeterPort);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("greeter cannot listen");
    thread_ = std::thread([this] {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        const char hello = 'h';
        (void)!::write(c, &hello, 1);
        ::close(c);
      }
    });
  }
  ~Greeter() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

// Connects to host:port from `client` and reads one byte; with
// `retryRefused`, a refused connect is tried again (a listener not up yet).
inline bool readFirstByte(const NetNamespace& client, const char* host, uint16_t port,
                          bool retryRefused) {
  bool got = false;
  client.enter([&] {
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!got && Clock::now() < end) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      auto a = addressOf(host, port);
      char byte = 0;
      const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      got = connected && ::read(fd, &byte, 1) == 1;
      ::close(fd);
      if (connected || !retryRefused) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  return got;
}

}  // namespace tolvan::bench::started
