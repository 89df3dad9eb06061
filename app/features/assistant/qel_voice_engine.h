#pragma once

// The assistant's voice: a dictation recorded from the microphone and turned
// into text by the server, and a reply turned into speech by the server and
// played, with pause and resume. Every operation remembers the generation
// and the account scope it started with and acts after a wait only while
// both hold; `cancel` raises the generation, so whatever ran before drops
// its outcome. Recorder start and stop, player load and cancel are each
// single-flight, and a cancel waits for them, so the recorder and the player
// never get overlapping calls. Recordings and replies live only in the
// engine's private folder and are deleted on every way out.

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "app/features/assistant/qel_voice_files.h"
#include "app/features/assistant/qel_voice_ports.h"
#include "app/models/json_read.h"
#include "app/services/account_request_scope.h"
#include "app/utils/shared_task.h"
#include "app/utils/value_notifier.h"
#include "platform/async/task.h"

namespace tolvan::app {

class QelVoiceEngine {
 public:
  using Transcript = std::function<void(const QString&)>;
  using PlayerFactory = std::function<std::unique_ptr<QelPlayerPort>()>;
  // Starts a one-shot timer; the answer cancels it.
  using StartTimer =
      std::function<std::function<void()>(std::chrono::milliseconds, std::function<void()>)>;

  // Without a timer, Qt's; without files, a folder of the engine's own.
  QelVoiceEngine(std::unique_ptr<QelRecorderPort> recorder, PlayerFactory createPlayer,
                 StartTimer startTimer = {}, std::shared_ptr<QelVoiceFiles> files = {});
  ~QelVoiceEngine();
  QelVoiceEngine(const QelVoiceEngine&) = delete;
  QelVoiceEngine& operator=(const QelVoiceEngine&) = delete;

  // The shared engine on Qt Multimedia, made on first use (or the one a test set).
  static QelVoiceEngine& instance();
  static void overrideForTesting(QelVoiceEngine* engine);

  static constexpr std::chrono::milliseconds kDictationLimit{45'000};
  static constexpr std::chrono::milliseconds kResumeWait{250};

  bool listening() const { return listening_; }
  bool reading() const { return reading_; }
  bool paused() const { return paused_; }
  bool busy() const { return busy_; }
  bool preparingReply() const { return preparingReply_; }
  int generation() const { return generation_; }
  const std::optional<std::string>& errorKey() const { return errorKey_; }
  const std::optional<QString>& errorDetail() const { return errorDetail_; }
  const QString& readText() const { return readText_; }
  const QString& fileExtension() const { return fileExtension_; }
  const QString& mimeType() const { return mimeType_; }
  QelVoiceFiles& files() { return *files_; }

  // Records a dictation; its text goes to `onTranscript`.
  async::Task<void> dictate(Transcript onTranscript);
  // Ends the dictation and uploads it, or pauses the reply that plays.
  async::Task<void> stop();
  async::Task<void> read(QString text);
  async::Task<void> resume();
  // Stops everything at once; ends when the clean-up is done.
  async::Task<void> cancel();
  // The app left the foreground: a dictation ends as with `stop`.
  async::Task<void> handleBackgrounded();

  // Tests of the voice's readers set the two flags directly.
  void setListening(bool on) { setFlag(listening_, on); }
  void setReading(bool on) { setFlag(reading_, on); }

  // Raised on every change of the voice state.
  ValueNotifier<int> changes{0};

  // "HTTP <status>[ <code>]" or "no response" for a request failure, else the error's text.
  static QString describe(std::exception_ptr error);

 private:
  bool current(int generation, const services::ScopePtr& scope) const;
  // What a dictation and a reading start with: the account they act for, the
  // cancel of whatever ran before, and a new generation with no error.
  struct Start {
    services::ScopePtr scope;
    async::Task<void> cancelled;
    int generation;
  };
  Start begin();
  void notify() { changes.setValue(changes.value() + 1); }
  void setFlag(bool& flag, bool on);
  void setError(int generation, const services::ScopePtr& scope, const char* key,
                std::optional<QString> detail = std::nullopt);
  async::Task<models::Json> ownedRequest(services::ScopePtr scope, int generation, QString path,
                                         models::Json body);
  async::Task<std::optional<QString>> stopRecorder();
  async::Task<std::optional<QString>> runStopRecorder();
  async::Task<void> endDictation();
  async::Task<void> finishDictation(int generation, services::ScopePtr scope, Transcript onTranscript,
                                    QString mimeType, QString path);
  async::Task<void> pause();
  void deleteDictation(const std::optional<QString>& path, const std::optional<QString>& made);
  struct Leftovers;
  async::Task<std::monostate> cleanUp(std::shared_ptr<Leftovers> leftovers);

  std::unique_ptr<QelRecorderPort> recorder_;
  PlayerFactory createPlayer_;
  StartTimer startTimer_;
  std::shared_ptr<QelVoiceFiles> files_;
  std::unique_ptr<QelPlayerPort> player_;

  int generation_ = 0;
  bool listening_ = false;
  bool reading_ = false;
  bool paused_ = false;
  bool busy_ = false;
  bool preparingReply_ = false;
  std::optional<std::string> errorKey_;
  std::optional<QString> errorDetail_;
  QString readText_;
  QString fileExtension_ = QStringLiteral("m4a");
  QString mimeType_ = QStringLiteral("audio/m4a");

  services::ScopePtr dictationScope_;
  Transcript onTranscript_;
  std::function<void()> cancelDictationTimer_;
  std::optional<QString> dictationFile_;
  services::ScopePtr readScope_;
  std::optional<QString> replyFile_;
  int playingListener_ = 0;
  int processingListener_ = 0;

  SharedTask<std::monostate> cancelling_;
  SharedTask<std::monostate> recorderStarting_;
  SharedTask<std::optional<QString>> recorderStopping_;
  SharedTask<std::monostate> playerLoading_;
  SharedTask<std::monostate> uploading_;
};

inline bool qelVoiceListening() { return QelVoiceEngine::instance().listening(); }
inline bool qelVoiceReading() { return QelVoiceEngine::instance().reading(); }
// Reads a text aloud with the shared engine.
void qelSpeak(const QString& text);
void qelVoiceCancel();
void qelVoiceHandleBackgrounded();

}  // namespace tolvan::app
