#pragma once

// The state behind the two voice buttons beside the assistant's input field:
// dictate or stop, and read, pause or resume the last reply. It follows the
// shared voice engine and shows each new engine error once as a snack bar;
// the panel sets its inputs from the controller. When `enabled` turns off
// (the panel closes, the user signs out, the controller gets busy) the
// engine is cancelled.

#include <QColor>
#include <QObject>
#include <QString>

namespace tolvan::app {

class QelVoiceEngine;

class QelVoiceControlsState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString replyText READ replyText WRITE setReplyText NOTIFY changed)
  Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY changed)
  Q_PROPERTY(bool canStart READ canStart WRITE setCanStart NOTIFY changed)
  Q_PROPERTY(bool busy READ busy WRITE setBusy NOTIFY changed)
  Q_PROPERTY(bool listening READ listening NOTIFY changed)
  Q_PROPERTY(QString dictateTooltip READ dictateTooltip NOTIFY changed)
  Q_PROPERTY(QString dictateFace READ dictateFace NOTIFY changed)
  Q_PROPERTY(QColor dictateColor READ dictateColor NOTIFY changed)
  Q_PROPERTY(bool dictateEnabled READ dictateEnabled NOTIFY changed)
  Q_PROPERTY(QString readTooltip READ readTooltip NOTIFY changed)
  Q_PROPERTY(QString readFace READ readFace NOTIFY changed)
  Q_PROPERTY(QColor readColor READ readColor NOTIFY changed)
  Q_PROPERTY(bool readEnabled READ readEnabled NOTIFY changed)

 public:
  static constexpr int kRingSize = 20;
  static constexpr int kRingStroke = 2;
  static constexpr int kDetailLimit = 300;
  static constexpr int kPlainMs = 4000;
  static constexpr int kDetailMs = 12000;
  static const QColor kAccent, kNormal, kDimmed;

  explicit QelVoiceControlsState(QObject* parent = nullptr);
  ~QelVoiceControlsState() override;

  const QString& replyText() const { return replyText_; }
  void setReplyText(const QString& text);
  bool enabled() const { return enabled_; }
  void setEnabled(bool on);
  bool canStart() const { return canStart_; }
  void setCanStart(bool on);
  bool busy() const { return busy_; }
  void setBusy(bool on);

  bool listening() const;
  bool live() const;
  bool waiting() const;
  bool preparing() const;
  bool resumable() const;

  // Faces: "ring", "stop", "mic"; and "ring", "pause", "play", "speaker".
  QString dictateTooltip() const;
  QString dictateFace() const;
  QColor dictateColor() const;
  bool dictateEnabled() const;
  QString readTooltip() const;
  QString readFace() const;
  QColor readColor() const;
  bool readEnabled() const;

  Q_INVOKABLE void pressDictate();
  Q_INVOKABLE void pressRead();

  // A key's translation, else its built-in English text, else the key.
  static QString label(const QString& key);
  // The snack bar's text for an error key and its detail.
  static QString errorText(const QString& key, const QString& detail);

 Q_SIGNALS:
  void changed();
  // A dictated text, for the panel to append and send as spoken.
  void transcript(const QString& text);

 private:
  void applyChange();

  QelVoiceEngine& engine_;
  int listener_ = 0;
  QString replyText_;
  bool enabled_ = false;
  bool canStart_ = false;
  bool busy_ = false;
  QString shownError_;
};

}  // namespace tolvan::app
