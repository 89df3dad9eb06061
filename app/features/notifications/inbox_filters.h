#pragma once

// The inbox's five filters: which server category each one takes, their
// labels, and the icon of an inbox row that is no announcement.

#include <QString>
#include <optional>

namespace tolvan::app {

enum class ReminderCategory;

enum class InboxFilter { all, news, services, payment, tips };
constexpr InboxFilter kInboxFilters[] = {InboxFilter::all, InboxFilter::news, InboxFilter::services,
                                         InboxFilter::payment, InboxFilter::tips};

struct InboxFilterCopy {
  // The category text compared exactly; an unknown one is only under `all`.
  static bool matchesServerCategory(InboxFilter filter, const QString& category);
  static bool matchesReminder(InboxFilter filter, ReminderCategory category);
  // The translation key: "inbox_filter_all" …
  static QString labelKey(InboxFilter filter);
  static QString label(InboxFilter filter);
  // "all", "news" …, as the page's controls name the filters.
  static QString name(InboxFilter filter);
  static std::optional<InboxFilter> fromName(const QString& name);
  // The chip's icon name.
  static QString icon(InboxFilter filter);
};

// The given icon, else one by reminder category, else by server category,
// else an outlined bell.
QString inboxEntryIcon(const std::optional<QString>& icon,
                       const std::optional<ReminderCategory>& reminderCategory,
                       const std::optional<QString>& serverCategory);

// The icon of an announcement kind; a megaphone for any other kind.
QString announcementKindIcon(const QString& kind);

}  // namespace tolvan::app
