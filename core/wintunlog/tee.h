#pragma once

// The driver log capture. When the adapter cannot be created, the reason is
// usually only in the adapter driver's own log lines. The tee sits in front of
// the process-wide logger's output: it forwards every message unchanged and,
// while a capture runs, keeps the last lines so that the engine can attach a
// short summary of the driver's complaint to its error and to the journal.
//
//   auto [summary, err] = wintunlog::Install().Capture([&] { return create(); });
//
// Captures must not overlap (there is one recording); the engine controller
// allows one engine start at a time, and adapter creation is the only capture.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/logger.h"

namespace orvix::wintunlog {

inline constexpr std::size_t kMaxLines = 6;
inline constexpr std::size_t kMaxBytes = 160;

class Tee : public log::Writer, public log::TimestampWriter {
 public:
  explicit Tee(std::shared_ptr<log::Writer> next) : next_(std::move(next)) {}

  log::WriteResult Write(std::string_view bytes) override;
  // The driver's entry point; its time stamp is not used.
  log::WriteResult WriteWithTimestamp(std::string_view bytes, std::int64_t timestamp) override;
  // Runs `operation` while recording; the summary of what was logged
  // meanwhile, and the operation's error.
  std::pair<std::string, Error> Capture(const std::function<Error()>& operation);

 private:
  std::shared_ptr<log::Writer> next_;
  std::mutex mu_;
  bool recording_ = false;
  std::vector<std::string> lines_;
};

// The lines joined with "; ", made valid UTF-8, line breaks as blanks, cut to
// the last kMaxBytes bytes on a character boundary.
std::string summarize(const std::vector<std::string>& lines);

// On the first call puts the tee in front of the process logger's output and
// routes the adapter driver's log into it; every call returns the same tee.
Tee& Install();

}  // namespace orvix::wintunlog
