#pragma once

// A window's picture against a reference picture kept in the tree.
//
// Two drawings of one page differ a little where text edges are smoothed
// (hinting, rounding of a half pixel): a pixel counts as differing only past
// a per-channel threshold, and a small share of pixels may differ. A moved,
// missing or recoloured part changes far more than that.
//
// TOLVAN_UPDATE_REFERENCES=1 in the environment writes the pictures taken as
// the new references instead of comparing them (see docs/architecture.md).

#include <QImage>
#include <QString>

namespace tolvan::testing {

struct PictureTolerance {
  int channel = 16;       // largest difference of one channel (0..255) that is noise
  double share = 0.003;   // share of the pixels that may differ past that
};

struct PictureDifference {
  bool sameSize = false;
  qint64 differing = 0;  // pixels past the channel threshold
  qint64 total = 0;
  QImage map;            // the reference greyed, differing pixels in red
};

PictureDifference comparePictures(const QImage& reference, const QImage& actual,
                                  const PictureTolerance& tolerance = {});

struct PictureVerdict {
  bool matches = false;
  QString detail;  // why not, and where the actual picture and the map were saved
};

// Compares `actual` with `<referenceDir>/<name>.png`. On a mismatch or a
// missing reference, saves `<failureDir>/<name>.actual.png` (and, when sizes
// agree, `<name>.diff.png`).
PictureVerdict checkAgainstReference(const QImage& actual, const QString& referenceDir,
                                     const QString& name, const QString& failureDir,
                                     const PictureTolerance& tolerance = {});

}  // namespace tolvan::testing
