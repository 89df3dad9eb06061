#pragma once

// The updater's row on the settings page: the running version or the
// updater's step in one subtitle, and the one action that fits the step.
// It holds no state of its own: it rebuilds from AppUpdater's state.

#include <QObject>

#include "app/services/update/app_updater.h"

namespace tolvan::app {

struct UpdateTileView {
  QString subtitle;
  QString trailing;  // "badge", "spinner", "progress" or "pill"
  QString badgeText;
  QString pillKey;
  QString pillText;
  std::optional<double> progress;
  bool tappable = false;
};

UpdateTileView updateTileView(const UpdateState& state, const QString& installedVersion);

class UpdateSettingsTileModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(QString trailing READ trailing NOTIFY changed)
  Q_PROPERTY(QString badgeText READ badgeText NOTIFY changed)
  Q_PROPERTY(QString pillKey READ pillKey NOTIFY changed)
  Q_PROPERTY(QString pillText READ pillText NOTIFY changed)
  Q_PROPERTY(double progress READ progress NOTIFY changed)
  Q_PROPERTY(bool progressKnown READ progressKnown NOTIFY changed)

 public:
  explicit UpdateSettingsTileModel(QObject* parent = nullptr);
  UpdateSettingsTileModel(AppUpdater* updater, std::function<QString()> installedVersion, QObject* parent = nullptr);
  ~UpdateSettingsTileModel() override;

  QString title() const;
  QString subtitle() const { return view_.subtitle; }
  QString trailing() const { return view_.trailing; }
  QString badgeText() const { return view_.badgeText; }
  QString pillKey() const { return view_.pillKey; }
  QString pillText() const { return view_.pillText; }
  double progress() const { return view_.progress.value_or(0); }
  bool progressKnown() const { return view_.progress.has_value(); }
  // The row and its pill: check, update, restart or retry, as the phase says.
  Q_INVOKABLE void tap();

 Q_SIGNALS:
  void changed();

 private:
  void rebuild();
  AppUpdater* updater_;
  std::function<QString()> installedVersion_;
  int listener_ = 0;
  UpdateTileView view_;
};

}  // namespace tolvan::app
