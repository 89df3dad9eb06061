// The split routing pages in the real program under Xvfb, in the bed of
// app_bed.h: the account's split rules name an exit it no longer has, so
// home shows the missing-exit card; its button opens the location split
// page with the missing exit marked. Clicks come from outside the program;
// each state is kept as a screenshot.

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QThread>

#include "tests/e2e/app_bed.h"
#include "tests/e2e/x_server.h"

namespace tolvan::test {
namespace {

class SplitPagesRoad : public AppBed {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(TOLVAN_APP, "sp7"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    QDir().mkpath(kShots);
  }
  QProcessEnvironment display() const {
    QProcessEnvironment env;
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", x.display());
    return env;
  }
  QImage shot(const std::string& name) const {
    const QString path = QString(kShots) + "/" + QString::fromStdString(name) + ".png";
    EXPECT_TRUE(x.screenshot(path)) << path.toStdString();
    return QImage(path);
  }
  QImage shotWhen(const std::string& name, const std::function<bool(const QImage&)>& ready,
                  int limitMs = 30000) const {
    QImage image;
    QElapsedTimer clock;
    clock.start();
    do {
      image = shot(name);
      if (!image.isNull() && ready(image)) return image;
      QThread::msleep(200);
    } while (clock.elapsed() < limitMs);
    ADD_FAILURE() << "the screen never showed " << name;
    return image;
  }
  // The centre row of the first filled blue button at column `x`, from `fromY` down.
  static int blueButton(const QImage& image, int x, int fromY) {
    int start = -1;
    for (int y = fromY; y < image.height(); ++y) {
      const QColor c = image.pixelColor(x, y);
      const bool blue = c.blue() > 200 && c.red() < 120 && c.blue() - c.red() > 120;
      if (blue && start < 0) start = y;
      if (!blue && start >= 0) {
        if (y - start >= 24) return (start + y) / 2;
        start = -1;
      }
    }
    return -1;
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/split_pages";
  XServer x;
};

TEST_F(SplitPagesRoad, TheMissingExitCardOpensTheLocationSplitPage) {
  Json services = account()["services"];
  services[0]["split_tunneling"] = true;
  backend->patchAccount({{"services", services},
                         {"split", {{"entry_service_id", kService}, {"others", "707"}}}});
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), display()));
  ASSERT_TRUE(program.waitFor(running, output, "[Services] completed", 60000))
      << output.toStdString();
  const QImage home = shotWhen("home_missing_card", [](const QImage& i) {
    return blueButton(i, i.width() / 2, i.height() / 2) > 0;
  });
  const int button = blueButton(home, home.width() / 2, home.height() / 2);
  ASSERT_GT(button, 0) << "no missing-exit card on home";
  output.clear();
  ASSERT_TRUE(x.click(home.width() / 2, button));
  ASSERT_TRUE(program.waitFor(running, output, "[split] location page shown", 60000))
      << output.toStdString();
  QThread::msleep(600);  // the page slides in
  shot("location_split_page");
  EXPECT_FALSE(output.contains("qrc:/Tolvan/Pages/LocationSplitPage.qml"))
      << "the page loads without a QML warning\n"
      << output.toStdString();

  // The rest still goes to the lost exit: the save is refused before anything is sent.
  const QImage page = shot("location_split_page");
  const int save = blueButton(page, page.width() / 2, page.height() * 3 / 4);
  ASSERT_GT(save, 0) << "no save button";
  const size_t puts = [&] {
    size_t n = 0;
    for (const auto& e : backend->log()) n += e.value("method", "") == "PUT";
    return n;
  }();
  ASSERT_TRUE(x.click(page.width() / 2, save));
  ASSERT_TRUE(program.waitFor(running, output, "[split] save ended: location_split_save_failed",
                              30000))
      << output.toStdString();
  shot("location_split_unavailable");
  size_t after = 0;
  for (const auto& e : backend->log()) after += e.value("method", "") == "PUT";
  EXPECT_EQ(after, puts);
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

}  // namespace
}  // namespace tolvan::test
