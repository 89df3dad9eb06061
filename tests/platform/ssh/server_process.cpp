/*
 * Starts a test's peer server and ends it again: the constructor makes a temporary folder and
 * picks a loopback port, start() forks, execs and polls until the server is ready, and stop() ends
 * it with all it started. The destructor stops the server before it removes the folder.
 * writeAccounts() builds a private /etc in that folder, which does nothing until usePrivateEtc()
 * mounts it in the child, between fork and exec. The key helpers turn OpenSSH's key files into the
 * raw bytes the SSH code works with.
 */
#include "tests/platform/ssh/server_process.h"

#include "tests/support/proc_stat.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tolvan::ssh::test {

namespace fs = std::filesystem;

namespace {

// Leaves sin_port at zero, so bind() lets the kernel choose, and reads the choice back with
// getsockname(). The socket is closed before returning, so the port is free when picked but not
// reserved.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("no free loopback port");
  return ntohs(a.sin_port);
}

// A port the kernel gives for TCP whose number is also free for UDP.
uint16_t freeTcpAndUdpPort() {
  // A TCP port the kernel offers may be taken for UDP, so each try asks for a new one.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint16_t port = freePort();
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (bound) return port;
  }
  throw std::runtime_error("no loopback port free for both TCP and UDP");
}

bool canConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// args[0] must be a path, since posix_spawn does not search PATH. The result -1 covers both a
// program that could not be spawned and one that a signal ended.
int runCommand(std::vector<std::string> args, const std::string& stdoutPath) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stdoutPath.empty())
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string base64(ByteView data) {
  // Four characters for every three bytes begun, and one more for the NUL that EVP_EncodeBlock
  // writes: 32 bytes give 4 * 11 + 1 = 45, cut back to 44 below.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), int(data.size()));
  out.resize(size_t(n));
  return out;
}

Bytes unbase64(const std::string& text) {
  Bytes out(text.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          int(text.size()));
  if (n < 0) throw std::runtime_error("bad base64");
  // EVP_DecodeBlock counts padding as decoded zero bytes. For "TQ==" it returns 3; the two '=' are
  // taken off and one byte is left.
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

Bytes readPublicKeyFile(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string alg, b64;
    fields >> alg >> b64;
    // Lines whose first word is no key type are passed over, which skips the other text
    // dropbearkey prints around the key.
    if (alg.rfind("ssh-", 0) == 0 || alg.rfind("ecdsa-", 0) == 0) return unbase64(b64);
  }
  throw std::runtime_error("no public key in " + path);
}

Bytes readOpenSshEd25519Seed(const std::string& path) {
  std::ifstream in(path);
  std::string line, b64;
  while (std::getline(in, line))
    if (line.find("-----") == std::string::npos) b64 += line;
  Bytes blob = unbase64(b64);
  Reader r(blob);
  // The magic is 15 bytes long because its closing NUL counts; the explicit length keeps that NUL
  // in the comparison.
  if (asText(r.raw(15)) != std::string_view("openssh-key-v1\0", 15))
    throw std::runtime_error("not an OpenSSH key");
  // The two reads are the cipher name and then the KDF name; both are "none" in a key without a
  // passphrase.
  if (r.text() != "none" || r.text() != "none") throw std::runtime_error("encrypted key");
  r.string();
  if (r.u32() != 1) throw std::runtime_error("one key expected");
  r.string();
  Reader priv(r.string());
  // Two check integers open the private section. They serve to detect a wrong passphrase, so they
  // are only stepped over here.
  priv.u32();
  priv.u32();
  if (priv.text() != "ssh-ed25519") throw std::runtime_error("Ed25519 key expected");
  priv.string();
  ByteView sk = priv.string();
  // OpenSSH stores an Ed25519 private key as 64 bytes, the seed followed by the public key; the
  // first half is what we want.
  return Bytes(sk.begin(), sk.begin() + 32);
}

ServerProcess::ServerProcess(const std::string& name) {
  std::string tmpl = "/tmp/tolvan-" + name + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  port_ = freePort();
}

void ServerProcess::pickPortForTcpAndUdp() { port_ = freeTcpAndUdpPort(); }

bool processAlive(pid_t pid) {
  return tolvan::test::processRunning(pid);
}

