// Orders against the testbed backend program: the body the server
// fingerprints, one idempotency key across every resend and across a
// restart, the waits the server asks for, the refusal table, and paying and
// dismissing an unpaid order without letting an id move the request.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

#include "app/models/checkout_failure_details.h"
#include "app/services/checkout_keys.h"
#include "app/services/my_api.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/commerce_fixture.h"
#include "tests/support/qt_wait_until.h"
#include "tests/support/wait_until.h"

namespace tolvan::services {
namespace {

using async::waitFor;
using tolvan::testing::ApiBaseOverride;
using tolvan::testing::appErrors;
using testing::pauses;
using testing::wallClock;
using Json = nlohmann::ordered_json;
namespace details = models::checkout_details;

// Fixture for the order tests, with nothing of its own. The tests lean on shared state from the
// base: a wall clock they move by hand, a record of the waits between requests, and a key folder
// under a temporary directory. The limits they set on MyAPI are static, so a test sets its own
// before its first order.
class Orders : public tolvan::testing::CommerceApi {};

TEST_F(Orders, TheBodyKeepsItsKeyOrderAndSendsOnlyWhatWasAsked) {
  struct Case {
    const char* name;
    OrderOptions options;
    const char* expected;
  };
  // Numbers the groups from 10 and gives only the first a city. locations(3) makes 10 with city
  // "c", then 11 and 12 without one, which shows that an absent city leaves its key out.
  const auto locations = [](int n) {
    std::vector<OrderLocation> out;
    for (int i = 0; i < n; ++i)
      out.push_back({QString::number(10 + i),
                     i == 0 ? std::optional<QString>(QStringLiteral("c")) : std::nullopt});
    return out;
  };
  // No quantity is set here, yet the body says 3: for a subscription it is the number of
  // locations.
  OrderOptions subscribed;
  subscribed.subscribe = true;
  subscribed.locations = locations(3);
  // A one-time shared order does send its quantity of 2, and the store territory goes along
  // because the tier is shared.
  OrderOptions shared;
  shared.vpnTier = QStringLiteral("shared");
  shared.quantity = 2;
  shared.storeTerritory = QStringLiteral("DE");
  shared.storeQuoteId = QStringLiteral("q1");
  // For a one-time personal order neither the quantity of 4 nor the single location is sent; the
  // group and city arguments already name the place.
  OrderOptions personalQuantity;
  personalQuantity.quantity = 4;
  personalQuantity.locations = locations(1);
  // Without subscribe the trial flag has no effect: the intent stays "paid" and no trial key is
  // sent. The protocol is trimmed and put in lower case, to "wireguard".
  OrderOptions trialAlone;
  trialAlone.trial = true;
  trialAlone.protocolId = QStringLiteral("  WireGuard ");
  OrderOptions trial;
  trial.subscribe = true;
  trial.trial = true;
  // A protocol of nothing but spaces counts as none. This row also has no locations, and a
  // subscription then sends quantity 1.
  trial.protocolId = QStringLiteral("   ");
  OrderOptions extras;
  extras.referralAmount = 2;
  extras.referralTotal = 3.5;
  extras.promoCode = QStringLiteral("SPRING");
  // Empty texts are not treated alike. An empty promo quote id is dropped, while the empty store
  // product id below is sent as "".
  extras.promoQuoteId = QStringLiteral("");
  extras.storeProductId = QStringLiteral("");
  extras.storeTrial = true;
  extras.storeTerritory = QStringLiteral("DE");  // personal: not sent
  extras.ruOpenCheck = true;
  extras.acceptClosed = true;
  const Case cases[] = {
      {"subscription of three locations", subscribed,
       R"({"pricing_id":"pr","purchase_intent":"paid","group_id":"7","city_id":"fra","subscribe":true,"quantity":3,"locations":[{"group_id":"10","city_id":"c"},{"group_id":"11"},{"group_id":"12"}],"currency":"EUR","payment_method":"card"})"},
      {"one-time shared above one", shared,
       R"({"pricing_id":"pr","purchase_intent":"paid","vpn_tier":"shared","group_id":"7","city_id":"fra","store_territory":"DE","store_quote_id":"q1","quantity":2,"currency":"EUR","payment_method":"card"})"},
      {"one-time personal, one location", personalQuantity,
       R"({"pricing_id":"pr","purchase_intent":"paid","group_id":"7","city_id":"fra","currency":"EUR","payment_method":"card"})"},
      {"trial without subscribe", trialAlone,
       R"({"pricing_id":"pr","purchase_intent":"paid","group_id":"7","city_id":"fra","currency":"EUR","payment_method":"card","protocol_id":"wireguard"})"},
      {"trial subscription", trial,
       R"({"pricing_id":"pr","purchase_intent":"trial","group_id":"7","city_id":"fra","subscribe":true,"quantity":1,"trial":true,"currency":"EUR","payment_method":"card"})"},
      {"referral, promo, store and closed location", extras,
       R"({"pricing_id":"pr","purchase_intent":"paid","use_referral_balance":true,"expected_referral_amount":2.0,"expected_checkout_total":3.5,"promo_code":"SPRING","group_id":"7","city_id":"fra","store_trial":true,"store_product_id":"","currency":"EUR","payment_method":"card","ru_open_check":true,"accept_closed":true})"},
  };
  for (const auto& c : cases) {
    // orderBody only builds the JSON and sends nothing, so these rows need no backend. The key
    // order is checked because the server fingerprints the text of the body.
    const auto body =
        MyAPI::orderBody(QStringLiteral("pr"), QStringLiteral("EUR"), QStringLiteral("card"),
                         QStringLiteral("7"), QStringLiteral("fra"), c.options);
    EXPECT_EQ(body.dump(), c.expected) << c.name;
  }

  // A replaced invoice travels as a number, and a successful order ends it.
  MyAPI::setReplacingInvoiceId(QStringLiteral("x12"));
  // "x12" is not a number, so the key is left out altogether and the order goes ahead as a fresh
  // one.
  EXPECT_FALSE(MyAPI::orderBody("pr", "EUR", "card", {}, {}, {}).contains("replaces_invoice_id"));
  MyAPI::setReplacingInvoiceId(QStringLiteral("12"));
  const auto order = place(QStringLiteral("pr-replace"));
  ASSERT_TRUE(order.isSuccess()) << order.message.value_or("").toStdString();
  EXPECT_EQ(
      orderRequests().back()["body"],
      R"({"pricing_id":"pr-replace","purchase_intent":"paid","group_id":"7","city_id":"fra","currency":"EUR","payment_method":"card","replaces_invoice_id":12})")
      << "the wire body is the fingerprinted text";
  EXPECT_EQ(MyAPI::replacingInvoiceId(), std::nullopt);
}

TEST_F(Orders, OneKeyCoversTheTransportResendAndThreeProcessingResends) {
  // The first answer is held for 4000 ms against a limit of 1000 ms, so the first request is lost
  // and the transport resend follows.
  MyAPI::orderReceiveLimit = std::chrono::milliseconds(1000);
  backend_->fault({{"route", "POST /orders/create"}, {"mode", "stall"}, {"delay_ms", 4000}});
  const Json processing{
      {"status", "error"}, {"message", "still working"}, {"error_code", "checkout_processing"}};
  // The faults are used in the order they were queued, one for each request after the lost one.
  // They cover a wait that is too short, one that is too long, a word and a date.
  for (const char* retryAfter : {"0", "60", "soon", "Wed, 21 Oct 2026 07:28:00 GMT"})
    backend_->fault({{"route", "POST /orders/create"},
                     {"status", 409},
                     {"body", processing},
                     {"headers", {{"Retry-After", retryAfter}}}});
  // The error count runs on across tests, so only its change during this order means anything.
  const int errorsBefore = appErrors();
  const auto result = place(QStringLiteral("pr-resend"));
  EXPECT_EQ(result.code, "checkout_processing");
  EXPECT_EQ(result.message, "checkout_recovery_title");
  ASSERT_TRUE(result.details);
  const auto outcome = details::outcome(Json::parse(result.details->dump()));
  ASSERT_TRUE(outcome);
  // The reason tells the two unknown outcomes apart: "processing" when the server said so,
  // "timeout" when no answer came.
  EXPECT_EQ(outcome->reason, "processing");
  EXPECT_EQ(outcome->paymentMethod, "card");
  EXPECT_EQ(appErrors(), errorsBefore) << "an unknown outcome is expected, not an error";
  // The first 1000 ms precede the transport resend. Then "0" is raised to 1000, "60" is cut to
  // 10000, and "soon" falls back to 3000. The answer with the date ends the attempts, so it is
  // followed by no wait.
  EXPECT_EQ(pauses(), (std::vector<long long>{1000, 1000, 10000, 3000}));

  const auto sent = orderRequests();
  ASSERT_EQ(sent.size(), 5u) << "first, transport resend, three processing resends";
  const std::string key = sent[0]["headers"].value("idempotency-key", "");
  EXPECT_EQ(key.size(), 36u);
  // Key and body must both stay the same. The same key over a changed body would no longer
  // describe one order to the server.
  for (const auto& r : sent) {
    EXPECT_EQ(r["headers"].value("idempotency-key", ""), key);
    EXPECT_EQ(r["body"], sent[0]["body"]);
  }

  // The outcome was unknown: the same cart a moment later is the same order to the server.
  backend_->clearFaults();
  const auto again = place(QStringLiteral("pr-resend"));
  ASSERT_TRUE(again.isSuccess());
  EXPECT_EQ(lastKey(), key);
}

TEST_F(Orders, ASecondLostAnswerIsAnUnknownOutcomeAfterOneShortWait) {
  MyAPI::orderReceiveLimit = std::chrono::milliseconds(800);
  // Two stalls are needed, one for the first request and one for its resend. With a single one the
  // resend would be answered and the order would succeed.
  backend_->fault(
      {{"route", "POST /orders/create"}, {"mode", "stall"}, {"delay_ms", 3000}, {"times", 2}});
  const auto result = place(QStringLiteral("pr-lost"));
  EXPECT_EQ(result.code, "checkout_processing");
  const auto outcome = details::outcome(Json::parse(result.details.value_or(nullptr).dump()));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->reason, "timeout");
  // One wait lies between the two requests and none follows the second loss: the transport resend
  // happens only once.
  EXPECT_EQ(pauses(), (std::vector<long long>{1000}));
  EXPECT_EQ(orderRequests().size(), 2u);
}

TEST_F(Orders, AKeyLivesForTwoMinutesFromItsFirstRequestAndARefusalForgetsIt) {
  const auto first = place(QStringLiteral("pr-life"));
  ASSERT_TRUE(first.isSuccess());
  const std::string key = lastKey();

  // Exactly 120 s after the first request the key still holds, so the limit is inclusive.
  wallClock() = wallClock().addSecs(120);
  const auto repeat = place(QStringLiteral("pr-life"));
  ASSERT_TRUE(repeat.isSuccess());
  EXPECT_EQ(lastKey(), key);
  EXPECT_EQ(repeat.data->invoiceId, first.data->invoiceId) << "the server answers the same order";

  // This is 121 s after the first request but only 1 s after the repeat. A new key here shows that
  // using a key does not extend its life.
  wallClock() = wallClock().addSecs(1);
  ASSERT_TRUE(place(QStringLiteral("pr-life")).isSuccess());
  EXPECT_NE(lastKey(), key) << "121 s after the first request";

  // Another value, or another account revision, is another order.
  const std::string third = lastKey();
  // Despite its name, the variable changes only subscribe. That one value is enough to make it
  // another cart with its own key.
  OrderOptions quantity;
  quantity.subscribe = true;
  ASSERT_TRUE(place(QStringLiteral("pr-life"), quantity).isSuccess());
  EXPECT_NE(lastKey(), third);
  // The clock has not moved since the third key, and the cart below is the one it was made for.
  // Only the new account revision can explain a different key.
  ApiBaseOverride::signIn(backend_->session());
  ASSERT_TRUE(place(QStringLiteral("pr-life")).isSuccess());
  EXPECT_NE(lastKey(), third);

  OrderOptions promo;
  promo.promoCode = QStringLiteral("OLD");
  // A plain refusal settles the outcome: no order was made, so keeping the key would only tie the
  // next attempt to the refused one.
  backend_->fault({{"route", "POST /orders/create"},
                   {"status", 400},
                   {"body", {{"status", "error"}, {"error_code", "promo_expired"}}}});
  const auto refused = place(QStringLiteral("pr-promo"), promo);
  EXPECT_EQ(refused.code, "promo_expired");
  EXPECT_EQ(refused.message, "promo_expired");
  const std::string refusedKey = lastKey();
  // Same cart, same promo code and no time passed, so the new key is due to the refusal alone.
  ASSERT_TRUE(place(QStringLiteral("pr-promo"), promo).isSuccess());
  EXPECT_NE(lastKey(), refusedKey);
}

TEST_F(Orders, AfterARestartTheSameCartSendsTheSameKey) {
  // The first request is on its way when the app stops: its key is on disk already.
  MyAPI::orderReceiveLimit = std::chrono::milliseconds(20'000);
  backend_->fault({{"route", "POST /orders/create"}, {"mode", "stall"}, {"delay_ms", 1500}});
  // The result is kept and not awaited, so that the test can act while the first request is still
  // open. The receive limit of 20 s leaves room for the answer, which comes after 1.5 s.
  auto inFlight = MyAPI::createOrder(QStringLiteral("pr-crash"), QStringLiteral("EUR"),
                                     QStringLiteral("card"), QStringLiteral("7"), {}, std::nullopt);
  // Waiting runs the event loop, which the request needs in order to go out. lastKey can be read
  // only once the backend has logged it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !orderRequests().empty(); }, test::kEventDeadlineMs))
      << "the first order's request";
  const std::string key = lastKey();
  // The file must exist while the answer is still outstanding. A key saved only afterwards would
  // be missing in the very case it is meant for.
  EXPECT_EQ(QDir(dir.path() + QStringLiteral("/keys")).entryList(QDir::Files).size(), 1);
  // Forgetting the keys in memory stands in for a restart. The next order can find its key only in
  // the folder.
  CheckoutKeys::instance().dropMemoryForTesting();

  // 100 s is within the two minutes, so the saved key is still good; the last part of this test
  // uses 121 s for the opposite case.
  wallClock() = wallClock().addSecs(100);
  const auto again =
      waitFor(MyAPI::createOrder(QStringLiteral("pr-crash"), QStringLiteral("EUR"),
                                 QStringLiteral("card"), QStringLiteral("7"), {}, std::nullopt));
  ASSERT_TRUE(again.isSuccess());
  EXPECT_EQ(lastKey(), key);
  // The first order is awaited only now, after the second has its answer. Both must name the same
  // invoice, whichever the server dealt with first.
  const auto first = waitFor(std::move(inFlight));
  ASSERT_TRUE(first.isSuccess());
  EXPECT_EQ(first.data->invoiceId, again.data->invoiceId) << "one order, not two";

  EXPECT_TRUE(QDir(dir.path() + QStringLiteral("/keys")).entryList(QDir::Files).isEmpty())
      << "a made order needs no key on disk";

  // An unknown outcome stays on disk, but only for its two minutes.
  backend_->fault({{"route", "POST /orders/create"}, {"status", 503}, {"body", Json::object()}});
  ASSERT_EQ(place(QStringLiteral("pr-unknown")).code, "checkout_processing");
  const std::string unknownKey = lastKey();
  CheckoutKeys::instance().dropMemoryForTesting();
  // The key file is still there but one second too old. Its age has to be checked on reading,
  // since nothing in memory is left to tell.
  wallClock() = wallClock().addSecs(121);
  ASSERT_TRUE(place(QStringLiteral("pr-unknown")).isSuccess());
  EXPECT_NE(lastKey(), unknownKey);
}

TEST_F(Orders, AKilledProcessesOrderKeepsItsKeyForTheNextStart) {
  wallClock() = QDateTime::currentDateTimeUtc();  // the killed process kept real time
  // Eight seconds keep the request unanswered while the process is killed, so the writer cannot
  // settle its order and drop the key.
  backend_->fault({{"route", "POST /orders/create"}, {"mode", "stall"}, {"delay_ms", 8000}});
  QProcess writer;
  // The writer gets the same backend, token and key folder as this process. The folder is the only
  // way for its key to get here.
  writer.start(QStringLiteral(ORDER_WRITER),
               {backend_->base(), backend_->caPath(), *MyAPI::accessToken,
                dir.path() + QStringLiteral("/keys"), QStringLiteral("pr-killed")});
  ASSERT_TRUE(writer.waitForStarted(10'000));
  QDeadlineTimer deadline(30'000);
  // Also ends when the writer exits early or 30 s pass, so a broken start fails at the assertion
  // below with the writer's own error output instead of hanging.
  while (orderRequests().empty() && !deadline.hasExpired() && writer.state() == QProcess::Running)
    tolvan::test::waitForEvents(std::chrono::milliseconds(50));
  ASSERT_FALSE(orderRequests().empty()) << writer.readAllStandardError().toStdString();
  ::kill(pid_t(writer.processId()), SIGKILL);
  // SIGKILL leaves the writer no chance to save anything on its way out, so whatever is found on
  // disk was written before the request went out.
  ASSERT_TRUE(writer.waitForFinished(10'000));
  const std::string key = lastKey();
  ASSERT_EQ(key.size(), 36u);

  // The cart must match the one the writer sent, as the key belongs to the cart. No clock step is
  // needed here: both processes go by real time.
  const auto again =
      waitFor(MyAPI::createOrder(QStringLiteral("pr-killed"), QStringLiteral("EUR"),
                                 QStringLiteral("card"), QStringLiteral("7"), {}, std::nullopt));
  ASSERT_TRUE(again.isSuccess()) << again.message.value_or("").toStdString();
  EXPECT_EQ(lastKey(), key) << "the restarted app sends the cart under the same key";
}

TEST_F(Orders, RefusalsGiveTheirCodeTextDetailsAndKeyFate) {
  // One answer with everything that hangs on it: code, text, details, whether an error is
  // reported, and whether the next order reuses the key.
  struct Case {
    const char* name;
    int status;
    Json body;
    bool promo;
    // Empty where the code is unusable (a space in it, 101 characters, a number) and also for
    // trial_quantity_limit, which is given as the message only.
    std::optional<QString> code;
    QString message;
    std::string detailsType;
    // False for the unknown outcomes and also for an unavailable gateway and a lack of shared
    // capacity, which are ordinary states and not errors.
    bool errorEvent;
    // True exactly where the outcome is unknown. The status does not decide it: a bare 503 keeps
    // the key, while a 503 that says gateway_unavailable is a clear refusal and frees it.
    bool keyKept;
  };
  const std::string longCode(101, 'a');
  const Case cases[] = {
      {"bare server error", 503, Json::object(), false, "checkout_processing",
       "checkout_recovery_title", details::kOutcomeUnknown, false, true},
      {"gateway unavailable",
       503,
       {{"error_code", "gateway_unavailable"}, {"alternatives", {"crypto"}}},
       false,
       "gateway_unavailable",
       "checkout_gateway_unavailable_body",
       details::kGatewayUnavailable,
       false,
       false},
      {"closed from Russia",
       409,
       {{"error_code", "location_not_open_from_russia"}, {"alternatives", Json::array()}},
       false,
       "location_not_open_from_russia",
       "ru_closed_title",
       details::kRuClosed,
       true,
       false},
      {"trial quantity",
       400,
       {{"error_code", "trial_quantity_limit"}},
       false,
       std::nullopt,
       "trial_quantity_limit",
       "",
       true,
       false},
      {"shared capacity",
       409,
       {{"error_code", "shared_capacity_preparing"},
        {"capacity_request", {{"id", 5}, {"state", "waiting"}}}},
       false,
       "shared_capacity_preparing",
       "shared_error_capacity",
       details::kSharedCapacity,
       false,
       false},
      {"shared location",
       400,
       {{"error_code", "shared_location_mismatch"}},
       false,
       "shared_location_mismatch",
       "shared_error_location",
       "",
       true,
       false},
      {"promo held by an unpaid order",
       409,
       {{"error_code", "promo_already_used"}, {"pending_order_id", "77"}},
       true,
       "promo_already_used",
       "promo_already_used",
       details::kPromoBlock,
       true,
       false},
      {"unknown promo refusal",
       400,
       {{"error_code", "promo_period_ineligible"}},
       true,
       "promo_period_ineligible",
       "promo_unavailable",
       "",
       true,
       false},
      {"blank message, code with a space",
       400,
       {{"message", "  "}, {"error_code", "bad code"}},
       false,
       std::nullopt,
       "400_bad_request_incorrect_or_missing_parameters",
       "",
       true,
       false},
      {"code of 101 characters",
       422,
       {{"message", "no"}, {"error_code", longCode}},
       false,
       std::nullopt,
       "no",
       "",
       true,
       false},
      {"numeric error code, text code",
       400,
       {{"error_code", 5}, {"code", "x"}},
       false,
       std::nullopt,
       "400_bad_request_incorrect_or_missing_parameters",
       "",
       true,
       false},
      {"2xx refusal",
       200,
       {{"status", "error"}, {"message", "nope"}, {"code", "order.closed"}},
       false,
       "order.closed",
       "nope",
       "",
       true,
       false},
      {"2xx success without an order",
       200,
       {{"status", "success"}},
       false,
       "checkout_processing",
       "checkout_recovery_title",
       details::kOutcomeUnknown,
       false,
       true},
      {"2xx success with an unreadable order",
       201,
       {{"status", "success"}, {"data", {{"payment_url", 5}}}},
       false,
       "checkout_processing",
       "checkout_recovery_title",
       details::kOutcomeUnknown,
       false,
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own pricing id, hence its own cart, so a key kept by one row cannot turn up
    // in the next.
    const QString pricing = QStringLiteral("pr-refusal-%1").arg(++n);
    OrderOptions options;
    if (c.promo) options.promoCode = QStringLiteral("CODE");
    backend_->fault({{"route", "POST /orders/create"}, {"status", c.status}, {"body", c.body}});
    const int errorsBefore = appErrors();
    const auto result = place(pricing, options);
    EXPECT_FALSE(result.isSuccess());
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(details::typeOf(Json::parse(result.details.value_or(nullptr).dump())), c.detailsType);
    EXPECT_EQ(appErrors() > errorsBefore, c.errorEvent);
    const std::string key = lastKey();
    // The fault is used up by the first order, so this one must succeed. It sends the same cart,
    // which makes the comparison of keys below meaningful.
    ASSERT_TRUE(place(pricing, options).isSuccess());
    EXPECT_EQ(lastKey() == key, c.keyKept);
  }
}

TEST_F(Orders, PayingAndDismissingNeverLetAnIdMoveTheRequest) {
  backend_->patchAccount({{"pending_orders", {{{"invoice_id", "41"}, {"service_id", "5"}}}}});
  const ScopePtr scope = MyAPI::captureAccountRequestScope();
  // The revision is passed beside the scope and checked on its own: further down, revision + 1 is
  // refused although the scope is still current.
  const int revision = MyAPI::accountRevision().value();
  const auto paid =
      waitFor(MyAPI::payPendingOrder("41", "crypto", scope, revision, [] { return true; }));
  ASSERT_TRUE(paid.isSuccess()) << paid.message.value_or("").toStdString();
  EXPECT_EQ(*paid.data, "https://pay.tolvanvpn.test/invoice/41?method=crypto");
  EXPECT_EQ(backend_->lastTo("POST", "/orders/41/pay")["body"], R"({"payment_method":"crypto"})");

  // Order 42 is not among the pending orders set up above, and the user is told that it is gone.
  EXPECT_EQ(waitFor(MyAPI::payPendingOrder("42", "crypto", scope, revision, {})).message,
            "pay_order_gone");
  EXPECT_EQ(waitFor(MyAPI::payPendingOrder("41", "crypto", scope, revision + 1, {})).code,
            "account_superseded");

  backend_->clearLog();
  // An invoice id must consist of digits. Where a service id is escaped and sent, these are turned
  // away before any request, the empty one and "12a" included.
  for (const char* id : {"1/../2", "7?x=1", "%2e%2e", "", "12a"}) {
    EXPECT_FALSE(waitFor(MyAPI::payPendingOrder(id, "crypto", scope, revision, {})).isSuccess());
    // The result is not looked at; the check of the log after the loop shows whether anything was
    // sent.
    waitFor(MyAPI::dismissPendingOrder(id, scope, {}));
  }
  // rfind with position 0 looks only at the start of the target, so npos means that it does not
  // begin with "/orders/".
  for (const auto& target : backend_->loggedTargets())
    EXPECT_EQ(target.rfind("/orders/", 0), std::string::npos) << target;

  waitFor(MyAPI::dismissPendingOrder("41", scope, {}));
  EXPECT_FALSE(backend_->lastTo("POST", "/orders/41/dismiss").is_null());
  // Asking the server again shows that the dismissal took effect there and not just in the app.
  const auto pending = waitFor(MyAPI::getPendingOrders());
  ASSERT_TRUE(pending.isSuccess());
  EXPECT_TRUE(pending.data->empty());
}

TEST_F(Orders, PendingOrdersSkipWhatIsNoOrderAndAskInTheLanguage) {
  // The list mixes one order with a number and a text. The two strays are skipped without failing
  // the whole answer, which leaves one order.
  backend_->patchAccount({{"pending_orders", {{{"invoice_id", "41"}}, 7, "x"}}});
  const auto orders = waitFor(MyAPI::getPendingOrders(std::nullopt, QStringLiteral("pt BR")));
  ASSERT_TRUE(orders.isSuccess());
  ASSERT_EQ(orders.data->size(), 1u);
  EXPECT_EQ(orders.data->front().invoiceId, "41");
  // The space in the language is sent as a plus sign here, while the store quote query writes it
  // as %20. The tests pin both forms.
  EXPECT_EQ(backend_->lastTo("GET", "/orders/pending")["target"], "/orders/pending?lang=pt+BR");

  backend_->fault({{"route", "GET /orders/pending"},
                   {"status", 200},
                   {"body", {{"status", "success"}, {"data", {{"a", 1}}}}}});
  // An object where a list belongs reads as no pending orders, and the call still counts as a
  // success.
  const auto objectData = waitFor(MyAPI::getPendingOrders());
  ASSERT_TRUE(objectData.isSuccess());
  EXPECT_TRUE(objectData.data->empty());

  // An older revision is refused, and both code and message say account_superseded. Without a
  // revision, as in the call before, there is nothing to compare.
  const auto stale = waitFor(MyAPI::getPendingOrders(MyAPI::accountRevision().value() - 1));
  EXPECT_EQ(stale.code, "account_superseded");
  EXPECT_EQ(stale.message, "account_superseded");
}

}  // namespace
}  // namespace tolvan::services
