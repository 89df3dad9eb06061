#pragma once

// Reading the real program's window from outside, for the roads under Xvfb:
// screenshots kept under a folder of the road's own, taken until the screen
// shows what a step waits for, and runs of rows or columns in one colour,
// which is how a road finds the controls it presses, and the home page's
// landmarks found by their pixels.

#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QTest>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/x_server.h"

namespace tolvan::test {

struct ScreenRun {
  int from = 0;  // first pixel in the run
  int to = 0;    // one past the last
  int centre() const { return (from + to) / 2; }
  int length() const { return to - from; }
};

class RoadScreen {
 public:
  // `whenLimitMs` is how long shotWhen waits unless a call says otherwise.
  RoadScreen(const XServer& x, QString folder, int whenLimitMs = 120000)
      : RoadScreen([server = &x] { return server->grab(); }, std::move(folder), whenLimitMs) {}
  // While waiting, `running`'s output is read into `output`.
  RoadScreen(const XServer& x, QString folder, QProcess& running, QByteArray& output)
      : RoadScreen(x, std::move(folder)) {
    running_ = &running;
    output_ = &output;
  }
  // Shots taken by `grab`, for a road that keeps part of the screen.
  RoadScreen(std::function<QImage()> grab, QString folder, int whenLimitMs = 120000)
      : grab_(std::move(grab)), folder_(std::move(folder)), whenLimitMs_(whenLimitMs) {
    QDir().mkpath(folder_);
  }

  QImage shot(const std::string& name) const { return kept(name, grab_()); }
  // `image` written under `name`, as a test artefact. A shot of one colour
  // all over shows nothing the program drew (its window gone, not drawn yet,
  // or drawn blank): it fails the case that kept it.
  QImage kept(const std::string& name, const QImage& image) const {
    const QString file = path(name);
    EXPECT_TRUE(XServer::keep(image, file)) << file.toStdString();
    if (const auto colour = oneColour(image))
      ADD_FAILURE() << "the shot " << name << " is " << colour->name().toStdString()
                    << " all over, nothing drawn: " << file.toStdString();
    return image;
  }
  // The colour of an image that holds no other; none for a null image.
  static std::optional<QColor> oneColour(const QImage& image) {
    if (image.isNull()) return std::nullopt;
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (image.pixel(x, y) != first) return std::nullopt;
    return QColor(first);
  }
  // Where the shot kept under `name` is.
  QString path(const std::string& name) const {
    return folder_ + "/" + QString::fromStdString(name) + ".png";
  }
  // Screenshots until `ready` holds for one, at most for `limitMs` (the
  // screen's own limit when negative); the last one is kept under `name`
  // (only that one is written).
  QImage shotWhen(const std::string& name, const std::function<bool(const QImage&)>& ready,
                  int limitMs = -1) const {
    return shotUntil(name, ready, false, limitMs < 0 ? whenLimitMs_ : limitMs);
  }
  // The same, once the shot that `ready` accepts equals the one before it:
  // the page has stopped moving as well.
  QImage shotWhenSteady(const std::string& name, const std::function<bool(const QImage&)>& ready,
                        int limitMs = -1) const {
    return shotUntil(name, ready, true, limitMs < 0 ? whenLimitMs_ : limitMs);
  }
  // Screenshots until two in a row are the same: the screen has settled (a
  // slide or a fade is over).
  QImage shotWhenStill(const std::string& name, int limitMs = 30000) const {
    return shotWhenStill(name, QRect(), 200, limitMs);
  }
  // The same within `region` (clipped to the screen; all of it when empty),
  // for a page where something else never rests, with at least `gapMs`
  // between two shots compared.
  QImage shotWhenStill(const std::string& name, const QRect& region, int gapMs,
                       int limitMs = 30000) const {
    const auto part = [&](const QImage& image) {
      return region.isEmpty() ? image : image.copy(region.intersected(image.rect()));
    };
    QImage last;
    QElapsedTimer clock;
    clock.start();
    do {
      const QImage image = grab_();
      // A screen not drawn yet (a window just shown) is still too, and shows nothing.
      if (!image.isNull() && !last.isNull() && !oneColour(image) && part(image) == part(last))
        return kept(name, image);
      last = image;
      pause(gapMs);
    } while (clock.elapsed() < limitMs);
    ADD_FAILURE() << "the screen never settled on " << name;
    return kept(name, last);
  }
  // The rows from `top` down, as a region of shotWhenStill.
  static QRect rowsFrom(int top) { return QRect(0, top, kWhole, kWhole); }
  // The columns left of `right`.
  static QRect columnsBefore(int right) { return QRect(0, 0, right, kWhole); }

