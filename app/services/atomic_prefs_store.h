#pragma once

// The application's preferences store: the whole map in memory, the file
// `shared_preferences.json` in the application-support folder written only
// by temporary file and rename, two rolling backups, quarantine of a corrupt
// file with restore from a good backup, and background retries of failed
// writes. One instance per process, installed before anything reads a preference.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/services/preferences_store.h"
#include "platform/async/completer.h"

namespace tolvan::app {

// The application-support folder, or none; may throw.
using PrefsDirectoryProvider = std::function<std::optional<QString>()>;
using PrefsClock = std::function<QDateTime()>;
using PrefsDelay = std::function<async::Task<>(std::chrono::milliseconds)>;
// Renames `from` to `to`, replacing `to`; throws FileSystemException.
using PrefsRename = std::function<void(const QString& from, const QString& to)>;

// How an AtomicPrefsStore finds its folder, tells time and waits; each has its default.
struct AtomicPrefsOptions {
  std::chrono::milliseconds backupInterval{60'000};
  std::chrono::milliseconds tempMaxAge{600'000};
  int attempts = 3;
  std::chrono::milliseconds attemptWait{150};
  std::chrono::milliseconds retryBase{2'000};
  PrefsDirectoryProvider directoryProvider;  // default: the application-support folder
  PrefsClock clock;                          // default: the system clock
  PrefsDelay delay;                          // default: a timer
  PrefsRename rename;                        // default: rename(2)
};

class AtomicPrefsStore final : public QObject, public PreferencesStore {
  Q_OBJECT

 public:
  static constexpr const char* kFileName = "shared_preferences.json";
  static constexpr const char* kBackupName = "shared_preferences.json.bak";
  static constexpr const char* kPreviousBackupName = "shared_preferences.json.bak.prev";
  static constexpr const char* kCorruptPrefix = "shared_preferences.json.corrupt-";
  static constexpr int kCorruptCopiesKept = 5;

  using Options = AtomicPrefsOptions;

  explicit AtomicPrefsStore(Options options = Options());
  ~AtomicPrefsStore() override;

  // Makes a new store the process's preferences store. Returns true.
  static bool install(Options options = Options());
  // Flushes the installed store, if it is one of these, waiting at most 2 s; never throws.
  static async::Task<> flushInstalled();
  // Deletes all but the five newest quarantined copies in `folder`.
  static void pruneCorrupt(const QString& folder);
  // What the last load did to recover ("prefs_restored_from_backup: …"), if anything.
  static std::optional<QString> loadNote();
  // The current UTC time as 14 digits, YYYYMMDDHHMMSS.
  static QString stamp();
  // The platform's application-support folder.
  static std::optional<QString> defaultDirectory();

  async::Task<PrefsMap> getAllWithParameters(std::string prefix) override;
  async::Task<bool> setValue(std::string valueType, std::string key,
                             nlohmann::ordered_json value) override;
  async::Task<bool> remove(std::string key) override;
  async::Task<bool> flush();

  const PrefsDirectoryProvider& directoryProvider() const { return options_.directoryProvider; }
  bool isDirty() const { return dirty_; }
  int failureCount() const { return failureCount_; }
  // Temporary files made so far: one per atomic replace.
  quint64 tempSequence() const { return tempSequence_; }
  // The pending background retry's delay, or none.
  std::optional<std::chrono::milliseconds> pendingRetry() const;
  // 2 s × 2^min(failures, 5), at most 60 s.
  std::chrono::milliseconds retryDelay(int failures) const;

 private:
  using Waiters = std::vector<std::shared_ptr<async::Completer<bool>>>;

  async::Task<PrefsMap*> read();
  async::Task<> runLoad();
  PrefsMap load();
  PrefsMap restore(const QString& mainPath, const PrefsMap& map, const std::string& text,
                   const std::string& reason);
  void atomicReplace(const QString& target, const std::string& text);
  async::Task<bool> save();
  async::Task<> runWrites();
  async::Task<bool> immediateWrite();
  void writeBackup(const QString& folder, const std::string& text, bool hasEntries);
  void scheduleRetry();
  void sweepTemporaries(const QString& folder);

  Options options_;
  std::optional<PrefsMap> cache_;
  bool loading_ = false;
  std::vector<std::shared_ptr<async::Completer<>>> loadWaiters_;
  bool writing_ = false;
  std::optional<Waiters> queuedWrite_;
  std::vector<std::shared_ptr<async::Completer<>>> chainWaiters_;
  std::optional<QDateTime> lastBackup_;
  quint64 tempSequence_ = 0;
  bool dirty_ = false;
  QTimer retryTimer_;
  int failureCount_ = 0;
  // Read by the store's coroutines after each wait: a store destroyed
  // meanwhile has written the queue itself (`written`) and answered it.
  struct Closing {
    bool closed = false;
    bool written = false;
  };
  std::shared_ptr<Closing> closing_ = std::make_shared<Closing>();
};

}  // namespace tolvan::app
