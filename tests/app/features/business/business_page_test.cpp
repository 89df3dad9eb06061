// The accounts page's switch and add on the page's own account operations and
// a hand-moved clock, and the company policy card's rule titles.

#include <gtest/gtest.h>

#include <QTest>

#include "app/features/business/business_page.h"
#include "app/features/business/business_state.h"
#include "app/features/business/corporate_policy_notice.h"
#include "app/localization/translations.h"
#include "app/services/my_api.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/api_base_override.h"

namespace tolvan::app {
namespace {

using services::MyAPI;

// Each test drives a real BusinessPageModel whose ports are small coroutines over the fixture's
// own fields, so a test decides when the VPN stop ends and what sign-in leaves behind. The ports
// record what the page asked for in selected, prepared, afterAdd and signInShown, and saved plays
// the stored account list. The access token and BusinessState are shared by the whole process, so
// they are reset around each test.
class AccountsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    async::waitFor(Translations::instance().initialize(QString("en")));
    // The page starts the company data: its requests meet a closed port here.
    api.emplace(QStringList{"https://127.0.0.1:9"});
    BusinessState::instance().resetForTesting();
    MyAPI::accessToken = QStringLiteral("token-a");
    saved = {{{"id", "a"}, {"email", "a@example.test"}, {"current", "true"}},
             {{"id", "b"}, {"email", "b@example.test"}, {"current", "false"}}};
    ports.savedAccounts = [this]() -> async::Task<std::vector<std::map<QString, QString>>> {
      co_return saved;
    };
    // With stop unset this port finishes at once; with a completer in it, the switch hangs here
    // until the test completes it. A test must therefore set stop before it calls switchTo().
    ports.disconnectForAccountSwitch = [this](BusinessPageModel::StepMark mark)
        -> async::Task<void> {
      if (mark) mark("vpn_stop");
      if (stop) co_await *stop;
    };
    // Moves the current flag and the token together, as one account change: selecting "b" gives
    // "token-b" and leaves "a" marked "false".
    ports.selectSavedAccount = [this](QString id, BusinessPageModel::StepMark) -> async::Task<void> {
      selected.push_back(id);
      for (auto& a : saved) a["current"] = a["id"] == id ? "true" : "false";
      MyAPI::accessToken = "token-" + id;
      co_return;
    };
    // Dropping the token matters to the add tests: after the sign-in port returns, a token that is
    // still missing means that nobody signed in.
    ports.prepareAdditionalAccount = [this]() -> async::Task<void> {
      prepared = true;
      MyAPI::accessToken.reset();
      co_return;
    };
    ports.afterAdditionalAccount = [this] { afterAdd = true; };
    ports.signIn = [this]() -> async::Task<void> {
      signInShown = true;
      co_return;
    };
  }
  void TearDown() override {
    MyAPI::accessToken.reset();
    BusinessState::instance().resetForTesting();
    api.reset();
  }
  // The account list arrives asynchronously, so a page is handed out once both saved accounts
  // show; a switch made earlier would run against an empty list.
  std::unique_ptr<BusinessPageModel> page() {
    auto p = std::make_unique<BusinessPageModel>(ports, [this] { ++signedOut; }, clock);
    EXPECT_TRUE(QTest::qWaitFor([&] { return p->accounts().size() == 2; }, 10000));
    return p;
  }
  // The flag is the text "true", not a bool; an empty string comes back when no account carries
  // it.
  static QString currentOf(const BusinessPageModel& p) {
    for (const auto& a : p.accounts())
      if (a.toMap()["current"] == "true") return a.toMap()["id"].toString();
    return {};
  }

  std::optional<tolvan::testing::ApiBaseOverride> api;
  BusinessPageModel::Ports ports;
  std::vector<std::map<QString, QString>> saved;
  std::vector<QString> selected;
  std::shared_ptr<async::Completer<>> stop;
  bool prepared = false, afterAdd = false, signInShown = false;
  int signedOut = 0;
  // Time stands still unless a test advances it, so the switch limit can be checked to the second
  // without waiting.
  std::shared_ptr<services::ManualStoreClock> clock =
      std::make_shared<services::ManualStoreClock>(QDateTime::fromSecsSinceEpoch(1'800'000'000));
};

TEST_F(AccountsPage, ASwitchMovesTheCheckMarkAndOneRunsAtATime) {
  auto p = page();
  stop = async::Completer<>::create();
  p->switchTo("b");
  EXPECT_TRUE(p->busy());
  EXPECT_EQ(p->switchingId(), "b");
  // The switch to "b" is still held by stop, so neither this call nor the add below may be queued:
  // selected must end as just "b".
  p->switchTo("a");  // busy: ignored
  p->addAccount();
  stop->complete();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !p->busy(); }, 10000));
  EXPECT_EQ(currentOf(*p), "b");
  EXPECT_EQ(selected, std::vector<QString>{"b"});
  EXPECT_EQ(signedOut, 1);
  EXPECT_FALSE(prepared) << "no add while a switch runs";
  EXPECT_TRUE(p->error().isEmpty());
}

