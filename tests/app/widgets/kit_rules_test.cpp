/*
 * Checks the widget kit's small rules by calling them directly with fixed inputs, without a window
 * or an event loop. Most tests are pure input and output. The television switch and the recorded
 * events are shared by the whole process, so the test of the switch turns it off again and the
 * test of the events clears them first.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "tests/app/services/support/recorded_events.h"
#include "app/services/client_diagnostics.h"
#include "app/utils/tv_device.h"
#include "app/widgets/kit_rules.h"
#include "app/widgets/tint_image_provider.h"
#include "app/widgets/widgets_kit.h"

namespace tolvan::app {
namespace {

// The tinted asset keeps its alpha and takes the colour; an item not laid out
// yet asks for 0 × 0 and still gets the picture, at its own size.
TEST(TintedImages, ColourKeepsAlphaAndAnEmptySizeGivesTheImage) {
  TintImageProvider provider;
  // The id is a colour as eight hex digits, alpha first, then the path of the picture.
  const QString id = QStringLiteral("ff3ddc84/assets/images/connect/connect_on.png");
  // Only 64 × 64 asks for a full size. Zero, negative and half-empty sizes must still give a
  // picture, and a width above zero is kept even when the height is 0.
  for (const QSize asked : {QSize(0, 0), QSize(64, 64), QSize(-1, -1), QSize(40, 0)}) {
    QSize size;
    const QImage image = provider.requestImage(id, &size, asked);
    ASSERT_FALSE(image.isNull()) << asked.width() << "x" << asked.height();
    EXPECT_EQ(size, image.size());
    if (asked.width() > 0) {
      EXPECT_EQ(image.width(), asked.width());
    }
    const QRgb middle = image.pixel(image.width() / 2, image.height() / 8);
    EXPECT_GT(qAlpha(middle), 200);
    // Scaling by 255 / alpha undoes premultiplied colour. At alpha 255 it changes nothing, and red
    // must be the 3d of the id.
    EXPECT_EQ(qRed(middle) * 255 / qAlpha(middle), 0x3d);
    // The corner is transparent in the picture and must not be filled with the colour.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
  }
}

TEST(TvShellRules, WidthAndPaddings) {
  EXPECT_EQ(tvShellContentWidth(1920, 560), 560);
  // 450 is 90 % of the 500 available; on the 1920 wide screen the limit of 560 is the smaller
  // value.
  EXPECT_EQ(tvShellContentWidth(500, 560), 450);
  // 54 is 5 % of the height of 1080.
  EXPECT_EQ(tvShellPaddingIncrease(1080), 54);
  EXPECT_EQ(tvBottomInset(1080, true), 54);
  EXPECT_EQ(tvBottomInset(1080, false), 0);
}

TEST(TvDevice, OnExactlyWithTheTelevisionArgument) {
  using services::TvDevice;
  EXPECT_TRUE(TvDevice::adoptLaunchArguments({"app", "--television"}));
  EXPECT_TRUE(TvDevice::isTv());
  EXPECT_EQ(TvDevice::focusHighlight(), TvDevice::FocusHighlight::alwaysKeyboard);
  // Adopting arguments without the exact flag also clears an earlier "on", which leaves the shared
  // state off for later tests.
  EXPECT_FALSE(TvDevice::adoptLaunchArguments({"app", "--tv", "television"}));
  EXPECT_FALSE(TvDevice::isTv());
  EXPECT_EQ(TvDevice::focusHighlight(), TvDevice::FocusHighlight::automatic);
}

TEST(ProductTitle, BadgeDroppedBelowFortyPercent) {
  // The title gets the line less a gap of 8 and 70 % of the badge's width. For a badge of 74.2
  // that is 100 - 8 - 51.94 = 40.06, still over 40 % of the line; for 80 it is 100 - 8 - 56 = 36,
  // and there is no result.
  struct Case {
    double line, badge;
    std::optional<double> room;
  } cases[] = {
      {300, 100, 222},          // 300 - 8 - 70
      {100, 74.2, 40.06},       // just above 40 % of the line
      {100, 80, std::nullopt},  // 36 left: under 40 %
      {0, 0, std::nullopt},     // nothing to lay out
  };
  for (const auto& c : cases) {
    const auto room = productTitleRoom(c.line, c.badge);
    // Stops the test on a mismatch, so the expected value below is there whenever room is.
    ASSERT_EQ(room.has_value(), c.room.has_value()) << c.line << " " << c.badge;
    if (room) {
      EXPECT_NEAR(*room, *c.room, 1e-9);
    }
  }
}

TEST(Labels, CaseInsensitiveAndUnknownUnchanged) {
  EXPECT_EQ(platformLabel("ANDROIDTV"), "Android TV");
  EXPECT_EQ(platformLabel("tvos"), "Apple TV");
  EXPECT_EQ(platformLabel("webos"), "webos");
  EXPECT_EQ(installLabel("Setup"), "Installer");
  EXPECT_EQ(installLabel("play"), "Google Play");
  EXPECT_EQ(installLabel("snap"), "snap");
}

TEST(Backgrounds, ImagesAndTextForms) {
  EXPECT_EQ(primaryBackgroundImage(BgType::simple), "assets/images/bg/iphone_bg.jpg");
  EXPECT_EQ(primaryBackgroundImage(BgType::circle), "assets/images/bg/iphone_bg_2.jpg");
  EXPECT_EQ(bgTypeText(BgType::circle), "BgType.circle");
  EXPECT_EQ(appBarInset(0), 68);
  EXPECT_EQ(appBarInset(24, 0), 80);
  // Each background must also be present in the Qt resources under the path returned.
  for (BgType kind : {BgType::simple, BgType::circle}) {
    EXPECT_TRUE(QFile::exists(":/" + primaryBackgroundImage(kind)))
        << bgTypeText(kind).toStdString();
  }
}

TEST(TrialTimeline, DatesDoNotWrapAndTheReminderIsOneDayBefore) {
  // 2026 is not a leap year, so the day before 1 March is 28 February. UTC keeps that day at 86400
  // seconds.
  const QDateTime charge(QDate(2026, 3, 1), QTime(0, 30), Qt::UTC);
  EXPECT_EQ(trialReminderDate(charge), QDateTime(QDate(2026, 2, 28), QTime(0, 30), Qt::UTC));
  EXPECT_EQ(charge.toSecsSinceEpoch() - trialReminderDate(charge).toSecsSinceEpoch(), 86400);
  const QString date = trialTimelineDate(QDateTime(QDate(2026, 3, 15), QTime(12, 0)), "en");
  // The no-break space keeps month and day on one line.
  EXPECT_EQ(date, QString("March") + QChar(0x00A0) + "15");
  EXPECT_FALSE(trialTimelineDate(QDateTime(QDate(2026, 3, 15), QTime(12, 0)), "ru").contains(' '));
}

TEST(EaseOut, EndsFixedAndAheadOfLinear) {
  EXPECT_DOUBLE_EQ(easeOut(0), 0);
  EXPECT_DOUBLE_EQ(easeOut(1), 1);
  EXPECT_GT(easeOut(0.5), 0.5);
  // Input below 0 is held at 0 and does not run backwards.
  EXPECT_DOUBLE_EQ(easeOut(-1), 0);
}

TEST(PrimaryButtons, RecordUiAction) {
  services::ClientDiagnostics::clearForTesting();
  ::tolvan::testing::clearRecordedEvents();
  WidgetsKit::instance().recordUiAction("primary_icon_button");
  const auto& events = ::tolvan::testing::recordedEvents();
  // back() on an empty list is undefined, so the test has to stop here if nothing was recorded.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "ui_action");
  EXPECT_EQ(events.back().fields["action"], "activate");
  EXPECT_EQ(events.back().fields["control"], "primary_icon_button");
}

}  // namespace
}  // namespace tolvan::app
