// The shell's small helpers: fold geometry, store links, notification
// payloads, trial notices and the network and wake watch.

#include <gtest/gtest.h>

#include <QSet>
#include <QTest>

#include "app/features/nopay/home/nopay_end_notices.h"
#include "app/features/notifications/notification_payloads.h"
#include "app/features/notifications/reminders.h"
#include "app/features/vpn/network_wake_watch.h"
#include "app/services/app_host.h"
#include "app/utils/fold_regions.h"
#include "app/utils/store_links.h"
#include "platform/async/channel_call.h"
#include "platform/async/wait.h"
#include "platform/channels/channel_errors.h"

namespace tolvan::app {
namespace {

using namespace std::chrono_literals;

// Calls the shell's helpers directly, with no window, and compares their results with literal
// values. The fold cases build a MediaData from a size, send it with a FoldSnapshot through
// applyFoldSnapshot and read paddings and display features back. The payload cases run one table
// through several parsers, so a row also shows which parsers must refuse it. The network watch is
// driven by hand: the test supplies its clock and fingerprint reader, moves the time and waits for
// tick(). The host's messenger and the store link settings belong to the process, so what a case
// sets there outlasts it.
MediaData screen(double w, double h) {
  MediaData m;
  m.size = QSizeF(w, h);
  return m;
}

// Without a window program (a page shown on its own), a channel call fails with a
// missing-plugin error instead of reaching a messenger that is not there.
TEST(AppHost, CallsBeforeTheProgramAttachedFailAsMissingPlugins) {
  // The host is shared by the process, so its messenger is cleared here instead of being assumed
  // absent. This comes before the channel is built, because the channel is given the host's
  // messenger at construction.
  AppHost::instance().set({}, nullptr);
  channels::MethodChannel channel(AppHost::instance().messenger(), "tolvan/engine");
  // The error travels in the task that invokeMethod returns, and waitFor throws it again here.
  EXPECT_THROW(async::waitFor(async::invokeMethod(channel, "tolvanStatus")),
               channels::MissingPluginException);
}

TEST(FoldRegions, OcclusionNearTheTopRaisesThePadding) {
  // The rows lie on both sides of two limits: the height must be under 800 / 8 = 100 and the top
  // under 800 / 6 = 133.3. The padding is the occlusion's bottom edge and not its height, which
  // the rows starting at 10 and 133 tell apart: 10 + 30 = 40.
  struct Case {
    QRectF occlusion;
    double padding;
  } cases[] = {
      {QRectF(100, 0, 80, 20), 20},        // a notch: 20 high on an 800-high screen
      {QRectF(0, 0, 400, 120), 0},         // more than 800 / 8 high
      {QRectF(0, 0, 400, 100), 0},         // exactly 800 / 8 high
      {QRectF(0, 133, 50, 20), 20 + 133},  // starts just inside the top sixth
      {QRectF(0, 200, 50, 20), 0},         // starts below 800 / 6
      {QRectF(0, 10, 50, 30), 40},         // the padding reaches the bottom edge
  };
  for (const Case& c : cases) {
    // The snapshot's first list holds folds and its second occlusions, so this one has no fold.
    const MediaData out = applyFoldSnapshot(screen(400, 800), {{}, {c.occlusion}});
    EXPECT_EQ(out.paddingTop, c.padding) << c.occlusion.top() << " " << c.occlusion.height();
    EXPECT_EQ(out.viewPaddingTop, c.padding);
  }
}

TEST(FoldRegions, FoldsBecomeHalfOpenedFeaturesAfterTheOwnOnes) {
  MediaData media = screen(600, 900);
  media.displayFeatures = {
      {QRectF(0, 0, 10, 10), DisplayFeatureType::cutout, DisplayFeatureState::unknown}};
  const MediaData out = applyFoldSnapshot(media, {{QRectF(0, 440, 600, 20)}, {}});
  // An assertion that ends the case, because the next lines index into the list.
  ASSERT_EQ(out.displayFeatures.size(), 2);
  EXPECT_EQ(out.displayFeatures[0].type, DisplayFeatureType::cutout);
  EXPECT_EQ(out.displayFeatures[1].type, DisplayFeatureType::fold);
  EXPECT_EQ(out.displayFeatures[1].state, DisplayFeatureState::postureHalfOpened);
  // An empty snapshot must leave the media equal to what came in, its own cutout included.
  EXPECT_EQ(applyFoldSnapshot(media, {}), media);
}

// A fold counts when it is of a fold or hinge type, spans the width and has its centre near half
// the height, here 450. In the last check the hinge without height is passed over and the next one
// is returned. That one runs from x = 1 to 599 on a width of 600, so a pixel missing at each side
// is tolerated, while a width of 500 is not.
TEST(FoldRegions, HorizontalFoldMustSpanTheWidthNearTheMiddle) {
  const QSizeF size(600, 900);
  auto fold = [](QRectF r, DisplayFeatureType t = DisplayFeatureType::fold,
                 DisplayFeatureState s = DisplayFeatureState::postureHalfOpened) {
    return DisplayFeature{r, t, s};
  };
  EXPECT_EQ(horizontalFoldOf({fold(QRectF(0, 440, 600, 20))}, size), QRectF(0, 440, 600, 20));
  EXPECT_EQ(horizontalFoldOf({fold(QRectF(0, 240, 600, 20))}, size), std::nullopt);  // centre 250
  EXPECT_EQ(horizontalFoldOf({fold(QRectF(0, 440, 500, 20))}, size),
            std::nullopt);  // not full width
  // The same rectangle as the accepted fold, so the type alone makes the difference.
  EXPECT_EQ(horizontalFoldOf({fold(QRectF(0, 440, 600, 20), DisplayFeatureType::cutout)}, size),
            std::nullopt);
  // A flat fold counts only with a height.
  EXPECT_EQ(horizontalFoldOf({fold(QRectF(0, 450, 600, 0), DisplayFeatureType::hinge,
                                   DisplayFeatureState::postureFlat),
                              fold(QRectF(1, 445, 598, 10), DisplayFeatureType::hinge,
                                   DisplayFeatureState::postureFlat)},
                             size),
            QRectF(1, 445, 598, 10));
}

TEST(FoldRegions, SnapshotValueRules) {
  const FoldSnapshot a{{QRectF(0, 1, 2, 3)}, {}};
  const FoldSnapshot b{{QRectF(0, 1, 2, 3)}, {}};
  // The same rectangle as in a, but as an occlusion: equality and hash must both tell the two
  // lists apart.
  const FoldSnapshot c{{}, {QRectF(0, 1, 2, 3)}};
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(qHash(a), qHash(b));
  EXPECT_NE(qHash(a), qHash(c));
  EXPECT_TRUE(FoldSnapshot{}.isEmpty());
  // The text gives edges, not sizes: x 0, y 1, width 2 and height 3 become right 0 + 2 = 2 and
  // bottom 1 + 3 = 4.
  EXPECT_EQ(a.toString(),
            "FoldSnapshot(division: [Rect.fromLTRB(0.0, 1.0, 2.0, 4.0)], occlusion: [])");
  FoldRegions::start();
  // A second start must do no harm.
  FoldRegions::start();
  EXPECT_TRUE(FoldRegions::started());
  EXPECT_TRUE(FoldRegions::current().value().isEmpty());
}

TEST(StoreLinks, AddressesComeFromTheSettings) {
  EXPECT_TRUE(storePageUriForPlatform(true).startsWith("https://apps.apple.com/app/id"));
  EXPECT_EQ(storePageUriForPlatform(false),
            "https://play.google.com/store/apps/details?id=com.tolvanvpn.app");
  // The settings are changed in place, and the next call must already use them, so the address may
  // not be cached.
  storeLinkSettings().googlePackage = "org.example";
  EXPECT_EQ(storePageUriForPlatform(false),
            "https://play.google.com/store/apps/details?id=org.example");
  // Puts the defaults back, as the settings outlive this case and later links would name
  // org.example.
  storeLinkSettings() = StoreLinkSettings();
}

TEST(NotificationPayloads, TargetsOfPayloads) {
  // An id is digits without a leading zero, so 42 passes and 042 does not. Nineteen digits are
  // accepted and twenty refused. Both renewal prefixes yield the same kind of target, and the
  // autorenew suffix must not end up in the id.
  struct Case {
    const char* payload;
    std::optional<QString> changeIp;
    std::optional<QString> renewal;
    bool autorenew;
  } cases[] = {
      {"change_ip:42", "42", std::nullopt, false},
      {"change_ip:042", std::nullopt, std::nullopt, false},
      {"change_ip:", std::nullopt, std::nullopt, false},
      {"service_renewal:7", std::nullopt, "7", false},
      {"service_renewal:7:autorenew", std::nullopt, "7", true},
      {"service_renewal:x", std::nullopt, std::nullopt, false},
      {"renew:9", std::nullopt, "9", false},
      {"renew:1234567890123456789", std::nullopt, "1234567890123456789", false},
      {"renew:12345678901234567890", std::nullopt, std::nullopt, false},
      {"hello", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(changeIpServiceId(QString(c.payload)), c.changeIp) << c.payload;
    EXPECT_EQ(renewalServiceId(QString(c.payload)), c.renewal) << c.payload;
    EXPECT_EQ(renewalWantsAutorenew({{"payload", c.payload}}), c.autorenew) << c.payload;
  }
  // The separate renewal_offer entry is enough, even when the payload itself names no renewal.
  EXPECT_TRUE(renewalWantsAutorenew({{"payload", "x"}, {"renewal_offer", "autorenew"}}));
  EXPECT_EQ(changeIpServiceId(std::nullopt), std::nullopt);
  // With false as the first argument the result is nothing, even for a text that offers a
  // checkout.
  EXPECT_EQ(reminderTapAction(false, "checkout:order"), ReminderTapAction::nothing);
  // The capital letter must not hide the checkout prefix.
  EXPECT_EQ(reminderTapAction(true, "Checkout:order"), ReminderTapAction::showTextWithCheckout);
  EXPECT_EQ(reminderTapAction(true, "plain"), ReminderTapAction::showText);
}

TEST(NopayEndNotices, KindOfPayloads) {
  // The kind is the part after the colon, and it is returned just for known kinds: "other" has the
  // right form and still gives nothing.
  EXPECT_EQ(nopay::NopayEndNotices::kindOf("nopay_end:warn"), QString("warn"));
  EXPECT_EQ(nopay::NopayEndNotices::kindOf("nopay_end:remind_1d"), QString("remind_1d"));
  EXPECT_EQ(nopay::NopayEndNotices::kindOf("nopay_end:other"), std::nullopt);
  EXPECT_EQ(nopay::NopayEndNotices::kindOf("nopay_end"), std::nullopt);
}

TEST(NetworkWakeWatch, WakesAndNetworkChanges) {
  NetworkWakeWatch watch;
  QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
  std::optional<QString> print = QString("eth0=10.0.0.2");
  // The clock reads the local variable by reference, so assigning to now moves the watch's time
  // without waiting.
  watch.clock = [&] { return now; };
  watch.fingerprint = [&]() -> async::Task<std::optional<QString>> { co_return print; };
  std::vector<NetworkWakeEventPtr> seen;
  watch.events.addListener([&](const NetworkWakeEventPtr& e) { seen.push_back(e); });
  watch.start();  // the first fingerprint is the baseline
  // Lets the event loop finish the baseline reading; otherwise the first tick could have nothing
  // to compare with.
  QTest::qWait(1);

  // Steps of 15 seconds count as the watch's normal pace, so they cause no wake.
  now = now.addSecs(15);
  async::waitFor(watch.tick());
  EXPECT_TRUE(seen.empty());

  print = QString("wlan0=192.168.1.5");
  now = now.addSecs(15);
  async::waitFor(watch.tick());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]->name(), "network_change");

