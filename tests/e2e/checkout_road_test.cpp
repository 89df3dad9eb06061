// The checkout's road in the real program under Xvfb, in the bed of
// app_bed.h: a second launch hands a purchase link to the first window,
// which opens the order it asks for (shared, twelve months) and keeps the
// link's promo code across a restart; an account without services sees the
// trial's welcome. Each state is kept as a screenshot once the screen settles.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QThread>

#include "tests/e2e/app_bed.h"
#include "tests/e2e/x_server.h"

namespace tolvan::test {
namespace {

class CheckoutRoad : public AppBed {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(TOLVAN_APP, "co9"));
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
  // Screenshots until `ready` holds (the frames follow the program's trace).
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
  // Screenshots until two in a row are the same: the page has settled (a
  // push's slide is over), at most for `limitMs`.
  QImage shotWhenStill(const std::string& name, int limitMs = 30000) const {
    QImage last;
    QElapsedTimer clock;
    clock.start();
    do {
      const QImage image = shot(name);
      if (!image.isNull() && image == last) return image;
      last = image;
      QThread::msleep(200);
    } while (clock.elapsed() < limitMs);
    ADD_FAILURE() << "the screen never settled on " << name;
    return last;
  }
  // Rows of the centre column that differ from the page's background.
  static int differingRows(const QImage& image) {
    const QColor background = image.pixelColor(5, image.height() - 5);
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
      const QColor c = image.pixelColor(image.width() / 2, y);
      n += std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
               std::abs(c.blue() - background.blue()) >
           24;
    }
    return n;
  }
  // The stored preferences of the program's data folder.
  Json preferences() const {
    QFile file(program.home.filePath("Tolvan/tolvan_vpn/shared_preferences.json"));
    if (!file.open(QIODevice::ReadOnly)) return Json::object();
    try {
      return Json::parse(file.readAll().toStdString());
    } catch (...) {
      return Json::object();
    }
  }
  std::string storedPromo() const {
    // Named: a temporary's items() would outlive the object it walks.
    const Json stored = preferences();
    for (const auto& [key, value] : stored.items())
      if (key.size() >= 19 && key.substr(key.size() - 19) == "pending_order_promo" &&
          value.is_string())
        return value.get<std::string>();
    return {};
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/checkout";
  XServer x;
};

TEST_F(CheckoutRoad, APurchaseLinkOfASecondLaunchOpensTheSharedOrderAndKeepsItsPromo) {
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), display()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed"));
  const QImage home = shotWhen("home", [](const QImage& i) { return differingRows(i) > 40; });

  QProcess second;
  second.setProcessEnvironment(program.environment(display()));
  second.start("ip", {"netns", "exec", QString::fromStdString(ns.host->name()),
                      program.folder.filePath("tolvan_vpn"),
                      "tolvanvpn://order?plan=shared&term_months=12&promo=SPRING"});
  ASSERT_TRUE(second.waitForFinished(30000));
  EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output, "[CHECKOUT] Purchase entry shared opened (from link)"));
  EXPECT_GE(logged("/orders/pending"), 1u) << "an unpaid order was looked for first";
  // The change-location page lists the locations and carries the link's tab
  // and term on to the order it opens.
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[CHANGE LOCATION] list shown"));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[SUBSCRIPTION] order "));
  EXPECT_TRUE(output.contains("[SUBSCRIPTION] order term=12 shared=true")) << output.toStdString();
  const QImage order = shotWhenStill("purchase_entry_shared");
  EXPECT_NE(order, home);
  EXPECT_EQ(storedPromo(), "SPRING");
  running.terminate();
  ASSERT_TRUE(running.waitForFinished(20000));

  // After a restart the code is still there for the plans page.
  QProcess again;
  QByteArray againOutput;
  ASSERT_TRUE(program.start(again, ns.host->name(), display()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(again, againOutput, "[Services] completed"));
  EXPECT_EQ(storedPromo(), "SPRING");
  again.terminate();
  EXPECT_TRUE(again.waitForFinished(20000));
}

TEST_F(CheckoutRoad, AnAccountWithoutServicesSeesTheTrialWelcome) {
  backend->patchAccount({{"services", Json::array()},
                         {"trial_offers",
                          {{"default",
                            {{"eligible", true},
                             {"price", "4.99"},
                             {"currency", "USD"},
                             {"months", 1},
                             {"days", 7},
                             {"first_charge", "2027-01-20"}}}}}});
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), display()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed"));
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output, "[TRIAL] welcome shown days=7 price=4.99 USD"));
  shotWhenStill("trial_welcome");
  EXPECT_GE(logged("/subscriptions/recurring/trial"), 1u);
  EXPECT_GE(logged("/account/info"), 1u) << "the checkout country is read for the welcome";
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

}  // namespace
}  // namespace tolvan::test
