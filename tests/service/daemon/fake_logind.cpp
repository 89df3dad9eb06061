// A stand-in for systemd-logind on a private bus: the Manager's
// ListSessions and SessionNew/SessionRemoved, each session's Active and
// Remote properties and their PropertiesChanged. Scripted on its input, one
// command a line, each answered "ok" once done:
//   add <id> <uid> <seat or -> <active 0|1> <remote 0|1>
//   remove <id>
//   active <id> <0|1>
// It says "ready" once it owns its name.

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QSocketNotifier>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

// One row of the ListSessions reply. The operators below stream its fields in this order, which
// gives the D-Bus signature (susso), so a field added or moved must change in both alike.
struct SessionEntry {
  QString id;
  uint uid = 0;
  QString user;
  QString seat;
  QDBusObjectPath path;
};
Q_DECLARE_METATYPE(SessionEntry)

QDBusArgument& operator<<(QDBusArgument& out, const SessionEntry& s) {
  out.beginStructure();
  out << s.id << s.uid << s.user << s.seat << s.path;
  out.endStructure();
  return out;
}
// Nothing here reads an entry back, but qDBusRegisterMetaType needs both operators to compile.
const QDBusArgument& operator>>(const QDBusArgument& in, SessionEntry& s) {
  in.beginStructure();
  in >> s.id >> s.uid >> s.user >> s.seat >> s.path;
  in.endStructure();
  return in;
}

namespace {

const QString kRoot = "/org/freedesktop/login1";
const QString kManager = "org.freedesktop.login1.Manager";

struct Session {
  uint uid = 0;
  QString seat;
  bool active = false;
  bool remote = false;
};
// Changed by command() and read by handleMessage(), both run from the one event loop, so it takes
// no lock.
std::map<QString, Session> sessions;

QString pathOf(const QString& id) {
  // Id "1" becomes /org/freedesktop/login1/session/_1. Nothing is escaped, so an id may hold only
  // letters, digits and underscores.
  return kRoot + "/session/_" + id;
}

class Logind : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& bus) override {
    if (message.path() == kRoot && message.member() == "ListSessions") {
      QList<SessionEntry> list;
      for (const auto& [id, s] : sessions)
        list.push_back(
            {id, s.uid, "user" + QString::number(s.uid), s.seat, QDBusObjectPath(pathOf(id))});
      return bus.send(message.createReply(QVariant::fromValue(list)));
    }
    // Properties.Get takes an interface and a name. The interface is not looked at, and a name
    // other than Active is answered with the remote flag.
    if (message.member() == "Get" && message.arguments().size() == 2) {
      for (const auto& [id, s] : sessions) {
        if (pathOf(id) != message.path()) continue;
        const QString name = message.arguments().at(1).toString();
        const bool value = name == "Active" ? s.active : s.remote;
        // Get replies with a variant, hence the QDBusVariant: a bare bool would go out with
        // another signature.
        return bus.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
      }
    }
    // Reached by a Get on a removed session's path and by calls not handled above, GetAll
    // included.
    return bus.send(
        message.createErrorReply("org.freedesktop.login1.NoSuchSession", "no such session"));
  }
};

void signal(const QString& path, const QString& interface, const QString& name,
            const QVariantList& args) {
  QDBusMessage message = QDBusMessage::createSignal(path, interface, name);
  message.setArguments(args);
  QDBusConnection::systemBus().send(message);
}

// Each branch changes the map before it signals, so a client that asks on hearing the signal reads
// the new state.
void command(const std::string& line) {
  std::istringstream in(line);
  std::string word, id;
  in >> word >> id;
  const QString key = QString::fromStdString(id);
  if (word == "add") {
    Session s;
    std::string seat;
    int active = 0, remote = 0;
    in >> s.uid >> seat >> active >> remote;
    // An empty word could not be read with >>, so "-" marks no seat: "add 2 61302 - 1 0" is an
    // active local session without one.
    s.seat = seat == "-" ? QString() : QString::fromStdString(seat);
    s.active = active != 0;
    s.remote = remote != 0;
    sessions[key] = s;
    signal(kRoot, kManager, "SessionNew", {key, QVariant::fromValue(QDBusObjectPath(pathOf(key)))});
  } else if (word == "remove") {
    sessions.erase(key);
    signal(kRoot, kManager, "SessionRemoved",
           {key, QVariant::fromValue(QDBusObjectPath(pathOf(key)))});
  } else if (word == "active") {
    int active = 0;
    in >> active;
    // The id must have been added before: operator[] would otherwise make a session of uid 0 with
    // no seat.
    sessions[key].active = active != 0;
    // Sent from the session's own path with the new value in it, so a listener need not ask again.
    signal(pathOf(key), "org.freedesktop.DBus.Properties", "PropertiesChanged",
           {QString("org.freedesktop.login1.Session"), QVariantMap{{"Active", active != 0}},
            QStringList{}});
  }
  // Says the signal was handed to the connection, not that a listener has acted on it.
  std::printf("ok\n");
  // On a pipe stdout is buffered in blocks, so without the flush the caller would wait for its
  // answer.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  qDBusRegisterMetaType<SessionEntry>();
  qDBusRegisterMetaType<QList<SessionEntry>>();
  QDBusConnection bus = QDBusConnection::systemBus();
  Logind logind;
  // SubPath lets the one object answer for the session paths too. It is registered before the name
  // is taken, so whoever sees the name finds it served.
  if (!bus.registerVirtualObject(kRoot, &logind, QDBusConnection::SubPath) ||
      !bus.registerService("org.freedesktop.login1")) {
    std::fprintf(stderr, "fake_logind: cannot serve on the bus: %s\n",
                 bus.lastError().message().toLocal8Bit().constData());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string pending;
  QSocketNotifier input(0, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[512];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    // End of input or a failed read ends the program.
    if (n <= 0) return QCoreApplication::quit();
    pending.append(buffer, size_t(n));
    // A read may end inside a line: of "remove 1\nact" the first command runs and "act" waits in
    // pending for the rest.
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
      command(pending.substr(0, end));
  });
  return app.exec();
}
