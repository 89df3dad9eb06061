// The trial's screen kit, dialogs, snackbars, chips, app bar and flag in a
// real offscreen window, with a screenshot of each sheet height, button,
// dialog, snackbar kind and chip state. A QML warning fails the test.

#include <QQmlContext>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include "app/features/nopay/flow_bc/bc_tr.h"
#include "app/features/nopay/flow_bc/nopay_bc_card.h"
#include "app/features/nopay/screens/nopay_dialogs.h"
#include "app/features/nopay/screens/nopay_screen_kit.h"
#include "app/features/nopay/ui/nopay_tr.h"
#include "app/localization/translations.h"
#include "app/services/outbound_links.h"
#include "app/services/site_endpoint.h"
#include "app/widgets/snack_bars.h"
#include "app/widgets/widgets_module.h"
#include "platform/async/wait.h"
#include "tests/app/features/nopay/nopay_trial_fakes.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::nopay {
namespace {

constexpr int kUiWait = 30'000;  // only a fault waits this long
const QString kShots = QStringLiteral(NOPAY_SCREENSHOT_DIR);

class NopayScreens : public tolvan::testing::QmlViewFixture {
 protected:
  void SetUp() override {
    async::waitFor(app::Translations::instance().initialize(QString("en")));
    app::Translations::instance().useLocale("en");
  }
  void TearDown() override {
    QmlViewFixture::TearDown();
    NopaySystemPages::openVpnPermissionSettings = nopayNoSystemPage;
    NopaySystemPages::openSysextSettings = nopayNoSystemPage;
    NopaySystemPages::openApplicationsFolder = nopayNoSystemPage;
  }
  void open(const char* only, QSize size = {420, 1000}, const char* file = "nopay_kit.qml") {
    show(QUrl::fromLocalFile(QStringLiteral(NOPAY_TEST_QML_DIR "/") + file), size,
         [](QQmlEngine& engine) { app::installWidgets(engine); });
    root()->setProperty("only", only);
    settle();
  }
  void settle() {
    QCoreApplication::processEvents();
    (void)view_->grabWindow();
  }
  void shot(const QString& name) {
    settle();
    shoot(kShots, name);
  }
  bool waitShown(const QString& name) {
    const bool shown = QTest::qWaitFor(
        [&] {
          QQuickItem* item = find(name);
          return item && item->isVisible() && item->height() > 0;
        },
        kUiWait);
    settle();
    return shown;
  }
  bool waitGone(const QString& name) {
    return QTest::qWaitFor([&] { return find(name) == nullptr || !find(name)->isVisible(); },
                           kUiWait);
  }
  void tapOutside() { QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, {8, 8}); }
  QStringList taps() const { return root()->property("taps").toStringList(); }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& [name, props] : sink.events)
      out.push_back(name.toStdString() + " " + props.dump());
    return out;
  }

  fakes::RecordingSink sink;
  NopayUiEvents ui{sink};
};

// The body's nearest scroll view, if any, below the sheet's frame.
QQuickItem* scrollAbove(QQuickItem* item) {
  for (QQuickItem* at = item ? item->parentItem() : nullptr; at; at = at->parentItem()) {
    if (at->objectName() == "nopay-sheet") return nullptr;
    if (at->inherits("QQuickFlickable")) return at;
  }
  return nullptr;
}

