// The referral page's state against a scripted local backend: its cards,
// the invite plan and promo, copy, share and QR, the payout sheet, payout
// cancel and spending; the guide's paragraphs and the invite-a-friend
// sheet after a payment.

#include <gtest/gtest.h>

#include <QTest>

#include "app/localization/translations.h"
#include "app/pages/referral/referral_page.h"
#include "app/pages/referral/referral_payout_sheet.h"
#include "app/widgets/referral/invite_friend_sheet_state.h"
#include "app/widgets/referral/referral_program_guide.h"
#include "platform/async/completer.h"
#include "tests/app/pages/pages_backend.h"
#include "tests/app/services/support/recorded_events.h"

namespace tolvan::app {
namespace {

using nlohmann::json;
using tolvan::testing::ServerReply;
using tolvan::testing::ServerRequest;

// Wraps the data in the success envelope that the app's API client unwraps.
ServerReply ok(const json& data) {
  return ServerReply::json(200, {{"status", "success"}, {"data", data}});
}

// A summary with just a code and a link, plus the fields a test adds; a field given in extra
// replaces the one here. The result is dereferenced unchecked, so the code and link must stay such
// that fromJson() accepts them.
models::ReferralSummary summaryOf(json extra = json::object()) {
  json j = {{"code", "MIRA42"}, {"link", "https://tolvan.example/r/MIRA42"}};
  // A call with empty braces passes a null JSON value and not an empty object, and update() throws
  // on null.
  if (extra.is_object()) j.update(extra);
  return *models::ReferralSummary::fromJson(j);
}

// True when one recorded event has this name and the given properties. Further properties of the
// event are ignored, and without props the name alone decides. Properties must match within a
// single event; two events with half of them each do not count.
bool sent(const std::string& name, const json& props = json::object()) {
  for (const auto& e : tolvan::testing::recordedActions()) {
    if (e.name != name) continue;
    bool all = true;
    for (auto& [k, v] : props.items()) all = all && e.properties.contains(k) && e.properties[k] == v;
    if (all) return true;
  }
  return false;
}

TEST(ReferralPrices, TheLowestMonthlyPricesOfTheFirstCurrency) {
  using models::VpnPricingSource;
  // One-month entries in the first entry's currency compete. The personal price is the lower of
  // 4.99 and 3.99. The shared price is 6.99, because 5.99 is not available. The last entry's
  // unreadable price and its zero are passed over; taken as numbers they would win as the lowest.
  const std::vector<VpnPricingSource> sources = {
      {12, "1.00", "USD", "0.50", "USD", true},  // a year, whatever it costs
      {1, "4.99", "USD", "6.99", "USD", true},
      {1, "3.99", "USD", "5.99", "USD", false},
      {1, "2.00", "EUR", "2.50", "EUR", true},  // another currency
      {1, "oops", "USD", "0", "USD", true},
  };
  const auto prices = models::InviteTariffPrices::fromCatalog(sources);
  EXPECT_EQ(prices.personalPrice, 3.99);
  EXPECT_EQ(prices.sharedPrice, 6.99);
  EXPECT_EQ(prices.currency, "USD");
  // 20 percent off 3.99 is 3.192, shown with two decimals.
  EXPECT_EQ(prices.format(3.99, 20), "$3.19");
  // An empty catalogue still has a currency, so the prices can be formatted.
  EXPECT_EQ(models::InviteTariffPrices::fromCatalog({}).currency, "USD");

  // Terms read as months, years times 12, an unreadable term as one month.
  json country = {{"id", "1"}, {"packages", {{{"id", "p"}, {"location", "x"}, {"pricing", {
      {{"id", "a"}, {"price", "5"}, {"currency", "USD"}, {"term", "1"}, {"period", "Year"}},
      {{"id", "b"}, {"price", "5"}, {"currency", "USD"}, {"term", "3"}, {"period", "month"}},
      {{"id", "c"}, {"price", "5"}, {"currency", "USD"}, {"term", "x"}, {"period", "month"},
       {"shared_vpn", {{"price", "7"}, {"currency", "USD"}, {"available", true}}}}}}}}}};
  const auto read = models::pricingSources({*models::VpnCountry::fromJson(country)});
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].months, 12);
  EXPECT_EQ(read[1].months, 3);
  EXPECT_EQ(read[2].months, 1);
  EXPECT_EQ(read[2].sharedPrice, "7");
  EXPECT_TRUE(read[2].sharedAvailable);
}

