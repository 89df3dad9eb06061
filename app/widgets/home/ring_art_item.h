#pragma once

// One painted status piece with its loop: the ring art (globe, liquid,
// jelly), the halo rings, the arced status text or the idle halo. The loop
// value runs from 0 to 1 and wraps, advanced on the window's frame clock
// (each swapped frame asks for the next while the loop runs); it stands still
// at 0.25 (the idle halo at 0.16) while animations are disabled.
// A program that stays open all day must not draw while nothing changes: the
// loop runs throughout a busy phase, but in a steady one (off, on) only for
// `kSettleLoops` loops after the piece was shown or its inputs changed, then
// comes to rest at its still value as it passes it, so that the picture does
// not jump. Nothing runs while the window is minimised or hidden.

#include <QElapsedTimer>
#include <QMetaObject>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QString>
#include <QTimer>

#include "app/widgets/home/status_design.h"

namespace tolvan::app {

// The loop of one piece: its period and run rule.
struct ArtLoopRule {
  int periodMs = 0;
  bool running = false;
  // A changed period is taken over (the ring art); else the first one stays.
  bool adoptsPeriod = true;
  double frozenValue = 0.25;
};
// The rule of a piece ("globe", "liquid", "jelly", "halo", "arc", "idleHalo") in a phase.
ArtLoopRule artLoopRule(const QString& kind, ConnectLabelPhase phase);

class RingArtItem : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString kind READ kind WRITE setKind NOTIFY inputsChanged)
  Q_PROPERTY(QString phase READ phase WRITE setPhase NOTIFY inputsChanged)
  Q_PROPERTY(QString flag READ flag WRITE setFlag NOTIFY inputsChanged)
  Q_PROPERTY(QString country READ country WRITE setCountry NOTIFY inputsChanged)
  // The connect ring's diameter; halo and arc scale from it.
  Q_PROPERTY(double ringSize READ ringSize WRITE setRingSize NOTIFY inputsChanged)
  Q_PROPERTY(double value READ value NOTIFY frame)
  Q_PROPERTY(bool running READ running NOTIFY inputsChanged)
  Q_PROPERTY(int periodMs READ periodMs NOTIFY inputsChanged)
  Q_PROPERTY(int frames READ frames NOTIFY frame)

 public:
  explicit RingArtItem(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;
  // Nothing is drawn below one pixel: the painted item's texture would be empty
  // (the ring grows from 0 as it first lays out, and shrinks as the sheet rises).
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;

  QString kind() const { return kind_; }
  QString phase() const { return phaseName(phase_); }
  QString flag() const { return flag_; }
  QString country() const { return country_; }
  double ringSize() const { return ringSize_; }
  void setKind(const QString& kind);
  void setPhase(const QString& phase);
  void setFlag(const QString& flag);
  void setCountry(const QString& country);
  void setRingSize(double size);

  // The value painted now.
  double value() const;
  bool running() const;
  // Whether a steady phase's loop has come to rest (until the next change).
  bool resting() const { return resting_; }
  int periodMs() const { return periodMs_; }
  int frames() const { return frames_; }
  // Moves the loop by `ms` (tests; the frame clock does it otherwise).
  void advance(double ms);
  // Ends the settling time at once (tests; its timer does it otherwise).
  void endSettling();

  static constexpr int kSettleLoops = 2;

 Q_SIGNALS:
  void inputsChanged();
  void frame();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& data) override;

 private:
  void sync();
  // A change the user should see move: the steady loop plays again.
  void wake();
  void onFrameSwapped();
  void attachWindow(QQuickWindow* window);

  QString kind_;
  ConnectLabelPhase phase_ = ConnectLabelPhase::off;
  QString flag_;
  QString country_;
  double ringSize_ = 0;
  double loop_ = 0;
  int periodMs_ = 0;
  bool ticking_ = false;
  // The settling time of a steady phase has ended: rest at the still value next.
  bool parking_ = false;
  bool resting_ = false;
  int frames_ = 0;
  QElapsedTimer clock_;
  QTimer settle_;
  QPointer<QQuickWindow> window_;
  QMetaObject::Connection swapped_;
};

}  // namespace tolvan::app
