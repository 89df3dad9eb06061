#pragma once

// A session bus of the test's own, without service activation: only what the
// test starts answers on it. Sets DBUS_SESSION_BUS_ADDRESS for this process,
// which must happen before the first D-Bus use.

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <optional>
#include <sys/types.h>

namespace tolvan::testing {

class PrivateBus {
 public:
  // Empty address when dbus-daemon is missing or does not start. `alsoFor`
  // is another user whose programs may use the bus besides this one's.
  explicit PrivateBus(std::optional<uid_t> alsoFor = std::nullopt) {
    const QByteArray other =
        alsoFor ? "    <allow user=\"" + QByteArray::number(*alsoFor) + "\"/>\n" : QByteArray();
    if (alsoFor) QFile::setPermissions(dir_.path(), QFile::permissions(dir_.path()) |
                                                        QFile::ExeGroup | QFile::ExeOther);
    const QString config = dir_.path() + "/bus.conf";
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly)) return;
    f.write(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + dir_.path().toUtf8() + R"(</listen>
  <policy context="default">
)" + other + R"(    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    f.close();
    daemon_.start("dbus-daemon", {"--config-file=" + config, "--nofork", "--print-address=1", "--nopidfile"});
    if (!daemon_.waitForStarted(2000) || !daemon_.waitForReadyRead(3000)) return;
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
  }
  ~PrivateBus() {
    daemon_.terminate();
    if (!daemon_.waitForFinished(2000)) daemon_.kill();
    daemon_.waitForFinished(1000);
  }
  const QString& address() const { return address_; }

 private:
  QTemporaryDir dir_;
  QProcess daemon_;
  QString address_;
};

}  // namespace tolvan::testing
