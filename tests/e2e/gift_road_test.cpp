// The gift road in the real program under Xvfb, in the bed of app_bed.h:
// the home page's gift button opens the gifts hub, which lists a gift the
// account bought and the testbed paid; the hub's buy button opens the form,
// whose pay button hands the checkout's https address to the browser, and
// once the testbed pays, the next poll shows the ready page; a second launch
// with the first gift's link opens its card, which the buyer claims for
// themselves in a location. Each state is kept as a screenshot once the screen
// settles.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdlib>
#include <functional>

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
    ASSERT_NO_FATAL_FAILURE(installOpener());
  }
  // The display, and an `xdg-open` that writes down the address it is given
  // instead of starting a browser.
  QProcessEnvironment display() const {
    QProcessEnvironment env;
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", x.display());
    env.insert("PATH", tools.path() + ":" + qEnvironmentVariable("PATH"));
    return env;
  }
  void installOpener() {
    QFile opener(tools.filePath("xdg-open"));
    ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
    opener.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + opened().toUtf8() + "\"\n");
    opener.close();
    opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  QString opened() const { return tools.filePath("opened.txt"); }
  QString openedText() const {
    QFile file(opened());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }
  // The centre of the topmost (or bottommost) band of the gift pages'
  // primary blue in the column `x`: a filled button.
  static QPoint primaryButton(const QImage& image, int x, bool lowest) {
    return band(image, x, lowest, [](const QColor& c) {
      return std::abs(c.red() - 0x42) < 12 && std::abs(c.green() - 0x65) < 12 &&
             std::abs(c.blue() - 0xE8) < 12;
    });
  }
  // The confirmation dialog's bright blue button (a gradient), left of its label.
  static QPoint dialogButton(const QImage& image) {
    return band(image, image.width() / 2 - 120, false,
                [](const QColor& c) { return c.blue() > 200 && c.red() < 120; });
  }
  static QPoint band(const QImage& image, int x, bool lowest,
                     const std::function<bool(const QColor&)>& colour) {
    const auto blue = [&](int y) { return colour(image.pixelColor(x, y)); };
    QPoint found;
    for (int y = 0; y < image.height();) {
      if (!blue(y)) { ++y; continue; }
      const int top = y;
      while (y < image.height() && blue(y)) ++y;
      if (y - top >= 30) {
        found = QPoint(x, (top + y) / 2);
        if (!lowest) return found;
      }
    }
    return found;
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
  QTemporaryDir tools;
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

  // Buy: the form, scrolled to its end, pays through the browser.
  const QPoint buy = primaryButton(hub, 60, false);
  ASSERT_FALSE(buy.isNull()) << "no buy button on the hub";
  ASSERT_TRUE(x.click(buy.x(), buy.y()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[GIFT] purchase page shown"));
  shotWhenStill("purchase_form");
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(x.wheelDown(200, 400));
  const QImage formEnd = shotWhenStill("purchase_form_end");
  const QPoint pay = primaryButton(formEnd, 60, true);
  ASSERT_FALSE(pay.isNull()) << "no pay button at the form's end";
  ASSERT_TRUE(x.click(pay.x(), pay.y()));
  EXPECT_TRUE(waitUntil([&] { return openedText().startsWith("https://"); }))
      << "the checkout address reaches the browser: " << openedText().toStdString();
  shotWhenStill("purchase_waiting");
  // The testbed pays the newest gift; the next poll shows the ready page.
  const Json session = backend->session();
  const auto listed =
      backend->request("GET", "/gifts", nullptr,
                       {{"Authorization", "Bearer " + session["access_token"].get<std::string>()}});
  std::int64_t newest = 0;
  for (const Json& gift : listed.body["data"]["gifts"])
    newest = std::max(newest, gift["id"].get<std::int64_t>());
  backend->call("POST", "/_testbed/gifts/pay", {{"id", newest}});
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[GIFT] ready page shown"));
  shotWhenStill("ready_page");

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
  // Claim: the buyer's own gift asks first, then the location, activate, done.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(x.wheelDown(200, 400));
  const QPoint claim = primaryButton(shotWhenStill("redeem_card_end"), 60, true);
  ASSERT_FALSE(claim.isNull()) << "no claim button under the card";
  ASSERT_TRUE(x.click(claim.x(), claim.y()));
  shotWhen("redeem_own_gift", [](const QImage& i) { return !dialogButton(i).isNull(); });
  const QPoint forMe = dialogButton(shotWhenStill("redeem_own_gift"));
  ASSERT_FALSE(forMe.isNull());
  const size_t lists = logged("/packages/full-list");
  ASSERT_TRUE(x.click(forMe.x(), forMe.y()));
  ASSERT_TRUE(waitUntil([&] { return logged("/packages/full-list") > lists; }))
      << "the location step lists the locations";
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(x.wheelDown(200, 400));
  const QPoint activate = primaryButton(shotWhenStill("redeem_location"), 60, true);
  ASSERT_FALSE(activate.isNull()) << "no activate button under the locations";
  ASSERT_TRUE(x.click(activate.x(), activate.y()));
  EXPECT_TRUE(waitUntil([&] { return logged("/gifts/redeem") >= 1; }))
      << "the gift is redeemed on the backend";
  shotWhenStill("redeem_done");
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000)) << output.toStdString();
}

}  // namespace
}  // namespace tolvan::test
