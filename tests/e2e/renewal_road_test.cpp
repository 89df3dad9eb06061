// The renewal road in the real program under Xvfb, in the bed of app_bed.h
// with the account of the testbed's recurring preset: home's past-due sheet
// pays the overdue term once through the renewal page, for twelve months,
// whose checkout hands its https address to the browser; once the testbed
// pays, the page's watch sees the paid-until date a year on. The same page
// binds auto-renewal for a year; a service that renews through the gateway
// opens the recurring subscriptions page, which cancels with a reason; the
// sheet's "later" leaves home, whose suspended section opens the service
// history. The renewal page closes back to home, opened from the sheet or
// from a paused service on home. Each state is kept as a screenshot once the
// screen settles.

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testbed/backend/backend.h"
#include "tests/e2e/app_bed.h"
#include "tests/e2e/road_screen.h"
#include "tests/e2e/ui_map.h"
#include "tests/e2e/x_server.h"
#include "tests/support/wait_until.h"

namespace tolvan::test {
namespace {

class RenewalRoad : public AppBed {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(UI_MAP_PROBE, "rn6"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    ASSERT_NO_FATAL_FAILURE(installOpener());
    // The preset's services, subscriptions and suspended services; the
    // bed's owner, session and node stay.
    const Json preset = testbed::Backend::recurringAccount(std::time(nullptr));
    Json fields = Json::object();
    for (const char* key : {"services", "suspended", "recurring", "history", "answers",
                            "site_base_url", "renewal_info"})
      fields[key] = preset[key];
    // Only the past-due service on home, so that the suspended section and
    // its history button stand on the first screen.
    fields["services"] = Json::array({preset["services"][0]});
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
    openToTheWindow(opener);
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
  // Screenshots until two in a row are the same (a push's slide is over) in
  // the rows from `top` down: home's rings above them never rest.
  QImage shotWhenStill(const std::string& name, int top = 0) const {
    return screen.shotWhenStill(name, RoadScreen::rowsFrom(top), 300);
  }
  static QImage below(const QImage& image, int top) {
    return top == 0 ? image : image.copy(0, top, image.width(), image.height() - top);
  }

  // The lines of white (text) in the columns [left, right) between the rows
  // top and bottom: the centres of those at least `least` rows high.
  static std::vector<int> whiteBands(const QImage& image, int left, int right, int top, int bottom,
                                     int least = 6, int light = 200) {
    const auto white = [&](int y) {
      for (int x = left; x < right; ++x)
        if (image.pixelColor(x, y).lightness() > light) return true;
      return false;
    };
    std::vector<int> centres;
    for (int y = top; y < bottom;) {
      if (!white(y)) {
        ++y;
        continue;
      }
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
  // The first and last columns in [left, right) of row y with white (text).
  static std::pair<int, int> whiteSpan(const QImage& image, int y, int left, int right,
                                       int light = 200) {
    int first = right, last = left;
    for (int x = left; x < right; ++x)
      if (image.pixelColor(x, y).lightness() > light) {
        first = std::min(first, x);
        last = x;
      }
    return {first, last + 1};
  }
  // The middle rows of the red (danger and warning) lines in [left, right).
  static std::vector<int> redLines(const QImage& image, int left, int right) {
    const auto red = [&](int y) {
      for (int x = left; x < right; ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.red() > 200 && c.green() < 130 && c.blue() < 130) return true;
      }
      return false;
    };
    std::vector<int> rows;
    for (int y = 0; y < image.height(); ++y) {
      if (!red(y)) continue;
      int last = y;
      while (last + 1 < image.height() && red(last + 1)) ++last;
      if (last - y >= 4) rows.push_back((y + last) / 2);
      y = last;
    }
    return rows;
  }
  // The first filled button of the bright blue gradient down the middle
  // column (or `column`, left of a long label): its top and bottom rows.
  static std::pair<int, int> blueButton(const QImage& image, int from = 0, int column = -1) {
    const auto blue = [&](int y) {
      const QColor c = image.pixelColor(column < 0 ? image.width() / 2 - 100 : column, y);
      return c.blue() > 200 && c.red() < 120;
    };
    for (int y = from; y < image.height();) {
      if (!blue(y)) {
        ++y;
        continue;
      }
      const int top = y;
      while (y < image.height() && blue(y)) ++y;
      if (y - top >= 30) return {top, y};
    }
    return {-1, -1};
  }

  // The selected term's card: its top and bottom blue edges across the middle
  // column, between the rows from and to.
  static std::pair<int, int> selectedCard(const QImage& image, int from, int to) {
    const auto blue = [&](int y) {
      const QColor c = image.pixelColor(image.width() / 2, y);
      return c.blue() > 200 && c.red() < 120;
    };
    for (int y = from; y < to; ++y) {
      if (!blue(y)) continue;
      int edge = y;
      while (edge < to && blue(edge)) ++edge;
      for (int bottom = edge + 30; bottom < std::min(to, edge + 120); ++bottom)
        if (blue(bottom)) return {y, bottom};
      return {-1, -1};
    }
    return {-1, -1};
  }
  void startProgram(QProcess& running, QByteArray& output) {
    // The map probe starts the real app and keeps the map of its named items.
    QProcessEnvironment env = display();
    ASSERT_TRUE(ui.configure(env, TOLVAN_APP, program.folder.filePath("data")));
    ASSERT_TRUE(program.start(running, ns.host->name(), env));
    ASSERT_NO_FATAL_FAILURE(expectOutput(running, output, "[Services] completed"));
  }
  void stopProgram(QProcess& running, const QByteArray& output) {
    running.terminate();
    EXPECT_TRUE(running.waitForFinished(20000)) << output.toStdString();
  }
  // Home's past-due sheet, once the subscription was looked up; "Pay once"
  // opens the renewal page of service 201, whose loaded screen is returned.
  QImage payOnceFromTheSheet(const std::string& tag) {
    const size_t loads = logged("/services/201/renewal-info");
    EXPECT_TRUE(waitUntil([&] { return logged("/subscriptions/recurring") >= 1; }))
        << "the past-due service's subscription is looked up";
    // The sheet is up once its binding button shows.
    QImage sheet;
    EXPECT_TRUE(waitUntil([&] {
      sheet = screen.shot("pastdue_sheet" + tag);
      return blueButton(sheet).first > 0;
    })) << "no past-due sheet";
    sheet = shotWhenStill("pastdue_sheet" + tag);
    // The subscription can be bound again, so paying once is the plain
    // button under the binding's note.
    const auto [bindTop, bindBottom] = blueButton(sheet);
    EXPECT_GT(bindTop, 0) << "no binding button on the sheet";
    const std::vector<int> below = whiteBands(sheet, 150, 250, bindBottom, sheet.height());
    if (below.empty()) {
      ADD_FAILURE() << "nothing under the binding button";
      return {};
    }
    EXPECT_TRUE(x.click(sheet.width() / 2, below.front()));
    EXPECT_TRUE(waitUntil([&] { return logged("/services/201/renewal-info") > loads; }))
        << "the renewal page loads the service's renewal";
    // The sheet goes down, then the page comes in.
    return changedFrom(sheet, "renewal_page" + tag);
  }
  // Waits for the next look of the page's watch after the testbed paid, and
  // for the screen to differ from `waiting`.
  QImage afterThePayment(const QImage& waiting, const std::string& name) {
    const size_t loads = logged("/services/201/renewal-info");
    EXPECT_TRUE(waitUntil([&] { return logged("/services/201/renewal-info") > loads; }))
        << "the watch never reloaded the renewal";
    QElapsedTimer clock;
    clock.start();
    QImage now;
    do {
      now = shotWhenStill(name);
    } while (now == waiting && clock.elapsed() < 30000);
    EXPECT_NE(now, waiting) << "the page still waits for the payment";
    return now;
  }
  // The invitation that may follow a payment, at once or a moment later:
  // put away ("not now", the right one of the two buttons of its last line).
  void putAwayTheInvitation(const std::string& tag) {
    QImage invite;
    const auto inviteUp = [&] {
      invite = screen.shot("invite_after_payment" + tag);
      return blueButton(invite, invite.height() / 2).first > 0;
    };
    if (!waitUntil(inviteUp, std::chrono::seconds(10))) return;
    invite = shotWhenStill("invite_after_payment" + tag);
    const std::vector<int> lines = whiteBands(
        invite, 150, 250, blueButton(invite, invite.height() / 2).second, invite.height());
    ASSERT_FALSE(lines.empty());
    ASSERT_TRUE(x.click(invite.width() * 3 / 4, lines.back()));
    QElapsedTimer clock;
    clock.start();
    QImage after;
    do {
      after = shotWhenStill("after_invite" + tag);
    } while (blueButton(after, after.height() / 2).first > 0 && clock.elapsed() < 30000);
    EXPECT_LT(blueButton(after, after.height() / 2).first, 0) << "the invitation stayed";
  }

  // Requests for any service's renewal information.
  size_t renewalLoads() const {
    size_t n = 0;
    for (const auto& entry : backend->log()) {
      const std::string path = entry["path"];
      n += path.starts_with("/services/") && path.ends_with("/renewal-info");
    }
    return n;
  }
  // The renewal page's close button, left of its title, closes it; the
  // program goes on with the home screen, whose list `refreshed` reloads.
  QImage closeToHome(QProcess& running, const QByteArray& output, const QImage& page,
                     const std::string& refreshed, const std::string& name) {
    const std::vector<int> closeRow = whiteBands(page, 20, 70, 20, 55);
    if (closeRow.empty()) {
      ADD_FAILURE() << "no close button on the renewal page";
      return {};
    }
    const size_t loads = logged(refreshed);
    EXPECT_TRUE(x.click(45, closeRow.front()));
    EXPECT_TRUE(waitUntil([&] { return logged(refreshed) > loads; }))
        << "home does not reload " << refreshed << " after the close";
    const QImage home = changedFrom(page, name, kHomeStill);
    EXPECT_EQ(running.state(), QProcess::Running) << output.toStdString();
    return home;
  }

  // Waits until the screen differs from `before` and has settled.
  QImage changedFrom(const QImage& before, const std::string& name, int top = 0) {
    QElapsedTimer clock;
    clock.start();
    QImage now;
    do {
      now = shotWhenStill(name, top);
    } while (below(now, top) == below(before, top) && clock.elapsed() < 30000);
    EXPECT_NE(below(now, top), below(before, top)) << name << ": the screen did not change";
    return now;
  }

  // Where home's screen rests, under the power button's rings.
  static constexpr int kHomeStill = 420;
  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/renewal";
  XServer x;
  UiMap ui;
  RoadScreen screen{x, kShots};
  QTemporaryDir tools;
};

TEST_F(RenewalRoad, ThePastDueSheetRenewsForAYearAndThePageSeesThePayment) {
  QProcess running;
  QByteArray output;
  ASSERT_NO_FATAL_FAILURE(startProgram(running, output));

  // --- pay once, for twelve months
  const QImage page = payOnceFromTheSheet("");
  const auto [monthTop, monthBottom] = selectedCard(page, 60, page.height() / 2);
  ASSERT_GT(monthTop, 0) << "no term is selected";
  const int yearRow = monthBottom + 12 + (monthBottom - monthTop) / 2;
  QImage chosen;
  // Choosing a term again changes nothing, so a click the window missed is repeated.
  ASSERT_TRUE(waitUntil([&] {
    EXPECT_TRUE(x.press(page.width() / 2, yearRow));
    QThread::msleep(500);
    chosen = screen.shot("renewal_twelve_months");
    const int top = selectedCard(chosen, monthBottom + 3, chosen.height()).first;
    return top > monthBottom && top < monthBottom + 40;
  })) << "the twelve months were not selected";
  const auto [payTop, payBottom] = blueButton(chosen, chosen.height() / 2);
  ASSERT_GT(payTop, 0) << "the renewal page shows no pay button";
  ASSERT_TRUE(x.click(chosen.width() / 2, (payTop + payBottom) / 2));
  ASSERT_TRUE(waitUntil([&] { return logged("/orders/renew") >= 1; })) << "no renewal order";
  Json order = Json::parse(backend->lastTo("POST", "/orders/renew")["body"].get<std::string>());
  EXPECT_EQ(order["pricing_id"], "p201-12") << order.dump();
  ASSERT_TRUE(waitUntil([&] { return openedText().startsWith("https://"); }))
      << "the checkout address reaches the browser: " << openedText().toStdString();
  const QImage waiting = shotWhenStill("renewal_waiting");
  // The testbed pays as the browser would: a year on from the paid-until date.
  const std::string before = backend->account()["renewal_info"]["201"]["paid_until"];
  Json paid = backend->call("POST", "/_testbed/renewals/pay");
  EXPECT_EQ(paid["service_id"], "201") << paid.dump();
  const QDateTime from = QDateTime::fromString(QString::fromStdString(before), Qt::ISODate);
  const QDateTime to = QDateTime::fromString(
      QString::fromStdString(paid["paid_until"].get<std::string>()), Qt::ISODate);
  EXPECT_EQ(from.daysTo(to), 360) << before << " to " << paid.dump();
  afterThePayment(waiting, "renewal_paid");
  ASSERT_NO_FATAL_FAILURE(putAwayTheInvitation(""));
  EXPECT_NE(shotWhenStill("renewal_confirmed"), waiting);
  stopProgram(running, output);
}

TEST_F(RenewalRoad, AutoRenewalIsBoundThroughTheGatewayAndThePageConfirmsIt) {
  QProcess running;
  QByteArray output;
  ASSERT_NO_FATAL_FAILURE(startProgram(running, output));
  const QImage page = payOnceFromTheSheet("_autorenew");
  // The offer's button is the line above the terms' heading, at the left:
  // it is as wide as its label, so it is pressed on the label.
  const int termsTop = selectedCard(page, 60, page.height() / 2).first;
  ASSERT_GT(termsTop, 0) << "no term is selected";
  const std::vector<int> lines = whiteBands(page, 16, 200, 60, termsTop);
  ASSERT_GE(lines.size(), 3u) << "no auto-renewal offer above the terms";
  const int offerRow = lines[lines.size() - 2];
  const auto [offerLeft, offerRight] = whiteSpan(page, offerRow, 0, page.width() / 2);
  ASSERT_LT(offerLeft, offerRight);
  ASSERT_TRUE(x.press((offerLeft + offerRight) / 2, offerRow));
  const QImage offer = changedFrom(page, "autorenew_offer");
  // The subscription's terms: a year, then the bar's button binds it.
  const auto [monthTop, monthBottom] = selectedCard(offer, 60, offer.height() / 2);
  ASSERT_GT(monthTop, 0) << "no subscription term is selected";
  const int yearRow = monthBottom + 12 + (monthBottom - monthTop) / 2;
  QImage chosen;
  ASSERT_TRUE(waitUntil([&] {
    EXPECT_TRUE(x.press(offer.width() / 2, yearRow));
    QThread::msleep(500);
    chosen = screen.shot("autorenew_twelve_months");
    const int top = selectedCard(chosen, monthBottom + 3, chosen.height()).first;
    return top > monthBottom && top < monthBottom + 40;
  })) << "the yearly subscription was not selected";
  const auto [bindTop, bindBottom] = blueButton(chosen, chosen.height() / 2, 50);
  ASSERT_GT(bindTop, 0) << "no button binds the auto-renewal";
  ASSERT_TRUE(x.click(chosen.width() / 2, (bindTop + bindBottom) / 2));
  ASSERT_TRUE(waitUntil([&] { return logged("/services/201/subscribe") >= 1; }))
      << "no subscription order";
  const Json order =
      Json::parse(backend->lastTo("POST", "/services/201/subscribe")["body"].get<std::string>());
  EXPECT_EQ(order["pricing_id"], "sub-p201-12") << order.dump();
  ASSERT_TRUE(waitUntil([&] { return openedText().startsWith("https://"); }))
      << "the subscription's checkout reaches the browser: " << openedText().toStdString();
  const QImage waiting = shotWhenStill("autorenew_waiting");
  const std::string before = backend->account()["renewal_info"]["201"]["paid_until"];
  const Json paid = backend->call("POST", "/_testbed/renewals/pay");
  EXPECT_EQ(paid["kind"], "subscribe") << paid.dump();
  EXPECT_EQ(QDateTime::fromString(QString::fromStdString(before), Qt::ISODate)
                .daysTo(QDateTime::fromString(
                    QString::fromStdString(paid["paid_until"].get<std::string>()), Qt::ISODate)),
            360)
      << "the yearly subscription pays a year: " << before << " to " << paid.dump();
  EXPECT_EQ(backend->account()["renewal_info"]["201"]["renewal_action"], "gateway");
  // The watch's next look reads the gateway's renewal: auto-renewal is on.
  afterThePayment(waiting, "renewal_autorenew_done");
  ASSERT_NO_FATAL_FAILURE(putAwayTheInvitation("_autorenew"));
  const QImage done = shotWhenStill("renewal_autorenew_done");
  EXPECT_NE(done, waiting);
  EXPECT_LT(blueButton(done, done.height() / 2).first, 0) << "the page still offers to pay";
  stopProgram(running, output);
}

// The renewal page closes back to home, whether the past-due sheet opened it
// or a paused service's renew button on home did, and the program goes on.
TEST_F(RenewalRoad, TheRenewalPageClosesBackToHomeFromTheSheetAndFromAPausedService) {
  QProcess running;
  QByteArray output;
  ASSERT_NO_FATAL_FAILURE(startProgram(running, output));
  const QImage fromSheet = payOnceFromTheSheet("_close");
  ASSERT_GT(blueButton(fromSheet, fromSheet.height() / 2).first, 0) << "the page never loaded";
  const QImage home =
      closeToHome(running, output, fromSheet, "/services/active", "home_after_renewal_close");
  ASSERT_FALSE(home.isNull());
  // The paused VPNs' notice: its renew button opens the renewal page again.
  const auto [renewTop, renewBottom] = blueButton(home, home.height() / 2, 60);
  ASSERT_GT(renewTop, 0) << "no notice of the paused VPNs";
  const size_t loads = renewalLoads();
  ASSERT_TRUE(x.click(80, (renewTop + renewBottom) / 2));
  ASSERT_TRUE(waitUntil([&] { return renewalLoads() > loads; }))
      << "the paused service's renewal does not load";
  const QImage fromHome = changedFrom(home, "renewal_page_paused");
  const QImage again = closeToHome(running, output, fromHome, "/services/suspended",
                                   "home_after_paused_renewal_close");
  ASSERT_FALSE(again.isNull());
  EXPECT_GT(blueButton(again, again.height() / 2, 60).first, 0) << "home lost its paused notice";
  stopProgram(running, output);
}

TEST_F(RenewalRoad, TheRecurringPageCancelsWithAReasonAndHomeOpensTheHistory) {
  // The past-due service already renews through the gateway.
  Json info = backend->account()["renewal_info"];
  info["201"]["renewal_action"] = "gateway";
  backend->patchAccount({{"renewal_info", info}});
  QProcess running;
  QByteArray output;
  ASSERT_NO_FATAL_FAILURE(startProgram(running, output));
  const QImage page = payOnceFromTheSheet("_recurring");
  const auto [manageTop, manageBottom] = blueButton(page, page.height() / 2);
  ASSERT_GT(manageTop, 0) << "the renewal page offers no way to manage the subscription";
  ASSERT_TRUE(x.click(page.width() / 2, (manageTop + manageBottom) / 2));
  ASSERT_TRUE(waitUntil([&] { return logged("/subscriptions/recurring") >= 2; }))
      << "the recurring page lists the subscriptions";
  const QImage recurring = changedFrom(page, "recurring_page");
  // The subscription's cancel button: the last red line, under the failed
  // charge's warning.
  const std::vector<int> red = redLines(recurring, 20, recurring.width() / 2);
  ASSERT_GE(red.size(), 2u) << "the subscription offers no cancel";
  ASSERT_TRUE(x.click(100, red.back()));
  const QImage dialog = changedFrom(recurring, "cancel_reason_dialog");
  // The reasons follow the title and the question: the first, too expensive.
  const std::vector<int> lines = whiteBands(dialog, 70, 330, 0, dialog.height());
  ASSERT_GE(lines.size(), 10u) << "no reasons in the dialog";
  ASSERT_TRUE(x.click(200, lines[2]));
  const QImage reasoned = changedFrom(dialog, "cancel_reason_chosen");
  // With a reason the red confirm button lights up.
  const std::vector<int> confirm = redLines(reasoned, 60, 340);
  ASSERT_FALSE(confirm.empty()) << "the confirm button stays dim";
  ASSERT_EQ(logged("/subscriptions/recurring/71/cancel"), 0u);
  ASSERT_TRUE(x.click(200, confirm.back()));
  ASSERT_TRUE(waitUntil([&] { return logged("/subscriptions/recurring/71/cancel") == 1; }))
      << "the cancel was not sent";
  const Json cancel = Json::parse(
      backend->lastTo("POST", "/subscriptions/recurring/71/cancel")["body"].get<std::string>());
  EXPECT_EQ(cancel["reason"], "too_expensive") << cancel.dump();
  const QImage canceled = changedFrom(reasoned, "recurring_canceled");
  // Closing the recurring page shows the renewal page again.
  const std::vector<int> closeRow = whiteBands(canceled, 20, 70, 20, 55);
  ASSERT_FALSE(closeRow.empty()) << "no close button";
  ASSERT_TRUE(x.click(45, closeRow.front()));
  const QImage renewal = changedFrom(canceled, "renewal_after_recurring");
  EXPECT_GT(blueButton(renewal, renewal.height() / 2).first, 0) << "the manage button is gone";
  stopProgram(running, output);
}

TEST_F(RenewalRoad, LaterPutsTheSheetAwayAndHomeOpensEveryServicesHistory) {
  QProcess running;
  QByteArray output;
  ASSERT_NO_FATAL_FAILURE(startProgram(running, output));
  ASSERT_TRUE(waitUntil([&] { return logged("/subscriptions/recurring") >= 1; }));
  QImage sheet;
  ASSERT_TRUE(waitUntil([&] {
    sheet = screen.shot("pastdue_sheet_later");
    return blueButton(sheet).first > 0;
  })) << "no past-due sheet";
  sheet = shotWhenStill("pastdue_sheet_later");
  // "Later" is the sheet's last line, a dimmer label than white.
  const std::vector<int> below =
      whiteBands(sheet, 150, 250, blueButton(sheet).second, sheet.height(), 6, 150);
  ASSERT_FALSE(below.empty());
  ASSERT_TRUE(x.click(sheet.width() / 2, below.back()));
  const QImage home = changedFrom(sheet, "home_after_later", kHomeStill);
  EXPECT_EQ(logged("/services/201/renewal-info"), 0u) << "later opened the renewal";
  EXPECT_TRUE(waitUntil([&] {
    for (const auto& entry : backend->log()) {
      const std::string body = entry.value("body", std::string());
      if (entry["path"] == "/events" && body.find("pastdue_sheet_later") != std::string::npos &&
          body.find(R"("via":"button")") != std::string::npos)
        return true;
    }
    return false;
  })) << "the sheet's later is not recorded as its button's";
  // The paused VPNs' notice: "show all", right of its renew button, brings
  // the suspended section up with its history button in its heading.
  const auto [renewTop, renewBottom] = blueButton(home, home.height() / 2, 60);
  ASSERT_GT(renewTop, 0) << "no notice of the paused VPNs";
  const int noticeRow = (renewTop + renewBottom) / 2;
  const auto [allLeft, allRight] = whiteSpan(home, noticeRow, home.width() / 2, home.width() - 60);
  ASSERT_LT(allLeft, allRight) << "no show-all on the notice";
  ASSERT_TRUE(x.click((allLeft + allRight) / 2, noticeRow));
  // The sheet grows and scrolls to the section: two equal shots may still be
  // its slide when a loaded program draws nothing for longer than their
  // pause, so the step waits until the map, looked at twice more, holds
  // still with the heading's history button shown.
  const auto button = ui.waitSettled("suspended-section-history");
  ASSERT_TRUE(button);
  const auto title = ui.find("suspended-section-title");
  ASSERT_TRUE(title) << "no suspended section";
  EXPECT_TRUE(button->rect.center().y() >= title->rect.top() &&
              button->rect.center().y() <= title->rect.bottom())
      << "the history button is not in the section's heading";
  // Its label drawn, in a frame that may come a moment after the map.
  const int row = button->rect.center().y();
  const auto label = [&](const QImage& shot) {
    return whiteSpan(shot, row, button->rect.left(), button->rect.right() + 1, 100);
  };
  const QImage section = screen.shotWhen(
      "home_suspended_section",
      [&](const QImage& shot) { return label(shot).first < label(shot).second; }, 30000);
  const auto [historyLeft, historyRight] = label(section);
  ASSERT_LT(historyLeft, historyRight) << "the history button is not drawn at " << row;
  const size_t histories = logged("/services/history");
  ASSERT_TRUE(x.click(button->rect.center().x(), button->rect.center().y()));
  ASSERT_TRUE(waitUntil([&] { return logged("/services/history") > histories; }))
      << "the history page does not load";
  // The preset's services, each a card with its title line, once the page's
  // spinner has given way to them.
  ASSERT_TRUE(ui.waitSettled("service-history-list"));
  EXPECT_TRUE(ui.find("service-history-301") && ui.find("service-history-201"));
  const auto lines = [&](const QImage& shot) {
    return whiteBands(shot, 20, 200, 60, shot.height()).size();
  };
  const QImage history = screen.shotWhen(
      "service_history", [&](const QImage& shot) { return lines(shot) >= 4; }, 30000);
  EXPECT_GE(lines(history), 4u);
  stopProgram(running, output);
}

}  // namespace
}  // namespace tolvan::test
