#include "core/journal/journal.h"

#include <ctime>

#include "common/json/json_text.h"

namespace orvix {

Journal::Journal(std::size_t max, Clock now) : max_(max), now_(std::move(now)) {}

Journal& Journal::Process() {
  static Journal journal(kProcessLines);
  return journal;
}

void Journal::Record(std::string_view line) {
  std::string entry = json::ToValidUtf8(line);
  std::lock_guard lock(mu_);
  std::time_t t = std::chrono::system_clock::to_time_t(now_());
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%m-%d %H:%M:%S ", &local);
  entry.insert(0, stamp, n);
  lines_.push_back(std::move(entry));
  while (lines_.size() > max_) {
    lines_.pop_front();
  }
}

std::string Journal::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) {
      out.push_back('\n');
    }
    out.append(lines_[i]);
  }
  return out;
}

void Journal::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace orvix