TEST_F(NopayScreens, SheetHeightsFollowTallAndTheirBody) {
  struct Case {
    const char* name;
    bool tall;
    qreal body;
    qreal low, high;
  };
  // On a window 1,000 high: tall sheets stay within 600–860, normal ones
  // at most 920 and otherwise as small as their body (frame 34 + 20).
  const Case cases[] = {
      {"sheet_tall_short", true, 120, 600, 600},
      {"sheet_tall_long", true, 2000, 860, 860},
      {"sheet_normal_short", false, 120, 174, 174},
      {"sheet_normal_long", false, 2000, 920, 920},
  };
  open("");
  for (const Case& c : cases) {
    auto showing = showNopaySheet<QString>(
        root(), QUrl::fromLocalFile(NOPAY_TEST_QML_DIR "/sheet_body.qml"),
        {{"bodyHeight", c.body}}, {.scrolls = true, .tall = c.tall});
    ASSERT_TRUE(waitShown("nopay-sheet")) << c.name;
    const qreal height = find("nopay-sheet")->height();
    EXPECT_GE(height, c.low) << c.name;
    EXPECT_LE(height, c.high) << c.name;
    // A long body scrolls inside the sheet rather than pushing it off screen.
    EXPECT_NE(scrollAbove(find("sheet-body")), nullptr) << c.name;
    shot(c.name);
    // The long body's button lies below the fold; Escape closes with none.
    if (c.body < 1000) {
      click("sheet-choose");
      EXPECT_EQ(async::waitFor(std::move(showing)), std::optional<QString>("chosen")) << c.name;
    } else {
      QTest::keyClick(view_.get(), Qt::Key_Escape);
      EXPECT_EQ(async::waitFor(std::move(showing)), std::nullopt) << c.name;
    }
    ASSERT_TRUE(waitGone("nopay-sheet"));
  }
}

TEST_F(NopayScreens, DismissedSheetGivesNoneAndUnscrolledBodyHasNoScrollView) {
  open("");
  auto showing = showNopaySheet<QString>(
      root(), QUrl::fromLocalFile(NOPAY_TEST_QML_DIR "/sheet_body.qml"), {{"bodyHeight", 300}},
      {.scrolls = false});
  ASSERT_TRUE(waitShown("sheet-body"));
  EXPECT_EQ(scrollAbove(find("sheet-body")), nullptr);
  EXPECT_EQ(find("nopay-sheet-scroll"), nullptr);
  tapOutside();
  EXPECT_EQ(async::waitFor(std::move(showing)), std::nullopt);

  // Dragging the handle down dismisses it too.
  auto dragged = showNopaySheet<QString>(
      root(), QUrl::fromLocalFile(NOPAY_TEST_QML_DIR "/sheet_body.qml"), {{"bodyHeight", 300}});
  ASSERT_TRUE(waitShown("nopay-sheet-drag"));
  const std::optional<QPoint> from = tolvan::testing::placedMiddle(find("nopay-sheet-drag"));
  ASSERT_TRUE(from);
  QTest::mousePress(view_.get(), Qt::LeftButton, Qt::NoModifier, *from);
  QTest::mouseMove(view_.get(), *from + QPoint(0, 60));
  QTest::mouseRelease(view_.get(), Qt::LeftButton, Qt::NoModifier, *from + QPoint(0, 160));
  EXPECT_EQ(async::waitFor(std::move(dragged)), std::nullopt);
}

TEST_F(NopayScreens, ButtonsActOnlyWhenTheyShould) {
  open("buttons");
  EXPECT_TRUE(find("nopay-primary-spinner") != nullptr);
  shot("buttons");
  click("primary-busy", 2);
  click("primary-off");
  click("primary");
  click("outline");
  click("quiet");
  click("nopay-pill");
  settle();
  // The busy button ignores taps whatever its callback; one without a callback is off.
  EXPECT_EQ(taps(), (QStringList{"primary", "outline", "quiet", "pill"}));
  EXPECT_FALSE(find("primary-off")->isEnabled());
  QQuickItem* busy = find("primary-busy");
  bool spinning = false, labelled = false;
  for (QQuickItem* item : busy->findChildren<QQuickItem*>()) {
    if (item->objectName() == "nopay-primary-spinner") spinning = item->isVisible();
    if (item->objectName() == "nopay-primary-label") labelled = item->isVisible();
  }
  EXPECT_TRUE(spinning);
  EXPECT_FALSE(labelled);
}

