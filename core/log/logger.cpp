/*
 * Builds each log line in full before taking the logger's lock, then hands it to the current
 * output in one call, so lines of one logger do not interleave.
 */
#include "core/log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace orvix::log {

WriteResult StderrWriter::Write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {done, Error::New(std::string("write stderr: ") + std::strerror(errno))};
    }
    // The kernel may take only part of the bytes; the next round resumes at this offset.
    done += static_cast<std::size_t>(n);
  }
  return {done, Error()};
}

Logger::Logger(std::shared_ptr<Writer> output) : output_(std::move(output)) {}

Logger& Logger::Process() {
  // Never destroyed: the core's threads and its host's teardown at exit log.
  static Logger& logger = *new Logger(std::make_shared<StderrWriter>());
  return logger;
}

std::shared_ptr<Writer> Logger::Output() const {
  std::lock_guard lock(mu_);
  // The caller shares ownership, so the writer outlives a later SetOutput.
  return output_;
}

void Logger::SetOutput(std::shared_ptr<Writer> output) {
  std::lock_guard lock(mu_);
  output_ = std::move(output);
}

void Logger::Print(std::string_view message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  // The stamp keeps the line non-empty, so back() is valid even for an empty message.
  if (line.back() != '\n') {
    line.push_back('\n');
  }
  std::lock_guard lock(mu_);
  if (output_) {
    // Runs under mu_, so an output that logs through this same logger would deadlock.
    output_->Write(line);
  }
}

void Print(std::string_view message) {
  Logger::Process().Print(message);
}

}  // namespace orvix::log
