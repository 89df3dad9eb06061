#pragma once

// Device folds and narrow occlusions at the top of the screen, and how they
// adjust the layout's media data. This platform has no source of fold data,
// so the snapshot stays empty and the layout passes through unchanged; the
// geometry below still holds for any source added later.

#include <QList>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <optional>

#include "app/utils/value_notifier.h"

namespace tolvan::app {

struct FoldSnapshot {
  QList<QRectF> division;   // fold or hinge areas, logical pixels
  QList<QRectF> occlusion;  // areas hidden by hardware
  bool isEmpty() const { return division.isEmpty() && occlusion.isEmpty(); }
  bool operator==(const FoldSnapshot&) const = default;
  QString toString() const;
};
size_t qHash(const FoldSnapshot& snapshot, size_t seed = 0);

enum class DisplayFeatureType { unknown, fold, hinge, cutout };
enum class DisplayFeatureState { unknown, postureFlat, postureHalfOpened };

struct DisplayFeature {
  QRectF bounds;
  DisplayFeatureType type = DisplayFeatureType::unknown;
  DisplayFeatureState state = DisplayFeatureState::unknown;
  bool operator==(const DisplayFeature&) const = default;
};

// What the layout knows of the screen.
struct MediaData {
  QSizeF size;
  double paddingTop = 0;
  double viewPaddingTop = 0;
  QList<DisplayFeature> displayFeatures;
  bool operator==(const MediaData&) const = default;
};

class FoldRegions {
 public:
  static ValueNotifier<FoldSnapshot>& current();
  // Marks fold tracking as started; only the first call has an effect.
  static void start();
  static bool started() { return started_; }

 private:
  static inline bool started_ = false;
};

MediaData applyFoldSnapshot(const MediaData& media, const FoldSnapshot& snapshot);
QList<DisplayFeature> foldDisplayFeatures(const FoldSnapshot& snapshot);
// The first fold that spans the width and splits the screen near its middle third.
std::optional<QRectF> horizontalFoldOf(const QList<DisplayFeature>& features, const QSizeF& screen);

}  // namespace tolvan::app
