// A writer process killed with SIGKILL mid-write, over and over: the file
// must stay readable and keep every acknowledged value.

#include <gtest/gtest.h>

#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "app/services/atomic_prefs_store.h"
#include "platform/async/wait.h"

namespace tolvan::app {
namespace {

TEST(PrefsCrash, KilledWriterNeverLosesAnAcknowledgedWrite) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  long long acknowledged = 0;
  for (int round = 0; round < 12; ++round) {
    QProcess writer;
    writer.start(PREFS_WRITER, {dir.path()});
    ASSERT_TRUE(writer.waitForStarted());
    const int target = 1 + static_cast<int>(QRandomGenerator::global()->bounded(40));
    int seen = 0;
    QByteArray pending;
    // Each value follows a synced write, which a busy disk may hold up for
    // seconds: only a writer that hangs or died reaches this deadline.
    while (seen < target && writer.waitForReadyRead(30'000)) {
      pending += writer.readAllStandardOutput();
      while (pending.contains('\n')) {
        const qsizetype end = pending.indexOf('\n');
        const long long value = pending.left(end).toLongLong();
        pending.remove(0, end + 1);
        EXPECT_GT(value, acknowledged) << "a later run restarted below an acknowledged value";
        acknowledged = value;
        ++seen;
      }
    }
    ASSERT_EQ(seen >= target, true) << writer.readAllStandardError().toStdString();
    writer.kill();
    writer.waitForFinished();

    AtomicPrefsOptions options;
    options.directoryProvider = [p = dir.path()] { return std::optional<QString>(p); };
    AtomicPrefsStore store(options);
    const PrefsMap map = async::waitFor(store.getAll());
    ASSERT_TRUE(map.contains("qt.n")) << map.dump();
    EXPECT_GE(map.find("qt.n")->get<long long>(), acknowledged);
    EXPECT_EQ(AtomicPrefsStore::loadNote(), std::nullopt);
  }
}

}  // namespace
}  // namespace tolvan::app
