// One channel's throughput through our SSH client against OpenSSH's own ssh
#include <filesystem>
// client, both to the same sshd on loopback with aes128-gcm@openssh.com: a
// stream of N bytes piped through `cat` on the server and read back. Prints
// one ratio line: OpenSSH time / our time (above 1.0 means we are faster).
// Needs root (it starts sshd).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/ssh/client.h"
#include "platform/ssh/error.h"
#include "tests/platform/ssh/sshd_server.h"


using namespace tolvan::ssh;

namespace {

// The Ed25519 seed of an unencrypted "openssh-key-v1" private key file.
Bytes seedFromOpenSshKey(const std::string& path) {
  std::ifstream in(path);
  std::string line, b64;
  while (std::getline(in, line))
    if (line.find("-----") == std::string::npos) b64 += line;
  Bytes blob = test::unbase64(b64);
  Reader r(blob);
  if (asText(r.raw(15)) != std::string_view("openssh-key-v1\0", 15))
    throw std::runtime_error("not an OpenSSH key");
  if (r.text() != "none" || r.text() != "none") throw std::runtime_error("encrypted key");
  r.string();
  if (r.u32() != 1) throw std::runtime_error("one key expected");
  r.string();
  Reader priv(r.string());
  priv.u32();
  priv.u32();
  if (priv.text() != "ssh-ed25519") throw std::runtime_error("Ed25519 key expected");
  priv.string();
  ByteView sk = priv.string();
  return Bytes(sk.begin(), sk.begin() + 32);
}

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = (argc > 1 ? std::stoull(argv[1]) : 1024) << 20;  // MiB
  if (!test::SshdServer::available()) {
    std::printf("ssh_throughput_bench: needs root and /usr/sbin/sshd; skipped\n");
    return 0;
  }
  char tmpl[] = "/tmp/tolvan-sshbench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  const std::string keyPath = dir + "/id_ed25519";
  test::runCommand({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", keyPath});
  auto signer = std::make_shared<Ed25519Signer>(seedFromOpenSshKey(keyPath));
  test::SshdServer sshd(signer->PublicKey());
  const std::string cipher = "aes128-gcm@openssh.com";

  // Baseline: OpenSSH's client.
  std::ostringstream cmd;
  cmd << "head -c " << total << " /dev/zero | /usr/bin/ssh -F /dev/null -i " << keyPath
      << " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
      << " -o Ciphers=" << cipher << " -p " << sshd.port() << " root@127.0.0.1 cat | wc -c";
  auto start = std::chrono::steady_clock::now();
  int rc = test::runCommand({"/bin/sh", "-c", cmd.str() + " > " + dir + "/count"});
  const double baseline = seconds(start);
  uint64_t baselineBytes = 0;
  std::ifstream(dir + "/count") >> baselineBytes;
  if (rc != 0 || baselineBytes != total) {
    std::fprintf(stderr, "OpenSSH baseline failed (rc %d, %llu bytes)\n", rc,
                 static_cast<unsigned long long>(baselineBytes));
    return 1;
  }

  // Ours: the same stream through exec "cat" on one channel.
  asio::io_context io;
  uint64_t received = 0;
  start = std::chrono::steady_clock::now();
  std::exception_ptr error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket s(io);
        co_await s.async_connect({asio::ip::make_address("127.0.0.1"), sshd.port()},
                                 asio::use_awaitable);
        ClientConfig cfg;
        cfg.transport.hostKeyCallback = pinnedHostKey(sshd.hostKey("ed25519"));
        cfg.transport.ciphers = {cipher};
        cfg.auth.user = "root";
        cfg.auth.methods = {publicKeyMethod({signer})};
        auto conn = co_await Connection::connect(std::move(s), cfg, "127.0.0.1");
        auto ch = co_await conn->openSession();
        if (!co_await ch->exec("cat")) throw std::runtime_error("exec refused");
        asio::co_spawn(
            io,
            [&, ch]() -> asio::awaitable<void> {
              std::vector<uint8_t> zeros(256 * 1024);
              for (uint64_t off = 0; off < total; off += zeros.size())
                co_await ch->write(
                    ByteView(zeros.data(), std::min<uint64_t>(zeros.size(), total - off)));
              ch->closeWrite();
            },
            asio::detached);
        std::vector<uint8_t> buf(256 * 1024);
        while (size_t n = co_await ch->read(buf)) received += n;
        conn->close();
      },
      [&](std::exception_ptr e) { error = e; });
  io.run();
  const double ours = seconds(start);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "our client failed: %s\n", e.what());
      return 1;
    }
  }
  if (received != total) {
    std::fprintf(stderr, "our client moved %llu of %llu bytes\n",
                 static_cast<unsigned long long>(received), static_cast<unsigned long long>(total));
    return 1;
  }
  const double mib = double(total) / (1 << 20);
  std::printf(
      "ssh_throughput_bench: %.0f MiB through cat: OpenSSH ssh %.2f s (%.0f MiB/s), ours %.2f s "
      "(%.0f MiB/s), ratio %.2fx\n",
      mib, baseline, mib / baseline, ours, mib / ours, baseline / ours);
  return 0;
}
