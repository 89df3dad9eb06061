#include "service/install/installer_launch.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "common/release/release_signature.h"
#include "platform/svc/vpn_dir.h"

namespace tolvan::service {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The folder exists, is ours, and nobody else may write it.
int EnsurePrivateFolder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder.parent_path(), ignored);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return EACCES;
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return errno;
  return 0;
}

bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Opens `path` for reading with the file-system rights of `caller` alone
// (this thread's only: the others keep root's), so a user can name only what
// they could open themselves; a file that is not theirs is refused. Root's
// supplementary groups go too, by the raw call (the C library's would change
// every thread's).
int OpenAsCaller(const std::string& path, const InstallerCaller& caller, int& error) {
  std::vector<gid_t> groups(static_cast<size_t>(std::max(0, ::getgroups(0, nullptr))));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  error = EPERM;
  if (count < 0 || ::syscall(SYS_setgroups, 0, nullptr) != 0) return -1;
  const int oldGid = ::setfsgid(caller.gid);
  const int oldUid = ::setfsuid(caller.uid);
  int fd = -1;
  if (::setfsuid(uid_t(-1)) == int(caller.uid) && ::setfsgid(gid_t(-1)) == int(caller.gid)) {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    error = fd < 0 ? errno : 0;
  }
  ::setfsuid(uid_t(oldUid));
  ::setfsgid(gid_t(oldGid));
  ::syscall(SYS_setgroups, static_cast<size_t>(count), groups.data());
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_uid != caller.uid)) {
    ::close(fd);
    fd = -1;
    error = EACCES;
  }
  return fd;
}

}  // namespace

void ForgetEarlierCopies(const std::filesystem::path& folder, const std::string& keep) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename() == keep) continue;
    std::error_code ignored;
    if (!it->is_directory(ignored)) std::filesystem::remove(it->path(), ignored);
  }
}

int InstallerErrorCode(int error) {
  switch (error) {
    case 0:
      return 0;
    case ENOENT:
      return 2;
    case ENOTDIR:
      return 3;
    case EACCES:
    case EPERM:
    case ELOOP:
      return 5;
    default:
      return 31;
  }
}

VerifiedInstaller CopyVerifiedInstaller(const std::string& path, const std::string& sha256, std::int64_t bytes,
                                        const std::filesystem::path& folder,
                                        const std::optional<InstallerCaller>& caller) {
  Fd source;
  // A symbolic link in the last place fails with ELOOP: it is refused, not followed.
  int openError = 0;
  if (caller && caller->uid != 0) {
    source.fd = OpenAsCaller(path, *caller, openError);
  } else {
    source.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    openError = errno;
  }
  if (source.fd < 0) return {InstallerErrorCode(openError), {}};
  struct stat st {};
  if (::fstat(source.fd, &st) != 0) return {InstallerErrorCode(errno), {}};
  if (!S_ISREG(st.st_mode) || st.st_size != bytes) return {5, {}};
  if (const int error = EnsurePrivateFolder(folder)) return {InstallerErrorCode(error), {}};
  const std::string name = std::filesystem::path(path).filename().string();
  const std::filesystem::path target = folder / name;
  const std::filesystem::path temporary = folder / (name + ".tmp");
  // A copy cut short by an earlier run: the folder is root's alone.
  ::unlink(temporary.c_str());
  Fd copy;
  copy.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (copy.fd < 0) return {InstallerErrorCode(errno), {}};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) return {31, {}};
  std::vector<unsigned char> chunk(1 << 20);
  std::int64_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(source.fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::unlink(temporary.c_str());
      return {InstallerErrorCode(errno), {}};
    }
    if (n == 0) break;
    copied += n;
    // A file that grows while it is read is not the one announced.
    if (copied > bytes || EVP_DigestUpdate(hash.get(), chunk.data(), static_cast<size_t>(n)) != 1 ||
        !WriteAll(copy.fd, chunk.data(), static_cast<size_t>(n))) {
      ::unlink(temporary.c_str());
      return {copied > bytes ? 5 : 31, {}};
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(hash.get(), digest, &size);
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (unsigned int i = 0; i < size; ++i) hex += {digits[digest[i] >> 4], digits[digest[i] & 15]};
  if (copied != bytes || hex != sha256 || ::fsync(copy.fd) != 0 || ::fchmod(copy.fd, 0700) != 0) {
    ::unlink(temporary.c_str());
    return {5, {}};
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return {InstallerErrorCode(error), {}};
  }
  return {0, target.string()};
}

