// The gift road in the real program under Xvfb, in the bed of app_bed.h:
// the home page's gift button opens the gifts hub, which lists a gift the
// account bought and the testbed paid; a second launch with that gift's
// link opens its card. Each state is kept as a screenshot once the screen
// settles.

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QThread>

#include "tests/e2e/app_bed.h"
#include "tests/e2e/x_server.h"
#include "tests/support/wait_until.h"

namespace tolvan::test {
namespace {

class GiftRoad : public AppBed {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(TOLVAN_APP, "gf4"));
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
  void expectOutput(QProcess& running, QByteArray& output, const QByteArray& needle,
                    int limitMs = 60000) const {
    ASSERT_TRUE(program.waitFor(running, output, needle, limitMs)) << needle.toStdString() << "\n"
                                                                   << output.toStdString();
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
  // Screenshots until two in a row are the same (a push's slide is over);
  // the card's mascot floats, so the comparison leaves out its column.
  QImage shotWhenStill(const std::string& name, int limitMs = 30000) const {
    QImage last;
    QElapsedTimer clock;
    clock.start();
    do {
      const QImage image = shot(name);
      if (!image.isNull() && !last.isNull() && image.copy(0, 0, 60, image.height()) ==
                                                   last.copy(0, 0, 60, last.height()))
        return image;
      last = image;
      QThread::msleep(300);
    } while (clock.elapsed() < limitMs);
    ADD_FAILURE() << "the screen never settled on " << name;
    return last;
  }
  static int lightness(const QImage& image, int x, int y) {
    return image.pixelColor(x, y).lightness();
  }
  // The home bar's rightmost button (settings): the centre of the light
  // pixels near the right end of the bar.
  static QPoint settingsButton(const QImage& image) {
    int right = -1;
    for (int x = image.width() - 1; x > 250 && right < 0; --x)
      for (int y = 0; y < 90 && right < 0; ++y)
        if (lightness(image, x, y) > 150) right = x;
    if (right < 0) return {};
    long sx = 0, sy = 0, n = 0;
    for (int x = right - 30; x <= right; ++x)
      for (int y = 0; y < 90; ++y)
        if (lightness(image, x, y) > 150) sx += x, sy += y, ++n;
    return n ? QPoint(int(sx / n), int(sy / n)) : QPoint();
  }
  // A gift the account bought, paid by the testbed's control: its code.
  std::string boughtAndPaidGift() {
    const Json session = backend->session();
    const std::string bearer = "Bearer " + session["access_token"].get<std::string>();
    const auto created = backend->request(
        "POST", "/gifts",
        {{"billing", "once"}, {"term_months", 3}, {"payment_method", "paypal"},
         {"recipient_name", "Anna"}, {"sender_name", "Ben"}, {"message", "Enjoy!"},
         {"lang", "en"}, {"design", "party"}},
        {{"Authorization", bearer}});
    EXPECT_EQ(created.status, 200) << created.body.dump();
    const Json id = created.body["data"]["gift_id"];
    backend->call("POST", "/_testbed/gifts/pay", {{"id", id}});
    const auto paid =
        backend->request("GET", "/gifts/" + std::to_string(id.get<std::int64_t>()), nullptr,
                         {{"Authorization", bearer}});
    return paid.body["data"]["code"].get<std::string>();
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/gift";
  XServer x;
};

TEST_F(GiftRoad, TheHomeGiftButtonOpensTheHubAndAGiftLinkOpensTheCard) {
  const std::string code = boughtAndPaidGift();
  ASSERT_EQ(code.size(), 16u) << code;
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), display()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed"));
  const QImage home =
      shotWhen("home", [](const QImage& i) { return !settingsButton(i).isNull(); });
  // The bar: gift, referral, bell and settings, 48 px apart.
  const QPoint gear = settingsButton(home);
  ASSERT_FALSE(gear.isNull());
  ASSERT_TRUE(x.click(gear.x() - 3 * 48, gear.y()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[GIFT] gifts page shown"));
  EXPECT_TRUE(waitUntil([&] { return logged("/gifts") >= 1; }))
      << "the hub lists the account's gifts";
  EXPECT_GE(logged("/gifts/catalog"), 1u);
  const QImage hub = shotWhenStill("gifts_hub");
  EXPECT_NE(hub, home);

  // A second launch hands the gift's link to the first window.
  QProcess second;
  second.setProcessEnvironment(program.environment(display()));
  second.start("ip", {"netns", "exec", QString::fromStdString(ns.host->name()),
                      program.folder.filePath("tolvan_vpn"),
                      QString::fromStdString("tolvanvpn://gift/" + code)});
  ASSERT_TRUE(second.waitForFinished(30000));
  EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[GIFT] redeem page shown"));
  EXPECT_TRUE(waitUntil([&] { return logged("/gifts/card/" + code) >= 1; }))
      << "the card behind the code is asked for";
  shotWhenStill("redeem_card");
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000)) << output.toStdString();
}

}  // namespace
}  // namespace tolvan::test
