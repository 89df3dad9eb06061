/*
 * Records from the default audio input and plays a reply through Qt Multimedia, turning
 * signal-driven objects into awaitable calls. The waits follow one pattern: create a completer,
 * connect the signals for success and error, arm a timeout, trigger the Qt action, then await the
 * outcome. The signals are connected before the action, so an answer given at once is not missed.
 * Recording goes through qelStartRecording(), which tries two configurations in turn, while the
 * player mirrors Qt's state into the playing and processing values.
 */
#include "app/features/assistant/qel_audio_ports.h"

#include <QAudioDevice>
#include <QAudioInput>
#include <QAudioOutput>
#include <QDebug>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QMediaPlayer>
#include <QMediaRecorder>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <stdexcept>

#include "platform/async/completer.h"

namespace tolvan::app {

namespace {

using namespace std::chrono_literals;

// A start or load that never settles fails instead of hanging the voice.
constexpr auto kSettleLimit = 15s;

// Container and codec are chosen as a pair: aacLc gives AAC in MPEG-4, and any other encoder gives
// the Wave codec in a WAV file.
QMediaFormat formatOf(QelEncoder encoder) {
  QMediaFormat format(encoder == QelEncoder::aacLc ? QMediaFormat::MPEG4 : QMediaFormat::Wave);
  format.setAudioCodec(encoder == QelEncoder::aacLc ? QMediaFormat::AudioCodec::AAC
                                                     : QMediaFormat::AudioCodec::Wave);
  return format;
}

// The timer is bound to context, so destroying that object cancels it. An early end of the wait
// does not: the callback then still runs at 15 s, holding its own reference to done. The pointer
// in what must stay valid that long, which string literals do.
template <typename T>
void failAfter(const std::shared_ptr<async::Completer<T>>& done, QObject* context,
               const char* what) {
  QTimer::singleShot(kSettleLimit, context, [done, what] {
    done->fail(std::make_exception_ptr(std::runtime_error(what)));
  });
}

class QtRecorder final : public QelRecorderPort {
 public:
  async::Task<bool> hasPermission() override {
    // Reports whether a default input device exists; it raises no permission prompt.
    co_return !QMediaDevices::defaultAudioInput().isNull();
  }

  async::Task<bool> isEncoderSupported(QelEncoder encoder) override {
    // The codec is looked up within its container, because supportedAudioCodecs() answers for the
    // file format already set in format.
    QMediaFormat format = formatOf(encoder);
    co_return format.supportedAudioCodecs(QMediaFormat::Encode).contains(format.audioCodec());
  }

  async::Task<void> start(QelEncoder encoder, QString path) override {
    // Both tries of qelStartRecording() call this lambda, so they write to the same path. It lives
    // in this coroutine's frame until the await ends.
    auto attempt = [this, path](QelRecordConfig config) { return startOnce(config, path); };
    co_await qelStartRecording(attempt, encoder);
  }

  async::Task<std::optional<QString>> stop() override {
    // With nothing being recorded, leftovers are dropped and the answer is "no file", not an
    // error.
    if (!recorder_ || recorder_->recorderState() == QMediaRecorder::StoppedState) {
      teardown();
      co_return std::nullopt;
    }
    auto done = async::Completer<std::optional<QString>>::create();
    QPointer<QMediaRecorder> recorder = recorder_.get();
    auto state = QObject::connect(recorder, &QMediaRecorder::recorderStateChanged, recorder,
                                  [done, recorder](QMediaRecorder::RecorderState s) {
                                    if (s != QMediaRecorder::StoppedState) return;
                                    // Read after the stop, because Qt may have settled on another
                                    // name than the requested one, for example with an extension
                                    // added. A location that is not a local file yields no file.
                                    const QUrl url = recorder->actualLocation();
                                    done->complete(url.isLocalFile()
                                                       ? std::optional(url.toLocalFile())
                                                       : std::nullopt);
                                  });
    auto error = QObject::connect(recorder, &QMediaRecorder::errorOccurred, recorder,
                                  [done](QMediaRecorder::Error, const QString& text) {
                                    done->fail(std::make_exception_ptr(
                                        std::runtime_error(text.toStdString())));
                                  });
    failAfter(done, recorder, "recorder did not stop");
    recorder_->stop();
    // The failure is held back and rethrown after teardown(), so the input device is released
    // whether the stop worked or not.
    std::exception_ptr failure;
    std::optional<QString> file;
    try {
      file = co_await *done;
    } catch (...) {
      failure = std::current_exception();
    }
    // The guarded pointer is null if the recorder was deleted during the wait; its connections
    // have then gone with it.
    if (recorder) {
      QObject::disconnect(state);
      QObject::disconnect(error);
    }
    teardown();
    if (failure) std::rethrow_exception(failure);
    co_return file;
  }

