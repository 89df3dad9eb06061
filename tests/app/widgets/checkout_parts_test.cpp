// The checkout's stateless parts in a real offscreen window: the action bar
// with its breakdown, the method grid, the referral bonus card, the tariff
// switch and purchase mode, the benefits grid, and the notes and cards, each
// in its states, with screenshots. A QML warning fails the test.

#include <QQmlContext>
#include <QQuickItem>
#include <QTest>

#include "app/localization/translations.h"
#include "app/widgets/checkout/checkout_kit.h"
#include "app/widgets/free/free_texts.h"
#include "app/widgets/widgets_module.h"
#include "platform/async/wait.h"
#include "tests/app/support/placed_click.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

using Json = nlohmann::ordered_json;

// Every test loads the same page and picks one part of it with "only". From there it sets
// properties on the root, as an owner would, and reads back what the parts show and the "taps"
// list in which the page records their callbacks.
class CheckoutPartsTest : public tolvan::testing::QmlViewFixture {
 protected:
  void SetUp() override { async::waitFor(Translations::instance().initialize(QString("en"))); }
  void open(const char* only, QSize size = {420, 760}) {
    show(QUrl::fromLocalFile(QString(WIDGETS_TEST_QML_DIR "/checkout_parts.qml")), size,
         [](QQmlEngine& engine) { installWidgets(engine); });
    set("only", only);
  }
  void set(const char* name, const QVariant& value) {
    // The name has to be a property the page declares. For an unknown one Qt just attaches a
    // dynamic property to the object, and nothing on the page changes.
    root()->setProperty(name, value);
    // Lets queued updates run before the test looks. Sizes and positions may need settle() on top.
    QCoreApplication::processEvents();
  }
  // The list grows over a test, so an expected value holds everything since open() or the last
  // clearTaps().
  QStringList taps() { return root()->property("taps").toStringList(); }
  void clearTaps() { root()->setProperty("taps", QVariantList{}); }
  // False for an item that does not exist as well as for a hidden one. An item also counts as
  // hidden when a parent is.
  bool visible(const QString& key) {
    QQuickItem* item = find(key);
    return item && item->isVisible();
  }
  // The item has to exist, since the result of find() is used unchecked.
  QString textOf(const QString& key) { return find(key)->property("text").toString(); }
  // The first button under the item of that key.
  QQuickItem* buttonOf(const QString& key) {
    // Searches depth first and tests the item itself before its children. It is a std::function
    // because a lambda cannot call itself by name.
    std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* item) -> QQuickItem* {
      if (item->inherits("QQuickAbstractButton")) return item;
      for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = walk(child)) return found;
      }
      return nullptr;
    };
    QQuickItem* item = find(key);
    return item ? walk(item) : nullptr;
  }
  bool enabled(const QString& key) {
    QQuickItem* b = buttonOf(key);
    return b && b->isEnabled();
  }
  // All texts under an item, in tree order.
  QStringList textsUnder(QQuickItem* item) {
    QStringList out;
    // Hidden texts are left out, so the result is what a user could read.
    if (item->isVisible() && item->inherits("QQuickText")) out << item->property("text").toString();
    for (QQuickItem* child : item->childItems()) out << textsUnder(child);
    return out;
  }
  // Lays the window out now: a grab polishes every item first.
  void settle() {
    QCoreApplication::processEvents();
    (void)view_->grabWindow();
  }
  // Settles first, so the picture shows the finished layout and not one still waiting to be
  // polished.
  void shot(const char* name) {
    settle();
    shoot(QStringLiteral(CHECKOUT_SCREENSHOT_DIR), name);
  }
};

