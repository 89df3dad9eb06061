/*
 * Turns elapsed time into a loop value and paints one kind of status art with it. A change of
 * kind, phase, motion setting or visibility goes through wake() or sync(), which decide from
 * artLoopRule() whether to tick. While ticking, a swapped frame advances the loop and asks for a
 * repaint, which leads to the next swap. The settling timer only asks for rest; advance() grants
 * it at the still value.
 */
#include "app/widgets/home/ring_art_item.h"

#include <QPainter>
#include <QQuickWindow>
#include <algorithm>
#include <cmath>

#include "app/localization/app_locale.h"
#include "app/widgets/home/ring_art.h"

namespace tolvan::app {

// An unknown kind gets the default rule with period 0, so it never ticks. The halo keeps its first
// period: one first seen in off runs at 2600 ms in on too, not 4200.
ArtLoopRule artLoopRule(const QString& kind, ConnectLabelPhase phase) {
  const bool busy = isBusy(phase);
  const bool off = phase == ConnectLabelPhase::off;
  if (kind == QLatin1String("jelly")) return {busy ? 1700 : off ? 6000 : 4600, true, true, 0.25};
  if (kind == QLatin1String("liquid")) return {busy ? 3200 : 5200, !off, true, 0.25};
  if (kind == QLatin1String("globe")) return {busy ? 3600 : 5200, !off, true, 0.25};
  if (kind == QLatin1String("halo"))
    return {phase == ConnectLabelPhase::on ? 4200 : 2600, !off, false, 0.25};
  if (kind == QLatin1String("arc")) return {2200, busy, false, 0.25};
  if (kind == QLatin1String("idleHalo")) return {2400, true, true, 0.16};
  return {};
}

RingArtItem::RingArtItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  settle_.setSingleShot(true);
  connect(&settle_, &QTimer::timeout, this, &RingArtItem::endSettling);
  connect(&MotionSetting::instance(), &MotionSetting::changed, this, [this] {
    wake();
    update();
  });
  connect(this, &QQuickItem::visibleChanged, this, [this] {
    if (isVisible())
      wake();
    else
      sync();
  });
}

void RingArtItem::setKind(const QString& kind) {
  if (kind == kind_) return;
  kind_ = kind;
  wake();
  update();
  Q_EMIT inputsChanged();
}

void RingArtItem::setPhase(const QString& phase) {
  const ConnectLabelPhase next = phaseFromName(phase);
  if (next == phase_) return;
  phase_ = next;
  wake();
  update();
  Q_EMIT inputsChanged();
}

void RingArtItem::setFlag(const QString& flag) {
  if (flag == flag_) return;
  flag_ = flag;
  // Flag and country change only what is painted, so one repaint does and a resting loop stays at
  // rest.
  update();
  Q_EMIT inputsChanged();
}

void RingArtItem::setCountry(const QString& country) {
  if (country == country_) return;
  country_ = country;
  update();
  Q_EMIT inputsChanged();
}

void RingArtItem::setRingSize(double size) {
  if (size == ringSize_) return;
  ringSize_ = size;
  update();
  Q_EMIT inputsChanged();
}

bool RingArtItem::running() const {
  return ticking_;
}

double RingArtItem::value() const {
  const ArtLoopRule rule = artLoopRule(kind_, phase_);
  return MotionSetting::instance().animationsDisabled() ? rule.frozenValue : loop_;
}

// Both flags are cleared before sync(), which reads resting_, and the timer starts after it
// because periodMs_ is settled there. A jelly in off gets 2 × 6000 = 12000 ms; a busy phase has no
// timer and loops on.
void RingArtItem::wake() {
  resting_ = false;
  parking_ = false;
  sync();
  if (ticking_ && !isBusy(phase_))
    settle_.start(kSettleLoops * periodMs_);
  else
    settle_.stop();
}

void RingArtItem::endSettling() {
  settle_.stop();
  if (ticking_ && !isBusy(phase_)) parking_ = true;
}

