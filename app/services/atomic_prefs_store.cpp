/*
 * Keeps all preferences in one in-memory map and writes the whole map as a JSON file, through a
 * temporary file and a rename. The first read loads the file, or a backup if the file is missing
 * or damaged, and concurrent readers share that load. Changes go to the map first and then to
 * save(), which queues a waiter for runWrites, the single writer that serves the queue in rounds.
 * A failed round marks the store dirty and arms a retry timer; a successful one may refresh the
 * backup. Coroutines that touch members after a wait check closing_ first, because the store may
 * be gone by then.
 */
#include "app/services/atomic_prefs_store.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringDecoder>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qcoro/qcorotimer.h>

#include "app/utils/app_errors.h"
#include "platform/async/timeout.h"

namespace tolvan::app {

namespace {

std::optional<QString>& loadNoteSlot() {
  static std::optional<QString> note;
  return note;
}

// Does not own the store; the destructor clears it when it still points to the store being
// destroyed.
AtomicPrefsStore*& installedStore() {
  static AtomicPrefsStore* store = nullptr;
  return store;
}

// Reads errno, so a caller that closes a descriptor first must put the saved value back before
// calling this.
[[noreturn]] void throwErrno(const char* what, const QString& path) {
  throw FileSystemException(std::string(what) + " failed: " + path.toStdString() + ": " +
                            std::strerror(errno));
}

// Makes changes to the folder's entries durable, such as a new or renamed file; syncing the file
// alone does not cover its name.
void fsyncFolder(const QString& folder) {
  const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throwErrno("open folder", folder);
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (rc != 0) throwErrno("fsync folder", folder);
}

void writeFileSynced(const QString& path, const std::string& text) {
  const QByteArray name = QFile::encodeName(path);
  // The mode lets only the owner read and write a newly created file.
  const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throwErrno("open", path);
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    // write may take only part of the data: if 6 of 10 bytes go out, data moves on by 6 and left
    // becomes 4. An interrupted call is simply repeated.
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      errno = saved;
      throwErrno("write", path);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    throwErrno("fsync", path);
  }
  if (::close(fd) != 0) throwErrno("close", path);
}

QByteArray readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw FileSystemException("open failed: " + path.toStdString() + ": " +
                              file.errorString().toStdString());
  }
  QByteArray bytes = file.readAll();
  // readAll returns whatever it got before an error, so without this check a partial read would
  // pass for the whole file.
  if (file.error() != QFileDevice::NoError) {
    throw FileSystemException("read failed: " + path.toStdString() + ": " +
                              file.errorString().toStdString());
  }
  return bytes;
}

// The text is the file's own content, so a restore writes back the backup's exact bytes rather
// than a new dump of the map.
struct Decoded {
  PrefsMap map;
  std::string text;
};

// Why a file's content is not a preference map.
enum class Fault { None, NotObject, Other };

// Builds the preference map straight from the parser's events: members of the
// top-level object with a string, boolean, number or list value. Anything
// nested deeper is refused, so no later copy of the map can recurse deep.
// Valid JSON that is not an object is read through without keeping anything.
class PrefsReader final : public nlohmann::json_sax<nlohmann::ordered_json> {
 public:
  using Value = nlohmann::ordered_json;

  PrefsMap map;
  bool topIsObject = false;
  std::optional<std::string> nested;  // the key of a value nested too deep

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override { return scalar(std::move(v)); }
  bool binary(binary_t&) override { return scalar(nullptr); }
  bool key(string_t& k) override {
    if (depth_ == 1 && topIsObject) key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override {
    // A list is stored only once it is complete. For {"a":[1,2]} the array opens at depth 2, both
    // numbers go to list_, and this line sets "a" before close() returns to depth 1.
    if (depth_ == 2 && topIsObject) map.set(key_, std::move(list_));
    return close();
  }
  // Malformed JSON leaves by this exception, while a value nested too deep stops the parser with a
  // false return from open().
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    throw FormatException(e.what());
  }

