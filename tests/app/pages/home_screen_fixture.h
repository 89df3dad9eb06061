#pragma once

// The home page's fixture: the real home page QML with its view model in a
// window of the test's own.

#include <gtest/gtest.h>

#include <set>

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QQmlComponent>
#include <QSGRendererInterface>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <tuple>

#include "app/features/assistant/qel_controller.h"
#include "app/features/business/business_state.h"
#include "app/features/checkout/purchase_entry.h"
#include "app/features/desktop/desktop_services.h"
#include "app/features/links/referral_links.h"
#include "app/features/notifications/inbox_sync.h"
#include "app/features/notifications/local_notifier.h"
#include "app/features/notifications/reminders.h"
#include "app/features/notifications/server_notifications.h"
#include "app/features/renewal/past_due_dismissals.h"
#include "app/features/renewal/past_due_flow.h"
#include "app/features/renewal/queued_actions.h"
#include "app/features/support/announcements.h"
#include "app/localization/translations.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/home_page_internal.h"
#include "app/pages/home/home_status.h"
#include "app/pages/inbox/announcements_page.h"
#include "app/pages/pages_module.h"
#include "app/pages/settings/location_split_page.h"
#include "app/pages/settings/server_settings_page.h"
#include "app/pages/settings/settings_page.h"
#include "app/services/active_services_cache_service.h"
#include "app/services/api_deployment.h"
#include "app/services/api_endpoint.h"
#include "app/services/app_action_events.h"
#include "app/services/app_lifecycle.h"
#include "app/services/autofix_trigger.h"
#include "app/services/client_diagnostics.h"
#include "app/services/free_vpn_connection.h"
#include "app/services/my_api.h"
#include "app/services/my_vpn/my_vpn.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/orvix_identity_store.h"
#include "app/services/session_store.h"
#include "app/services/shared_preferences.h"
#include "app/services/split_exit_notice.h"
#include "app/services/suspended_notice_dismissals.h"
#include "app/services/translate.h"
#include "app/utils/navigator_state.h"
#include "app/utils/qml_urls.h"
#include "app/utils/tv_device.h"
#include "app/widgets/app_dialogs.h"
#include "app/widgets/free/free_community_card.h"
#include "app/widgets/home/connect_status_label.h"
#include "app/widgets/home/ring_art_item.h"
#include "app/widgets/home/status_design.h"
#include "app/widgets/suspended_services.h"
#include "app/widgets/widgets_kit.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "platform/sys/notification_service.h"
#include "platform/sys/secure_store.h"
#include "testbed/backend/backend.h"
#include "tests/app/services/support/recorded_events.h"
#include "tests/app/services/support/scoped_process_state.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/services/vpn_protocol/protocol_fixtures.h"
#include "tests/app/support/accessible_walk.h"
#include "tests/app/support/own_deployment.h"
#include "tests/app/support/qml_view_fixture.h"

