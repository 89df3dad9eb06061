#pragma once

// Network namespaces for tests and benchmarks. Each namespace is named
// "tolvan-t-<pid>-<tag>" and removed by its destructor; a namespace left by
// a killed process (its pid gone) is swept by the next one created, so a
// crash never leaves one behind for long. Its resolver is 127.0.0.1 of its
// own (the resolv.conf of etcFolder()), which refuses until a test starts one
// there or writes another. Needs root (CAP_NET_ADMIN).
//
//   NetNamespace ns("e2e");
//   ns.run({"ip", "link", "set", "lo", "up"});
//   ns.enter([&] { /* sockets and TUN devices made here live in ns */ });

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvan::testbed {

// Runs a program with an argument vector (no shell); returns its exit status
// (-1 when it could not start). `output`, when given, receives its stdout.
int runCommand(const std::vector<std::string>& argv, std::string* output = nullptr);
bool haveNetAdmin();

class NetNamespace {
 public:
  explicit NetNamespace(const std::string& tag);
  // An existing namespace by its full name, left in place when this goes;
  // null when there is none.
  static std::unique_ptr<NetNamespace> open(const std::string& name);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }
  // Runs a command inside the namespace.
  int run(std::vector<std::string> argv, std::string* output = nullptr) const;
  // Runs `fn` on a fresh thread that has entered the namespace, and waits.
  void enter(const std::function<void()>& fn) const;
  // Adds netem to `dev`'s egress, e.g. {"loss", "1%", "delay", "1ms"}.
  int netem(const std::string& dev, const std::vector<std::string>& args) const;
  // The namespace's own /etc entries: what `ip netns exec` (and so `run`)
  // binds over the entries of /etc of the same name, for example an "ssl"
  // folder whose certificates the programs inside trust. Made on first use;
  // removed with the namespace.
  std::string etcFolder() const;
  // A veth pair with one end here and one in `peer`.
  int veth(const std::string& here, const NetNamespace& peer, const std::string& there) const;

  // Removes namespaces of this naming whose process no longer exists.
  static void sweepStale();

 private:
  NetNamespace() = default;

  std::string name_;
  int fd_ = -1;
  bool owned_ = true;
};

}  // namespace tolvan::testbed