TEST(ReferralGuide, LevelsSortedByThresholdWithTheirFormsKeys) {
  Translations::instance().setLocale("en");
  // Given out of order on purpose, so that the guide has to sort them. Rates are in hundredths of
  // a percent: 500 reads as 5%.
  const json tiers = {{{"level", 3}, {"min_count", 20}, {"rate_bps", 1500}},
                      {{"level", 1}, {"min_count", 0}, {"rate_bps", 500}},
                      {{"level", 2}, {"min_count", 5}, {"rate_bps", 1000}}};
  const auto texts = [](const QVariantList& paragraphs) {
    QStringList out;
    for (const QVariant& p : paragraphs) out << p.toMap()["text"].toString();
    return out;
  };
  const QStringList one = texts(referralGuideParagraphs(
      summaryOf({{"tiers", tiers}, {"tier", 2}, {"min_payout", 10}, {"hold_days", 30}})));
  // With a separate rate for the first payment the guide words the start level differently and
  // adds a paragraph on that rate: 2500 gives 25%. The first summary has no such rate and must
  // show neither.
  const QStringList two = texts(
      referralGuideParagraphs(summaryOf({{"tiers", tiers}, {"tier", 2}, {"first_payment_rate_bps", 2500}})));
  const QString start = app::tr("referral_guide_start", {{"count", "0"}, {"rate", "5%"}});
  const QString level2 = app::tr("referral_guide_threshold", {{"count", "5"}, {"rate", "10%"}});
  const QString level3 = app::tr("referral_guide_threshold", {{"count", "20"}, {"rate", "15%"}});
  const int at = one.indexOf(start);
  // indexOf() gives -1 for a missing text, which would pass as being before the others, so the
  // start line's presence is checked first. The two comparisons after it then also prove that the
  // other lines exist.
  ASSERT_GE(at, 0);
  EXPECT_LT(at, one.indexOf(level2));
  EXPECT_LT(one.indexOf(level2), one.indexOf(level3));
  // The current level's note follows level 2's line.
  EXPECT_EQ(one.at(one.indexOf(level2) + 1), app::tr("referral_guide_current"));
  EXPECT_TRUE(two.contains(app::tr("referral_guide_start_repeat", {{"count", "0"}, {"rate", "5%"}})));
  EXPECT_FALSE(two.contains(start));
  EXPECT_TRUE(two.contains(app::tr("referral_guide_first", {{"rate", "25%"}})));
  EXPECT_FALSE(one.contains(app::tr("referral_guide_first", {{"rate", "0%"}})));
  EXPECT_EQ(one.last(), app::tr("referral_guide_money", {{"days", "30"}, {"minimum", "10.00 USD"}}));
  // Without tiers: the paragraphs, no blocks.
  EXPECT_EQ(texts(referralGuideParagraphs(summaryOf({}))).size(), 5);
}

