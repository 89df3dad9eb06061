#pragma once

// The voice's ports on Qt Multimedia, over PulseAudio or PipeWire: the
// default audio input records into the file given (MPEG-4 with AAC-LC, or
// WAV), the default output plays the reply. The desktop has no audio session
// to configure and no gain, echo, noise or interruption switches on its
// recorder: those settings are not made here.

#include <memory>

#include "app/features/assistant/qel_voice_ports.h"

namespace tolvan::app {

std::unique_ptr<QelRecorderPort> makeQelRecorder();
std::unique_ptr<QelPlayerPort> makeQelPlayer();

}  // namespace tolvan::app