TEST_F(AccountsPage, AStopBeyondTheLimitFailsWithARetryAndNeverChangesTheAccount) {
  auto p = page();
  stop = async::Completer<>::create();
  p->switchTo("b");
  // The limit is 25 s: at 24 s the page still waits, and the next second ends the switch with the
  // timeout error.
  clock->advance(std::chrono::seconds(24));
  EXPECT_TRUE(p->busy());
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !p->busy(); }, 10000));
  EXPECT_EQ(p->error(), tr("accounts_switch_timeout"));
  EXPECT_EQ(p->retryId(), "b");
  stop->complete();  // the late stop
  // Gives the released stop coroutine time in the event loop to resume, so that a wrongly
  // continued switch would show in selected.
  QTest::qWait(20);
  EXPECT_TRUE(selected.empty()) << "the late stop never goes on to the account change";
  EXPECT_EQ(signedOut, 0);
  EXPECT_EQ(currentOf(*p), "a");

  // With no completer the next stop returns at once, so the retry to the remembered "b" can run to
  // its end.
  stop.reset();
  p->retry();
  ASSERT_TRUE(QTest::qWaitFor([&] { return currentOf(*p) == "b" && !p->busy(); }, 10000));
  EXPECT_TRUE(p->error().isEmpty());
}

TEST_F(AccountsPage, LeavingTheSignInPageReturnsToThePreviousAccount) {
  auto p = page();
  // The sign-in port returns without setting a token, which the page takes as leaving: it selects
  // "a" again, and that brings "token-a" back.
  async::waitFor(p->addNow());
  EXPECT_TRUE(p->error().isEmpty()) << p->error().toStdString();
  EXPECT_TRUE(prepared);
  EXPECT_TRUE(signInShown);
  EXPECT_FALSE(afterAdd);
  EXPECT_EQ(selected, std::vector<QString>{"a"});
  EXPECT_EQ(MyAPI::accessToken, QString("token-a"));

  // Signed in on the sign-in page: the new account stays.
  selected.clear();
  // Changed before the second page is built from ports; a token present after sign-in is what
  // sends the page down the other branch.
  ports.signIn = []() -> async::Task<void> {
    MyAPI::accessToken = QStringLiteral("token-c");
    co_return;
  };
  auto q = page();
  async::waitFor(q->addNow());
  EXPECT_TRUE(afterAdd);
  EXPECT_TRUE(selected.empty());
}

TEST(CompanyPolicyCard, RuleTitlesAndDestinations) {
  const auto presets = nlohmann::json::parse(R"([
      {"id": "custom:corporate_wiki", "names": {"en": "Wiki"},
       "domains": ["wiki.acme.test", "docs.acme.test"], "networks": ["10.1.0.0/16"]},
      {"id": "custom:corporate_empty", "names": {"en": "Empty list", "ru": "Пустой"}},
      {"id": "social", "name": "Social networks"},
      {"id": "bare"}])");
  // The cases walk the fallbacks: a country prefix gives a translated title, a custom preset lists
  // its domains and then its networks, and one without either uses its name in the language. After
  // that come the plain name, the preset's id, and the rule's own id when no preset matches.
  const struct {
    const char* presetId;
    bool russian;
    const char* title;
  } cases[] = {
      {"country:de", false, "Country · de"},
      {"country:de", true, "Страна · de"},
      {"custom:corporate_wiki", false, "wiki.acme.test, docs.acme.test, 10.1.0.0/16"},
      {"custom:corporate_empty", false, "Empty list"},
      {"custom:corporate_empty", true, "Пустой"},
      {"social", true, "Social networks"},
      {"bare", false, "bare"},
      {"unknown", false, "unknown"},
  };
  for (const auto& c : cases) {
    const nlohmann::json rule{{"preset_id", c.presetId}};
    EXPECT_EQ(CorporatePolicyNoticeModel::ruleName(rule, presets, c.russian ? "ru" : "en", c.russian),
              QString::fromUtf8(c.title))
        << c.presetId;
  }
  // A number names a VPN by that number, while the words "block" and "direct" have translated
  // texts.
  EXPECT_EQ(CorporatePolicyNoticeModel::destinationText(3, false), "VPN #3");
  EXPECT_EQ(CorporatePolicyNoticeModel::destinationText("block", true), "Запретить");
  EXPECT_EQ(CorporatePolicyNoticeModel::destinationText("direct", false), "Direct");
}

}  // namespace
}  // namespace tolvan::app
