#pragma once

// The speed-limit vocabulary as the screens show it: the server's rollout
// state of a limit and its text, a limit's one-line summary and the editor
// of one limit (a mode, and download and upload in Mbit/s).

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "app/models/share_load.h"
#include "platform/async/task.h"

namespace tolvan::app {

enum class SpeedLimitState { applied, pending, unsupported, failed, none };
SpeedLimitState parseSpeedLimitState(const models::Json* value);
const char* speedLimitStateName(SpeedLimitState state);
QString speedLimitStateText(SpeedLimitState state);

// The mode's text: the value text of a limit, else the unlimited text (for
// `inherit`, `inheritLabel` when given).
QString speedLimitSummary(const models::SpeedLimit& limit,
                          const std::optional<QString>& inheritLabel = std::nullopt);

// The state of the editor of one limit; QML draws it and forwards the taps.
class SpeedLimitEditorState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString mode READ mode NOTIFY changed)
  Q_PROPERTY(QStringList modes READ modes CONSTANT)
  Q_PROPERTY(QString download READ download NOTIFY changed)
  Q_PROPERTY(QString upload READ upload NOTIFY changed)
  Q_PROPERTY(QString downloadError READ downloadError NOTIFY changed)
  Q_PROPERTY(QString uploadError READ uploadError NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(QString saved READ saved NOTIFY changed)
  Q_PROPERTY(bool saving READ saving NOTIFY changed)

 public:
  // Completes with nothing on success, else the text to show.
  using Save = std::function<async::Task<std::optional<QString>>(models::SpeedLimit)>;

  SpeedLimitEditorState(models::SpeedLimit initial, std::vector<models::SpeedLimitMode> modes,
                        Save onSave, std::optional<QString> inheritLabel = std::nullopt,
                        QObject* parent = nullptr);

  QString mode() const { return speedLimitModeName(mode_); }
  QStringList modes() const;
  Q_INVOKABLE QString modeLabel(const QString& mode) const;
  QString download() const { return down_; }
  QString upload() const { return up_; }
  QString downloadError() const { return fieldError(down_); }
  QString uploadError() const { return fieldError(up_); }
  QString error() const { return error_.value_or(QString()); }
  QString saved() const { return saved_.value_or(QString()); }
  bool saving() const { return saving_; }

  Q_INVOKABLE void selectMode(const QString& mode);
  // Typed text: only digits, "." and "," are kept.
  Q_INVOKABLE void setDownload(const QString& text);
  Q_INVOKABLE void setUpload(const QString& text);
  Q_INVOKABLE void save();
  // The limit the fields hold now; none while a field is wrong or both are empty.
  std::optional<models::SpeedLimit> value() const;
  async::Task<> saveNow();

 Q_SIGNALS:
  void changed();

 private:
  QString fieldError(const QString& text) const;
  void edited(QString& field, const QString& text);

  std::vector<models::SpeedLimitMode> modes_;
  models::SpeedLimitMode mode_;
  QString down_, up_;
  Save onSave_;
  std::optional<QString> inheritLabel_;
  bool saving_ = false, showErrors_ = false;
  std::optional<QString> error_, saved_;
};

}  // namespace tolvan::app
