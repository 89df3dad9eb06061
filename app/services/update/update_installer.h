#pragma once

// How a staged installer is started: the launch record of the silent setup
// and the service's "launchInstaller", which checks the file's size and
// digest on what it executes and starts it detached with the switches as its
// argument vector. The exit-code table maps a launch's answer to the reason
// of the failure.

#include <QString>
#include <QStringList>
#include <map>
#include <string>
#include <memory>

#include "platform/async/task.h"

namespace tolvan::channels {
class BinaryMessenger;
}

namespace tolvan::services {

// The setup's switches, in order: no wizard, no message boxes, no reboot, no
// "go on?" prompt, a log in the temporary folder.
inline const QStringList kSilentSwitches = {QStringLiteral("/VERYSILENT"), QStringLiteral("/SUPPRESSMSGBOXES"),
                                            QStringLiteral("/NORESTART"), QStringLiteral("/SP-"),
                                            QStringLiteral("/LOG")};
inline constexpr const char* kSetupVariable = "TOLVAN_UPDATE_SETUP";

struct LaunchRecord {
  QString executable;
  QStringList arguments;
  std::map<QString, QString> environment;
};

// The record kept from the original platform: the path travels only in the
// environment, never in the command text. On this system the variable sends
// every launch through the service.
LaunchRecord windowsLaunch(const QString& path);

// The failure reason of a launch's exit code; empty for 0.
QString launchFailureReason(int code);

// What proves the staged file: the signed entry's digest and size, and the
// signed manifest with its signature, which a privileged service checks
// itself before it runs anything a user hands it.
struct ReleaseProof {
  QString sha256;
  qint64 bytes = 0;
  std::string manifest;
  std::string signature;
};

class UpdateProcessRunner {
 public:
  virtual ~UpdateProcessRunner() = default;
  // The launch's exit code. The service refuses a file that is not exactly the
  // one `proof` names. An error of the channel call itself throws.
  virtual async::Task<int> run(LaunchRecord record, ReleaseProof proof) = 0;
};

class IoUpdateProcessRunner : public UpdateProcessRunner {
 public:
  // The service's messenger; set at start-up.
  static inline std::function<channels::BinaryMessenger*()> messenger;
  async::Task<int> run(LaunchRecord record, ReleaseProof proof) override;
};

}  // namespace tolvan::services
