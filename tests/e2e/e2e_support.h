#pragma once

// What the end-to-end tests share: programs run inside a namespace for the
// test's length, and a file of random bytes for byte-exact transfers.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "testbed/netns/netns.h"

extern char** environ;

namespace tolvan::test {

// A program started inside a namespace, ended when this goes.
class Background {
 public:
  Background(const testbed::NetNamespace& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/ip", "netns", "exec", ns.name()});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  pid_t pid_ = -1;
};

// Writes `size` random bytes (a multiple of 8) to `path` and returns them.
inline std::vector<char> writeRandomFile(const std::filesystem::path& path, std::size_t size,
                                         std::uint64_t seed = 7) {
  std::vector<char> data(size);
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  return data;
}

inline std::vector<char> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace tolvan::test
