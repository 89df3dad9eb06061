/*
 * Checks the reading of feed announcements and of the receipt for marking the inbox as read.
 * Announcements are read leniently: blank or mistyped optional values get defaults, but an
 * unusable id or title drops the item. The receipt is strict, and a single bad value refuses it
 * whole. Announcements also make a round trip through their cached JSON after being marked as
 * dismissed.
 */
#include <gtest/gtest.h>

#include "app/models/announcement.h"

using namespace tolvan::models;

TEST(Announcement, ReadsFeedItemAndCacheForm) {
  auto a = Announcement::fromJson(Json::parse(R"({"id": 12, "slug": "spring", "kind": "",
      "popup": true, "title": "  Hello  ", "body": "Text", "published_at": "2024-03-01T10:00:00Z",
      "cta_label": "Open", "cta_url": "  ", "read_at": "bad", "dismissed": "true"})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, 12);
  EXPECT_EQ(a->kind, "news");
  EXPECT_EQ(a->importance, "normal");
  EXPECT_EQ(a->title, "Hello");
  // The time is converted to local on reading; the next check confirms that the instant is
  // unchanged.
  EXPECT_FALSE(a->publishedAt.isUtc());
  EXPECT_EQ(a->publishedAt, *DateTime::parse("2024-03-01T10:00:00Z"));
  EXPECT_FALSE(a->readAt);
  EXPECT_FALSE(a->dismissed);
  // A label alone is not enough: the link is blank, so there is no action.
  EXPECT_FALSE(a->hasAction());

  const DateTime read = DateTime::fromUtc(2024, 3, 2, 8, 0, 0).toLocal();
  const Announcement marked = a->copyWith(true, read);
  auto cached = Announcement::fromJson(marked.toJson());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->toJson(), marked.toJson());
  EXPECT_EQ(marked.copyWith(false).readAt, read);  // copyWith cannot clear readAt
}

TEST(Announcement, DropsItemsWithoutIdOrTitle) {
  for (const char* bad : {R"({"id": "12", "title": "x"})", R"({"id": 12, "title": "  "})",
                          R"({"id": 12})", R"({"id": 1.5, "title": "x"})", R"([1])"}) {
    EXPECT_FALSE(Announcement::fromJson(Json::parse(bad))) << bad;
  }
  // An integral number is the same id.
  EXPECT_EQ(Announcement::fromJson(Json::parse(R"({"id": 12.0, "title": "x"})"))->id, 12);
  // Taken before the read, because an item without a date gets the time of reading as its
  // publication time.
  const DateTime before = DateTime::now();
  auto undated = Announcement::fromJson(Json::parse(R"({"id": 1, "title": "x", "kind": 5})"));
  EXPECT_GE(undated->publishedAt, before);
  EXPECT_EQ(undated->kind, "news");
}

TEST(InboxReadAllReceipt, AcceptsOnlyWellFormedReceipts) {
  // The large values are the highest accepted: 2^63 - 1 for an id sent as text and 2^31 - 1 for an
  // unread count. The refused list tries each of them plus one.
  const Json good = Json::parse(R"({"version": 1, "read_at": "2024-03-01T10:00:00+00:00",
      "announcement_through_id": "0", "notification_through_id": "9223372036854775807",
      "announcement_unread": 0, "notification_unread": 2147483647})");
  EXPECT_TRUE(InboxReadAllReceipt::fromJson(good));
  struct Change {
    const char* key;
    Json value;
  } refused[] = {
      {"version", 2},
      {"version", "1"},
      {"read_at", "2024-03-01T10:00:00+01:00"},
      {"read_at", "2024-03-01T10:00:00"},
      {"read_at", std::string(64, '1') + "Z"},
      {"read_at", "garbage Z"},
      {"announcement_through_id", "01"},
      {"announcement_through_id", "-1"},
      {"announcement_through_id", "9223372036854775808"},
      {"announcement_through_id", "12345678901234567890"},
      {"notification_through_id", 5},
      {"announcement_unread", -1},
      {"announcement_unread", 2147483648LL},
      {"notification_unread", 3.0},
  };
  for (const auto& change : refused) {
    // Each change goes into a fresh copy of the good receipt, so a refusal can only come from that
    // one key.
    Json receipt = good;
    receipt[change.key] = change.value;
    EXPECT_FALSE(InboxReadAllReceipt::fromJson(receipt)) << change.key << " " << change.value;
  }
  Json zulu = good;
  zulu["read_at"] = "2024-03-01T10:00:00Z";
  EXPECT_TRUE(InboxReadAllReceipt::fromJson(zulu));
}