  // A change to no network is kept silently; its return counts.
  print = QString();
  now = now.addSecs(15);
  async::waitFor(watch.tick());
  // The same address as before the loss, yet its return makes the second event.
  print = QString("wlan0=192.168.1.5");
  now = now.addSecs(15);
  async::waitFor(watch.tick());
  ASSERT_EQ(seen.size(), 2u);

  // After a long gap: a wake, and the network change across it is not reported.
  print = QString("eth0=10.0.0.9");
  // The gap is 3615 seconds, and the wake reports 3600 as asleep: the normal 15 second step is
  // taken off.
  now = now.addSecs(15 + 3600);
  async::waitFor(watch.tick());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2]->name(), "wake");
  EXPECT_EQ(seen[2]->asleep, std::chrono::milliseconds(3600'000));
  // Two network changes and one wake.
  EXPECT_EQ(watch.emitted(), 3);

  // A failing reader changes nothing.
  watch.fingerprint = []() -> async::Task<std::optional<QString>> {
    throw std::runtime_error("no interfaces");
    // Not reached, but it makes the lambda a coroutine, so the exception is kept in the task and
    // appears when the watch awaits it, not at the call.
    co_return std::nullopt;
  };
  now = now.addSecs(15);
  async::waitFor(watch.tick());
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace tolvan::app
