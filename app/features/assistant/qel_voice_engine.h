#pragma once

// The assistant's voice, as far as its trigger reads it: whether a
// dictation is being recorded and whether a reply is being read aloud. The
// recording, the upload and the playback set these flags as they run.

#include "app/utils/value_notifier.h"

namespace tolvan::app {

class QelVoiceEngine {
 public:
  static QelVoiceEngine& instance() {
    static QelVoiceEngine engine;
    return engine;
  }

  bool listening() const { return listening_; }
  bool reading() const { return reading_; }
  void setListening(bool on) { set(listening_, on); }
  void setReading(bool on) { set(reading_, on); }

  // Raised on every change of the voice state.
  ValueNotifier<int> changes{0};

 private:
  QelVoiceEngine() = default;
  void set(bool& flag, bool on) {
    if (flag == on) return;
    flag = on;
    changes.setValue(changes.value() + 1);
  }
  bool listening_ = false;
  bool reading_ = false;
};

inline bool qelVoiceListening() {
  return QelVoiceEngine::instance().listening();
}
inline bool qelVoiceReading() {
  return QelVoiceEngine::instance().reading();
}

}  // namespace tolvan::app
