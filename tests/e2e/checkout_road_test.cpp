// The checkout's road in the real program under Xvfb, in the bed of
// app_bed.h: a second launch hands a purchase link to the first window,
// which opens the order it asks for (shared, twelve months) and keeps the
// link's promo code across a restart; an account without services sees the
// trial's welcome, or the banner of a friend's invite link; a notice of the
// bell about an unpaid order offers to pay it; a renewal paid in the browser
// brings the invitation to a friend, counted before its sheet opens. Each
// state is kept as a screenshot once the screen settles.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <ctime>

#include "testbed/backend/backend.h"
#include "tests/e2e/app_bed.h"
#include "tests/e2e/road_screen.h"
#include "tests/e2e/x_server.h"
#include "tests/support/wait_until.h"

namespace tolvan::test {
namespace {

class CheckoutRoad : public AppBed {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(TOLVAN_APP, "co9"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    // An xdg-open that writes down the address it is given instead of starting a browser.
    QFile opener(tools.filePath("xdg-open"));
    ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
    opener.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + opened().toUtf8() + "\"\n");
    opener.close();
    openToTheWindow(opener);
  }
  QProcessEnvironment display() const {
    QProcessEnvironment env;
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", x.display());
    env.insert("PATH", tools.path() + ":" + qEnvironmentVariable("PATH"));
    return env;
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
  // The showings of the invitation after a payment that the account's record counts.
  int inviteShows() const {
    const Json stored = preferences();
    for (const auto& [key, value] : stored.items())
      if (key.find(std::string("invite_after_payment.v1.") + kOwner) != std::string::npos &&
          value.is_string()) {
        const Json record = Json::parse(value.get<std::string>(), nullptr, false);
        return record.is_object() ? record.value("shows", 0) : 0;
      }
    return 0;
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

  static int colourDistance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
           std::abs(a.blue() - b.blue());
  }
  // The centre of the lowest run of at least `least` rows in column `x`,
  // between `fromY` and `toY`, in `colour` (or, `unlike` set, differing from it).
  static int lowestRunOf(const QImage& image, QColor colour, int x, int fromY, int toY,
                         bool unlike = false, int least = 20) {
    int found = -1, start = -1;
    for (int y = fromY; y <= toY; ++y) {
      const bool in = y < toY && (colourDistance(image.pixelColor(x, y), colour) < 24) != unlike;
      if (in && start < 0) start = y;
      if (!in && start >= 0) {
        if (y - start >= least) found = (start + y) / 2;
        start = -1;
      }
    }
    return found;
  }
  // The settings gear: the rightmost light spot of the bar.
  static QPoint gearOf(const QImage& image) {
    const auto light = [&](int x, int y) { return image.pixelColor(x, y).lightness() > 150; };
    int right = -1;
    for (int x = image.width() - 1; x > 250 && right < 0; --x)
      for (int y = 0; y < 90 && right < 0; ++y)
        if (light(x, y)) right = x;
    if (right < 0) return {};
    long sx = 0, sy = 0, n = 0;
    for (int x = right - 30; x <= right; ++x)
      for (int y = 0; y < 90; ++y)
        if (light(x, y)) sx += x, sy += y, ++n;
    return n ? QPoint(int(sx / n), int(sy / n)) : QPoint();
  }
  void secondLaunch(const QString& link) {
    QProcess second;
    ASSERT_TRUE(program.start(second, ns.host->name(), display(), {link}));
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();
  }

  static constexpr QRgb kPrimary = qRgb(0x31, 0x5f, 0xeb);
  static constexpr QRgb kPageBase = qRgb(0x0a, 0x12, 0x20);
  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/checkout";
  XServer x;
  // The first frame of a loaded machine can take longer than half a minute.
  RoadScreen screen{x, kShots};
  QTemporaryDir tools;
};

TEST_F(CheckoutRoad, APurchaseLinkOfASecondLaunchOpensTheSharedOrderAndKeepsItsPromo) {
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), display()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed"));
  const QImage home =
      screen.shotWhen("home", [](const QImage& i) { return differingRows(i) > 40; });

