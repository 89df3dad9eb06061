// The items of the feeds that the inbox shows: announcements and the
// server's notifications of the account.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/json_read.h"
#include "app/utils/date_time.h"

namespace tolvan::models {

struct Announcement {
  std::int64_t id = 0;
  std::string slug;
  std::string kind = "news";
  std::string importance = "normal";
  bool popup = false;
  std::string title;  // trimmed, never empty
  std::string body;
  DateTime publishedAt;  // local
  std::string ctaLabel;
  std::string ctaUrl;
  std::optional<DateTime> readAt;  // local
  bool dismissed = false;

  // None unless the value is an object with an integer id and a title.
  static std::optional<Announcement> fromJson(const Json& value);
  // The announcement cache's form of it, read back by fromJson.
  Json toJson() const;
  // Only the given values change; an absent readAt keeps the old one.
  Announcement copyWith(std::optional<bool> dismissed = std::nullopt,
                        std::optional<DateTime> readAt = std::nullopt) const;
  bool hasAction() const;
  bool operator==(const Announcement&) const = default;
};

// A message the backend keeps for the account; unread while it has no readAt.
struct ServerNotification {
  std::int64_t id = 0;
  std::optional<std::string> serviceId;
  std::string key;
  std::string title;  // trimmed, never empty
  std::string body;
  std::string payload;
  std::string category;
  DateTime createdAt;              // local
  std::optional<DateTime> readAt;  // local

  // None unless the value is an object with an integer id, a title and a creation time.
  static std::optional<ServerNotification> fromJson(const Json& value);
  bool unread() const { return !readAt; }
  // The feed's cache form, read back by fromJson; "read_at" only when set.
  Json toJson() const;
  ServerNotification copyWith(std::optional<DateTime> readAt) const;
  bool operator==(const ServerNotification&) const = default;
};

// One fetch of the server notification feed.
// The announcement feed as the backend gives it.
struct AnnouncementsFeed {
  std::vector<Announcement> items;
  int unread = 0;
};

struct ServerNotificationsFeed {
  std::vector<ServerNotification> items;
  int unread = 0;
};

// One page of the account's hidden inbox items.
struct HiddenInboxPage {
  std::vector<Announcement> announcements;
  std::vector<ServerNotification> notifications;
  bool hasMore = false;
};

// What the server said to the confirmation of an assistant's proposal.
struct AgentProposalResult {
  std::string message;
  bool ok = false;
  std::optional<std::string> redirectUrl;
  std::string title = "TolvanVPN";
};

// Proof that the inbox's read-all request was answered with a valid receipt.
struct InboxReadAllReceipt {
  static std::optional<InboxReadAllReceipt> fromJson(const Json& value);
};

}  // namespace tolvan::models
