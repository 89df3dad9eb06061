#include "app/services/diagnostic_event_journal.h"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text/utf8.h"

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

std::vector<std::string> DiagnosticEventJournal::queues() const {
  static const QRegularExpression valid(QStringLiteral("^[a-zA-Z0-9_-]+$"));
  std::vector<std::string> out;
  const QStringList files =
      QDir(folder_).entryList({QStringLiteral("*.jsonl")}, QDir::Files, QDir::Name);
  for (const QString& file : files) {
    const QString name = file.chopped(6);
    if (valid.match(name).hasMatch()) out.push_back(name.toStdString());
  }
  return out;
}

std::int64_t DiagnosticEventJournal::totalPendingBytes() const {
  std::int64_t total = 0;
  for (const std::string& queue : queues()) total += pendingBytes(queue);
  return total;
}

TrimResult DiagnosticEventJournal::trimOldest(
    const std::string& queue, const std::function<bool(const std::string& name)>& keep) const {
  return trim({queue}, keep, true);
}

TrimResult DiagnosticEventJournal::trimOldestOverall(
    const std::function<bool(const std::string& name)>& keep) const {
  return trim(queues(), keep, false);
}

TrimResult DiagnosticEventJournal::trim(const std::vector<std::string>& queueNames,
                                        const std::function<bool(const std::string& name)>& keep,
                                        bool spareKept) const {
  struct Line {
    std::int64_t ts;
    std::size_t queue, index;
    std::int64_t size;
    bool kept;
  };
  std::vector<std::int64_t> cursors(queueNames.size(), 0);
  std::vector<Line> lines;
  std::int64_t total = 0;
  for (std::size_t q = 0; q < queueNames.size(); ++q) {
    const std::string b = base(queueNames[q]);
    File f(b + ".jsonl", O_RDONLY, true);
    if (!f) continue;
    const std::int64_t length = f.size();
    std::int64_t cursor = readCursor(b + ".cursor");
    if (cursor > length) cursor = 0;
    cursors[q] = cursor;
    total += length - cursor;
  }
  if (total <= kTrimTarget) return {};
  // First pass: each pending line's age and size. A line that is not a
  // readable record is the oldest and never spared, so that damage never
  // blocks the cap.
  for (std::size_t q = 0; q < queueNames.size(); ++q) {
    File f(base(queueNames[q]) + ".jsonl", O_RDONLY, true);
    if (!f) continue;
    std::size_t index = 0;
    forEachLine(f, cursors[q], [&](const std::string& line) {
      Line l{std::numeric_limits<std::int64_t>::min(), q, index++,
             std::int64_t(line.size()) + 1, false};
      if (text::isValidUtf8(line)) {
        const auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (parsed.is_object() && parsed.contains("name") && parsed["name"].is_string()) {
          l.kept = keep(parsed["name"].get<std::string>());
          if (parsed.contains("ts") && parsed["ts"].is_number_integer())
            l.ts = parsed["ts"].get<std::int64_t>();
        }
      }
      lines.push_back(l);
    });
  }
  // Recount from the lines themselves: a file may end in a line without its line feed.
  total = 0;
  for (const Line& l : lines) total += l.size;
  std::vector<std::size_t> order(lines.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return lines[a].ts < lines[b].ts; });
  std::vector<std::vector<bool>> drop(queueNames.size());
  for (const Line& l : lines) {
    if (drop[l.queue].size() <= l.index) drop[l.queue].resize(l.index + 1, false);
  }
  TrimResult result;
  for (const bool spared : {false, true}) {
    if (spared && spareKept) break;
    for (std::size_t i : order) {
      if (total - result.bytes <= kTrimTarget) break;
      const Line& l = lines[i];
      if (l.kept != spared || drop[l.queue][l.index]) continue;
      drop[l.queue][l.index] = true;
      result.bytes += l.size;
      ++result.count;
    }
  }
  if (result.count == 0) return {};

  for (std::size_t q = 0; q < queueNames.size(); ++q) {
    if (std::find(drop[q].begin(), drop[q].end(), true) == drop[q].end()) continue;
    const std::string path = base(queueNames[q]) + ".jsonl";
    const std::string trimmed = path + ".trim";
    {
      File f(path, O_RDONLY);
      File out(trimmed, O_WRONLY | O_CREAT | O_TRUNC);
      std::string batch;
      std::size_t index = 0;
      forEachLine(f, cursors[q], [&](const std::string& line) {
        if (drop[q][index++]) return;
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
    acknowledge(queueNames[q], 0);
    if (::rename(trimmed.c_str(), path.c_str()) != 0) fail("cannot rename", trimmed);
  }
  return result;
}

}  // namespace tolvan::services