  ASSERT_NO_FATAL_FAILURE(
      secondLaunch("tolvanvpn://order?plan=shared&term_months=12&promo=SPRING"));
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output, "[CHECKOUT] Purchase entry shared opened (from link)"));
  EXPECT_GE(logged("/orders/pending"), 1u) << "an unpaid order was looked for first";
  // The change-location page lists the locations and carries the link's tab
  // and term on to the order it opens.
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[CHANGE LOCATION] list shown"));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[SUBSCRIPTION] order "));
  EXPECT_TRUE(output.contains("[SUBSCRIPTION] order term=12 shared=true")) << output.toStdString();
  const QImage order = screen.shotWhenStill("purchase_entry_shared");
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
  screen.shotWhenStill("trial_welcome");
  EXPECT_GE(logged("/subscriptions/recurring/trial"), 1u);
  EXPECT_GE(logged("/account/info"), 1u) << "the checkout country is read for the welcome";
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

// A friend's invite link reaches the first window of an account without
// services: home shows the invite's banner, whose order button opens the
// change-location page.
TEST_F(CheckoutRoad, AFriendsInviteLinkShowsTheBannerWhoseOrderOpensTheLocations) {
  backend->patchAccount({{"services", Json::array()}});
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), display()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed"));
  const QImage home =
      screen.shotWhen("invite_home", [](const QImage& i) { return differingRows(i) > 40; });
  ASSERT_NO_FATAL_FAILURE(secondLaunch("tolvanvpn://r/FRND42?plan=shared&promo=friend15"));
  ASSERT_NO_FATAL_FAILURE(
      expectOutput(running, output, "[HOME] invite banner shown plan=shared code=FRIEND15"));
  // The banner stands above the bottom fifth of the page; its order button is its last line.
  const int bannerBottom = home.height() - home.height() / 5 - 12;
  const auto orderShown = [&](const QImage& i) {
    return lowestRunOf(i, QColor(kPrimary), 60, bannerBottom - 120, bannerBottom) > 0;
  };
  const QImage banner = screen.shotWhen("invite_offer_banner", orderShown);
  EXPECT_NE(banner, home);
  const int orderY = lowestRunOf(banner, QColor(kPrimary), 60, bannerBottom - 120, bannerBottom);
  ASSERT_GT(orderY, 0) << "no order button on the banner";
  ASSERT_TRUE(x.click(60, orderY));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[CHANGE LOCATION] list shown"));
  screen.shotWhenStill("invite_offer_order");
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

// The bell's notice of an unpaid order: its sheet offers to pay the order
// at its price, and the button opens that order.
TEST_F(CheckoutRoad, ABellNoticeOfAnUnpaidOrderOffersItsPriceAndOpensTheOrder) {
  backend->patchAccount(
      {{"pending_orders", Json::array({Json{{"invoice_id", "501"},
                                            {"service_id", "301"},
                                            {"vpn_tier", "personal"},
                                            {"term_months", 12},
                                            {"amount", "59.990000"},
                                            {"currency", "USD"}}})},
       {"answers",
        {{"notifications",
          {{"notifications", Json::array({Json{{"id", 41},
                                               {"service_id", "301"},
                                               {"key", "order_unpaid_day2"},
                                               {"title", "Your order is waiting"},
                                               {"body", "Finish paying to start the VPN."},
                                               {"payload", ""},
                                               {"category", "billing"},
                                               {"created_at", "2026-12-01T10:00:00Z"}}})},
           {"unread", 1}}}}}});
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), display()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed"));
  const QImage home =
      screen.shotWhen("bell_home", [](const QImage& i) { return !gearOf(i).isNull(); });
  const QPoint gear = gearOf(home);
  ASSERT_FALSE(gear.isNull());
  // The bell stands left of the gear.
  ASSERT_TRUE(x.click(gear.x() - 48, gear.y()));
  // The notice's card, under the bar, the mark-all button and the filters.
  const auto cardShown = [](const QImage& i) {
    return lowestRunOf(i, QColor(kPageBase), i.width() / 2, 235, 500, true) > 0;
  };
  ASSERT_TRUE(cardShown(screen.shotWhen("bell_inbox", cardShown)));
  // The page slides in: the card's row is read once the screen holds still.
  const QImage inbox = screen.shotWhenStill("bell_inbox");
  const int cardY = lowestRunOf(inbox, QColor(kPageBase), inbox.width() / 2, 235, 500, true);
  ASSERT_GT(cardY, 0) << "the inbox lists no notice";
  ASSERT_TRUE(x.click(inbox.width() / 2, cardY));
  ASSERT_NO_FATAL_FAILURE(expectOutput(
      running, output, "[NOTICE] sheet shown title=Your order is waiting actions=Pay 59.99 USD"));
  EXPECT_GE(logged("/orders/pending"), 1u) << "the order was looked up";
  const auto payShown = [](const QImage& i) {
    return lowestRunOf(i, QColor(kPrimary), 60, i.height() / 2, i.height()) > 0;
  };
  ASSERT_TRUE(payShown(screen.shotWhen("bell_notice_sheet", payShown)));
  const QImage sheet = screen.shotWhenStill("bell_notice_sheet");
  const int payY = lowestRunOf(sheet, QColor(kPrimary), 60, sheet.height() / 2, sheet.height());
  ASSERT_GT(payY, 0) << "the sheet has no pay button";
  ASSERT_TRUE(x.click(60, payY));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[CHANGE LOCATION] list shown"));
  screen.shotWhenStill("bell_notice_order");
  running.terminate();
  EXPECT_TRUE(running.waitForFinished(20000));
}

