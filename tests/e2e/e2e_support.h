#pragma once

// What the end-to-end tests share: programs run inside a namespace for the
// test's length, a file of random bytes for byte-exact transfers, and a
// profile for the test node signed by a trust root of the test's own.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "platform/ssh/buffer.h"
#include "testbed/netns/netns.h"
#include "tests/core/protocol/profile_test_support.h"

extern char** environ;

namespace tolvan::test {

// Answers each TCP connection at port 7008 with the address it came from.
inline constexpr const char* kPeerReporter = R"(
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 7008))
s.listen(8)
while True:
    c, a = s.accept()
    c.sendall(a[0].encode())
    c.close()
)";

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

// Whether the file holds exactly `bytes`, read a block at a time: a test
// that measures its own process's memory does not count a copy of a large
// file (and the heap that its growth left behind) against the code it tests.
inline bool fileHolds(const std::filesystem::path& path, const std::vector<char>& bytes) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(65536);
  std::size_t at = 0;
  while (in) {
    in.read(block.data(), std::streamsize(block.size()));
    const auto n = std::size_t(in.gcount());
    if (n > bytes.size() - at || !std::equal(block.begin(), block.begin() + std::ptrdiff_t(n),
                                             bytes.begin() + std::ptrdiff_t(at)))
      return false;
    at += n;
  }
  return at == bytes.size();
}

inline constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";

// The node's login name for a device.
inline std::string loginUser(const std::string& device) {
  return "vq_" + device.substr(0, 24);
}

inline std::string authorizedKey(const ssh::Bytes& blob) {
  return "ssh-ed25519 " +
         orvix::protocol::EncodeBase64(std::vector<std::uint8_t>(blob.begin(), blob.end()));
}

// A profile of `device` for the node at host:port with its host key and
// the device's key, valid for a day, signed by `root` as "root-1".
inline std::string signedNodeProfile(const orvix::protocol::testing::TestKey& root,
                                     const std::string& device, const std::string& host,
                                     std::uint16_t port, const ssh::Bytes& hostKey,
                                     const ssh::Bytes& deviceKey, const std::string& routing = "",
                                     const std::string& ipv6 = "") {
  using orvix::protocol::Json;
  Json profile = {
      {"protocol", "tolvan-orvix"},
      {"profile_schema_version", 1},
      {"wire_major", 1},
      {"device_id", device},
      {"expires_at", orvix::protocol::FormatRFC3339(orvix::protocol::Time(
                         std::chrono::time_point_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now() + std::chrono::hours(24))))},
      {"endpoint",
       {{"host", host},
        {"port", port},
        {"username", loginUser(device)},
        {"host_key", authorizedKey(hostKey) + " node"}}},
      {"credential", {{"key_id", "device-key-1"}, {"public_key", authorizedKey(deviceKey)}}},
      {"subsystem", "tolvan-orvix"},
      {"dns", {"10.203.0.1"}},
      {"mtu", 1280},
      {"required_features", {"tcp", "udp"}},
  };
  if (!ipv6.empty()) profile["endpoint"]["ipv6"] = ipv6;
  if (!routing.empty()) {
    profile["routing_sha256"] = orvix::protocol::LowerHex(
        orvix::protocol::Sha256(orvix::protocol::testing::bytesOf(routing)));
  }
  return orvix::protocol::testing::signEnvelope(root, "root-1", profile.dump(), routing);
}

inline std::string rootsOf(const orvix::protocol::testing::TestKey& root) {
  return orvix::protocol::Json{{"root-1", orvix::protocol::EncodeBase64(root.publicKey())}}.dump();
}

}  // namespace tolvan::test
