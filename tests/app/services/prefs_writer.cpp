// Writes an ever-growing counter through the store and prints each value
// once its save is acknowledged; the crash test kills it at random moments.

#include <QCoreApplication>
#include <cstdio>

#include "app/services/atomic_prefs_store.h"
#include "app/services/shared_preferences.h"

using namespace tolvan;

async::Task<> run(QString folder) {
  app::AtomicPrefsOptions options;
  options.directoryProvider = [folder] { return std::optional<QString>(folder); };
  app::AtomicPrefsStore::install(options);
  app::SharedPreferences* prefs = co_await app::SharedPreferences::getInstance();
  qint64 n = prefs->getInt("n").value_or(0);
  for (;;) {
    ++n;
    if (const auto awaited = co_await prefs->setInt("n", n); awaited) {
      std::printf("%lld\n", static_cast<long long>(n));
      std::fflush(stdout);
    }
  }
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) return 2;
  async::detach(run(QString::fromLocal8Bit(argv[1])));
  return app.exec();
}
