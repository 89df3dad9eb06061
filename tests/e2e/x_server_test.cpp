// The roads' X servers: each keeps its display to itself, also against a
// server started from another network namespace, whose abstract sockets
// this one cannot see; a window run in a namespace of its own, which
// connects through the socket file, reaches the server it names. The
// roads' screens take a shot of one colour all over for nothing drawn.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QImage>
#include <QSize>
#include <QTemporaryDir>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "testbed/netns/netns.h"
#include "tests/e2e/road_screen.h"
#include "tests/e2e/x_server.h"

namespace tolvan::test {
namespace {

TEST(XServerTest, ServersStartedFromOtherNamespacesTakeDisplaysOfTheirOwn) {
  if (!testbed::haveNetAdmin()) GTEST_SKIP() << "needs root";
  const testbed::NetNamespace first("xs-a"), second("xs-b"), window("xs-w");
  ASSERT_TRUE(first.ok() && second.ok() && window.ok());
  // What a client in the window's namespace finds at `display`.
  auto screenAt = [&](const QString& display) {
    std::string out;
    window.run({"xdpyinfo", "-display", display.toStdString()}, &out);
    const auto at = out.find("dimensions:");
    return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
  };
  // Each server is started, read and stopped on one thread in its namespace:
  // both namespaces are fresh, so each sees every display free there.
  first.enter([&] {
    XServer a(QSize(400, 720));
    ASSERT_FALSE(a.display().isEmpty()) << "Xvfb did not start";
    second.enter([&] {
      XServer b(QSize(320, 200));
      ASSERT_FALSE(b.display().isEmpty()) << "Xvfb did not start";
      EXPECT_NE(a.display().toStdString(), b.display().toStdString());
      EXPECT_NE(screenAt(a.display()).find("400x720 pixels"), std::string::npos)
          << a.display().toStdString() << ": " << screenAt(a.display());
      EXPECT_NE(screenAt(b.display()).find("320x200 pixels"), std::string::npos)
          << b.display().toStdString() << ": " << screenAt(b.display());
    });
  });
}

// A window just shown reads as the bare screen until its first frame: the
// waits for a still or a ready screen wait past it, and a shot kept of a
// screen that stays one colour fails the case with its colour.
TEST(RoadScreenTest, AScreenOfOneColourIsNothingDrawn) {
  QImage blank(40, 30, QImage::Format_RGB32);
  blank.fill(Qt::black);
  QImage drawn = blank;
  drawn.setPixel(39, 29, qRgb(11, 23, 48));
  std::vector<QImage> frames;
  size_t next = 0;
  const QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const RoadScreen screen([&] { return frames[std::min(next++, frames.size() - 1)]; },
                          folder.path(), 5000);
  const auto play = [&](std::vector<QImage> shown) {
    frames = std::move(shown);
    next = 0;
  };

  play({blank, blank, blank, drawn, drawn});
  EXPECT_EQ(screen.shotWhenStill("first_frame", QRect(), 0), drawn);
  play({blank, blank, drawn});
  EXPECT_EQ(screen.shotWhen("first_ready", [](const QImage&) { return true; }), drawn);
  play({drawn});
  EXPECT_EQ(screen.shot("drawn"), drawn);

  play({blank});
  EXPECT_NONFATAL_FAILURE(screen.shot("blank"), "blank is #000000 all over, nothing drawn");
  // A screen that never draws: the wait fails, and so does the shot it keeps.
  ::testing::TestPartResultArray failures;
  {
    const ::testing::ScopedFakeTestPartResultReporter catching(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    (void)screen.shotWhenStill("never_drawn", QRect(), 0, 1000);
  }
  std::string said;
  for (int i = 0; i < failures.size(); ++i) said += failures.GetTestPartResult(i).message();
  EXPECT_NE(said.find("never settled on never_drawn"), std::string::npos) << said;
  EXPECT_NE(said.find("never_drawn is #000000 all over"), std::string::npos) << said;
}

}  // namespace
}  // namespace tolvan::test