TEST(CheckoutKitRules, MethodIconsAndTheFreeTiersTexts) {
  async::waitFor(Translations::instance().initialize(QString("en")));
  // An unknown or empty id falls back to the general payment icon, so a method added on the server
  // still gets one.
  const std::pair<const char*, const char*> icons[] = {
      {"stripe_applepay", "apple"},
      {"stripe_card", "credit_card"},
      {"cryptomus", "currency_bitcoin"},
      {"payssion_sbp_ru", "qr_code"},
      {"payssion_tbank_ru", "account_balance"},
      {"googlepay", "shopping_bag_outlined"},
      {"unknown_pay", "payment"},
      {"", "payment"},
  };
  for (const auto& [id, icon] : icons) EXPECT_EQ(checkoutMethodIcon(id), icon) << id;

  const Json limits = {{"max_clients", 3},
                       {"rate_mbps", 10},
                       {"devices", 2},
                       {"period_days", 14},
                       {"traffic_limit_bytes", 1000}};
  // The order is that of the chips on screen. These limits include a traffic limit and the traffic
  // chip is missing, while the call without limits below does show it. The number of clients has
  // no chip; it belongs to the subtitle.
  EXPECT_EQ(freeFactChips(limits),
            (QStringList{tr("shared_vpn_orvix_only"), tr("free_chip_speed", {{"rate", "10"}}),
                         tr("free_chip_devices", {{"devices", "2"}}), tr("free_chip_shared_ip"),
                         tr("free_chip_period", {{"days", "14"}})}));
  // Without limits the defaults show: a rate of 0, one device and 30 days.
  EXPECT_EQ(freeFactChips(std::nullopt),
            (QStringList{tr("shared_vpn_orvix_only"), tr("free_chip_speed", {{"rate", "0"}}),
                         tr("free_chip_traffic"), tr("free_chip_one_device"),
                         tr("free_chip_shared_ip"), tr("free_chip_period", {{"days", "30"}})}));
  // Once a paid plan has unlocked the free tier, the last chip says so in place of a number of
  // days.
  EXPECT_EQ(freeFactChips(Json{{"free_unlocked_by_paid", true}}).last(),
            tr("free_chip_period_unlocked"));
  EXPECT_EQ(freeOfferSubtitle(std::nullopt),
            "A free VPN shared with up to 0 users per server.");

  // The count picks the language's plural form: never "up to 1 users".
  const struct {
    // The counts are picked by plural form. In Russian 21 takes the form of 1, not that of 3 or 5,
    // and Arabic has a form of its own for 2 and another for 11.
    const char* locale;
    int clients;
    const char* subtitle;
  } forms[] = {
      {"en", 1, "A free VPN shared with up to 1 user per server."},
      {"en", 3, "A free VPN shared with up to 3 users per server."},
      {"ru", 1, "Бесплатный VPN: до 1 пользователя на сервере."},
      {"ru", 21, "Бесплатный VPN: до 21 пользователя на сервере."},
      {"ru", 3, "Бесплатный VPN: до 3 пользователей на сервере."},
      {"ru", 5, "Бесплатный VPN: до 5 пользователей на сервере."},
      {"de", 1, "Kostenloses VPN, geteilt mit bis zu 1 Nutzer pro Server."},
      {"ar", 2, "VPN مجاني مشترك مع حتى 2 مستخدمَين على الخادم."},
      {"ar", 11, "VPN مجاني مشترك مع حتى 11 مستخدمًا على الخادم."},
  };
  for (const auto& f : forms) {
    // Fatal, since with the previous language still active the comparison would be meaningless.
    ASSERT_TRUE(Translations::instance().setLocale(f.locale));
    EXPECT_EQ(freeOfferSubtitle(Json{{"max_clients", f.clients}}), QString::fromUtf8(f.subtitle))
        << f.locale << " " << f.clients;
  }
  // The translations are one object for the whole process, so the language is put back for the
  // code that runs after this test.
  ASSERT_TRUE(Translations::instance().setLocale("en"));
}

