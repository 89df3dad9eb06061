/*
 * Turns a snapshot of the account into notifications with ids, texts and fire times.
 * buildReminderPlan is the entry: it joins the results of seven builders, drops what is due too
 * soon, moves the rest out of quiet hours, sorts by time and caps the count. Each builder checks
 * that its category is allowed, then lets the frequency setting choose which steps become
 * notifications. The builders share no state, but they divide one id space in blocks of a hundred
 * from 41100 to 41700, and those blocks must stay apart.
 */
#include "app/features/notifications/reminder_plan.h"

#include <QRegularExpression>
#include <algorithm>

namespace tolvan::app {

namespace {

// Local wall time on a calendar date: days are counted on the calendar, so
// a countdown lands on the right day across a clock change.
QDateTime localAt(const QDate& date, int hour) {
  return QDateTime(date, QTime(hour, 0), Qt::LocalTime);
}

QString dateText(const QDateTime& t) {
  return t.date().toString(QStringLiteral("dd.MM.yyyy"));
}

}  // namespace

// The end hour itself is no longer quiet, and a time outside the window comes back unchanged. With
// a window from 22 to 8, 23:30 moves to 08:00 on the next day, while 03:15 moves to 08:00 on the
// same day.
QDateTime outsideQuietHours(const QDateTime& time, const NotificationSettings& settings) {
  const int start = settings.quietStartHour;
  const int end = settings.quietEndHour;
  // Equal hours mean that there is no quiet window at all, not one that lasts the whole day.
  if (start == end) return time;
  const QDateTime local = time.toLocalTime();
  const int h = local.time().hour();
  const bool overnight = start > end;
  // An overnight window wraps past midnight, so an hour is quiet when it lies on either side of
  // the wrap; a daytime window needs both bounds to hold.
  const bool quiet = overnight ? (h >= start || h < end) : (start <= h && h < end);
  if (!quiet) return time;
  // Only the evening part of an overnight window ends on the following date; after midnight the
  // end hour is still ahead on the current one.
  const QDate day = overnight && h >= start ? local.date().addDays(1) : local.date();
  return localAt(day, end);
}

// Covers the three non-guest services that expire soonest. Without auto-renewal a service gets a
// countdown, a notice on the day and one on the day after; with it, a single notice three days
// ahead. Times already past are included here and are filtered out later by buildReminderPlan.
std::vector<PlannedNotification> renewalPlan(const ReminderInput& input) {
  const auto& settings = input.settings;
  if (!settings.allows(ReminderCategory::renewal)) return {};
  // The pointers refer into input.services, which stays alive and unchanged for the whole call, so
  // sorting reorders no service data.
  std::vector<const ReminderService*> services;
  for (const auto& s : input.services) {
    if (s.expiresAt && !s.isGuest) services.push_back(&s);
  }
  std::stable_sort(services.begin(), services.end(),
                   [](const auto* a, const auto* b) { return *a->expiresAt < *b->expiresAt; });
  if (services.size() > 3) services.resize(3);
  std::vector<PlannedNotification> plan;
  // Without a translator the key itself becomes the text, so a plan can be built and compared
  // without any translations.
  const auto t = [&](const QString& key, const QVariantMap& args) {
    return input.translate ? input.translate(key, args) : key;
  };
  for (size_t b = 0; b < services.size(); ++b) {
    const ReminderService& s = *services[b];
    // Each service owns ten ids. The countdown uses at most five of them (0 to 4), and 7 and 8 are
    // the notices for the day itself and the day after. The second service therefore has 41310 to
    // 41314, 41317 and 41318.
    const int base = 41300 + 10 * static_cast<int>(b);
    const QDate expiryDate = s.expiresAt->date();  // in the zone of the parsed value
    const QString date = dateText(*s.expiresAt);
    const QString location = s.location + QStringLiteral(" · VPN #") + s.id;
    // An empty billing mode counts as no subscription, yet it is not "manual" either: such a
    // service gets the shorter countdown but not the auto-renewal hint below.
    const bool subscription = !s.billingMode.isEmpty() && s.billingMode != "manual";
    const QString payload = QStringLiteral("service_renewal:") + s.id;
    if (!s.autoRenew) {
      std::vector<int> offsets;
      switch (settings.frequency) {
        case ReminderFrequency::rare:
          offsets = subscription ? std::vector<int>{7, 1} : std::vector<int>{3};
          break;
        case ReminderFrequency::normal:
          offsets = subscription ? std::vector<int>{14, 7, 3, 1} : std::vector<int>{7, 3, 1};
          break;
        case ReminderFrequency::frequent:
          offsets =
              subscription ? std::vector<int>{30, 14, 7, 3, 1} : std::vector<int>{14, 7, 3, 1};
          break;
      }
      const QString prefix =
          subscription ? QStringLiteral("notif_subend_") : QStringLiteral("notif_renewal_");
      for (size_t i = 0; i < offsets.size(); ++i) {
        const int n = offsets[i];
        const QVariantMap args{
            {"days", QString::number(n)}, {"date", date}, {"location", location}};
        // The last day before expiry has its own wording, so n == 1 selects keys such as
        // notif_renewal_body_tomorrow instead of a text with a day count.
        const QString tomorrow = n == 1 ? QStringLiteral("_tomorrow") : QString();
        QString body = t(prefix + "body" + tomorrow, args);
        QString itemPayload = payload;
        // The suffix makes the payload differ from the plain one, for example
        // service_renewal:42:autorenew, so code that takes the id from a payload must allow for
        // it.
        if (s.billingMode == "manual") {
          body += " " + t(QStringLiteral("notif_renewal_autorenew_hint"), {});
          itemPayload += QStringLiteral(":autorenew");
        }
        // For an expiry on the 20th and n = 7 this fires on the 13th at 10:00 local time, whatever
        // the hour of the expiry.
        plan.push_back({base + static_cast<int>(i), ReminderCategory::renewal,
                        localAt(expiryDate.addDays(-n), 10), t(prefix + "title" + tomorrow, args),
                        body, itemPayload, QStringLiteral("renewal_countdown")});
      }
      // These two notices do not depend on the frequency, so even the rare setting has them.
      const QVariantMap where{{"location", location}};
      plan.push_back({base + 7, ReminderCategory::renewal, localAt(expiryDate, 10),
                      t(QStringLiteral("notif_expires_today_title"), where),
                      t(subscription ? QStringLiteral("notif_subend_today_body")
                                     : QStringLiteral("notif_expires_today_body"),
                        where),
                      payload, QStringLiteral("renewal_countdown")});
      plan.push_back({base + 8, ReminderCategory::renewal, localAt(expiryDate.addDays(1), 10),
                      t(QStringLiteral("notif_expired_title"), where),
                      t(QStringLiteral("notif_expired_body"), where), payload,
                      QStringLiteral("renewal_countdown")});
    } else if (settings.frequency != ReminderFrequency::rare) {
      const QVariantMap args{{"date", date}, {"location", location}};
      plan.push_back({base, ReminderCategory::renewal, localAt(expiryDate.addDays(-3), 10),
                      t(QStringLiteral("notif_autorenew_title"), args),
                      t(QStringLiteral("notif_autorenew_body"), args), payload,
                      QStringLiteral("renewal_countdown")});
    }
  }
  return plan;
}

// Counts calendar days from the last connection, or from registration if there was none, or from
// now if neither is known. The services list must not be empty, whereas onboardingPlan requires it
// to be, so the two never both contribute.
std::vector<PlannedNotification> reengagementPlan(const ReminderInput& input) {
  if (!input.settings.allows(ReminderCategory::reengagement) || input.services.empty()) return {};
  const QDateTime anchor =
      (input.lastConnectedAt ? *input.lastConnectedAt : input.registeredAt.value_or(input.now))
          .toLocalTime();
  // The step number selects the text and is not the position in the list: day 21 has text 3 at
  // every frequency, but day 7 has text 1 at normal and text 2 at frequent. The id comes from the
  // position instead.
  std::vector<std::pair<int, int>> steps;  // days, step number
  switch (input.settings.frequency) {
    case ReminderFrequency::rare:
      steps = {{21, 3}};
      break;
    case ReminderFrequency::normal:
      steps = {{7, 1}, {21, 3}};
      break;
    case ReminderFrequency::frequent:
      steps = {{3, 1}, {7, 2}, {21, 3}};
      break;
  }
  std::vector<PlannedNotification> plan;
  for (size_t i = 0; i < steps.size(); ++i) {
    const QString key = QStringLiteral("notif_reengage_s") + QString::number(steps[i].second);
    const auto t = [&](const QString& k) { return input.translate ? input.translate(k, {}) : k; };
    // The empty channel makes reminderServerOwns return false for these, so they count as local
    // whatever keys the server owns.
    plan.push_back({41400 + static_cast<int>(i), ReminderCategory::reengagement,
                    localAt(anchor.date().addDays(steps[i].first), 12), t(key + "_title"),
                    t(key + "_body"), QStringLiteral("home"), QString()});
  }
  return plan;
}

namespace {

QString translated(const ReminderInput& input, const QString& key, const QVariantMap& args = {}) {
  return input.translate ? input.translate(key, args) : key;
}

struct Step {
  qint64 secs;
  int number;
};

constexpr qint64 kHour = 3600;
constexpr qint64 kDay = 24 * kHour;

// Returns a reference to one of its arguments, so the vectors must outlive the result. The callers
// pass function-level statics; a braced list here would leave the reference dangling.
const std::vector<Step>& byFrequency(ReminderFrequency f, const std::vector<Step>& rare,
                                     const std::vector<Step>& normal,
                                     const std::vector<Step>& frequent) {
  return f == ReminderFrequency::rare ? rare : f == ReminderFrequency::normal ? normal : frequent;
}

// Returns by value, unlike byFrequency, so callers can pass braced lists directly.
std::vector<int> daysByFrequency(ReminderFrequency f, std::vector<int> rare,
                                 std::vector<int> normal, std::vector<int> frequent) {
  return f == ReminderFrequency::rare ? rare : f == ReminderFrequency::normal ? normal : frequent;
}

}  // namespace

// The steps count in elapsed seconds from the start of the checkout, not in calendar days, so a
// checkout begun at 14:20 has its one-day reminder 24 hours later, before any move for quiet
// hours.
std::vector<PlannedNotification> checkoutPlan(const ReminderInput& input) {
  if (!input.settings.allows(ReminderCategory::checkout) || !input.pendingCheckout) return {};
  const PendingCheckout& c = *input.pendingCheckout;
  // A checkout exactly seven days old still passes; one second more ends the plan.
  if (c.startedAt.secsTo(input.now) > 7 * kDay) return {};
  static const std::vector<Step> rare{{kDay, 2}};
  static const std::vector<Step> normal{{kHour, 1}, {kDay, 2}, {3 * kDay, 4}};
  static const std::vector<Step> frequent{{30 * 60, 1}, {3 * kHour, 2}, {kDay, 3}, {3 * kDay, 4}};
  const QString price = tidyPrice(c.price);
  std::vector<PlannedNotification> plan;
  const auto& steps = byFrequency(input.settings.frequency, rare, normal, frequent);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const QString prefix = QStringLiteral("notif_checkout_s") + QString::number(step.number);
    // The trial text replaces only step number 1. The rare list starts with number 2, so it has
    // the ordinary text even for a free trial.
    const bool trial = step.number == 1 && c.freeTrial;
    const QString title =
        translated(input, trial ? QStringLiteral("notif_checkout_trial_title") : prefix + "_title");
    const QString body = trial ? translated(input, QStringLiteral("notif_checkout_trial_body"))
                         : !price.isEmpty()
                             ? translated(input, prefix + "_body_price", {{"price", price}})
                             : translated(input, prefix + "_body");
    // Only the steps at one, three and 24 hours carry a channel by which the server can own them.
    // Those at 30 minutes and three days keep it empty and so remain local.
    const bool serverSends = step.secs == kHour || step.secs == 3 * kHour || step.secs == kDay;
    plan.push_back({41100 + static_cast<int>(i), ReminderCategory::checkout,
                    c.startedAt.addSecs(step.secs), title, body, QStringLiteral("catalog"),
                    serverSends ? QStringLiteral("checkout_nudge") : QString()});
  }
  return plan;
}

