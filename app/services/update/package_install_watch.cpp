/*
 * Turns what the update service and this window's own program channel answer into the next step of
 * a package install. report() folds the status call into a PackageInstallReport or nothing,
 * programReplaced() gives a second sign, and nextPackageWatchStep() weighs the two without any
 * I/O. Each call looks the messenger up afresh, and only report() keeps a failed call from its
 * caller.
 */
#include "app/services/update/package_install_watch.h"

#include <QDebug>
#include <chrono>

#include "app/services/update/update_installer.h"
#include "platform/async/channel_call.h"
#include "platform/async/timeout.h"
#include "platform/channels/method_channel.h"
#include "platform/channels/service_calls.h"

namespace tolvan::services {

namespace {

// A service that has taken the call but hangs counts as not answering.
constexpr std::chrono::seconds kAskLimit{10};

// An unset provider and one that gives null end in the same exception.
channels::BinaryMessenger& messengerOrThrow() {
  channels::BinaryMessenger* target = IoUpdateProcessRunner::messenger ? IoUpdateProcessRunner::messenger() : nullptr;
  if (target == nullptr) throw std::runtime_error("no channel to the service");
  return *target;
}

}  // namespace

PackageWatchStep nextPackageWatchStep(const std::optional<PackageInstallReport>& report, bool programReplaced) {
  // Without a report the step is wait even when programReplaced is true, so the relaunch holds off
  // until the service answers.
  if (!report) return PackageWatchStep::wait;
  switch (report->state) {
    case PackageInstallReport::State::failed:
      return PackageWatchStep::failed;
    case PackageInstallReport::State::installed:
      return PackageWatchStep::relaunch;
    case PackageInstallReport::State::running:
      return PackageWatchStep::wait;
    case PackageInstallReport::State::unknown:
      break;
  }
  // Only an unknown outcome gets here, and the program file decides: true gives relaunch, false
  // gives wait.
  return programReplaced ? PackageWatchStep::relaunch : PackageWatchStep::wait;
}

async::Task<std::optional<PackageInstallReport>> IoPackageInstallSystem::report() {
  channels::EncodableValue reply;
  try {
    const channels::MethodChannel channel(messengerOrThrow(), channels::engine_calls::kChannel);
    reply = co_await async::timeout(
        async::invokeMethod(channel, channels::engine_calls::kInstallerStatus), kAskLimit);
  } catch (const channels::MissingPluginException&) {
    // Counts as an answer with state unknown, so the program file can still decide; nullopt would
    // make the watch wait.
    co_return PackageInstallReport{};
  } catch (const std::exception& e) {
    // A time-out and a missing messenger both land here and read as no report.
    qDebug("[AppUpdater] install: no answer from the service yet: %s", e.what());
    co_return std::nullopt;
  }
  const auto* map = std::get_if<channels::EncodableMap>(&reply);
  if (map == nullptr) co_return PackageInstallReport{};
  const auto text = [&](const char* key) {
    // A missing key and a value that is not a string both give a null QString.
    const auto it = map->find(channels::EncodableValue(key));
    const auto* value = it == map->end() ? nullptr : std::get_if<std::string>(&it->second);
    return value ? QString::fromStdString(*value) : QString();
  };
  const QString state = text(channels::engine_calls::reply::kState);
  namespace install_state = channels::engine_calls::install_state;
  PackageInstallReport report;
  report.words = text(channels::engine_calls::reply::kWords);
  // A state word that matches none of the three leaves the report at unknown.
  if (state == QLatin1String(install_state::kRunning))
    report.state = PackageInstallReport::State::running;
  if (state == QLatin1String(install_state::kInstalled))
    report.state = PackageInstallReport::State::installed;
  if (state == QLatin1String(install_state::kFailed))
    report.state = PackageInstallReport::State::failed;
  co_return report;
}

async::Task<bool> IoPackageInstallSystem::programReplaced() {
  const channels::MethodChannel channel(messengerOrThrow(), kProgramChannel);
  const channels::EncodableValue reply = co_await async::invokeMethod(channel, "replaced");
  const bool* replaced = std::get_if<bool>(&reply);
  // A reply that is not a bool counts as not replaced.
  co_return replaced != nullptr && *replaced;
}

async::Task<> IoPackageInstallSystem::relaunch() {
  const channels::MethodChannel channel(messengerOrThrow(), kProgramChannel);
  co_await async::invokeMethod(channel, "relaunch");
}

}  // namespace tolvan::services
