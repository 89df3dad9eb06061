#pragma once

// Loads an Xray document into Debian's v2ray, which reads the subset of the
// Xray format the shared transports use, and says whether it took it.
// Xray-only keys (xhttp transports, reality) are outside that subset: the
// tests that use them compare text only.

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <functional>
#include <optional>
#include <string>

namespace tolvan::vpn::testing {

struct EngineVerdict {
  bool accepted = false;
  std::string output;
};

// Version 4 takes flags and reads a configuration from standard input when
// given none; version 5 has subcommands. Closed input ends either at once.
inline bool isV2ray5(const QString& program) {
  static const bool v5 = [&] {
    QProcess version;
    version.start(program, {"version"});
    version.closeWriteChannel();
    version.waitForFinished(10'000);
    return version.readAll().contains("V2Ray 5.");
  }();
  return v5;
}

// None when no v2ray is installed.
inline std::optional<EngineVerdict> loadIntoV2ray(const std::string& document) {
  const QString program = QStandardPaths::findExecutable("v2ray");
  if (program.isEmpty()) return std::nullopt;
  QTemporaryDir dir;
  const QString path = dir.filePath("config.json");
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return EngineVerdict{false, "cannot write config"};
  file.write(QByteArray::fromStdString(document));
  file.close();

  const bool v5 = isV2ray5(program);
  QProcess check;
  check.setProcessChannelMode(QProcess::MergedChannels);
  check.start(program,
              v5 ? QStringList{"test", "-c", path} : QStringList{"-test", "-config", path});
  check.closeWriteChannel();
  if (!check.waitForFinished(20'000)) return EngineVerdict{false, "v2ray did not finish"};
  const QByteArray output = check.readAll();
  return EngineVerdict{check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0 &&
                           output.contains("Configuration OK"),
                       output.toStdString()};
}

// Starts v2ray on `document` and calls `whileRunning` once it says it has
// started, then stops it. False, with its output, when it never started.
inline bool whileV2rayRuns(const std::string& document, const std::function<void()>& whileRunning,
                           std::string* output = nullptr) {
  const QString program = QStandardPaths::findExecutable("v2ray");
  if (program.isEmpty()) return false;
  QTemporaryDir dir;
  const QString path = dir.filePath("config.json");
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(QByteArray::fromStdString(document));
  file.close();
  QProcess engine;
  engine.setProcessChannelMode(QProcess::MergedChannels);
  engine.start(program,
               isV2ray5(program) ? QStringList{"run", "-c", path} : QStringList{"-config", path});
  QByteArray said;
  QDeadlineTimer deadline(30'000);
  while (!said.contains(" started") && engine.state() != QProcess::NotRunning &&
         !deadline.hasExpired()) {
    engine.waitForReadyRead(1000);
    said += engine.readAll();
  }
  const bool started = said.contains(" started") && engine.state() == QProcess::Running;
  if (started) whileRunning();
  engine.kill();
  engine.waitForFinished(10'000);
  if (output != nullptr) *output = (said + engine.readAll()).toStdString();
  return started;
}

}  // namespace tolvan::vpn::testing
