/*
 * Records speech and posts it as text input, or fetches a spoken reply and plays it, as coroutines
 * that share one recorder, one player slot and one set of flags. dictate() ends once recording
 * runs; stop(), the time limit or backgrounding then leads through endDictation() to
 * finishDictation(), which uploads the file and calls back with the text. read() posts the text,
 * writes the audio to a file and lets two player listeners drive the reading and paused flags.
 * Both open with begin(), which cancels earlier work, so their first wait must be for that cancel.
 * After each wait, generation and scope are checked before state is touched.
 */
#include "app/features/assistant/qel_voice_engine.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>

#include "app/features/assistant/qel_audio_ports.h"
#include "app/services/my_api.h"
#include "app/services/qel_protocol.h"
#include "app/utils/app_errors.h"
#include "platform/async/timeout.h"

namespace tolvan::app {

using models::Json;
using services::MyAPI;
using services::ScopePtr;

namespace {

// Not owned: the engine set here must outlive its use, and null brings back the shared one.
QelVoiceEngine* overridden = nullptr;

void logFailure(const char* what, std::exception_ptr error) {
  qDebug().noquote() << QStringLiteral("[QEL] QelVoiceEngine: ") + QLatin1String(what) +
                            QStringLiteral(" failed: ") + QelVoiceEngine::describe(error);
}

// Gives a void task a value so that a SharedTask can hold it; an exception still passes through to
// whoever waits.
async::Task<std::monostate> settled(async::Task<void> task) {
  co_await std::move(task);
  co_return std::monostate{};
}

// Waits for a task only to know that it has ended. An invalid handle means that step is not
// running, so there is nothing to wait for.
template <typename T>
async::Task<void> ignoringErrors(SharedTask<T> task) {
  if (!task.valid()) co_return;
  try {
    co_await task.get();
  } catch (...) {
  }
}

// The timer has no parent and deletes itself after firing, so the returned cancel holds a QPointer
// and does nothing once the timer is gone. A cancel deletes through the event loop rather than at
// once, so a callback should check its own state, as the one in dictate() does.
std::function<void()> qtTimer(std::chrono::milliseconds delay, std::function<void()> fire) {
  auto* timer = new QTimer();
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, fire] {
    timer->deleteLater();
    fire();
  });
  timer->start(delay);
  QPointer<QTimer> guard(timer);
  return [guard] {
    if (guard) guard->deleteLater();
  };
}

}  // namespace

// What a cancel takes out of the engine and cleans up in the background.
struct QelVoiceEngine::Leftovers {
  // Copies of the engine's handles, so the calls that started these tasks can still wait on them;
  // the player and the files are moved out instead.
  SharedTask<std::monostate> previous, starting, loading;
  SharedTask<std::optional<QString>> stopping;
  std::unique_ptr<QelPlayerPort> player;
  int playingListener = 0, processingListener = 0;
  std::optional<QString> replyFile, dictationFile;
};

QelVoiceEngine::QelVoiceEngine(std::unique_ptr<QelRecorderPort> recorder,
                               PlayerFactory createPlayer, StartTimer startTimer,
                               std::shared_ptr<QelVoiceFiles> files)
    : recorder_(std::move(recorder)),
      createPlayer_(std::move(createPlayer)),
      startTimer_(startTimer ? std::move(startTimer) : StartTimer(qtTimer)),
      files_(files ? std::move(files) : std::make_shared<QelVoiceFiles>()) {}

// The listeners and the timer callback hold `this`, so they have to go before the members do.
QelVoiceEngine::~QelVoiceEngine() {
  if (cancelDictationTimer_) cancelDictationTimer_();
  if (player_) {
    player_->playing.removeListener(playingListener_);
    player_->processing.removeListener(processingListener_);
  }
}

// The override is looked at first, so a test that sets one before the first call never builds the
// real recorder.
QelVoiceEngine& QelVoiceEngine::instance() {
  if (overridden) return *overridden;
  static QelVoiceEngine engine(makeQelRecorder(), makeQelPlayer);
  return engine;
}

void QelVoiceEngine::overrideForTesting(QelVoiceEngine* engine) { overridden = engine; }

