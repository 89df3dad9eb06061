/*
 * Stands in for a desktop notification server on a given bus, so that a test can read what a
 * client sent and answer it. Incoming calls run the exported slots, which append to two public
 * vectors that the test reads directly. Qt delivers those calls through the event loop, so a test
 * has to process events before it looks. In the other direction the test takes an id from a record
 * and hands it to the signal senders.
 */
#pragma once

// A notification server of the test's own on a private bus: it records every
// Notify and CloseNotification and sends the signals a real server sends.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QUuid>
#include <QVariantMap>
#include <vector>

namespace tolvan::testing {

class NotificationRecorder : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  struct Notified {
    QString app;
    uint replaces = 0;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    uint id = 0;
  };

  // Claims the server's name on `address` unless `claimName` is false (a
  // bystander that only sends signals).
  explicit NotificationRecorder(const QString& address, bool claimName = true,
                                QStringList capabilities = {"actions", "body-markup"})
      : bus_(QDBusConnection::connectToBus(address, "recorder-" + QUuid::createUuid().toString())),
        capabilities_(std::move(capabilities)) {
    // A bystander exports no object and owns no name, so its signals differ from the server's only
    // in their sender.
    if (!claimName) return;
    bus_.registerObject("/org/freedesktop/Notifications", this, QDBusConnection::ExportAllSlots);
    registered_ = bus_.registerService("org.freedesktop.Notifications");
  }
  ~NotificationRecorder() override { QDBusConnection::disconnectFromBus(bus_.name()); }
  bool registered() const { return registered_; }

  void invokeAction(uint id, const QString& key) {
    QDBusMessage m = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "ActionInvoked");
    m << id << key;
    bus_.send(m);
  }
  void closed(uint id, uint reason) {
    QDBusMessage m = QDBusMessage::createSignal(
        "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "NotificationClosed");
    m << id << reason;
    bus_.send(m);
  }

  std::vector<Notified> notified;
  std::vector<uint> closes;

 public Q_SLOTS:
  uint Notify(const QString& app, uint replaces, const QString&, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int) {
    // A replacement keeps the id it names, others count up from 7: two new notices get 7 and 8,
    // and replacing 7 returns 7 again.
    const uint id = replaces != 0 ? replaces : next_++;
    notified.push_back({app, replaces, summary, body, actions, hints, id});
    return id;
  }
  void CloseNotification(uint id) { closes.push_back(id); }
  QStringList GetCapabilities() { return capabilities_; }
  // Qt sends the non-const reference parameters as further reply values after the returned name.
  QString GetServerInformation(QString& vendor, QString& version, QString& spec) {
    vendor = "tests";
    version = "1";
    spec = "1.2";
    return "recorder";
  }

 private:
  // Opened under a random name, because connectToBus returns the existing connection for a name
  // already in use and two recorders would then share one sender.
  QDBusConnection bus_;
  QStringList capabilities_;
  bool registered_ = false;
  uint next_ = 7;
};

}  // namespace tolvan::testing