// The local-direct card: the trial's texts unless given; on and locked its
// switch shows on and takes no tap; applying, a spinner stands for it.
TEST_F(CheckoutPartsTest, TheLocalDirectCardShowsItsStatesWithTheTrialsTexts) {
  open("free");
  EXPECT_EQ(textOf("nopay-local-direct-title"), tr("nopay.a.local_direct_title"));
  EXPECT_EQ(textOf("nopay-local-direct-badge"), tr("nopay.a.recommended"));
  EXPECT_EQ(textOf("nopay-local-direct-text"),
            tr("nopay.a.local_direct_text", {{"country", "Russia"}}));
  // The pointer is used to the end of the test, so the switch has to stay the same item while the
  // card changes state.
  QQuickItem* sw = find("nopay-local-direct-switch");
  ASSERT_NE(sw, nullptr);
  EXPECT_TRUE(sw->property("checked").toBool());
  EXPECT_FALSE(sw->isEnabled()) << "locked";
  EXPECT_FALSE(visible("nopay-local-direct-spinner"));
  shot("local_direct_locked");
  set("directLocked", false);
  set("directText", "Sites of home stay direct");
  EXPECT_EQ(textOf("nopay-local-direct-text"), "Sites of home stay direct");
  click("nopay-local-direct-switch");
  // The report carries the wanted value: the switch is on, so a tap asks for false.
  EXPECT_EQ(taps(), QStringList{"direct:false"});
  // The page only notes the tap and leaves its property alone. The switch must therefore still
  // show on; it does not flip by itself.
  EXPECT_TRUE(sw->property("checked").toBool()) << "the owner decides";
  set("directApplying", true);
  EXPECT_TRUE(visible("nopay-local-direct-spinner"));
  EXPECT_TRUE(visible("nopay-local-direct-applying"));
  EXPECT_FALSE(sw->isVisible());
}

