// The sheets and dialogs over pages as pictures, in the real program under
// Xvfb, in the bed of app_bed.h: the referral programme's QR, spending and
// payout sheets opened from its page, the free tier's and the test's sheets made
// over the window as their openers make them, and the page a started trial
// shows. Each is held to the layout check of ui_layout_check.h as it shows
// and at the window's smallest size, walked with Tab and Shift+Tab, and
// closed by Esc.

#include <QDir>

#include "tests/e2e/ui_layout_check.h"
#include "tests/e2e/ui_road.h"

namespace tolvan::test {
namespace {

class SheetLayoutRoad : public UiRoad {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(makeBed(UI_MAP_PROBE, "sl1"));
    if (IsSkipped()) return;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    QDir().mkpath(kShots);
  }
  // The layout check of `page` once it holds still, with what the keyboard
  // and a screen reader find on it.
  void check(const QString& page, const std::string& shot) {
    ASSERT_TRUE(ui.waitSettled(page)) << shown() << "\n" << madeOverTheWindow();
    expectLaidOut(ui, kShots, shot);
  }

  // What the probe said of the documents it made over the window.
  std::string madeOverTheWindow() {
    output += running.readAll();
    std::string said;
    for (const QByteArray& line : output.split('\n'))
      if (line.contains("UI MAP page")) said += line.toStdString() + "\n";
    return said;
  }

