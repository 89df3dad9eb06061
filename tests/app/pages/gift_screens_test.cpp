// The gift screens in an offscreen window against the testbed backend, each
// state kept as a screenshot: the hub with an unpaid gift, the purchase form
// on both sides of 900 px and its payment up to the waiting view, the ready
// page with its code and share grid, the recurring panel, and the redeem
// page from the card to the location step.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <QPainter>
#include <QTest>
#include <QUrl>

#include "app/features/gift/gift_api.h"
#include "app/features/gift/gift_card_view.h"
#include "app/features/gift/gift_pages.h"
#include "app/localization/translations.h"
#include "app/pages/pages_module.h"
#include "app/services/outbound_links.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "app/utils/qml_urls.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using services::MyAPI;
using Json = nlohmann::ordered_json;

class GiftScreens : public tolvan::testing::QmlViewFixture {
 protected:
  static void SetUpTestSuite() { backend_ = new tolvan::testing::TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    waitFor(Translations::instance().initialize(QString("en")));
    PreferencesStore::setInstance(std::make_unique<InMemoryPreferencesStore>());
    SharedPreferences::resetInstance();
    api.emplace(QStringList{backend_->base()},
                tolvan::testing::ApiBaseOverride::memorySessions(dir.path()));
    tolvan::testing::ApiBaseOverride::signIn(backend_->session());
    savedBase = appQmlBase();
    appQmlBase() = QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR)).toString();
    savedOpener = urlOpener();
    urlOpener() = [this](const QUrl& url) {
      opened.push_back(url.toString());
      return true;
    };
    backend_->patchAccount({{"gifts", Json::array()}});
  }
  void TearDown() override {
    tolvan::testing::QmlViewFixture::TearDown();
    urlOpener() = savedOpener;
    appQmlBase() = savedBase;
    api.reset();
    SharedPreferences::resetInstance();
  }
  QQuickView* open(const char* page, QVariantMap properties, QSize size = {420, 1000}) {
    const QUrl url =
        QUrl::fromLocalFile(QStringLiteral(TOLVAN_APP_QML_DIR "features/gift/") + page);
    return show(url, size, [&](QQmlEngine& engine) {
      installPages(engine);
      engine.rootContext()->setContextProperty("navigator", nullptr);
      view_->setInitialProperties(properties);
    });
  }
  bool shown(const char* name) const {
    QQuickItem* item = find(name);
    return item != nullptr && item->isVisible();
  }
  template <class Host>
  Host* host(const char* property) const {
    return root()->property(property).value<Host*>();
  }
  // A gift of the account: created, then paid by the backend's control.
  Gift paidGift() {
    GiftForm form;
    form.termMonths = 3;
    form.recipientName = QStringLiteral("Anna");
    form.message = QStringLiteral("Happy birthday!");
    form.senderName = QStringLiteral("Ben");
    const auto created = waitFor(GiftApi::create(form, QStringLiteral("paypal")));
    EXPECT_TRUE(created.isSuccess());
    backend_->call("POST", "/_testbed/gifts/pay", {{"id", created.data->giftId}});
    const auto gift = waitFor(GiftApi::get(created.data->giftId));
    EXPECT_TRUE(gift.isSuccess());
    return *gift.data;
  }

  static inline tolvan::testing::TestbedBackend* backend_ = nullptr;
  const QString shots = QStringLiteral(TOLVAN_SCREENSHOT_DIR "/gift");
  QTemporaryDir dir;
  std::optional<tolvan::testing::ApiBaseOverride> api;
  QString savedBase;
  std::function<bool(const QUrl&)> savedOpener;
  std::vector<QString> opened;
};

