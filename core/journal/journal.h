#pragma once

// The engine journal: a bounded list of time-stamped lines, oldest first.
// One process-wide journal (Journal::Process(), 400 lines, local time) is
// written by the engine and read by the diagnostics export; it outlives every
// engine. All members may be called from any thread.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace orvix {

class Journal {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::size_t kProcessLines = 400;

  // `now` gives the wall-clock time; lines carry it in local time.
  explicit Journal(std::size_t max, Clock now = std::chrono::system_clock::now);

  static Journal& Process();

  // Adds "MM-DD hh:mm:ss <line>", with invalid UTF-8 made valid.
  void Record(std::string_view line);
  // The kept lines joined with "\n", no newline after the last.
  std::string Text() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  std::size_t max_;
  Clock now_;
};

}  // namespace orvix