  static int distance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
           std::abs(a.blue() - b.blue());
  }
  // Runs of at least `least` pixels in column `x` between `fromY` and `toY`
  // for which `in` holds, top to bottom.
  static std::vector<ScreenRun> columnRuns(const QImage& image, int x, int fromY, int toY,
                                           const std::function<bool(QColor)>& in, int least) {
    std::vector<ScreenRun> runs;
    int start = -1;
    toY = std::min(toY, image.height());
    for (int y = std::max(0, fromY); y <= toY; ++y) {
      const bool inside = y < toY && in(image.pixelColor(x, y));
      if (inside && start < 0) start = y;
      if (!inside && start >= 0) {
        if (y - start >= least) runs.push_back({start, y});
        start = -1;
      }
    }
    return runs;
  }
  // The same along row `y` between `fromX` and `toX`, left to right.
  static std::vector<ScreenRun> rowRuns(const QImage& image, int y, int fromX, int toX,
                                        const std::function<bool(QColor)>& in, int least) {
    std::vector<ScreenRun> runs;
    int start = -1;
    toX = std::min(toX, image.width());
    for (int x = std::max(0, fromX); x <= toX; ++x) {
      const bool inside = x < toX && in(image.pixelColor(x, y));
      if (inside && start < 0) start = x;
      if (!inside && start >= 0) {
        if (x - start >= least) runs.push_back({start, x});
        start = -1;
      }
    }
    return runs;
  }
  // Groups of columns between `fromX` and `toX` holding a pixel for which
  // `in` holds in rows `fromY`..`toY`, split where `gap` columns in a row hold
  // none: the words and glyphs of a line, left to right.
  static std::vector<ScreenRun> glyphGroups(const QImage& image, int fromY, int toY, int fromX,
                                            int toX, const std::function<bool(QColor)>& in,
                                            int gap) {
    std::vector<ScreenRun> groups;
    int start = -1, empty = 0;
    for (int x = std::max(0, fromX); x < std::min(toX, image.width()); ++x) {
      bool any = false;
      for (int y = std::max(0, fromY); y <= std::min(toY, image.height() - 1) && !any; ++y)
        any = in(image.pixelColor(x, y));
      if (any) {
        if (start < 0) start = x;
        empty = 0;
      } else if (start >= 0 && ++empty >= gap) {
        groups.push_back({start, x - empty + 1});
        start = -1;
      }
    }
    if (start >= 0) groups.push_back({start, std::min(toX, image.width()) - empty});
    return groups;
  }

  // The power ring's middle on the centre column: between its first and
  // last light pixels under the bar.
  static int ringMiddle(const QImage& image) {
    int top = -1, bottom = -1;
    for (int y = 100; y < 410 && y < image.height(); ++y) {
      if (image.pixelColor(image.width() / 2, y).lightness() < 180) continue;
      if (top < 0) top = y;
      bottom = y;
    }
    return bottom - top > 100 ? (top + bottom) / 2 : -1;
  }
  static bool blue(const QColor& c) {
    return c.blue() > 200 && c.red() < 120 && c.blue() - c.red() > 120;
  }
  // The centre row of the first (or last) filled blue button across the
  // centre, from `fromY` down: rows where blue fills much of the middle,
  // its label's letters notwithstanding.
  static int blueButton(const QImage& image, int fromY = 0, bool last = false) {
    const int cx = image.width() / 2;
    int start = -1, found = -1;
    for (int y = fromY; y <= image.height(); ++y) {
      int filled = 0;
      for (int x = cx - 80; y < image.height() && x <= cx + 80; ++x)
        filled += blue(image.pixelColor(x, y));
      const bool on = filled > 40;
      if (on && start < 0) start = y;
      if (!on && start >= 0) {
        if (y - start >= 24) {
          found = (start + y) / 2;
          if (!last) return found;
        }
        start = -1;
      }
    }
    return found;
  }

 private:
  // Longer than any screen a road makes.
  static constexpr int kWhole = 1 << 16;

  QImage shotUntil(const std::string& name, const std::function<bool(const QImage&)>& ready,
                   bool steady, int limitMs) const {
    QImage image, before;
    QElapsedTimer clock;
    clock.start();
    do {
      image = grab_();
      if (!image.isNull() && !oneColour(image) && ready(image) && (!steady || image == before))
        return kept(name, image);
      before = image;
      pause(200);
    } while (clock.elapsed() < limitMs);
    ADD_FAILURE() << "the screen never showed " << name << "\n"
                  << (output_ ? output_->toStdString() : std::string());
    return kept(name, image);
  }
  // Events run meanwhile, for peers of the test that answer on its loop.
  void pause(int ms) const {
    QTest::qWait(ms);
    if (running_) *output_ += running_->readAll();
  }

  std::function<QImage()> grab_;
  QString folder_;
  int whenLimitMs_;
  QProcess* running_ = nullptr;
  QByteArray* output_ = nullptr;
};

}  // namespace tolvan::test
