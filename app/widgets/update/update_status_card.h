#pragma once

// The update status card: one UpdateState shown as a badge, a title, a
// subtitle, the one action that fits and, while downloading or installing,
// a progress bar. UpdateCardView is the pure decision for one state; the
// QObject holds it for the QML card and turns taps into its owner's calls.

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "app/services/update/app_updater.h"

namespace tolvan::app {

// Translation keys of a failure's title and text.
QString updateFailureTitle(const UpdateState& state);
QString updateFailureText(const std::optional<UpdateFailure>& failure);
// A byte count as megabytes, one decimal below 100 ("update_mb").
QString updateMb(qint64 bytes);
// The whole percentage, rounded down; 0 while unknown.
int updatePercent(const UpdateState& state);

struct UpdateCardView {
  bool shown = false;
  QString key;           // "update-card-available" …
  QString accent;        // "#ffa5bcff" blue, "#ff78d6a2" green, "#ffffc46b" amber
  QString badgeIcon;     // "arrow_down", "check", "restart", "error", or empty
  bool spinner = false;  // with `progress` when known, else endless
  QString title;
  QString subtitle;
  QString pillKey;  // empty: no pill
  QString pillText;
  QString pillIcon;
  QString closeKey;  // empty: no close button
  QString closeTooltip;
  bool progressBar = false;
  std::optional<double> progress;
  bool actionRow = false;  // the ready card's row: warning and restart pill
  bool vpnWarning = false;
  QString vpnWarningText;
};

// `canClose`: the owner gave a close callback.
UpdateCardView updateCardView(const UpdateState& state, const QString& installedVersion, bool canClose);

class UpdateStatusCardModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(QString phaseKey READ phaseKey NOTIFY changed)
  Q_PROPERTY(QString accent READ accent NOTIFY changed)
  Q_PROPERTY(QString badgeIcon READ badgeIcon NOTIFY changed)
  Q_PROPERTY(bool spinner READ spinner NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(QString pillKey READ pillKey NOTIFY changed)
  Q_PROPERTY(QString pillText READ pillText NOTIFY changed)
  Q_PROPERTY(QString pillIcon READ pillIcon NOTIFY changed)
  Q_PROPERTY(QString closeKey READ closeKey NOTIFY changed)
  Q_PROPERTY(QString closeTooltip READ closeTooltip NOTIFY changed)
  Q_PROPERTY(bool progressBar READ progressBar NOTIFY changed)
  Q_PROPERTY(double progress READ progress NOTIFY changed)
  Q_PROPERTY(bool progressKnown READ progressKnown NOTIFY changed)
  Q_PROPERTY(bool actionRow READ actionRow NOTIFY changed)
  Q_PROPERTY(bool vpnWarning READ vpnWarning NOTIFY changed)
  Q_PROPERTY(QString vpnWarningText READ vpnWarningText NOTIFY changed)
  Q_PROPERTY(QString restartText READ restartText NOTIFY changed)

 public:
  explicit UpdateStatusCardModel(QObject* parent = nullptr) : QObject(parent) {}
  void show(const UpdateState& state, const QString& installedVersion, bool canClose);
  const UpdateCardView& view() const { return view_; }

  bool shown() const { return view_.shown; }
  QString phaseKey() const { return view_.key; }
  QString accent() const { return view_.accent; }
  QString badgeIcon() const { return view_.badgeIcon; }
  bool spinner() const { return view_.spinner; }
  QString title() const { return view_.title; }
  QString subtitle() const { return view_.subtitle; }
  QString pillKey() const { return view_.pillKey; }
  QString pillText() const { return view_.pillText; }
  QString pillIcon() const { return view_.pillIcon; }
  QString closeKey() const { return view_.closeKey; }
  QString closeTooltip() const { return view_.closeTooltip; }
  bool progressBar() const { return view_.progressBar; }
  double progress() const { return view_.progress.value_or(0); }
  bool progressKnown() const { return view_.progress.has_value(); }
  bool actionRow() const { return view_.actionRow; }
  bool vpnWarning() const { return view_.vpnWarning; }
  QString vpnWarningText() const { return view_.vpnWarningText; }
  QString restartText() const;

  // The pill (update, retry), the ready row's restart and the close button.
  Q_INVOKABLE void pill();
  Q_INVOKABLE void restart();
  Q_INVOKABLE void close();

  std::function<void()> onUpdate, onCancel, onRestart, onRetry, onDismiss;

 Q_SIGNALS:
  void changed();

 private:
  UpdateCardView view_;
  UpdatePhase phase_ = UpdatePhase::idle;
};

}  // namespace tolvan::app
