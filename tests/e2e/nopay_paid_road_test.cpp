// From a guest's ring to a paid VPN in the real program under Xvfb, in the
// bed of nopay_bed.h: the ring starts the test through the picking page, curl
// goes through the test's tunnel while the card counts down, the last-minute
// sheet opens once at 60 s or less (the server then renews the test's lease,
// so that a loaded machine pays within it), and its keep signs the guest in on the
// trial's sheet and opens the subscription page with the trial's checkout
// card. The order is paid at the backend as the browser would; the page
// notices the payment by itself, confirms it and closes; back at home
// the tunnel moves to the bought VPN, the test stops as paid and the
// after-payment page says so. Each step is kept as a screenshot.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "tests/e2e/trial_road_bed.h"
#include "tests/e2e/ui_layout_check.h"

namespace tolvan::test {
namespace {

const Json kPaidRoadHint{{"route", "gateway"}, {"currency", "USD"}, {"one", "4.99"},
                         {"pair", "7.99"},     {"trial_days", 7},   {"trial_available", true}};

class NopayPaidRoad : public TrialRoadBed {
 protected:
  NopayPaidRoad() : TrialRoadBed(TOLVAN_ARTEFACT_DIR "/nopay_paid") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeTrialRoadBed("npr"));
    if (IsSkipped()) return;
    // An xdg-open that writes down the address it is given instead of starting a browser.
    QFile opener(tools.filePath("xdg-open"));
    ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
    opener.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + opened().toUtf8() + "\"\n");
    opener.close();
    openToTheWindow(opener);
    const Json singles = Json::array({{{"cid", "s-node"},
                                       {"label", "node"},
                                       {"host", kNode},
                                       {"port", sshd->port()},
                                       {"country", "de"},
                                       {"country_name", "Germany"},
                                       {"city_name", "Frankfurt"}}});
    // What the payment buys is the bed's connectable service.
    Json bought = account()["services"][0];
    backend->patchAccount({{"services", Json::array()},
                           {"shop", Json::object()},
                           {"bought_service", bought},
                           {"nopay_need_key", false},
                           {"nopay_audience", "guest"},
                           {"nopay_price_hint", kPaidRoadHint},
                           {"nopay_minutes", 1},
                           // 90 s: the sheet's minute comes half a minute in.
                           {"nopay_allowed_s", 90},
                           {"nopay_singles", singles},
                           {"nopay_entries", nullptr},
                           {"nopay_pick", nullptr}});
    ASSERT_NO_FATAL_FAILURE(signOutSession());
  }

  QString opened() const { return tools.filePath("opened.txt"); }
  QString openedText() const {
    QFile file(opened());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }
  void typeInto(const QString& field, const QString& text) {
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled(field)));
    ASSERT_TRUE(x.type(text));
  }
  // The seconds the trial card's countdown shows, none while it shows none.
  std::optional<int> countdown() const {
    static const QRegularExpression clock(QStringLiteral("(\\d{1,2}):(\\d{2})"));
    for (const UiItem& item : ui.items()) {
      if (!item.name.startsWith(QLatin1String("nopay-trial-card"))) continue;
      const auto m = clock.match(item.text);
      if (m.hasMatch()) return m.captured(1).toInt() * 60 + m.captured(2).toInt();
    }
    return std::nullopt;
  }
  std::vector<Json> stops() const {
    std::vector<Json> out;
    for (const auto& e : backend->log())
      if (e.value("path", "").ends_with("/nopay/stop"))
        out.push_back(Json::parse(e.value("body", "{}"), nullptr, false));
    return out;
  }
  // The trial's UI events the backend got, as their raw request bodies.
  bool eventSent(const std::string& part) const {
    for (const auto& e : backend->log()) {
      const std::string body = e.value("body", "");
      if (e.value("path", "").find("event") != std::string::npos &&
          body.find(part) != std::string::npos)
        return true;
    }
    return false;
  }

  // From home's ring through the test, its last-minute sheet, the sign-in
  // and the checkout to the payment, made at the backend as the browser
  // would; the subscription page has noticed it and closed. `paidAt` is
  // where the output stood as the order was paid.
  void payTheTestThroughTheKeepFlow(qsizetype& paidAt) {
    // The program finds the xdg-open that writes down what it is given.
    QProcessEnvironment env;
    env.insert("PATH", tools.path() + ":" + qEnvironmentVariable("PATH"));
    ASSERT_NO_FATAL_FAILURE(startAtHome("[NOPAY] home stage offer", env));
    QElapsedTimer sinceUp;

    // The ring starts the test through the picking page; curl goes through its tunnel.
    ASSERT_NO_FATAL_FAILURE(ringToRunning("guest_home", "picking"));
    sinceUp.start();
    ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
    screen.shot("running");
    ASSERT_EQ(trials().size(), 1u) << trials().dump();

    // The card counts down; above 60 s left no last-minute sheet opens.
    std::optional<int> first;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (first = countdown()).has_value(); }, 30000))
        << shown();
    EXPECT_LE(*first, 90);
    std::optional<int> later;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          later = countdown();
          return later && *later < *first;
        },
        30000))
        << shown();
    screen.shot("counting_down");
    if (*later > 61) {
      EXPECT_FALSE(ui.find("nopay-last-minute")) << "nothing at more than 60 s";
    }

    // At 60 s or less the last-minute sheet opens, once; its keep goes on.
    const auto keep = ui.waitSettled("nopay-last-keep", 90000);
    ASSERT_TRUE(keep) << shown() << output.toStdString();
    EXPECT_GE(sinceUp.elapsed(), 25000) << "the sheet opened before the last minute";
    screen.shot("last_minute");
    // The server renews the test's lease once the sheet is open: the sign-in,
    // checkout and payment that follow outlast the minute left on a loaded
    // machine, and the payment must land while the test runs.
    ASSERT_EQ(backend->call("POST", "/_testbed/nopay/expiry", {{"in_s", 600}}).value("moved", 0), 1)
        << trials().dump();
    ASSERT_NO_FATAL_FAILURE(click(keep));

    // A guest signs in on the trial's sheet, by e-mail, before the checkout.
    const auto login = ui.waitSettled("nopay-signin-login", 60000);
    ASSERT_TRUE(login) << shown() << output.toStdString();
    screen.shot("trial_signin");
    expectLaidOut(ui, TOLVAN_ARTEFACT_DIR "/nopay_paid", "trial_signin_layout");
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("nopay-signin-login")));
    ASSERT_TRUE(ui.waitSettled("loginPage", 30000)) << shown();
    ASSERT_NO_FATAL_FAILURE(typeInto("loginEmail", "user@example.test"));
    ASSERT_NO_FATAL_FAILURE(typeInto("loginPassword", "testbed-pass"));
    screen.shot("login");
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("loginButton")));
    EXPECT_FALSE(ui.find("nopay-last-minute")) << "the sheet opened once";

    // The subscription page orders the tested location under the checkout card.
    ASSERT_TRUE(ui.waitSettled("nopay-checkout-card", 60000)) << shown() << output.toStdString();
    screen.shot("checkout_card");
    ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("web-pay")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return openedText().startsWith("https://"); }, 60000))
        << "the checkout address reaches the browser: " << openedText().toStdString()
        << output.toStdString();
    const Json book = backend->call("GET", "/_testbed/orders")["orders"];
    ASSERT_FALSE(book.empty()) << book.dump();
    const std::string invoice = book.back().value("invoice_id", "");
    ASSERT_FALSE(invoice.empty()) << book.dump();
    paidAt = output.size();
    backend->call("POST", "/_testbed/orders/" + invoice + "/paid");
    // The page notices the payment by itself, says it went through and
    // closes: nothing in the browser tells the program.
    ASSERT_TRUE(readUntil("[SUBSCRIPTION] success closed", paidAt, 60000))
        << shown() << output.mid(paidAt).toStdString();
    screen.shot("paid");
    ASSERT_TRUE(ui.waitGone("subscriptionPage", 30000)) << shown();
  }

  QTemporaryDir tools;
};

