// The gift operations against the testbed backend program: the bodies as
// sent, the records read back, the failures with their codes, the public
// catalogue's token handling and codes that stay one path segment.

#include <gtest/gtest.h>

#include "app/features/gift/gift_access.h"
#include "app/features/gift/gift_api.h"
#include "app/localization/translations.h"
#include "tests/app/services/support/commerce_fixture.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using services::MyAPI;
using Json = nlohmann::ordered_json;

// Cases here judge a call from two sides: the result that waitFor hands back, and the request the
// backend logged for it. The helpers are static because they work on backend_, the shared backend
// program of the base fixture.
class GiftApiRoad : public tolvan::testing::CommerceApi {
 protected:
  // Picks the latest logged request to this method and path and parses its body text. With no such
  // request it returns a null Json, so a comparison fails rather than throwing. The ordered Json
  // type keeps members as they were sent, so a dump() of the result also shows their order.
  static Json sentBody(const std::string& method, const std::string& path) {
    const Json last = backend_->lastTo(method, path);
    return last.is_null() ? Json() : Json::parse(last["body"].get<std::string>());
  }
  // A form with its texts, term, language and design set. The address, send time, copy flag and
  // billing keep their defaults, so a case that sets one of them sees the effect of that field
  // alone.
  static GiftForm form() {
    GiftForm f;
    f.termMonths = 3;
    f.recipientName = QStringLiteral("Ana");
    f.message = QStringLiteral("Enjoy");
    f.senderName = QStringLiteral("Bo");
    f.lang = QStringLiteral("de");
    f.design = QStringLiteral("party");
    return f;
  }
  // A gift of this account, paid by the testbed: its code.
  static std::pair<std::int64_t, QString> paidGift() {
    // Payment takes two steps: create() yields the id, and the testbed's pay call turns the gift
    // into a paid one and answers with its code. ASSERT macros need a void function, so a failed
    // create is reported with EXPECT and the id falls back to 0. A missing code becomes an empty
    // string, which callers can check.
    const auto created = waitFor(GiftApi::create(form(), QStringLiteral("stripe_card")));
    EXPECT_TRUE(created.isSuccess()) << created.message.value_or("").toStdString();
    const std::int64_t id = created.data ? created.data->giftId : 0;
    const Json paid = backend_->call("POST", "/_testbed/gifts/pay", {{"id", id}});
    return {id, QString::fromStdString(paid.value("code", ""))};
  }
};

