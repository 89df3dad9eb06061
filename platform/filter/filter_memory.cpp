/*
 * Tells the direction and family of a layer, looks up the AppId of a cgroup or user, and
 * implements the in-memory engine. A session gathers filters in its own pending_ between begin()
 * and commit(), which then moves them to the engine's committed_ under the session's id;
 * destroying the session erases them there. The engine's mutex guards both sides, so an engine
 * must outlive its sessions.
 */
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "platform/filter/filter.h"
#include "platform/svc/cgroup.h"

namespace tolvan::filter {

bool isOutbound(Layer layer) {
  return layer != Layer::kAcceptV4 && layer != Layer::kAcceptV6;
}

bool isRedirect(Layer layer) {
  return layer == Layer::kRedirectV4 || layer == Layer::kRedirectV6;
}

int familyOf(Layer layer) {
  return layer == Layer::kConnectV4 || layer == Layer::kAcceptV4 || layer == Layer::kRedirectV4
             ? AF_INET
             : AF_INET6;
}

int markServiceSocket(int fd) {
  const uint32_t mark = kServiceSocketMark;
  return setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0 ? 0 : errno;
}

namespace {

AppId cgroupId(std::string path) {
  AppId id;
  id.kind = AppId::Kind::kCgroup;
  id.cgroup = std::move(path);
  return id;
}

}  // namespace

std::optional<AppId> cgroupAppId(const std::string& root, const std::string& program) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::path(root) / program;
  // An empty program would name `root` itself, which may well be a directory, so it is refused
  // apart. With `ec`, a path that cannot be examined counts as missing instead of throwing.
  if (program.empty() || !std::filesystem::is_directory(dir, ec)) return std::nullopt;
  // The path below the hierarchy's root; a folder outside it is no cgroup.
  const std::string mount = svc::cgroupMount() + "/";
  std::string relative = dir.lexically_normal().string();
  // Size 1 means that cgroupMount() was empty, and a bare "/" would match every absolute path.
  // With the mount /sys/fs/cgroup, the folder /sys/fs/cgroup/a/b yields a/b.
  if (mount.size() == 1 || relative.rfind(mount, 0) != 0) return std::nullopt;
  return cgroupId(relative.substr(mount.size()));
}

std::optional<AppId> ownCgroupAppId() {
  const auto own = svc::ownCgroup();
  if (!own) return std::nullopt;
  return cgroupId(*own);
}

std::optional<AppId> userAppId(const std::string& user) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  // An unknown user is a success with a null `found`, so both tests are needed.
  if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr)
    return std::nullopt;
  AppId id;
  id.kind = AppId::Kind::kUid;
  id.uid = found->pw_uid;
  return id;
}

class MemoryEngine::MemorySession : public Session {
 public:
  MemorySession(MemoryEngine& engine, int id) : engine_(engine), id_(id) {}
  ~MemorySession() override {
    std::lock_guard lock(engine_.mu_);
    std::erase_if(engine_.committed_, [&](const Committed& c) { return c.session == id_; });
    --engine_.open_;
  }
  int begin() override {
    std::lock_guard lock(engine_.mu_);
    // The exchange clears the injected error, so it strikes once and the next begin() works.
    if (const int e = std::exchange(engine_.failBegin_, 0)) return e;
    inTransaction_ = true;
    pending_.clear();
    return 0;
  }
  int add(const Filter& filter) override {
    std::lock_guard lock(engine_.mu_);
    if (!inTransaction_) return EINVAL;
    // This error is not cleared: each add() of that name fails until failAdd() is called again,
    // and the transaction stays open.
    if (engine_.failAddError_ != 0 && filter.name == engine_.failAddName_)
      return engine_.failAddError_;
    pending_.push_back(filter);
    return 0;
  }
  int commit() override {
    std::lock_guard lock(engine_.mu_);
    if (!inTransaction_) return EINVAL;
    // Cleared before the injected failure can return, so a failed commit also ends the transaction
    // and a retry has to start with begin().
    inTransaction_ = false;
    if (const int e = std::exchange(engine_.failCommit_, 0)) return e;
    for (auto& f : pending_) engine_.committed_.push_back({id_, std::move(f)});
    pending_.clear();
    return 0;
  }
  void abort() override {
    std::lock_guard lock(engine_.mu_);
    inTransaction_ = false;
    pending_.clear();
  }

 private:
  MemoryEngine& engine_;
  const int id_;
  bool inTransaction_ = false;
  std::vector<Filter> pending_;
};

std::unique_ptr<Session> MemoryEngine::open(int& error) {
  std::lock_guard lock(mu_);
  if (const int e = std::exchange(failOpen_, 0)) {
    error = e;
    return nullptr;
  }
  error = 0;
  ++open_;
  // Ids start at 1 and are not reused, as opened_ only grows, so a closing session erases no
  // other's filters.
  return std::make_unique<MemorySession>(*this, ++opened_);
}

std::vector<MemoryEngine::Committed> MemoryEngine::filters() const {
  std::lock_guard lock(mu_);
  return committed_;
}

int MemoryEngine::openSessions() const {
  std::lock_guard lock(mu_);
  return open_;
}

int MemoryEngine::sessionsOpened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

void MemoryEngine::failOpen(int error) {
  std::lock_guard lock(mu_);
  failOpen_ = error;
}
void MemoryEngine::failBegin(int error) {
  std::lock_guard lock(mu_);
  failBegin_ = error;
}
void MemoryEngine::failCommit(int error) {
  std::lock_guard lock(mu_);
  failCommit_ = error;
}
void MemoryEngine::failAdd(std::string name, int error) {
  std::lock_guard lock(mu_);
  failAddName_ = std::move(name);
  failAddError_ = error;
}

}  // namespace tolvan::filter