namespace tolvan::app {
namespace {

// A connect's offline check looks up the API host and the mirror domain:
// while this lives, names of this machine instead of the shipped ones.
struct OfflineCheckOnThisMachine {
  OfflineCheckOnThisMachine() {
    auto& deployment = services::ApiDeployment::current();
    deployment.primaryApiHost = deployment.coreWebDomain = QStringLiteral("localhost");
  }
  ~OfflineCheckOnThisMachine() { tolvan::test::restoreOwnDeployment(); }
};

const QString kHomeShots = QStringLiteral(TOLVAN_SCREENSHOT_DIR "/pages");

class HomeScreen : public tolvan::testing::QmlViewFixture {
 protected:
  void SetUp() override {
    // The reminders of the backend's suspended services go to memory, not to
    // whatever notification server the machine running the tests has. An
    // earlier suite of the program may already have made the notifier over
    // the desktop's server (which refuses here, and warns): it is replaced.
    static const bool notifierInMemory = [] {
      LocalNotifier::resetForTesting(std::make_shared<sys::MemoryNotificationService>());
      return true;
    }();
    (void)notifierInMemory;
    // The closings an earlier case made stay in the process's store.
    services::SuspendedNoticeDismissals::instance().resetForTesting();
    async::waitFor(Translations::instance().initialize(QString("en")));
    services::translator() = [](const QString& key) { return app::tr(key); };
    // The program asks the tunnel core before its first page, and the page
    // picks its protocol by the answer. No service answers here: the core is
    // known missing before any page opens, whichever test runs first.
    async::waitFor(orvix::OrvixVPNProtocol::nativeAvailable());
    ASSERT_TRUE(orvix::OrvixVPNProtocol::nativeUnavailable());
  }
  void TearDown() override {
    QmlViewFixture::TearDown();
    // The home page's start began the company data's loads for the process.
    BusinessState::instance().resetForTesting();
  }
  QQuickView* open(const QUrl& url, QSize size) {
    return show(url, size, [](QQmlEngine& engine) { installPages(engine); });
  }
  // Waits until the ring rests at the size and place its fit gives: no fit
  // waits for the next frame, the ring has the diameter the fit asks for, no
  // Behavior's animation runs (the ring's diameter and the space above it
  // move over 300 ms), and a frame later nothing has moved. A state change
  // moves the labels and the sheet, and the fit follows them over a few frames.
  bool ringSettled() {
    QQuickItem* page = root();
    auto* status = page->findChild<HomeStatusModel*>();
    QQuickItem* ring = find("powerButton");
    QQuickItem* slot = find("ringSlot");
    if (status == nullptr || ring == nullptr || slot == nullptr) return false;
    const auto atFit = [&] {
      if (!tolvan::testing::waitPlaced(view_.get()) || page->property("ringFitScheduled").toBool())
        return false;
      const double fit = status->ringDiameter(slot->width(), slot->height(), page->height(),
                                              status->ringSpaceOrNone());
      if (std::abs(ring->width() - fit) >= 0.01) return false;
      for (QObject* behavior : page->findChildren<QObject*>()) {
        if (!behavior->inherits("QQuickBehavior")) continue;
        for (QObject* animation : behavior->findChildren<QObject*>())
          if (animation->inherits("QQuickAbstractAnimation") &&
              animation->property("running").toBool())
            return false;
      }
      return true;
    };
    return QTest::qWaitFor(
        [&] {
          if (!atFit()) return false;
          const QPointF at = ring->mapToScene(QPointF(0, 0));
          const double width = ring->width();
          QSignalSpy frame(view_.get(), &QQuickWindow::frameSwapped);
          view_->update();
          frame.wait(2000);
          return atFit() && ring->width() == width && ring->mapToScene(QPointF(0, 0)) == at;
        },
        10'000);
  }
  QString textOf(const char* name) { return find(name)->property("text").toString(); }
  QString text(const char* name) { return textOf(name); }
  // Scrolls the sheet so that the item shows, and answers it.
  // Scrolls the sheet until the item's middle shows in it and in the window:
  // the sheet may still be laying out what the last change built.
  QQuickItem* reveal(const char* name) {
    QQuickItem* item = nullptr;
    EXPECT_TRUE(QTest::qWaitFor([&] { return (item = find(name)) != nullptr; }, 10'000)) << name;
    auto* sheet = find("homeLocations");
    if (item == nullptr || sheet == nullptr) return item;
    auto* content = sheet->property("contentItem").value<QQuickItem*>();
    if (content == nullptr || !content->isAncestorOf(item)) return item;  // not on the sheet
    const bool shown = QTest::qWaitFor(
        [&] {
          const double y = item->mapToItem(content, QPointF(0, 0)).y();
          const double most =
              std::max(0.0, sheet->property("contentHeight").toDouble() - sheet->height());
          sheet->setProperty("contentY", std::clamp(y - 8, 0.0, most));
          const QPointF middle(item->width() / 2, item->height() / 2);
          const double inSheet = item->mapToItem(sheet, middle).y();
          const double inWindow = item->mapToScene(middle).y();
          return inSheet >= 0 && inSheet <= sheet->height() && inWindow >= 0 &&
                 inWindow <= view_->height();
        },
        10'000);
    EXPECT_TRUE(shown) << name << " never scrolled into view";
    return item;
  }
  // Clicks `name` once it shows in the window. A reload of the list may
  // move the sheet between the scroll and the click, so both are repeated
  // until the click's place is inside the window.
  void revealAndClick(const char* name) {
    QElapsedTimer trying;
    trying.start();
    while (trying.elapsed() < 30'000) {
      QQuickItem* item = reveal(name);
      if (item == nullptr) return;
      const std::optional<QPoint> at = tolvan::testing::placedMiddle(item);
      if (at && QRect(QPoint(0, 0), view_->size()).contains(*at)) {
        QTest::mouseClick(view_.get(), Qt::LeftButton, Qt::NoModifier, *at);
        return;
      }
    }
    ADD_FAILURE() << name << " never stayed in the window";
  }
  // Tab's walk of the page shown: its stops in reading order, each in sight
  // wearing the focus ring while it holds the focus.
  void expectTabWalksInReadingOrderWithARing(const std::string& page) {
    // As the app's root does: the focused control scrolls into its page.
    QQuickWindow* window = view_.get();
    const auto reveal = QObject::connect(window, &QQuickWindow::activeFocusItemChanged, [window] {
      WidgetsKit::instance().reveal(window->activeFocusItem());
    });
    const auto stops = tolvan::testing::tabStops(*view_);
    QObject::disconnect(reveal);
    EXPECT_GT(stops.size(), 3u) << page;
    // What shows out of sight in a bare view the roads check in the program's window.
    std::vector<std::string> ringless;
    for (const auto& stop : stops)
      if (stop.shown && !stop.ring) ringless.push_back(stop.name);
    EXPECT_EQ(ringless, std::vector<std::string>{}) << page << ": no focus ring";
    EXPECT_EQ(tolvan::testing::readingOrderBreaks(stops), std::vector<std::string>{})
        << page << ": Tab against the reading order";
  }
  // A status line as the page shows it in the running language.
  QString status(const char* key) {
    return Translations::instance().strings().value(key).toString().toUpper();
  }
  // The core's missing mark this suite sets is put back for the next suite.
  tolvan::testing::ScopedEngineMarks engineMarks;
};

}  // namespace
}  // namespace tolvan::app