TEST_F(GiftApiRoad, CreateAndDeliveryBodiesCarryOnlyWhatWasChosen) {
  struct Case {
    const char* name;
    // Changes a fresh copy of form() in place, so nothing set for one case reaches the next.
    std::function<void(GiftForm&)> fill;
    Json delivery;  // null: no member
  } cases[] = {
      {"a time without an address sends no delivery",
       [](GiftForm& f) { f.sendAt = QDateTime::fromSecsSinceEpoch(1'900'000'000, Qt::UTC); },
       nullptr},
      {"copy-to-me off leaves it out",
       [](GiftForm& f) { f.email = QStringLiteral("ana@example.com"); },
       {{"email", "ana@example.com"}}},
      {"time and copy",
       [](GiftForm& f) {
         f.email = QStringLiteral("ana@example.com");
         // 18:00 UTC on 31 January 2027 has to arrive as 2027-01-31T18:00:00.000Z: in UTC, with
         // the milliseconds written out even when they are zero.
         f.sendAt = QDateTime(QDate(2027, 1, 31), QTime(18, 0), Qt::UTC);
         f.copyToMe = true;
       },
       {{"email", "ana@example.com"}, {"send_at", "2027-01-31T18:00:00.000Z"}, {"copy_to_me", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GiftForm f = form();
    c.fill(f);
    const auto created = waitFor(GiftApi::create(f, QStringLiteral("stripe_card")));
    ASSERT_TRUE(created.isSuccess()) << created.message.value_or("").toStdString();
    EXPECT_TRUE(created.data->paymentUrl.startsWith("https://"));
    const Json body = sentBody("POST", "/gifts");
    // One-time billing is the default and is expressed by leaving the member out. The subscription
    // form further down is the one that sends it.
    EXPECT_FALSE(body.contains("billing"));
    // The member must be absent, which is different from being null or an empty object. In the
    // first case a send time is set without an address, so c.delivery is null and contains() has
    // to be false.
    EXPECT_EQ(body.contains("delivery"), !c.delivery.is_null());
    // Reading a missing key of a const Json is not allowed, so the comparison runs only where a
    // delivery is expected.
    if (!c.delivery.is_null()) {
      EXPECT_EQ(body["delivery"], c.delivery);
    }
  }
  GiftForm sub = form();
  sub.billing = GiftBilling::subscription;
  ASSERT_TRUE(waitFor(GiftApi::create(sub, QStringLiteral("stripe_card"))).isSuccess());
  // Comparing the dumped text fixes the order of the members and their types too: term_months must
  // be the number 3, not the string "3". There is no delivery member, since this form has no
  // address.
  EXPECT_EQ(sentBody("POST", "/gifts").dump(),
            R"({"billing":"subscription","term_months":3,"payment_method":"stripe_card",)"
            R"("recipient_name":"Ana","message":"Enjoy","sender_name":"Bo","lang":"de",)"
            R"("design":"party"})");

  const auto [id, code] = paidGift();
  ASSERT_FALSE(code.isEmpty());
  // Unlike create(), this call writes out what was not chosen: no time becomes "send_at":null and
  // an unset copy flag becomes "copy_to_me":false.
  const auto now = waitFor(GiftApi::scheduleDelivery(id, QStringLiteral("ana@example.com"),
                                                     std::nullopt, QStringLiteral("de"), false));
  ASSERT_TRUE(now.isSuccess()) << now.message.value_or("").toStdString();
  EXPECT_EQ(sentBody("PUT", "/gifts/" + std::to_string(id) + "/delivery").dump(),
            R"({"email":"ana@example.com","send_at":null,"lang":"de","copy_to_me":false})");
  ASSERT_TRUE(now.data->delivery);
  EXPECT_EQ(now.data->delivery->status, "scheduled");
  // One field is wrong per row, so the code names its cause. The first has an address whose domain
  // lacks a dot; the second has a good address but a time 1000 seconds after the start of 1970,
  // long past.
  const struct {
    QString email;
    std::optional<QDateTime> at;
    const char* code;
  } refused[] = {{QStringLiteral("ana@example"), std::nullopt, "gift_email_invalid"},
                 {QStringLiteral("ana@example.com"), QDateTime::fromSecsSinceEpoch(1000, Qt::UTC),
                  "gift_send_at_invalid"}};
  for (const auto& r : refused) {
    const auto a = waitFor(GiftApi::scheduleDelivery(id, r.email, r.at, QStringLiteral("en"), true));
    EXPECT_EQ(a.code, r.code);
    // The text comes back as its translation key, the code behind a prefix: gift_email_invalid
    // gives gift_err_gift_email_invalid.
    EXPECT_EQ(giftErrorText(a.code, a.message), QStringLiteral("gift_err_") + r.code);
  }
  // Cancelling answers with the gift itself, now without a delivery record, rather than with a
  // delivery in some cancelled state.
  const auto cancelled = waitFor(GiftApi::cancelDelivery(id));
  ASSERT_TRUE(cancelled.isSuccess());
  EXPECT_FALSE(cancelled.data->delivery);
}

TEST_F(GiftApiRoad, RedeemBodyNumbersGroupsThatAreNumbers) {
  // redeemBody() is called directly, so no request is made. A group or city made of digits goes
  // out as a JSON number and other text as a string: "17" becomes 17, while "fra" stays quoted. An
  // empty city is left out altogether, as the first row shows.
  struct Case {
    QString group;
    std::optional<QString> city;
    const char* body;
  } cases[] = {
      {QStringLiteral("17"), QStringLiteral(""), R"({"code":"C","group_id":17})"},
      {QStringLiteral("fra"), QStringLiteral("5"), R"({"code":"C","group_id":"fra","city_id":5})"},
      {QStringLiteral("17"), QStringLiteral("par"), R"({"code":"C","group_id":17,"city_id":"par"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GiftApi::redeemBody(QStringLiteral("C"), c.group, c.city).dump(), c.body);
}

TEST_F(GiftApiRoad, AnswersBecomeRecordsOrCodedFailures) {
  // The list reads only objects, and fails as a whole when `gifts` is no list.
  backend_->fault({{"route", "GET /gifts"},
                   {"body", {{"status", "success"}, {"data", {{"gifts", {1, {{"id", 4}}, "x"}}}}}}});
  // The braces above build the array [1, {"id":4}, "x"]. The number and the string are skipped
  // without failing the call, which leaves one gift.
  const auto some = waitFor(GiftApi::list());
  ASSERT_TRUE(some.isSuccess());
  ASSERT_EQ(some.data->size(), 1u);
  EXPECT_EQ((*some.data)[0].id, 4);
  // Here the same brace syntax builds the object {"id":4} instead of an array, because its one
  // element is a pair that starts with a string. That is the wrong shape for the whole list, so
  // there is nothing to skip and the call fails.
  backend_->fault({{"route", "GET /gifts"},
                   {"body", {{"status", "success"}, {"data", {{"gifts", {{"id", 4}}}}}}}});
  EXPECT_EQ(waitFor(GiftApi::list()).code, "gift_bad_response");

  // An empty body with status 200 still counts as success and yields a gift made of defaults.
  // Success alone therefore does not prove that a record was read; here the id of 0 shows it was
  // not.
  backend_->fault({{"route", "GET /gifts/{id}"}, {"status", 200}, {"text", ""}});
  const auto bare = waitFor(GiftApi::get(1));
  ASSERT_TRUE(bare.isSuccess());
  EXPECT_EQ(bare.data->id, 0);
  EXPECT_EQ(bare.data->lang, "en");
  EXPECT_EQ(bare.data->design, "jelly");

  // No fault is set for this call: the backend refuses the unknown id itself, and both its code
  // and its words reach the caller unchanged.
  const auto missing = waitFor(GiftApi::get(999999));
  EXPECT_EQ(missing.code, "gift_not_found");
  EXPECT_EQ(missing.message, "Gift not found");

  // A string where the list of terms belongs makes the catalogue unusable, although the answer's
  // status says success.
  backend_->fault({{"route", "GET /gifts/catalog"},
                   {"body", {{"status", "success"}, {"data", {{"terms", "all"}}}}}});
  EXPECT_EQ(waitFor(GiftApi::catalog()).code, "gift_bad_response");
  // The fault above was used up by one request, so the same call now gets the backend's own
  // catalogue with its three terms.
  const auto catalogue = waitFor(GiftApi::catalog());
  ASSERT_TRUE(catalogue.isSuccess());
  EXPECT_TRUE(catalogue.data->enabled);
  EXPECT_EQ(catalogue.data->terms.size(), 3u);

  // An intent that fails its checks is a bad response with the reader's text.
  backend_->fault({{"route", "POST /gifts/apple/intent"},
                   {"body", {{"status", "success"}, {"data", {{"purpose", "gift"}}}}}});
  // The faulted answer holds a purpose and nothing else of an intent. The reader's own message is
  // kept in the result, next to the common code for bad responses.
  const auto intent = waitFor(GiftApi::createAppleIntent(
      form(), QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"), nullptr, {}));
  EXPECT_EQ(intent.code, "gift_bad_response");
  EXPECT_EQ(intent.message, "Invalid gift intent");
  // For this code the reader's message is not shown to the user: giftErrorText() passes over it
  // and picks the generic text.
  EXPECT_EQ(giftErrorText(intent.code, intent.message), "gift_err_generic");
}

TEST(GiftErrorText, KnownCodesGenericOrTheBackendsWords) {
  // The texts are compared as keys, whatever an earlier suite of the program loaded.
  app::Translations::instance().resetForTesting();
  // The rows follow the choice. A known gift code wins over the fallback and gives its own key.
  // gift_bad_response gives the generic text even when a fallback exists. An unknown or absent
  // code gives way to the fallback, and an unknown code without one ends at the generic text.
  struct Case {
    std::optional<QString> code;
    std::optional<QString> fallback;
    QString text;
  } cases[] = {
      {QStringLiteral("gift_expired"), QStringLiteral("Expired!"), QStringLiteral("gift_err_gift_expired")},
      {QStringLiteral("gift_bad_response"), QStringLiteral("Invalid"), QStringLiteral("gift_err_generic")},
      {QStringLiteral("other"), std::nullopt, QStringLiteral("gift_err_generic")},
      {QStringLiteral("other"), QStringLiteral("Server says no"), QStringLiteral("Server says no")},
      {std::nullopt, QStringLiteral("Offline"), QStringLiteral("Offline")},
  };
  for (const auto& c : cases) EXPECT_EQ(giftErrorText(c.code, c.fallback), c.text);
}

TEST_F(GiftApiRoad, CatalogueGoesWithoutATokenWhenSignedOutOrRefused) {
  // Lists, in the order of sending, whether the logged catalogue requests carried an authorization
  // header. The length of the list thus also tells how many requests one catalog() call made.
  const auto authorizations = [] {
    std::vector<bool> out;
    for (const auto& e : backend_->log())
      if (e["path"] == "/gifts/catalog") out.push_back(e["headers"].contains("authorization"));
    return out;
  };
  // The token is static state of MyAPI, shared with whatever runs later, so it is kept here and
  // put back at the end.
  const std::optional<QString> token = MyAPI::accessToken;
  MyAPI::accessToken.reset();
  ASSERT_TRUE(waitFor(GiftApi::catalog()).isSuccess());
  EXPECT_EQ(authorizations(), std::vector<bool>{false});
  // Without clearing, the signed-out request would still be counted in the list read below.
  backend_->clearLog();
  MyAPI::accessToken = QStringLiteral("not-a-session");
  ASSERT_TRUE(waitFor(GiftApi::catalog()).isSuccess());
  // A refused token costs a second request: the first carries the header, the repeat goes without
  // it, and the caller sees just the success.
  EXPECT_EQ(authorizations(), (std::vector<bool>{true, false}));
  MyAPI::accessToken = token;
}

TEST_F(GiftApiRoad, ACodeStaysOneSegmentOfItsPath) {
  // Left unescaped, A/../B would resolve to /gifts/card/B and ask about another code, while ? and
  // # would end the path early. A null path means that no request may be sent.
  const struct {
    QString code;
    const char* path;
  } cases[] = {{QStringLiteral("A/../B"), "/gifts/card/A%2F..%2FB"},
               {QStringLiteral("A?x=1#y"), "/gifts/card/A%3Fx%3D1%23y"},
               // Dot segments never leave: every URL stack would resolve them.
               {QStringLiteral(".."), nullptr},
               {QStringLiteral("."), nullptr}};
  for (const auto& c : cases) {
    backend_->clearLog();
    const auto card = waitFor(GiftApi::card(c.code));
    // The caller gets the same code whether the backend did not know the gift or the call was
    // stopped before sending, so the log has to tell the two apart.
    EXPECT_EQ(card.code, "gift_not_found") << c.code.toStdString();
    std::vector<std::string> paths;
    // What the call sent: the app's analytics uploads come when their timer fires.
    for (const auto& e : backend_->logBesideEvents()) paths.push_back(e["path"]);
    EXPECT_EQ(paths, c.path ? std::vector<std::string>{c.path} : std::vector<std::string>{});
  }
}

TEST_F(GiftApiRoad, ACodeIsPreviewedAndRedeemedOnce) {
  const auto [id, code] = paidGift();
  // The card is asked for with the code as GiftCode::format() writes it, the later calls with the
  // code as the backend gave it. Both have to find the same gift.
  const auto card = waitFor(GiftApi::card(GiftCode::format(code)));
  ASSERT_TRUE(card.isSuccess());
  EXPECT_TRUE(card.data->available());
  EXPECT_FALSE(card.data->canActivate);
  const auto preview = waitFor(GiftApi::redeemPreview(code));
  ASSERT_TRUE(preview.isSuccess());
  EXPECT_EQ(preview.data->canActivate, true);
  EXPECT_TRUE(preview.data->ownGift);

  // Sets up two pending answers and one unavailable group. Group 99 is refused without using up a
  // pending answer, the next two tries with group 7 are told to wait, and the third goes through.
  // A pending answer therefore leaves the code usable.
  backend_->patchAccount({{"gift_redeem_pending", 2}, {"gift_unavailable_groups", {99}}});
  EXPECT_EQ(waitFor(GiftApi::redeem(code, QStringLiteral("99"))).code, "gift_location_unavailable");
  EXPECT_EQ(waitFor(GiftApi::redeem(code, QStringLiteral("7"))).code, "gift_activation_pending");
  EXPECT_EQ(waitFor(GiftApi::redeem(code, QStringLiteral("7"))).code, "gift_activation_pending");
  const auto redeemed = waitFor(GiftApi::redeem(code, QStringLiteral("7")));
  ASSERT_TRUE(redeemed.isSuccess()) << redeemed.message.value_or("").toStdString();
  EXPECT_EQ(redeemed.data->termMonths, 3);
  EXPECT_TRUE(redeemed.data->paidUntil);
  // Repeating the redemption with the same code and group is refused; it does not return the
  // earlier success again.
  EXPECT_EQ(waitFor(GiftApi::redeem(code, QStringLiteral("7"))).code, "gift_already_activated");
  // A preview of a used code still succeeds. The refusal sits inside the record, with the same
  // code as its reason that redeem() returned as a failure.
  const auto after = waitFor(GiftApi::redeemPreview(code));
  EXPECT_EQ(after.data->canActivate, false);
  EXPECT_EQ(after.data->reason, "gift_already_activated");
  EXPECT_EQ(waitFor(GiftApi::get(id)).data->status, "activated");
}

TEST_F(GiftApiRoad, UnpaidGiftsResumeOrGoPaidOnesRefundAndShare) {
  const auto created = waitFor(GiftApi::create(form(), QStringLiteral("paypal")));
  ASSERT_TRUE(created.isSuccess());
  const std::int64_t unpaid = created.data->giftId;
  // Resuming keeps the gift and returns a payment page for it, so the id must match the one from
  // create().
  const auto again = waitFor(GiftApi::resumeGateway(unpaid));
  ASSERT_TRUE(again.isSuccess());
  EXPECT_EQ(again.data->giftId, unpaid);
  EXPECT_TRUE(again.data->paymentUrl.startsWith("https://"));
  const auto deleted = waitFor(GiftApi::cancel(unpaid));
  ASSERT_TRUE(deleted.isSuccess());
  EXPECT_EQ(deleted.data->status, "canceled");
  // Once canceled, a gift can no longer be taken to payment, so resuming has to come before the
  // cancel above.
  EXPECT_EQ(waitFor(GiftApi::resumeGateway(unpaid)).code, "gift_not_payable");

  const auto [id, code] = paidGift();
  // Cancelling is for unpaid gifts. A paid one goes through requestRefund() below.
  EXPECT_EQ(waitFor(GiftApi::cancel(id)).code, "gift_not_cancelable");
  const auto shared = waitFor(GiftApi::markShared(id, QStringLiteral("copy_link")));
  ASSERT_TRUE(shared.isSuccess());
  EXPECT_EQ(sentBody("POST", "/gifts/" + std::to_string(id) + "/shared").dump(),
            R"({"channel":"copy_link"})");
  const auto refund = waitFor(GiftApi::requestRefund(id));
  ASSERT_TRUE(refund.isSuccess());
  EXPECT_EQ(refund.data->status, "refund_requested");
  // The first request already moved the gift to refund_requested, so a second one is refused with
  // a code of its own.
  EXPECT_EQ(waitFor(GiftApi::requestRefund(id)).code, "gift_refund_not_yet");
  EXPECT_EQ(waitFor(GiftApi::cancelRecurring(id)).code, "gift_not_recurring");
}

TEST_F(GiftApiRoad, AStoreManagedRecurringGiftAnswersWithItsManagementPage) {
  // The gifts below need this account's id as their owner to count as its own.
  const Json mine = backend_->account().value("owner", "1001");
  // Two active subscriptions that both claim to be cancelable and differ in the provider. Only the
  // one from the store brings a management page.
  const Json gifts = Json::array(
      {{{"id", 501}, {"owner", mine}, {"status", "paid"}, {"billing", "subscription"},
        {"recurring", {{"provider", "apple"}, {"status", "active"}, {"cancelable", true},
                       {"manage_url", "https://apps.example/account/subscriptions"}}}},
       {{"id", 502}, {"owner", mine}, {"status", "paid"}, {"billing", "subscription"},
        {"recurring", {{"provider", "gateway"}, {"status", "active"}, {"cancelable", true}}}}});
  backend_->patchAccount({{"gifts", gifts}});
  const auto store = waitFor(GiftApi::cancelRecurring(501));
  EXPECT_EQ(store.code, "gift_recurring_store_managed");
  // The failure carries data besides its code: details holds the page where the user can end the
  // subscription. It is optional, so it is checked before it is read.
  ASSERT_TRUE(store.details);
  EXPECT_EQ((*store.details)["manage_url"], "https://apps.example/account/subscriptions");
  // A gateway subscription is ended by the call itself, and the answer is the gift with its new
  // recurring status.
  const auto gateway = waitFor(GiftApi::cancelRecurring(502));
  ASSERT_TRUE(gateway.isSuccess());
  EXPECT_EQ(gateway.data->recurring->status, "canceled");
}

TEST_F(GiftApiRoad, PurchaseAccessFollowsTheCatalogue) {
  const auto open = waitFor(GiftPurchaseAccess::check());
  EXPECT_TRUE(open.allowed);
  EXPECT_EQ(open.availability, GiftPurchaseAvailability::available);
  ASSERT_TRUE(open.catalog);
  EXPECT_EQ(open.checkout.route, CheckoutRoute::gateway);
  EXPECT_TRUE(open.appleOffers.empty() && open.googleOffers.empty());

  // A failed catalogue request is reported as unavailable, not as disabled, and leaves no
  // catalogue in the result.
  backend_->fault({{"route", "GET /gifts/catalog"}, {"status", 503}});
  const auto down = waitFor(GiftPurchaseAccess::check());
  EXPECT_FALSE(down.allowed);
  EXPECT_EQ(down.availability, GiftPurchaseAvailability::catalogUnavailable);
  EXPECT_FALSE(down.catalog);

  // Json::array() is needed for an empty list, since empty braces would give null. The terms are
  // empty as well, yet the answer is disabled: the flag decides first.
  backend_->patchAccount({{"gift_catalogue", {{"enabled", false}, {"terms", Json::array()}}}});
  EXPECT_EQ(waitFor(GiftPurchaseAccess::check()).availability, GiftPurchaseAvailability::disabled);
  EXPECT_FALSE(waitFor(GiftPurchaseAccess::allowed()));
  backend_->patchAccount({{"gift_catalogue", nullptr}});
}

}  // namespace
}  // namespace tolvan::app
