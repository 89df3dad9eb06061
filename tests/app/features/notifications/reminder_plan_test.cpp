// The reminder plan on an injected clock in Europe/Berlin (the test runs
// with TZ set), across both clock changes of 2026.

#include <gtest/gtest.h>

#include "app/features/notifications/reminder_plan.h"

namespace tolvan::app {
namespace {

// Builds reminder plans from a ReminderInput holding a fixed local time and checks ids, instants,
// channels, payloads and text keys. Small helpers make the times, the input and the services. The
// tests then call either the full builder, which applies the horizon, the sorting and the cap, or
// the planner of one category when its complete list is wanted. Most tests keep changing one input
// step by step, so a later assertion depends on the mutations above it.
QDateTime at(int y, int m, int d, int h, int min = 0) {
  return QDateTime(QDate(y, m, d), QTime(h, min), Qt::LocalTime);
}

// The translator echoes its key and drops the arguments, so expected titles and bodies are key
// names and no string table is needed.
ReminderInput inputAt(QDateTime now) {
  ReminderInput input;
  input.now = std::move(now);
  input.translate = [](const QString& key, const QVariantMap&) { return key; };
  return input;
}

ReminderService service(QString id, std::optional<QDateTime> expiresAt, bool autoRenew = false,
                        QString billingMode = {}) {
  ReminderService s;
  s.id = std::move(id);
  s.location = "L";
  s.expiresAt = std::move(expiresAt);
  s.autoRenew = autoRenew;
  s.billingMode = std::move(billingMode);
  return s;
}

// The pointer leads into the given vector. With a temporary plan it may only be tested for null
// within the same expression, since the plan is gone afterwards.
const PlannedNotification* find(const std::vector<PlannedNotification>& plan, int id) {
  for (const auto& item : plan) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

// The start hour belongs to the quiet window and the end hour does not: 22:00 moves, 9:00 stays.
// With 22–9, a late evening time goes to the next day and an early morning time to 9:00 of its own
// day.
TEST(ReminderPlan, QuietHoursMoveToTheirEndOnTheRightCalendarDay) {
  NotificationSettings s;  // 22–9
  struct Case {
    QDateTime in, out;
  };
  for (const Case& c : {
           Case{at(2026, 5, 4, 23, 30), at(2026, 5, 5, 9)},
           Case{at(2026, 5, 4, 22, 0), at(2026, 5, 5, 9)},
           Case{at(2026, 5, 4, 5, 10), at(2026, 5, 4, 9)},
           Case{at(2026, 5, 4, 8, 59), at(2026, 5, 4, 9)},
           Case{at(2026, 5, 4, 21, 59), at(2026, 5, 4, 21, 59)},
           Case{at(2026, 5, 4, 9, 0), at(2026, 5, 4, 9, 0)},
           // The nights the clocks go forward and back.
           Case{at(2026, 3, 28, 23, 30), at(2026, 3, 29, 9)},
           Case{at(2026, 10, 24, 23, 30), at(2026, 10, 25, 9)},
           // The 25-hour day itself: its next morning, never its own.
           Case{at(2026, 10, 25, 23, 30), at(2026, 10, 26, 9)},
           Case{at(2026, 3, 29, 23, 30), at(2026, 3, 30, 9)},
       })
    EXPECT_EQ(outsideQuietHours(c.in, s), c.out) << c.in.toString().toStdString();
  // A window that does not cross midnight ends on the same day: 14:30 moves to 15:00, and 15:00
  // itself is already outside.
  s.quietStartHour = 13;
  s.quietEndHour = 15;
  EXPECT_EQ(outsideQuietHours(at(2026, 5, 4, 14, 30), s), at(2026, 5, 4, 15));
  EXPECT_EQ(outsideQuietHours(at(2026, 5, 4, 15), s), at(2026, 5, 4, 15));
  // Equal start and end hours mean an empty window, not a whole quiet day, so 13:30 stays where it
  // is.
  s.quietEndHour = 13;
  EXPECT_EQ(outsideQuietHours(at(2026, 5, 4, 13, 30), s), at(2026, 5, 4, 13, 30));
}

// The service ends on 2 April, and the steps fall at 10:00 local time seven, three and one days
// before, on the day, and one day after. The step of 26 March lies before the change of 29 March
// and still keeps its 10:00.
TEST(ReminderPlan, ManualBillingCountsDownOnCalendarDaysAcrossTheClockChange) {
  ReminderInput input = inputAt(at(2026, 3, 20, 12));
  input.services.push_back(service("9", at(2026, 4, 2, 18), false, "manual"));
  const auto plan = buildReminderPlan(input);
  struct Case {
    int id;
    QDateTime when;
    bool hint;
  };
  for (const Case& c :
       {Case{41300, at(2026, 3, 26, 10), true}, Case{41301, at(2026, 3, 30, 10), true},
        Case{41302, at(2026, 4, 1, 10), true}, Case{41307, at(2026, 4, 2, 10), false},
        Case{41308, at(2026, 4, 3, 10), false}}) {
    const auto* item = find(plan, c.id);
    ASSERT_TRUE(item) << c.id;
    EXPECT_EQ(item->firesAt, c.when) << c.id;
    // The hint in the body and the autorenew suffix in the payload go together: the three steps
    // before the end have both, the last two have neither.
    EXPECT_EQ(item->body.endsWith(" notif_renewal_autorenew_hint"), c.hint) << c.id;
    EXPECT_EQ(item->payload, c.hint ? "service_renewal:9:autorenew" : "service_renewal:9") << c.id;
    EXPECT_EQ(item->channel, "renewal_countdown");
  }
  EXPECT_EQ(find(plan, 41302)->title, "notif_renewal_title_tomorrow");
  EXPECT_EQ(renewalPlan(input).size(), 5u);
  // Renewing on its own under "rare": nothing; a guest service or one
  // without an end: nothing either.
  input.settings.frequency = ReminderFrequency::rare;
  input.services[0].autoRenew = true;
  ReminderService guest = service("10", at(2026, 4, 5, 18));
  guest.isGuest = true;
  input.services.push_back(guest);
  input.services.push_back(service("11", std::nullopt));
  EXPECT_TRUE(renewalPlan(input).empty());
}

TEST(ReminderPlan, TheBuilderKeepsTheHorizonSortsAndCapsAndHonoursTheMasterSwitch) {
  const QDateTime now = at(2026, 5, 4, 12);
  ReminderInput input = inputAt(now);
  // With quiet hours on, the builder could shift a time, and the exact instants expected below
  // would no longer be the bare steps.
  input.settings.quietHours = false;
  input.settings.frequency = ReminderFrequency::frequent;
  // The checkout began 1740 seconds ago, so a step 30 minutes after its start fires 60 seconds
  // from now.
  input.pendingCheckout = PendingCheckout{now.addSecs(-30 * 60 + 60), "12.34567 EUR", false};
  // The first checkout step falls exactly on the horizon and stays.
  auto plan = buildReminderPlan(input);
  ASSERT_FALSE(plan.empty());
  EXPECT_EQ(plan[0].id, 41100);
  EXPECT_EQ(plan[0].firesAt, now.addSecs(60));
  // One millisecond earlier puts the step 59.999 seconds ahead, just inside the minimum lead time,
  // and it is dropped.
  input.pendingCheckout->startedAt = input.pendingCheckout->startedAt.addMSecs(-1);
  EXPECT_FALSE(find(buildReminderPlan(input), 41100));

  // Forty candidates: the 32 earliest, in order.
  for (int i = 0; i < 3; ++i) {
    // A single service can feed several categories: here an end date, a billing issue and a trial
    // end, which together push the candidates past the cap.
    ReminderService s = service(QString::number(i), now.addDays(40 + i), false, "monthly");
    s.billingIssue = true;
    s.billingIssueSince = now;
    s.trialUntil = now.addDays(5 + i);
    input.services.push_back(s);
  }
  // The last field is true for a suspension not yet announced. Ids advance by ten per service, so
  // the second one uses 41710 and up.
  input.suspended = {{"s1", "Paris", now.addDays(10), "5 EUR", true},
                     {"s2", "Kyiv", now.addDays(12), "", false}};
  plan = buildReminderPlan(input);
  EXPECT_EQ(plan.size(), kMaxPlannedReminders);
  EXPECT_TRUE(std::is_sorted(plan.begin(), plan.end(),
                             [](const auto& a, const auto& b) { return a.firesAt < b.firesAt; }));
  // A new suspension is announced at once; one announced before is not.
  ASSERT_TRUE(find(plan, 41700));
  EXPECT_EQ(find(plan, 41700)->channel, "suspended_event");
  // Two minutes ahead keeps the announcement clear of the one-minute horizon.
  EXPECT_EQ(find(plan, 41700)->firesAt, now.addSecs(120));
  EXPECT_FALSE(find(plan, 41710));
  // Asks the category's planner, so the result does not depend on which candidates survive the
  // builder's cap.
  EXPECT_TRUE(find(suspendedPlan(input), 41718)) << "its deletion day is still planned";

  input.settings.enabled = false;
  EXPECT_TRUE(buildReminderPlan(input).empty());
}

TEST(ReminderPlan, CategoryPlansFollowTheirStepTables) {
  const QDateTime now = at(2026, 5, 4, 12);
  ReminderInput input = inputAt(now);
  // Checkout: normal gives ids 41100–41102 with the texts of steps 1, 2, 4;
  // nothing once the checkout is older than seven days.
  input.pendingCheckout = PendingCheckout{now, "", true};
  auto plan = checkoutPlan(input);
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].title, "notif_checkout_trial_title");
  EXPECT_EQ(plan[1].title, "notif_checkout_s2_title");
  EXPECT_EQ(plan[2].title, "notif_checkout_s4_title");
  EXPECT_EQ(plan[2].id, 41102);
  EXPECT_EQ(plan[1].channel, "checkout_nudge");
  EXPECT_EQ(plan[2].channel, "");
  // The age limit is inclusive: exactly 604800 seconds still gives three steps, one second more
  // gives none.
  input.pendingCheckout->startedAt = now.addSecs(-7 * 24 * 3600);
  EXPECT_EQ(checkoutPlan(input).size(), 3u);
  input.pendingCheckout->startedAt = now.addSecs(-7 * 24 * 3600 - 1);
  EXPECT_TRUE(checkoutPlan(input).empty());
  // The checkout is now too old to plan anything itself, yet its mere presence still keeps
  // onboarding away.
  EXPECT_TRUE(onboardingPlan(input).empty()) << "a pending checkout stops onboarding";

