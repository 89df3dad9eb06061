// The preferences store against a real folder.

#include "app/services/atomic_prefs_store.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <qcoro/qcorotimer.h>

#include "app/services/prefs_repair.h"
#include "app/services/shared_preferences.h"
#include "app/utils/app_errors.h"
#include "platform/async/completer.h"
#include "platform/async/timeout.h"
#include "platform/async/wait.h"
#include "tests/app/services/prefs_test_support.h"

namespace tolvan::app {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using async::waitFor;
using Json = nlohmann::ordered_json;

class AtomicPrefsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  void TearDown() override {
    SharedPreferences::resetInstance();
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
  }

  QString folder() const { return dir_.path(); }
  QString file(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }
  QString mainFile() const { return file(AtomicPrefsStore::kFileName); }
  Json mainJson() const { return Json::parse(readBytes(mainFile()).toStdString()); }

  AtomicPrefsOptions options() const {
    AtomicPrefsOptions o;
    o.directoryProvider = [f = folder()] { return std::optional<QString>(f); };
    o.delay = [](std::chrono::milliseconds) -> async::Task<> { co_return; };
    return o;
  }

  QTemporaryDir dir_;
};

TEST_F(AtomicPrefsStoreTest, BackToBackSetsShareOneWrite) {
  AtomicPrefsStore store(options());
  auto first = store.setValue("String", "qt.a", "one");
  auto second = store.setValue("Int", "qt.b", 2);
  EXPECT_TRUE(waitFor(std::move(first)));
  EXPECT_TRUE(waitFor(std::move(second)));
  EXPECT_EQ(mainJson().dump(), R"({"qt.a":"one","qt.b":2})");
  // One main write and the run's first backup.
  EXPECT_EQ(store.tempSequence(), 2u);
  EXPECT_EQ(readBytes(file(AtomicPrefsStore::kBackupName)), readBytes(mainFile()));
}

TEST_F(AtomicPrefsStoreTest, SetDuringAWriteQueuesOneFurtherWriteOfTheNewerMap) {
  // The first attempt fails on a directory in the main file's place; while
  // the write waits for its second attempt, two more values arrive.
  AtomicPrefsOptions o = options();
  AtomicPrefsStore* self = nullptr;
  std::vector<async::Task<bool>> later;
  o.delay = [&](std::chrono::milliseconds wait) -> async::Task<> {
    EXPECT_EQ(wait, 150ms);
    later.push_back(self->setValue("Int", "qt.b", 2));
    later.push_back(self->setValue("Int", "qt.c", 3));
    QDir(mainFile()).removeRecursively();
    co_return;
  };
  AtomicPrefsStore store(o);
  self = &store;
  waitFor(store.getAll());
  ASSERT_TRUE(QDir().mkpath(mainFile() + "/blocker"));
  EXPECT_TRUE(waitFor(store.setValue("Int", "qt.a", 1)));
  ASSERT_EQ(later.size(), 2u);
  for (auto& t : later) EXPECT_TRUE(waitFor(std::move(t)));
  EXPECT_EQ(mainJson().dump(), R"({"qt.a":1,"qt.b":2,"qt.c":3})");
  // Failed attempt, second attempt, backup, then the one queued write.
  EXPECT_EQ(store.tempSequence(), 4u);
  EXPECT_FALSE(store.isDirty());
  EXPECT_TRUE(filesStartingWith(folder(), "shared_preferences.json.").filter(".tmp").isEmpty());
}

// A store closed (or replaced by another) while a write waits writes what
// was set, once, and answers every caller; nothing of it runs afterwards.
TEST_F(AtomicPrefsStoreTest, AStoreClosedWithAWriteQueuedWritesItAndAnswersItsCallers) {
  auto store = std::make_unique<AtomicPrefsStore>(options());
  waitFor(store->getAll());
  auto set = store->setValue("Int", "qt.a", 1);
  store.reset();
  EXPECT_TRUE(waitFor(async::timeout(std::move(set), 10s)));
  EXPECT_EQ(mainJson().dump(), R"({"qt.a":1})");
}