// Two things can end an operation: a cancel raises the generation, while an account change can end
// the scope with the generation unchanged. A null scope, as cancel() leaves behind, counts as
// ended.
bool QelVoiceEngine::current(int generation, const ScopePtr& scope) const {
  return generation_ == generation && scope && scope->isCurrent();
}

void QelVoiceEngine::setFlag(bool& flag, bool on) {
  if (flag == on) return;
  flag = on;
  notify();
}

// Drops errors of an operation that is no longer current, so a late failure can't show up in the
// next one. It does not notify; callers do that afterwards.
void QelVoiceEngine::setError(int generation, const ScopePtr& scope, const char* key,
                              std::optional<QString> detail) {
  if (!current(generation, scope)) return;
  errorKey_ = key;
  errorDetail_ = std::move(detail);
}

// The request failure is caught before std::exception so that its status and code are used. Status
// 503 with code "busy" gives "HTTP 503 busy"; an empty code adds no trailing space.
QString QelVoiceEngine::describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const QelRequestFailure& failure) {
    QString text = failure.statusCode ? QStringLiteral("HTTP %1").arg(*failure.statusCode)
                                      : QStringLiteral("no response");
    if (failure.errorCode && !failure.errorCode->empty())
      text += QLatin1Char(' ') + QString::fromStdString(*failure.errorCode);
    return text;
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

// Checks the owner before sending and again after the answer, so an answer for an ended scope is
// thrown away. The exception thrown then reaches the log, but setError() drops it because the
// operation is no longer current.
async::Task<Json> QelVoiceEngine::ownedRequest(ScopePtr scope, int generation, QString path,
                                               Json body) {
  if (!current(generation, scope)) throw FormatException("qel_sign_in");
  auto isCurrent = [this, generation, scope] { return current(generation, scope); };
  auto request = MyAPI::assistantRequest(std::move(path), QStringLiteral("POST"), std::move(body),
                                         scope, isCurrent);
  Json answer = co_await std::move(request);
  if (!current(generation, scope)) throw FormatException("qel_sign_in");
  co_return answer;
}

// The order matters: cancel() raises the generation and clears busy_ during the call, so the new
// generation and busy_ = true must come after it. From generation 4, the cancel makes 5 and this
// operation runs as 6. Errors are cleared here and not in cancel(), so the last one stays readable
// after a cancel.
QelVoiceEngine::Start QelVoiceEngine::begin() {
  Start start{MyAPI::captureAccountRequestScope(), cancel(), 0};
  start.generation = ++generation_;
  errorKey_.reset();
  errorDetail_.reset();
  busy_ = true;
  return start;
}

async::Task<void> QelVoiceEngine::dictate(Transcript onTranscript) {
  if (busy_) co_return;
  auto [scope, cancelled, generation] = begin();
  notify();

  std::optional<QString> made;
  try {
    // The recorder may still be starting or stopping for earlier work; no call is made on it until
    // that clean-up has ended.
    co_await std::move(cancelled);
    // std::monostate serves as a quiet exit: its handler below logs nothing and sets no error, and
    // control still reaches the busy_ reset at the end.
    if (!current(generation, scope)) throw std::monostate{};
    auto asking = recorder_->hasPermission();
    const bool permitted = co_await std::move(asking);
    if (!current(generation, scope)) throw std::monostate{};
    if (!permitted) {
      setError(generation, scope, "qel_voice_unavailable");
      throw std::monostate{};
    }
    auto probing = recorder_->isEncoderSupported(QelEncoder::aacLc);
    const bool aac = co_await std::move(probing);
    if (!current(generation, scope)) throw std::monostate{};
    fileExtension_ = aac ? QStringLiteral("m4a") : QStringLiteral("wav");
    mimeType_ = aac ? QStringLiteral("audio/m4a") : QStringLiteral("audio/wav");
    // The recorder names an MPEG-4 file ".mp4" unless it already is.
    made = files_->create(QStringLiteral("dictation"), aac ? QStringLiteral("mp4")
                                                           : QStringLiteral("wav"));
    if (!made) throw std::runtime_error("no private folder for the recording");
    // Stored before the start is awaited, so that a cancel during the start finds the file and
    // deletes it.
    dictationFile_ = made;
    recorderStarting_ = SharedTask<std::monostate>(
        settled(recorder_->start(aac ? QelEncoder::aacLc : QelEncoder::wav, *made)));
    const auto starting = recorderStarting_;
    // The failure is kept aside so that the handle is cleared on both outcomes before the error
    // goes on.
    std::exception_ptr startFailure;
    try {
      co_await starting.get();
    } catch (...) {
      startFailure = std::current_exception();
    }
    // Another start may have replaced the handle during the wait; only this call's own is cleared.
    if (recorderStarting_ == starting) recorderStarting_ = {};
    if (startFailure) std::rethrow_exception(startFailure);
    if (!current(generation, scope)) {
      // Same generation but an ended scope means no cancel has taken over, so this call stops the
      // recorder and deletes the file itself. If a cancel did run, say from 6 to 7, cleanUp()
      // waits for this start and then does both.
      if (generation_ == generation) {
        auto stopping = stopRecorder();
        deleteDictation(co_await std::move(stopping), made);
      } else if (dictationFile_ != made) {
        // A cancel took the file; it deletes it once the recorder stopped.
        made.reset();
      }
      throw std::monostate{};
    }
    onTranscript_ = std::move(onTranscript);
    dictationScope_ = scope;
    listening_ = true;
    // After 45 seconds the dictation ends as if stopped by hand, and what was recorded is still
    // uploaded. The checks keep a late timer from stopping a newer dictation.
    cancelDictationTimer_ = startTimer_(kDictationLimit, [this, generation = generation, scope = scope] {
      if (current(generation, scope) && listening_) async::detach(stop());
    });
  } catch (const std::monostate&) {
  } catch (...) {
    const auto error = std::current_exception();
    logFailure("dictate()", error);
    setError(generation, scope, "qel_voice_error", describe(error));
    // The file is deleted here only while the engine still names it; once a cancel has taken it,
    // deleting it is up to cleanUp().
    if (!listening_ && made && dictationFile_ == made) {
      dictationFile_.reset();
      files_->remove(*made);
    }
  }
  // After a cancel, busy_ belongs to the newer generation and must not be cleared from here.
  if (generation_ == generation) {
    busy_ = false;
    notify();
  }
}

// The recorder may report another path than the one it was given, so both are removed.
// dictationFile_ is forgotten only if it names one of them, which leaves a newer dictation's file
// alone.
void QelVoiceEngine::deleteDictation(const std::optional<QString>& path,
                                     const std::optional<QString>& made) {
  if (path) files_->remove(*path);
  if (made) files_->remove(*made);
  if (dictationFile_ && (dictationFile_ == made || dictationFile_ == path)) dictationFile_.reset();
}

// A caller that arrives while a stop is running joins it and gets the same path; a finished stop
// is not reused, since its path belongs to an earlier recording.
async::Task<std::optional<QString>> QelVoiceEngine::stopRecorder() {
  if (!recorderStopping_.valid() || recorderStopping_.isDone())
    recorderStopping_ = SharedTask<std::optional<QString>>(runStopRecorder());
  const auto stopping = recorderStopping_;
  co_return co_await stopping.get();
}

// A failed stop yields no file rather than an exception, so callers go on to their own clean-up.
async::Task<std::optional<QString>> QelVoiceEngine::runStopRecorder() {
  std::optional<QString> file;
  try {
    auto stopping = recorder_->stop();
    file = co_await std::move(stopping);
  } catch (...) {
    logFailure("record stop()", std::current_exception());
  }
  co_return file;
}

// A dictation goes first. A reading is paused only when the engine is idle, so a pause or resume
// under way is not overlapped.
async::Task<void> QelVoiceEngine::stop() {
  if (listening_) {
    co_await endDictation();
  } else if (reading_ && !busy_) {
    co_await pause();
  }
}

// A reply that is playing is left alone.
async::Task<void> QelVoiceEngine::handleBackgrounded() {
  if (listening_) co_await endDictation();
}

async::Task<void> QelVoiceEngine::endDictation() {
  // The member is emptied before the call. When the limit itself got here, the timer is already
  // marked for deletion, and a second deleteLater() on it does no harm.
  if (cancelDictationTimer_) std::exchange(cancelDictationTimer_, {})();
  // Cleared before the first wait, so a second stop() during it doesn't end the dictation twice.
  listening_ = false;
  const int generation = generation_;
  const ScopePtr scope = dictationScope_;
  Transcript onTranscript = onTranscript_;
  const QString mime = mimeType_;
  // Takes the file over from the engine: a cancel during the waits below won't find it, so each
  // path from here on has to delete it.
  const std::optional<QString> made = std::exchange(dictationFile_, std::nullopt);
  notify();
  auto stopping = stopRecorder();
  std::optional<QString> file = co_await std::move(stopping);
  notify();
  // Only a file of the private folder is read or sent.
  if (file && !files_->owns(*file)) file.reset();
  // Covers a recorder that returned nothing, failed, or gave a different path: the file made for
  // it would otherwise stay behind.
  if (made && file != made) files_->remove(*made);
  if (!file) co_return;
  if (!current(generation, scope)) {
    files_->remove(*file);
    co_return;
  }
  // cancel() does not wait for this upload. The upload notices the raised generation by itself,
  // drops its result and deletes its file.
  uploading_ = SharedTask<std::monostate>(
      settled(finishDictation(generation, scope, std::move(onTranscript), mime, *file)));
  const auto uploading = uploading_;
  co_await uploading.get();
  if (uploading_ == uploading) uploading_ = {};
}

async::Task<void> QelVoiceEngine::finishDictation(int generation, ScopePtr scope,
                                                  Transcript onTranscript, QString mimeType,
                                                  QString path) {
  if (!current(generation, scope)) {
    files_->remove(path);
    co_return;
  }
  busy_ = true;
  notify();
  try {
    const std::optional<QByteArray> bytes = files_->read(path);
    if (!current(generation, scope)) throw std::monostate{};
    if (!bytes || bytes->isEmpty()) {
      setError(generation, scope, "qel_voice_error");
      throw std::monostate{};
    }
    Json body = Json::object();
    body["audio_base64"] = bytes->toBase64().toStdString();
    body["mime_type"] = mimeType.toStdString();
    auto posting = ownedRequest(scope, generation, QStringLiteral("speech-to-text"), std::move(body));
    const Json answer = co_await std::move(posting);
    if (!current(generation, scope)) throw std::monostate{};
    const Json& text = qelField(answer, "text");
    // A missing or non-string field becomes an empty text, and so does one of blanks only; both
    // end as an error instead of an empty transcript.
    const QString transcript =
        text.is_string() ? QString::fromStdString(text.get<std::string>()).trimmed() : QString();
    if (transcript.isEmpty()) {
      setError(generation, scope, "qel_voice_error");
    } else if (onTranscript) {
      // busy_ is still set during this call, so a dictate() or read() started directly from the
      // callback returns without doing anything.
      onTranscript(transcript);
    }
  } catch (const std::monostate&) {
  } catch (...) {
    const auto error = std::current_exception();
    logFailure("speech-to-text upload", error);
    setError(generation, scope, "qel_voice_error", describe(error));
  }
  files_->remove(path);
  if (generation_ == generation) busy_ = false;
  notify();
}

// Blank text returns before begin(), so it doesn't cancel what is running.
async::Task<void> QelVoiceEngine::read(QString text) {
  if (busy_ || text.trimmed().isEmpty()) co_return;
  auto [scope, cancelled, generation] = begin();
  preparingReply_ = true;
  notify();

  std::optional<QString> file;
  try {
    co_await std::move(cancelled);
    if (!current(generation, scope)) throw std::monostate{};
    Json body = Json::object();
    body["text"] = text.toStdString();
    auto posting = ownedRequest(scope, generation, QStringLiteral("text-to-speech"), std::move(body));
    const Json answer = co_await std::move(posting);
    if (!current(generation, scope)) throw std::monostate{};
    const Json& audio = qelField(answer, "audio_base64");
    QByteArray bytes;
    if (audio.is_string()) {
      // Strict decoding: one invalid character rejects the whole audio, which then counts as empty
      // and is reported as unavailable.
      const auto decoded = QByteArray::fromBase64Encoding(
          QByteArray::fromStdString(audio.get<std::string>()), QByteArray::AbortOnBase64DecodingErrors);
      if (decoded) bytes = *decoded;
    }
    if (bytes.isEmpty()) {
      setError(generation, scope, "qel_voice_unavailable");
      throw std::monostate{};
    }
    file = files_->write(QStringLiteral("reply"), QStringLiteral("mp3"), bytes);
    if (!file) throw std::runtime_error("the reply could not be written");
    if (!current(generation, scope)) throw std::monostate{};
    // The cancel in begin() took the previous player away, so a reading gets a new one.
    if (!player_) player_ = createPlayer_();
    player_->playing.removeListener(std::exchange(playingListener_, 0));
    player_->processing.removeListener(std::exchange(processingListener_, 0));
    QelPlayerPort* player = player_.get();
    // The shared handle lets a cancel wait for the load before it stops the player, which its
    // Leftovers keep alive until then.
    playerLoading_ = SharedTask<std::monostate>(settled(player->setFilePath(*file)));
    const auto loading = playerLoading_;
    std::exception_ptr loadFailure;
    try {
      co_await loading.get();
    } catch (...) {
      loadFailure = std::current_exception();
    }
    if (playerLoading_ == loading) playerLoading_ = {};
    if (loadFailure) std::rethrow_exception(loadFailure);
    // A cancel may have moved the player out during the load, so the pointer is compared as well
    // as the generation. On this exit `file` is still set and is deleted below.
    if (!current(generation, scope) || player_.get() != player) throw std::monostate{};

    const QString path = *file;
    replyFile_ = path;
    readScope_ = scope;
    readText_ = text;
    reading_ = true;
    paused_ = false;
    // On completion replyFile_ is reset along with the flags. A "not playing" event that follows
    // then fails the path check in the other listener; without it, a finished reply would show as
    // paused.
    processingListener_ =
        player->processing.addListener([this, generation = generation, scope = scope, path](QelProcessingState s) {
          if (s != QelProcessingState::completed || !current(generation, scope)) return;
          reading_ = false;
          paused_ = false;
          readText_.clear();
          notify();
          files_->remove(path);
          if (replyFile_ == path) replyFile_.reset();
        });
    // This listener is what sets reading_ and paused_ on pause and resume; pause() and resume()
    // don't touch them.
    playingListener_ = player->playing.addListener([this, generation = generation, scope = scope, path](bool playing) {
      if (!current(generation, scope) || replyFile_ != path) return;
      reading_ = playing;
      paused_ = !playing;
      notify();
    });
    file.reset();  // the reading owns it now
    // The player is a parameter and not a capture, because a coroutine's parameters live in its
    // own frame while captures would die with the lambda object.
    auto starting = [](QelPlayerPort* p) -> async::Task<void> {
      try {
        co_await p->play();
      } catch (...) {
        logFailure("play()", std::current_exception());
      }
    };
    // Detached, so busy_ can drop without waiting for play() and the reply can be paused.
    async::detach(starting(player));
  } catch (const std::monostate&) {
  } catch (...) {
    const auto error = std::current_exception();
    logFailure("read()", error);
    setError(generation, scope, "qel_voice_error", describe(error));
  }
  if (file) files_->remove(*file);
  if (generation_ == generation) {
    busy_ = false;
    preparingReply_ = false;
  }
  notify();
}

// Needs a player, which is why stop() calls it only while a reply is being read.
async::Task<void> QelVoiceEngine::pause() {
  busy_ = true;
  notify();
  const int generation = generation_;
  try {
    auto pausing = player_->pause();
    co_await std::move(pausing);
  } catch (...) {
    logFailure("pause()", std::current_exception());
  }
  if (generation_ == generation) busy_ = false;
  notify();
}

async::Task<void> QelVoiceEngine::resume() {
  // The scope is checked too, so a reply paused under one account can't go on under another.
  if (!paused_ || !player_ || busy_ || !current(generation_, readScope_)) co_return;
  const int generation = generation_;
  const ScopePtr scope = readScope_;
  QelPlayerPort* player = player_.get();
  busy_ = true;
  notify();
  try {
    if (current(generation, scope) && player_.get() == player) {
      // Handles its own failure because it may come after resume() has stopped waiting. The error
      // is shown only if the same generation and player are still in place.
      auto late = [](QelVoiceEngine* self, QelPlayerPort* p, int generation,
                     ScopePtr scope) -> async::Task<std::monostate> {
        try {
          co_await p->play();
        } catch (...) {
          const auto error = std::current_exception();
          logFailure("resume() play()", error);
          if (self->current(generation, scope) && self->player_.get() == p) {
            self->setError(generation, scope, "qel_voice_error", describe(error));
            self->notify();
          }
        }
        co_return std::monostate{};
      };
      SharedTask<std::monostate> playing(late(this, player, generation, scope));
      try {
        // Waits at most 250 ms, so a quick failure is handled while the engine is busy. A timeout
        // is no error: playback simply goes on.
        co_await async::timeout(playing.get(), kResumeWait);
      } catch (const async::TimeoutError&) {
      }
    }
  } catch (...) {
    const auto error = std::current_exception();
    logFailure("resume()", error);
    setError(generation, scope, "qel_voice_error", describe(error));
  }
  busy_ = false;
  notify();
}

async::Task<void> QelVoiceEngine::cancel() {
  // Raised first, so that listeners called by notify() below already find the old work out of
  // date. The state is then cleared before the first wait, and the engine looks idle while the
  // clean-up still runs.
  ++generation_;
  if (cancelDictationTimer_) std::exchange(cancelDictationTimer_, {})();
  dictationScope_.reset();
  onTranscript_ = {};
  readScope_.reset();
  listening_ = reading_ = paused_ = busy_ = preparingReply_ = false;
  readText_.clear();
  auto leftovers = std::make_shared<Leftovers>();
  // Chains the cancels: a second one waits for the clean-up of the first, so two clean-ups don't
  // work on the recorder at once.
  leftovers->previous = cancelling_;
  leftovers->starting = recorderStarting_;
  leftovers->stopping = recorderStopping_;
  leftovers->loading = playerLoading_;
  leftovers->player = std::move(player_);
  leftovers->playingListener = std::exchange(playingListener_, 0);
  leftovers->processingListener = std::exchange(processingListener_, 0);
  leftovers->replyFile = std::exchange(replyFile_, std::nullopt);
  leftovers->dictationFile = std::exchange(dictationFile_, std::nullopt);
  notify();
  cancelling_ = SharedTask<std::monostate>(cleanUp(std::move(leftovers)));
  const auto cancelling = cancelling_;
  co_await cancelling.get();
}

// Waits for the running steps first, because a recorder that is still starting may not yet report
// that it records. Failures are swallowed at each step so that the next still runs, and the files
// go last, after the recorder and player have been told to stop.
async::Task<std::monostate> QelVoiceEngine::cleanUp(std::shared_ptr<Leftovers> left) {
  co_await ignoringErrors(left->previous);
  co_await ignoringErrors(left->starting);
  co_await ignoringErrors(left->stopping);
  co_await ignoringErrors(left->loading);
  if (left->player) {
    left->player->playing.removeListener(left->playingListener);
    left->player->processing.removeListener(left->processingListener);
  }
  std::optional<QString> recorded;
  try {
    auto asking = recorder_->isRecording();
    const bool recording = co_await std::move(asking);
    if (recording) {
      auto stopping = stopRecorder();
      recorded = co_await std::move(stopping);
    }
  } catch (...) {
  }
  if (left->player) {
    try {
      auto stopping = left->player->stop();
      co_await std::move(stopping);
    } catch (...) {
    }
  }
  if (left->replyFile) files_->remove(*left->replyFile);
  if (left->dictationFile) files_->remove(*left->dictationFile);
  if (recorded) files_->remove(*recorded);
  co_return std::monostate{};
}

// read() takes its text by value, so the caller's string need not outlive this call.
void qelSpeak(const QString& text) { async::detach(QelVoiceEngine::instance().read(text)); }

// Returns without waiting for the clean-up; a caller that needs its end awaits cancel() itself.
void qelVoiceCancel() { async::detach(QelVoiceEngine::instance().cancel()); }

void qelVoiceHandleBackgrounded() {
  async::detach(QelVoiceEngine::instance().handleBackgrounded());
}

}  // namespace tolvan::app
