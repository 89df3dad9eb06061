/*
 * Holds a picture against a PNG kept on disk and words the outcome for a test's failure message.
 * checkAgainstReference goes through its cases in order: no picture, rewriting, no readable
 * reference, sizes that differ, then the count of differing pixels. comparePictures only counts
 * and draws the map; whether the count is acceptable is decided by its caller. Failure pictures
 * are saved while the message is put together, so a match writes nothing to the failure folder.
 */
#include "tests/app/support/reference_picture.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace tolvan::testing {

// A null picture or unequal sizes return the defaults, with total 0 and no map. Look at sameSize
// before the counts: 0 differing of 0 would pass any share.
PictureDifference comparePictures(const QImage& reference, const QImage& actual,
                                  const PictureTolerance& tolerance) {
  PictureDifference out;
  if (reference.isNull() || actual.isNull() || reference.size() != actual.size()) return out;
  out.sameSize = true;
  // One 32-bit format for both, or the casts to QRgb below would misread the scan lines of other
  // formats.
  const QImage a = reference.convertToFormat(QImage::Format_ARGB32);
  const QImage b = actual.convertToFormat(QImage::Format_ARGB32);
  out.map = QImage(a.size(), QImage::Format_ARGB32);
  out.total = qint64(a.width()) * a.height();
  for (int y = 0; y < a.height(); ++y) {
    const auto* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const auto* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    auto* rm = reinterpret_cast<QRgb*>(out.map.scanLine(y));
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = ra[x], q = rb[x];
      // The largest channel difference counts, not the sum: 10 off in red, green and blue gives
      // 10, within the default 16.
      const int d = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
      if (d > tolerance.channel) {
        ++out.differing;
        rm[x] = qRgb(255, 0, 0);
      } else {
        // A third of the grey keeps even white at 85, so the red stands out.
        const int grey = qGray(p) / 3;
        rm[x] = qRgb(grey, grey, grey);
      }
    }
  }
  return out;
}

namespace {

bool rewriting() {
  const char* v = std::getenv("TOLVAN_UPDATE_REFERENCES");
  return v && std::string_view(v) == "1";
}

QString saved(const QImage& image, const QString& dir, const QString& file) {
  QDir().mkpath(dir);
  const QString path = dir + "/" + file;
  return image.save(path) ? path : QStringLiteral("(could not save %1)").arg(path);
}

}  // namespace

PictureVerdict checkAgainstReference(const QImage& actual, const QString& referenceDir,
                                     const QString& name, const QString& failureDir,
                                     const PictureTolerance& tolerance) {
  const QString path = referenceDir + "/" + name + ".png";
  // Comes before rewriting, so that a failed grab is reported as such and never reaches the
  // reference.
  if (actual.isNull()) return {false, "no picture was taken for " + name};
  if (rewriting()) {
    QDir().mkpath(referenceDir);
    if (!actual.save(path)) return {false, "cannot write the reference " + path};
    return {true, "reference rewritten: " + path};
  }
  const QImage reference(path);
  if (reference.isNull()) {
    return {false, "no reference picture " + path +
                       " (TOLVAN_UPDATE_REFERENCES=1 writes it); the picture taken: " +
                       saved(actual, failureDir, name + ".actual.png")};
  }
  const PictureDifference d = comparePictures(reference, actual, tolerance);
  if (!d.sameSize) {
    return {false, QStringLiteral("%1: %2x%3 against the reference's %4x%5; the picture taken: %6")
                       .arg(name)
                       .arg(actual.width())
                       .arg(actual.height())
                       .arg(reference.width())
                       .arg(reference.height())
                       .arg(saved(actual, failureDir, name + ".actual.png"))};
  }
  // At the default share an 800x600 picture has 480000 pixels, so 1440 may differ and 1441 fail.
  if (double(d.differing) <= tolerance.share * double(d.total)) return {true, {}};
  return {false, QStringLiteral("%1: %2 of %3 pixels differ from %4; the picture taken: %5, "
                                "the differences in red: %6")
                     .arg(name)
                     .arg(d.differing)
                     .arg(d.total)
                     .arg(path)
                     .arg(saved(actual, failureDir, name + ".actual.png"))
                     .arg(saved(d.map, failureDir, name + ".diff.png"))};
}

}  // namespace tolvan::testing
