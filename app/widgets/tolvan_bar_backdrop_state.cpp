/*
 * Watches a scrollable through its properties and turns "content is hidden above the top" into a
 * fade between 0 and 1. Scroll changes reach onScroll(), which starts the animation only when that
 * answer flips; the animation then drives fade_, from which blur and opacities are computed on
 * demand.
 */
#include "app/widgets/tolvan_bar_backdrop_state.h"

#include <QMetaProperty>
#include <cmath>

#include "app/utils/tv_device.h"
#include "app/widgets/kit_rules.h"

namespace tolvan::app {

TolvanBarBackdropState::TolvanBarBackdropState(QObject* parent) : QObject(parent) {
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    fade_ = value.toDouble();
    Q_EMIT fadeChanged();
  });
  // A change of device kind can switch useBlur, so the values derived from it are announced
  // through the same signal as the fade.
  connect(&services::TvDevice::instance(), &services::TvDevice::changed, this,
          &TolvanBarBackdropState::fadeChanged);
}

void TolvanBarBackdropState::setFlickable(QObject* flickable) {
  if (flickable_ == flickable) return;
  for (const auto& link : links_) disconnect(link);
  links_.clear();
  flickable_ = flickable;
  if (flickable_) {
    const QMetaObject* meta = flickable_->metaObject();
    // The notify signals are found at run time, so the slot must be a QMetaMethod too. It is
    // looked up by text: renaming onScroll() without this string would still compile but break the
    // link.
    const QMetaMethod slot = metaObject()->method(metaObject()->indexOfMethod("onScroll()"));
    for (const char* name : {"contentY", "originY", "flickableDirection", "orientation"}) {
      const int index = meta->indexOfProperty(name);
      if (index >= 0 && meta->property(index).hasNotifySignal()) {
        links_ << connect(flickable_, meta->property(index).notifySignal(), this, slot);
      }
    }
  }
  Q_EMIT flickableChanged();
  // Judges the new scrollable at once; a null one counts as not scrolled, so the fade runs back.
  onScroll();
}

bool TolvanBarBackdropState::isScrolledUnder(QObject* flickable) {
  if (flickable == nullptr) return false;
  // Horizontal lists and flickables that only move sideways are ignored.
  const QVariant orientation = flickable->property("orientation");
  if (orientation.isValid() && orientation.toInt() == Qt::Horizontal) return false;
  const QVariant direction = flickable->property("flickableDirection");
  if (direction.isValid() && direction.toInt() == 1 /* Flickable.HorizontalFlick */) return false;
  // originY need not be 0: contentY -100 with originY -140 means 40 hidden.
  const double hidden =
      flickable->property("contentY").toDouble() - flickable->property("originY").toDouble();
  return std::max(0.0, hidden) > 0;
}

void TolvanBarBackdropState::onScroll() {
  const bool under = isScrolledUnder(flickable_);
  // Further scrolling on the same side must not restart a running fade.
  if (under == scrolledUnder_) return;
  scrolledUnder_ = under;
  Q_EMIT scrolledUnderChanged();
  const double target = under ? 1 : 0;
  animation_.stop();
  // From a fade of 0.25 the way to 1 takes 135 ms and the way to 0 takes 45 ms, never less than 1
  // ms.
  animation_.setStartValue(fade_);
  animation_.setEndValue(target);
  // Forward or back from wherever the fade stands, at the same speed.
  animation_.setDuration(
      std::max(1, static_cast<int>(std::lround(kFadeMs * std::abs(target - fade_)))));
  animation_.start();
}

double TolvanBarBackdropState::t() const {
  return easeOut(fade_);
}

void TolvanBarBackdropState::setBlurAvailable(bool available) {
  if (blurAvailable_ == available) return;
  blurAvailable_ = available;
  Q_EMIT fadeChanged();
}

bool TolvanBarBackdropState::useBlur() const {
  return blurAvailable_ && !services::TvDevice::isTv();
}

double TolvanBarBackdropState::blurSigma() const {
  const double eased = t();
  return useBlur() && eased > 0 ? kBlurSigma * eased : 0;
}

double TolvanBarBackdropState::sliceOpacity() const {
  const double b = useBlur() ? kSliceOpacityBlur : kSliceOpacityPlain;
  // Runs from 1 at t = 0 down to b at t = 1; halfway, the plain slice is at 0.96 and the blurred
  // one at 0.74.
  return 1 - (1 - b) * t();
}

}  // namespace tolvan::app