std::optional<std::filesystem::path> DebianPackageCopy(const std::filesystem::path& copy) {
  // A Debian package is an ar archive whose first member is "debian-binary".
  static constexpr char kMagic[] = "!<arch>\ndebian-binary";
  char head[sizeof kMagic - 1] = {};
  std::ifstream in(copy, std::ios::binary);
  if (!in.read(head, sizeof head) || std::memcmp(head, kMagic, sizeof head) != 0) return std::nullopt;
  if (copy.extension() == ".deb") return copy;
  std::filesystem::path named = copy;
  named += ".deb";
  if (::rename(copy.c_str(), named.c_str()) != 0) return std::nullopt;
  return named;
}

std::vector<std::string> PackageInstallCommand() {
  // Its words in one language: the helper reads its summary of what changed.
  std::vector<std::string> command{"/usr/bin/env", "DEBIAN_FRONTEND=noninteractive",
                                   "LC_ALL=C.UTF-8"};
  // Unattended: a changed configuration file keeps the administrator's copy,
  // and a package manager already at work is waited for.
  for (const char* word : {"/usr/bin/apt-get", "install", "--yes", "-o", "Dpkg::Options::=--force-confdef",
                           "-o", "Dpkg::Options::=--force-confold", "-o", "DPkg::Lock::Timeout=300"})
    command.emplace_back(word);
  return command;
}

bool SystemdIsRunning() {
  struct stat st {};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<ReleaseKey> ReadReleaseKey(const std::filesystem::path& file, const std::filesystem::path& root,
                                         std::string& why) {
  if (!svc::OnlyTrustedMayChange(file, root, 0, why)) return std::nullopt;
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  auto key = ParseReleaseKey(text.str());
  if (!key) why = file.string() + " names no release key";
  return key;
}

std::optional<ReleaseKey> ParseReleaseKey(const std::string& text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  const auto field = [&](const char* name) {
    const auto it = json.is_object() ? json.find(name) : json.end();
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  ReleaseKey key{field("update_release_key"), field("update_release_fingerprint")};
  if (key.keyBase64.empty() || key.fingerprint.empty()) return std::nullopt;
  return key;
}

std::optional<update::ReleaseFile> SignedNewerInstaller(const std::string& manifest, const std::string& signature,
                                                        const ReleaseKey& key, const std::string& running,
                                                        std::string& why) {
  if (!update::ReleaseSignature(key.keyBase64, key.fingerprint).verify(manifest, signature)) {
    why = "the release manifest's signature does not hold";
    return std::nullopt;
  }
  const auto json = nlohmann::json::parse(manifest, nullptr, false);
  const auto parsed = json.is_discarded() ? std::nullopt : update::ReleaseManifest::tryParse(json);
  if (!parsed || parsed->files.count(update::linuxPackageKey()) == 0) {
    why = "the signed manifest names no " + update::linuxPackageKey();
    return std::nullopt;
  }
  const update::ReleaseFile file = parsed->files.at(update::linuxPackageKey());
  try {
    const auto offered = update::AppVersion::tryParse(file.version);
    const auto current = update::AppVersion::tryParse(running);
    if (!offered || !current || offered->compareFull(*current) <= 0) {
      why = "the signed installer " + file.version + " is not newer than " + running;
      return std::nullopt;
    }
  } catch (const update::VersionOverflow&) {
    why = "the signed installer's version is out of range";
    return std::nullopt;
  }
  return file;
}

}  // namespace tolvan::service
