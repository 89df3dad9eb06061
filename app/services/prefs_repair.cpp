/*
 * Tries to load the preferences and, when that fails with an error, moves the main file aside and
 * loads once more. ensureReadable() runs repair(), turns an exception from it into a note, and
 * stores the result in a process-wide slot that bootNote() reads. tryLoad() reports errors as
 * values, so repair() can decide by the outcome whether the file may be touched.
 */
#include "app/services/prefs_repair.h"

#include <QDir>
#include <QFileInfo>

#include "app/services/atomic_prefs_store.h"
#include "app/services/shared_preferences.h"
#include "app/utils/app_errors.h"
#include "platform/async/timeout.h"

namespace tolvan::app {

namespace {

constexpr std::chrono::milliseconds kLoadCap{3000};

std::optional<QString>& bootNoteSlot() {
  static std::optional<QString> note;
  return note;
}

// Loads the preferences: null on success or time-out (then `timedOut`), else the error.
async::Task<std::exception_ptr> tryLoad(bool& timedOut) {
  timedOut = false;
  try {
    co_await async::timeout(SharedPreferences::getInstance(), kLoadCap);
    co_return nullptr;
  } catch (const async::TimeoutError&) {
    // A null result therefore has two meanings; callers must look at `timedOut` first.
    timedOut = true;
    co_return nullptr;
  } catch (...) {
    co_return std::current_exception();
  }
}

std::optional<QString> mainFilePath() {
  auto* store = dynamic_cast<AtomicPrefsStore*>(&PreferencesStore::instance());
  const std::optional<QString> folder =
      store != nullptr ? store->directoryProvider()() : AtomicPrefsStore::defaultDirectory();
  if (!folder) return std::nullopt;
  return QDir(*folder).filePath(QString::fromLatin1(AtomicPrefsStore::kFileName));
}

QString name(const std::exception_ptr& error) {
  return QString::fromStdString(errorTypeName(error));
}

async::Task<std::optional<QString>> repair() {
  bool timedOut = false;
  std::exception_ptr first = co_await tryLoad(timedOut);
  // A load slower than 3000 ms proves nothing about the file, so it stays where it is.
  if (timedOut) co_return std::nullopt;
  if (!first) co_return AtomicPrefsStore::loadNote();

  const std::optional<QString> path = mainFilePath();
  if (!path || !QFileInfo::exists(*path)) {
    co_return QStringLiteral("prefs_unreadable_no_file: ") + name(first);
  }
  const QString quarantine = *path + QStringLiteral(".corrupt-") + AtomicPrefsStore::stamp();
  // When the rename fails, the exception becomes a "prefs_repair_failed: " note in
  // ensureReadable().
  if (!QDir().rename(*path, quarantine)) {
    throw FileSystemException("rename failed: " + path->toStdString());
  }
  AtomicPrefsStore::pruneCorrupt(QFileInfo(*path).absolutePath());

  std::exception_ptr second = co_await tryLoad(timedOut);
  // Here a time-out counts as a failure, unlike in the first load: the file is already moved and
  // no load has confirmed the reset.
  if (timedOut) second = std::make_exception_ptr(async::TimeoutError(kLoadCap));
  if (second) co_return QStringLiteral("prefs_reset_failed: ") + name(second);
  if (auto note = AtomicPrefsStore::loadNote()) co_return note;
  co_return QStringLiteral("prefs_reset: ") + name(first);
}

}  // namespace

async::Task<std::optional<QString>> PrefsRepair::ensureReadable() {
  // Cleared before the wait, so bootNote() cannot return an earlier run's note meanwhile.
  bootNoteSlot().reset();
  std::optional<QString> note;
  try {
    note = co_await repair();
  } catch (...) {
    note = QStringLiteral("prefs_repair_failed: ") + name(std::current_exception());
  }
  bootNoteSlot() = note;
  co_return note;
}

std::optional<QString> PrefsRepair::bootNote() {
  return bootNoteSlot();
}

}  // namespace tolvan::app
