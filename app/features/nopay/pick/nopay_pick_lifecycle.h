#pragma once

// Stops the picker's budget clock while the app is in the background: a
// minimised or hidden window pauses it, a window that only lost focus does
// not.

#include <string>

#include "app/utils/value_notifier.h"

namespace tolvan::nopay {

class NopayPicker;

class NopayPickLifecycle {
 public:
  // `state`: the app's lifecycle state ("resumed", "inactive", "hidden",
  // "paused", "detached"); the default is the app's own.
  explicit NopayPickLifecycle(NopayPicker& picker,
                              tolvan::ValueNotifier<std::string>* state = nullptr);
  ~NopayPickLifecycle();

  void attach();
  void didChangeAppLifecycleState(const std::string& state) { apply(picker_, state); }
  static void apply(NopayPicker& picker, const std::string& state);

 private:
  NopayPicker& picker_;
  tolvan::ValueNotifier<std::string>* state_;
  bool attached_ = false;
  int listener_ = -1;
};

}  // namespace tolvan::nopay