TEST_F(NopayScreens, FocusRingAndPillAnswerTapsAndEnterOnce) {
  open("buttons");
  QQuickItem* ring = find("ring");
  QQuickItem* mark = find("nopay-focus-ring");
  ASSERT_TRUE(ring && mark);
  EXPECT_FALSE(mark->isVisible());
  click("ring");
  settle();
  EXPECT_EQ(taps(), QStringList{"ring"});
  EXPECT_TRUE(ring->hasActiveFocus());
  EXPECT_TRUE(mark->isVisible());
  QTest::keyClick(view_.get(), Qt::Key_Return);
  settle();
  EXPECT_EQ(taps(), (QStringList{"ring", "ring"}));
  shot("focus_ring");
  find("primary")->forceActiveFocus();
  settle();
  EXPECT_FALSE(mark->isVisible());

  // An autofocused pill takes the focus at once and wears its white border.
  QQuickItem* pill = find("nopay-pill");
  QQuickItem* pillBackground = find("nopay-pill-background");
  EXPECT_FALSE(pill->hasActiveFocus());
  EXPECT_EQ(pillBackground->property("border").value<QObject*>()->property("width").toReal(), 0);
  root()->setProperty("pillAutofocus", true);
  settle();
  EXPECT_TRUE(pill->hasActiveFocus());
  EXPECT_EQ(pillBackground->property("border").value<QObject*>()->property("width").toReal(), 2);
  shot("pill_focused");
  QTest::keyClick(view_.get(), Qt::Key_Enter);
  settle();
  EXPECT_EQ(taps(), (QStringList{"ring", "ring", "pill"}));
}

TEST_F(NopayScreens, SitePagesOpenInTheAppLanguage) {
  const auto savedOpener = app::urlOpener();
  const auto savedResolver = app::siteBaseResolver();
  QStringList opened;
  app::urlOpener() = [&](const QUrl& url) {
    opened << url.toString();
    return true;
  };
  app::siteBaseResolver() = []() -> async::Task<QString> {
    co_return services::SiteEndpoint::current();
  };
  const QString base = services::SiteEndpoint::current();
  for (const auto& [language, prefix] :
       std::vector<std::pair<QString, QString>>{{"ru", "/ru"}, {"en", ""}, {"zh", "/cn"}}) {
    app::Translations::instance().useLocale(language);
    async::waitFor(openNopaySitePage("terms-of-use"));
    EXPECT_EQ(opened.value(opened.size() - 1), base + prefix + "/terms-of-use")
        << language.toStdString();
  }
  EXPECT_EQ(opened.size(), 3);
  // A launcher that refuses is asked once and its refusal ignored.
  int refused = 0;
  app::urlOpener() = [&](const QUrl&) {
    ++refused;
    return false;
  };
  async::waitFor(openNopaySitePage("privacy-policy"));
  EXPECT_EQ(refused, 1);
  app::urlOpener() = savedOpener;
  app::siteBaseResolver() = savedResolver;
}

