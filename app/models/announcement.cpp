/*
 * Reads announcements, server notifications and the receipt for marking the inbox read, and writes
 * the first two back to JSON. A record without a usable id or a non-blank title is refused, while
 * most other fields fall back to defaults. Times are held in local time and written in UTC. The
 * receipt is checked far more strictly: one value out of form refuses it.
 */
#include "app/models/announcement.h"

#include <algorithm>

namespace tolvan::models {

namespace {

std::optional<DateTime> localTime(const Json& object, const char* key) {
  auto text = json::strictText(object, key);
  if (!text || text->empty()) return std::nullopt;
  auto parsed = DateTime::parse(*text);
  return parsed ? std::optional(parsed->toLocal()) : std::nullopt;
}

// The fallback replaces only a missing text; an empty one is kept as it is. nonEmptyText below
// replaces both, so an empty kind becomes "news" while an empty slug stays empty.
std::string keptText(const Json& object, const char* key, std::string fallback = {}) {
  return json::strictText(object, key).value_or(std::move(fallback));
}

std::string nonEmptyText(const Json& object, const char* key, const char* fallback) {
  auto text = json::strictText(object, key);
  return text && !text->empty() ? *text : fallback;
}

// No sign, no leading zero, at most the largest signed 64-bit value.
bool isThroughId(const Json* value) {
  if (value == nullptr || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  // The largest signed 64-bit value has 19 digits, so anything longer is out of range.
  if (text.empty() || text.size() > 19) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  if (text.size() > 1 && text.front() == '0') return false;
  // Texts of equal length holding only digits sort like their numbers, so the limit is checked
  // without a conversion that could overflow. "9223372036854775808" is refused, and so is "007"
  // above, but "0" passes.
  return text.size() < 19 || text <= "9223372036854775807";
}

// A JSON integer from 0 to the largest signed 32-bit value; 3.0 and "3" are refused.
bool isUnreadCount(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return false;
  auto n = json::integralNumber(*value);
  return n && *n >= 0 && *n <= 2147483647;
}

}  // namespace

std::optional<Announcement> Announcement::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  // An integral number such as 12.0 is the same id; a text is not.
  const Json* id = json::field(value, "id");
  if (id == nullptr || !id->is_number()) return std::nullopt;
  auto idValue = json::integralNumber(*id);
  if (!idValue) return std::nullopt;
  const std::string title = json::trim(keptText(value, "title"));
  if (title.empty()) return std::nullopt;
  Announcement a;
  a.id = *idValue;
  a.slug = keptText(value, "slug");
  a.kind = nonEmptyText(value, "kind", "news");
  a.importance = nonEmptyText(value, "importance", "normal");
  a.popup = json::isTrue(value, "popup");
  a.title = title;
  a.body = keptText(value, "body");
  // An announcement without a usable date counts as published now, whereas a notification without
  // one is refused.
  a.publishedAt = localTime(value, "published_at").value_or(DateTime::now());
  a.ctaLabel = keptText(value, "cta_label");
  a.ctaUrl = keptText(value, "cta_url");
  a.readAt = localTime(value, "read_at");
  a.dismissed = json::isTrue(value, "dismissed");
  return a;
}

std::optional<ServerNotification> ServerNotification::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* id = json::field(value, "id");
  // Stricter than for announcements: 12.0 is no id here.
  if (id == nullptr || !id->is_number_integer()) return std::nullopt;
  const std::string title = json::trim(keptText(value, "title"));
  if (title.empty()) return std::nullopt;
  auto created = localTime(value, "created_at");
  if (!created) return std::nullopt;
  ServerNotification n;
  n.id = id->get<std::int64_t>();
  n.serviceId = json::strictText(value, "service_id");
  n.key = keptText(value, "key");
  n.title = title;
  n.body = keptText(value, "body");
  n.payload = keptText(value, "payload");
  n.category = keptText(value, "category");
  n.createdAt = *created;
  n.readAt = localTime(value, "read_at");
  return n;
}

Json ServerNotification::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  // A missing service is written as null, while a missing read_at is left out.
  out["service_id"] = serviceId ? Json(*serviceId) : Json();
  out["key"] = key;
  out["title"] = title;
  out["body"] = body;
  out["payload"] = payload;
  out["category"] = category;
  out["created_at"] = createdAt.toUtc().toIso8601();
  if (readAt) out["read_at"] = readAt->toUtc().toIso8601();
  return out;
}

// Passing none clears the read time. Announcement::copyWith differs: there none means unchanged,
// so it cannot clear one.
ServerNotification ServerNotification::copyWith(std::optional<DateTime> newReadAt) const {
  ServerNotification copy = *this;
  copy.readAt = newReadAt;
  return copy;
}

Json Announcement::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  out["slug"] = slug;
  out["kind"] = kind;
  out["importance"] = importance;
  out["popup"] = popup;
  out["title"] = title;
  out["body"] = body;
  out["published_at"] = publishedAt.toUtc().toIso8601();
  out["cta_label"] = ctaLabel;
  out["cta_url"] = ctaUrl;
  out["read_at"] = readAt ? Json(readAt->toUtc().toIso8601()) : Json();
  out["dismissed"] = dismissed;
  return out;
}

Announcement Announcement::copyWith(std::optional<bool> newDismissed,
                                    std::optional<DateTime> newReadAt) const {
  Announcement copy = *this;
  if (newDismissed) copy.dismissed = *newDismissed;
  if (newReadAt) copy.readAt = newReadAt;
  return copy;
}

// Both the label and the link must be non-blank; one alone gives no action.
bool Announcement::hasAction() const {
  return !json::trim(ctaLabel).empty() && !json::trim(ctaUrl).empty();
}

std::optional<InboxReadAllReceipt> InboxReadAllReceipt::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* version = json::field(value, "version");
  // Only the integer 1 is accepted; 1.0, "1" and later versions are refused.
  if (version == nullptr || !version->is_number_integer() || json::integralNumber(*version) != 1) {
    return std::nullopt;
  }
  auto readAt = json::strictText(value, "read_at");
  if (!readAt || readAt->size() > 64) return std::nullopt;
  const bool zulu = readAt->ends_with("Z");
  // The offset must be spelled as UTC: a time ending in "+03:00" is refused even though it names a
  // valid instant. The parsed value is then checked for UTC as well.
  if (!zulu && !readAt->ends_with("+00:00")) return std::nullopt;
  auto parsed = DateTime::parse(*readAt);
  if (!parsed || !parsed->isUtc()) return std::nullopt;
  if (!isThroughId(json::field(value, "announcement_through_id")) ||
      !isThroughId(json::field(value, "notification_through_id"))) {
    return std::nullopt;
  }
  if (!isUnreadCount(json::field(value, "announcement_unread")) ||
      !isUnreadCount(json::field(value, "notification_unread"))) {
    return std::nullopt;
  }
  // Nothing that was checked is copied into the receipt; its presence alone tells the caller that
  // the answer met the rules.
  return InboxReadAllReceipt{};
}

}  // namespace tolvan::models
