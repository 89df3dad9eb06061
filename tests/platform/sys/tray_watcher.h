#pragma once

// The desktop's side of the tray on a private bus: a status notifier watcher
// that records the items registered with it and says whether a host draws
// them; list this header among a test's sources (it needs moc).

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QUuid>
#include <memory>

namespace tolvan::testing {

class TrayWatcherAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

 public:
  explicit TrayWatcherAdaptor(QObject* parent) : QDBusAbstractAdaptor(parent) {}
  bool hostRegistered() const { return host; }
  QStringList items() const { return registered; }
  bool host = true;
  QStringList registered;

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service) { registered << service; }
};

class TrayWatcher {
 public:
  explicit TrayWatcher(const QString& address)
      : bus_(QDBusConnection::connectToBus(address, "tray-watcher-" + QUuid::createUuid().toString())),
        object_(std::make_unique<QObject>()),
        adaptor_(new TrayWatcherAdaptor(object_.get())) {
    registered_ = bus_.registerObject(QStringLiteral("/StatusNotifierWatcher"), object_.get(),
                                      QDBusConnection::ExportAdaptors) &&
                  bus_.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
  }
  ~TrayWatcher() { QDBusConnection::disconnectFromBus(bus_.name()); }
  bool registered() const { return registered_; }
  TrayWatcherAdaptor& state() { return *adaptor_; }
  QString item() const { return adaptor_->registered.value(0); }

 private:
  QDBusConnection bus_;
  std::unique_ptr<QObject> object_;
  TrayWatcherAdaptor* adaptor_;
  bool registered_ = false;
};

}  // namespace tolvan::testing
