// The renewal road in the real program under Xvfb, in the bed of app_bed.h
// with the account of the testbed's recurring preset: home's past-due sheet
// pays the overdue term once through the renewal page, for twelve months,
// whose checkout hands its https address to the browser; once the testbed
// pays, the page's watch sees the paid-until date a year on. The same page
// binds auto-renewal for a year; a service that renews through the gateway
// opens the recurring subscriptions page, which cancels with a reason; the
// sheet's "later" leaves home, whose suspended section opens the service
// history. The renewal page closes back to home, opened from the sheet or
// from a paused service on home. Each step waits for the map probe's map of
// named items to hold still in the state it needs, and keeps a screenshot.

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testbed/backend/backend.h"
#include "tests/e2e/app_bed.h"
#include "tests/e2e/road_screen.h"
#include "tests/e2e/ui_layout_check.h"
#include "tests/e2e/ui_map.h"
#include "tests/e2e/ui_road.h"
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
    // The preset's services, subscriptions and suspended services (only the
    // past-due one on home, so that the suspended section and its history
    // button stand on the first screen); the bed's owner, session and node stay.
    backend->patchAccount(testbed::Backend::recurringPatch(std::time(nullptr)));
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
  // The map's item once the map holds still with it shown and none of
  // `gone` (a page that slides away, a spinner, a sheet going down): two
  // equal screenshots say nothing of a loaded program that drew nothing
  // between them, while the probe only looks when the program runs.
  std::optional<UiItem> settledOn(const QString& name, const QStringList& gone = {},
                                  int limitMs = 60000) const {
    std::optional<UiItem> item;
    const bool still = ui.settledWhen(
        [&](const std::vector<UiItem>& shown) {
          item.reset();
          for (const auto& one : shown) {
            if (gone.contains(one.name)) return false;
            if (one.name == name && !item) item = one;
          }
          return item.has_value();
        },
        limitMs);
    EXPECT_TRUE(still) << "the window never settled on " << name.toStdString() << " without "
                       << gone.join(' ').toStdString() << "; it shows " << ui.shown();
    return still ? item : std::nullopt;
  }
  // The same once none of `gone` shows.
  bool settledWithout(const QStringList& gone, int limitMs = 60000) const {
    const bool still = ui.settledWhen(
        [&](const std::vector<UiItem>& shown) {
          return std::none_of(shown.begin(), shown.end(),
                              [&](const UiItem& one) { return gone.contains(one.name); });
        },
        limitMs);
    EXPECT_TRUE(still) << "the window never settled without " << gone.join(' ').toStdString()
                       << "; it shows " << ui.shown();
    return still;
  }
  bool click(const UiItem& item) const {
    return x.click(item.rect.center().x(), item.rect.center().y());
  }
  // A screenshot of the settled state, kept as the road's record of it.
  void keep(const std::string& name) const { screen.shot(name); }
  // The text the map gives `name`, empty while it is not shown.
  QString textOf(const QString& name) const {
    const auto item = ui.find(name);
    return item ? item->text : QString();
  }
  // Presses the term `term` until the bar's amount changes from `before`: a
  // term chosen again changes nothing, so a press the window missed is
  // pressed again.
  bool chooseTerm(const QString& term, const QString& before) {
    return waitUntil(
        [&] {
          const auto card = settledOn(term);
          if (!card) return false;
          EXPECT_TRUE(x.press(card->rect.center().x(), card->rect.center().y()));
          return QTest::qWaitFor(
              [&] {
                const QString now = textOf("renewal-bar-amount");
                return !now.isEmpty() && now != before;
              },
              10000);
        },
        std::chrono::seconds(60));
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
  // Whether the rectangle's middle row holds the bright red of a lit danger
  // button (a dimmed one is drawn at under half its opacity).
  static bool litRed(const QImage& image, const QRect& rect) {
    const int y = rect.center().y();
    int red = 0;
    for (int x = std::max(0, rect.left()); x <= std::min(image.width() - 1, rect.right()); ++x) {
      const QColor c = image.pixelColor(x, y);
      red += c.red() > 200 && c.green() < 130 && c.blue() < 130;
    }
    return red > rect.width() / 3;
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
  // opens the renewal page of service 201, loaded once its card shows.
  void payOnceFromTheSheet(const std::string& tag) {
    const size_t loads = logged("/services/201/renewal-info");
    ASSERT_TRUE(waitUntil([&] { return logged("/subscriptions/recurring") >= 1; }))
        << "the past-due service's subscription is looked up";
    // The subscription can be bound again, so paying once is the plain
    // button under the binding's note.
    ASSERT_TRUE(settledOn("pastdue-rebind"));
    const auto payOnce = settledOn("pastdue-pay-once-secondary");
    ASSERT_TRUE(payOnce) << "paying once is not the secondary button";
    keep("pastdue_sheet" + tag);
    ASSERT_TRUE(click(*payOnce));
    ASSERT_TRUE(waitUntil([&] { return logged("/services/201/renewal-info") > loads; }))
        << "the renewal page loads the service's renewal";
    // The sheet goes down, then the page comes in and loads.
    ASSERT_TRUE(settledOn("renewal-vpn-card", {"pastdue-sheet", "renewal-loading"}));
    keep("renewal_page" + tag);
  }
  // The page waits for the payment until the watch sees it: a next look of
  // the renewal after the testbed paid, and the waiting note gone.
  void afterThePayment(const std::string& name) {
    const size_t loads = logged("/services/201/renewal-info");
    EXPECT_TRUE(waitUntil([&] { return logged("/services/201/renewal-info") > loads; }))
        << "the watch never reloaded the renewal";
    EXPECT_TRUE(settledWithout({"renewal-payment-not-completed"}))
        << "the page still waits for the payment";
    keep(name);
  }
  // The invitation that may follow a payment, at once or a moment later:
  // put away with its "not now".
  void putAwayTheInvitation(const std::string& tag) {
    const auto notNow = ui.settled("invite-friend-not-now", 15000);
    if (!notNow) return;
    keep("invite_after_payment" + tag);
    expectLaidOut(ui, kShots, "invite_after_payment_layout" + tag);
    // Found again: the check laid the window out at another size meanwhile.
    const auto again = ui.settled("invite-friend-not-now", 15000);
    ASSERT_TRUE(again) << "the invitation went with its check";
    ASSERT_TRUE(click(*again));
    EXPECT_TRUE(settledWithout({"invite-friend-sheet"})) << "the invitation stayed";
    keep("after_invite" + tag);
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
  // The renewal page's close button closes it; the program goes on with
  // the home screen, whose list `refreshed` reloads and whose paused VPNs'
  // notice shows again.
  std::optional<UiItem> closeToHome(QProcess& running, const QByteArray& output,
                                    const std::string& refreshed, const std::string& name) {
    const auto close = settledOn("pageBack");
    if (!close) return std::nullopt;
    const size_t loads = logged(refreshed);
    EXPECT_TRUE(click(*close));
    EXPECT_TRUE(waitUntil([&] { return logged(refreshed) > loads; }))
        << "home does not reload " << refreshed << " after the close";
    auto renew = settledOn("suspended-banner-renew", {"renewal-page"});
    keep(name);
    EXPECT_EQ(running.state(), QProcess::Running) << output.toStdString();
    return renew;
  }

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
  ASSERT_NO_FATAL_FAILURE(payOnceFromTheSheet(""));
  ASSERT_TRUE(settledOn("renewal-term-p201"));
  const QString monthly = textOf("renewal-bar-amount");
  ASSERT_FALSE(monthly.isEmpty()) << "the bar shows no amount";
  ASSERT_TRUE(chooseTerm("renewal-term-p201-12", monthly)) << "the twelve months were not selected";
  keep("renewal_twelve_months");
  const auto pay = settledOn("renewal-pay");
  ASSERT_TRUE(pay) << "the renewal page shows no pay button";
  ASSERT_TRUE(click(*pay));
  ASSERT_TRUE(waitUntil([&] { return logged("/orders/renew") >= 1; })) << "no renewal order";
  Json order = Json::parse(backend->lastTo("POST", "/orders/renew")["body"].get<std::string>());
  EXPECT_EQ(order["pricing_id"], "p201-12") << order.dump();
  ASSERT_TRUE(waitUntil([&] { return openedText().startsWith("https://"); }))
      << "the checkout address reaches the browser: " << openedText().toStdString();
  ASSERT_TRUE(settledOn("renewal-payment-not-completed"))
      << "the page does not wait for the payment";
  keep("renewal_waiting");
  // The testbed pays as the browser would: a year on from the paid-until date.
  const std::string before = backend->account()["renewal_info"]["201"]["paid_until"];
  Json paid = backend->call("POST", "/_testbed/renewals/pay");
  EXPECT_EQ(paid["service_id"], "201") << paid.dump();
  const QDateTime from = QDateTime::fromString(QString::fromStdString(before), Qt::ISODate);
  const QDateTime to = QDateTime::fromString(
      QString::fromStdString(paid["paid_until"].get<std::string>()), Qt::ISODate);
  EXPECT_EQ(from.daysTo(to), 360) << before << " to " << paid.dump();
  afterThePayment("renewal_paid");
  ASSERT_NO_FATAL_FAILURE(putAwayTheInvitation(""));
  EXPECT_TRUE(settledWithout({"renewal-pay", "renewal-payment-not-completed"}))
      << "the page still offers to pay";
  keep("renewal_confirmed");
  stopProgram(running, output);
}

TEST_F(RenewalRoad, AutoRenewalIsBoundThroughTheGatewayAndThePageConfirmsIt) {
  QProcess running;
  QByteArray output;
  ASSERT_NO_FATAL_FAILURE(startProgram(running, output));
  ASSERT_NO_FATAL_FAILURE(payOnceFromTheSheet("_autorenew"));
  // The offer's button, above the one-time terms.
  const auto open = settledOn("renewal-autorenew-open");
  ASSERT_TRUE(open) << "no auto-renewal offer above the terms";
  ASSERT_TRUE(x.press(open->rect.center().x(), open->rect.center().y()));
  // The subscription's terms: a year, then the bar's button binds it.
  ASSERT_TRUE(settledOn("renewal-autorenew-term-sub-p201", {"renewal-one-time"}))
      << "no subscription terms";
  keep("autorenew_offer");
  const QString monthly = textOf("renewal-bar-amount");
  ASSERT_FALSE(monthly.isEmpty()) << "the bar shows no amount";
  ASSERT_TRUE(chooseTerm("renewal-autorenew-term-sub-p201-12", monthly))
      << "the yearly subscription was not selected";
  keep("autorenew_twelve_months");
  const auto bind = settledOn("renewal-autorenew-pay");
  ASSERT_TRUE(bind) << "no button binds the auto-renewal";
  ASSERT_TRUE(click(*bind));
  ASSERT_TRUE(waitUntil([&] { return logged("/services/201/subscribe") >= 1; }))
      << "no subscription order";
  const Json order =
      Json::parse(backend->lastTo("POST", "/services/201/subscribe")["body"].get<std::string>());
  EXPECT_EQ(order["pricing_id"], "sub-p201-12") << order.dump();
  ASSERT_TRUE(waitUntil([&] { return openedText().startsWith("https://"); }))
      << "the subscription's checkout reaches the browser: " << openedText().toStdString();
  ASSERT_TRUE(settledOn("renewal-payment-not-completed"))
      << "the page does not wait for the payment";
  keep("autorenew_waiting");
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
  afterThePayment("renewal_autorenew_done");
  ASSERT_NO_FATAL_FAILURE(putAwayTheInvitation("_autorenew"));
  EXPECT_TRUE(settledWithout({"renewal-pay", "renewal-autorenew-pay", "renewal-one-time",
                              "renewal-payment-not-completed"}))
      << "the page still offers to pay";
  keep("renewal_autorenew_done");
  stopProgram(running, output);
}

// The renewal page closes back to home, whether the past-due sheet opened it
// or a paused service's renew button on home did, and the program goes on.
TEST_F(RenewalRoad, TheRenewalPageClosesBackToHomeFromTheSheetAndFromAPausedService) {
  QProcess running;
  QByteArray output;
  ASSERT_NO_FATAL_FAILURE(startProgram(running, output));
  ASSERT_NO_FATAL_FAILURE(payOnceFromTheSheet("_close"));
  ASSERT_TRUE(settledOn("renewal-pay")) << "the page never loaded";
  // The paused VPNs' notice: its renew button opens the renewal page again.
  const auto renew = closeToHome(running, output, "/services/active", "home_after_renewal_close");
  ASSERT_TRUE(renew) << "no notice of the paused VPNs";
  const size_t loads = renewalLoads();
  ASSERT_TRUE(click(*renew));
  ASSERT_TRUE(waitUntil([&] { return renewalLoads() > loads; }))
      << "the paused service's renewal does not load";
  ASSERT_TRUE(settledOn("renewal-vpn-card", {"renewal-loading"}));
  keep("renewal_page_paused");
  const auto again =
      closeToHome(running, output, "/services/suspended", "home_after_paused_renewal_close");
  EXPECT_TRUE(again) << "home lost its paused notice";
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
  ASSERT_NO_FATAL_FAILURE(payOnceFromTheSheet("_recurring"));
  const auto manage = settledOn("renewal-pay", {"renewal-one-time"});
  ASSERT_TRUE(manage) << "the renewal page offers no way to manage the subscription";
  ASSERT_TRUE(click(*manage));
  ASSERT_TRUE(waitUntil([&] { return logged("/subscriptions/recurring") >= 2; }))
      << "the recurring page lists the subscriptions";
  // The past-due subscription's cancel button, once the page has slid in
  // over the renewal page and its spinner has given way to the cards.
  const auto cancelButton = settledOn("recurring-cancel-71", {"renewal-page", "recurring-loading"});
  ASSERT_TRUE(cancelButton) << "the subscription offers no cancel";
  keep("recurring_page");
  ASSERT_TRUE(click(*cancelButton));
  // The reasons follow the title and the question: the first, too expensive.
  const auto reason = settledOn("cancel-reason-too_expensive");
  ASSERT_TRUE(reason) << "no reasons in the dialog";
  keep("cancel_reason_dialog");
  ASSERT_TRUE(click(*reason));
  // With a reason the red confirm button lights up.
  const auto confirm = settledOn("recurring-cancel-confirm");
  ASSERT_TRUE(confirm);
  const QImage reasoned = screen.shotWhen(
      "cancel_reason_chosen", [&](const QImage& shot) { return litRed(shot, confirm->rect); },
      kEventDeadlineMs);
  ASSERT_TRUE(litRed(reasoned, confirm->rect)) << "the confirm button stays dim";
  ASSERT_EQ(logged("/subscriptions/recurring/71/cancel"), 0u);
  ASSERT_TRUE(click(*confirm));
  ASSERT_TRUE(waitUntil([&] { return logged("/subscriptions/recurring/71/cancel") == 1; }))
      << "the cancel was not sent";
  const Json cancel = Json::parse(
      backend->lastTo("POST", "/subscriptions/recurring/71/cancel")["body"].get<std::string>());
  EXPECT_EQ(cancel["reason"], "too_expensive") << cancel.dump();
  // Cancelled at the period's end, the subscription can be resumed instead.
  ASSERT_TRUE(settledOn("recurring-resume-71", {"cancelReasonDialog", "recurring-cancel-71"}))
      << "the page does not show the cancelled subscription";
  keep("recurring_canceled");
  // Closing the recurring page shows the renewal page again.
  const auto close = settledOn("pageBack");
  ASSERT_TRUE(close) << "no close button";
  ASSERT_TRUE(click(*close));
  EXPECT_TRUE(settledOn("renewal-pay", {"recurring-subscription-page"}))
      << "the manage button is gone";
  keep("renewal_after_recurring");
  stopProgram(running, output);
}

TEST_F(RenewalRoad, LaterPutsTheSheetAwayAndHomeOpensEveryServicesHistory) {
  QProcess running;
  QByteArray output;
  ASSERT_NO_FATAL_FAILURE(startProgram(running, output));
  ASSERT_TRUE(waitUntil([&] { return logged("/subscriptions/recurring") >= 1; }));
  const auto later = settledOn("pastdue-later");
  ASSERT_TRUE(later) << "no past-due sheet";
  keep("pastdue_sheet_later");
  ASSERT_TRUE(click(*later));
  // The paused VPNs' notice on home, the sheet gone.
  const auto showAll = settledOn("suspended-banner-show", {"pastdue-sheet"});
  ASSERT_TRUE(showAll) << "no show-all on the paused VPNs' notice";
  keep("home_after_later");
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
  // "Show all", right of the notice's renew button, brings the suspended
  // section up with its history button in its heading.
  // The sheet grows and scrolls to the section: two equal shots may still be
  // its slide when a loaded program draws nothing for longer than their
  // pause, so the step waits until the map, looked at twice more, holds
  // still with the heading's history button shown. On a loaded machine a
  // click right after the sheet went down has opened nothing (the map still
  // showed the notice, and no section, a minute on); another does what the
  // first would have. None follows once the section shows: the grown sheet
  // may then lie over the notice, and a click there would land on it.
  std::optional<UiItem> button;
  (void)clickUntil(
      x,
      [&] {
        return ui.find("suspended-section-title") ? std::nullopt : ui.find("suspended-banner-show");
      },
      [&] { return (button = ui.settled("suspended-section-history", 20000)).has_value(); });
  if (!button) button = ui.waitSettled("suspended-section-history");
  ASSERT_TRUE(button) << "show all never brought the suspended section up";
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