TEST_F(AtomicPrefsStoreTest, AStoreClosedBetweenAttemptsWritesOnceAndTheRetryStops) {
  AtomicPrefsOptions o = options();
  auto held = async::Completer<>::create();
  int delays = 0;
  o.delay = [&](std::chrono::milliseconds) -> async::Task<> {
    ++delays;
    co_await *held;
  };
  auto store = std::make_unique<AtomicPrefsStore>(o);
  waitFor(store->getAll());
  ASSERT_TRUE(QDir().mkpath(mainFile() + "/blocker"));
  auto set = store->setValue("Int", "qt.a", 1);
  while (delays == 0) waitFor([]() -> async::Task<> { co_await QCoro::sleepFor(1ms); }());
  QDir(mainFile()).removeRecursively();
  store.reset();
  EXPECT_EQ(mainJson().dump(), R"({"qt.a":1})") << "written by the closing store";
  held->complete();
  EXPECT_TRUE(waitFor(async::timeout(std::move(set), 10s)));
  EXPECT_EQ(delays, 1);
}

// {"qt.x":[[[…]]]} with the list nested `depth` deep.
QByteArray deeplyNested(int depth) {
  return "{\"qt.x\":" + QByteArray(depth, '[') + QByteArray(depth, ']') + "}";
}

struct LoadCase {
  const char* name;
  std::optional<QByteArray> main;
  std::optional<QByteArray> bak;
  std::optional<QByteArray> prev;
  const char* expected;  // the loaded map, or nullptr when the load fails
  int quarantined;
  const char* note;  // the load note, or nullptr
};

class PrefsLoadTest : public AtomicPrefsStoreTest,
                      public ::testing::WithParamInterface<LoadCase> {};

