// The trial's outbox in a process of its own over the real preferences file.
//   nopay_outbox_writer <folder> log <n>   logs n events while the server is
//     down, prints "stored <k>" once the k-th is on disk, then keeps logging
//     until it is killed
//   nopay_outbox_writer <folder> read      prints the outbox it reads back:
//     "queued <n> first <i> last <i>"

#include <QCoreApplication>
#include <cstdio>

#include "app/features/nopay/events/nopay_events.h"
#include "app/services/atomic_prefs_store.h"

using namespace tolvan;
using namespace tolvan::nopay;

async::Task<> run(QString folder, QString mode, int n) {
  app::AtomicPrefsOptions options;
  options.directoryProvider = [folder] { return std::optional<QString>(folder); };
  app::AtomicPrefsStore::install(options);
  static NopayClock clock;
  static RealNopayScheduler scheduler;
  auto down = [](QString, Json) -> async::Task<NopayEventsResult> {
    throw NopayError(NopayErrorCode::network);
    co_return NopayEventsResult{};
  };
  auto device = []() -> async::Task<QString> { co_return QStringLiteral("dev-1"); };
  static NopayEvents events(clock, scheduler, down, device);
  co_await events.load();
  if (mode == QLatin1String("read")) {
    const auto& q = events.queue();
    std::printf("queued %d first %d last %d\n", int(q.size()),
                q.empty() ? -1 : q.front().event["props"].value("i", -1),
                q.empty() ? -1 : q.back().event["props"].value("i", -1));
    std::fflush(stdout);
    // Queued: the load may have ended before the event loop ran.
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    co_return;
  }
  for (int i = 0;; ++i) {
    events.log(QStringLiteral("nopay_probe_result"), Json{{"i", i}});
    co_await events.writeChain();
    if (i + 1 == n) {
      std::printf("stored %d\n", n);
      std::fflush(stdout);
    }
  }
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 3) return 2;
  async::detach(run(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]),
                    argc > 3 ? std::atoi(argv[3]) : 0));
  return app.exec();
}
