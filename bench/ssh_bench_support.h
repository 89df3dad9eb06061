#pragma once

// What the SSH benchmarks share: the clock and CPU readings, the best of
// several runs, and one client key that OpenSSH's ssh (from its file) and
// our client (from its seed) both log in with.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/ssh/signer.h"
#include "tests/platform/ssh/server_process.h"

namespace tolvan::bench {

using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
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

}  // namespace tolvan::bench
