#pragma once

// The location sheet's extent as the home flows move it: a fraction of the
// height available to the sheet. The layout attaches it with the sheet's
// bounds (its collapsed and its largest size) and follows `extent`. Every
// move is clamped to those bounds: a flow asks for 0.6 or 0.1, but a sheet
// whose largest size is 0.4 must stop there, not overshoot its frame.

#include <QObject>

namespace tolvan::app {

class HomeSheetController : public QObject {
  Q_OBJECT
  Q_PROPERTY(double extent READ extent NOTIFY moved)
  Q_PROPERTY(int animationMs READ animationMs NOTIFY moved)
  Q_PROPERTY(bool attached READ attached NOTIFY moved)

 public:
  using QObject::QObject;

  // The layout built the sheet: its bounds, and where it stands.
  Q_INVOKABLE void attach(double smallest, double largest, double extent);
  Q_INVOKABLE void detach();
  bool attached() const { return attached_; }
  double extent() const { return extent_; }
  int animationMs() const { return animationMs_; }
  double smallest() const { return smallest_; }
  double largest() const { return largest_; }

  // Both do nothing while detached; a drag reports its position here too.
  Q_INVOKABLE void animateTo(double target, int ms = 300);
  Q_INVOKABLE void jumpTo(double target) { animateTo(target, 0); }

 Q_SIGNALS:
  void moved();

 private:
  bool attached_ = false;
  double smallest_ = 0;
  double largest_ = 1;
  double extent_ = 0;
  int animationMs_ = 0;
};

}  // namespace tolvan::app
