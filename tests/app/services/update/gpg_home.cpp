/*
 * Drives the real gpg and gpgv programs inside a temporary home folder, so that tests can make
 * keys, export them and sign with them. The constructor makes the folder and the destructor stops
 * the agent and deletes it; keys live only in between. Key making, export, signing and verifying
 * all go through run, which passes input and output through files in that folder. Those files have
 * fixed names, so calls on one home must follow one another and not overlap.
 */
#include "tests/app/services/update/gpg_home.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tolvan::testing {

namespace fs = std::filesystem;

std::string base64(const std::vector<std::uint8_t>& data) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Testing i + 2 < size, not i < size - 2, keeps inputs shorter than three bytes from wrapping
  // the unsigned size. "Man" (4d 61 6e) gives "TWFu".
  for (; i + 2 < data.size(); i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  // One or two bytes left over are shifted to the top of the 24 bits and padded: "M" gives "TQ==",
  // "Ma" gives "TWE=". Empty input meets neither case.
  if (i + 1 == data.size()) {
    const std::uint32_t v = data[i] << 16;
    out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  return out;
}

namespace {

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

GpgHome::GpgHome() {
  // A writable array, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/tolvan-gpg-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  home_ = pattern;
  fs::permissions(home_, fs::perms::owner_all);
}

GpgHome::~GpgHome() {
  // The agent this home started goes with it.
  run({"gpgconf", "--homedir", home_.string(), "--kill", "all"});
  // The error_code overload keeps a failed deletion from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(home_, ignored);
}

int GpgHome::run(const std::vector<std::string>& argv, std::string* out, const std::string& in) {
  const fs::path inFile = home_ / "stdin";
  const fs::path outFile = home_ / "stdout";
  // The temporary stream closes at the end of this statement, so the whole input is on disk before
  // the child opens it. With files instead of pipes, neither side can block on a full buffer.
  std::ofstream(inFile, std::ios::binary) << in;
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int i = ::open(inFile.c_str(), O_RDONLY);
    const int o = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open("/dev/null", O_WRONLY);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::setenv("GNUPGHOME", home_.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp needs a null-terminated list. It returns only on failure, and the child then exits
    // with 127, so a program that cannot be started looks like a failed command.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended; only then is it repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = readAll(outFile);
  // A child killed by a signal gives -1, which no exit code can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string GpgHome::makeKey(const std::string& uid, int bits) {
  const std::string algo = "rsa" + std::to_string(bits);
  // Loopback with an empty passphrase keeps gpg from prompting. The key may only sign and does not
  // expire.
  if (run({"gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "", "--quick-generate-key", uid,
           algo, "sign", "never"}) != 0)
    throw std::runtime_error("gpg key generation failed");
  std::string listing;
  // The key is looked up by uid and the first fingerprint wins, so each key in a home needs a uid
  // of its own.
  run({"gpg", "--batch", "--with-colons", "--fingerprint", uid}, &listing);
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("fpr:", 0) == 0) {
      // The value is the last non-empty field: in "fpr:::::::::AB12:" end stops at the 2 and start
      // falls just after the colon before the A.
      const size_t end = line.find_last_not_of(':');
      const size_t start = line.rfind(':', end) + 1;
      return line.substr(start, end - start + 1);
    }
  }
  throw std::runtime_error("no fingerprint listed");
}

std::string GpgHome::publicKeyBase64(const std::string& fingerprint) {
  std::string exported;
  run({"gpg", "--batch", "--export", fingerprint}, &exported);
  // The first packet is the public key; gpg writes it with an old-format header.
  const auto* p = reinterpret_cast<const std::uint8_t*>(exported.data());
  if (exported.size() < 3 || (p[0] & 0xc0) != 0x80 || ((p[0] >> 2) & 0x0f) != 6)
    throw std::runtime_error("export does not begin with a public key");
  size_t header = 0;
  size_t length = 0;
  // The low two bits give the size of the length field. A first octet of 0x99 is tag 6 with two
  // length octets, so 99 02 0d means a body of 525 bytes after a 3-byte header.
  switch (p[0] & 3) {
    case 0:
      header = 2, length = p[1];
      break;
    case 1:
      header = 3, length = (size_t{p[1]} << 8) | p[2];
      break;
    default:
      throw std::runtime_error("unexpected key header");
  }
  // Only the first packet's body is kept; the user id and self-signature packets that follow it in
  // the export are left out.
  return base64(std::vector<std::uint8_t>(p + header, p + header + length));
}

std::string GpgHome::sign(const std::string& fingerprint, const std::string& data,
                          const std::vector<std::string>& extra) {
  std::vector<std::string> argv{"gpg", "--batch", "--yes", "--pinentry-mode", "loopback", "--passphrase", "",
                                "--local-user", fingerprint, "--detach-sign", "--armor"};
  // No file is named, so gpg signs what run feeds it on standard input.
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::string out;
  if (run(argv, &out, data) != 0) throw std::runtime_error("gpg signing failed");
  return out;
}

bool GpgHome::gpgvAccepts(const std::string& fingerprint, const std::string& data, const std::string& signature) {
  std::string key;
  run({"gpg", "--batch", "--export", fingerprint}, &key);
  const fs::path keyring = home_ / "gpgv.keyring";
  const fs::path dataFile = home_ / "gpgv.data";
  const fs::path sigFile = home_ / "gpgv.asc";
  // A binary export is a plain run of key packets, which gpgv can read as a keyring.
  std::ofstream(keyring, std::ios::binary) << key;
  std::ofstream(dataFile, std::ios::binary) << data;
  std::ofstream(sigFile, std::ios::binary) << signature;
  return run({"gpgv", "--keyring", keyring.string(), sigFile.string(), dataFile.string()}) == 0;
}

}  // namespace tolvan::testing