// Reads /proc once into a map from parent to children, then walks that map from `root`, which is
// not part of the result. A process that ends during the scan has no readable stat and is left
// out.
std::vector<pid_t> descendantsOf(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = tolvan::test::readProcStat((entry.path() / "stat").string());
    if (!stat || stat->state == 'Z') continue;
    children[stat->parent].push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

ServerProcess::~ServerProcess() {
  stop();
  removeFolderWithPrivateEtc(dir_);
}

// The descendants are listed before the first signal: once the server is dead, its children get
// another parent and can't be found from pid_. A second call does nothing.
void ServerProcess::stop() {
  if (pid_ > 0) {
    // An SSH server runs each session in a process of its own, which
    // outlives the listener together with the command it runs: those go
    // too, or every test leaves its node processes behind.
    const std::vector<pid_t> below = descendantsOf(pid_);
    ::kill(pid_, SIGTERM);
    for (pid_t p : below) ::kill(p, SIGKILL);
    waitpid(pid_, nullptr, 0);
    // A killed process ends a moment later; the next test may count on it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The ten seconds are shared by the whole list, not given to each process.
    for (pid_t p : below)
      while (processAlive(p) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pid_ = -1;
  }
}

void ServerProcess::writeFile(const std::string& file, const std::string& text, mode_t mode) const {
  const std::string p = path(file);
  // The temporary stream is closed at the end of this statement, so the text is written before the
  // mode is set. The chmod makes the mode exact whatever the umask.
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}

// A file that does not exist reads as an empty string.
std::string ServerProcess::readFile(const std::string& file) const {
  std::ifstream in(path(file));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Call it once per folder, as create_symlink throws on a name that exists. An entry such as
// /etc/hosts becomes a link to system-etc/hosts, which leads nowhere until usePrivateEtc() has
// mounted the system's /etc there.
PrivateEtc makePrivateEtc(const std::string& folder, const std::string& accounts) {
  PrivateEtc etc{folder + "/etc", folder + "/system-etc"};
  fs::create_directories(etc.etc);
  fs::create_directories(etc.system);
  for (const auto& entry : fs::directory_iterator("/etc")) {
    const std::string name = entry.path().filename().string();
    if (name == "passwd") continue;
    // A link keeps its own target: a relative one resolves from /etc as
    // before once the folder is mounted there.
    if (entry.is_symlink())
      fs::create_symlink(fs::read_symlink(entry.path()), etc.etc + "/" + name);
    else
      fs::create_symlink(etc.system + "/" + name, etc.etc + "/" + name);
  }
  std::ofstream(etc.passwd()) << accounts;
  ::chmod(etc.passwd().c_str(), 0644);
  return etc;
}

void removeFolderWithPrivateEtc(const std::string& folder) {
  // Where the system's /etc is still mounted on it (this process took the
  // folder's /etc), the removal would go through it into the system's.
  if (::rmdir((folder + "/system-etc").c_str()) != 0 && errno != ENOENT) return;
  std::error_code ec;
  // Errors are dropped because a destructor calls this, and an exception leaving it would end the
  // test program.
  fs::remove_all(folder, ec);
}

// The order matters. Mounts are made private first, so that the later ones do not spread to the
// parent namespace, and the system's /etc is bound to its second place before the new one covers
// it. The first failure ends the chain.
bool usePrivateEtc(const PrivateEtc& etc) {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("/etc", etc.system.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
         ::mount(etc.etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) == 0;
}

PrivateEtc ServerProcess::writeAccounts(const std::string& extraLines) const {
  std::ifstream system("/etc/passwd");
  std::string accounts;
  for (std::string line; std::getline(system, line);) {
    if (line.rfind("root:", 0) == 0) {
      // name:password:uid:gid:gecos:home:shell
      const size_t shell = line.rfind(':');
      // With root:x:0:0:root:/root:/bin/bash, `shell` is the colon before /bin/bash and `home` the
      // one before /root; the text between them is replaced by dir_ and both colons stay.
      const size_t home = line.rfind(':', shell - 1);
      line = line.substr(0, home + 1) + dir_ + line.substr(shell);
    }
    accounts += line + "\n";
  }
  return makePrivateEtc(dir_, accounts + extraLines);
}

void ServerProcess::start(std::vector<std::string> args, const std::string& logFile,
                          const std::function<bool()>& inChild,
                          const std::function<bool()>& ready) {
  logFile_ = logFile;
  // Built before the fork, so that the child need not allocate memory. The pointers refer to the
  // strings in `args`, which must stay unchanged until exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = path(logFile);
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logFd < 0) throw std::runtime_error("cannot open " + log);
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that crashes takes its server along.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A server stands for another machine: in a session of its own, the
    // scheduler's autogroups weigh it apart from the process under test (as
    // they weigh each of sshd's sessions), not as more threads of that test.
    ::setsid();
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    if (inChild && !inChild()) ::_exit(126);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::close(logFd);
  if (pid_ < 0) throw std::runtime_error("cannot start " + args[0]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ready ? !ready() : !canConnect(port_)) {
    int status;
    // The server ended early, which includes exit codes 126 and 127 from the child's own steps. It
    // has been reaped here, so pid_ is cleared to keep stop() from signalling a number the kernel
    // may reuse.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error(args[0] + " exited: " + readFile(logFile));
    }
    // pid_ stays set on this path, so the destructor still ends the slow server.
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error(args[0] + " not ready: " + readFile(logFile));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tolvan::ssh::test
