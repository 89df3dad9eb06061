#pragma once

// The connect status label's state and texts: its variant, the phase, the
// moment it first saw the connection and the one-second tick of variant C
// (the status block's clock uses the same state with `everySecond`).

#include <QColor>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>

#include "app/widgets/home/status_design.h"

namespace tolvan::app {

// The label's colours, one palette per theme brightness.
struct ConnectLabelPalette {
  QColor textColor, mutedColor, onColor, offColor, busyColor, cardColor, quietFillColor,
      outlineColor, quietTextColor, primaryColor, dangerColor;
  static const ConnectLabelPalette& dark();
  static const ConnectLabelPalette& light();
  QColor phaseColor(ConnectLabelPhase phase) const;
};

// The action button's look in a phase and styling.
struct ConnectButtonLook {
  QColor fill, text, outline;  // an invalid outline: none
};
ConnectButtonLook connectButtonLook(const ConnectLabelPalette& palette, ConnectLabelPhase phase,
                                    bool danger);

class ConnectStatusLabelState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString variant READ variant WRITE setVariant NOTIFY changed)
  Q_PROPERTY(QString phase READ phase WRITE setPhase NOTIFY changed)
  Q_PROPERTY(QString location MEMBER location_ NOTIFY changed)
  Q_PROPERTY(bool hasAction MEMBER hasAction_ NOTIFY changed)
  Q_PROPERTY(bool darkTheme MEMBER darkTheme_ NOTIFY changed)
  Q_PROPERTY(bool darkStatusColor MEMBER darkStatusColor_ NOTIFY changed)
  // Rebuild every second while on, whatever the variant (the status block).
  Q_PROPERTY(bool everySecond READ everySecond WRITE setEverySecond NOTIFY changed)
  Q_PROPERTY(QString lineText READ lineText NOTIFY changed)
  Q_PROPERTY(QString statusLineText READ statusLineText NOTIFY changed)
  Q_PROPERTY(QString cardTitle READ cardTitle NOTIFY changed)
  Q_PROPERTY(QString cardSubtitle READ cardSubtitle NOTIFY changed)
  Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY changed)
  // Milliseconds since the label first saw the connection (0 while not on).
  Q_PROPERTY(double connectedMs READ connectedMs NOTIFY changed)
  Q_PROPERTY(QString buttonText READ buttonText NOTIFY changed)
  Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY changed)
  Q_PROPERTY(QColor phaseColor READ phaseColor NOTIFY changed)
  Q_PROPERTY(QColor statusLineColor READ statusLineColor NOTIFY changed)
  Q_PROPERTY(QColor mutedColor READ mutedColor NOTIFY changed)
  Q_PROPERTY(QColor cardColor READ cardColor NOTIFY changed)
  Q_PROPERTY(bool ticking READ ticking NOTIFY changed)
  // The action button's colours, plain and with danger styling: properties,
  // so that bindings follow the phase.
  Q_PROPERTY(QColor plainFill READ plainFill NOTIFY changed)
  Q_PROPERTY(QColor dangerFill READ dangerFill NOTIFY changed)
  Q_PROPERTY(QColor plainTextColor READ plainTextColor NOTIFY changed)
  Q_PROPERTY(QColor dangerTextColor READ dangerTextColor NOTIFY changed)
  Q_PROPERTY(QColor plainOutline READ plainOutline NOTIFY changed)
  Q_PROPERTY(QColor dangerOutline READ dangerOutline NOTIFY changed)

 public:
  explicit ConnectStatusLabelState(QObject* parent = nullptr);

  QString variant() const { return variantName(variant_); }
  void setVariant(const QString& name);
  QString phase() const { return phaseName(phase_); }
  void setPhase(const QString& name);
  bool everySecond() const { return everySecond_; }
  void setEverySecond(bool on);

  QString lineText() const;        // variant A
  QString statusLineText() const;  // variant B
  QString cardTitle() const;       // variant C
  QString cardSubtitle() const;
  QString elapsedText() const;
  double connectedMs() const;
  QString buttonText() const;
  bool buttonEnabled() const { return !isBusy(phase_) && hasAction_; }
  // The action button's colours with danger styling or plain.
  QColor buttonFill(bool danger) const;
  QColor buttonTextColor(bool danger) const;
  QColor buttonOutline(bool danger) const;  // transparent: none
  QColor plainFill() const { return buttonFill(false); }
  QColor dangerFill() const { return buttonFill(true); }
  QColor plainTextColor() const { return buttonTextColor(false); }
  QColor dangerTextColor() const { return buttonTextColor(true); }
  QColor plainOutline() const { return buttonOutline(false); }
  QColor dangerOutline() const { return buttonOutline(true); }
  QColor phaseColor() const { return palette().phaseColor(phase_); }
  QColor statusLineColor() const;
  QColor mutedColor() const { return palette().mutedColor; }
  QColor cardColor() const { return palette().cardColor; }
  bool ticking() const { return tick_.isActive(); }
  std::optional<qint64> connectedSince() const { return connectedSince_; }

  // Milliseconds since the epoch; tests set it.
  static std::function<qint64()>& clock();

 Q_SIGNALS:
  void changed();

 private:
  void sync();
  const ConnectLabelPalette& palette() const;

  ConnectLabelVariant variant_ = ConnectLabelVariant::b;
  ConnectLabelPhase phase_ = ConnectLabelPhase::off;
  QString location_;
  bool hasAction_ = false;
  bool darkTheme_ = true;
  bool darkStatusColor_ = true;
  bool everySecond_ = false;
  std::optional<qint64> connectedSince_;
  QTimer tick_;
};

}  // namespace tolvan::app