TEST_F(NopayScreens, StopDialogsConfirmOrCancel) {
  open("");
  auto confirming = NopayDialogs::stopVpn(root(), ui);
  ASSERT_TRUE(waitShown("nopay-stop-vpn-confirm"));
  EXPECT_EQ(find("nopay-dialog-title")->property("text").toString(), npTr("stop_vpn_title"));
  shot("dialog_stop_vpn");
  click("nopay-stop-vpn-confirm");
  EXPECT_TRUE(async::waitFor(std::move(confirming)));
  ASSERT_TRUE(waitGone("nopay-stop-vpn-confirm"));

  // Tapping outside counts as cancel.
  auto dismissed = NopayDialogs::stopPick(root(), ui);
  ASSERT_TRUE(waitShown("nopay-stop-pick-confirm"));
  shot("dialog_stop_pick");
  tapOutside();
  EXPECT_FALSE(async::waitFor(std::move(dismissed)));
  ASSERT_TRUE(waitGone("nopay-stop-pick-confirm"));
  auto cancelled = NopayDialogs::stopPick(root(), ui);
  ASSERT_TRUE(waitShown("nopay-stop-pick-confirm-cancel"));
  click("nopay-stop-pick-confirm-cancel");
  EXPECT_FALSE(async::waitFor(std::move(cancelled)));

  ASSERT_EQ(sink.events.size(), 6u);
  const std::pair<const char*, const char*> expected[] = {
      {"nopay_sheet_opened", "stop_dialog"},      {"nopay_sheet_closed", "confirm"},
      {"nopay_sheet_opened", "stop_pick_dialog"}, {"nopay_sheet_closed", "cancel"},
      {"nopay_sheet_opened", "stop_pick_dialog"}, {"nopay_sheet_closed", "cancel"}};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(sink.events[i].first.toStdString(), expected[i].first) << i;
    EXPECT_NE(sink.events[i].second.dump().find(expected[i].second), std::string::npos)
        << sink.events[i].second.dump();
  }
}

TEST_F(NopayScreens, PermissionDialogOpensSettingsAndStaysOpen) {
  int openedSettings = 0;
  NopaySystemPages::openVpnPermissionSettings = [&]() -> async::Task<bool> {
    ++openedSettings;
    co_return false;
  };
  open("");
  auto asking = NopayDialogs::permission(root(), ui);
  ASSERT_TRUE(waitShown("nopay-permission-dialog"));
  shot("dialog_permission");
  click("nopay-perm-open-settings");
  click("nopay-perm-open-settings");
  settle();
  EXPECT_EQ(openedSettings, 2);
  EXPECT_TRUE(find("nopay-permission-dialog")->isVisible());
  click("nopay-perm-retry");
  EXPECT_TRUE(async::waitFor(std::move(asking)));
  std::vector<std::string> details;
  for (const auto& [name, props] : sink.events) {
    EXPECT_EQ(name, "nopay_error");
    details.push_back(props.value("error_detail", ""));
  }
  EXPECT_EQ(details, (std::vector<std::string>{"dialog_shown", "open_settings", "open_settings",
                                               "retry"}));
  ASSERT_TRUE(waitGone("nopay-permission-dialog"));

  auto closing = NopayDialogs::permission(root(), ui);
  ASSERT_TRUE(waitShown("nopay-perm-close"));
  click("nopay-perm-close");
  EXPECT_FALSE(async::waitFor(std::move(closing)));
  EXPECT_EQ(sink.events.back().second.value("error_detail", ""), "close");
}

TEST_F(NopayScreens, SysextDialogsByIssue) {
  int settings = 0, folder = 0;
  NopaySystemPages::openSysextSettings = [&]() -> async::Task<bool> {
    ++settings;
    co_return true;
  };
  NopaySystemPages::openApplicationsFolder = [&]() -> async::Task<bool> {
    ++folder;
    throw std::runtime_error("no folder");
    co_return true;
  };
  open("");
  auto approval = NopayDialogs::sysext(root(), ui, NopaySysextIssue::approval);
  ASSERT_TRUE(waitShown("nopay-sysext-sysext_approval"));
  shot("dialog_sysext_approval");
  click("nopay-sysext-open-settings");
  click("nopay-sysext-retry");
  EXPECT_TRUE(async::waitFor(std::move(approval)));
  EXPECT_EQ(settings, 1);
  ASSERT_TRUE(waitGone("nopay-sysext-sysext_approval"));

  // The location dialog's buttons never answer true; a failing folder is ignored.
  auto location = NopayDialogs::sysext(root(), ui, NopaySysextIssue::location);
  ASSERT_TRUE(waitShown("nopay-sysext-sysext_location"));
  shot("dialog_sysext_location");
  click("nopay-sysext-open-applications");
  settle();
  EXPECT_TRUE(find("nopay-sysext-sysext_location")->isVisible());
  click("nopay-sysext-ok");
  EXPECT_FALSE(async::waitFor(std::move(location)));
  EXPECT_EQ(folder, 1);
  std::vector<std::string> seen;
  for (const auto& [name, props] : sink.events)
    seen.push_back(props.value("err_code", "") + "/" + props.value("error_detail", ""));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "sysext_approval/shown", "sysext_approval/open_settings",
                      "sysext_approval/retry", "sysext_location/shown",
                      "sysext_location/open_applications", "sysext_location/close"}));
}

