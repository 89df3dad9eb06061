#pragma once

// The TV mode of the run: on when the app was started with "--television".
// The UI kit reads it (app bar blur, autofocus, focus rings, page shell); in
// TV mode focus highlights always look keyboard-style.

#include <QObject>
#include <string>
#include <vector>

namespace tolvan::services {

class TvDevice : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool tv READ isTv NOTIFY changed)
  Q_PROPERTY(bool alwaysKeyboardHighlight READ alwaysKeyboardHighlight NOTIFY changed)

 public:
  enum class FocusHighlight { automatic, alwaysKeyboard };

  static TvDevice& instance();

  static bool isTv() { return instance().tv_; }
  static FocusHighlight focusHighlight() {
    return isTv() ? FocusHighlight::alwaysKeyboard : FocusHighlight::automatic;
  }
  bool alwaysKeyboardHighlight() const { return tv_; }

  // TV mode is on exactly when the arguments hold "--television"; gives the flag.
  static bool adoptLaunchArguments(const std::vector<std::string>& args);

 Q_SIGNALS:
  void changed();

 private:
  bool tv_ = false;
};

}  // namespace tolvan::services
