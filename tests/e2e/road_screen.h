#pragma once

// What a road reads off the real program's screen: screenshots kept as
// artefacts, taken until the screen shows what the road waits for, and the
// home page's landmarks found by their pixels.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QString>
#include <QTest>
#include <functional>
#include <string>

#include "tests/e2e/x_server.h"

namespace tolvan::test {

class RoadScreen {
 public:
  // Shots land in `dir`; while waiting, `running`'s output is read into `output`.
  RoadScreen(const XServer& x, QString dir, QProcess& running, QByteArray& output)
      : x_(x), dir_(std::move(dir)), running_(running), output_(output) {}

  QImage shot(const std::string& name) const {
    const QString path = dir_ + "/" + QString::fromStdString(name) + ".png";
    EXPECT_TRUE(x_.screenshot(path)) << path.toStdString();
    return QImage(path);
  }
  // A screenshot once `ready` holds for it.
  QImage shotWhen(const std::string& name, const std::function<bool(const QImage&)>& ready,
                  int limitMs = 120000) const {
    QImage image;
    QElapsedTimer clock;
    clock.start();
    do {
      image = shot(name);
      if (!image.isNull() && ready(image)) return image;
      // Events run meanwhile, for peers of the test that answer on its loop.
      QTest::qWait(250);
      output_ += running_.readAll();
    } while (clock.elapsed() < limitMs);
    ADD_FAILURE() << "the screen never showed " << name << "\n" << output_.toStdString();
    return image;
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
  const XServer& x_;
  QString dir_;
  QProcess& running_;
  QByteArray& output_;
};

}  // namespace tolvan::test