TEST_F(GiftScreens, TheHubShowsBuyingTheCodeBoxAndAnUnpaidGiftWithItsActions) {
  GiftForm form;
  form.termMonths = 1;
  form.recipientName = QStringLiteral("Mia");
  const auto created = waitFor(GiftApi::create(form, QStringLiteral("paypal")));
  ASSERT_TRUE(created.isSuccess());
  open("GiftsPage.qml", {});
  auto* hub = host<GiftsHost>("gifts");
  ASSERT_NE(hub, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !hub->state().loading(); }, 30'000));
  EXPECT_TRUE(shown("gift-hub-banner"));
  EXPECT_FALSE(shown("gift-purchase-availability"));
  const QString row = QStringLiteral("gift-row-%1").arg(created.data->giftId);
  ASSERT_TRUE(QTest::qWaitFor([&] { return find(row) != nullptr; }, 10'000));
  EXPECT_TRUE(shown(qPrintable(QStringLiteral("gift-row-pay-%1").arg(created.data->giftId))));
  EXPECT_TRUE(shown(qPrintable(QStringLiteral("gift-row-delete-%1").arg(created.data->giftId))));
  shoot(shots, "gifts_hub");
  // Deleting asks with the gift dialog's own keep button, which keeps the gift.
  click(qPrintable(QStringLiteral("gift-row-delete-%1").arg(created.data->giftId)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("gift-delete-keep"); }, 10'000));
  shoot(shots, "gifts_hub_delete_dialog");
  click("gift-delete-keep");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !shown("gift-delete-keep"); }, 10'000));
  EXPECT_NE(find(row), nullptr) << "kept";

  // A code that does not normalise says so under the field and opens nothing.
  hub->openCode(QStringLiteral("ABCD"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("gift-code-error"); }, 5'000));
  shoot(shots, "gifts_hub_code_invalid");

  // Signed out: no list, and no gift of the account's is asked for.
  const std::optional<QString> token = MyAPI::accessToken;
  MyAPI::accessToken.reset();
  open("GiftsPage.qml", {});
  hub = host<GiftsHost>("gifts");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !hub->state().loading(); }, 30'000));
  EXPECT_FALSE(shown("gift-my"));
  EXPECT_TRUE(shown("gift-code-input"));
  MyAPI::accessToken = token;
}

TEST_F(GiftScreens, ThePurchaseFormIsOneColumnBelow900PxAndPaysThroughTheBrowser) {
  const auto catalog = waitFor(GiftApi::catalog());
  ASSERT_TRUE(catalog.isSuccess());
  GiftPurchaseAccessRecord access;
  access.allowed = true;
  access.availability = GiftPurchaseAvailability::available;
  access.catalog = *catalog.data;
  access.checkout = {CheckoutRoute::gateway, false, CheckoutReason::storeless};
  const QVariantMap inputs{{"access", QVariant::fromValue(access)}, {"storeTaken", false}};

  for (const int width : {899, 900}) {
    open("GiftPurchasePage.qml", inputs, {width, 900});
    auto* page = host<GiftPurchaseHost>("purchase");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->state().term(), 3) << "terms 1, 3 and 12 preselect 3";
    EXPECT_EQ(shown("gift-preview-narrow"), width < 900) << width;
    EXPECT_EQ(shown("gift-preview-wide"), width >= 900) << width;
    shoot(shots, QStringLiteral("purchase_form_%1").arg(width));
  }
  // Each design chip leads with its design's gradient dot: four grounds of
  // their own, none the chip's fill.
  open("GiftPurchasePage.qml", inputs, {900, 1300});
  const QImage form = shoot(shots, "purchase_form_designs");
  std::vector<QRgb> dots;
  for (const char* design : {"jelly", "party", "winter", "heart"}) {
    const QQuickItem* dot = find(QStringLiteral("gift-design-%1-dot").arg(design));
    ASSERT_NE(dot, nullptr) << design;
    EXPECT_TRUE(dot->isVisible()) << design;
    EXPECT_EQ(dot->property("design").toString(), design);
    EXPECT_GE(dot->width(), 16) << design;
    const QPointF edge = dot->mapToScene(QPointF(4, dot->height() / 2));
    const QPointF chip = dot->parentItem()->parentItem()->mapToScene(QPointF(3, 18));
    ASSERT_TRUE(form.rect().contains((edge * form.devicePixelRatio()).toPoint())) << design;
    const QRgb ground = form.pixel((edge * form.devicePixelRatio()).toPoint());
    EXPECT_NE(ground, form.pixel((chip * form.devicePixelRatio()).toPoint())) << design;
    EXPECT_EQ(std::count(dots.begin(), dots.end(), ground), 0) << design;
    dots.push_back(ground);
  }

  // A filled form pays: the gift is created and its https page handed to the browser.
  auto* page = host<GiftPurchaseHost>("purchase");
  for (const auto& [field, text] : {std::pair{"gift-recipient-name", "Anna"},
                                    std::pair{"gift-message", "Enjoy!"},
                                    std::pair{"gift-sender-name", "Ben"}}) {
    QQuickItem* item = find(field);
    ASSERT_NE(item, nullptr) << field;
    item->setProperty("text", QString::fromLatin1(text));
  }
  page->state().setLook(QStringLiteral("de"), QStringLiteral("party"));
  // The fields reach the form's state and the preview draws them.
  QQuickItem* preview = find("gift-preview-wide");
  ASSERT_NE(preview, nullptr);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return page->state().recipientName() == "Anna" && page->state().senderName() == "Ben" &&
               preview->property("recipientName").toString() == "Anna" &&
               preview->property("message").toString() == "Enjoy!" &&
               preview->property("design").toString() == "party" &&
               preview->property("lang").toString() == "de";
      },
      10'000));
  shoot(shots, "purchase_form_filled");
  page->pay();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->state().stage() == GiftPurchasePageState::Stage::waiting; },
                              30'000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.empty(); }, 10'000));
  EXPECT_TRUE(opened.front().startsWith("https://")) << opened.front().toStdString();
  EXPECT_TRUE(shown("gift-check-payment"));
  EXPECT_TRUE(shown("gift-reopen-payment"));
  shoot(shots, "purchase_waiting");
}

