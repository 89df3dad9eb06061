#pragma once

// The on-disk queues of analytics events that wait for delivery: one file of
// JSON lines per queue, appended at its end, and a cursor file that holds the
// byte offset of the first line not yet acknowledged. It stores lines and
// knows nothing of event names, owners or the network.
//
// The work is short file I/O on the loop thread, so the operations are
// synchronous; errors (file system, invalid queue names, invalid JSON) are
// thrown to the caller. Every file an operation opens is closed on every path.

#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tolvan::services {

struct JournalEvent {
  // The bytes of one line without its line feed; `valid` tells whether they
  // are strict UTF-8 (a torn or damaged file may hold lines that are not).
  std::string line;
  std::int64_t endOffset = 0;
  bool valid = true;
};

struct TrimResult {
  std::int64_t bytes = 0;
  std::int64_t count = 0;
};

class DiagnosticEventJournal {
 public:
  static constexpr std::int64_t kRepairWindow = 1'048'576;
  static constexpr std::int64_t kTrimTarget = 33'554'432;

  // The folder "diagnostic-events-v1" in the application-support folder,
  // created with its parents.
  static DiagnosticEventJournal open();
  // A journal on another folder (tests, benchmarks); created too.
  static DiagnosticEventJournal openAt(const QString& folder);

  const QString& folder() const { return folder_; }

  // The line (without line feed) is on disk when this returns; an earlier
  // append cut off inside its line is repaired first.
  void append(const std::string& queue, const std::string& line) const;
  std::vector<JournalEvent> peek(const std::string& queue, int limit = 50) const;
  void acknowledge(const std::string& queue, std::int64_t offset) const;
  void compactIfDrained(const std::string& queue) const;
  std::int64_t pendingBytes(const std::string& queue) const;
  // Every queue in the folder, and what all of them hold pending.
  std::vector<std::string> queues() const;
  std::int64_t totalPendingBytes() const;
  // Drops the oldest lines for which `keep` is false (or that are not
  // readable records) until at most 32 MiB are pending.
  TrimResult trimOldest(const std::string& queue,
                        const std::function<bool(const std::string& name)>& keep) const;
  // One cap over every queue: the oldest lines first (by their "ts"), those
  // `keep` spares only when the others are not enough, until at most 32 MiB
  // are pending over all.
  TrimResult trimOldestOverall(const std::function<bool(const std::string& name)>& keep) const;

  // The current time in epoch milliseconds, as the repair stamps its record; tests replace it.
  static std::function<std::int64_t()> now;

 private:
  explicit DiagnosticEventJournal(QString folder) : folder_(std::move(folder)) {}
  std::string base(const std::string& queue) const;  // checks the name
  void ensureFolder() const;
  TrimResult trim(const std::vector<std::string>& queues,
                  const std::function<bool(const std::string& name)>& keep, bool spareKept) const;

  QString folder_;
};

}  // namespace tolvan::services
