/*
 * Maps the voice engine's state and the values set from outside to the look and availability of
 * two buttons, one for dictating and one for reading a reply aloud. Engine changes arrive in
 * applyChange(), which signals the view and shows a notice when a new error appears. A press
 * checks the same enabled getter the view can use, then detaches an engine call. Later engine
 * changes update the buttons, while dictated text comes back through the transcript signal.
 */
#include "app/features/assistant/qel_voice_controls.h"

#include <QPointer>
#include <map>

#include "app/features/assistant/qel_voice_engine.h"
#include "app/services/translate.h"
#include "app/widgets/snack_bars.h"

namespace tolvan::app {

const QColor QelVoiceControlsState::kAccent = QColor(0xD2, 0xA1, 0xEC);
const QColor QelVoiceControlsState::kNormal = QColor(0xDC, 0xE4, 0xF5);
const QColor QelVoiceControlsState::kDimmed = QColor(0x5C, 0x6B, 0x87);

QelVoiceControlsState::QelVoiceControlsState(QObject* parent)
    : QObject(parent), engine_(QelVoiceEngine::instance()) {
  listener_ = engine_.changes.addListener([this](const int&) { applyChange(); });
}

QelVoiceControlsState::~QelVoiceControlsState() { engine_.changes.removeListener(listener_); }

void QelVoiceControlsState::setReplyText(const QString& text) {
  if (replyText_ == text) return;
  replyText_ = text;
  Q_EMIT changed();
}

void QelVoiceControlsState::setEnabled(bool on) {
  if (enabled_ == on) return;
  const bool was = enabled_;
  enabled_ = on;
  Q_EMIT changed();
  // Once disabled, live() is false and neither button accepts a press, so a voice still running
  // could no longer be stopped from here.
  if (was && !on) async::detach(engine_.cancel());
}

void QelVoiceControlsState::setCanStart(bool on) {
  if (canStart_ == on) return;
  canStart_ = on;
  Q_EMIT changed();
}

void QelVoiceControlsState::setBusy(bool on) {
  if (busy_ == on) return;
  busy_ = on;
  Q_EMIT changed();
}

bool QelVoiceControlsState::listening() const { return engine_.listening(); }
// engine_.busy() is the engine's own state; busy_ is set from outside and counts in waiting()
// instead.
bool QelVoiceControlsState::live() const { return enabled_ && !engine_.busy(); }
// Listening is excluded so that dictation under way can still be stopped while busy_ is set.
bool QelVoiceControlsState::waiting() const { return busy_ && !engine_.listening(); }
bool QelVoiceControlsState::preparing() const { return engine_.preparingReply(); }
bool QelVoiceControlsState::resumable() const {
  // A paused reading belongs to its text. If the reply has changed since, resuming is not offered
  // and a press reads the new reply from the start.
  return engine_.paused() && engine_.readText() == replyText_;
}

QString QelVoiceControlsState::dictateTooltip() const {
  return label(listening() ? QStringLiteral("qel_voice_stop") : QStringLiteral("qel_voice_dictate"));
}

QString QelVoiceControlsState::dictateFace() const {
  if (waiting()) return QStringLiteral("ring");
  return listening() ? QStringLiteral("stop") : QStringLiteral("mic");
}

QColor QelVoiceControlsState::dictateColor() const {
  if (listening()) return kAccent;
  return live() ? kNormal : kDimmed;
}

bool QelVoiceControlsState::dictateEnabled() const {
  // canStart_ matters only for starting: with it false, a button that is listening still accepts
  // the press that stops it.
  return live() && !waiting() && (listening() || canStart_);
}

QString QelVoiceControlsState::readTooltip() const {
  // Tested before reading(), here and in readFace(), so a reply still being prepared does not
  // offer a pause.
  if (preparing()) return label(QStringLiteral("qel_voice_reading"));
  if (engine_.reading()) return label(QStringLiteral("qel_voice_pause"));
  if (resumable()) return label(QStringLiteral("qel_voice_resume"));
  return label(QStringLiteral("qel_voice_read"));
}

QString QelVoiceControlsState::readFace() const {
  if (preparing()) return QStringLiteral("ring");
  if (engine_.reading()) return QStringLiteral("pause");
  return resumable() ? QStringLiteral("play") : QStringLiteral("speaker");
}

QColor QelVoiceControlsState::readColor() const {
  if (engine_.reading() || resumable()) return kAccent;
  return live() ? kNormal : kDimmed;
}

bool QelVoiceControlsState::readEnabled() const {
  // Pausing and resuming need neither canStart_ nor a text; only a fresh read needs both, and a
  // reply of blanks counts as none.
  return live() && !preparing() &&
         (engine_.reading() || resumable() || (canStart_ && !replyText_.trimmed().isEmpty()));
}

void QelVoiceControlsState::pressDictate() {
  if (!dictateEnabled()) return;
  if (listening()) {
    async::detach(engine_.stop());
    return;
  }
  // The engine may deliver text after these controls are gone, so the callback holds a QPointer
  // instead of this.
  QPointer<QelVoiceControlsState> self(this);
  async::detach(engine_.dictate([self](const QString& text) {
    if (self) Q_EMIT self->transcript(text);
  }));
}

void QelVoiceControlsState::pressRead() {
  if (!readEnabled()) return;
  // The Pause face leads to stop(). If the engine then reports paused() for the same text,
  // resumable() turns the next press into a resume.
  if (engine_.reading()) {
    async::detach(engine_.stop());
  } else if (resumable()) {
    async::detach(engine_.resume());
  } else {
    async::detach(engine_.read(replyText_));
  }
}

// Tries the translation, then the built-in English text, and last returns the key itself, so a
// label is not blank merely because a translation is missing.
QString QelVoiceControlsState::label(const QString& key) {
  static const std::map<QString, QString> builtIn{
      {QStringLiteral("qel_voice_dictate"), QStringLiteral("Dictate message")},
      {QStringLiteral("qel_voice_stop"), QStringLiteral("Stop voice")},
      {QStringLiteral("qel_voice_read"), QStringLiteral("Read Qel's reply")},
      {QStringLiteral("qel_voice_pause"), QStringLiteral("Pause reading")},
      {QStringLiteral("qel_voice_resume"), QStringLiteral("Resume reading")},
      {QStringLiteral("qel_voice_unavailable"),
       QStringLiteral("Voice is unavailable on this device. You can type your message.")},
      {QStringLiteral("qel_voice_error"),
       QStringLiteral("Voice could not start. Check device permissions and try again.")},
      {QStringLiteral("qel_voice_listening"), QStringLiteral("Listening…")},
      {QStringLiteral("qel_voice_reading"), QStringLiteral("Reading reply…")},
  };
  const QString text = services::tr(key);
  if (text != key) return text;
  const auto it = builtIn.find(key);
  return it == builtIn.end() ? key : it->second;
}

QString QelVoiceControlsState::errorText(const QString& key, const QString& detail) {
  QString text = label(key);
  QString trimmed = detail.trimmed();
  if (trimmed.isEmpty()) return text;
  // A detail of exactly kDetailLimit characters stays whole; a longer one is cut to that length
  // and gains the ellipsis, ending one character over the limit.
  if (trimmed.size() > kDetailLimit) trimmed = trimmed.left(kDetailLimit) + QStringLiteral("…");
  return text + QLatin1Char('\n') + trimmed;
}

// Runs on each engine change, whatever its cause, so shownError_ keeps a lasting error from being
// announced again and again. Two changes with the same key give one notice, even if the detail
// differs.
void QelVoiceControlsState::applyChange() {
  Q_EMIT changed();
  const auto& key = engine_.errorKey();
  if (!key) {
    // Forgetting the key once the engine reports no error lets the same error be announced when it
    // returns.
    shownError_.clear();
    return;
  }
  const QString errorKey = QString::fromStdString(*key);
  if (errorKey == shownError_) return;
  shownError_ = errorKey;
  const QString detail = engine_.errorDetail().value_or(QString());
  // The display time depends on the same trimmed test that errorText() uses to add the second
  // line.
  SnackBars::instance().showNotice(errorText(errorKey, detail), errorKey,
                                   QStringLiteral("qel_voice_failed"), QStringLiteral("error"),
                                   detail.trimmed().isEmpty() ? kPlainMs : kDetailMs);
}

}  // namespace tolvan::app