// Handles one service only, the first non-guest one in list order with a billing issue, so several
// issues do not multiply the reminders. The steps count from the start of the issue, or from now
// if that is unknown.
std::vector<PlannedNotification> billingIssuePlan(const ReminderInput& input) {
  if (!input.settings.allows(ReminderCategory::renewal)) return {};
  const auto it =
      std::find_if(input.services.begin(), input.services.end(),
                   [](const ReminderService& s) { return s.billingIssue && !s.isGuest; });
  if (it == input.services.end()) return {};
  const QDateTime base = it->billingIssueSince.value_or(input.now);
  static const std::vector<Step> rare{{2 * kHour, 1}};
  static const std::vector<Step> normal{{2 * kHour, 1}, {kDay, 2}, {3 * kDay, 3}};
  static const std::vector<Step> frequent{{kHour, 1}, {kDay, 2}, {2 * kDay, 3}, {3 * kDay, 4}};
  std::vector<PlannedNotification> plan;
  const auto& steps = byFrequency(input.settings.frequency, rare, normal, frequent);
  for (size_t i = 0; i < steps.size(); ++i)
    plan.push_back({41500 + static_cast<int>(i), ReminderCategory::renewal,
                    base.addSecs(steps[i].secs), translated(input, "notif_billing_issue_title"),
                    translated(input, "notif_billing_issue_body", {{"location", it->location}}),
                    QStringLiteral("catalog"), QStringLiteral("billing_issue:") + it->id});
  return plan;
}

