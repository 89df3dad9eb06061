/*
 * Checks how service dates are read, shown and recognised as endless, all in a fixed zone so that
 * local and UTC clocks differ by a known five hours. Parsing is held both to set values and to the
 * data model's own reader. The formatting and label tests build on parsed dates, so a parsing
 * change can fail them too.
 */
#include "app/utils/service_dates.h"

#include <gtest/gtest.h>

#include "app/localization/translations.h"
#include "app/utils/date_time.h"
#include "platform/async/wait.h"
#include "tests/support/scoped_time_zone.h"

namespace tolvan::app {
namespace {

// Each case runs in EST5 (UTC-5, no daylight saving).
class ServiceDates : public ::testing::Test {
  test::ScopedTimeZone zone_{"EST5"};
};

// Text without an offset is local time and keeps its 10:00; with Z the same clock becomes 05:00. A
// JSON number is refused even when its digits look like a date.
TEST_F(ServiceDates, Parses) {
  const auto spaced = parseServiceDate(QString("2025-03-05 10:00:00"));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->toString("yyyy-MM-dd HH:mm"), "2025-03-05 10:00");
  const auto utc = parseServiceDate(nlohmann::json("2025-03-05T10:00:00Z"));
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->toString("yyyy-MM-dd HH:mm"), "2025-03-05 05:00");
  EXPECT_EQ(parseServiceDate(QString("")), std::nullopt);
  EXPECT_EQ(parseServiceDate(QString("n/a")), std::nullopt);
  EXPECT_EQ(parseServiceDate(nlohmann::json()), std::nullopt);
  EXPECT_EQ(parseServiceDate(nlohmann::json(20250305)), std::nullopt);
}

TEST_F(ServiceDates, ReadLikeEveryOtherBackendTime) {
  // One ISO 8601 reader for the service dates and the data model's times.
  for (const char* text :
       {"2025-03-05T10:00:00Z", "2025-03-05 10:00:00", "2025-03-05", "20250305T100000Z",
        "2025-03-05T10:00:00 +02:00", "+002025-03-05T10:00:00Z", "2025-02-30T10:00:00Z",
        "2025-03-05T10:00:00.1234567Z", "2025-03-05T10:00:00,5+0130", "n/a", "2025-13-01"}) {
    // Both readers must also refuse the same texts, so this list fixes agreement, not which
    // entries are valid.
    const auto service = parseServiceDate(QString(text));
    const auto model = models::DateTime::parse(text);
    ASSERT_EQ(service.has_value(), model.has_value()) << text;
    if (model) {
      // The model's time can be finer than a millisecond, as with .1234567, so it is floored
      // before comparing.
      EXPECT_EQ(service->toMSecsSinceEpoch(),
                std::chrono::floor<std::chrono::milliseconds>(model->sinceEpoch()).count())
          << text;
      EXPECT_EQ(service->timeSpec(), Qt::LocalTime) << text;
    }
  }
}

TEST_F(ServiceDates, Formats) {
  const QDateTime date = *parseServiceDate(QString("2025-03-05T09:07:00"));
  EXPECT_EQ(formatServiceDate(date, "en"), "Mar 5, 2025");
  EXPECT_EQ(formatServiceDateTime(date, "de"), "5. März 2025, 09:07");
  // Only the start and end are fixed, which leaves the rest of the month's spelling open.
  const QString russian = formatServiceDate(date, "ru");
  EXPECT_TRUE(russian.startsWith("5 мар")) << russian.toStdString();
  EXPECT_TRUE(russian.endsWith("2025")) << russian.toStdString();
}

TEST_F(ServiceDates, PaidUntilAndForever) {
  EXPECT_EQ(paidUntilLabel("n/a soon", "en"), "n/a");
  EXPECT_EQ(paidUntilLabel("2025-03-05", "en"), "Mar 5, 2025");
  async::waitFor(Translations::instance().initialize(QString("en")));
  EXPECT_EQ(paidUntilLabel("2100-01-01 00:00:00", "en"), "Forever");
  // 23:30 in this zone is 04:30 UTC on 1 January 2100, while 12:00 is 17:00 UTC, still in 2099;
  // the local year alone would not tell them apart.
  EXPECT_TRUE(isForeverDate(parseServiceDate(QString("2099-12-31T23:30:00"))));
  EXPECT_FALSE(isForeverDate(parseServiceDate(QString("2099-12-31T12:00:00"))));
  EXPECT_FALSE(isForeverDate(std::nullopt));
}

}  // namespace
}  // namespace tolvan::app