// The members below are the server's data and the answers of the page's ports. They are read at
// the moment of a request or call, so a test changes them between two steps and sees the effect
// after the next reload, without building a new page.
class ReferralPageTest : public tolvan::testing::PagesBackend {
 protected:
  void SetUp() override {
    tolvan::testing::PagesBackend::SetUp();
    Translations::instance().setLocale("en");
    signIn("owner-1");
    tolvan::testing::clearRecordedEvents();
    answer = [this](const ServerRequest& r) { return route(r); };
  }
  ServerReply route(const ServerRequest& r) {
    if (r.method == "GET" && r.path == "/api/referral") return ok(summary);
    if (r.method == "GET" && r.path.startsWith("/api/referral/payouts")) return ok({{"items", payouts}});
    // Must stay below the payouts line: its prefix covers that path too and would answer it with
    // an empty list.
    if (r.method == "GET" && r.path.startsWith("/api/referral/")) return ok({{"items", json::array()}});
    if (r.method == "DELETE" && r.path.startsWith("/api/referral/payouts/")) {
      // Changes the first payout whatever id the path names, so a test that cancels must put its
      // payout first. The next listing then shows it as canceled.
      payouts[0]["status"] = "canceled";
      return ok(json::object());
    }
    if (r.method == "PUT" && r.path == "/api/referral/settings") {
      if (settingsStatus != 200) {
        ServerReply refused = ServerReply::json(settingsStatus, {{"status", "error"}});
        // The delay is applied to refusals alone; it keeps a save under way long enough for a test
        // to do something meanwhile.
        refused.delayMs = settingsDelayMs;
        return refused;
      }
      // The saved fields are merged into the summary, so the page's next reload reads back what it
      // has sent.
      summary.update(json::parse(r.body.toStdString()));
      return ok(json::object());
    }
    if (r.method == "POST" && r.path == "/api/referral/payouts") {
      if (payoutStatus != 200) return ServerReply::json(payoutStatus, {{"status", "error"}});
      return ok({{"id", 9}, {"amount", 12.5}, {"status", "requested"},
                 {"requested_at", "2026-01-02T10:00:00Z"}});
    }
    if (r.path.startsWith("/api/packages/full-list")) return ok(catalogue);
    if (r.path.startsWith("/api/services/active")) return ok(active);
    if (r.path.startsWith("/api/services/suspended")) return ok(suspended);
    // A path not listed above fails visibly instead of getting an empty success.
    return ServerReply::json(404, {{"status", "error"}});
  }
  // The page with its outside reached through the test.
  std::unique_ptr<ReferralPageState> page() {
    // The ports capture the fixture, which is still alive when the page, a local of the test body,
    // is destroyed.
    auto p = std::make_unique<ReferralPageState>();
    ReferralPageState::Ports ports;
    ports.checkoutAllowed = [this]() -> async::Task<bool> { co_return checkout; };
    ports.copyText = [this](const QString& text) { copied << text; };
    // Swapping the host shows in the result whether a link went through resolving. With
    // resolveGate set, the call waits there, so a test can switch the account in between.
    ports.resolve = [this](QString text) -> async::Task<QString> {
      if (resolveGate) co_await *resolveGate;
      co_return text.replace("tolvan.example", "mirror.example");
    };
    ports.share = [this](QString text, QString) -> async::Task<std::optional<QString>> {
      shared << text;
      co_return shareAnswer;
    };
    ports.showQr = [this](QString link, QString code) { qr << link << code; };
    // Keeps the balance the page passes to the sheet and answers whether a payout was made. The
    // real sheet has its own test further down.
    ports.payoutSheet = [this](double balance, double) -> async::Task<bool> {
      sheetBalance = balance;
      co_return payoutMade;
    };
    ports.spendDialog = [this](QVariantList rows) -> async::Task<std::optional<QString>> {
      choices = rows;
      co_return spendPick;
    };
    // Renewals, new VPNs and launched addresses go into one list, so a test can check their order
    // as well; the prefix tells a renewal from an address.
    ports.openRenewal = [this](QString id) -> async::Task<> {
      opened << "renew:" + id;
      co_return;
    };
    ports.openNewVpn = [this]() -> async::Task<> {
      opened << "new";
      co_return;
    };
    ports.launch = [this](QString url) { opened << url; };
    ports.snack = [this](QString text) { snacks << text; };
    ports.freeInviteAllowed = [this]() -> async::Task<bool> { co_return freeInvite; };
    p->setPorts(std::move(ports));
    return p;
  }
  // Matches the path by its beginning and counts from the start of the test. To show that a step
  // sends nothing, compare with the count taken before it.
  int requests(const QString& method, const QString& prefix) const {
    int n = 0;
    for (const auto& r : server.requests) n += r.method == method && r.path.startsWith(prefix);
    return n;
  }

  // The balance is given as text and the minimum as a number, and the page reads both. One test
  // sets the balance to a number later.
  json summary = {{"code", "MIRA42"}, {"link", "https://tolvan.example/r/MIRA42"}, {"balance", "20.00"},
                  {"min_payout", 10}, {"hold_days", 30}, {"can_spend", true}};
  json payouts = json::array();
  json catalogue = json::array();
  json active = json::array();
  json suspended = json::array();
  int settingsStatus = 200, payoutStatus = 200, settingsDelayMs = 0;
  bool checkout = true, payoutMade = false, freeInvite = false;
  std::optional<QString> shareAnswer = QStringLiteral("success");
  std::optional<QString> spendPick;
  std::shared_ptr<async::Completer<void>> resolveGate;
  QStringList copied, shared, qr, opened, snacks;
  QVariantList choices;
  // No balance a test uses is negative, so -1 means that the sheet has not been opened.
  double sheetBalance = -1;
};