  // Deletion countdown at normal for a restore date of 20.05.2026.
  input.suspended = {{"7", "Paris", at(2026, 5, 20, 23), "", false}};
  plan = suspendedPlan(input);
  ASSERT_EQ(plan.size(), 3u);
  // Three days before 20 May, then one day before, both at 10:00 although the restore time is
  // 23:00. The last step is the deletion day.
  EXPECT_EQ(plan[0].firesAt, at(2026, 5, 17, 10));
  EXPECT_EQ(plan[0].channel, "deletion:7");
  EXPECT_EQ(plan[1].firesAt, at(2026, 5, 19, 10));
  EXPECT_EQ(plan[2].id, 41708);

  // Trial endings: two services at most; billing issues: the first only.
  for (int i = 0; i < 3; ++i) {
    ReminderService s = service(QString::number(i), std::nullopt);
    s.billingIssue = true;
    s.trialUntil = now.addDays(9);
    input.services.push_back(s);
  }
  const auto trials = trialEndingPlan(input);
  EXPECT_EQ(trials.size(), 4u);
  // With ten ids per service the third would start at 41620, so the four entries belong to the
  // first two services.
  EXPECT_FALSE(
      std::any_of(trials.begin(), trials.end(), [](const auto& p) { return p.id >= 41620; }));
  plan = billingIssuePlan(input);
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].channel, "billing_issue:0");
  EXPECT_EQ(plan[0].firesAt, now.addSecs(2 * 3600));

  // Re-engagement anchored ten days ago keeps only the 21-day step.
  input.lastConnectedAt = now.addDays(-10);
  plan = buildReminderPlan(input);
  EXPECT_FALSE(find(plan, 41400));
  ASSERT_TRUE(find(plan, 41401));
  EXPECT_EQ(find(plan, 41401)->firesAt, at(2026, 5, 15, 12));
}