void RingArtItem::sync() {
  const ArtLoopRule rule = artLoopRule(kind_, phase_);
  if (periodMs_ == 0 || rule.adoptsPeriod) periodMs_ = rule.periodMs;
  const MotionSetting& motion = MotionSetting::instance();
  const bool run = rule.running && rule.periodMs > 0 && !motion.animationsDisabled() &&
                   motion.live() && isVisible() && !resting_;
  if (run == ticking_) return;
  ticking_ = run;
  // Starting the clock here keeps the time spent standing still out of the first step.
  if (run) clock_.start();
  update();
}

void RingArtItem::advance(double ms) {
  if (periodMs_ <= 0) return;
  const double before = loop_;
  loop_ += ms / periodMs_;
  if (parking_) {
    // Rest where the still frame stands, once the loop reaches it.
    const double still = artLoopRule(kind_, phase_).frozenValue;
    // The floor rises when the step reaches the still value, also across the wrap: with 0.25,
    // going from 0.9 to 1.3 gives floors 0 and 1. The test needs loop_ before it is wrapped.
    if (std::floor(loop_ - still) > std::floor(before - still)) {
      loop_ = still;
      parking_ = false;
      resting_ = true;
      sync();
      return;
    }
  }
  loop_ -= std::floor(loop_);
}

void RingArtItem::itemChange(ItemChange change, const ItemChangeData& data) {
  if (change == ItemSceneChange) attachWindow(data.window);
  QQuickPaintedItem::itemChange(change, data);
}

void RingArtItem::attachWindow(QQuickWindow* window) {
  if (window_ == window) return;
  // Without this, an item moved between windows would advance on the swaps of both.
  QObject::disconnect(swapped_);
  window_ = window;
  if (window != nullptr)
    swapped_ = connect(window, &QQuickWindow::frameSwapped, this, &RingArtItem::onFrameSwapped,
                       Qt::QueuedConnection);
}

void RingArtItem::onFrameSwapped() {
  if (!ticking_ || !isVisible()) return;
  advance(double(clock_.restart()));
  update();
}

QSGNode* RingArtItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) {
  if (width() < 1 || height() < 1) {
    // The scene graph hands over the old node here, so dropping it means deleting it.
    delete old;
    return nullptr;
  }
  return QQuickPaintedItem::updatePaintNode(old, data);
}

void RingArtItem::paint(QPainter* painter) {
  ++frames_;
  const double side = std::min(width(), height());
  const double t = value();
  if (kind_ == QLatin1String("globe")) {
    art::paintGlobe(*painter, side, phase_, t, flag_);
  } else if (kind_ == QLatin1String("liquid")) {
    art::paintLiquid(*painter, side, phase_, t);
  } else if (kind_ == QLatin1String("jelly")) {
    art::paintJelly(*painter, side, phase_, t);
  } else if (kind_ == QLatin1String("halo")) {
    const double b = std::max(ringSize_ - 64, 0.0);
    // The guard avoids dividing by zero up to ring size 64. At 300, b is 236 and base is 300 /
    // 1.44 = 208.3; at 200 the cap holds it at b = 136.
    const double base = b > 0 ? b * std::min(ringSize_ / (1.44 * b), 1.0) : 0;
    art::paintHalo(*painter, side, phase_, base, t);
  } else if (kind_ == QLatin1String("arc")) {
    art::ArcStyle style;
    style.text = StatusTexts::instance().arcText(phaseName(phase_), country_);
    style.color = phaseColor(phase_);
    style.radius = (ringSize_ - 64) * 0.9457 / 2;
    style.sweep = isBusy(phase_) ? t : 0;
    style.rightToLeft = rightToLeftLanguage(AppLocale::code());
    style.scale = ringSize_ / 300;
    art::paintArc(*painter, side, style);
  } else if (kind_ == QLatin1String("idleHalo")) {
    art::paintIdleHalo(*painter, side, t);
  }
  Q_EMIT frame();
}

}  // namespace tolvan::app
