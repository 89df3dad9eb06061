// The reference-picture check: noise passes, a changed part fails with the
// picture taken and a map of the differences saved, and the update switch
// writes references instead of comparing.

#include <gtest/gtest.h>

#include <QPainter>
#include <QTemporaryDir>
#include <cstdlib>

#include "tests/app/support/reference_picture.h"

namespace tolvan::testing {
namespace {

// A page with a button on it, `dx` px right of its place.
QImage page(int dx = 0, QColor button = QColor(40, 120, 220)) {
  QImage image(200, 100, QImage::Format_ARGB32);
  image.fill(QColor(20, 22, 30));
  QPainter p(&image);
  p.fillRect(QRect(40 + dx, 30, 80, 30), button);
  return image;
}

// Folders of the case's own; the case compares even in a run that rewrites
// the tree's references.
struct folders {
  folders() : rewriting(qgetenv("TOLVAN_UPDATE_REFERENCES")) {
    ::unsetenv("TOLVAN_UPDATE_REFERENCES");
  }
  ~folders() {
    if (!rewriting.isNull()) qputenv("TOLVAN_UPDATE_REFERENCES", rewriting);
  }
  const QByteArray rewriting;
  QTemporaryDir root;
  QString references() const { return root.filePath("references"); }
  QString failed() const { return root.filePath("failed"); }
};

TEST(ReferencePicture, NoiseWithinTheToleranceMatchesAndAChangedPartDoesNot) {
  struct row {
    const char* name;
    QImage actual;
    bool matches;
  };
  QImage faint = page();  // every pixel a little off, as smoothing varies
  for (int y = 0; y < faint.height(); ++y)
    for (int x = 0; x < faint.width(); ++x) {
      const QRgb c = faint.pixel(x, y);
      faint.setPixel(x, y, qRgb(qRed(c) + 12, qGreen(c), qBlue(c) + 8));
    }
  QImage edges = page();  // a few edge pixels far off, as hinting moves them
  for (int i = 0; i < 50; ++i) edges.setPixel(40 + i, 30, qRgb(255, 255, 255));
  QImage block = page();  // a spot of 10 x 8 px: 0.4 % of the page
  QPainter(&block).fillRect(QRect(150, 70, 10, 8), Qt::white);
  const row rows[] = {
      {"same", page(), true},
      {"faint change everywhere", faint, true},
      {"a few far-off edge pixels", edges, true},
      {"button moved by 4 px", page(4), false},
      {"button recoloured", page(0, QColor(220, 40, 40)), false},
      {"a spot over the page", block, false},
      {"other size", page().scaled(200, 101), false},
  };
  folders f;
  QDir().mkpath(f.references());
  ASSERT_TRUE(page().save(f.references() + "/page.png"));
  for (const row& r : rows) {
    const PictureVerdict v = checkAgainstReference(r.actual, f.references(), "page", f.failed());
    EXPECT_EQ(v.matches, r.matches) << r.name << ": " << v.detail.toStdString();
  }
}

// Each channel counts on its own, and the limits hold exactly: a part
// changed in one channel only, by one step more than the noise allowed, is a
// change; by just the noise allowed, none. A share of changed pixels just
// over the allowed share fails, one just under passes.
TEST(ReferencePicture, EachChannelAndEachLimitCountsOnItsOwn) {
  const PictureTolerance tolerance;
  const auto shifted = [](QRgb c, int channel, int by) {
    int v[4] = {qRed(c), qGreen(c), qBlue(c), qAlpha(c)};
    v[channel] = v[channel] + by <= 255 ? v[channel] + by : v[channel] - by;
    return qRgba(v[0], v[1], v[2], v[3]);
  };
  // The button, 80 x 30 px: 12 % of the page, far past the allowed share.
  const auto changed = [&](int channel, int by) {
    QImage image = page();
    for (int y = 30; y < 60; ++y)
      for (int x = 40; x < 120; ++x) image.setPixel(x, y, shifted(image.pixel(x, y), channel, by));
    return image;
  };
  const char* names[] = {"red", "green", "blue", "alpha"};
  for (int channel = 0; channel < 4; ++channel) {
    SCOPED_TRACE(names[channel]);
    const PictureDifference over =
        comparePictures(page(), changed(channel, tolerance.channel + 1), tolerance);
    EXPECT_EQ(over.differing, 80 * 30);
    EXPECT_EQ(comparePictures(page(), changed(channel, tolerance.channel), tolerance).differing, 0);
  }
  // Pixels far off, just past and just within the share of the page's 20,000.
  const auto spots = [](int count) {
    QImage image = page();
    for (int i = 0; i < count; ++i) image.setPixel(i % 200, 80 + i / 200, qRgb(255, 255, 255));
    return image;
  };
  const int allowed = int(tolerance.share * 200 * 100);
  ASSERT_EQ(allowed, 60);
  folders f;
  QDir().mkpath(f.references());
  ASSERT_TRUE(page().save(f.references() + "/spots.png"));
  EXPECT_TRUE(checkAgainstReference(spots(allowed), f.references(), "spots", f.failed()).matches);
  EXPECT_FALSE(
      checkAgainstReference(spots(allowed + 1), f.references(), "spots", f.failed()).matches);
}

TEST(ReferencePicture, AMismatchSavesThePictureTakenAndItsDifferences) {
  folders f;
  QDir().mkpath(f.references());
  ASSERT_TRUE(page().save(f.references() + "/card.png"));
  EXPECT_TRUE(checkAgainstReference(page(), f.references(), "card", f.failed()).matches);
  EXPECT_FALSE(QFile::exists(f.failed() + "/card.actual.png")) << "nothing saved on a match";

  const PictureVerdict moved = checkAgainstReference(page(6), f.references(), "card", f.failed());
  EXPECT_FALSE(moved.matches);
  EXPECT_TRUE(moved.detail.contains("pixels differ")) << moved.detail.toStdString();
  EXPECT_EQ(QImage(f.failed() + "/card.actual.png"), page(6).convertToFormat(QImage::Format_ARGB32));
  const QImage map(f.failed() + "/card.diff.png");
  ASSERT_EQ(map.size(), page().size());
  EXPECT_EQ(map.pixel(43, 40), qRgb(255, 0, 0)) << "uncovered by the move";
  EXPECT_EQ(map.pixel(10, 10), qRgb(qGray(page().pixel(10, 10)) / 3, qGray(page().pixel(10, 10)) / 3,
                                    qGray(page().pixel(10, 10)) / 3))
      << "unchanged: the reference greyed";

  const PictureVerdict missing =
      checkAgainstReference(page(), f.references(), "absent", f.failed());
  EXPECT_FALSE(missing.matches);
  EXPECT_TRUE(missing.detail.contains("TOLVAN_UPDATE_REFERENCES=1")) << missing.detail.toStdString();
  EXPECT_TRUE(QFile::exists(f.failed() + "/absent.actual.png"));
}

TEST(ReferencePicture, TheUpdateSwitchWritesTheReferenceInsteadOfComparing) {
  folders f;
  ::setenv("TOLVAN_UPDATE_REFERENCES", "1", 1);
  const PictureVerdict written = checkAgainstReference(page(3), f.references(), "bar", f.failed());
  ::unsetenv("TOLVAN_UPDATE_REFERENCES");
  EXPECT_TRUE(written.matches) << written.detail.toStdString();
  EXPECT_TRUE(checkAgainstReference(page(3), f.references(), "bar", f.failed()).matches);
  EXPECT_FALSE(checkAgainstReference(page(), f.references(), "bar", f.failed()).matches);
}

}  // namespace
}  // namespace tolvan::testing