 private:
  bool open(bool object) {
    if (depth_ == 0) topIsObject = object;
    ++depth_;
    if (!topIsObject) return true;
    if (depth_ == 2 && !object) {
      list_ = Value::array();
      return true;
    }
    // Reached by an object inside the top-level object or by anything inside a list: {"a":{}} and
    // {"a":[[1]]} both stop here with nested set to "a".
    if (depth_ >= 2) {
      nested = key_;
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  template <typename T>
  bool scalar(T&& v) {
    if (!topIsObject) return true;
    if (depth_ == 1) {
      Value value(std::forward<T>(v));
      // A null member is skipped, while a null inside a list is kept as an element.
      if (!value.is_null()) map.set(key_, std::move(value));
    } else if (depth_ == 2) {
      list_.push_back(Value(std::forward<T>(v)));
    }
    return true;
  }

  int depth_ = 0;
  std::string key_;
  Value list_;
};

// The preference map in `bytes`: members with string keys and non-null values.
PrefsMap decode(const QByteArray& bytes, Fault& fault) {
  // Stays Other for the throws below except the one for a non-object. load() reads it after
  // catching, to decide whether it may start empty.
  fault = Fault::Other;
  // The decoded text serves only the two checks below; the parser reads the original bytes.
  // Stateless makes a sequence cut off at the end count as an error.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = utf8.decode(bytes);
  if (utf8.hasError()) throw FormatException("invalid UTF-8");
  if (text.isEmpty()) throw FormatException("empty file");
  PrefsReader reader;
  const bool complete = nlohmann::ordered_json::sax_parse(
      bytes.constData(), bytes.constData() + bytes.size(), &reader);
  // Tested before the completeness check, because a refused value also makes sax_parse return
  // false and this message names the key.
  if (reader.nested) {
    throw FormatException("value of \"" + *reader.nested + "\" is nested too deep");
  }
  if (!complete) throw FormatException("incomplete JSON");
  if (!reader.topIsObject) {
    fault = Fault::NotObject;
    throw FormatException("not a JSON object");
  }
  fault = Fault::None;
  return std::move(reader.map);
}

// A backup that exists and holds a non-empty map.
std::optional<Decoded> readGood(const QString& path) {
  try {
    if (!QFileInfo(path).isFile()) return std::nullopt;
    const QByteArray bytes = readFile(path);
    Fault fault;
    PrefsMap map = decode(bytes, fault);
    // An empty map counts as no backup, so load() goes on to the previous one.
    if (map.empty()) return std::nullopt;
    return Decoded{std::move(map), bytes.toStdString()};
  } catch (...) {
    return std::nullopt;
  }
}

// Tries the current backup first and the previous one second; a missing, unreadable or empty one
// is passed over.
std::optional<Decoded> findGoodBackup(const QString& folder) {
  for (const char* name : {AtomicPrefsStore::kBackupName, AtomicPrefsStore::kPreviousBackupName}) {
    if (auto good = readGood(QDir(folder).filePath(QString::fromLatin1(name)))) return good;
  }
  return std::nullopt;
}

// Renaming onto a symbolic link would replace the link itself. Working on its target keeps the
// link and puts the temporary file in the target's folder, where a rename stays on one file
// system.
QString resolveLink(const QString& path) {
  const QFileInfo info(path);
  if (info.isSymLink()) {
    const QString target = info.symLinkTarget();
    if (!target.isEmpty()) return target;
  }
  return path;
}

// POSIX rename replaces an existing target in one step, which QFile::rename refuses to do.
void defaultRename(const QString& from, const QString& to) {
  if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
    throwErrno("rename", from + " -> " + to);
  }
}

}  // namespace

AtomicPrefsStore::AtomicPrefsStore(Options options) : options_(std::move(options)) {
  if (!options_.directoryProvider) options_.directoryProvider = defaultDirectory;
  if (!options_.clock) options_.clock = [] { return QDateTime::currentDateTimeUtc(); };
  if (!options_.delay) {
    options_.delay = [](std::chrono::milliseconds wait) -> async::Task<> {
      co_await QCoro::sleepFor(wait);
    };
  }
  if (!options_.rename) options_.rename = defaultRename;
  retryTimer_.setSingleShot(true);
  // A write that succeeded in the meantime has cleared dirty_, and then there is nothing to retry.
  connect(&retryTimer_, &QTimer::timeout, this, [this] {
    if (dirty_) async::detach(save());
  });
}

