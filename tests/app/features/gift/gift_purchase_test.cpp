// The gift purchase page's form and its gateway payment against the testbed
// backend: the first term, the checks, the send time, the poll on a clock the
// test moves, and what a paid or canceled gift does to the page.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include "app/features/gift/gift_purchase_page.h"
#include "app/pages/pages_module.h"
#include "tests/app/services/support/commerce_fixture.h"
#include "tests/app/widgets/manual_checkout_clock.h"
#include "tests/support/scoped_time_zone.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using Json = nlohmann::ordered_json;
using Stage = GiftPurchasePageState::Stage;

// The price is four times the number of months, so a month costs 4.0 in every term and none is
// cheaper than another. Subscriptions take PayPal alone, which lets a test see the chosen method
// change.
GiftCatalog catalogOf(std::vector<int> months, std::vector<QString> methods = {"stripe_card", "cryptomus", "paypal"}) {
  GiftCatalog c;
  c.enabled = true;
  for (int m : months) c.terms.push_back({m, 4.0 * m, "USD", 4.0});
  c.methods = std::move(methods);
  c.subscription.enabled = true;
  c.subscription.methods = {QStringLiteral("paypal")};
  return c;
}

class GiftPurchase : public tolvan::testing::CommerceApi {
 protected:
  void SetUp() override {
    // The base fixture comes first, since the pages made later talk to its backend.
    CommerceApi::SetUp();
    installGiftPageHooks();
    clock = std::make_shared<tolvan::testing::ManualClock>();
    opened.clear();
    ready.clear();
  }
  // Builds a page whose ports record calls instead of opening windows. The ports keep a pointer to
  // the fixture, so a page must not outlive its test.
  std::unique_ptr<GiftPurchasePageState> page(GiftPurchasePageState::Inputs in) {
    auto p = std::make_unique<GiftPurchasePageState>();
    GiftPurchasePageState::Ports ports;
    ports.clock = clock;
    ports.languageCode = QStringLiteral("en");
    // The outcome external stands for a page handed to the browser: the payment's result is not
    // known here, so the page has to find it by asking the backend.
    ports.openPayment = [this](QString url) -> async::Task<CheckoutOutcome> {
      opened.push_back(url);
      co_return CheckoutOutcome::external;
    };
    ports.openReady = [this](Gift g, bool justPaid) { ready.emplace_back(g, justPaid); };
    ports.pickDate = [this](QDate, QDate, QDate) -> async::Task<std::optional<QDate>> {
      co_return pickedDate;
    };
    // No value means that the user closed the time picker without choosing.
    ports.pickTime = [](QTime) -> async::Task<std::optional<QTime>> { co_return std::nullopt; };
    p->start(std::move(in), std::move(ports));
    return p;
  }
  static GiftPurchasePageState::Inputs buying(GiftCatalog c = catalogOf({1, 3, 12})) {
    GiftPurchasePageState::Inputs in;
    in.catalog = std::move(c);
    return in;
  }
  // Counts reads of exactly this gift. The path must match as a whole, so requests to paths below
  // it, such as its delivery, are not included.
  static int checks(std::int64_t id) {
    int n = 0;
    for (const auto& e : backend_->log())
      n += e["method"] == "GET" && e["path"] == "/gifts/" + std::to_string(id);
    return n;
  }
  // A test asserts the result: what follows reads what the wait was for.
  [[nodiscard]] static bool waitUntil(const std::function<bool()>& done) {
    // Runs the event loop while waiting, so answers can arrive. The limit is 30 seconds of real
    // time and has nothing to do with the manual clock.
    return QTest::qWaitFor(done, 30'000);
  }

  // Shared with the page: advancing it here fires the page's timers without real waiting.
  std::shared_ptr<tolvan::testing::ManualClock> clock;
  std::vector<QString> opened;
  std::vector<std::pair<Gift, bool>> ready;
  std::optional<QDate> pickedDate = QDate(2027, 3, 1);
};

TEST_F(GiftPurchase, TheFirstTermAndTheBestValue) {
  // Three months is chosen when it is offered, wherever it stands. Otherwise the first listed term
  // is taken, so {12, 1} gives 12, and an empty catalogue falls back to 1.
  const struct {
    std::vector<int> months;
    int first;
  } cases[] = {{{1, 3, 12}, 3}, {{12, 1}, 12}, {{}, 1}};
  for (const auto& c : cases) EXPECT_EQ(page(buying(catalogOf(c.months)))->term(), c.first);
  EXPECT_TRUE(page(buying(catalogOf({3})))->bestValueTerms().empty()) << "one term is no best value";
  // Both terms cost 4.0 a month, so they tie and both are marked.
  EXPECT_EQ(page(buying(catalogOf({1, 3})))->bestValueTerms(), (std::vector<std::int64_t>{1, 3}));
}

TEST_F(GiftPurchase, ChecksRefuseInOrderAndSendNothing) {
  // The name limit is 40 characters, counted after trimming: 41 letters fail, while 40 with two
  // blanks on either side pass. An address is trimmed too, and is looked at only while delivery is
  // on.
  const struct {
    const char* name;
    std::function<void(GiftPurchasePageState&)> fill;
    std::optional<QString> error;
  } cases[] = {
      {"a name over the limit", [](auto& p) { p.setTexts(QString(41, u'a'), "", ""); },
       QStringLiteral("gift_error_text_too_long")},
      {"blanks around do not count", [](auto& p) { p.setTexts("  " + QString(40, u'a') + "  ", "", ""); },
       std::nullopt},
      {"an address passes", [](auto& p) { p.setDelivery(true, "  ana@mail.example ", false); }, std::nullopt},
      {"no dot after the at", [](auto& p) { p.setDelivery(true, "ana@example", false); },
       QStringLiteral("gift_error_email_invalid")},
      {"a blank inside", [](auto& p) { p.setDelivery(true, "an a@mail.example", false); },
       QStringLiteral("gift_error_email_invalid")},
      {"two at signs", [](auto& p) { p.setDelivery(true, "a@b@mail.example", false); },
       QStringLiteral("gift_error_email_invalid")},
      {"no address check without delivery", [](auto& p) { p.setDelivery(false, "nonsense", false); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = page(buying());
    c.fill(*p);
    EXPECT_EQ(p->validate(), c.error);
  }
  // The catalogue has a method, but the page does not offer it here, so its own list is empty and
  // there is nothing to pay with.
  auto appleOnly = page(buying(catalogOf({1}, {QStringLiteral("stripe_applepay")})));
  EXPECT_TRUE(appleOnly->methods().empty());
  EXPECT_EQ(appleOnly->validate(), QStringLiteral("gift_error_no_method"));
  // pay() has to run the same check before sending. With the log emptied first, a null from
  // lastTo() proves that no gift was created.
  backend_->clearLog();
  waitFor(appleOnly->pay());
  EXPECT_EQ(appleOnly->error(), "gift_error_no_method");
  EXPECT_TRUE(backend_->lastTo("POST", "/gifts").is_null());
}

TEST_F(GiftPurchase, SubscriptionBillingKeepsTheTermAndMovesTheMethod) {
  auto p = page(buying());
  // Cryptomus is not among the subscription methods, so switching the billing has to replace it;
  // the term of 12 must survive the switch.
  p->selectMethod(QStringLiteral("cryptomus"));
  p->selectTerm(12);
  ASSERT_TRUE(p->subscriptionOnRoute());
  p->selectBilling(true);
  EXPECT_TRUE(p->bySubscription());
  EXPECT_EQ(p->method(), "paypal");
  EXPECT_EQ(p->term(), 12);
  EXPECT_EQ(p->methods(), (GiftMethodEntries{{"paypal", "checkout_method_paypal"}}));

  // The checkout's order for the country: Russian methods first in Russia.
  auto ru = buying(catalogOf({1}, {QStringLiteral("stripe_card"), QStringLiteral("payssion_sbp_ru")}));
  // The card method is listed first in the catalogue, so choosing the other one shows that the
  // country's order decides, not the catalogue's.
  ru.checkoutCountry = QStringLiteral("RU");
  EXPECT_EQ(page(std::move(ru))->method(), "payssion_sbp_ru");
}

TEST_F(GiftPurchase, ADismissedTimePickerMeansNineInTheMorningLocally) {
  const test::ScopedTimeZone zone("Etc/GMT-3");  // three hours east of UTC
  auto p = page(buying());
  p->setDelivery(true, QStringLiteral("ana@mail.example"), true);
  // The date picker answers with 1 March 2027 and the time picker with nothing, so the page fills
  // in 9:00 itself.
  waitFor(p->pickSendTime());
  ASSERT_TRUE(p->sendAt());
  EXPECT_EQ(p->sendAt()->time(), QTime(9, 0));
  waitFor(p->pay());
  const Json body = Json::parse(backend_->lastTo("POST", "/gifts")["body"].get<std::string>());
  // 9:00 local time at three hours east is 6:00 in UTC. Without the fixed zone the result would
  // depend on the machine.
  EXPECT_EQ(body["delivery"]["send_at"], "2027-03-01T06:00:00.000Z");
  EXPECT_EQ(body["delivery"]["copy_to_me"], true);
  EXPECT_EQ(p->stage(), Stage::waiting);
}

TEST_F(GiftPurchase, ThePollChecksSixtyTimesThenAHandCheckStillWorks) {
  auto p = page(buying());
  p->setTexts(QStringLiteral("Ana"), QString(), QString());
  waitFor(p->pay());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].startsWith("https://"));
  ASSERT_TRUE(p->created());
  const std::int64_t id = p->created()->giftId;
  ASSERT_TRUE(waitUntil([&] { return checks(id) == 1; }));  // once as the browser took the page
  // With the check made on opening, sixty ticks bring the count to 1 + 60 = 61. The 61st tick
  // sends no request and only stops the timer, hence one more step than there are polled checks.
  for (int tick = 0; tick < 61; ++tick) clock->advance(GiftPurchasePageState::kPollEvery);
  ASSERT_TRUE(waitUntil([&] { return checks(id) == 61; }));
  EXPECT_EQ(clock->pending(), 0u) << "the 61st tick ends the poll";
  // Five more minutes must not start the poll again.
  clock->advance(std::chrono::minutes(5));
  EXPECT_EQ(clock->pending(), 0u);
  EXPECT_TRUE(ready.empty());

  backend_->call("POST", "/_testbed/gifts/pay", {{"id", id}});
  // A check by hand works without the timer and is the 62nd request. It finds the gift paid and
  // opens the ready page.
  p->checkByHand();
  ASSERT_TRUE(waitUntil([&] { return ready.size() == 1; }));
  EXPECT_TRUE(ready[0].second) << "found paid: just paid";
  EXPECT_EQ(ready[0].first.status, "paid");
  EXPECT_EQ(checks(id), 62);
}

TEST_F(GiftPurchase, TwoOverlappingChecksOpenOneReadyPage) {
  auto p = page(buying());
  waitFor(p->pay());
  ASSERT_TRUE(p->created());
  backend_->call("POST", "/_testbed/gifts/pay", {{"id", p->created()->giftId}});
  // Both checks start before either is awaited, so both can find the gift paid. Each reports a
  // settled result, but the page may open the ready page just once.
  auto first = p->checkOnce();
  auto second = p->checkOnce();
  EXPECT_TRUE(waitFor(std::move(first)));
  EXPECT_TRUE(waitFor(std::move(second)));
  EXPECT_EQ(ready.size(), 1u);
}

TEST_F(GiftPurchase, ACanceledPaymentReturnsToTheFilledForm) {
  auto p = page(buying());
  p->setTexts(QStringLiteral("Ana"), QStringLiteral("Hi"), QStringLiteral("Bo"));
  waitFor(p->pay());
  ASSERT_TRUE(p->created());
  const std::int64_t first = p->created()->giftId;
  backend_->call("POST", "/_testbed/gifts/cancel", {{"id", first}});
  // True means that the payment is settled, which includes a canceled one.
  EXPECT_TRUE(waitFor(p->checkOnce()));
  EXPECT_EQ(p->stage(), Stage::form);
  EXPECT_EQ(p->error(), "gift_payment_canceled");
  EXPECT_FALSE(p->created());
  // The poll has to stop along with the gift, or its timer would go on for a payment that no
  // longer exists.
  EXPECT_EQ(clock->pending(), 0u);
  // Nothing is entered again before this payment, so the name and message in the new request come
  // from what the form kept.
  waitFor(p->pay());
  ASSERT_TRUE(p->created());
  EXPECT_NE(p->created()->giftId, first) << "paying again makes a new gift";
  const Json body = Json::parse(backend_->lastTo("POST", "/gifts")["body"].get<std::string>());
  EXPECT_EQ(body["recipient_name"], "Ana");
  EXPECT_EQ(body["message"], "Hi");
}

TEST_F(GiftPurchase, ResumingPaysAnUnpaidGatewayGiftAgainButNoStoreGift) {
  Gift store = Gift::fromJson({{"id", 77}, {"status", "pending_payment"}, {"payment_method", "apple_iap"},
                               {"term_months", 3}});
  // Resuming begins as the page starts, with no call to pay(). A gift bought through Apple cannot
  // be paid on this route, so the page begins in waiting and then reports the wrong store.
  auto s = page(GiftPurchasePageState::resumeInputs(store));
  EXPECT_EQ(s->stage(), Stage::waiting);
  ASSERT_TRUE(waitUntil([&] { return s->resumeFailed(); }));
  EXPECT_EQ(s->error(), "gift_resume_wrong_store");
  EXPECT_FALSE(s->busy());

  // This gift is created through the API, not by a page, so the one address in opened must come
  // from resuming it.
  GiftForm f;
  f.termMonths = 3;
  const auto created = waitFor(GiftApi::create(f, QStringLiteral("stripe_card")));
  ASSERT_TRUE(created.isSuccess());
  const auto unpaid = waitFor(GiftApi::get(created.data->giftId));
  auto g = page(GiftPurchasePageState::resumeInputs(*unpaid.data));
  ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));
  // The backend marks the address of a repeated payment, which tells it from the one create()
  // returned.
  EXPECT_TRUE(opened[0].contains("again=1"));
  EXPECT_EQ(g->stage(), Stage::waiting);
  backend_->call("POST", "/_testbed/gifts/cancel", {{"id", created.data->giftId}});
  // The same cancellation sends an ordinary purchase back to its form. Here there is no filled
  // form to return to, so the page stays in waiting and shows the failure there.
  EXPECT_TRUE(waitFor(g->checkOnce()));
  EXPECT_EQ(g->stage(), Stage::waiting) << "resume mode never shows the form";
  EXPECT_TRUE(g->resumeFailed());
  EXPECT_EQ(g->error(), "gift_payment_canceled");
}

}  // namespace
}  // namespace tolvan::app
