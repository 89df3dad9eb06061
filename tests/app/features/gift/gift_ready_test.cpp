// The ready page's toast, sharing and delivery, and the recurring panel,
// against the testbed backend, with the opener and the clipboard recorded.

#include <gtest/gtest.h>

#include <QTest>

#include "app/features/gift/gift_api.h"
#include "app/features/gift/gift_ready_page.h"
#include "app/services/outbound_links.h"
#include "platform/async/completer.h"
#include "tests/app/services/support/commerce_fixture.h"
#include "tests/app/widgets/manual_checkout_clock.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using Json = nlohmann::ordered_json;

// Drives the ready page and the recurring panel through recorded ports and checks what was copied,
// launched, toasted or posted. The fixture pays a gift on the testbed backend, reads it back and
// starts a page on it; toast time moves when a test advances the manual clock. The link opener and
// the site resolver are set through references that outlive a test, so SetUp saves them and
// TearDown puts them back. heldHost turns a completer into a resolver's answer, which lets a test
// keep one share in flight until it completes the host.
async::Task<QString> heldHost(std::shared_ptr<async::Completer<QString>> host) {
  co_return co_await *host;
}

class GiftReady : public tolvan::testing::CommerceApi {
 protected:
  void SetUp() override {
    CommerceApi::SetUp();
    clock = std::make_shared<tolvan::testing::ManualClock>();
    copied.clear();
    launched.clear();
    savedOpener = urlOpener();
    // The recorder captures this, so it must be gone before the fixture is. It notes the address
    // even when it then answers false, as if no app took it.
    urlOpener() = [this](const QUrl& url) {
      launched.push_back(url.toString(QUrl::FullyEncoded));
      return openerTakes;
    };
    savedResolver = siteBaseResolver();
  }
  void TearDown() override {
    urlOpener() = savedOpener;
    siteBaseResolver() = savedResolver;
    CommerceApi::TearDown();
  }
  // Creates a three-month gift, marks it paid through the testbed route and reads it again,
  // because the reply to create() came before the payment.
  Gift paid() {
    GiftForm f;
    f.termMonths = 3;
    f.recipientName = QStringLiteral("Ana");
    const auto created = waitFor(GiftApi::create(f, QStringLiteral("stripe_card")));
    EXPECT_TRUE(created.isSuccess());
    backend_->call("POST", "/_testbed/gifts/pay", {{"id", created.data->giftId}});
    return *waitFor(GiftApi::get(created.data->giftId)).data;
  }
  std::unique_ptr<GiftReadyPageState> page(Gift gift) {
    auto p = std::make_unique<GiftReadyPageState>();
    GiftReadyPageState::Ports ports;
    ports.clock = clock;
    ports.languageCode = QStringLiteral("en");
    ports.copyText = [this](QString t) { copied.push_back(t); };
    ports.confirm = [this](QString kind) -> async::Task<bool> {
      asked.push_back(kind);
      co_return confirmAnswer;
    };
    ports.close = [this](std::optional<bool> r) { closedWith = r; };
    p->start(std::move(gift), true, std::move(ports));
    return p;
  }
  int shares() {
    int n = 0;
    for (const auto& e : backend_->log()) n += e["method"] == "POST" && e["path"].get<std::string>().ends_with("/shared");
    return n;
  }

  std::shared_ptr<tolvan::testing::ManualClock> clock;
  std::vector<QString> copied;
  std::vector<QString> launched;
  std::vector<QString> asked;
  bool openerTakes = true;
  bool confirmAnswer = true;
  // Two levels: empty means the page was not closed, an outer value holding nullopt means closed
  // without a result. The close port assigns an optional<bool>, which sets the outer level even
  // when the result itself is empty.
  std::optional<std::optional<bool>> closedWith;
  std::function<bool(const QUrl&)> savedOpener;
  std::function<async::Task<QString>()> savedResolver;
};