TEST(ReminderPlan, PricesServerOwnershipAndActionablePayloads) {
  // Long fractions are rounded to two places with their own separator kept. Three places are left
  // alone, so 9.999 does not turn into 10.00.
  for (const auto& [in, out] :
       std::vector<std::pair<QString, QString>>{{"12.34567 RUB", "12.35 RUB"},
                                                {"3,50000", "3,50"},
                                                {"9.999", "9.999"},
                                                {"1.2345 and 2,00001", "1.23 and 2,00"}})
    EXPECT_EQ(tidyPrice(in), out) << in.toStdString();
  // Id and category stay fixed while the channel changes, so the channel decides: the renewal
  // entry covers suspended_event, a deletion channel must be listed by its full name, and an empty
  // channel is not covered.
  PlannedNotification p{41700, ReminderCategory::renewal, {}, "", "", "", "suspended_event"};
  EXPECT_TRUE(reminderServerOwns(p, {"renewal"}));
  p.channel = "deletion:7";
  EXPECT_FALSE(reminderServerOwns(p, {"renewal"}));
  EXPECT_TRUE(reminderServerOwns(p, {"deletion:7"}));
  p.channel = "";
  EXPECT_FALSE(reminderServerOwns(p, {"renewal"}));
  // A payload matches as a whole word or up to a colon: checkout:x counts, checkouts does not.
  for (const char* yes : {"catalog", "checkout", "checkout:x"})
    EXPECT_TRUE(reminderPayloadIsActionable(yes));
  for (const char* no : {"home", "checkouts", "service_renewal:1"})
    EXPECT_FALSE(reminderPayloadIsActionable(no));
}

}  // namespace
}  // namespace tolvan::app