TEST_F(NopayScreens, SnackbarsShowOnlyWithAHostAndKeepTheirDuration) {
  QSignalSpy shown(&app::SnackBars::instance(), &app::SnackBars::shown);
  open("", {420, 760}, "nopay_bare.qml");
  NopaySnackbars::keepFailed(root(), ui);
  EXPECT_EQ(shown.count(), 0);
  EXPECT_TRUE(sink.events.empty());

  open("", {420, 760});
  struct Case {
    const char* kind;
    std::function<void(QQuickItem*)> call;
    QString text;
    int ms;
  };
  const Case cases[] = {
      {"keep_failed", [&](QQuickItem* c) { NopaySnackbars::keepFailed(c, ui); },
       npTr("snack_keep_failed"), 4000},
      {"keep_busy", [&](QQuickItem* c) { NopaySnackbars::keepBusy(c, ui); },
       npTr("snack_keep_busy"), 4000},
      {"restored", [&](QQuickItem* c) { NopaySnackbars::restored(c, ui, 125); },
       npTr("snack_restored", {{"time", "02:05"}}), 4000},
      {"pair_connected", [&](QQuickItem* c) { NopaySnackbars::pairConnected(c, ui, false); },
       npTr("snack_pair_near"), 4000},
      {"pair_failed_single",
       [&](QQuickItem* c) { NopaySnackbars::pairFailedSingle(c, ui, "Germany", true, std::nullopt); },
       npBcTr("snack_entry_failed", {{"country", "Germany"}}), 4000},
      {"pair_failed_single",
       [&](QQuickItem* c) { NopaySnackbars::pairFailedSingle(c, ui, "Germany", false, "Japan"); },
       npBcTr("snack_entry_failed_other_near", {{"wanted", "Japan"}, {"country", "Germany"}}),
       7000},
      {"exit_changed",
       [&](QQuickItem* c) { NopaySnackbars::exitChanged(c, ui, "Germany", "Japan"); },
       npBcTr("snack_exit_changed", {{"wanted", "Japan"}, {"country", "Germany"}}), 7000},
      {"permission_denied", [&](QQuickItem* c) { NopaySnackbars::permissionDenied(c, ui); },
       npTr("snack_permission"), 4000},
  };
  int index = 0;
  for (const Case& c : cases) {
    c.call(root());
    ASSERT_EQ(shown.count(), index + 1) << c.kind;
    const QList<QVariant> args = shown.at(index);
    EXPECT_EQ(args.at(0).toString(), c.text) << c.kind;
    EXPECT_FALSE(c.text.startsWith("nopay.")) << c.kind;
    EXPECT_EQ(args.at(1).toString(), QString("nopay-snackbar-") + c.kind);
    EXPECT_EQ(args.at(8).toInt(), c.ms) << c.kind;
    EXPECT_EQ(sink.events.at(index).second.value("kind", ""), c.kind);
    ASSERT_TRUE(waitShown("snackBarText"));
    EXPECT_EQ(find("snackBarText")->property("text").toString(), c.text);
    shot(QString("snackbar_%1_%2").arg(c.kind).arg(c.ms));
    ++index;
  }
  auto* timer = view_->findChild<QObject*>("snackBarTimer");
  if (!timer) timer = root()->findChild<QObject*>("snackBarTimer");
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->property("interval").toInt(), 4000);
}

