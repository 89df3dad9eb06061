/*
 * Decides whether a peer of the service's socket is admitted: root passes, then members of the
 * configured group, then a user with an active local session on a seat. allows() stops at the
 * first test that admits. The session test is a function handed to the constructor;
 * LogindSeatSessions() makes one that asks logind over the system bus. The group id and the
 * verdicts per user are cached for short times, and mutex_ guards both caches.
 */
#include "runner/daemon/access_rule.h"

#include <grp.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <algorithm>
#include <cctype>
#include <vector>

namespace tolvan::runner {

namespace {

// A burst of calls from one user costs one round of bus queries; a session that starts or ends
// shows in allows() within about two seconds.
constexpr auto kVerdictLife = std::chrono::seconds(2);
constexpr auto kGroupLife = std::chrono::seconds(10);
// The bus answers at once or not at all: the service's loop waits no longer.
constexpr int kBusWaitMs = 500;

const char* const kLogind = "org.freedesktop.login1";

QVariant sessionProperty(QDBusConnection& bus, const QString& path, const char* name) {
  QDBusMessage get =
      QDBusMessage::createMethodCall(kLogind, path, "org.freedesktop.DBus.Properties", "Get");
  get << QString("org.freedesktop.login1.Session") << QString(name);
  const QDBusMessage reply = bus.call(get, QDBus::Block, kBusWaitMs);
  // An error, a timeout or an empty answer gives an invalid QVariant, so a session whose Active
  // cannot be read does not count.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments().at(0).value<QDBusVariant>().variant();
}

}  // namespace

SeatSessions LogindSeatSessions() {
  return [](uid_t uid) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return false;
    const QDBusMessage list = QDBusMessage::createMethodCall(
        kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "ListSessions");
    const QDBusMessage reply = bus.call(list, QDBus::Block, kBusWaitMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    // a(susso): id, uid, user name, seat, object path.
    std::vector<QString> onSeats;
    const QDBusArgument sessions = reply.arguments().at(0).value<QDBusArgument>();
    sessions.beginArray();
    while (!sessions.atEnd()) {
      QString id, user, seat;
      uint owner = 0;
      QDBusObjectPath path;
      sessions.beginStructure();
      sessions >> id >> owner >> user >> seat >> path;
      sessions.endStructure();
      // Sessions without a seat, such as SSH logins, are left out before any property is asked
      // for.
      if (owner == uid && !seat.isEmpty()) onSeats.push_back(path.path());
    }
    sessions.endArray();
    return std::any_of(onSeats.begin(), onSeats.end(), [&](const QString& path) {
      return sessionProperty(bus, path, "Active").toBool() &&
             !sessionProperty(bus, path, "Remote").toBool();
    });
  };
}

AccessRule::AccessRule(std::string group, SeatSessions sessions)
    : group_(std::move(group)), sessions_(std::move(sessions)) {}

std::optional<gid_t> AccessRule::groupId() {
  if (!group_.empty() && std::all_of(group_.begin(), group_.end(), ::isdigit))
    return static_cast<gid_t>(std::stoul(group_));
  // Looked up again now and then: the group may be made after the service started.
  const auto now = std::chrono::steady_clock::now();
  // Only a found gid is cached: after a failed lookup gid_ is empty and the next call asks again.
  if (gid_ && now - gidRead_ < kGroupLife) return gid_;
  gidRead_ = now;
  gid_.reset();
  group buffer{};
  group* found = nullptr;
  std::vector<char> text(16384);
  // A missing group is no error to getgrnam_r: it returns 0 and leaves found null.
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
  if (!sessions_) return false;
  const auto now = std::chrono::steady_clock::now();
  auto it = verdicts_.find(peer.uid);
  // A verdict taken at 10.0 s serves until just before 12.0 s; refusals are cached like
  // admissions.
  if (it == verdicts_.end() || now - it->second.second >= kVerdictLife) {
    // Bounded: one entry per user that called in the last moments.
    if (verdicts_.size() > 4096) verdicts_.clear();
    it = verdicts_.insert_or_assign(peer.uid, std::make_pair(sessions_(peer.uid), now)).first;
  }
  return it->second.first;
}

}  // namespace tolvan::runner
