#pragma once

// The look of the connect control: which status design dresses it, the phase
// every status piece shows, their colours and texts, and the connect label's
// variant. Design and variant come from build-time words
// (TOLVAN_STATUS_DESIGN, TOLVAN_CONNECT_LABEL).

#include <QColor>
#include <QObject>
#include <QString>
#include <chrono>
#include <optional>
#include <string_view>

namespace tolvan::app {

enum class VpnStatusDesign {
  ring,
  capsule,
  accent,
  halo,
  arc,
  header,
  gearA,
  gearB,
  gearC,
  jelly,
  liquid,
  globe,
  current
};
enum class ConnectLabelPhase { off, connecting, on, disconnecting };
enum class ConnectLabelVariant { off, a, b, c };

inline bool isBusy(ConnectLabelPhase phase) {
  return phase == ConnectLabelPhase::connecting || phase == ConnectLabelPhase::disconnecting;
}

// "ring", "gearC", ...; and back (none for an unknown name).
QString designName(VpnStatusDesign design);
std::optional<VpnStatusDesign> designFromName(const QString& name);
// "off", "connecting", "on", "disconnecting"; unknown names give off.
QString phaseName(ConnectLabelPhase phase);
ConnectLabelPhase phaseFromName(const QString& name);
QString variantName(ConnectLabelVariant variant);

// The build-time design word, trimmed and lower-cased; unknown and empty give gearC.
VpnStatusDesign parseStatusDesign(std::string_view word);
// The build-time label word: a, c, off/0, b/on/true/1/empty; anything else off.
ConnectLabelVariant parseConnectLabel(std::string_view word);

// The design shows no connect label in any slot (and the slot above the ring grows).
bool hidesConnectLabel(VpnStatusDesign design);
// The rotating ring border turns green while connected.
bool greenRingWhenOn(VpnStatusDesign design);

// The shared phase colours: green on, amber off, light blue while busy.
QColor phaseColor(ConnectLabelPhase phase);
// The gear status's own palette.
QColor gearColor(ConnectLabelPhase phase);
// "vpn_status_protected", "vpn_status_not_protected" or the busy text's key.
QString phaseTextKey(ConnectLabelPhase phase);
QString busyTextKey(ConnectLabelPhase phase);

// The interface language writes right to left here (Arabic or Urdu, after
// deprecated codes are mapped).
bool rightToLeftLanguage(const QString& languageCode);

// Connected time: "4:07" below an hour, "1:04:07" from then on; negative is zero.
QString connectedClockText(std::chrono::milliseconds elapsed);

// Process-wide: the design and the label variant, fixed on first read; tests
// may force another design, and the page rebuilds when it changes.
class VpnStatusDesignFlag : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString design READ designText NOTIFY changed)
  Q_PROPERTY(QString labelVariant READ variantText NOTIFY changed)
  Q_PROPERTY(bool hidesConnectLabel READ hidesLabel NOTIFY changed)
  Q_PROPERTY(bool greenRingWhenOn READ greenRing NOTIFY changed)

 public:
  static VpnStatusDesignFlag& instance();
  VpnStatusDesign design() const { return design_; }
  ConnectLabelVariant variant() const { return variant_; }
  QString designText() const { return designName(design_); }
  QString variantText() const { return variantName(variant_); }
  bool hidesLabel() const { return hidesConnectLabel(design_); }
  bool greenRing() const { return greenRingWhenOn(design_); }

  void setForTest(VpnStatusDesign design, ConnectLabelVariant variant);
  void resetForTest();

 Q_SIGNALS:
  void changed();

 private:
  VpnStatusDesignFlag();
  VpnStatusDesign design_;
  ConnectLabelVariant variant_;
};

// Whether the platform asks to disable animations (this platform has no such
// setting to read, so it is off unless set), and whether anything is on screen
// to animate: while the window is minimised or hidden (the app's lifecycle
// "hidden" or "paused") no animation runs, so that no frame clock wakes the
// program.
class MotionSetting : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool animationsDisabled READ animationsDisabled NOTIFY changed)
  Q_PROPERTY(bool live READ live NOTIFY changed)
 public:
  static MotionSetting& instance();
  bool animationsDisabled() const { return disabled_; }
  void setAnimationsDisabled(bool disabled);
  bool live() const { return live_; }

 Q_SIGNALS:
  void changed();

 private:
  MotionSetting();
  ~MotionSetting() override;
  void setLive(bool live);

  bool disabled_ = false;
  bool live_ = true;
  int lifecycleListener_ = 0;
};

// The texts of the status pieces, for QML (translated in the running language).
class StatusTexts : public QObject {
  Q_OBJECT
 public:
  static StatusTexts& instance();
  Q_INVOKABLE QColor phaseColor(const QString& phase) const;
  Q_INVOKABLE QColor gearColor(const QString& phase) const;
  Q_INVOKABLE QString busyText(const QString& phase) const;
  // The phase line of the chip and the arc.
  Q_INVOKABLE QString phaseText(const QString& phase) const;
  // "VPN ON"/"VPN OFF"/busy text, upper-cased unless right to left.
  Q_INVOKABLE QString gearWord(const QString& phase) const;
  // gearC's state word: "ON"/"OFF"/busy text.
  Q_INVOKABLE QString gearStateWord(const QString& phase) const;
  Q_INVOKABLE double gearLetterSpacing(const QString& design) const;
  Q_INVOKABLE QString capsuleText(const QString& phase, const QString& country,
                                  const QString& address) const;
  Q_INVOKABLE QString blockTitle(const QString& phase) const;
  // `connectedMs` is the time since the connection, for the clock.
  Q_INVOKABLE QString blockSubline(const QString& phase, const QString& country,
                                   double connectedMs) const;
  Q_INVOKABLE QString arcText(const QString& phase, const QString& country) const;
  Q_INVOKABLE bool rightToLeft() const;
};

}  // namespace tolvan::app
