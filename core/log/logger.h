#pragma once

// The core's process-wide logger, apart from the in-memory journal: one line
// per message, "YYYY/MM/DD hh:mm:ss <message>\n" in local time, written to the
// logger's output (standard error unless replaced). The driver log capture
// puts itself in front of that output.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace orvix::log {

struct WriteResult {
  std::size_t count = 0;
  Error error;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(std::string_view bytes) = 0;
};

// An output that takes a driver message bare, with the driver's own time stamp.
class TimestampWriter {
 public:
  virtual ~TimestampWriter() = default;
  virtual WriteResult WriteWithTimestamp(std::string_view bytes, std::int64_t timestamp) = 0;
};

// Writes to file descriptor 2.
class StderrWriter : public Writer {
 public:
  WriteResult Write(std::string_view bytes) override;
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<Writer> output);

  static Logger& Process();

  std::shared_ptr<Writer> Output() const;
  void SetOutput(std::shared_ptr<Writer> output);
  // Writes one line: the date and time, a blank, the message, a line feed
  // unless the message ends with one.
  void Print(std::string_view message);

 private:
  mutable std::mutex mu_;  // serialises lines and guards output_
  std::shared_ptr<Writer> output_;
};

// Logger::Process().Print(message).
void Print(std::string_view message);

}  // namespace orvix::log
