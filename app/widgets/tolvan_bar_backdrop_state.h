#pragma once

// The state of the app bar's backdrop: whether the page's own scrollable is
// scrolled under the bar, and the 180 ms fade into frosted glass that
// follows it, with what each layer draws at the fade's current value.
// `blurAvailable` is false where the window renders in software: Qt's
// software renderer can read past a layer's pixels when it draws the page
// scaled into the blur's small texture (the program crashed while a page
// scrolled under the bar), so there the bar takes the plain slice, as on a
// television.
//
//   TolvanBarBackdropState { id: state; flickable: page.scrollTarget }
//   Rectangle { opacity: state.hairlineOpacity }

#include <QObject>
#include <QPointer>
#include <QVariantAnimation>

namespace tolvan::app {

class TolvanBarBackdropState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* flickable READ flickable WRITE setFlickable NOTIFY flickableChanged)
  Q_PROPERTY(bool scrolledUnder READ scrolledUnder NOTIFY scrolledUnderChanged)
  Q_PROPERTY(double fade READ fade NOTIFY fadeChanged)
  Q_PROPERTY(double t READ t NOTIFY fadeChanged)
  Q_PROPERTY(bool blurAvailable READ blurAvailable WRITE setBlurAvailable NOTIFY fadeChanged)
  Q_PROPERTY(bool useBlur READ useBlur NOTIFY fadeChanged)
  Q_PROPERTY(double blurSigma READ blurSigma NOTIFY fadeChanged)
  Q_PROPERTY(double sliceOpacity READ sliceOpacity NOTIFY fadeChanged)
  Q_PROPERTY(double hairlineOpacity READ hairlineOpacity NOTIFY fadeChanged)

 public:
  static constexpr int kFadeMs = 180;
  static constexpr double kBlurSigma = 12;
  static constexpr double kSliceOpacityBlur = 0.48;
  static constexpr double kSliceOpacityPlain = 0.92;

  explicit TolvanBarBackdropState(QObject* parent = nullptr);

  QObject* flickable() const { return flickable_; }
  void setFlickable(QObject* flickable);
  bool scrolledUnder() const { return scrolledUnder_; }
  double fade() const { return fade_; }
  double t() const;
  bool blurAvailable() const { return blurAvailable_; }
  void setBlurAvailable(bool available);
  bool useBlur() const;
  double blurSigma() const;
  double sliceOpacity() const;
  double hairlineOpacity() const { return t(); }

  // Scrolled under the bar: content hidden above the scrollable's top edge.
  // Overscroll past the top counts as none; horizontal scrollables never count.
  static bool isScrolledUnder(QObject* flickable);

 Q_SIGNALS:
  void flickableChanged();
  void scrolledUnderChanged();
  void fadeChanged();

 private Q_SLOTS:
  void onScroll();

 private:
  QPointer<QObject> flickable_;
  QList<QMetaObject::Connection> links_;
  bool blurAvailable_ = true;
  bool scrolledUnder_ = false;
  double fade_ = 0;
  QVariantAnimation animation_;
};

}  // namespace tolvan::app
