#include "core/wintunlog/tee.h"

#include <chrono>

#include "common/json/json_text.h"
#include "platform/tun/tun.h"

namespace orvix::wintunlog {
namespace {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// The driver hands its messages bare to an output that takes time stamps, and
// logs them as ordinary lines otherwise.
void driverLog(tolvan::tun::LogLevel, std::string_view message) {
  auto output = log::Logger::Process().Output();
  if (auto* stamped = dynamic_cast<log::TimestampWriter*>(output.get())) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // One line per message on the output, as the logger's own lines are.
    std::string line(message);
    if (line.empty() || line.back() != '\n') {
      line.push_back('\n');
    }
    stamped->WriteWithTimestamp(line,
                                std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    return;
  }
  log::Print(message);
}

}  // namespace

log::WriteResult Tee::Write(std::string_view bytes) {
  std::shared_ptr<log::Writer> next;
  {
    std::lock_guard lock(mu_);
    if (recording_) {
      if (auto line = trimmed(bytes); !line.empty()) {
        lines_.emplace_back(line);
        if (lines_.size() > kMaxLines) {
          lines_.erase(lines_.begin(), lines_.end() - kMaxLines);
        }
      }
    }
    next = next_;
  }
  if (!next) {
    return {bytes.size(), Error()};
  }
  return next->Write(bytes);
}

log::WriteResult Tee::WriteWithTimestamp(std::string_view bytes, std::int64_t) {
  return Write(bytes);
}

std::pair<std::string, Error> Tee::Capture(const std::function<Error()>& operation) {
  {
    std::lock_guard lock(mu_);
    recording_ = true;
    lines_.clear();
  }
  Error error = operation();
  std::vector<std::string> taken;
  {
    std::lock_guard lock(mu_);
    recording_ = false;
    taken.swap(lines_);
  }
  return {summarize(taken), error};
}

std::string summarize(const std::vector<std::string>& lines) {
  std::string joined;
  for (const auto& line : lines) {
    if (!joined.empty()) {
      joined += "; ";
    }
    joined += line;
  }
  std::string text = json::ToValidUtf8(joined);
  for (char& c : text) {
    if (c == '\r' || c == '\n') {
      c = ' ';
    }
  }
  if (text.size() > kMaxBytes) {
    text.erase(0, text.size() - kMaxBytes);
    std::size_t skip = 0;
    while (skip < text.size() && (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80) {
      ++skip;
    }
    text.erase(0, skip);
  }
  return text;
}

Tee& Install() {
  // Never destroyed, as the logger it sits in: the adapter logs as it closes,
  // also when the process exits with the tunnel up.
  static const std::shared_ptr<Tee>& tee = *new std::shared_ptr<Tee>([] {
    auto& logger = log::Logger::Process();
    auto made = std::make_shared<Tee>(logger.Output());
    logger.SetOutput(made);
    tolvan::tun::setLogCallback(driverLog);
    return made;
  }());
  return *tee;
}

}  // namespace orvix::wintunlog
