#pragma once

// The process log, written into a string, for tests that read what the
// tunnel says.

#include <mutex>
#include <string>
#include <string_view>

#include "core/log/logger.h"

namespace orvix::tunnel::test {

struct CapturedLog : log::Writer {
  log::WriteResult Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    text.append(bytes);
    return {bytes.size(), {}};
  }
  bool contains(std::string_view what) {
    std::lock_guard lock(mu);
    return text.find(what) != std::string::npos;
  }
  std::mutex mu;
  std::string text;
};

}  // namespace orvix::tunnel::test