TEST_F(ReferralPageTest, LevelAndMoneyCardsFollowTheSummary) {
  struct Case {
    json extra;
    double progress;
    QString nextLine;
  } cases[] = {
      {{{"next_tier", 2}, {"next_tier_at", 3}, {"active", 1}, {"next_tier_rate", 1000}}, 0.25,
       app::tr("referral_next_tier", {{"count", "3"}, {"rate", "10%"}})},
      {{{"next_tier", 0}, {"next_tier_at", 3}, {"active", 1}}, 1.0, app::tr("referral_top_tier")},
      {{{"next_tier", 2}, {"next_tier_at", 0}, {"active", 1}}, 1.0,
       app::tr("referral_next_tier", {{"count", "0"}, {"rate", "0%"}})},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(ReferralPageState::tierProgress(summaryOf(c.extra)), c.progress) << c.extra.dump();
  }
  summary.update(cases[0].extra);
  summary["first_payment_rate_bps"] = 1000;
  summary["pending"] = 4.5;
  // Two payments that differ in their scheme: the https one can be resumed, while the http one is
  // listed without its address.
  summary["reserved_payments"] = {{{"invoice_id", 77}, {"bonus_amount", 3}, {"payment_url", "https://pay.example/77"}},
                                  {{"invoice_id", 78}, {"bonus_amount", 2}, {"payment_url", "http://pay.example/78"}}};
  summary["weekly_payout"] = {{"threshold", 25}};
  summary["payout_wallet"] = {{"set", true}, {"address", "TX12345678901234"}};
  auto p = page();
  async::waitFor(p->reload());
  ASSERT_TRUE(p->loaded());
  const QVariantMap tier = p->tierCard();
  EXPECT_TRUE(tier["twoRate"].toBool());
  EXPECT_EQ(tier["firstRate"], "10%");
  EXPECT_EQ(tier["caption"], app::tr("referral_rate_caption_v2"));
  EXPECT_EQ(tier["nextLine"], cases[0].nextLine);
  const QVariantMap money = p->moneyCard();
  EXPECT_EQ(money["balance"], "$20.00");
  EXPECT_TRUE(money["showSpend"].toBool());
  EXPECT_TRUE(money["payoutFilled"].toBool());
  EXPECT_EQ(money["pendingHint"], app::tr("referral_pending_hint", {{"amount", "$4.50"}, {"days", "30"}}));
  const QVariantList reserved = money["reserved"].toList();
  ASSERT_EQ(reserved.size(), 2);
  EXPECT_EQ(reserved[0].toMap()["url"], "https://pay.example/77");
  EXPECT_EQ(reserved[1].toMap()["url"], "");  // not https: text only
  // The address keeps its first four and last four characters, with an ellipsis for the rest.
  EXPECT_EQ(money["walletLine"], app::tr("referral_weekly_payout_wallet", {{"address", "TX12…1234"}}));
  // Called directly with the http address, which the card does not offer: the method checks the
  // scheme itself. Just the second call may reach the list.
  p->resumeReserved("http://pay.example/78");
  p->resumeReserved("https://pay.example/77");
  EXPECT_EQ(opened, QStringList{"https://pay.example/77"});

  // Checkout not allowed: no spend, no resume; a zero balance makes the payout action plain.
  checkout = false;
  summary["balance"] = 0;
  async::waitFor(p->reload());
  EXPECT_FALSE(p->moneyCard()["showSpend"].toBool());
  EXPECT_FALSE(p->moneyCard()["payoutFilled"].toBool());
  EXPECT_EQ(p->moneyCard()["reserved"].toList()[0].toMap()["url"], "");
  EXPECT_TRUE(sent("referral_section_opened"));
  // Tabs are chosen by index but reported by name; index 2 is the payouts tab.
  p->tabSelected(2);
  EXPECT_TRUE(sent("referral_tab_selected", {{"tab", "payouts"}}));
}

// The level line never reads "Level 0" nor claims the top where the
// summary says nothing of it; a listed level above the user's is the next one.
TEST_F(ReferralPageTest, TheLevelCardsBadgeAndNextLevelLine) {
  // Level 3 stands before level 2, so taking the first higher entry would name the wrong next
  // level for a user on level 1.
  const json tiers = {{{"level", 1}, {"min_count", 0}, {"rate_bps", 500}},
                      {{"level", 3}, {"min_count", 20}, {"rate_bps", 1500}},
                      {{"level", 2}, {"min_count", 5}, {"rate_bps", 1000}}};
  // Without a level the badge says 1, and the line stays empty since nothing shows that this is
  // the top. From the list, level 2 starts at 5, so 2 active leave 3 to go. With 30 active and a
  // threshold of 20 the count stops at 0 instead of going negative. In the last case the summary's
  // own next level, 4 more at 8%, wins over the list's 10%.
  struct Case {
    json extra;
    QString level;
    QString nextLine;
  } cases[] = {
      {json::object(), "1", ""},
      {{{"tier", 0}, {"next_tier", 0}}, "1", ""},
      {{{"tier", 3}, {"next_tier", 0}}, "3", app::tr("referral_top_tier")},
      {{{"tier", 1}, {"active", 2}, {"tiers", tiers}}, "1",
       app::tr("referral_next_tier", {{"count", "3"}, {"rate", "10%"}})},
      {{{"tier", 2}, {"active", 30}, {"tiers", tiers}}, "2",
       app::tr("referral_next_tier", {{"count", "0"}, {"rate", "15%"}})},
      {{{"tier", 3}, {"tiers", tiers}}, "3", app::tr("referral_top_tier")},
      {{{"tier", 1}, {"next_tier", 2}, {"next_tier_at", 4}, {"next_tier_rate", 800}, {"tiers", tiers}},
       "1", app::tr("referral_next_tier", {{"count", "4"}, {"rate", "8%"}})},
  };
  auto p = page();
  const json base = summary;
  for (const Case& c : cases) {
    // Put back before each case; update() just adds or replaces fields, so those of the case
    // before would otherwise stay.
    summary = base;
    for (const char* key : {"tier", "next_tier", "next_tier_at", "next_tier_rate", "tiers", "active"})
      summary.erase(key);
    summary.update(c.extra);
    async::waitFor(p->reload());
    ASSERT_TRUE(p->loaded()) << c.extra.dump();
    const QVariantMap tier = p->tierCard();
    EXPECT_EQ(tier["badge"], app::tr("referral_tier_badge", {{"level", c.level}})) << c.extra.dump();
    EXPECT_EQ(tier["nextLine"], c.nextLine) << c.extra.dump();
  }
}

