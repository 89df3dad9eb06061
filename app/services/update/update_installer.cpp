/*
 * Builds the launch record for the silent setup, carries a launch out and turns its exit code into
 * a failure reason. The runner has two routes, chosen by whether the record's environment holds a
 * path under kSetupVariable. With one, the path, the switches and the release proof travel over
 * the method channel to the service; without one, the record's executable runs as a child process.
 * Both routes end in an integer that launchFailureReason can map.
 */
#include "app/services/update/update_installer.h"

#include <QProcess>
#include <QProcessEnvironment>

#include "platform/async/channel_call.h"
#include "platform/async/completer.h"
#include "platform/channels/method_channel.h"
#include "platform/channels/service_calls.h"
#include "platform/sys/private_file.h"

namespace tolvan::services {

namespace engine_calls = channels::engine_calls;

// The path stays out of the command text, so quotes or spaces in it cannot change what the shell
// parses. Only the constant switches are spliced in, joined by spaces. A failed Start-Process
// exits with 1223, which launchFailureReason reports as "uac_declined".
LaunchRecord windowsLaunch(const QString& path) {
  const QString command = QStringLiteral(
                              "try { Start-Process -FilePath $env:TOLVAN_UPDATE_SETUP -ArgumentList '%1' -Verb RunAs "
                              "-ErrorAction Stop; exit 0 } catch { exit 1223 }")
                              .arg(kSilentSwitches.join(QLatin1Char(' ')));
  return LaunchRecord{QStringLiteral("powershell.exe"),
                      {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                       QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"), QStringLiteral("-Command"),
                       command},
                      {{QString::fromLatin1(kSetupVariable), path}}};
}

QString launchFailureReason(int code) {
  switch (code) {
    case 0:
      return {};
    case 2:
    case 3:
      return QStringLiteral("setup_missing");
    case 5:
      return QStringLiteral("setup_access_denied");
    case 225:
    case 226:
      return QStringLiteral("security_blocked");
    case 1223:
      return QStringLiteral("uac_declined");
    // Codes without a case of their own land here, among them the 31 that the runner returns when
    // it has no usable exit code.
    default:
      return QStringLiteral("setup_start");
  }
}

async::Task<int> IoUpdateProcessRunner::run(LaunchRecord record, ReleaseProof proof) {
  // On the service route the record's executable and arguments are not used: just the path is
  // taken from it, and the switches come from kSilentSwitches.
  const auto setup = record.environment.find(QString::fromLatin1(kSetupVariable));
  if (setup != record.environment.end() && !setup->second.isEmpty()) {
    channels::BinaryMessenger* target = messenger ? messenger() : nullptr;
    if (target == nullptr)
      throw std::runtime_error("no channel to the service to start the installer");
    const channels::MethodChannel channel(*target, engine_calls::kChannel);
    channels::EncodableMap args{
        {channels::EncodableValue(engine_calls::arg::kPath),
         channels::EncodableValue(setup->second.toStdString())},
        {channels::EncodableValue(engine_calls::arg::kArgs),
         channels::EncodableValue(kSilentSwitches.join(QLatin1Char(' ')).toStdString())},
        {channels::EncodableValue(engine_calls::arg::kSha256),
         channels::EncodableValue(proof.sha256.toStdString())},
        {channels::EncodableValue(engine_calls::arg::kBytes),
         channels::EncodableValue(static_cast<int64_t>(proof.bytes))},
        {channels::EncodableValue(engine_calls::arg::kManifest),
         channels::EncodableValue(std::move(proof.manifest))},
        {channels::EncodableValue(engine_calls::arg::kSignature),
         channels::EncodableValue(std::move(proof.signature))},
    };
    const channels::EncodableValue reply = co_await async::invokeMethod(
        channel, engine_calls::kLaunchInstaller, channels::EncodableValue(std::move(args)));
    // The reply may hold the integer in either width, so both are tried. A reply of another type,
    // such as null, becomes 31.
    if (const auto* code = std::get_if<int32_t>(&reply)) co_return *code;
    if (const auto* code = std::get_if<int64_t>(&reply)) co_return static_cast<int>(*code);
    co_return 31;
  }
  // A record without the variable runs as a child process.
  auto done = async::Completer<int>::create();
  auto* process = new QProcess();
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const auto& [name, value] : record.environment) environment.insert(name, value);
  process->setProcessEnvironment(environment);
  process->setChildProcessModifier(sys::giveChildTheUserUmask);
  // Connected before start, so an early failure is not missed. A crash has no meaningful exit code
  // and yields 31.
  QObject::connect(process, &QProcess::finished, process, [process, done](int code, QProcess::ExitStatus status) {
    done->complete(status == QProcess::NormalExit ? code : 31);
    process->deleteLater();
  });
  QObject::connect(process, &QProcess::errorOccurred, process, [process, done](QProcess::ProcessError error) {
    // Other errors are passed over because a crash also emits finished, which would complete the
    // same completer twice. A process that failed to start never emits finished, so this handler
    // must complete and delete it; code 2 then reads as "setup_missing".
    if (error != QProcess::FailedToStart) return;
    done->complete(2);
    process->deleteLater();
  });
  process->start(record.executable, record.arguments);
  co_return co_await *done;
}

}  // namespace tolvan::services