AtomicPrefsStore::~AtomicPrefsStore() {
  if (installedStore() == this) installedStore() = nullptr;
  // Set before anything else can resume: suspended writers hold their own copy of closing_ and
  // return on this flag without touching the members.
  closing_->closed = true;
  // What was set and not yet written goes out now, in one attempt: a store
  // replaced or closed mid-write loses nothing its callers were told was saved.
  if (cache_ && (dirty_ || queuedWrite_ || writing_)) {
    try {
      if (const std::optional<QString> folder = options_.directoryProvider()) {
        atomicReplace(resolveLink(QDir(*folder).filePath(QString::fromLatin1(kFileName))),
                      cache_->dump());
        closing_->written = true;
      }
    } catch (...) {
      qWarning("Error saving preferences to disk at close: %s",
               errorText(std::current_exception()).c_str());
    }
  }
  // Answers the waiters still in the queue. Those already taken by runWrites are out of reach here
  // and get the same result from that coroutine when it resumes.
  if (queuedWrite_)
    for (auto& waiter : *queuedWrite_) waiter->complete(closing_->written);
  const auto closed =
      std::make_exception_ptr(std::runtime_error("the preferences store was closed"));
  for (auto& waiter : std::exchange(chainWaiters_, {})) waiter->fail(closed);
  for (auto& waiter : std::exchange(loadWaiters_, {})) waiter->fail(closed);
}

bool AtomicPrefsStore::install(Options options) {
  auto store = std::make_unique<AtomicPrefsStore>(std::move(options));
  // Set before the hand-over, so that if this destroys the previous store, its destructor sees a
  // different pointer and leaves the new one in place.
  installedStore() = store.get();
  PreferencesStore::setInstance(std::move(store));
  return true;
}

// Does nothing when another kind of store is installed. The wait is limited to 2000 ms and a
// failure is just logged, so quitting goes on either way.
async::Task<> AtomicPrefsStore::flushInstalled() {
  AtomicPrefsStore* store = dynamic_cast<AtomicPrefsStore*>(&PreferencesStore::instance());
  if (store == nullptr) co_return;
  try {
    co_await async::timeout(store->flush(), std::chrono::milliseconds(2000));
  } catch (...) {
    qWarning("[PREFS] flush at quit did not finish: %s",
             errorText(std::current_exception()).c_str());
  }
}

std::optional<QString> AtomicPrefsStore::loadNote() {
  return loadNoteSlot();
}

// Keeps the digits of the UTC time, four for the year and two for each of the other five fields,
// 14 in all. Such names sort by time as plain text, which pruneCorrupt relies on.
QString AtomicPrefsStore::stamp() {
  QString iso = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
  iso.remove(QRegularExpression(QStringLiteral("[^0-9]")));
  return iso.left(14);
}

std::optional<QString> AtomicPrefsStore::defaultDirectory() {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (folder.isEmpty()) return std::nullopt;
  return folder;
}