// A renewal paid in the browser brings the invitation to a friend. Killed
// while its sheet is open, the program has already counted the showing, and
// the count holds after a restart.
TEST_F(CheckoutRoad, TheInvitationAfterARenewalIsCountedBeforeItsSheetOpens) {
  // The preset's service 201 and what renewing it offers, without its
  // billing issue (whose sheet would stand over home).
  const Json preset = testbed::Backend::recurringAccount(std::time(nullptr));
  Json renewed = preset["services"][0];
  renewed.erase("billing_issue");
  renewed.erase("access_until");
  Json services = account()["services"];
  services.push_back(renewed);
  backend->patchAccount({{"services", services}, {"renewal_info", preset["renewal_info"]}});
  QProcess running;
  QByteArray output;
  ASSERT_TRUE(program.start(running, ns.host->name(), display()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed"));
  ASSERT_NO_FATAL_FAILURE(
      secondLaunch("https://tolvanvpn.com/account-page/active-services?service_id=201"));
  ASSERT_TRUE(test::waitUntil([&] { return logged("/services/201/renewal-info") >= 1; }))
      << "the link opens the renewal of service 201: " << output.toStdString();
  const auto payShown = [](const QImage& i) {
    return lowestRunOf(i, QColor(kPrimary), 60, i.height() / 2, i.height()) > 0;
  };
  const QImage page = screen.shotWhen("renewal_from_link", payShown);
  const int payY = lowestRunOf(page, QColor(kPrimary), 60, page.height() / 2, page.height());
  ASSERT_GT(payY, 0) << "the renewal page shows no pay button";
  ASSERT_TRUE(x.click(60, payY));
  ASSERT_TRUE(test::waitUntil([&] { return openedText().startsWith("https://"); }))
      << "the checkout address reaches the browser: " << openedText().toStdString();
  backend->call("POST", "/_testbed/renewals/pay");
  ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[INVITE] sheet shown tier=personal"));
  screen.shotWhenStill("invite_after_payment");
  running.kill();
  ASSERT_TRUE(running.waitForFinished(20000));
  EXPECT_EQ(inviteShows(), 1) << "the showing was stored before the sheet opened";

  QProcess again;
  QByteArray againOutput;
  ASSERT_TRUE(program.start(again, ns.host->name(), display()));
  ASSERT_NO_FATAL_FAILURE(expectOutput(again, againOutput, "[Services] completed"));
  EXPECT_EQ(inviteShows(), 1);
  again.terminate();
  EXPECT_TRUE(again.waitForFinished(20000));
}

}  // namespace
}  // namespace tolvan::test
