#include "service/daemon/logind_watch.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QTimer>
#include <vector>

namespace tolvan::service {

namespace {

const char* const kLogind = "org.freedesktop.login1";
const char* const kManagerPath = "/org/freedesktop/login1";
const char* const kBusName = "tolvan-logind-watch";
// logind answers at once or not at all; only the watch's thread waits.
constexpr int kBusWaitMs = 500;
// Asked again now and then too, should a signal be missed.
constexpr int kAgainMs = 300'000;

QVariant sessionProperty(QDBusConnection& bus, const QString& path, const char* name) {
  QDBusMessage get =
      QDBusMessage::createMethodCall(kLogind, path, "org.freedesktop.DBus.Properties", "Get");
  get << QString("org.freedesktop.login1.Session") << QString(name);
  const QDBusMessage reply = bus.call(get, QDBus::Block, kBusWaitMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments().at(0).value<QDBusVariant>().variant();
}

// The users of the active, local sessions at a seat.
std::set<uid_t> askLogind(QDBusConnection& bus) {
  std::set<uid_t> seated;
  if (!bus.isConnected()) return seated;
  const QDBusMessage list = QDBusMessage::createMethodCall(
      kLogind, kManagerPath, "org.freedesktop.login1.Manager", "ListSessions");
  const QDBusMessage reply = bus.call(list, QDBus::Block, kBusWaitMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return seated;
  // a(susso): id, uid, user name, seat, object path.
  std::vector<std::pair<uid_t, QString>> onSeats;
  const QDBusArgument sessions = reply.arguments().at(0).value<QDBusArgument>();
  sessions.beginArray();
  while (!sessions.atEnd()) {
    QString id, user, seat;
    uint owner = 0;
    QDBusObjectPath path;
    sessions.beginStructure();
    sessions >> id >> owner >> user >> seat >> path;
    sessions.endStructure();
    if (!seat.isEmpty()) onSeats.emplace_back(owner, path.path());
  }
  sessions.endArray();
  for (const auto& [owner, path] : onSeats) {
    if (seated.count(owner) != 0) continue;
    if (sessionProperty(bus, path, "Active").toBool() &&
        !sessionProperty(bus, path, "Remote").toBool())
      seated.insert(owner);
  }
  return seated;
}

}  // namespace

std::shared_ptr<LogindWatch> LogindWatch::start() {
  std::shared_ptr<LogindWatch> watch(new LogindWatch());
  watch->thread_.setObjectName("logind watch");
  // Set up on its thread as that starts, and waited for here with the
  // standard library's own means, which ThreadSanitizer follows (a blocking
  // queued call waits inside Qt, which it cannot see).
  watch->moveToThread(&watch->thread_);
  QObject::connect(&watch->thread_, &QThread::started, watch.get(), &LogindWatch::setUp,
                   Qt::DirectConnection);
  watch->thread_.start();
  std::unique_lock lock(watch->mutex_);
  watch->answered_.wait(lock, [&] { return watch->asked_ > 0; });
  return watch;
}

LogindWatch::~LogindWatch() {
  thread_.quit();
  thread_.wait();
}

void LogindWatch::setUp() {
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, kBusName);
  if (bus.isConnected()) {
    for (const char* signal : {"SessionNew", "SessionRemoved"})
      bus.connect(kLogind, kManagerPath, "org.freedesktop.login1.Manager", signal, this,
                  SLOT(changed()));
    // Any session's: Active turns as users take turns at a seat.
    bus.connect(kLogind, QString(), "org.freedesktop.DBus.Properties", "PropertiesChanged", this,
                SLOT(changed()));
  }
  auto* again = new QTimer(this);
  connect(again, &QTimer::timeout, this, &LogindWatch::changed);
  // Stopped on its own thread as that ends, not by the watch's end elsewhere.
  connect(&thread_, &QThread::finished, again, &QTimer::stop, Qt::DirectConnection);
  again->start(kAgainMs);
  changed();
}

void LogindWatch::changed() {
  QDBusConnection bus(kBusName);
  std::set<uid_t> seated = askLogind(bus);
  {
    std::lock_guard lock(mutex_);
    seated_ = std::move(seated);
    ++asked_;
  }
  answered_.notify_all();
}

bool LogindWatch::seated(uid_t uid) const {
  std::lock_guard lock(mutex_);
  return seated_.count(uid) != 0;
}

uint64_t LogindWatch::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

}  // namespace tolvan::service