void AtomicPrefsStore::pruneCorrupt(const QString& folder) {
  try {
    QDir dir(folder);
    QStringList names = dir.entryList({QString::fromLatin1(kCorruptPrefix) + "*"},
                                      QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    // Descending order puts the newest stamp first, so removal starts right after the copies to
    // keep: with five files and a limit of three, indexes 3 and 4 go.
    std::sort(names.begin(), names.end(), std::greater<>());
    for (qsizetype i = kCorruptCopiesKept; i < names.size(); ++i) dir.remove(names[i]);
  } catch (...) {
  }
}

// Gives the full delay the timer was started with, not the time left.
std::optional<std::chrono::milliseconds> AtomicPrefsStore::pendingRetry() const {
  if (!retryTimer_.isActive()) return std::nullopt;
  return std::chrono::milliseconds(retryTimer_.interval());
}

// Doubles with each failure up to the fifth and stops at one minute. With a base of 2 s, 0
// failures give 2 s, 3 give 16 s, and 5 give 64 s, cut to 60 s.
std::chrono::milliseconds AtomicPrefsStore::retryDelay(int failures) const {
  const auto delay = options_.retryBase * (1 << std::min(failures, 5));
  return std::min<std::chrono::milliseconds>(delay, std::chrono::milliseconds(60'000));
}

async::Task<PrefsMap> AtomicPrefsStore::getAllWithParameters(std::string prefix) {
  PrefsMap* map = co_await read();
  co_return filterByPrefix(*map, prefix);
}

async::Task<bool> AtomicPrefsStore::setValue(std::string, std::string key,
                                             nlohmann::ordered_json value) {
  // A failed load throws here, so nothing is changed or written over a file that could not be
  // read.
  PrefsMap* map = co_await read();
  // The map changes before the write, so readers see the new value even if save() then reports
  // false.
  map->set(key, std::move(value));
  co_return co_await save();
}

async::Task<bool> AtomicPrefsStore::remove(std::string key) {
  PrefsMap* map = co_await read();
  map->erase(key);
  co_return co_await save();
}

// A dirty store is written at once instead of waiting for the timer. Otherwise the call joins a
// queued write, or waits for the running writer to finish and reports whether it left the store
// dirty.
async::Task<bool> AtomicPrefsStore::flush() {
  if (dirty_) {
    retryTimer_.stop();
    co_return co_await save();
  }
  if (queuedWrite_) {
    auto done = async::Completer<bool>::create();
    queuedWrite_->push_back(done);
    co_return co_await *done;
  }
  if (writing_) {
    auto idle = async::Completer<>::create();
    chainWaiters_.push_back(idle);
    co_await *idle;
  }
  co_return !dirty_;
}

async::Task<PrefsMap*> AtomicPrefsStore::read() {
  if (cache_) co_return &*cache_;
  auto done = async::Completer<>::create();
  // Queued before the load starts: runLoad has no wait of its own and may finish inside detach,
  // and a waiter added later would not be woken.
  loadWaiters_.push_back(done);
  if (!loading_) async::detach(runLoad());
  co_await *done;
  co_return &*cache_;
}

// Runs one load for all waiting readers. On failure cache_ stays empty and loading_ is false
// again, so the next read tries afresh.
async::Task<> AtomicPrefsStore::runLoad() {
  loading_ = true;
  std::exception_ptr error;
  PrefsMap map;
  try {
    map = load();
  } catch (...) {
    error = std::current_exception();
  }
  loading_ = false;
  if (!error && !cache_) cache_ = std::move(map);
  // Takes the list away first, so a waiter that resumes and reads again cannot disturb the loop.
  auto waiters = std::exchange(loadWaiters_, {});
  for (auto& waiter : waiters) {
    if (error) {
      waiter->fail(error);
    } else {
      waiter->complete();
    }
  }
  co_return;
}

PrefsMap AtomicPrefsStore::load() {
  loadNoteSlot().reset();
  const std::optional<QString> folder = options_.directoryProvider();
  if (!folder) return PrefsMap();
  sweepTemporaries(*folder);
  const QString mainPath = resolveLink(QDir(*folder).filePath(QString::fromLatin1(kFileName)));
  // No file means a first start, or a lost file if a good backup exists.
  if (!QFileInfo::exists(mainPath)) {
    if (auto good = findGoodBackup(*folder)) {
      return restore(mainPath, good->map, good->text, "missing_file");
    }
    return PrefsMap();
  }
  // Outside the try on purpose of the fallback: an I/O error makes the load fail and is not
  // treated as damaged content.
  const QByteArray bytes = readFile(mainPath);
  Fault fault;
  try {
    return decode(bytes, fault);
  } catch (const FormatException& e) {
    if (auto good = findGoodBackup(*folder)) {
      try {
        const QString quarantine =
            QFileInfo(mainPath).dir().filePath(QString::fromLatin1(kCorruptPrefix) + stamp());
        // Moves the damaged file aside before the restore replaces it. If that fails, the restore
        // still goes ahead. Without a good backup the file stays where it is.
        options_.rename(mainPath, quarantine);
        pruneCorrupt(QFileInfo(mainPath).absolutePath());
      } catch (...) {
      }
      return restore(mainPath, good->map, good->text, e.typeName());
    }
    // With no backup, an empty file or valid JSON such as [1] starts an empty map. Content that
    // breaks off, such as {"a": , fails the load instead, so that later saves do not overwrite it.
    if (!bytes.isEmpty() && fault != Fault::NotObject) throw;
    return PrefsMap();
  }
}

// The map is used even when it cannot be written back, and the note is set in both cases.
PrefsMap AtomicPrefsStore::restore(const QString& mainPath, const PrefsMap& map,
                                   const std::string& text, const std::string& reason) {
  try {
    atomicReplace(mainPath, text);
  } catch (...) {
    qWarning("Error restoring preferences from backup: %s",
             errorText(std::current_exception()).c_str());
  }
  loadNoteSlot() = QStringLiteral("prefs_restored_from_backup: ") + QString::fromStdString(reason);
  return map;
}

void AtomicPrefsStore::atomicReplace(const QString& target, const std::string& text) {
  const QString folder = QFileInfo(target).absolutePath();
  // Process id, time in microseconds and a counter keep the names of concurrent writes apart. For
  // the main file, the ending and the dot after its name are what sweepTemporaries looks for.
  const QString temp = target + QStringLiteral(".%1-%2-%3.tmp")
                                    .arg(::getpid())
                                    .arg(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count())
                                    .arg(tempSequence_++);
  try {
    if (!QDir().mkpath(folder)) {
      // mkpath reports just true or false, so errno is given a value for throwErrno to print.
      errno = EACCES;
      throwErrno("create folder", folder);
    }
    writeFileSynced(temp, text);
    // The folder is synced on both sides of the rename, so that neither the
    // new file's entry nor the replacement can be lost to a crash.
    fsyncFolder(folder);
    defaultRename(temp, target);
    fsyncFolder(folder);
  } catch (...) {
    // After a successful rename the temporary name no longer exists. If the last folder sync then
    // fails, the new content stays in place though the call throws.
    if (QFileInfo::exists(temp)) QFile::remove(temp);
    throw;
  }
}

async::Task<bool> AtomicPrefsStore::save() {
  auto done = async::Completer<bool>::create();
  if (!queuedWrite_) queuedWrite_.emplace();
  queuedWrite_->push_back(done);
  // Set here rather than in runWrites, so a second save before the writer starts only joins the
  // queue.
  if (!writing_) {
    writing_ = true;
    async::detach(runWrites());
  }
  co_return co_await *done;
}

async::Task<> AtomicPrefsStore::runWrites() {
  const auto closing = closing_;
  // Start on a later turn of the loop, so that saves asked for back to back share one write.
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  if (closing->closed) co_return;
  while (queuedWrite_) {
    // Takes the current queue as one round. Two saves made back to back share a write, while one
    // made during that write starts a new queue and gets the next round, because its change may
    // not be in the text being written.
    Waiters waiters = std::move(*queuedWrite_);
    queuedWrite_.reset();
    bool ok = false;
    std::exception_ptr error;
    try {
      ok = co_await immediateWrite();
    } catch (...) {
      error = std::current_exception();
    }
    // The destructor has already made the last write, so these waiters get its result and no
    // member is touched again.
    if (closing->closed) {
      for (auto& waiter : waiters) waiter->complete(closing->written);
      co_return;
    }
    for (auto& waiter : waiters) {
      if (error) {
        waiter->fail(error);
      } else {
        waiter->complete(ok);
      }
    }
  }
  // Cleared before the waiters resume, so that one of them can start a new writer by saving.
  writing_ = false;
  for (auto& waiter : std::exchange(chainWaiters_, {})) waiter->complete();
}

async::Task<bool> AtomicPrefsStore::immediateWrite() {
  std::optional<QString> folder;
  try {
    folder = options_.directoryProvider();
  } catch (...) {
    qWarning("Unable to determine where to write preferences: %s",
             errorText(std::current_exception()).c_str());
    co_return false;
  }
  if (!folder) {
    qWarning("Unable to determine where to write preferences.");
    co_return false;
  }
  const bool hasEntries = cache_ && !cache_->empty();
  // Dumped once for all attempts. A change made during the waits between them is covered by its
  // own queued save.
  const std::string text = cache_ ? cache_->dump() : PrefsMap().dump();
  const QString mainPath = resolveLink(QDir(*folder).filePath(QString::fromLatin1(kFileName)));
  std::exception_ptr lastError;
  for (int attempt = 1; attempt <= options_.attempts; ++attempt) {
    try {
      atomicReplace(mainPath, text);
      lastError = nullptr;
      break;
    } catch (...) {
      lastError = std::current_exception();
    }
    if (attempt < options_.attempts) {
      const auto closing = closing_;
      // The wait grows with the attempt: with 50 ms and three attempts it is 50 ms, then 100 ms,
      // and none after the last.
      co_await options_.delay(options_.attemptWait * attempt);
      if (closing->closed) co_return false;
    }
  }
  if (!lastError) {
    dirty_ = false;
    failureCount_ = 0;
    retryTimer_.stop();
    writeBackup(*folder, text, hasEntries);
    co_return true;
  }
  qWarning("Error saving preferences to disk: %s", errorText(lastError).c_str());
  // Keeps the change in memory marked for the timer, flush() or the destructor to write.
  dirty_ = true;
  scheduleRetry();
  co_return false;
}

void AtomicPrefsStore::writeBackup(const QString& folder, const std::string& text,
                                   bool hasEntries) {
  const QDateTime now = QDateTime::currentDateTimeUtc();
  if (lastBackup_ && lastBackup_->msecsTo(now) < options_.backupInterval.count()) return;
  // An empty map is not backed up, so clearing all preferences leaves the last non-empty backup in
  // place.
  if (!hasEntries) return;
  try {
    const QString backup = QDir(folder).filePath(QString::fromLatin1(kBackupName));
    // Rotates just before this store's first backup; later ones replace the current backup alone.
    // A damaged backup is not moved, so it cannot push out a good previous one.
    if (!lastBackup_ && readGood(backup)) {
      options_.rename(backup, QDir(folder).filePath(QString::fromLatin1(kPreviousBackupName)));
    }
    atomicReplace(backup, text);
    // Set after success only, so a failed backup is tried again at the next write without waiting
    // for the interval.
    lastBackup_ = now;
  } catch (...) {
    qWarning("Error saving preferences backup: %s", errorText(std::current_exception()).c_str());
  }
}

void AtomicPrefsStore::scheduleRetry() {
  // A timer already running keeps its time, and the failure count does not grow. The count is read
  // before it is raised, so the first retry waits for the plain base delay.
  if (retryTimer_.isActive()) return;
  const auto delay = retryDelay(failureCount_);
  ++failureCount_;
  retryTimer_.start(delay);
}

void AtomicPrefsStore::sweepTemporaries(const QString& folder) {
  try {
    const QDateTime now = options_.clock();
    const QString prefix = QString::fromLatin1(kFileName) + '.';
    const auto entries =
        QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QFileInfo& entry : entries) {
      const QString name = entry.fileName();
      if (!name.startsWith(prefix) || !name.endsWith(QStringLiteral(".tmp"))) continue;
      // The age limit spares a temporary file that another process may still be writing; older
      // ones are leftovers of writes that did not finish.
      if (entry.lastModified().msecsTo(now) > options_.tempMaxAge.count()) {
        QFile::remove(entry.absoluteFilePath());
      }
    }
  } catch (...) {
  }
}

}  // namespace tolvan::app