TEST_P(PrefsLoadTest, Loads) {
  const LoadCase& c = GetParam();
  if (c.main) writeBytes(mainFile(), *c.main);
  if (c.bak) writeBytes(file(AtomicPrefsStore::kBackupName), *c.bak);
  if (c.prev) writeBytes(file(AtomicPrefsStore::kPreviousBackupName), *c.prev);
  AtomicPrefsStore store(options());
  if (c.expected == nullptr) {
    EXPECT_THROW(waitFor(store.getAll()), FormatException);
  } else {
    EXPECT_EQ(waitFor(store.getAll()).dump(), c.expected);
  }
  const QStringList corrupt = filesStartingWith(folder(), AtomicPrefsStore::kCorruptPrefix);
  EXPECT_EQ(corrupt.size(), c.quarantined);
  if (c.quarantined > 0) {
    EXPECT_TRUE(QRegularExpression("^shared_preferences\\.json\\.corrupt-\\d{14}$")
                    .match(corrupt.first())
                    .hasMatch())
        << corrupt.first().toStdString();
    EXPECT_EQ(readBytes(dir_.filePath(corrupt.first())), *c.main);
  }
  const auto note = AtomicPrefsStore::loadNote();
  EXPECT_EQ(note.has_value(), c.note != nullptr);
  if (note && c.note) {
    EXPECT_EQ(note->toStdString(), c.note);
  }
  if (c.note != nullptr) {
    // The restored backup's exact text is the main file again.
    const QByteArray restored = c.bak && c.bak->size() > 2 ? *c.bak : *c.prev;
    EXPECT_EQ(readBytes(mainFile()), restored);
  } else if (c.main) {
    EXPECT_EQ(readBytes(mainFile()), *c.main);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrefsLoadTest,
    ::testing::Values(
        LoadCase{"Valid",
                 R"({"qt.a":1,"qt.n":null,"qt.s":"x"})",
                 {},
                 {},
                 R"({"qt.a":1,"qt.s":"x"})",
                 0,
                 nullptr},
        LoadCase{"Lists",
                 R"({"qt.l":["a","b"],"qt.e":[]})",
                 {},
                 {},
                 R"({"qt.l":["a","b"],"qt.e":[]})",
                 0,
                 nullptr},
        LoadCase{"ArrayNoBackup", "[]", {}, {}, "{}", 0, nullptr},
        LoadCase{"DeepArrayNoBackup", "[" + deeplyNested(50'000) + "]", {}, {}, "{}", 0, nullptr},
        LoadCase{
            "NestedObjectNoBackup", R"({"qt.a":1,"qt.o":{"b":2}})", {}, {}, nullptr, 0, nullptr},
        LoadCase{"DeeplyNestedWithBackup",
                 deeplyNested(50'000),
                 R"({"qt.a":1})",
                 {},
                 R"({"qt.a":1})",
                 1,
                 "prefs_restored_from_backup: FormatException"},
        LoadCase{"EmptyNoBackup", "", {}, {}, "{}", 0, nullptr},
        LoadCase{"InvalidJsonNoBackup", "{bad", {}, {}, nullptr, 0, nullptr},
        LoadCase{"InvalidJsonWithBackup",
                 "{bad",
                 R"({"qt.a":1})",
                 {},
                 R"({"qt.a":1})",
                 1,
                 "prefs_restored_from_backup: FormatException"},
        LoadCase{"InvalidUtf8WithBackup",
                 "{\"qt.a\":\"\xff\"}",
                 R"({"qt.a":1})",
                 {},
                 R"({"qt.a":1})",
                 1,
                 "prefs_restored_from_backup: FormatException"},
        LoadCase{"EmptyBackupFallsToPrevious", "{bad", "{}", R"({"qt.b":2})", R"({"qt.b":2})", 1,
                 "prefs_restored_from_backup: FormatException"},
        LoadCase{"MissingMainWithBackup",
                 {},
                 R"({"qt.a":1})",
                 {},
                 R"({"qt.a":1})",
                 0,
                 "prefs_restored_from_backup: missing_file"},
        LoadCase{"MissingEverything", {}, {}, {}, "{}", 0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AtomicPrefsStoreTest, RepairQuarantinesAnUnreadableFileWithoutBackup) {
  writeBytes(mainFile(), "{\"qt.locale\":");
  AtomicPrefsStore::install(options());
  EXPECT_EQ(waitFor(PrefsRepair::ensureReadable()), QString("prefs_reset: FormatException"));
  EXPECT_EQ(PrefsRepair::bootNote(), QString("prefs_reset: FormatException"));
  EXPECT_EQ(filesStartingWith(folder(), AtomicPrefsStore::kCorruptPrefix).size(), 1);
  SharedPreferences* prefs = waitFor(SharedPreferences::getInstance());
  EXPECT_TRUE(prefs->getKeys().isEmpty());
  EXPECT_TRUE(waitFor(prefs->setString("locale", "de")));
  EXPECT_EQ(mainJson().dump(), R"({"qt.locale":"de"})");
}

TEST_F(AtomicPrefsStoreTest, RepairQuarantinesADeeplyNestedFile) {
  // 100 KB of nesting once overflowed the stack on the first copy of the map.
  writeBytes(mainFile(), deeplyNested(50'000));
  AtomicPrefsStore::install(options());
  EXPECT_EQ(waitFor(PrefsRepair::ensureReadable()), QString("prefs_reset: FormatException"));
  EXPECT_EQ(filesStartingWith(folder(), AtomicPrefsStore::kCorruptPrefix).size(), 1);
  EXPECT_FALSE(QFile::exists(mainFile()));
  SharedPreferences* prefs = waitFor(SharedPreferences::getInstance());
  EXPECT_TRUE(prefs->getKeys().isEmpty());
}

TEST_F(AtomicPrefsStoreTest, RepairReportsTheBackupRestore) {
  writeBytes(mainFile(), "not json");
  writeBytes(file(AtomicPrefsStore::kBackupName), R"({"qt.locale":"fr"})");
  AtomicPrefsStore::install(options());
  EXPECT_EQ(waitFor(PrefsRepair::ensureReadable()),
            QString("prefs_restored_from_backup: FormatException"));
  EXPECT_EQ(waitFor(SharedPreferences::getInstance())->getString("locale"), QString("fr"));
}

TEST_F(AtomicPrefsStoreTest, AForgottenInstanceStaysReadableAndItsWritesReachNoStore) {
  // A run that took the instance before a wait, while the store was replaced.
  writeBytes(mainFile(), R"({"qt.locale":"fr"})");
  AtomicPrefsStore::install(options());
  SharedPreferences* old = waitFor(SharedPreferences::getInstance());
  SharedPreferences::resetInstance();
  PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
  EXPECT_FALSE(waitFor(old->setString("locale", "de")));
  EXPECT_FALSE(waitFor(old->remove("locale")));
  EXPECT_FALSE(waitFor(old->setBool("late", true)));
  EXPECT_EQ(old->getBool("late"), true);
  EXPECT_TRUE(waitFor(PreferencesStore::instance().getAll()).empty());
  EXPECT_EQ(mainJson().dump(), R"({"qt.locale":"fr"})");
  SharedPreferences* fresh = waitFor(SharedPreferences::getInstance());
  EXPECT_NE(fresh, old);
  EXPECT_TRUE(fresh->getKeys().isEmpty());
}

TEST_F(AtomicPrefsStoreTest, RepairOfAGoodFileLeavesNoNote) {
  writeBytes(mainFile(), R"({"qt.locale":"fr"})");
  AtomicPrefsStore::install(options());
  EXPECT_EQ(waitFor(PrefsRepair::ensureReadable()), std::nullopt);
  EXPECT_TRUE(filesStartingWith(folder(), AtomicPrefsStore::kCorruptPrefix).isEmpty());
}

TEST_F(AtomicPrefsStoreTest, FailedSavesKeepTheMapAndRetryWithGrowingDelays) {
  // A regular file where the folder should be: every write fails.
  const QString blocked = file("blocked");
  writeBytes(blocked, "x");
  AtomicPrefsOptions o = options();
  bool broken = true;
  o.directoryProvider = [&, good = folder()] {
    return std::optional<QString>(broken ? blocked + "/sub" : good);
  };
  std::vector<std::chrono::milliseconds> waits;
  o.delay = [&](std::chrono::milliseconds wait) -> async::Task<> {
    waits.push_back(wait);
    co_return;
  };
  AtomicPrefsStore store(o);
  EXPECT_FALSE(waitFor(store.setValue("Int", "qt.a", 1)));
  // Three attempts, the wait growing between them.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{150ms, 300ms}));
  EXPECT_TRUE(store.isDirty());
  std::vector<qint64> delays{store.pendingRetry()->count()};
  for (int i = 0; i < 6; ++i) {
    EXPECT_FALSE(waitFor(store.flush()));
    delays.push_back(store.pendingRetry()->count());
  }
  EXPECT_EQ(delays, (std::vector<qint64>{2000, 4000, 8000, 16000, 32000, 60000, 60000}));
  broken = false;
  EXPECT_TRUE(waitFor(store.flush()));
  EXPECT_FALSE(store.isDirty());
  EXPECT_FALSE(store.pendingRetry().has_value());
  EXPECT_EQ(store.failureCount(), 0);
  EXPECT_EQ(mainJson().dump(), R"({"qt.a":1})");
}

TEST_F(AtomicPrefsStoreTest, BackgroundRetryStoresTheMapOnceTheDiskRecovers) {
  const QString blocked = file("blocked");
  writeBytes(blocked, "x");
  AtomicPrefsOptions o = options();
  bool broken = true;
  o.retryBase = 20ms;
  o.directoryProvider = [&, good = folder()] {
    return std::optional<QString>(broken ? blocked + "/sub" : good);
  };
  AtomicPrefsStore store(o);
  EXPECT_FALSE(waitFor(store.setValue("Int", "qt.a", 1)));
  broken = false;
  QElapsedTimer clock;
  clock.start();
  while (store.isDirty() && clock.elapsed() < 5000)
    waitFor([]() -> async::Task<> { co_await QCoro::sleepFor(10ms); }());
  EXPECT_FALSE(store.isDirty());
  EXPECT_EQ(mainJson().dump(), R"({"qt.a":1})");
}

TEST_F(AtomicPrefsStoreTest, FirstBackupOfARunKeepsThePreviousRunsBackup) {
  writeBytes(mainFile(), R"({"qt.a":0})");
  writeBytes(file(AtomicPrefsStore::kBackupName), R"({"qt.a":-1})");
  AtomicPrefsStore store(options());
  EXPECT_TRUE(waitFor(store.setValue("Int", "qt.a", 1)));
  EXPECT_EQ(readBytes(file(AtomicPrefsStore::kPreviousBackupName)), R"({"qt.a":-1})");
  EXPECT_EQ(readBytes(file(AtomicPrefsStore::kBackupName)), R"({"qt.a":1})");
  // Within the backup interval both backups stay as they are.
  EXPECT_TRUE(waitFor(store.setValue("Int", "qt.a", 2)));
  EXPECT_EQ(mainJson().dump(), R"({"qt.a":2})");
  EXPECT_EQ(readBytes(file(AtomicPrefsStore::kPreviousBackupName)), R"({"qt.a":-1})");
  EXPECT_EQ(readBytes(file(AtomicPrefsStore::kBackupName)), R"({"qt.a":1})");
}

TEST_F(AtomicPrefsStoreTest, LaterBackupsOfARunLeaveThePreviousRunsBackup) {
  writeBytes(file(AtomicPrefsStore::kBackupName), R"({"qt.a":-1})");
  AtomicPrefsOptions o = options();
  o.backupInterval = 0ms;
  AtomicPrefsStore store(o);
  for (int value : {1, 2, 3}) EXPECT_TRUE(waitFor(store.setValue("Int", "qt.a", value)));
  EXPECT_EQ(readBytes(file(AtomicPrefsStore::kBackupName)), R"({"qt.a":3})");
  EXPECT_EQ(readBytes(file(AtomicPrefsStore::kPreviousBackupName)), R"({"qt.a":-1})");
}

TEST_F(AtomicPrefsStoreTest, PruneKeepsTheFiveNewestQuarantinedCopies) {
  for (int i = 1; i <= 7; ++i) {
    writeBytes(file(AtomicPrefsStore::kCorruptPrefix) + QString("2026010100000%1").arg(i), "x");
  }
  AtomicPrefsStore::pruneCorrupt(folder());
  QStringList left = filesStartingWith(folder(), AtomicPrefsStore::kCorruptPrefix);
  QStringList expected;
  for (int i = 3; i <= 7; ++i) {
    expected << QString(AtomicPrefsStore::kCorruptPrefix) + QString("2026010100000%1").arg(i);
  }
  EXPECT_EQ(left, expected);
}

TEST_F(AtomicPrefsStoreTest, LoadSweepsOnlyTemporariesPastTheirAge) {
  const QDateTime now = QDateTime::currentDateTimeUtc();
  const auto make = [&](const QString& name, int ageSeconds) {
    writeBytes(file(name.toLatin1().constData()), "{}");
    QFile f(file(name.toLatin1().constData()));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(now.addSecs(-ageSeconds), QFileDevice::FileModificationTime));
  };
  make("shared_preferences.json.1-2-0.tmp", 599);
  make("shared_preferences.json.1-2-1.tmp", 601);
  make("shared_preferences.json.bak.1-2-2.tmp", 601);
  make("other.json.1-2-3.tmp", 601);
  AtomicPrefsOptions o = options();
  o.clock = [now] { return now; };
  AtomicPrefsStore store(o);
  waitFor(store.getAll());
  const QStringList left = QDir(folder()).entryList({"*.tmp"}, QDir::Files, QDir::Name);
  EXPECT_EQ(left, (QStringList{"other.json.1-2-3.tmp", "shared_preferences.json.1-2-0.tmp"}));
}

TEST_F(AtomicPrefsStoreTest, SymbolicLinkTargetIsReadAndReplaced) {
  const QString target = file("real.json");
  writeBytes(target, R"({"qt.a":1})");
  ASSERT_TRUE(QFile::link(target, mainFile()));
  AtomicPrefsStore store(options());
  EXPECT_TRUE(waitFor(store.setValue("Int", "qt.b", 2)));
  EXPECT_TRUE(QFileInfo(mainFile()).isSymLink());
  EXPECT_EQ(readBytes(target), R"({"qt.a":1,"qt.b":2})");
}

TEST_F(AtomicPrefsStoreTest, FlushInstalledGivesUpAfterTwoSeconds) {
  // A write that never finishes: its retry wait does not answer.
  const QString blocked = file("blocked");
  writeBytes(blocked, "x");
  AtomicPrefsOptions o = options();
  auto never = async::Completer<>::create();
  o.directoryProvider = [blocked] { return std::optional<QString>(blocked + "/sub"); };
  o.delay = [never](std::chrono::milliseconds) -> async::Task<> { co_await *never; };
  AtomicPrefsStore::install(o);
  auto stuck = PreferencesStore::instance().setValue("Int", "qt.a", 1);
  QElapsedTimer clock;
  clock.start();
  waitFor(AtomicPrefsStore::flushInstalled());
  EXPECT_GE(clock.elapsed(), 1900);
  EXPECT_LT(clock.elapsed(), 4000);
  // Let the stuck write end before the store goes.
  never->complete();
  EXPECT_FALSE(waitFor(std::move(stuck)));
}

}  // namespace
}  // namespace tolvan::app