  static constexpr const char* kShots = TOLVAN_ARTEFACT_DIR "/sheet_layout";
};

// The referral programme's QR sheet, the sheet that spends its balance and
// the payout request, from the programme's page; Esc closes each.
TEST_F(SheetLayoutRoad, TheReferralsSheets) {
  backend->patchAccount({{"referral",
                          {{"code", "MIRA42"},
                           {"link", "https://tolvan.example/r/MIRA42"},
                           {"tier", 1},
                           {"rate_bps", 1000},
                           {"first_payment_rate_bps", 2000},
                           {"invited", 3},
                           {"active", 1},
                           {"earned", 20},
                           {"balance", 20},
                           {"pending", 0},
                           {"hold_days", 14},
                           {"min_payout", 10},
                           {"can_spend", true}}}});
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_NO_FATAL_FAILURE(click(ui.waitSettled("referralButton")));
  ASSERT_TRUE(ui.waitSettled("referral-tier-card")) << shown();
  ASSERT_NO_FATAL_FAILURE(click(reach("referral-qr-button", "referralPage")));
  ASSERT_NO_FATAL_FAILURE(check("referral-qr-sheet", "referral_qr"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("referral-qr-sheet"));
  ASSERT_NO_FATAL_FAILURE(click(reach("referral-spend", "referralPage")));
  ASSERT_TRUE(ui.waitSettled(QString("referral-spend-%1").arg(kService))) << shown();
  ASSERT_NO_FATAL_FAILURE(check("referral-spend-dialog", "referral_spend"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("referral-spend-dialog"));
  // The payout request takes its amount at once.
  ASSERT_NO_FATAL_FAILURE(click(reach("referral-payout-request", "referralPage")));
  ASSERT_TRUE(ui.waitSettled("referral-payout-sheet")) << shown();
  ASSERT_NO_FATAL_FAILURE(expectFocusIn("referral-payout-amount"));
  ASSERT_NO_FATAL_FAILURE(check("referral-payout-sheet", "referral_payout"));
  ASSERT_NO_FATAL_FAILURE(escapeCloses("referral-payout-sheet"));
  ASSERT_TRUE(ui.waitSettled("referralPage")) << shown();
}

// Sheets and dialogs whose openers need a free tier or test that answers
// with an error or an offer, made over the window as those openers make
// them, and the page a started trial shows; Esc closes each sheet.
TEST_F(SheetLayoutRoad, TheFreeTiersAndTheTestsSheets) {
  ASSERT_NO_FATAL_FAILURE(startAtHome());
  ASSERT_TRUE(ui.waitSettled("homeLocations")) << shown();
  struct Sheet {
    const char* name;
    const char* shot;
    QByteArray qml;
  };
  const Sheet sheets[] = {
      {"free-pre-connect-offer-dialog", "free_pre_connect_offer",
       "import QtQuick\nimport Tolvan.App\nItem { FreePreConnectOfferDialog {\n"
       "  view: ({ badge: I18n.t('free_pre_offer_badge'), title: I18n.t('free_pre_offer_title'),\n"
       "    body: I18n.t('free_pre_offer_body', { days: 30, rate: 10 }),\n"
       "    personal: I18n.t('free_pre_offer_personal_cta'),\n"
       "    shared: I18n.t('free_pre_offer_shared_cta'),\n"
       "    continueText: I18n.t('free_pre_offer_continue_free', { days: 30, rate: 10 }) })\n"
       "  Component.onCompleted: open() } }\n"},
      {"free-compare-plans-dialog", "free_compare_plans",
       "import QtQuick\nimport Tolvan.Widgets\nItem { FreeComparePlansDialog {\n"
       "  rows: [{ label: I18n.t('free_compare_speed'), free: '10 Mbit/s', shared: '400 Mbit/s',\n"
       "           personal: '1 Gbit/s' },\n"
       "         { label: I18n.t('free_compare_price'), free: I18n.t('free_no_payment'),\n"
       "           shared: '$2.99', personal: '$4.99' }]\n"
       "  Component.onCompleted: open() } }\n"},
      {"freeProblemSheet", "free_problem",
       "import QtQuick\nimport Tolvan.Widgets\nItem { FreeProblemSheet {\n"
       "  message: 'The free VPN is in use on another device.'\n"
       "  actions: ['takeover', 'compare']\n"
       "  Component.onCompleted: open() } }\n"},
      {"nopay-dialog-title", "nopay_dialog",
       "import QtQuick\nimport Tolvan.Widgets\nItem { NopayDialog {\n"
       "  dialogKey: 'nopay-road-dialog'; title: 'Stop the test?'\n"
       "  text: 'The test ends now and the VPN disconnects.'\n"
       "  buttons: [{ label: 'Stop', key: 'nopay-road-stop', result: true, filled: true },\n"
       "            { label: 'Keep testing', key: 'nopay-road-keep', result: false }]\n"
       "  Component.onCompleted: open() } }\n"},
      {"nopay-sheet-text", "nopay_choice",
       "import QtQuick\nimport Tolvan.Widgets\nItem { NopaySheet {\n"
       "  content: 'qrc:/Tolvan/App/features/nopay/screens/NopayChoiceSheet.qml'\n"
       "  contentProperties: ({ body: { key: 'nopay-road-choice', icon: 'person',\n"
       "    accent: '#ffff9f43', title: 'Signed in elsewhere',\n"
       "    text: 'This test belongs to another account. Sign in to it to go on.',\n"
       "    buttons: [{ label: 'Sign in', key: 'nopay-road-signin', action: 'signin',\n"
       "                style: 'primary' },\n"
       "              { label: 'Cancel', key: 'nopay-road-cancel', action: 'dismissed',\n"
       "                style: 'quiet' }] } })\n"
       "  Component.onCompleted: open() } }\n"},
  };
  for (const Sheet& sheet : sheets) {
    SCOPED_TRACE(sheet.name);
    ASSERT_TRUE(ui.open(sheet.qml));
    ASSERT_NO_FATAL_FAILURE(check(sheet.name, sheet.shot));
    ASSERT_NO_FATAL_FAILURE(escapeCloses(sheet.name));
  }
  // The page a started trial shows, laid over home as its route is.
  ASSERT_TRUE(
      ui.open("import QtQuick\nimport Tolvan.Pages\n"
              "TrialActivatedPage { id: p; offer: ({ months: 1, price: '4.99', currency: 'USD' })\n"
              "  Component.onCompleted: { for (let i = 0; i < parent.children.length; ++i)\n"
              "    if (parent.children[i] !== p) parent.children[i].visible = false } }\n"));
  ASSERT_NO_FATAL_FAILURE(check("trialActivatedPage", "trial_activated"));
}

}  // namespace
}  // namespace tolvan::test
