/*
 * Fixed lookups without state that tie inbox categories to filters, and filters to names, labels
 * and icons. The two match functions decide whether a row belongs under a filter, one from the
 * server's category text and one from the reminder enum. The text side rests on name: labelKey
 * extends it, label translates that key, and fromName searches for it. The two free functions
 * choose icons for inbox rows and announcement kinds.
 */
#include "app/features/notifications/inbox_filters.h"

#include "app/features/notifications/reminders.h"
#include "app/services/translate.h"

namespace tolvan::app {

bool InboxFilterCopy::matchesServerCategory(InboxFilter filter, const QString& category) {
  switch (filter) {
    case InboxFilter::all:
      return true;
    case InboxFilter::news:
      return category == QLatin1String("announcement");
    case InboxFilter::services:
      return category == QLatin1String("renewal");
    case InboxFilter::payment:
      return category == QLatin1String("checkout");
    case InboxFilter::tips:
      return category == QLatin1String("onboarding") || category == QLatin1String("reengagement");
  }
  return false;
}

// Pairs categories with filters as matchesServerCategory does, so a renewal lands under services
// whichever side it came from; a change to one belongs in both. Reminders have no counterpart of
// the server's announcement category, so news takes none of them.
bool InboxFilterCopy::matchesReminder(InboxFilter filter, ReminderCategory category) {
  switch (filter) {
    case InboxFilter::all:
      return true;
    case InboxFilter::news:
      return false;
    case InboxFilter::services:
      return category == ReminderCategory::renewal;
    case InboxFilter::payment:
      return category == ReminderCategory::checkout;
    case InboxFilter::tips:
      return category == ReminderCategory::onboarding || category == ReminderCategory::reengagement;
  }
  return false;
}

QString InboxFilterCopy::name(InboxFilter filter) {
  switch (filter) {
    case InboxFilter::all:
      return QStringLiteral("all");
    case InboxFilter::news:
      return QStringLiteral("news");
    case InboxFilter::services:
      return QStringLiteral("services");
    case InboxFilter::payment:
      return QStringLiteral("payment");
    case InboxFilter::tips:
      return QStringLiteral("tips");
  }
  return QStringLiteral("all");
}

// Inverse of name, found by trying the entries of kInboxFilters, so a filter left out of that
// array could not be found here. The comparison is exact: "tips" gives the filter, "Tips" or an
// empty text gives nullopt.
std::optional<InboxFilter> InboxFilterCopy::fromName(const QString& name) {
  for (const InboxFilter f : kInboxFilters)
    if (InboxFilterCopy::name(f) == name) return f;
  return std::nullopt;
}

// The payment filter gives "inbox_filter_payment", so changing a text in name also changes the
// translation key looked up.
QString InboxFilterCopy::labelKey(InboxFilter filter) {
  return QStringLiteral("inbox_filter_") + name(filter);
}

QString InboxFilterCopy::label(InboxFilter filter) {
  return services::tr(labelKey(filter));
}

QString InboxFilterCopy::icon(InboxFilter filter) {
  switch (filter) {
    case InboxFilter::all:
      return QStringLiteral("inbox");
    case InboxFilter::news:
      return QStringLiteral("campaign");
    case InboxFilter::services:
      return QStringLiteral("vpn_lock");
    case InboxFilter::payment:
      return QStringLiteral("credit_card");
    case InboxFilter::tips:
      return QStringLiteral("lightbulb");
  }
  return QStringLiteral("inbox");
}

QString inboxEntryIcon(const std::optional<QString>& icon,
                       const std::optional<ReminderCategory>& reminderCategory,
                       const std::optional<QString>& serverCategory) {
  // An empty icon counts as none and falls through to the categories.
  if (icon && !icon->isEmpty()) return *icon;
  if (reminderCategory) {
    switch (*reminderCategory) {
      case ReminderCategory::onboarding:
        return QStringLiteral("flag");
      case ReminderCategory::checkout:
        return QStringLiteral("credit_card");
      case ReminderCategory::renewal:
        return QStringLiteral("vpn_lock");
      case ReminderCategory::reengagement:
        return QStringLiteral("lightbulb");
    }
  }
  // The reminder category wins when both are set. With an empty icon, no reminder category and
  // "renewal" here, the row gets "vpn_lock"; an unlisted text falls to the bell.
  if (serverCategory) {
    if (*serverCategory == QLatin1String("checkout")) return QStringLiteral("credit_card");
    if (*serverCategory == QLatin1String("renewal")) return QStringLiteral("vpn_lock");
    if (*serverCategory == QLatin1String("onboarding")) return QStringLiteral("flag");
    if (*serverCategory == QLatin1String("reengagement")) return QStringLiteral("lightbulb");
    if (*serverCategory == QLatin1String("announcement")) return QStringLiteral("campaign");
  }
  return QStringLiteral("notifications_none");
}

QString announcementKindIcon(const QString& kind) {
  if (kind == QLatin1String("release")) return QStringLiteral("rocket");
  if (kind == QLatin1String("maintenance")) return QStringLiteral("build");
  if (kind == QLatin1String("promo")) return QStringLiteral("sell");
  if (kind == QLatin1String("reminder")) return QStringLiteral("alarm");
  return QStringLiteral("campaign");
}

}  // namespace tolvan::app
