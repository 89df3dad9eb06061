#pragma once

// TV mode: on for the whole run when the app was launched with "--television".
// The shell and the UI kit only read it.

#include <string>
#include <vector>

namespace tolvan::app {

class TvDevice {
 public:
  static bool isTv() { return tv_; }
  // Whether focus highlights show at all times (TV) or only after keyboard use.
  static bool alwaysHighlightFocus() { return tv_; }
  // Stores the flag from the launch arguments and answers it.
  static bool adoptLaunchArguments(const std::vector<std::string>& arguments);

 private:
  static inline bool tv_ = false;
};

}  // namespace tolvan::app
