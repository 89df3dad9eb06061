// The renewal road in the real program under Xvfb, in the bed of app_bed.h
// with the account of the testbed's recurring preset: home's past-due sheet
// pays the overdue term once through the renewal page, whose checkout hands
// its https address to the browser; once the testbed pays, the page's watch
// sees the new paid-until date. Each state is kept as a screenshot once the
// screen settles.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <utility>
#include <vector>

#include "testbed/backend/backend.h"
#include "tests/e2e/app_bed.h"
#include "tests/e2e/x_server.h"
#include "tests/support/wait_until.h"

namespace tolvan::test {
namespace {

class RenewalRoad : public AppBed {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(TOLVAN_APP, "rn6"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    QDir().mkpath(kShots);
    ASSERT_NO_FATAL_FAILURE(installOpener());
    // The preset's services, subscriptions and suspended services; the
    // bed's owner, session and node stay.
    const Json preset = testbed::Backend::recurringAccount(std::time(nullptr));
    Json fields = Json::object();
    for (const char* key : {"services", "suspended", "recurring", "history", "answers",
                            "site_base_url"})
      fields[key] = preset[key];
    // The past-due service renews by a one-time payment, monthly or yearly.
    const auto option = [](const std::string& id, int months, const std::string& price) {
      return Json{{"pricing_id", id}, {"term", months}, {"period", "month"},
                  {"price", price},   {"currency", "USD"}};
    };
    fields["renewal_info"] = {
        {"201",
         {{"renewal_action", "pay"},
          {"status", "active"},
          {"location_name", "Frankfurt"},
          {"ipv4", "198.51.100.1"},
          {"paid_until", preset["services"][0]["paid_until"]},
          {"price", "5.00"},
          {"currency", "USD"},
          {"term", "1"},
          {"period", "month"},
          {"renewal_choices",
           {{"can_pay", true},
            {"current_pricing_id", "p1"},
            {"options", Json::array({option("p1", 1, "5.00"), option("p12", 12, "50.00")})}}}}}};
    backend->patchAccount(fields);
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
  // Screenshots until two in a row are the same (a push's slide is over).
  QImage shotWhenStill(const std::string& name, int limitMs = 30000) const {
    QImage last;
    QElapsedTimer clock;
    clock.start();
    do {
      const QImage image = shot(name);
      if (!image.isNull() && image == last) return image;
      last = image;
      QThread::msleep(300);
    } while (clock.elapsed() < limitMs);
    ADD_FAILURE() << "the screen never settled on " << name;
    return last;
  }

  // The lines of white (text) in the columns [left, right) between the rows
  // top and bottom: the centres of those at least `least` rows high.
  static std::vector<int> whiteBands(const QImage& image, int left, int right, int top,
                                     int bottom, int least = 6) {
    const auto white = [&](int y) {
      for (int x = left; x < right; ++x)
        if (image.pixelColor(x, y).lightness() > 200) return true;
      return false;
    };
    std::vector<int> centres;
    for (int y = top; y < bottom;) {
      if (!white(y)) { ++y; continue; }
      // A line of text: white rows with gaps of at most three.
      const int from = y;
      int last = y;
      while (y < bottom && y - last <= 3) {
        if (white(y)) last = y;
        ++y;
      }
      if (last + 1 - from >= least) centres.push_back((from + last + 1) / 2);
      y = last + 1;
    }
    return centres;
  }
  // The first filled button of the bright blue gradient down the middle
  // column: its top and bottom rows.
  static std::pair<int, int> blueButton(const QImage& image, int from = 0) {
    const auto blue = [&](int y) {
      const QColor c = image.pixelColor(image.width() / 2 - 100, y);
      return c.blue() > 200 && c.red() < 120;
    };
    for (int y = from; y < image.height();) {
      if (!blue(y)) { ++y; continue; }
      const int top = y;
      while (y < image.height() && blue(y)) ++y;
      if (y - top >= 30) return {top, y};
    }
    return {-1, -1};
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/renewal";
  XServer x;
  QTemporaryDir tools;
};

TEST_F(RenewalRoad, ThePastDueSheetPaysOnceAndThePageSeesThePayment) {
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), display()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed"));
  EXPECT_TRUE(waitUntil([&] { return logged("/subscriptions/recurring") >= 1; }))
      << "the past-due service's subscription is looked up";
  const QImage sheet = shotWhenStill("pastdue_sheet");
  // The subscription can be bound again, so paying once is the plain
  // button under the binding's note.
  const auto [bindTop, bindBottom] = blueButton(sheet);
  ASSERT_GT(bindTop, 0) << "no binding button on the sheet";
  const std::vector<int> below = whiteBands(sheet, 150, 250, bindBottom, sheet.height());
  ASSERT_FALSE(below.empty()) << "nothing under the binding button";
  ASSERT_TRUE(x.click(sheet.width() / 2, below.front()));
  EXPECT_TRUE(waitUntil([&] { return logged("/services/201/renewal-info") >= 1; }))
      << "the renewal page loads the service's renewal";
  // Loaded: the page's pay button under its terms and methods.
  const QImage page = shotWhenStill("renewal_page");
  const auto [payTop, payBottom] = blueButton(page, page.height() / 2);
  ASSERT_GT(payTop, 0) << "the renewal page shows no pay button";

  // Pay a month by card: the checkout's address goes to the browser.
  ASSERT_TRUE(x.click(page.width() / 2, (payTop + payBottom) / 2));
  EXPECT_TRUE(waitUntil([&] { return logged("/orders/renew") >= 1; })) << "no renewal order";
  ASSERT_TRUE(waitUntil([&] { return openedText().startsWith("https://"); }))
      << "the checkout address reaches the browser: " << openedText().toStdString();
  const QImage waiting = shotWhenStill("renewal_waiting");
  // The testbed pays as the browser would; the page's watch reloads and sees it.
  const Json paid = backend->call("POST", "/_testbed/renewals/pay");
  EXPECT_EQ(paid["service_id"], "201") << paid.dump();
  const size_t loads = logged("/services/201/renewal-info");
  EXPECT_TRUE(waitUntil([&] { return logged("/services/201/renewal-info") > loads; }))
      << "the watch never reloaded the renewal";
  QElapsedTimer clock;
  clock.start();
  QImage confirmed;
  do {
    confirmed = shotWhenStill("renewal_paid");
  } while (confirmed == waiting && clock.elapsed() < 30000);
  EXPECT_NE(confirmed, waiting) << "the page still waits for the payment";
  // The paid renewal also offers the invitation, at once or a moment
  // later; put away ("not now", its last line), it leaves the page with its
  // confirmation.
  QImage invite;
  const auto inviteUp = [&] {
    invite = shot("invite_after_payment");
    return blueButton(invite, invite.height() / 2).first > 0;
  };
  if (waitUntil(inviteUp, std::chrono::seconds(10))) {
    invite = shotWhenStill("invite_after_payment");
    const std::vector<int> lines =
        whiteBands(invite, 150, 250, blueButton(invite, invite.height() / 2).second,
                   invite.height());
    ASSERT_FALSE(lines.empty());
    ASSERT_TRUE(x.click(invite.width() / 2, lines.back()));
    clock.restart();
    do {
      confirmed = shotWhenStill("renewal_confirmed");
    } while (blueButton(confirmed, confirmed.height() / 2).first > 0 &&
             clock.elapsed() < 30000);
    EXPECT_LT(blueButton(confirmed, confirmed.height() / 2).first, 0) << "the invitation stayed";
  }
  EXPECT_NE(shotWhenStill("renewal_confirmed"), waiting);
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000)) << output.toStdString();
}

}  // namespace
}  // namespace tolvan::test
