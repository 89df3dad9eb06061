#include "app/services/diagnostic_event_journal.h"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUuid>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/text/utf8.h"

namespace tolvan::services {

std::function<std::int64_t()> DiagnosticEventJournal::now = [] {
  return QDateTime::currentMSecsSinceEpoch();
};

namespace {

constexpr std::size_t kChunk = 8192;

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// An open descriptor that is closed on every path.
class File {
 public:
  File(const std::string& path, int flags, bool mayBeMissing = false) : path_(path) {
    fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd_ < 0 && !(mayBeMissing && errno == ENOENT)) fail("cannot open", path);
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  std::int64_t size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail("cannot stat", path_);
    return st.st_size;
  }
  void seek(std::int64_t at) const {
    if (::lseek(fd_, at, SEEK_SET) < 0) fail("cannot seek", path_);
  }
  // Up to `n` bytes from the read position; fewer only at the end.
  std::size_t read(char* into, std::size_t n) const {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd_, into + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) fail("cannot read", path_);
      if (r == 0) break;
      got += std::size_t(r);
    }
    return got;
  }
  void writeAll(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t w = ::write(fd_, bytes.data(), bytes.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) fail("cannot write", path_);
      bytes.remove_prefix(std::size_t(w));
    }
  }
  void truncate(std::int64_t length) const {
    if (::ftruncate(fd_, length) != 0) fail("cannot truncate", path_);
  }
  void close() {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) fail("cannot close", path_);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The cursor: 0 when missing, empty or not an integer.
std::int64_t readCursor(const std::string& path) {
  File f(path, O_RDONLY, true);
  if (!f) return 0;
  char buffer[32];
  const std::size_t n = f.read(buffer, sizeof buffer);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(buffer, buffer + n, value);
  if (ec != std::errc() || end != buffer + n || value < 0) return 0;
  return value;
}

bool isJsonText(std::string_view text) {
  return text::isValidUtf8(text) && nlohmann::json::accept(text);
}

// Calls `fn(line)` for every non-empty line from `from` on, split at a line
// feed, a carriage return or both; the last line needs no line end.
template <typename Fn>
void forEachLine(const File& f, std::int64_t from, Fn&& fn) {
  f.seek(from);
  std::string line;
  char buffer[kChunk];
  for (;;) {
    const std::size_t n = f.read(buffer, kChunk);
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c == '\n' || c == '\r') {
        if (!line.empty()) fn(line);
        line.clear();
      } else {
        line.push_back(c);
      }
    }
  }
  if (!line.empty()) fn(line);
}

std::string recoveryRecord(std::int64_t discarded) {
  nlohmann::ordered_json record{
      {"event_id", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()},
      {"name", "diagnostic_storage_failed"},
      {"ts", DiagnosticEventJournal::now()},
      {"props",
       {{"reason", "interrupted_append_recovered"},
        {"discarded_bytes", discarded},
        {"occurrence_count", 1},
        {"ok", false}}}};
  return record.dump() + "\n";
}

}  // namespace

DiagnosticEventJournal DiagnosticEventJournal::open() {
  return openAt(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                QStringLiteral("/diagnostic-events-v1"));
}

DiagnosticEventJournal DiagnosticEventJournal::openAt(const QString& folder) {
  DiagnosticEventJournal journal(folder);
  journal.ensureFolder();
  return journal;
}

void DiagnosticEventJournal::ensureFolder() const {
  if (!QDir().mkpath(folder_)) throw std::runtime_error("cannot create " + folder_.toStdString());
}

std::string DiagnosticEventJournal::base(const std::string& queue) const {
  static const QRegularExpression valid(QStringLiteral("^[a-zA-Z0-9_-]+$"));
  if (!valid.match(QString::fromStdString(queue)).hasMatch())
    throw std::invalid_argument("Invalid diagnostic queue");
  return folder_.toStdString() + "/" + queue;
}

void DiagnosticEventJournal::append(const std::string& queue, const std::string& line) const {
  const std::string path = base(queue) + ".jsonl";
  if (!text::isValidUtf8(line)) throw std::invalid_argument("diagnostic line is not UTF-8");
  if (!nlohmann::json::accept(line))
    throw std::invalid_argument(
        "diagnostic line is not JSON");  // refuses invalid JSON before anything is written
  ensureFolder();
  if (exists(path)) {
    File f(path, O_RDWR);
    const std::int64_t length = f.size();
    char last = '\n';
    if (length > 0) {
      f.seek(length - 1);
      f.read(&last, 1);
    }
    if (last != '\n') {
      const std::int64_t from = length <= kRepairWindow ? 0 : length - kRepairWindow;
      std::string window(std::size_t(length - from), '\0');
      f.seek(from);
      window.resize(f.read(window.data(), window.size()));
      const std::size_t lf = window.rfind('\n');
      const std::size_t cut = lf == std::string::npos ? 0 : lf + 1;
      const std::string_view tail = std::string_view(window).substr(cut);
      if (isJsonText(tail)) {
        f.seek(length);
        f.writeAll("\n");
      } else {
        f.truncate(from + std::int64_t(cut));
        f.seek(from + std::int64_t(cut));
        // With no line feed in the window the cut lands inside the torn line:
        // end that line first, so that the record stands on a line of its own.
        if (cut == 0 && from > 0) f.writeAll("\n");
        f.writeAll(recoveryRecord(std::int64_t(tail.size())));
      }
    }
    f.close();
  }
  File out(path, O_WRONLY | O_APPEND | O_CREAT);
  out.writeAll(line + "\n");
  out.close();
}