// Takes the first three services in the order given, without sorting. Within a block of ten ids, 0
// is the notice of a new suspension, 1 to 3 the countdown and 8 the day of deletion.
std::vector<PlannedNotification> suspendedPlan(const ReminderInput& input) {
  if (!input.settings.allows(ReminderCategory::renewal)) return {};
  std::vector<PlannedNotification> plan;
  for (size_t s = 0; s < input.suspended.size() && s < 3; ++s) {
    const SuspendedReminderService& service = input.suspended[s];
    const int base = 41700 + 10 * static_cast<int>(s);
    const QString payload = QStringLiteral("service_renewal:") + service.id;
    const QString price = tidyPrice(service.priceText);
    if (service.isNew) {
      const QString body =
          price.isEmpty()
              ? translated(input, "notif_suspended_body", {{"location", service.locationName}})
              : translated(input, "notif_suspended_body_price",
                           {{"location", service.locationName}, {"price", price}});
      // The 120 seconds keep the notice beyond the 60-second horizon of buildReminderPlan, which
      // would otherwise drop it. The scheduler recognises it by the suspended_event channel and
      // shows it at once.
      plan.push_back({base, ReminderCategory::renewal, input.now.addSecs(120),
                      translated(input, "notif_suspended_title"), body, payload,
                      QStringLiteral("suspended_event")});
    }
    // Without a deadline there is nothing to count down to, but the notice of a new suspension
    // above still stands.
    if (!service.restoreDeadline) continue;
    const QDate last = service.restoreDeadline->date();
    const QString date = dateText(*service.restoreDeadline);
    const auto days = daysByFrequency(input.settings.frequency, {1}, {3, 1}, {5, 3, 1});
    for (size_t k = 0; k < days.size(); ++k) {
      const int n = days[k];
      const QString title = n == 1 ? translated(input, "notif_suspended_delete_title_tomorrow")
                                   : translated(input, "notif_suspended_delete_title",
                                                {{"days", QString::number(n)}});
      // Only the three-day step has a channel, so the others can never belong to the server. The
      // rare setting has no such step.
      plan.push_back({base + static_cast<int>(k) + 1, ReminderCategory::renewal,
                      localAt(last.addDays(-n), 10), title,
                      translated(input, "notif_suspended_delete_body",
                                 {{"location", service.locationName}, {"date", date}}),
                      payload, n == 3 ? QStringLiteral("deletion:") + service.id : QString()});
    }
    plan.push_back({base + 8, ReminderCategory::renewal, localAt(last, 10),
                    translated(input, "notif_suspended_delete_today_title"),
                    translated(input, "notif_suspended_delete_today_body",
                               {{"location", service.locationName}}),
                    payload, QString()});
  }
  return plan;
}