  async::Task<bool> isRecording() override {
    co_return recorder_ && recorder_->recorderState() == QMediaRecorder::RecordingState;
  }

 private:
  async::Task<void> startOnce(QelRecordConfig config, QString path) {
    // Each try starts from new objects, so settings or errors of an earlier one cannot carry over.
    teardown();
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull()) throw std::runtime_error("no audio input");
    // The session does not own the input or the recorder. All three are members so that they live
    // past this call, until teardown().
    session_ = std::make_unique<QMediaCaptureSession>();
    input_ = std::make_unique<QAudioInput>(device);
    recorder_ = std::make_unique<QMediaRecorder>();
    session_->setAudioInput(input_.get());
    session_->setRecorder(recorder_.get());
    recorder_->setMediaFormat(formatOf(config.encoder));
    recorder_->setAudioBitRate(config.bitRate);
    recorder_->setAudioSampleRate(config.sampleRate);
    recorder_->setAudioChannelCount(config.channels);
    recorder_->setEncodingMode(QMediaRecorder::ConstantBitRateEncoding);
    recorder_->setOutputLocation(QUrl::fromLocalFile(path));

    auto done = async::Completer<>::create();
    QMediaRecorder* recorder = recorder_.get();
    QObject::connect(recorder, &QMediaRecorder::recorderStateChanged, recorder,
                     [done](QMediaRecorder::RecorderState s) {
                       if (s == QMediaRecorder::RecordingState) done->complete();
                     });
    QObject::connect(recorder, &QMediaRecorder::errorOccurred, recorder,
                     [done](QMediaRecorder::Error, const QString& text) {
                       done->fail(std::make_exception_ptr(std::runtime_error(text.toStdString())));
                     });
    failAfter(done, recorder, "recorder did not start");
    recorder->record();
    std::exception_ptr failure;
    try {
      co_await *done;
    } catch (...) {
      failure = std::current_exception();
    }
    // A failed start leaves no half-built session behind: isRecording() answers false and the next
    // try can open the device afresh.
    if (failure) {
      teardown();
      std::rethrow_exception(failure);
    }
  }

  // Works with any of the three objects unset. The recorder is disconnected first, so it can no
  // longer settle a completer while it waits for the event loop to delete it.
  void teardown() {
    // The recorder may be mid-signal: let the loop delete it.
    if (recorder_) {
      recorder_->disconnect();
      recorder_.release()->deleteLater();
    }
    if (session_) session_.release()->deleteLater();
    if (input_) input_.release()->deleteLater();
  }

  std::unique_ptr<QMediaCaptureSession> session_;
  std::unique_ptr<QAudioInput> input_;
  std::unique_ptr<QMediaRecorder> recorder_;
};

// Keeps one QMediaPlayer for its whole life. The constructor's connections maintain the mirrored
// state, while setFilePath() and settle() add short-lived ones for a single wait.
class QtPlayer final : public QelPlayerPort {
 public:
  QtPlayer() {
    player_.setAudioOutput(&output_);
    QObject::connect(&player_, &QMediaPlayer::playbackStateChanged, &player_,
                     [this](QMediaPlayer::PlaybackState s) {
                       playing.setValue(s == QMediaPlayer::PlayingState);
                     });
    QObject::connect(&player_, &QMediaPlayer::mediaStatusChanged, &player_,
                     [this](QMediaPlayer::MediaStatus s) {
                       // Loaded and buffered media both count as ready. The default branch takes
                       // in the state without media and invalid media, which read as idle.
                       switch (s) {
                         case QMediaPlayer::LoadingMedia:
                           processing.setValue(QelProcessingState::loading);
                           break;
                         case QMediaPlayer::LoadedMedia:
                         case QMediaPlayer::BufferedMedia:
                           processing.setValue(QelProcessingState::ready);
                           break;
                         case QMediaPlayer::EndOfMedia:
                           processing.setValue(QelProcessingState::completed);
                           break;
                         default:
                           processing.setValue(QelProcessingState::idle);
                       }
                     });
  }
  // The handlers write to playing and processing, so they are cut off before the members are
  // destroyed.
  ~QtPlayer() override { player_.disconnect(); }

