#pragma once

// A stand-in for systemd-logind (fake_logind) on a private bus of the test's
// own, scripted one command at a time: see fake_logind.cpp for the commands.

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <string>

#include "tests/support/wait_until.h"

namespace tolvan::test {

class PrivateLogind {
 public:
  ~PrivateLogind() {
    for (QProcess* p : {&logind_, &bus_}) {
      p->kill();
      p->waitForFinished(kEventDeadlineMs);
    }
  }

  // The bus and the stand-in on it, ready; false with the reason in `why`.
  bool start(std::string& why) {
    if (!dir_.isValid()) return why = "no folder", false;
    bus_.setProcessChannelMode(QProcess::SeparateChannels);
    bus_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1",
                               "--address=unix:path=" + dir_.filePath("bus")});
    if (!readLine(bus_, address_)) return why = "no bus", false;
    address_ = address_.trimmed();
    // The stand-in serves on "the system bus", which is this one.
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", QString::fromUtf8(address_));
    logind_.setProcessEnvironment(env);
    logind_.start(FAKE_LOGIND, {});
    QByteArray ready;
    if (!readLine(logind_, ready) || ready.trimmed() != "ready")
      return why = "the stand-in said " + ready.toStdString(), false;
    return true;
  }
  // The bus's address, for DBUS_SYSTEM_BUS_ADDRESS.
  const QByteArray& address() const { return address_; }
  // One command, done once the stand-in says so.
  bool tell(const std::string& command) {
    logind_.write(QByteArray::fromStdString(command + "\n"));
    QByteArray said;
    return readLine(logind_, said) && said.trimmed() == "ok";
  }
  // Gone from the bus.
  void stop() {
    logind_.kill();
    logind_.waitForFinished(kEventDeadlineMs);
  }

 private:
  static bool readLine(QProcess& process, QByteArray& line) {
    QElapsedTimer waited;
    waited.start();
    while (!process.canReadLine() && waited.elapsed() < kEventDeadlineMs &&
           process.state() != QProcess::NotRunning)
      process.waitForReadyRead(50);
    if (!process.canReadLine()) return false;
    line = process.readLine();
    return true;
  }

  QTemporaryDir dir_;
  QProcess bus_, logind_;
  QByteArray address_;
};

}  // namespace tolvan::test
