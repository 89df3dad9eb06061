#pragma once

// Times one cold start: when the entry point ran, when the UI started, the
// first frame, the home screen's services and the first API answer; one
// "app_start_timing" event per process, at the home-ready mark or 60 s after
// the start, whichever comes first.

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/async/task.h"

namespace tolvan::app {

class AppStartTiming {
 public:
  static inline bool enabled = true;
  // Whether a global IPv6 address exists; tests replace it.
  static std::function<async::Task<bool>()>& hasIpv6();

  static void begin();
  // `afterNextFrame` registers a callback for the end of the next drawn frame.
  static void afterRunApp(const std::function<void(std::function<void()>)>& afterNextFrame);
  static void markHomeReady();
  static void observeApi(bool succeeded);
  static async::Task<> send();

  // "10.0 (Build 19045)" → "10.0"; "6.3 (Build 123)" → "6.3.123"; else none.
  static std::optional<QString> osVersion(const QString& text);
  // This system's version in that form, from the kernel release.
  static QString platformVersionText();
  static QString deviceClass();
  static std::optional<std::int64_t> firstFrameMs() { return firstFrame_; }
  static bool sent() { return sent_; }
  static void resetForTesting();

 private:
  static bool running() { return startedAt_.has_value(); }
  static std::int64_t elapsed();

  static inline std::optional<std::int64_t> startedAt_;
  static inline std::optional<std::int64_t> startup_, firstFrame_, homeReady_, apiWait_;
  static inline int apiRetries_ = 0;
  static inline bool sent_ = false;
  static inline std::function<void()> sendTimer_;
};

}  // namespace tolvan::app