// Plans for the first two non-guest services with a trial end. The counter s grows only for
// services that were used, so skipped ones take up neither a place nor an id block.
std::vector<PlannedNotification> trialEndingPlan(const ReminderInput& input) {
  if (!input.settings.allows(ReminderCategory::renewal)) return {};
  std::vector<PlannedNotification> plan;
  int s = 0;
  for (const ReminderService& service : input.services) {
    if (s == 2) break;
    if (!service.trialUntil || service.isGuest) continue;
    const QDate last = service.trialUntil->date();
    const auto days = daysByFrequency(input.settings.frequency, {1}, {2, 1}, {3, 2, 1});
    for (size_t k = 0; k < days.size(); ++k) {
      const int n = days[k];
      const QString title =
          n == 1 ? translated(input, "notif_trial_end_title_tomorrow")
                 : translated(input, "notif_trial_end_title", {{"days", QString::number(n)}});
      plan.push_back(
          {41600 + 10 * s + static_cast<int>(k), ReminderCategory::renewal,
           localAt(last.addDays(-n), 11), title,
           translated(input, "notif_trial_end_body", {{"date", dateText(*service.trialUntil)}}),
           QStringLiteral("catalog"), QStringLiteral("trial_ending:") + service.id});
    }
    ++s;
  }
  return plan;
}