TEST_F(GiftScreens, TheReadyPageShowsTheCodeInFoursTheShareGridAndTheDelivery) {
  const Gift gift = paidGift();
  ASSERT_TRUE(gift.isShareable());
  open("GiftReadyPage.qml", {{"gift", QVariant::fromValue(gift)}, {"justPaid", true}});
  auto* ready = host<GiftReadyHost>("ready");
  ASSERT_NE(ready, nullptr);
  QQuickItem* code = find("gift-code");
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->property("text").toString(), GiftCode::format(gift.code));
  EXPECT_EQ(code->property("text").toString().size(), 19) << "four groups of four";
  for (const char* tile : {"gift-share-telegram", "gift-share-email", "gift-share-qr",
                           "gift-share-copy_code", "gift-share-system"})
    EXPECT_TRUE(shown(tile)) << tile;
  EXPECT_TRUE(shown("gift-delivery-line"));
  shoot(shots, "ready_page");

  // Copying the code shows its toast; the second share replaces it.
  click("gift-code-copy");
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("gift-toast"); }, 10'000));
  EXPECT_EQ(ready->state().toast(), app::tr("gift_toast_code_copied"));
  shoot(shots, "ready_page_code_copied");

  // Wide: the card beside the actions.
  open("GiftReadyPage.qml", {{"gift", QVariant::fromValue(gift)}, {"justPaid", false}},
       {1000, 900});
  shoot(shots, "ready_page_wide");
}

TEST_F(GiftScreens, TheRecurringPanelOfAStoreGiftOpensOnlyAnHttpsManagePage) {
  Gift gift = paidGift();
  gift.recurring = GiftRecurring{QStringLiteral("apple"), QStringLiteral("active"), 2, true,
                                 QStringLiteral("file:///etc/passwd")};
  open("GiftReadyPage.qml", {{"gift", QVariant::fromValue(gift)}, {"justPaid", false}});
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("gift-recurring"); }, 10'000));
  EXPECT_TRUE(shown("gift-recurring-hint"));
  shoot(shots, "ready_page_recurring");
  click("gift-recurring-cancel");
  auto* ready = host<GiftReadyHost>("ready");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ready->state().toast().isEmpty(); }, 10'000));
  EXPECT_TRUE(opened.empty()) << "a file: address is never handed to the opener";
  EXPECT_EQ(ready->state().toast(),
            app::tr("gift_recurring_store_hint", {{"store", QStringLiteral("App Store")}}));
}