// With 3 s a toast, the first would end at 3 s and the second, shown at 2 s, at 5 s. The checks
// fall at 2, 4 and 5 s.
TEST_F(GiftReady, ASecondToastReplacesTheFirstAndKeepsItsOwnThreeSeconds) {
  auto p = page(Gift::fromJson({{"id", 1}, {"status", "paid"}, {"code", "X"}}));
  p->say(QStringLiteral("first"));
  clock->advance(std::chrono::milliseconds(2000));
  p->say(QStringLiteral("second"));
  EXPECT_EQ(p->toast(), "second");
  clock->advance(std::chrono::milliseconds(2000));
  EXPECT_EQ(p->toast(), "second") << "the first one's timer no longer clears it";
  clock->advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(p->toast(), "");
}

TEST_F(GiftReady, SharingRunsOneActionAtATimeAndCopiesWhatNoAppTakes) {
  const Gift gift = paid();
  ASSERT_TRUE(gift.isShareable());
  auto p = page(gift);
  // The first action waits on the site host until the second tap is in.
  const auto host = async::Completer<QString>::create();
  siteBaseResolver() = [host] { return heldHost(host); };
  // Not waited for yet. The test relies on share() running as far as the held host at once, so
  // that the page is already busy at the second tap.
  auto first = p->share(GiftShareChannel::copyCode);
  waitFor(p->share(GiftShareChannel::copyLink));
  EXPECT_TRUE(copied.empty());
  host->complete(QStringLiteral("https://tolvanvpn.com"));
  waitFor(std::move(first));
  ASSERT_EQ(copied.size(), 1u) << "the second tap while the first ran did nothing";
  EXPECT_EQ(copied[0], GiftCode::format(gift.code));
  EXPECT_EQ(p->toast(), "gift_toast_code_copied");
  // The report to the backend is polled for, as it may reach the log after the share task is done;
  // 30 s is a limit, not a delay.
  ASSERT_TRUE(QTest::qWaitFor([&] { return shares() == 1; }, 30'000));

  // A messenger link that nothing opens copies the text instead.
  openerTakes = false;
  waitFor(p->share(GiftShareChannel::viber));
  // One launch is recorded although the opener refused it, which shows that the app was tried as
  // well as the text copied.
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_TRUE(launched[0].startsWith("viber://forward?text="));
  EXPECT_EQ(p->toast(), "gift_toast_text_copied");
  EXPECT_TRUE(copied.back().contains(gift.link));
  // No share sheet here: the system entry copies too.
  waitFor(p->share(GiftShareChannel::system));
  EXPECT_EQ(p->toast(), "gift_toast_text_copied");
  EXPECT_EQ(launched.size(), 1u);
}

TEST_F(GiftReady, SharedLinksMoveToTheReachableSiteHost) {
  siteBaseResolver() = []() -> async::Task<QString> { co_return QStringLiteral("https://mirror.example:8443"); };
  const Gift gift = paid();
  auto p = page(gift);
  ASSERT_TRUE(gift.link.startsWith("https://tolvanvpn.com/gift/"));
  waitFor(p->share(GiftShareChannel::copyLink));
  ASSERT_EQ(copied.size(), 1u);
  // Scheme, host and port come from the resolver; the path with the code stays.
  EXPECT_EQ(copied[0], "https://mirror.example:8443/gift/" + gift.code);
  std::optional<QString> qrLink;
  GiftReadyPageState::Ports ports;
  ports.clock = clock;
  // The port writes to qrLink by reference, so qrLink is declared before q and outlives it.
  ports.showQr = [&](QString link, Gift) { qrLink = link; };
  GiftReadyPageState q;
  q.start(gift, false, ports);
  waitFor(q.share(GiftShareChannel::qr));
  EXPECT_EQ(qrLink, copied[0]);
}

TEST_F(GiftReady, DeliveryIsSavedWithTheCardsLanguageAndCancelled) {
  const Gift gift = paid();
  auto p = std::make_unique<GiftReadyPageState>();
  GiftReadyPageState::Ports ports;
  ports.clock = clock;
  // Answers at once with an address and nullopt in the first field; the delivery line then reads
  // as soon.
  ports.deliveryDialog = [](QString, bool) -> async::Task<std::optional<GiftDeliveryChoice>> {
    co_return GiftDeliveryChoice{std::nullopt, false, QStringLiteral("ana@mail.example")};
  };
  p->start(gift, false, std::move(ports));
  waitFor(p->scheduleDelivery());
  EXPECT_EQ(p->toast(), "gift_delivery_saved");
  ASSERT_TRUE(p->gift().delivery);
  EXPECT_EQ(p->gift().delivery->email, "ana@mail.example");
  EXPECT_EQ(p->deliveryLine(), "gift_delivery_line_soon");
  waitFor(p->cancelDelivery());
  EXPECT_FALSE(p->gift().delivery);
  EXPECT_EQ(p->deliveryLine(), "gift_delivery_line_none");
}

TEST_F(GiftReady, DeletingAnUnpaidGiftClosesThePageWithTrue) {
  GiftForm f;
  f.termMonths = 1;
  const auto created = waitFor(GiftApi::create(f, QStringLiteral("paypal")));
  ASSERT_TRUE(created.isSuccess());
  auto p = page(*waitFor(GiftApi::get(created.data->giftId)).data);
  confirmAnswer = false;
  waitFor(p->deleteUnpaid());
  // A refused question must leave the page open, so not even the outer optional is set.
  EXPECT_FALSE(closedWith);
  confirmAnswer = true;
  waitFor(p->deleteUnpaid());
  ASSERT_TRUE(closedWith);
  EXPECT_EQ(*closedWith, true);
  // Deleting keeps the record on the backend: it can still be read, with the status canceled.
  EXPECT_EQ(waitFor(GiftApi::get(created.data->giftId)).data->status, "canceled");
}

TEST_F(GiftReady, RecurringCancelGoesToTheStoreOnlyOverHttps) {
  const Json mine = backend_->account().value("owner", "1001");
  const auto storeGift = [&](int id, const char* manage) {
    return Json{{"id", id}, {"owner", mine}, {"status", "paid"}, {"billing", "subscription"},
                {"recurring", {{"provider", "apple"}, {"status", "active"}, {"cancelable", true},
                               {"manage_url", manage}}}};
  };
  // Three gifts alike but for id and manage_url: an https address, a file address and an empty
  // one.
  backend_->patchAccount({{"gifts", {storeGift(601, "https://apps.example/manage"),
                                     storeGift(602, "file:///etc/passwd"),
                                     storeGift(603, "")}}});
  std::vector<QString> messages;
  std::vector<QString> opened;
  int confirmations = 0;
  // Builds a fresh panel per gift. In waitFor(panel(601)->cancel()) the temporary panel lives to
  // the end of the whole expression, so it is still there while the task is waited for.
  const auto panel = [&](int id) {
    GiftRecurringPanelState::Ports ports;
    ports.onMessage = [&](QString m) { messages.push_back(m); };
    ports.confirm = [&]() -> async::Task<bool> {
      ++confirmations;
      co_return true;
    };
    ports.open = [&](QString a) -> async::Task<bool> {
      opened.push_back(a);
      co_return true;
    };
    return std::make_unique<GiftRecurringPanelState>(*waitFor(GiftApi::get(id)).data, ports);
  };
  backend_->clearLog();
  waitFor(panel(601)->cancel());
  EXPECT_EQ(opened, std::vector<QString>{"https://apps.example/manage"});
  EXPECT_EQ(confirmations, 0);
  EXPECT_TRUE(backend_->lastTo("POST", "/gifts/601/recurring/cancel").is_null()) << "no request";

  waitFor(panel(602)->cancel());
  EXPECT_EQ(opened.size(), 1u) << "a file: address is never opened";
  EXPECT_EQ(messages.back(), "gift_recurring_store_hint");

  // Without an address it asks, and the backend names the store's page: not https, not opened.
  waitFor(panel(603)->cancel());
  EXPECT_EQ(confirmations, 1);
  EXPECT_FALSE(backend_->lastTo("POST", "/gifts/603/recurring/cancel").is_null());
  EXPECT_EQ(opened.size(), 1u);
}

}  // namespace
}  // namespace tolvan::app
