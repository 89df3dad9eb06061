#include "core/engine/policy_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace orvix::engine {
namespace {

Error sysError(const std::string& what, int err) {
  return Error::New("orvix: policy folder " + what + ": " + std::strerror(err));
}

std::vector<std::string> parts(const std::string& path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) {
      end = path.size();
    }
    if (end > at) {
      out.push_back(path.substr(at, end - at));
    }
    at = end + 1;
  }
  return out;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string policyDataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') {
    return xdg;
  }
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') {
    return std::string(home) + "/.local/share";
  }
  return {};
}

Result<std::string> ensurePolicyDir(const std::string& home) {
  using R = Result<std::string>;
  if (home.empty() || home[0] != '/') {
    return R::Fail(Error::New("orvix: policy folder needs an absolute data home"));
  }
  std::vector<std::string> names = parts(home);
  const std::size_t ownStart = names.size();  // the parts below the data home are ours
  names.push_back("TolvanVPN");
  names.push_back("orvix-policy");
  for (const auto& name : names) {
    if (name == "." || name == "..") {
      return R::Fail(Error::New("orvix: policy folder path is not plain: " + home));
    }
  }
  const uid_t me = ::geteuid();
  Fd dir(::open("/", O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (dir.get() < 0) {
    return R::Fail(sysError("open /", errno));
  }
  std::string path;
  for (std::size_t i = 0; i < names.size(); ++i) {
    path += "/" + names[i];
    bool made = false;
    if (::mkdirat(dir.get(), names[i].c_str(), 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return R::Fail(sysError("create " + path, errno));
    }
    Fd next(::openat(dir.get(), names[i].c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const int err = errno;
      if (err == ELOOP || err == ENOTDIR) {
        return R::Fail(Error::New("orvix: policy folder " + path + " is not a plain folder"));
      }
      return R::Fail(sysError("open " + path, err));
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) {
      return R::Fail(sysError("stat " + path, errno));
    }
    const bool ours = made || i >= ownStart;
    if (ours ? st.st_uid != me : (st.st_uid != me && st.st_uid != 0)) {
      return R::Fail(Error::New("orvix: policy folder " + path + " belongs to another user"));
    }
    if (i + 1 == names.size() && (st.st_mode & 07777) != 0700 && ::fchmod(next.get(), 0700) != 0) {
      return R::Fail(sysError("chmod " + path, errno));
    }
    dir = std::move(next);
  }
  return R::Ok(path);
}

}  // namespace orvix::engine