TEST_F(ReferralPageTest, InvitePlanOptionsPricesAndSaves) {
  summary["invite_plan"] = "personal";
  // An unavailable plan with the reason "sold_out" is sold out; one without a reason is announced
  // as coming soon. The two options are drawn differently, which the checks on "soon" tell apart.
  summary["invite_plans"] = {{{"plan", "personal"}, {"available", true}},
                             {{"plan", "shared"}, {"available", false}, {"reason", "sold_out"}},
                             {{"plan", "choice"}, {"available", false}}};
  summary["invitee_promo"] = {{"enabled", true}, {"code", "FRIEND20"}, {"percent", 20}, {"available", true}};
  const auto pricing = [](const char* price, const char* shared, bool available) {
    return json{{"id", price}, {"price", price}, {"currency", "USD"}, {"term", "1"}, {"period", "month"},
                {"shared_vpn", {{"price", shared}, {"currency", "USD"}, {"available", available}}}};
  };
  catalogue = {{{"id", "1"}, {"packages", {{{"id", "p"}, {"location", "x"},
      {"pricing", {pricing("4.99", "6.99", true), pricing("3.99", "5.99", false)}}}}}}};
  auto p = page();
  async::waitFor(p->reload());
  // The catalogue is loaded beside the summary and may arrive after reload() has finished, so the
  // prices are waited for.
  ASSERT_TRUE(QTest::qWaitFor([&] { return p->prices().has_value(); }, 20'000));
  QVariantList options = p->tariffOptions();
  ASSERT_EQ(options.size(), 3);  // no free option without the capability or an entry
  // Reads options by reference, so it follows a later assignment to that variable.
  const auto at = [&](int i, const char* key) { return options[i].toMap()[key]; };
  EXPECT_EQ(at(0, "price"), "$3.99");
  EXPECT_EQ(at(0, "promoPrice"), "$3.19");
  // The cheaper shared price, 5.99, is not available in the catalogue, so 6.99 is shown. The price
  // appears even though the plan itself is sold out.
  EXPECT_EQ(at(1, "price"), "$6.99");
  EXPECT_FALSE(at(1, "available").toBool());
  EXPECT_FALSE(at(1, "soon").toBool());  // sold out
  EXPECT_EQ(at(2, "price"), "$3.99");
  EXPECT_TRUE(at(2, "soon").toBool());
  EXPECT_TRUE(p->inviteCard()["showPicker"].toBool());

  // The plan already in force sends nothing.
  async::waitFor(p->selectInvitePlanNow("personal"));
  EXPECT_EQ(requests("PUT", "/api/referral/settings"), 0);
  // A refused save returns the picker and shows its text in the snack bar.
  settingsStatus = 409;
  // The task is kept and not yet waited for. The page takes the new plan at once, before the
  // server has answered, and this state can be seen just between the two steps.
  auto saving = p->selectInvitePlanNow("choice");
  EXPECT_EQ(p->effectivePlan(), "choice");
  EXPECT_TRUE(p->inviteCard()["planSaving"].toBool());
  async::waitFor(std::move(saving));
  // The refusal brings back the plan that was in force before the choice. Without this the picker
  // would show a plan the server does not have.
  EXPECT_EQ(p->effectivePlan(), "personal");
  EXPECT_FALSE(p->inviteCard()["planSaving"].toBool());
  ASSERT_EQ(snacks.size(), 1);
  EXPECT_FALSE(snacks[0].isEmpty());
  EXPECT_TRUE(sent("setting_changed",
                   {{"setting", "referral_invite_plan"}, {"value", "choice"}, {"option", "failed"}}));
  // A save the server takes reloads and keeps the new plan.
  settingsStatus = 200;
  // The server now stores the plan, so the reload that follows the save confirms it instead of
  // undoing it.
  async::waitFor(p->selectInvitePlanNow("choice"));
  EXPECT_EQ(p->effectivePlan(), "choice");
  // The promo switched off: prices lose their discount at once.
  async::waitFor(p->toggleInviteePromoNow(false));
  EXPECT_EQ(p->promoPercentShown(), 0);
  EXPECT_FALSE(p->inviteCard()["promo"].toMap()["on"].toBool());

  // With the free capability the free option joins, always available.
  freeInvite = true;
  async::waitFor(p->reload());
  // The permission is asked for beside the reload, so its answer may come later; the options are
  // read after it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return p->freeInviteAllowed(); }, 20'000));
  options = p->tariffOptions();
  ASSERT_EQ(options.size(), 4);
  EXPECT_EQ(options[3].toMap()["tariff"], "free");
  EXPECT_TRUE(options[3].toMap()["available"].toBool());
}

TEST_F(ReferralPageTest, APlanSaveOvertakenByAnAccountSwitchShowsNothing) {
  summary["invite_plan"] = "personal";
  auto p = page();
  async::waitFor(p->reload());
  settingsStatus = 409;
  // The 400 ms keep the refusal under way while the account is switched. With an immediate answer
  // the snack bar could appear before the switch, and the test would show something else.
  settingsDelayMs = 400;
  auto saving = p->selectInvitePlanNow("shared");
  signIn("owner-2");
  async::waitFor(std::move(saving));
  EXPECT_TRUE(snacks.isEmpty()) << "the other account's refusal is not this one's";
  // The saving flag must fall even though the answer is dropped, or the new account's picker would
  // stay blocked.
  EXPECT_FALSE(p->inviteCard()["planSaving"].toBool());
}

TEST_F(ReferralPageTest, CopyShareAndQrResolveTheLinkOnlyWhereTheyShouldAndForTheSameAccount) {
  auto p = page();
  async::waitFor(p->reload());
  // The card shows the link without its scheme; copying and sharing still use the full address.
  EXPECT_EQ(p->inviteCard()["linkShown"], "tolvan.example/r/MIRA42");
  async::waitFor(p->copyNow(p->link(), "referral_link_copied", "link"));
  EXPECT_EQ(copied, QStringList{"https://mirror.example/r/MIRA42"});
  EXPECT_EQ(p->notice(), app::tr("referral_link_copied"));
  // The banner sits far below the button: a snack bar says it where the user looks.
  EXPECT_EQ(snacks, QStringList{app::tr("referral_link_copied")});
  EXPECT_TRUE(sent("referral_link_copied", {{"target", "link"}}));
  p->showQr();
  // The QR code is given the link as the summary has it, not the resolved one; its host is still
  // the original.
  EXPECT_EQ(qr, (QStringList{"https://tolvan.example/r/MIRA42", "MIRA42"}));
  async::waitFor(p->shareNow());
  ASSERT_EQ(shared.size(), 1);
  EXPECT_TRUE(shared[0].contains("https://mirror.example/r/MIRA42"));
  EXPECT_TRUE(sent("referral_link_shared", {{"channel", "share_sheet"}}));
  // A share sheet that fails shows in the red banner.
  shareAnswer.reset();
  async::waitFor(p->shareNow());
  EXPECT_FALSE(p->error().isEmpty());

  // A copy started before an account switch writes nothing.
  resolveGate = async::Completer<void>::create();
  // The copy stops at the gate inside resolving. The account changes while it waits, and the copy
  // must notice this after it resumes and before it touches the clipboard.
  auto copying = p->copyNow(p->code(), "referral_code_copied", "code");
  signIn("owner-2");
  resolveGate->complete();
  async::waitFor(std::move(copying));
  // The one entry is the link copied at the beginning of the test.
  EXPECT_EQ(copied.size(), 1);
}

TEST_F(ReferralPageTest, PayoutsOpenCancelAndReload) {
  payouts = {{{"id", 1}, {"amount", 12.5}, {"status", "requested"}, {"destination", "card 42"},
              {"requested_at", "2026-01-02T10:00:00Z"}}};
  auto p = page();
  async::waitFor(p->reload());
  // The sheet closed without a payout: nothing changes.
  async::waitFor(p->openPayoutNow());
  // The text "20.00" from the summary has reached the sheet as a number.
  EXPECT_EQ(sheetBalance, 20.0);
  EXPECT_TRUE(p->notice().isEmpty());
  payoutMade = true;
  async::waitFor(p->openPayoutNow());
  EXPECT_EQ(p->notice(), app::tr("referral_payout_created"));
  EXPECT_TRUE(sent("referral_payout_submitted"));
  // A payout carries its id in the row just while it can be canceled. It does here, being
  // requested, and no longer does once the reload has brought the canceled state.
  ASSERT_TRUE(p->payouts()[0].toMap()["payoutId"].isValid());
  async::waitFor(p->cancelPayoutNow(1));
  EXPECT_EQ(requests("DELETE", "/api/referral/payouts/1"), 1);
  EXPECT_EQ(p->notice(), app::tr("referral_payout_canceled"));
  EXPECT_FALSE(p->payouts()[0].toMap()["payoutId"].isValid());  // reloaded: no longer open
}

TEST_F(ReferralPageTest, SpendingOffersOwnAndSuspendedServicesNeverAGuests) {
  // The title is the label where there is one and otherwise the location. The guest entry is a
  // service of someone else shared with this account, so the balance must not be spent on it.
  active = {{{"id", "own-1"}, {"location", "Berlin"}, {"ipv4", "198.51.100.7"}, {"label", "Home"}},
            {{"id", "own-2"}, {"location", "Paris"}, {"ipv4", "198.51.100.8"}},
            {{"id", "guest-1"}, {"location", "Oslo"}, {"ipv4", "198.51.100.9"}, {"access", "guest"}}};
  // Suspended services name their place in location_name and not in location. They are listed
  // after the active ones.
  suspended = {{{"id", "old-1"}, {"location_name", "Madrid"}}};
  auto p = page();
  async::waitFor(p->reload());
  spendPick = QStringLiteral("old-1");
  async::waitFor(p->spendNow());
  QStringList rows;
  for (const QVariant& c : choices) rows << c.toMap()["title"].toString() + "|" + c.toMap()["subtitle"].toString();
  EXPECT_EQ(rows, (QStringList{"Home|VPN #own-1", "Paris|VPN #own-2", "Madrid|VPN #old-1"}));
  // A pick that is set but carries no id means a new VPN; a pick with an id renews that service.
  spendPick = QString();
  async::waitFor(p->spendNow());
  EXPECT_EQ(opened, (QStringList{"renew:old-1", "new"}));
  // Checkout not allowed: no lists, no dialog.
  checkout = false;
  choices.clear();
  // The two spends above have already asked for the list, so the count is compared with its value
  // at this point and not with zero.
  const int before = requests("GET", "/api/services/active");
  async::waitFor(p->spendNow());
  EXPECT_EQ(requests("GET", "/api/services/active"), before);
  EXPECT_TRUE(choices.isEmpty());
}

TEST_F(ReferralPageTest, PayoutSheetChecksAmountAndDestinationThenAsksTheServer) {
  // A comma counts as the decimal point and spaces around the number are dropped. What cannot be
  // read becomes 0, which the check against the minimum then refuses.
  const std::pair<QString, double> amounts[] = {{"12,5", 12.5}, {" 10.00 ", 10}, {"abc", 0}, {"", 0}};
  for (const auto& [text, value] : amounts) EXPECT_EQ(ReferralPayoutSheetState::parseAmount(text), value);

  ReferralPayoutSheetState sheet;
  sheet.setProperty("minPayout", 10.0);
  // Setting the balance also fills in the amount, with two decimals.
  sheet.setBalance(0);
  EXPECT_EQ(sheet.amountText(), "0.00");
  async::waitFor(sheet.submitNow());
  // The amount is checked before the destination: the destination is still missing here, but the
  // message speaks of the minimum, 0 being below 10.
  EXPECT_EQ(sheet.error(), app::tr("referral_payout_too_small", {{"min", "$10.00"}}));
  sheet.setProperty("amount", "12,5");
  // Spaces alone count as no destination. Both refusals so far come from the sheet itself, which
  // the request count below proves.
  sheet.setProperty("destination", "   ");
  async::waitFor(sheet.submitNow());
  EXPECT_EQ(sheet.error(), app::tr("referral_payout_destination_required"));
  EXPECT_EQ(requests("POST", "/api/referral/payouts"), 0);

  payoutStatus = 409;
  sheet.setMethod("crypto");
  sheet.setProperty("destination", " TX9 ");
  async::waitFor(sheet.submitNow());
  // A refusal with 409 is told to the user as a missing balance. The amount stays as typed, comma
  // included, and the sheet can be submitted again, which the next step does.
  EXPECT_EQ(sheet.error(), app::tr("referral_payout_no_balance"));
  EXPECT_EQ(sheet.amountText(), "12,5");
  EXPECT_FALSE(sheet.submitting());

  payoutStatus = 200;
  int closed = 0;
  // The signal is what lets the sheet's owner close it, so it must come once and after a success
  // alone.
  QObject::connect(&sheet, &ReferralPayoutSheetState::submitted, [&] { ++closed; });
  async::waitFor(sheet.submitNow());
  EXPECT_EQ(closed, 1);
  // Nothing is requested after the successful submit, so the last request is that payout. The
  // typed "12,5" goes out as the number 12.5 and the destination without its spaces.
  const json body = json::parse(server.requests.back().body.toStdString());
  EXPECT_EQ(body["amount"], 12.5);
  EXPECT_EQ(body["method"], "crypto");
  EXPECT_EQ(body["destination"], "TX9");
}

// Unlike the page's fixture, this one hands the sheet a summary built in the test, so no summary
// is requested. Events go to a list of its own through the send port, and not to the recorder that
// sent() reads.
class InviteSheetTest : public tolvan::testing::PagesBackend {
 protected:
  void SetUp() override {
    tolvan::testing::PagesBackend::SetUp();
    Translations::instance().setLocale("en");
    signIn("owner-1");
  }
  std::unique_ptr<InviteFriendSheetState> sheet(json extra) {
    InviteFriendSheetState::Ports ports;
    ports.copyText = [this](const QString& text) {
      copied << text;
      return clipboardWorks;
    };
    // Links stay unchanged here; resolving is covered by the page's tests.
    ports.resolve = [](QString text) -> async::Task<QString> { co_return text; };
    ports.share = [this](QString text, QString) -> async::Task<std::optional<QString>> {
      shared << text;
      co_return shareAnswer;
    };
    ports.send = [this](const std::string& name, nlohmann::ordered_json props) {
      events.push_back({name, props});
    };
    // The placement given here belongs to the sheet, which adds it to the events it sends.
    return std::make_unique<InviteFriendSheetState>(summaryOf(extra), nlohmann::ordered_json{{"placement", "after_payment"}},
                                                    std::move(ports));
  }
  QStringList copied, shared;
  // What the clipboard port reports back: false stands for a copy the system refused.
  bool clipboardWorks = true;
  std::optional<QString> shareAnswer = QStringLiteral("success");
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
};

TEST_F(InviteSheetTest, BodyAndTiersLineFollowTheRatesAndThePromo) {
  const json tiers = {{{"level", 1}, {"min_count", 0}, {"rate_bps", 500}},
                      {{"level", 2}, {"min_count", 5}, {"rate_bps", 1500}}};
  // 750 is 7.5%, shown with its decimal, while the top level's 1500 reads as a plain 15. The line
  // about the levels names the highest rate.
  auto plain = sheet({{"rate_bps", 750}, {"tiers", tiers}});
  EXPECT_EQ(plain->body(), app::tr("invite_after_payment_body_plain", {{"rate", "7.5"}}));
  EXPECT_EQ(plain->tiersLine(), app::tr("invite_after_payment_tiers", {{"top", "15"}}));
  EXPECT_EQ(plain->linkShown(), "tolvan.example/r/MIRA42");
  // This user already has the highest rate, so there is nothing more to promise and the line is
  // left out.
  auto top = sheet({{"rate_bps", 1500}, {"tiers", tiers}});
  EXPECT_TRUE(top->tiersLine().isEmpty());
  // Enabled but not available counts as off.
  auto unavailable = sheet({{"rate_bps", 500},
                            {"invitee_promo", {{"enabled", true}, {"code", "X"}, {"percent", 20}, {"available", false}}}});
  EXPECT_EQ(unavailable->body(), app::tr("invite_after_payment_body_plain", {{"rate", "5"}}));
  EXPECT_EQ(unavailable->shareMessage("u"), app::tr("referral_invite_message", {{"url", "u"}}));
  // With a promo that is both enabled and available, and a separate first-payment rate, the body
  // names three numbers: the friend's 20 percent off, 20% for the first payment (2000) and 5%
  // after it (500).
  auto promo = sheet({{"rate_bps", 500}, {"first_payment_rate_bps", 2000},
                      {"invitee_promo", {{"enabled", true}, {"code", "X"}, {"percent", 20}, {"available", true}}}});
  EXPECT_EQ(promo->body(), app::tr("invite_after_payment_body_promo_v2",
                                   {{"percent", "20"}, {"first", "20"}, {"rate", "5"}}));
}

TEST_F(InviteSheetTest, ActedFollowsCopiesAndTheShareSheetsAnswer) {
  // An unavailable share sheet still counts as acting on the invitation, while a dismissed or
  // failed one does not. A missing answer is reported as "error".
  struct Case {
    std::optional<QString> answer;
    bool acted;
    std::string result;
  } cases[] = {{QStringLiteral("success"), true, "success"},
               {QStringLiteral("unavailable"), true, "unavailable"},
               {QStringLiteral("dismissed"), false, "dismissed"},
               {std::nullopt, false, "error"}};
  for (const Case& c : cases) {
    events.clear();
    shareAnswer = c.answer;
    // A new sheet for each case, since acted() of an earlier one would carry over.
    auto s = sheet({});
    async::waitFor(s->shareNow());
    EXPECT_EQ(s->acted(), c.acted) << c.result;
    EXPECT_FALSE(s->sharing());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "invite_friend_shared");
    EXPECT_EQ(events[0].second["result"], c.result);
    EXPECT_EQ(events[0].second["method"], "system_share");
    EXPECT_EQ(events[0].second["placement"], "after_payment");
  }
  // A copy acts; a refused clipboard does not, and sends nothing.
  events.clear();
  auto s = sheet({});
  async::waitFor(s->copyNow());
  EXPECT_TRUE(s->acted());
  EXPECT_TRUE(s->copied());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "invite_friend_copied");
  clipboardWorks = false;
  events.clear();
  // A new sheet again, because the one before has already acted. The refused copy must leave no
  // trace: neither the flag nor an event.
  auto refused = sheet({});
  async::waitFor(refused->copyNow());
  EXPECT_FALSE(refused->acted());
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace tolvan::app