TEST_F(NopayScreens, ChipsInEveryState) {
  using S = NopayChipState;
  const NopayCheckCategory c = NopayCheckCategory::localDirect;
  const struct {
    const char* name;
    S state;
    bool quiet;
  } cases[] = {{"ok", S::ok, false},           {"applied", S::applied, false},
               {"failed", S::failed, false},   {"unverified", S::unverified, false},
               {"pending", S::pending, false}, {"pending_quiet", S::pending, true}};
  QVariantList looks;
  for (const auto& k : cases) looks << nopayCheckChipLook({c, k.state}, "Russia", k.quiet);
  open("chips", {420, 300});
  root()->setProperty("chips", looks);
  ASSERT_TRUE(waitShown("chip-5"));
  const auto childNamed = [](QQuickItem* chip, const char* name) -> QQuickItem* {
    for (QQuickItem* item : chip->findChildren<QQuickItem*>())
      if (item->objectName() == name) return item;
    return nullptr;
  };
  for (int i = 0; i < 6; ++i) {
    QQuickItem* chip = find(QString("chip-%1").arg(i));
    EXPECT_EQ(childNamed(chip, "nopay-chip-label")->property("text").toString(),
              npCheckName(c, "Russia"));
    EXPECT_EQ(childNamed(chip, "nopay-chip-spinner")->isVisible(), i == 4) << cases[i].name;
    EXPECT_EQ(childNamed(chip, "nopay-chip-mark")->isVisible(), i < 4) << cases[i].name;
  }
  shot("chips");
}

TEST_F(NopayScreens, BcAppBarAndFlags) {
  open("bar", {420, 200});
  ASSERT_TRUE(waitShown("bar-leading"));
  EXPECT_EQ(find("bar-leading")->property("tooltip").toString(), "Close");
  EXPECT_EQ(find("np-bc-app-bar-title")->property("text").toString(), "Quiz 1 of 4");
  EXPECT_NEAR(find("bar-leading")->mapToScene({0, 0}).x(), 16, 0.5);
  const QQuickItem* title = find("np-bc-app-bar-title");
  EXPECT_NEAR(view_->width() - (title->mapToScene({0, 0}).x() + title->width()), 32, 0.5);
  click("bar-leading");
  settle();
  EXPECT_EQ(taps(), QStringList{"bar"});
  const QImage image = view_->grabWindow();
  const auto picture = [&](const char* name) {
    QQuickItem* flag = find(name);
    const QPointF at = flag->mapToScene({0, 0});
    return image.copy(QRect(at.toPoint(), QSize(40, 40)));
  };
  // Both cases draw the flag of the lower-cased code: the same disc.
  const auto flagOf = [&](const char* name) -> QQuickItem* {
    for (QQuickItem* item : find(name)->findChildren<QQuickItem*>())
      if (item->objectName().startsWith("round-flag-")) return item;
    return nullptr;
  };
  ASSERT_TRUE(flagOf("flag-DE") && flagOf("flag-de"));
  EXPECT_EQ(flagOf("flag-DE")->objectName(), "round-flag-de");
  EXPECT_EQ(flagOf("flag-de")->objectName(), "round-flag-de");
  EXPECT_TRUE(flagOf("flag-DE")->isVisible());
  EXPECT_EQ(picture("flag-DE").pixelColor(6, 20), picture("flag-de").pixelColor(6, 20));
  EXPECT_NE(picture("flag-DE").pixelColor(6, 20), picture("flag-NL").pixelColor(6, 20));
  for (const char* plain : {"flag-empty", "flag-XYZ", "flag-D"}) {
    const QImage disc = picture(plain);
    EXPECT_EQ(disc, picture("flag-empty")) << plain;
    EXPECT_EQ(disc.pixelColor(20, 20), QColor(0x17, 0x29, 0x4a)) << plain;
  }
  shot("bc_app_bar_and_flags");
}

}  // namespace
}  // namespace tolvan::nopay