// A recurring gift paid here asks before it is cancelled, in its own dialog
// whose keep button leaves it running.
TEST_F(GiftScreens, TheRecurringCancelAsksInItsOwnDialogAndKeepLeavesItRunning) {
  Gift gift = paidGift();
  gift.recurring = GiftRecurring{QStringLiteral("gateway"), QStringLiteral("active"), 2, true,
                                 QString()};
  open("GiftReadyPage.qml", {{"gift", QVariant::fromValue(gift)}, {"justPaid", false}});
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("gift-recurring-cancel"); }, 10'000));
  click("gift-recurring-cancel");
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("gift-recurring-cancel-keep"); }, 10'000));
  EXPECT_NE(find("gift-recurring-cancel-dialog"), nullptr);
  QQuickItem* keepLabel = find("appConfirmCancelLabel");
  ASSERT_NE(keepLabel, nullptr);
  EXPECT_EQ(keepLabel->property("text").toString(), app::tr("gift_recurring_cancel_keep"));
  shoot(shots, "ready_page_recurring_cancel_dialog");
  click("gift-recurring-cancel-keep");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !shown("gift-recurring-cancel-keep"); }, 10'000));
  EXPECT_TRUE(shown("gift-recurring-cancel")) << "still running, still cancelable";
}

TEST_F(GiftScreens, TheRedeemPageShowsTheCardThenTheLocations) {
  const Gift gift = paidGift();
  open("GiftRedeemPage.qml", {{"code", gift.code}, {"fromLink", true}});
  auto* redeem = host<GiftRedeemHost>("redeem");
  ASSERT_NE(redeem, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return redeem->step() == "card" && redeem->hasCard(); }, 30'000));
  EXPECT_TRUE(shown("gift-claim"));
  EXPECT_TRUE(shown("gift-card"));
  // The card stands on its design's diagonal ground, corner to corner.
  const QQuickItem* card = find("gift-card");
  const QQuickItem* ground = find("gift-card-backdrop");
  ASSERT_NE(ground, nullptr);
  EXPECT_TRUE(ground->isVisible());
  EXPECT_EQ(ground->size(), card->size());
  EXPECT_EQ(ground->property("radius").toReal(), card->property("radius").toReal());
  EXPECT_FALSE(ground->property("design").toString().isEmpty());
  // Its way out is the back arrow of every page, not a close mark.
  EXPECT_EQ(find("gift-app-bar-back")->property("icon").toString(), "back");
  shoot(shots, "redeem_card");
  // The buyer redeems a gift of their own: the dialog asks first.
  redeem->claim();
  ASSERT_TRUE(QTest::qWaitFor([&] { return find("gift-own-ok") != nullptr; }, 30'000));
  EXPECT_NE(find("gift-own-confirm"), nullptr);
  EXPECT_TRUE(shown("gift-own-cancel"));
  shoot(shots, "redeem_own_gift");
  click("gift-own-ok");
  ASSERT_TRUE(QTest::qWaitFor([&] { return redeem->step() == "location"; }, 30'000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !redeem->countriesLoading(); }, 30'000));
  EXPECT_TRUE(redeem->countryChosen()) << "the first recommended country is preselected";
  // The change-location page's picker lists the countries with the chosen one
  // marked; a tap on another country's row chooses it.
  auto* picker = qobject_cast<LocationPickerState*>(redeem->picker());
  ASSERT_NE(picker, nullptr);
  const auto selectedRow = [&] {
    for (const QVariant& row : picker->rows())
      if (row.toMap().value("selected").toBool()) return row.toMap().value("countryId").toString();
    return QString();
  };
  ASSERT_GT(picker->rows().size(), 1) << "one country leaves nothing to choose";
  const QString chosen = selectedRow();
  EXPECT_FALSE(chosen.isEmpty()) << "the preselected country is marked";
  QString other;
  for (const QVariant& row : picker->rows())
    if (row.toMap().value("countryId").toString() != chosen && other.isEmpty())
      other = row.toMap().value("countryId").toString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown(qPrintable("country-" + other)); }, 10'000));
  click(QStringLiteral("country-") + other);
  ASSERT_TRUE(QTest::qWaitFor([&] { return selectedRow() == other; }, 10'000))
      << "the tapped country is not the chosen one";
  EXPECT_TRUE(redeem->countryChosen());
  EXPECT_EQ(find("gift-app-bar-back")->property("icon").toString(), "back");
  shoot(shots, "redeem_location");
  click("gift-activate");
  ASSERT_TRUE(QTest::qWaitFor([&] { return redeem->step() == "done"; }, 30'000));
  EXPECT_TRUE(shown("gift-redeem-to-vpns"));
  shoot(shots, "redeem_done");

  // A code that is not one shows the error card with its retry.
  open("GiftRedeemPage.qml", {{"code", QStringLiteral("A/../B")}, {"fromLink", true}});
  redeem = host<GiftRedeemHost>("redeem");
  ASSERT_TRUE(QTest::qWaitFor([&] { return redeem->step() == "card"; }, 30'000));
  EXPECT_TRUE(shown("gift-redeem-error"));
  shoot(shots, "redeem_not_found");
}

// The decor is the same pattern in every run and every process (no seeded
// string hash), and each design has its own.
TEST(GiftCardDecor, EachDesignPaintsOneFixedPattern) {
  auto painted = [](const char* design) {
    QImage image(200, 300, QImage::Format_ARGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    paintGiftDecor(painter, QSizeF(200, 300), QString::fromLatin1(design), false);
    return image;
  };
  EXPECT_EQ(painted("jelly"), painted("jelly"));
  EXPECT_NE(painted("jelly"), painted("party"));
  EXPECT_EQ(painted("other"), painted("other"));
  EXPECT_NE(painted("winter"), painted("heart"));
}

// The gradient runs from the top-left corner to the bottom-right one: its
// colour holds along each line across that diagonal, the centre takes the
// middle colour, and nothing is painted outside the rounded corners.
TEST(GiftCardGradient, RunsCornerToCornerInsideRoundedCorners) {
  const QSize size(200, 300);
  QImage image(size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    paintGiftGradient(painter, QSizeF(size), QStringLiteral("party"), 24);
  }
  const QStringList colors = giftDesignColors(QStringLiteral("party"));
  auto distance = [](QColor a, QColor b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                     std::abs(a.blue() - b.blue())});
  };
  auto at = [&](int x, int y) { return image.pixelColor(x, y); };

  EXPECT_LE(distance(at(100, 150), QColor(colors[1])), 3);
  // (30, 100) and (165, 10) lie on one line across the diagonal: 30*200 +
  // 100*300 = 165*200 + 10*300. An axis-aligned gradient tells them apart.
  EXPECT_LE(distance(at(30, 100), at(165, 10)), 3);
  EXPECT_GT(distance(at(30, 100), at(30, 200)), 20);
  EXPECT_LT(distance(at(12, 12), QColor(colors[0])), distance(at(12, 12), QColor(colors[2])));
  EXPECT_LT(distance(at(187, 287), QColor(colors[2])), distance(at(187, 287), QColor(colors[0])));
  for (const QPoint corner : {QPoint(1, 1), QPoint(198, 1), QPoint(1, 298), QPoint(198, 298)})
    EXPECT_EQ(image.pixelColor(corner).alpha(), 0) << corner.x() << "," << corner.y();
}

}  // namespace
}  // namespace tolvan::app