TEST_F(NopayPaidRoad, AGuestsTestBecomesAPaidVpnThroughTheKeepFlow) {
  qsizetype paidAt = 0;
  ASSERT_NO_FATAL_FAILURE(payTheTestThroughTheKeepFlow(paidAt));

  // The tunnel moves to the bought VPN, the test ends as paid, the page says so.
  ASSERT_TRUE(ui.waitSettled("nopay-yours-page", 120000)) << shown() << output.toStdString();
  screen.shot("yours");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (const Json& s : stops())
          if (s.value("reason", "") == "paid") return true;
        return false;
      },
      60000))
      << trials().dump() << output.toStdString();
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
  const Json all = trials();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all.begin().value()["status"].value("state", ""), "active") << all.dump();
  EXPECT_TRUE(QTest::qWaitFor([&] { return eventSent("\"A8\"") && eventSent("switched"); }, 60000))
      << "the after-payment page's event";

  // The invitation after the payment opens over the root navigator: under
  // this page when it came first, else over it, where it is put away first
  // (a tap on "Done" would land on the sheet).
  ASSERT_TRUE(readUntil("[INVITE] sheet shown", paidAt, 60000)) << output.mid(paidAt).toStdString();
  ASSERT_TRUE(ui.waitSettled("nopay-yours-go")) << shown();
  if (const auto notNow = ui.find("invite-friend-not-now")) {
    screen.shot("yours_invitation");
    ASSERT_NO_FATAL_FAILURE(click(*notNow));
    ASSERT_TRUE(ui.waitGone("invite-friend-sheet", 30000)) << shown();
  }

  ASSERT_NO_FATAL_FAILURE(expectLaidOut(ui, TOLVAN_ARTEFACT_DIR "/nopay_paid", "yours_layout"));

  // Home lists the bought VPN and offers the test no more.
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("nopay-yours-go")));
  ASSERT_TRUE(ui.waitGone("nopay-yours-page", 30000)) << shown();
  ASSERT_TRUE(ui.waitSettled("vpn-subscription-personal", 60000)) << shown();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        for (const UiItem& item : ui.items())
          if (item.name.startsWith(QLatin1String("nopay-trial-card"))) return false;
        return true;
      },
      30000))
      << "the trial's card still sells the location: " << shown();
  screen.shot("home_after_payment");
  EXPECT_FALSE(output.contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

// The account the guest signs in to had a VPN of its own before: after the
// payment the tunnel goes to the VPN just bought, not to the one the list
// shows first, and the after-payment page says it is connected only then.
TEST_F(NopayPaidRoad, AfterThePaymentTheBoughtVpnIsConnectedNotTheOneTheAccountHad) {
  backend->patchAccount({{"services", Json::array({account()["services"][0]})}});
  qsizetype paidAt = 0;
  ASSERT_NO_FATAL_FAILURE(payTheTestThroughTheKeepFlow(paidAt));
  const Json book = backend->call("GET", "/_testbed/orders")["orders"];
  const std::string bought = book.back().value("service_id", "");
  ASSERT_FALSE(bought.empty()) << book.dump();
  ASSERT_NE(bought, kService);

  ASSERT_TRUE(ui.waitSettled("nopay-yours-page", 120000)) << shown() << output.toStdString();
  // The connect after the payment names its service in the program's trace.
  const QByteArray mine = QByteArray::fromStdString(" for " + bought + "\n");
  const QByteArray older = QByteArray(" for ") + kService + "\n";
  ASSERT_TRUE(program.readUntil(
      running, output,
      [&] { return output.indexOf(mine, paidAt) >= 0 || output.indexOf(older, paidAt) >= 0; },
      120000))
      << output.mid(paidAt).toStdString();
  const QByteArray after = output.mid(paidAt);
  EXPECT_TRUE(after.contains(mine)) << "the bought VPN " << bought << " was not connected:\n"
                                    << after.toStdString();
  EXPECT_FALSE(after.contains(older)) << "the account's older VPN was connected:\n"
                                      << after.toStdString();
  const auto text = ui.waitSettled("nopay-yours-text");
  ASSERT_TRUE(text) << shown();
  EXPECT_EQ(text->text.toStdString(), "Your computer is connected through your new VPN.");
  screen.shot("yours_over_an_older_vpn");
  ASSERT_NO_FATAL_FAILURE(fetchThroughTheTunnel(output));
}

// The last-minute sheet held to the layout check and walked by the
// keyboard in its own test, which leaves it nothing else to do in its
// minute: Esc from its focused button answers "not now", and home with the
// running test stays under it.
TEST_F(NopayPaidRoad, TheLastMinuteSheetIsLaidOutAndEscapeLeavesTheRunningTest) {
  backend->patchAccount({{"nopay_allowed_s", 62}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(ringToRunning());
  ASSERT_TRUE(ui.waitSettled("nopay-last-keep", 60000)) << shown() << output.toStdString();
  expectLaidOut(ui, TOLVAN_ARTEFACT_DIR "/nopay_paid", "last_minute_layout");
  ASSERT_NO_FATAL_FAILURE(expectInWindowAtTheSmallest("nopay-last-later"));
  ASSERT_TRUE(ui.find("nopay-last-minute")) << "the test ended during the check; " << shown();
  ASSERT_TRUE(x.key("Tab"));
  std::optional<UiItem> focused;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (focused = ui.focus()).has_value(); }, 10000));
  const qsizetype pressed = output.size();
  ASSERT_TRUE(x.key("Escape"));
  ASSERT_TRUE(ui.waitGone("nopay-last-minute", 30000))
      << "Esc kept the sheet with the focus on " << focused->name.toStdString() << "; " << shown();
  EXPECT_TRUE(ui.find("powerButton")) << shown();
  output += running.readAll();
  for (const QByteArray& line : output.mid(pressed).split('\n'))
    if (line.contains("[NOPAY] home stage ")) {
      EXPECT_TRUE(line.contains("home stage running")) << "Esc ended the test: " << line.toStdString();
    }
  EXPECT_FALSE(output.contains("qrc:/Tolvan/")) << "no QML warning\n" << output.toStdString();
}

}  // namespace
}  // namespace tolvan::test
