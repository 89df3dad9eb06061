#include <gtest/gtest.h>

#include "app/models/service_history.h"
#include "app/models/service_renewal_info.h"
#include "app/models/suspended_service.h"

using namespace tolvan::models;

TEST(ServiceHistory, ReadsEntryAndSortsEvents) {
  const auto item = ServiceHistoryItem::fromJson(Json::parse(R"({"id": " 77 ", "label": " Work ",
      "location_name": "Frankfurt-2", "country": "Germany", "flag": "de", "status": " ACTIVE ",
      "forever": false, "date_added": "2024-01-01 10:00:00", "paid_until": "2100-01-05T00:00:00Z",
      "end_reason": "  ", "can_delete": "yes",
      "events": [{"at": "2024-03-01T00:00:00Z", "kind": " Renewed "},
                 {"at": "bad", "kind": "x"}, 5,
                 {"at": "2024-01-01T00:00:00Z", "kind": "created", "reason": " order "}]})"));
  EXPECT_EQ(item.id, "77");
  EXPECT_EQ(item.status, "active");
  EXPECT_TRUE(item.isActive() && item.hasKnownStatus());
  EXPECT_TRUE(item.dateAdded.has_value());
  EXPECT_TRUE(item.isForever());
  EXPECT_FALSE(item.endReason);
  EXPECT_FALSE(item.canDelete);
  ASSERT_EQ(item.events.size(), 2u);
  EXPECT_EQ(item.events[0].kind, "created");
  EXPECT_EQ(item.events[0].reason, "order");
  EXPECT_EQ(item.events[1].kind, "renewed");
  EXPECT_FALSE(ServiceHistoryItem::fromJson(Json::parse(R"({"status": "gone"})")).hasKnownStatus());
  EXPECT_TRUE(ServiceHistoryItem::fromJson(Json::parse(R"({"status": "past_due"})")).isActive());
}

TEST(ServiceHistory, PayableNeedsOwnOrderWithInvoice) {
  struct Case {
    const char* order;
    bool payable;
  } cases[] = {
      {R"({"service_id": "5", "invoice_id": "inv"})", true},
      {R"({"service_id": "6", "invoice_id": "inv"})", false},
      {R"({"service_id": "5"})", false},
      {"7", false},
  };
  for (const auto& c : cases) {
    const Json entry = Json::parse(
        std::string(R"({"id": "5", "status": "pending", "pending_order": )") + c.order + "}");
    EXPECT_EQ(ServiceHistoryItem::fromJson(entry).payable(), c.payable) << c.order;
  }
}

TEST(SuspendedService, Deletability) {
  EXPECT_TRUE(SuspendedService::fromJson(Json::object()).canDelete);
  EXPECT_FALSE(SuspendedService::fromJson(Json::parse(R"({"can_delete": "true"})")).canDelete);
  EXPECT_FALSE(SuspendedService::fromJson(
                   Json::parse(R"({"can_delete": true, "renewal_action": "restoring"})"))
                   .canDelete);
  const auto s =
      SuspendedService::fromJson(Json::parse(R"({"id": 3, "restore_until": "2025-01-01 00:00:00",
      "price": 4.99, "location": "fra"})"));
  EXPECT_EQ(s.id, "3");
  EXPECT_EQ(s.price, "4.99");
  EXPECT_TRUE(s.restoreUntil.has_value());
}

TEST(ServiceRenewalInfo, ReadsChoicesAndOffer) {
  const auto bare =
      ServiceRenewalInfo::fromJson(Json::parse(R"({"pricing_id": "p1", "vpn_tier": "shared"})"));
  EXPECT_TRUE(bare.canPay);
  EXPECT_TRUE(bare.options.empty());
  EXPECT_FALSE(bare.subscribeOffer);
  EXPECT_EQ(bare.currentPricingId, "p1");
  EXPECT_TRUE(bare.isSharedVpn());

  const auto info = ServiceRenewalInfo::fromJson(Json::parse(R"({"pricing_id": "p1", "price": 5,
      "total_price": "10.00", "renewal_choices": {"can_pay": false, "current_pricing_id": "p2",
      "options": [{"pricing_id": "p2", "term": 2, "period": "year", "price": "50"},
                  {"pricing_id": "p3", "term": 0}, {"term": 1}, {"pricing_id": "p4", "term": "3"}],
      "subscribe_offer": {"available": true, "first_charge_at": "2999-01-01T00:00:00Z",
                          "methods": ["card", "", 3], "options": [{"pricing_id": "p2", "term": 1.0}]}}})"));
  EXPECT_FALSE(info.canPay);
  EXPECT_EQ(info.currentPricingId, "p2");
  EXPECT_EQ(info.price, "5");
  ASSERT_EQ(info.options.size(), 2u);
  EXPECT_EQ(info.options[0].months(), 24);
  EXPECT_EQ(info.options[1].currency, "USD");
  ASSERT_TRUE(info.subscribeOffer);
  EXPECT_EQ(info.subscribeOffer->methods, std::vector<std::string>{"card"});
  EXPECT_TRUE(info.subscribeOffer->startsLater(DateTime::now()));
  EXPECT_FALSE(
      SubscribeOffer::fromJson(Json::parse(R"({"available": true, "options": [{"term": 1}]})")));
}