std::vector<JournalEvent> DiagnosticEventJournal::peek(const std::string& queue, int limit) const {
  const std::string b = base(queue);
  std::vector<JournalEvent> events;
  File f(b + ".jsonl", O_RDONLY, true);
  if (!f || limit <= 0) return events;
  std::int64_t cursor = readCursor(b + ".cursor");
  if (cursor > f.size()) cursor = 0;
  f.seek(cursor);
  std::int64_t count = cursor;
  std::string line;
  char buffer[kChunk];
  for (;;) {
    const std::size_t n = f.read(buffer, kChunk);
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) {
      ++count;
      if (buffer[i] != '\n') {
        line.push_back(buffer[i]);
        continue;
      }
      if (line.empty()) continue;
      const bool valid = text::isValidUtf8(line);
      events.push_back({std::move(line), count, valid});
      line.clear();
      if (int(events.size()) >= limit) return events;
    }
  }
  return events;  // a last line without its line feed is not returned
}

void DiagnosticEventJournal::acknowledge(const std::string& queue, std::int64_t offset) const {
  const std::string cursor = base(queue) + ".cursor";
  const std::string temporary = cursor + ".tmp";
  File f(temporary, O_WRONLY | O_CREAT | O_TRUNC);
  f.writeAll(std::to_string(offset));
  f.close();
  if (::rename(temporary.c_str(), cursor.c_str()) != 0) fail("cannot rename", temporary);
}

void DiagnosticEventJournal::compactIfDrained(const std::string& queue) const {
  const std::string b = base(queue);
  if (!exists(b + ".jsonl") || !exists(b + ".cursor")) return;
  std::int64_t length = 0;
  {
    File f(b + ".jsonl", O_RDONLY);
    length = f.size();
  }
  if (readCursor(b + ".cursor") != length) return;
  if (::unlink((b + ".cursor").c_str()) != 0) fail("cannot delete", b + ".cursor");
  if (::unlink((b + ".jsonl").c_str()) != 0) fail("cannot delete", b + ".jsonl");
}

std::int64_t DiagnosticEventJournal::pendingBytes(const std::string& queue) const {
  const std::string b = base(queue);
  File f(b + ".jsonl", O_RDONLY, true);
  if (!f) return 0;
  const std::int64_t length = f.size();
  const std::int64_t cursor = readCursor(b + ".cursor");
  return cursor > length ? length : length - cursor;
}

TrimResult DiagnosticEventJournal::trimOldest(
    const std::string& queue, const std::function<bool(const std::string& name)>& keep) const {
  const std::string b = base(queue);
  const std::string path = b + ".jsonl";
  File f(path, O_RDONLY, true);
  if (!f) return {};
  const std::int64_t length = f.size();
  std::int64_t cursor = readCursor(b + ".cursor");
  if (cursor > length) cursor = 0;
  if (length - cursor <= kTrimTarget) return {};

  // First pass: sizes of the droppable lines; a line that is not a readable
  // record is droppable too, so that damage never blocks the cap.
  std::int64_t total = 0;
  std::vector<bool> droppable;
  std::vector<std::int64_t> droppableSizes;
  forEachLine(f, cursor, [&](const std::string& line) {
    const std::int64_t size = std::int64_t(line.size()) + 1;
    total += size;
    bool kept = false;
    if (text::isValidUtf8(line)) {
      const auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (parsed.is_object() && parsed.contains("name") && parsed["name"].is_string())
        kept = keep(parsed["name"].get<std::string>());
    }
    droppable.push_back(!kept);
    if (!kept) droppableSizes.push_back(size);
  });
  std::int64_t n = 0;
  std::int64_t sum = 0;
  while (n < std::int64_t(droppableSizes.size()) && total - sum > kTrimTarget)
    sum += droppableSizes[n++];
  if (n == 0) return {};

  const std::string trimmed = path + ".trim";
  {
    File out(trimmed, O_WRONLY | O_CREAT | O_TRUNC);
    std::string batch;
    std::size_t index = 0;
    std::int64_t skipped = 0;
    forEachLine(f, cursor, [&](const std::string& line) {
      const bool drop = droppable[index++] && skipped < n;
      if (drop) {
        ++skipped;
        return;
      }
      batch += line;
      batch += '\n';
      if (batch.size() >= 1 << 20) {
        out.writeAll(batch);
        batch.clear();
      }
    });
    out.writeAll(batch);
    out.close();
  }
  // The cursor goes to 0 before the rename: a crash between the two sends
  // delivered lines again (the backend keeps each event id once) but never
  // skips a pending one.
  acknowledge(queue, 0);
  if (::rename(trimmed.c_str(), path.c_str()) != 0) fail("cannot rename", trimmed);
  return {sum, n};
}

}  // namespace tolvan::services
