/*
 * Decides whether a socket peer may use the service, trying root, then the configured group, then
 * a seated session, and stopping at the first that holds. The cached group id and the session
 * query share one mutex.
 */
#include "service/daemon/access_rule.h"

#include "service/daemon/logind_watch.h"

#include <grp.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace tolvan::service {

namespace {

constexpr auto kGroupLife = std::chrono::seconds(10);

}  // namespace

SeatSessions LogindSeatSessions() {
  // The returned function shares ownership of the watch, which lives as long as a copy of that
  // function does.
  return [watch = LogindWatch::start()](uid_t uid) { return watch->seated(uid); };
}

AccessRule::AccessRule(std::string group, SeatSessions sessions)
    : group_(std::move(group)), sessions_(std::move(sessions)) {}

std::optional<gid_t> AccessRule::groupId() {
  if (!group_.empty() && std::all_of(group_.begin(), group_.end(), ::isdigit))
    return static_cast<gid_t>(std::stoul(group_));
  // Looked up again now and then: the group may be made after the service started.
  const auto now = std::chrono::steady_clock::now();
  // An id read at 0 s still answers at 9 s and is looked up again at 10 s; a failed lookup is not
  // kept.
  if (gid_ && now - gidRead_ < kGroupLife) return gid_;
  gidRead_ = now;
  gid_.reset();
  group buffer{};
  group* found = nullptr;
  std::vector<char> text(16384);
  if (::getgrnam_r(group_.c_str(), &buffer, text.data(), text.size(), &found) == 0 && found)
    gid_ = found->gr_gid;
  return gid_;
}

bool AccessRule::allows(const channels::SocketPeer& peer) {
  if (peer.uid == 0) return true;
  std::lock_guard lock(mutex_);
  if (const auto gid = groupId()) {
    if (peer.gid == *gid ||
        std::find(peer.groups.begin(), peer.groups.end(), *gid) != peer.groups.end())
      return true;
  }
  return sessions_ && sessions_(peer.uid);
}

}  // namespace tolvan::service