// The free location selector: the current value's label and flag (the
// initial value's when none is given), the decoration's label and then the
// hint when nothing matches, no flag for an empty code, a sheet that checks
// the current choice and reports every pick, and no press without a callback.
TEST_F(CheckoutPartsTest, TheFreeLocationSelectorShowsItsChoiceAndReportsEveryPick) {
  open("free");
  const auto label = [&] { return find("free-selector-field")->property("label").toString(); };
  // Searched within the field only, because the rows of the sheet hold flags with the same names.
  const auto fieldFlag = [&](const char* code) {
    return findIn(find("free-selector-field"), QString("free-flag-") + code);
  };
  EXPECT_EQ(label(), "Choose a country") << "nothing chosen: the hint";
  set("selectorLabel", "Home country");
  EXPECT_EQ(label(), "Home country") << "the decoration's label before the hint";
  set("selectorInitial", "KZ");
  // The initial value counts only while no current value is set. KZ has a label but an empty flag
  // code.
  EXPECT_EQ(label(), "Kazakhstan");
  EXPECT_EQ(fieldFlag("KZ"), nullptr) << "an empty code has no flag";
  set("selectorValue", "RU");
  EXPECT_EQ(label(), "Russia") << "the value before the initial one";
  ASSERT_NE(fieldFlag("RU"), nullptr);
  set("selectorValue", "AM");
  // The choice is known but has no text label. The field stays empty and does not fall back to the
  // hint.
  EXPECT_EQ(label(), "") << "an item without a text label";
  set("selectorValue", "RU");

  click("free-selector-field");
  // A popup is a QObject but not a QQuickItem, so find() cannot return it and it is looked up
  // among the root's children.
  QObject* sheet = root()->findChild<QObject*>(QStringLiteral("free-selector-sheet"));
  ASSERT_NE(sheet, nullptr);
  // "opened" turns true only when the opening animation is over, and until then the rows may still
  // be moving.
  ASSERT_TRUE(QTest::qWaitFor([sheet] { return sheet->property("opened").toBool(); }, 5'000));
  const auto trailing = [&](const char* row) {
    return find(row)->property("trailingAsset").toString();
  };
  EXPECT_EQ(trailing("free-selector-RU"), "assets/images/buttons/checkmark_fill.png");
  EXPECT_EQ(trailing("free-selector-KZ"), "assets/images/buttons/tick.png");
  EXPECT_NE(findIn(find("free-selector-RU"), "free-flag-RU"), nullptr);
  shot("free_selector_sheet");
  ASSERT_TRUE(tolvan::testing::clickPlaced(find("free-selector-RU")));
  ASSERT_TRUE(QTest::qWaitFor([sheet] { return !sheet->property("visible").toBool(); }, 5'000));
  // Choosing what is already chosen is reported like any other pick; whether anything changed is
  // for the owner to see.
  EXPECT_EQ(taps(), QStringList{"pick:RU"}) << "the current choice is reported too";

  set("selectorLive", false);
  // The field itself is not what gets disabled but the control inside it, so that is the one to
  // check.
  EXPECT_FALSE(find("free-selector-field")->findChild<QQuickItem*>("textByIconControl")->isEnabled());
  click("free-selector-field");
  QCoreApplication::processEvents();
  EXPECT_FALSE(sheet->property("opened").toBool()) << "no callback, no sheet";
}

TEST_F(CheckoutPartsTest, TheBreakdownReplacesTheAmountAndTheBarCentresOnWideWindows) {
  open("bar");
  EXPECT_TRUE(visible("checkout-amount"));
  EXPECT_EQ(textOf("checkout-amount-text"), "49.99 USD");
  // The part is there without a note, and it must not leave a gap for it.
  EXPECT_FALSE(visible("checkout-amount-note")) << "an empty note hides";
  set("amountNote", "\u2248 4\u202F520\u00A0\u20BD");
  EXPECT_TRUE(visible("checkout-amount-note"));
  EXPECT_FALSE(find("checkout-total-due"));
  shot("action_bar_amount");

  // The rows come from the same function the app uses: 6000 less 1500 leaves 4500, which reads
  // 45.00 USD.
  auto quote = models::PromoQuote::fromJson({{"quote_id", "q"},
                                             {"code", "YEAR25"},
                                             {"currency", "USD"},
                                             {"original_minor", 6000},
                                             {"discount_minor", 1500},
                                             {"total_minor", 4500},
                                             {"expires_at", "2026-05-01T10:00:00Z"}},
                                            "cart");
  set("totals", CheckoutKit::totalsForQml(promoBreakdownRows(quote)));
  // The breakdown's rows have just been created, and their positions compared below exist only
  // after a layout.
  settle();
  EXPECT_FALSE(visible("checkout-amount")) << "the breakdown replaces the amount";
  EXPECT_EQ(textOf("checkout-total-value-due"), "45.00 USD");
  EXPECT_TRUE(find("checkout-total-value-before")->property("font").value<QFont>().strikeOut());
  EXPECT_EQ(textOf("checkout-total-value-discount"), QString(QChar(0x2212)) + "15.00 USD");
  EXPECT_EQ(find("checkout-total-value-due")->property("font").value<QFont>().pixelSize(), 20);
  // The price before the discount stands above the amount due.
  EXPECT_LT(find("checkout-total-before")->y(), find("checkout-total-due")->y());
  shot("action_bar_breakdown");

  click("checkout-action");
  EXPECT_EQ(taps(), QStringList{"pay"});
  // Taps on the fade reach the content under it.
  QQuickItem* fade = find("checkout-scroll-fade");
  // The fade lies over the end of the scrolling content. The click at its place must pass through,
  // and the page records it as "content".
  EXPECT_EQ(fade->height(), 44);
  click("checkout-scroll-fade");
  EXPECT_EQ(taps(), (QStringList{"pay", "content"}));

  // The content is at most 720 wide with 16 at each side at least. A window of 752 leaves exactly
  // 16, 753 leaves (753 - 720) / 2 = 16.5, and 1200 leaves 240. Without centring the side stays at
  // 16 however wide the window is.
  struct Case {
    int width;
    bool centered;
    double padding;
  } cases[] = {{752, true, 16}, {753, true, 16.5}, {1200, true, 240}, {1200, false, 16}};
  for (const auto& c : cases) {
    view_->resize(c.width, 600);
    set("centered", c.centered);
    // A resize reaches the items only with the next layout, and the position is read right after
    // it.
    settle();
    QQuickItem* summary = find("checkout-summary");
    EXPECT_DOUBLE_EQ(summary->mapToScene(QPointF(0, 0)).x(), c.padding) << c.width;
  }
}

TEST_F(CheckoutPartsTest, TheMethodGridSelectsByTapUnlessBusyAndFlagsDegradedMethods) {
  open("grid");
  set("methods", QVariantList{QVariantMap{{"id", "stripe_card"}, {"label", "Card"}},
                              QVariantMap{{"id", "paypal"}, {"label", "PayPal"}},
                              QVariantMap{{"id", "cryptomus"}, {"label", "Crypto"}},
                              QVariantMap{{"id", "new_pay"}, {"label", "New way"}}});
  set("degraded", QVariantList{"paypal"});
  set("selected", "stripe_card");
  settle();
  QQuickItem* card = find("web-method-stripe_card");
  QQuickItem* fourth = find("web-method-new_pay");
  ASSERT_TRUE(card && fourth);
  EXPECT_EQ(card->height(), 76);
  EXPECT_EQ(fourth->x(), card->x()) << "three columns: the fourth starts a row";
  // A row is 76 high with a gap of 8, so the second row starts 84 below the first.
  EXPECT_EQ(fourth->y(), card->y() + 76 + 8);
  for (const char* id : {"stripe_card", "paypal", "cryptomus", "new_pay"}) {
    // 420 less two margins of 16 and two gaps of 8 leaves 372, which is 124 for each of the three
    // columns.
    EXPECT_NEAR(find(QString("web-method-") + id)->width(), (420 - 32 - 16) / 3.0, 0.5)
        << id << ": the columns share the row equally, whatever their labels";
  }
  EXPECT_TRUE(visible("web-method-degraded-paypal"));
  EXPECT_EQ(textOf("web-method-degraded-paypal"), tr("checkout_method_degraded"));
  EXPECT_FALSE(visible("web-method-degraded-stripe_card"));
  // A method the grid does not know still gets a general mark.
  EXPECT_EQ(textOf("web-method-icon-new_pay"), "PAY");
  EXPECT_EQ(textOf("web-method-icon-stripe_card"), "CARD");
  EXPECT_EQ(textOf("web-method-icon-cryptomus"), "BTC");
  shot("method_grid");

  click("web-method-paypal");
  EXPECT_EQ(taps(), QStringList{"select:paypal"}) << "a degraded method stays selectable";
  set("busy", true);
  click("web-method-cryptomus");
  // The list is unchanged, so the tap was swallowed and not just delayed.
  EXPECT_EQ(taps(), QStringList{"select:paypal"}) << "busy: no tile reacts";
}

TEST_F(CheckoutPartsTest, TheReferralCardSplitsTheTotalAndLeavesADollarInCash) {
  open("bonus");
  // If the balance covers the total, all of it comes from there: 5.00 pays 3.00 and 2.00 is left.
  // Otherwise a dollar stays in cash: of 2.50 the balance gives 1.50 and keeps 0.50. A total of
  // 0.80 is below that dollar, so the balance gives nothing.
  struct Case {
    double balance, total;
    QString from, cash, after, hint;
  } cases[] = {
      {5.00, 3.00, "$-3.00", "$0.00", "$2.00", tr("bonus_full_hint")},
      {2.00, 2.50, "$-1.50", "$1.00", "$0.50", tr("bonus_partial_hint")},
      {0.50, 0.80, "$0.00", "$0.80", "$0.50", tr("bonus_partial_hint")},
  };
  for (const auto& c : cases) {
    set("balance", c.balance);
    set("total", c.total);
    set("useBonus", true);
    EXPECT_TRUE(visible("referral-bonus"));
    EXPECT_EQ(textOf("bonus-from-balance-amount"), c.from) << c.balance << "/" << c.total;
    EXPECT_EQ(textOf("bonus-cash-amount"), c.cash) << c.balance << "/" << c.total;
    EXPECT_EQ(textOf("bonus-after-amount"), c.after) << c.balance << "/" << c.total;
    EXPECT_EQ(textOf("bonus-hint"), c.hint) << c.balance << "/" << c.total;
  }
  set("balance", 2.00);
  set("total", 2.50);
  shot("referral_bonus_on");
  click("bonus-use");
  EXPECT_EQ(taps(), QStringList{"bonus:false"});
  // The page takes over the new value here, so the tap really turned the bonus off and the split
  // went with it.
  EXPECT_FALSE(visible("bonus-cash")) << "the split shows only while the bonus is used";
  set("busy", true);
  click("bonus-use");
  EXPECT_EQ(taps(), QStringList{"bonus:false"}) << "busy: the box is disabled";
  set("balance", 0.0);
  // With nothing to spend the whole card goes, not only the box.
  EXPECT_FALSE(visible("referral-bonus"));
}

TEST_F(CheckoutPartsTest, TheTariffSwitchModeToggleAndBenefitsFollowTheirInputs) {
  open("offer");
  // Selection shows only in the colour of the button's background, so that is what is read. The
  // button has to exist and its background has to have a colour.
  auto tabFill = [&](const char* key) {
    return buttonOf(key)
        ->property("background")
        .value<QQuickItem*>()
        ->property("color")
        .value<QColor>();
  };
  const QColor accent = QColor("#4265e8");

  set("discountPercent", 50);
  EXPECT_TRUE(visible("shared-discount-badge"));
  // The badge shows the percentage with a real minus sign, U+2212.
  EXPECT_EQ(textsUnder(find("shared-discount-badge")), QStringList{QString(QChar(0x2212)) + "50%"});
  EXPECT_EQ(tabFill("personal-tariff-select"), accent);
  EXPECT_FALSE(visible("free-tariff-select"));
  EXPECT_EQ(textOf("shared-vpn-subtitle"), tr("shared_vpn_personal_subtitle"));
  EXPECT_FALSE(visible("shared-vpn-unavailable"));
  click("shared-tariff-select");
  click("personal-tariff-select");
  // Both tabs report through one callback: true asks for the shared tariff, false for the personal
  // one.
  EXPECT_EQ(taps(), (QStringList{"tariff:true", "tariff:false"}));

  // Shared chosen where it cannot be bought: still selected, but disabled.
  clearTaps();
  set("sharedSelected", true);
  set("sharedAvailable", false);
  EXPECT_EQ(tabFill("shared-tariff-select"), accent);
  // Selected and disabled at once: the tab keeps its colour, so the choice stays visible with the
  // reason under it.
  EXPECT_FALSE(enabled("shared-tariff-select"));
  EXPECT_TRUE(visible("shared-vpn-unavailable"));
  EXPECT_EQ(textOf("shared-vpn-unavailable"), tr("shared_vpn_unavailable"));
  set("storeRoute", true);
  // The same state with another reason: on the store route the note names that route's own text.
  EXPECT_EQ(textOf("shared-vpn-unavailable"), tr("shared_vpn_store_unavailable"));
  EXPECT_EQ(textOf("shared-vpn-subtitle"), tr("shared_vpn_selected_subtitle"));
  // The mode toggle: recurring chosen but locked shows one-time selected.
  set("recurringSelected", true);
  set("recurringLocked", true);
  // The input still says recurring, but a locked mode cannot be in force, so the toggle marks the
  // one-time tab.
  EXPECT_EQ(tabFill("purchase-mode-one-time"), accent);
  EXPECT_NE(tabFill("web-tab-subscribe"), accent);
  EXPECT_TRUE(findIn(find("web-tab-subscribe"), "purchase-mode-lock")->isVisible());
  EXPECT_FALSE(findIn(find("purchase-mode-one-time"), "purchase-mode-lock")->isVisible());
  EXPECT_EQ(find("web-tab-subscribe")->opacity(), 0.5);
  click("web-tab-subscribe");
  // The locked tab looks dimmed yet stays clickable, so the owner can explain the lock when it is
  // tapped.
  EXPECT_EQ(taps(), QStringList{"recurring"}) << "a locked tab still reports the tap";
  shot("shared_offer_unavailable");

  // Free chosen: neither tariff selected, the free tier's texts, no note.
  set("withFree", true);
  set("freeSelected", true);
  set("freeLimits", QVariantMap{{"max_clients", 3}, {"rate_mbps", 10}});
  EXPECT_TRUE(visible("free-tariff-select"));
  EXPECT_EQ(tabFill("free-tariff-select"), accent);
  EXPECT_NE(tabFill("shared-tariff-select"), accent);
  EXPECT_NE(tabFill("personal-tariff-select"), accent);
  // The shared tariff is still set as selected and unavailable, but choosing free overrides it, so
  // its note has to go.
  EXPECT_FALSE(visible("shared-vpn-unavailable"));
  EXPECT_EQ(textOf("shared-vpn-subtitle"), "A free VPN shared with up to 3 users per server.");
  QStringList chips = textsUnder(find("shared-vpn-chips"));
  // The chips are read in tree order and compared with the list, so a chip missing, added or moved
  // would show.
  EXPECT_EQ(chips, freeFactChips(Json{{"max_clients", 3}, {"rate_mbps", 10}}));
  shot("shared_offer_free");

  // Three benefits: two in the first row, the last alone across the row.
  settle();
  QQuickItem* last = find("benefit-last");
  QQuickItem* grid = find("premium-benefits-grid");
  ASSERT_TRUE(last && grid);
  // An odd benefit at the end takes the whole width instead of leaving half a row empty.
  EXPECT_EQ(last->width(), grid->width());
  for (const char* key : {"benefit-first", "benefit-second"}) {
    // The two in the first row share what is left after a gap of 12.
    EXPECT_NEAR(find(key)->width(), (grid->width() - 12) / 2, 0.5) << key;
  }
  EXPECT_GT(last->mapToItem(grid, QPointF(0, 0)).y(), 0);
  EXPECT_EQ(last->mapToItem(grid, QPointF(0, 0)).x(), 0);
}

TEST_F(CheckoutPartsTest, RouteLegsNotesAndCardsShowWhatTheirInputsGive) {
  open("notes");
  auto leg = [](const char* city, const char* country, const char* flag) {
    return QVariantMap{{"city", city}, {"country", country}, {"flag", flag}};
  };
  // A single leg reads country and city, but only once if the two are the same, as with Singapore.
  // Of several legs each shows its city, or its country if the city is empty. Flags appear only
  // for two-letter codes here: the empty one and "nor" are left out.
  struct Case {
    QVariantList route;
    QStringList legs;
    QStringList flags;
  } cases[] = {
      {{leg("Helsinki", "Finland", "fi")}, {"Finland \u00b7 Helsinki"}, {"fi"}},
      {{leg("Berlin", "Germany", "de"), leg("", "Sweden", ""), leg("Oslo", "Norway", "nor"),
        leg("Riga", "Latvia", "lv")},
       {"Berlin", "Sweden", "Oslo", "Riga"},
       {"de", "lv"}},
      {{leg("Singapore", "Singapore", "sg")}, {"Singapore"}, {"sg"}},
  };
  for (const auto& c : cases) {
    set("route", c.route);
    settle();
    QStringList legs;
    QStringList flags;
    for (int i = 0; i < c.route.size(); ++i) {
      legs << textOf(QString("purchase-route-leg-%1").arg(i));
    }
    // Flags have no fixed index, so the line is walked and the visible ones are collected in tree
    // order.
    std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
      if (item->objectName().startsWith("round-flag-") && item->isVisible()) {
        // "round-flag-" is 11 characters long; what follows is the code.
        flags << item->objectName().mid(11);
      }
      for (QQuickItem* child : item->childItems()) collect(child);
    };
    collect(find("purchase-selected-location"));
    EXPECT_EQ(legs, c.legs);
    EXPECT_EQ(flags, c.flags) << c.legs.join(",").toStdString();
  }
  // Too long for its line: the legs stay centred on it and the last shown
  // one is cut with its own ellipsis inside the line.
  set("route", QVariantList{leg("Frankfurt am Main", "Germany", "de"),
                            leg("Helsinki Vantaa", "Finland", "fi")});
  settle();
  QQuickItem* line = find("purchase-selected-location");
  bool cut = false;
  for (int i = 0; i < 2; ++i) {
    QQuickItem* text = find(QString("purchase-route-leg-%1").arg(i));
    // A leg that got no room on the line has no width and is not shown, so its position says
    // nothing.
    if (text->width() <= 0) continue;
    // Each text has its own coordinates. They are mapped to the line so that the centre and the
    // right edge can be compared with it.
    const QRectF box = text->mapRectToItem(line, QRectF(0, 0, text->width(), text->height()));
    EXPECT_NEAR(box.center().y(), line->height() / 2, 1.0) << i;
    EXPECT_LE(box.right(), line->width() + 0.5) << i;
    // It is enough for one of the legs to be cut; which one depends on the widths.
    cut = cut || text->property("truncated").toBool();
  }
  // Makes sure the route really was too long. If it fitted, the checks above would pass without
  // testing the cut.
  EXPECT_TRUE(cut) << "line width " << line->width();
  set("route", QVariantList{leg("Helsinki", "Finland", "fi")});
  EXPECT_FALSE(visible("purchase-local-direct")) << "no home country, one line";
  set("directCountry", QVariantMap{{"code", "ru"}, {"name", "Russia"}});
  EXPECT_TRUE(visible("purchase-local-direct"));
  EXPECT_EQ(textOf("purchase-local-direct-text"), tr("purchase_local_sites_direct") + ": Russia");
  set("freeLimits", QVariantMap{{"max_clients", 3}, {"rate_mbps", 10}});
  EXPECT_EQ(find("checkout-free-activation")->property("label").toString(),
            tr("free_entry_button", {{"rate", "10"}}));
  EXPECT_EQ(textOf("checkout-free-activation-subtitle"),
            "A free VPN shared with up to 3 users per server.");
  EXPECT_EQ(textOf("binding-rescue-body"), tr("binding_rescue_body"));
  shot("checkout_notes");

  click("purchase-route-change");
  click("crypto-only-pay-once");
  click("binding-rescue-sberpay");
  click("binding-rescue-site");
  click("checkout-free-activation");
  // The taps are listed in the order of the clicks, so a button wired to another's callback would
  // show up here.
  EXPECT_EQ(taps(), (QStringList{"change", "pay-once", "local", "site", "free-activate"}));

  set("withChange", false);
  set("withPayOnce", false);
  set("withLocal", false);
  set("freeLimits", QVariant());
  set("route", QVariantList{});
  // Without its callback an action is not shown at all, rather than shown and dead.
  EXPECT_FALSE(visible("purchase-route-change"));
  EXPECT_TRUE(visible("purchase-route-label")) << "no legs: the label alone";
  EXPECT_FALSE(visible("crypto-only-pay-once"));
  EXPECT_FALSE(visible("binding-rescue-sberpay"));
  EXPECT_TRUE(visible("binding-rescue-site"));
  // With the local method gone the body has to change too, or it would speak of a button that is
  // no longer there.
  EXPECT_EQ(textOf("binding-rescue-body"), tr("binding_rescue_body_site"));
  // Without limits there is no rate or number of users to fill in, so the label and the subtitle
  // use texts without numbers.
  EXPECT_EQ(find("checkout-free-activation")->property("label").toString(),
            tr("free_entry_button_plain"));
  EXPECT_EQ(textOf("checkout-free-activation-subtitle"), tr("free_offer_subtitle_plain"));
  shot("checkout_notes_plain");
}

}  // namespace
}  // namespace tolvan::app
