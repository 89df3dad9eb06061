// The gifts hub against the testbed backend: what a guest and an account
// see, typed codes, deleting an unpaid gift and the ready page's deletion.

#include <gtest/gtest.h>

#include <QTest>

#include "app/features/gift/gift_api.h"
#include "app/features/gift/gifts_page.h"
#include "tests/app/services/support/commerce_fixture.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using services::MyAPI;

// Stands in for everything around the hub: messages, redeemed codes and sign-ins are recorded, a
// deletion is always confirmed and a sign-in always fails.
class GiftsHub : public tolvan::testing::CommerceApi {
 protected:
  // Returns only after the first load has ended, so a test can read the list or count requests at
  // once.
  std::unique_ptr<GiftsPageState> hub() {
    auto h = std::make_unique<GiftsPageState>();
    GiftsPageState::Ports ports;
    ports.say = [this](QString t) { said.push_back(t); };
    ports.openRedeem = [this](QString c) { redeemed.push_back(c); };
    ports.confirmDelete = []() -> async::Task<bool> { co_return true; };
    ports.openReady = [this](Gift) -> async::Task<std::optional<bool>> { co_return readyAnswer; };
    ports.signIn = [this]() -> async::Task<bool> {
      ++signIns;
      co_return false;
    };
    h->start(std::move(ports));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !h->loading(); }, 30'000));
    return h;
  }
  // The exact path keeps requests for a single gift out of the count.
  static int listRequests() {
    int n = 0;
    for (const auto& e : backend_->log()) n += e["method"] == "GET" && e["path"] == "/gifts";
    return n;
  }
  std::vector<QString> said;
  std::vector<QString> redeemed;
  // What the ready page closes with when a gift is opened; unset means that it gave no answer.
  std::optional<bool> readyAnswer;
  int signIns = 0;
};

TEST_F(GiftsHub, AGuestSeesBuyingAndTheCodeBoxButNoList) {
  // The token is static and outlives this test, so it is kept here and put back at the end.
  const std::optional<QString> token = MyAPI::accessToken;
  MyAPI::accessToken.reset();
  auto h = hub();
  EXPECT_TRUE(h->allowed());
  EXPECT_EQ(listRequests(), 0);
  waitFor(h->buy());
  EXPECT_EQ(signIns, 1) << "buying signs in first, and stops when that does not";
  // Spaces, the hyphen and the underscore are dropped and the rest is upper-cased, which leaves 16
  // letters. "ABCD" below is too short and never reaches openRedeem.
  h->openCode(QStringLiteral(" abcd efgh-ijkl_mnop "));
  EXPECT_EQ(redeemed, std::vector<QString>{"ABCDEFGHIJKLMNOP"});
  h->openCode(QStringLiteral("ABCD"));
  EXPECT_EQ(h->codeError(), "gift_code_invalid");
  EXPECT_EQ(redeemed.size(), 1u);
  MyAPI::accessToken = token;
}

TEST_F(GiftsHub, DeletingAnUnpaidGiftSaysSoAndReloads) {
  // Empties the account's list so that the counts below start from zero.
  backend_->patchAccount({{"gifts", nlohmann::ordered_json::array()}});
  auto h = hub();
  EXPECT_TRUE(h->gifts().empty());
  GiftForm f;
  f.termMonths = 1;
  ASSERT_TRUE(waitFor(GiftApi::create(f, QStringLiteral("paypal"))).isSuccess());
  waitFor(h->load());
  ASSERT_EQ(h->gifts().size(), 1u);
  const Gift unpaid = h->gifts()[0];
  EXPECT_TRUE(unpaid.isPending());
  waitFor(h->deleteGift(unpaid));
  EXPECT_EQ(said, std::vector<QString>{"gift_deleted"});
  // The deleted gift stays in the reloaded list as canceled; it isn't removed.
  EXPECT_EQ(h->gifts()[0].status, "canceled");
  EXPECT_FALSE(h->busy(unpaid.id));

  // The ready page that deleted its gift closes with true.
  readyAnswer = true;
  // The difference of exactly one shows that closing with true reloads the list once.
  const int before = listRequests();
  waitFor(h->openGift(unpaid));
  EXPECT_EQ(said.back(), "gift_deleted");
  EXPECT_EQ(listRequests(), before + 1);
}

}  // namespace
}  // namespace tolvan::app
