/*
 * Keeps the one shared fold snapshot and does the geometry that turns it into layout data.
 * Occlusions only raise the top paddings, while divisions become display features.
 * horizontalFoldOf picks a screen-splitting fold from such a feature list.
 */
#include "app/utils/fold_regions.h"

#include <QHash>
#include <QStringList>

namespace tolvan::app {

namespace {

QString rectList(const QList<QRectF>& rects) {
  QStringList parts;
  for (const QRectF& r : rects) {
    parts << QStringLiteral("Rect.fromLTRB(%1, %2, %3, %4)")
                 .arg(r.left(), 0, 'f', 1)
                 .arg(r.top(), 0, 'f', 1)
                 .arg(r.right(), 0, 'f', 1)
                 .arg(r.bottom(), 0, 'f', 1);
  }
  return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

size_t hashRects(const QList<QRectF>& rects, size_t seed) {
  for (const QRectF& r : rects) {
    seed = qHashMulti(seed, r.left(), r.top(), r.width(), r.height());
  }
  return seed;
}

}  // namespace

QString FoldSnapshot::toString() const {
  return QStringLiteral("FoldSnapshot(division: ") + rectList(division) +
         QStringLiteral(", occlusion: ") + rectList(occlusion) + QLatin1Char(')');
}

size_t qHash(const FoldSnapshot& snapshot, size_t seed) {
  // The hash of the divisions seeds that of the occlusions, so moving a rectangle from one list to
  // the other normally changes the result.
  return hashRects(snapshot.occlusion, hashRects(snapshot.division, seed) * 31);
}

ValueNotifier<FoldSnapshot>& FoldRegions::current() {
  static ValueNotifier<FoldSnapshot> snapshot;
  return snapshot;
}

void FoldRegions::start() {
  started_ = true;
}

QList<DisplayFeature> foldDisplayFeatures(const FoldSnapshot& snapshot) {
  QList<DisplayFeature> features;
  for (const QRectF& r : snapshot.division) {
    features.push_back({r, DisplayFeatureType::fold, DisplayFeatureState::postureHalfOpened});
  }
  return features;
}

MediaData applyFoldSnapshot(const MediaData& media, const FoldSnapshot& snapshot) {
  MediaData out = media;
  const double h = media.size.height();
  // On a screen 900 high a strip must start above 150 and be less than 112.5 high. A notch from 0
  // to 40 raises a padding of 0 to 40 and leaves one of 50 alone; several strips do not add up,
  // since the largest bottom edge wins.
  for (const QRectF& r : snapshot.occlusion) {
    // Only a narrow strip near the top (a camera notch, say) pushes the content down.
    if (r.top() < h / 6 && r.height() < h / 8) {
      out.paddingTop = std::max(out.paddingTop, r.bottom());
      out.viewPaddingTop = std::max(out.viewPaddingTop, r.bottom());
    }
  }
  // The snapshot's folds go after the features already present, so a search that takes the first
  // match sees the existing ones first.
  out.displayFeatures = media.displayFeatures + foldDisplayFeatures(snapshot);
  return out;
}

std::optional<QRectF> horizontalFoldOf(const QList<DisplayFeature>& features,
                                       const QSizeF& screen) {
  for (const DisplayFeature& f : features) {
    if (f.type == DisplayFeatureType::cutout) continue;
    // A half-opened fold counts even as a crease without height; in another state the feature must
    // cover some height.
    if (f.state != DisplayFeatureState::postureHalfOpened && !(f.bounds.height() > 0)) continue;
    // One pixel of slack on each side lets a fold with slightly rounded edges still count as
    // spanning the width.
    if (f.bounds.left() > 1 || f.bounds.right() < screen.width() - 1) continue;
    const double centre = f.bounds.center().y();
    // Both bounds are exclusive: with a height of 900 the centre must lie between 300 and 600.
    if (centre > screen.height() / 3 && centre < screen.height() * 2 / 3) return f.bounds;
  }
  return std::nullopt;
}

}  // namespace tolvan::app
