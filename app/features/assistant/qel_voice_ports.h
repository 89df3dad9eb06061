#pragma once

// The two audio facilities the assistant's voice needs, as small ports: the
// microphone recorder and the reply player. The program's own sit on Qt
// Multimedia (qel_audio_ports.h); tests hand in their own.

#include <QString>
#include <functional>
#include <optional>

#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::app {

enum class QelEncoder { aacLc, wav };

// One way of starting the recorder.
struct QelRecordConfig {
  QelEncoder encoder = QelEncoder::aacLc;
  int bitRate = 32000;
  int sampleRate = 44100;
  int channels = 1;
  friend bool operator==(const QelRecordConfig&, const QelRecordConfig&) = default;
};

class QelRecorderPort {
 public:
  virtual ~QelRecorderPort() = default;
  // Whether a microphone may be used: here, whether a default audio input exists.
  virtual async::Task<bool> hasPermission() = 0;
  // Whether the backend offers this encoder.
  virtual async::Task<bool> isEncoderSupported(QelEncoder encoder) = 0;
  // Records into `path` (an existing empty file); throws when it cannot start.
  virtual async::Task<void> start(QelEncoder encoder, QString path) = 0;
  // The recorded file, none when nothing was recorded.
  virtual async::Task<std::optional<QString>> stop() = 0;
  virtual async::Task<bool> isRecording() = 0;
};

enum class QelProcessingState { idle, loading, ready, completed };

class QelPlayerPort {
 public:
  virtual ~QelPlayerPort() = default;
  // Loads the file; throws when it cannot be played.
  virtual async::Task<void> setFilePath(QString path) = 0;
  // Ends once playback has started; throws when it cannot.
  virtual async::Task<void> play() = 0;
  virtual async::Task<void> pause() = 0;
  virtual async::Task<void> stop() = 0;

  // Whether audio plays, and the processing state, each raised on change only.
  ValueNotifier<bool> playing{false};
  ValueNotifier<QelProcessingState> processing{QelProcessingState::idle};
};

// The recorder's start: the chosen encoder at 32 kbit/s, 44.1 kHz and one
// channel, and when that is refused the plugin's defaults (128 kbit/s, two
// channels). Throws "custom config: <first> | default config: <second>"
// when both are refused.
async::Task<void> qelStartRecording(std::function<async::Task<void>(QelRecordConfig)> attempt,
                                    QelEncoder encoder);

}  // namespace tolvan::app