// Only for an account with no service now or before and no open checkout; a pending checkout has
// its own reminders in checkoutPlan.
std::vector<PlannedNotification> onboardingPlan(const ReminderInput& input) {
  if (!input.settings.allows(ReminderCategory::onboarding) || !input.services.empty() ||
      input.everHadService || input.pendingCheckout)
    return {};
  const QDateTime base = input.registeredAt.value_or(input.now);
  const QString variant =
      input.storeTrialAvailable ? QStringLiteral("trial") : QStringLiteral("plain");
  static const std::vector<Step> rare{{3 * kDay, 1}, {14 * kDay, 5}};
  static const std::vector<Step> normal{{kDay, 1}, {3 * kDay, 2}, {7 * kDay, 3}, {14 * kDay, 5}};
  static const std::vector<Step> frequent{
      {4 * kHour, 1}, {kDay, 2}, {3 * kDay, 3}, {7 * kDay, 4}, {14 * kDay, 5}};
  std::vector<PlannedNotification> plan;
  const auto& steps = byFrequency(input.settings.frequency, rare, normal, frequent);
  for (size_t i = 0; i < steps.size(); ++i) {
    const QString key =
        QStringLiteral("notif_onboarding_") + variant + "_s" + QString::number(steps[i].number);
    plan.push_back({41200 + static_cast<int>(i), ReminderCategory::onboarding,
                    base.addSecs(steps[i].secs), translated(input, key + "_title"),
                    translated(input, key + "_body"), QStringLiteral("catalog"),
                    QStringLiteral("onboarding_trial")});
  }
  return plan;
}

// An exact match on the channel decides first, then the category name as a wider key. The three
// prefixes are exempt from the wider key: billing_issue:7 has the renewal category, but owning
// that category does not cover it, only the full key does. A renewal_countdown item is covered by
// either.
bool reminderServerOwns(const PlannedNotification& planned, const std::set<QString>& ownedKeys) {
  if (planned.channel.isEmpty()) return false;
  if (ownedKeys.contains(planned.channel)) return true;
  for (const char* explicitOnly : {"trial_ending:", "billing_issue:", "deletion:"}) {
    if (planned.channel.startsWith(QLatin1String(explicitOnly))) return false;
  }
  return ownedKeys.contains(reminderCategoryName(planned.category));
}

std::vector<PlannedNotification> buildReminderPlan(const ReminderInput& input) {
  if (!input.settings.enabled) return {};
  std::vector<PlannedNotification> all;
  // The order of this list matters: the sort below is stable, so among equal fire times the
  // earlier builder comes first and is more likely to survive the cap.
  for (auto part :
       {checkoutPlan(input), billingIssuePlan(input), suspendedPlan(input), trialEndingPlan(input),
        onboardingPlan(input), renewalPlan(input), reengagementPlan(input)})
    all.insert(all.end(), part.begin(), part.end());
  const QDateTime horizon = input.now.addSecs(kPlanHorizonSecs);
  std::vector<PlannedNotification> kept;
  for (auto item : all) {
    // This check must come before the quiet-hours move. At 02:00 with quiet hours from 22 to 8, a
    // reminder that was due at 23:00 would otherwise move to 08:00 and look like a future one.
    if (item.firesAt < horizon) continue;
    if (input.settings.quietHours) item.firesAt = outsideQuietHours(item.firesAt, input.settings);
    if (item.firesAt < horizon) continue;
    kept.push_back(std::move(item));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.firesAt < b.firesAt; });
  // Runs after the sort, so the latest reminders are the ones cut.
  if (kept.size() > kMaxPlannedReminders) kept.resize(kMaxPlannedReminders);
  return kept;
}

// Touches only numbers with four or more decimals; 1.234 stays as it is, since three digits may be
// a thousands group. The text around the matches, such as the currency, is copied through.
QString tidyPrice(const QString& text) {
  static const QRegularExpression longDecimal(QStringLiteral("(\\d+)([.,])(\\d{4,})"));
  QString out;
  qsizetype last = 0;
  auto it = longDecimal.globalMatch(text);
  while (it.hasNext()) {
    const auto m = it.next();
    out += text.mid(last, m.capturedStart() - last);
    bool ok = false;
    const double value = (m.captured(1) + "." + m.captured(3)).toDouble(&ok);
    if (ok) {
      QString fixed = QString::number(value, 'f', 2);
      fixed.replace('.', m.captured(2));
      out += fixed;
    } else {
      out += m.captured(0);
    }
    last = m.capturedEnd();
  }
  // Adds the tail after the last match; with no match, last is still 0 and the whole text is
  // returned.
  return out + text.mid(last);
}

// Of the payloads built in the planners above, only "catalog" passes; "home" and the
// service_renewal ones do not.
bool reminderPayloadIsActionable(const QString& payload) {
  return payload == "catalog" || payload == "checkout" || payload.startsWith("checkout:");
}

}  // namespace tolvan::app
