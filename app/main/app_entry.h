#pragma once

// The application library's one entry point, which the window's program finds by name
// after loading data/libapp.so. The window's program owns everything it hands over;
// the app keeps the pointers for the life of the window.

#include <cstdint>

class QQmlEngine;
class QQuickWindow;
namespace tolvan::channels {
class BinaryMessenger;
}

extern "C" {

struct TolvanAppHost {
  // sizeof(TolvanAppHost) as the window's program was built; a mismatch is refused.
  uint32_t structSize;
  // Launch arguments without the program path, UTF-8.
  int argc;
  const char* const* argv;
  QQmlEngine* engine;
  QQuickWindow* window;
  tolvan::channels::BinaryMessenger* messenger;
  // The other direction: the window's program calls the handlers the app installs here
  // (the control pipe's events, links handed over by a second launch).
  tolvan::channels::BinaryMessenger* appMessenger;
};

// Starts the app: shows its root page in `window`. Returns 0 on success, or
// non-zero after printing why the root page could not be shown.
__attribute__((visibility("default"))) int TolvanAppMain(const TolvanAppHost* host);

inline constexpr const char* kTolvanAppEntryName = "TolvanAppMain";
using TolvanAppMainFn = int (*)(const TolvanAppHost*);
}
