// The trial outbox's log with 500 events already queued (each log stores the
// whole snapshot through the atomic preferences file) against one atomic
// preferences write of that same snapshot. The write chain may coalesce
// snapshots queued while a write runs, so the ratio stays near one write per
// burst of logs rather than one per event.

#include <QCoreApplication>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>

#include "app/features/nopay/events/nopay_events.h"
#include "app/services/atomic_prefs_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"

using namespace tolvan;
using namespace tolvan::nopay;

namespace {

double secondsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

async::Task<NopayEventsResult> down(QString, Json) {
  throw NopayError(NopayErrorCode::network);
  co_return NopayEventsResult{};
}

async::Task<QString> device() {
  co_return QStringLiteral("dev-1");
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir folder;
  app::AtomicPrefsOptions options;
  options.directoryProvider = [path = folder.path()] { return std::optional<QString>(path); };
  app::AtomicPrefsStore::install(options);
  NopayClock clock;
  RealNopayScheduler scheduler;
  NopayEvents events(clock, scheduler, down, device);
  async::waitFor(events.load());
  for (int i = 0; i < 500; ++i)
    events.log(QStringLiteral("nopay_probe_result"), Json{{"candidate", "fra-1"}, {"i", i}});
  async::waitFor(events.writeChain());

  constexpr int kLogs = 200;
  const auto logStart = std::chrono::steady_clock::now();
  for (int i = 0; i < kLogs; ++i) {
    events.log(QStringLiteral("nopay_probe_result"), Json{{"candidate", "fra-1"}, {"i", i}});
    async::waitFor(events.writeChain());
  }
  const double perLog = secondsSince(logStart) / kLogs;

  auto* prefs = async::waitFor(app::SharedPreferences::getInstance());
  const QString snapshot = prefs->getString(NopayEvents::kPrefsKey).value_or(QString());
  const auto writeStart = std::chrono::steady_clock::now();
  for (int i = 0; i < kLogs; ++i)
    async::waitFor(prefs->setString("nopay_bench_copy", snapshot + QString::number(i % 2)));
  const double perWrite = secondsSince(writeStart) / kLogs;

  std::printf(
      "outbox log with 500 queued: %.3f ms; one atomic write of the snapshot (%lld bytes): "
      "%.3f ms; ratio %.2f\n",
      perLog * 1000, static_cast<long long>(snapshot.toUtf8().size()), perWrite * 1000,
      perLog / perWrite);
  return 0;
}
