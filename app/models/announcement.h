// One item of the announcement feed that the inbox shows.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/models/date_time.h"
#include "app/models/json_read.h"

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
};

// Proof that the inbox's read-all request was answered with a valid receipt.
struct InboxReadAllReceipt {
  static std::optional<InboxReadAllReceipt> fromJson(const Json& value);
};

}  // namespace tolvan::models