  async::Task<void> setFilePath(QString path) override {
    auto done = async::Completer<>::create();
    // This connection serves the current load alone: it settles the wait, while the constructor's
    // handler goes on updating processing beside it.
    auto loaded = QObject::connect(&player_, &QMediaPlayer::mediaStatusChanged, &player_,
                                   [done](QMediaPlayer::MediaStatus s) {
                                     if (s == QMediaPlayer::LoadedMedia ||
                                         s == QMediaPlayer::BufferedMedia)
                                       done->complete();
                                     if (s == QMediaPlayer::InvalidMedia)
                                       done->fail(std::make_exception_ptr(
                                           std::runtime_error("the reply cannot be played")));
                                   });
    auto error = QObject::connect(&player_, &QMediaPlayer::errorOccurred, &player_,
                                  [done](QMediaPlayer::Error, const QString& text) {
                                    done->fail(std::make_exception_ptr(
                                        std::runtime_error(text.toStdString())));
                                  });
    failAfter(done, &player_, "the reply did not load");
    player_.setSource(QUrl::fromLocalFile(path));
    std::exception_ptr failure;
    try {
      co_await *done;
    } catch (...) {
      failure = std::current_exception();
    }
    // Removed on success and failure alike, so that the next load's signals do not reach this
    // completer.
    QObject::disconnect(loaded);
    QObject::disconnect(error);
    if (failure) std::rethrow_exception(failure);
  }

  async::Task<void> play() override {
    co_await settle(QMediaPlayer::PlayingState, [this] { player_.play(); });
  }
  async::Task<void> pause() override {
    co_await settle(QMediaPlayer::PausedState, [this] { player_.pause(); });
  }
  // Unlike play() and pause(), this does not wait for a state change. Dropping the source lets go
  // of the file and leaves the player without media, which the constructor's handler maps to idle.
  async::Task<void> stop() override {
    player_.stop();
    player_.setSource({});
    co_return;
  }

 private:
  async::Task<void> settle(QMediaPlayer::PlaybackState want, std::function<void()> act) {
    // In the wanted state already, the player would send no change, and the wait would run into
    // the 15 s limit.
    if (player_.playbackState() == want) co_return;
    auto done = async::Completer<>::create();
    auto state = QObject::connect(&player_, &QMediaPlayer::playbackStateChanged, &player_,
                                  [done, want](QMediaPlayer::PlaybackState s) {
                                    if (s == want) done->complete();
                                  });
    auto error = QObject::connect(&player_, &QMediaPlayer::errorOccurred, &player_,
                                  [done](QMediaPlayer::Error, const QString& text) {
                                    done->fail(std::make_exception_ptr(
                                        std::runtime_error(text.toStdString())));
                                  });
    failAfter(done, &player_, "the player did not answer");
    act();
    std::exception_ptr failure;
    try {
      co_await *done;
    } catch (...) {
      failure = std::current_exception();
    }
    QObject::disconnect(state);
    QObject::disconnect(error);
    if (failure) std::rethrow_exception(failure);
  }

  QMediaPlayer player_;
  QAudioOutput output_;
};

}  // namespace

// Tries mono at 32 kbit/s, then stereo at 128 kbit/s, both at 44.1 kHz. The second try stands
// outside the catch block because co_await is not allowed in a handler. If both fail, the two
// reasons are joined: without a microphone the text is "custom config: no audio input | default
// config: no audio input". Only exceptions derived from std::exception lead to a retry; others
// pass straight through.
async::Task<void> qelStartRecording(std::function<async::Task<void>(QelRecordConfig)> attempt,
                                    QelEncoder encoder) {
  std::string first;
  try {
    const QelRecordConfig custom{encoder, 32000, 44100, 1};
    co_await attempt(custom);
    co_return;
  } catch (const std::exception& e) {
    first = e.what();
  }
  qDebug().noquote() << QStringLiteral(
                            "[QEL] QelVoiceEngine: record start() failed with custom config (") +
                            QString::fromStdString(first) +
                            QStringLiteral("); retrying with plugin defaults");
  std::string second;
  try {
    const QelRecordConfig defaults{encoder, 128000, 44100, 2};
    co_await attempt(defaults);
    co_return;
  } catch (const std::exception& e) {
    second = e.what();
  }
  throw std::runtime_error("custom config: " + first + " | default config: " + second);
}

std::unique_ptr<QelRecorderPort> makeQelRecorder() { return std::make_unique<QtRecorder>(); }
std::unique_ptr<QelPlayerPort> makeQelPlayer() { return std::make_unique<QtPlayer>(); }

}  // namespace tolvan::app
