// The stored trial and its store, the install key, the memories, the binding
// headers with the request methods they apply to, the account's last test,
// and the boot's one-time hooks and account watch.

#include <gtest/gtest.h>

#include "app/features/nopay/boot/nopay_boot.h"
#include "app/features/nopay/identity/nopay_binding_headers.h"
#include "app/features/nopay/store/nopay_memories.h"
#include "app/services/api_endpoint.h"
#include "app/services/http/nopay_auth_binding.h"
#include "app/services/http/nopay_auth_headers_interceptor.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"
#include "platform/sys/secure_store.h"
#include "tests/app/services/support/manual_telemetry_clock.h"
#include "tests/app/services/support/test_tokens.h"

namespace tolvan::nopay {
namespace {

// Swaps in an empty in-memory preferences store first and resets the SharedPreferences singleton
// second, so the next getInstance() starts over the new store. Both are process-wide, so without
// this a case could read keys that an earlier one saved.
void freshIdentityPrefs() {
  app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
  app::SharedPreferences::resetInstance();
}

// Each refused row breaks one rule: the secret must not be empty, the id must be a JSON number and
// not "5", flow, arm and saved_at must have the right type when present, and the text must be a
// JSON object. Fractions are accepted and cut off, so 5.9 reads as 5 and 12.5 as 12.
TEST(NopayStoredTrial, ReadsStrictly) {
  struct Row {
    const char* text;
    bool ok;
  } rows[] = {
      {R"({"trial_id":5,"trial_secret":"s"})", true},
      {R"({"trial_id":5.9,"trial_secret":"s","saved_at":12.5})", true},
      {R"({"trial_id":5,"trial_secret":""})", false},
      {R"({"trial_id":"5","trial_secret":"s"})", false},
      {R"({"trial_id":5,"trial_secret":"s","flow":1})", false},
      {R"({"trial_id":5,"trial_secret":"s","arm":true})", false},
      {R"({"trial_id":5,"trial_secret":"s","saved_at":"x"})", false},
      {R"([1])", false},
      {"not json", false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(NopayStoredTrial::tryParse(r.text).has_value(), r.ok) << r.text;
  const auto t =
      NopayStoredTrial::tryParse(R"({"trial_id":5.9,"trial_secret":"s","saved_at":12.5})");
  EXPECT_EQ(t->trialId, 5);
  EXPECT_EQ(t->savedAt, 12);
  EXPECT_EQ(t->toString(), "NopayStoredTrial(5)");
  // The whole object is compared, so this also holds that an absent flow or arm is left out of the
  // JSON and not written as null.
  EXPECT_EQ(t->toJson(), (Json{{"trial_id", 5}, {"trial_secret", "s"}, {"saved_at", 12}}));
}

TEST(NopayTrialStore, SavesLoadsAndDropsWhatItCannotRead) {
  auto secure = std::make_shared<sys::MemorySecureStore>();
  NopayTrialStore store(secure);
  // loaded() tells that a load has finished, not that it found a trial: it is false here and true
  // after the load below, which returns nothing.
  EXPECT_FALSE(store.loaded());
  // The empty secret makes this record unreadable. The load then removes the key as well as
  // returning nothing, so the bad record is not met again at the next start.
  secure->values["nopay.trial"] = R"({"trial_id":5,"trial_secret":""})";
  EXPECT_EQ(async::waitFor(store.load()), std::nullopt);
  EXPECT_TRUE(store.loaded());
  EXPECT_FALSE(secure->values.contains("nopay.trial"));

  // A store an earlier version wrote with the attempt id in it is written again without it.
  secure->values["nopay.trial"] = R"({"trial_id":6,"trial_secret":"x","attempt_id":"att-0"})";
  // The same store instance finds a trial here although its previous load found none, so an empty
  // result does not stop a later load from reading the secure store.
  ASSERT_TRUE(async::waitFor(store.load()));
  EXPECT_FALSE(secure->values["nopay.trial"].contains("att-0")) << secure->values["nopay.trial"].toStdString();
  EXPECT_TRUE(secure->values["nopay.trial"].contains("\"x\""));

  NopayStoredTrial t{7, "secret", QString("a"), std::nullopt, 1000};
  async::waitFor(store.save(t));
  // A second store over the same memory has nothing of the first one's state, so what it loads
  // must have gone through the secure store.
  NopayTrialStore again(secure);
  const auto loaded = async::waitFor(again.load());
  ASSERT_TRUE(loaded);
  // The credentials become one header value, the id and the secret joined by a colon.
  EXPECT_EQ(loaded->credentials().headerValue(), "7:secret");
  EXPECT_EQ(loaded->flow, QString("a"));
  // The profile is kept under its trial's id: asking with 7 finds it and asking with 8 finds
  // nothing, so a new trial cannot pick up the profile of the one before.
  async::waitFor(again.saveProfile(7, "single", Json{{"k", 1}}));
  EXPECT_TRUE(async::waitFor(again.loadProfile(7)));
  EXPECT_FALSE(async::waitFor(again.loadProfile(8)));
  // Clearing drops the credentials held in memory and everything written, the profile included,
  // which is why the whole map is expected to be empty and not just the trial's key.
  async::waitFor(again.clear());
  EXPECT_FALSE(again.credentials());
  EXPECT_TRUE(secure->values.empty());
  // A write that fails reaches the caller; a read that fails leaves nothing.
  secure->failWrites = true;
  EXPECT_ANY_THROW(async::waitFor(again.save(t)));
  secure->failReads = true;
  EXPECT_EQ(async::waitFor(again.load()), std::nullopt);
}

// The device key ignores the letter case of the id. The expected key of "abc" is written out as a
// literal because the other checks compare deviceKeyOf with itself and would still pass if the
// derivation changed, while every install would get a different key.
TEST(NopayInstallKey, OneIdentityFromTheDeviceIdAndNoCachedFailure) {
  EXPECT_EQ(NopayInstallKey::deviceKeyOf("ABC"), NopayInstallKey::deviceKeyOf("abc"));
  EXPECT_EQ(NopayInstallKey::deviceKeyOf("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  int calls = 0;
  bool fail = true;
  // The id provider counts its calls and throws while fail is set, which lets the case tell a
  // cached result from a repeated lookup.
  NopayInstallKey key([&]() -> async::Task<QString> {
    ++calls;
    if (fail) throw std::runtime_error("prefs down");
    co_return QStringLiteral("ABC");
  });
  EXPECT_ANY_THROW(async::waitFor(key.identity()));
  fail = false;
  // Both calls are made before either is awaited, so they overlap and have to share one lookup.
  // With the failed attempt above that makes two provider calls in all; a cached failure would
  // leave the count at 1, and separate lookups would bring it to 3.
  auto a = key.identity();
  auto b = key.identity();
  const auto first = async::waitFor(std::move(a));
  EXPECT_EQ(async::waitFor(std::move(b)).deviceKey, first.deviceKey);
  // The analytics id keeps the provider's spelling, "ABC", while the device key is the same as for
  // "abc".
  EXPECT_EQ(first.analyticsDeviceId, "ABC");
  EXPECT_EQ(first.deviceKey, NopayInstallKey::deviceKeyOf("abc"));
  EXPECT_EQ(calls, 2);
}

struct Memories : ::testing::Test {
  void SetUp() override { freshIdentityPrefs(); }
};

// What is kept of a start is tied to its trial id and stripped of what gives access: the secret
// comes back empty, the host as "-" and the port as 22 in place of 2222. Harmless facts such as
// the minutes and the country survive.
TEST_F(Memories, StartAndIpv6BelongToOneTrial) {
  NopayStart start = NopayStart::fromJson(Json{
      {"contract", "nopay-1"},
      {"trial_id", 41},
      {"trial_secret", "s"},
      {"minutes", 10},
      {"country", {{"code", "ru"}, {"name", "Russia"}, {"basis", "ip"}}},
      {"singles", {{{"cid", "de-1"}, {"host", "10.0.0.5"}, {"port", 2222}, {"country", "DE"}}}},
      {"entries", Json::array()}});
  async::waitFor(NopayStartMemory::save(start));
  // The saved start belongs to trial 41, so asking for 42 gives nothing. The load of 41 right
  // after shows that the mismatch does not erase the record.
  EXPECT_FALSE(async::waitFor(NopayStartMemory::load(42)));
  const auto back = async::waitFor(NopayStartMemory::load(41));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->trialSecret, "");
  EXPECT_EQ(back->minutes, 10);
  ASSERT_EQ(back->singles.size(), 1u);
  EXPECT_EQ(back->singles[0].host, "-");
  EXPECT_EQ(back->singles[0].port, 22);
  EXPECT_EQ(back->country->code, "ru");
  auto* prefs = async::waitFor(app::SharedPreferences::getInstance());
  // The raw stored text is searched because the loaded object alone could not tell whether the
  // host was masked before the write or just on reading.
  EXPECT_FALSE(prefs->getString(NopayStartMemory::kKey)->contains("10.0.0.5"));

  // This record is written by hand without an enabled value or a profile. It has to load with
  // enabled as true and the profile absent, and, like the start, for its own trial id alone.
  async::waitFor(prefs->setString(NopayIpv6Memory::kKey, R"({"trial_id":41,"available":true})"));
  const auto v6 = async::waitFor(NopayIpv6Memory::load(41));
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->state.available);
  EXPECT_TRUE(v6->state.enabled);
  EXPECT_EQ(v6->profile, std::nullopt);
  EXPECT_FALSE(async::waitFor(NopayIpv6Memory::load(42)));
}

// The current time is passed to load, so both edges can be tried exactly. A cart is accepted while
// the distance between that time and its saving is at most kLifetimeMs in either direction; one
// millisecond more on either side refuses it.
TEST_F(Memories, ATestCartLivesSevenDays) {
  NopayTestCart cart;
  cart.savedAtMs = 1'000'000'000'000;
  cart.exit = {"DE", "Germany", "Berlin"};
  async::waitFor(NopayTestCartMemory::save(cart));
  const std::int64_t week = NopayTestCart::kLifetimeMs;
  EXPECT_TRUE(async::waitFor(NopayTestCartMemory::load(cart.savedAtMs + week)));
  EXPECT_FALSE(async::waitFor(NopayTestCartMemory::load(cart.savedAtMs + week + 1)));
  // Saved under a clock set far ahead: stale too.
  EXPECT_TRUE(async::waitFor(NopayTestCartMemory::load(cart.savedAtMs - week)));
  EXPECT_FALSE(async::waitFor(NopayTestCartMemory::load(cart.savedAtMs - week - 1)));
  // This load succeeds after two refused ones, so a stale answer leaves the stored cart in place.
  const auto back = async::waitFor(NopayTestCartMemory::load(cart.savedAtMs));
  EXPECT_EQ(back->exit, cart.exit);
  EXPECT_EQ(back->toJson(), cart.toJson());
}

// The path is compared as a whole and with its letter case. Trailing slashes are ignored, however
// many there are, but a further segment such as /code gives no method. For oauth both the provider
// and the last segment count: apple with desktop matches, while github with desktop and apple with
// web do not.
TEST(NopayAuthBinding, MethodsOfPaths) {
  struct Row {
    const char* path;
    std::optional<NopayAuthMethod> method;
  } rows[] = {
      {"/api/auth/sign-in", NopayAuthMethod::emailLogin},
      {"/api/auth/sign-in/", NopayAuthMethod::emailLogin},
      {"/api/auth/sign-in//", NopayAuthMethod::emailLogin},
      {"/api/auth/sign-in/code", std::nullopt},
      {"/api/auth/signup", NopayAuthMethod::emailSignup},
      {"/api/oauth/apple/desktop", NopayAuthMethod::apple},
      {"/api/oauth/google/mobile/", NopayAuthMethod::google},
      {"/api/oauth/github/desktop", std::nullopt},
      {"/api/oauth/apple/web", std::nullopt},
      {"/api/xoauth/apple/desktop", std::nullopt},
      {"/api/auth/Sign-In", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(NopayAuthBinding::methodOf(r.path), r.method) << r.path;
}

// Members are built in the order they are declared, so the secure store must stand before the
// trial store, and the trial store, the offers and the key before the headers that take them. The
// clock lambdas read now at each call, so they follow any change to it.
struct Binding : ::testing::Test {
  std::shared_ptr<sys::MemorySecureStore> secure = std::make_shared<sys::MemorySecureStore>();
  NopayTrialStore trials{secure};
  QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC);
  NopayOfferCache offers{[this] { return now; }};
  NopayInstallKey key{[]() -> async::Task<QString> { co_return QStringLiteral("dev-1"); }};
  NopayBindingHeaders headers{trials, offers, key, [this] { return now; }};

  void SetUp() override { freshIdentityPrefs(); }
  // The source is static and one case sets it to a lambda that captures this fixture. Left in
  // place, it would call into a destroyed object in a later case.
  void TearDown() override { NopayAuthBinding::source = {}; }
  // Writes the record straight into the secure store, since the age is what the cases vary. A
  // negative agoMs gives a trial saved in the future.
  void storeTrialSaved(std::int64_t agoMs) {
    secure->values["nopay.trial"] = q(Json{
        {"trial_id", 9}, {"trial_secret", "sec"}, {"saved_at", now.toMSecsSinceEpoch() - agoMs}}
                                          .dump());
  }
  // Keeps the order in which the headers were added, so the comparisons below check the order too.
  QStringList names(const http::Headers& h) {
    QStringList out;
    for (const auto& [n, v] : h.entries()) out << n;
    return out;
  }
};

TEST_F(Binding, HeadersFollowTheTrialAndTheOffer) {
  const std::int64_t day = 86'400'000;
  // Nine days is past the age at which a stored trial still binds, and with no offer cached there
  // is nothing else to bind, so not even the device headers are sent.
  storeTrialSaved(9 * day);
  EXPECT_TRUE(async::waitFor(headers.forAuth()).entries().isEmpty());

  // A new store and a new headers object start without anything the first pair has already loaded,
  // so the record written next is the one they read.
  NopayTrialStore fresh{secure};
  NopayBindingHeaders again{fresh, offers, key, [this] { return now; }};
  storeTrialSaved(2 * day);
  const http::Headers h = async::waitFor(again.forAuth());
  // A trial two days old brings all three headers: its own credentials and the two that identify
  // the device.
  EXPECT_EQ(names(h), (QStringList{"X-Nopay-Trial", "X-Device-ID", "X-Nopay-Device-Key"}));
  EXPECT_EQ(h.value("X-Nopay-Trial"), QString("9:sec"));
  EXPECT_EQ(h.value("X-Device-ID"), QString("dev-1"));
  EXPECT_EQ(h.value("X-Nopay-Device-Key"), NopayInstallKey::deviceKeyOf("dev-1"));

  // Saved under a clock nine days ahead: no longer a trial.
  NopayTrialStore ahead{secure};
  NopayBindingHeaders third{ahead, offers, key, [this] { return now; }};
  storeTrialSaved(-9 * day);
  EXPECT_TRUE(async::waitFor(third.forAuth()).entries().isEmpty());
  // An eligible offer alone binds the device.
  async::waitFor(
      offers.store(NopayOffer::fromJson(Json{{"contract", "nopay-1"}, {"eligible", true}}), ""));
  // The trial from nine days ahead still gives no trial header. The offer adds just the device
  // pair, so eligibility is tied to this device before any trial exists.
  EXPECT_EQ(names(async::waitFor(third.forAuth())),
            (QStringList{"X-Device-ID", "X-Nopay-Device-Key"}));
}

TEST_F(Binding, TheInterceptorAsksOnlyForAccountRequests) {
  storeTrialSaved(0);
  NopayAuthBinding::source = [this] { return headers.forAuth(); };
  NopayAuthHeadersInterceptor interceptor;
  struct Row {
    const char* url;
    bool bound;
  } rows[] = {{"https://api.test/api/auth/sign-in/", true},
              {"https://api.test/api/auth/signup", true},
              {"https://api.test/api/services", false}};
  for (const Row& r : rows) {
    http::RequestOptions options;
    options.url = QUrl(r.url);
    // The request already carries a device id. After the interceptor has run, the list must still
    // be exactly this one value, neither replaced nor joined by a second.
    options.headers.add("X-Device-ID", "kept");
    async::waitFor(interceptor.onRequest(options));
    EXPECT_EQ(options.headers.contains("X-Nopay-Trial"), r.bound) << r.url;
    EXPECT_EQ(options.headers.values("X-Device-ID"), QList<QString>{"kept"});
  }
  // The co_return after the throw is what makes this lambda a coroutine, so the error is raised
  // when the task is awaited and not by the call. A failing source must end in empty headers,
  // because a sign-in should go out without the binding rather than fail.
  NopayAuthBinding::source = []() -> async::Task<http::Headers> {
    throw std::runtime_error("down");
    co_return http::Headers{};
  };
  EXPECT_TRUE(async::waitFor(NopayAuthBinding::headersFor(QUrl("https://a/auth/sign-in")))
                  .entries()
                  .isEmpty());
}

// NopayLastTest keeps its hooks and its memory of earlier answers in statics, so they are reset on
// both sides of a case. The request hook hands out the queued answers in order, and an empty queue
// stands for a request that got no answer.
struct LastTest : ::testing::Test {
  std::vector<services::NopayLastTest> answers;
  int asked = 0;
  void SetUp() override {
    NopayLastTest::reset();
    NopayLastTest::signedIn = [] { return true; };
    NopayLastTest::request = [this]() -> async::Task<std::optional<services::NopayLastTest>> {
      ++asked;
      if (answers.empty()) co_return std::nullopt;
      auto a = answers.front();
      answers.erase(answers.begin());
      co_return a;
    };
  }
  // The request hook captures this fixture, so it must be cleared before the fixture goes away.
  void TearDown() override {
    NopayLastTest::reset();
    NopayLastTest::request = {};
    NopayLastTest::signedIn = {};
  }
  std::optional<NopayTestCart> fetch(const QString& account, std::int64_t nowMs) {
    return async::waitFor(NopayLastTest::fetch(account, nowMs));
  }
};

// With no answer at 0 ms, the call at 29,999 returns nothing without asking, and the one at 30,000
// asks again. The counter is what proves this, since an empty result looks the same whether or not
// a request was made.
TEST_F(LastTest, AsksEvery30sAndNeverAfterA404) {
  EXPECT_FALSE(fetch("acc", 0));  // no answer
  EXPECT_FALSE(fetch("acc", 29'999));
  EXPECT_EQ(asked, 1);
  // The country is trimmed and put in upper case, "de " to "DE". As the answer has no end time,
  // the cart takes the time of the fetch as its saving time.
  answers.push_back({http::Json{{"exit_country", "de "}}, 200});
  const auto cart = fetch("acc", 30'000);
  ASSERT_TRUE(cart);
  EXPECT_EQ(cart->exit.countryCode, "DE");
  EXPECT_EQ(cart->savedAtMs, 30'000);
  EXPECT_EQ(cart->account, "acc");
  EXPECT_EQ(cart->tab, "personal");
  EXPECT_TRUE(fetch("acc", 31'000));  // answered: kept
  EXPECT_EQ(asked, 2);
  // Another account is asked for at once, although the last request was a second ago. A 204 is a
  // final answer for that account: 69 seconds later it is not asked for again.
  answers.push_back({std::nullopt, 204});
  EXPECT_FALSE(fetch("other", 31'000));
  EXPECT_FALSE(fetch("other", 100'000));
  EXPECT_EQ(asked, 3);
  // A 404 stops the asking for every account, not just this one: "fourth" is new and 700 seconds
  // have passed, yet the count stays at 4.
  answers.push_back({std::nullopt, 404});
  EXPECT_FALSE(fetch("third", 200'000));
  EXPECT_FALSE(fetch("fourth", 900'000));
  EXPECT_EQ(asked, 4);
  EXPECT_FALSE(fetch("", 0));
}

// An unusable exit country refuses the whole cart, and that includes the two-letter ZZ and XX. An
// unusable entry country costs just the pair: the cart remains, without the pair and without the
// direct choice, even though ru_direct was sent as true.
TEST(NopayLastTestParse, Carts) {
  EXPECT_FALSE(NopayLastTest::parse(Json{{"exit_country", "ZZ"}}, "a", 1));
  EXPECT_FALSE(NopayLastTest::parse(Json{{"exit_country", "xx"}}, "a", 1));
  EXPECT_FALSE(NopayLastTest::parse(Json{{"exit_country", "D1"}}, "a", 1));
  const auto badEntry = NopayLastTest::parse(Json{{"exit_country", "NL"},
                                                  {"route_mode", "pair"},
                                                  {"entry_country", "R"},
                                                  {"ru_direct", true}},
                                             "a", 1);
  ASSERT_TRUE(badEntry);
  EXPECT_FALSE(badEntry->pair);
  EXPECT_FALSE(badEntry->direct);
  const auto pair = NopayLastTest::parse(Json{{"exit_country", "NL"},
                                              {"route_mode", "pair"},
                                              {"entry_country", "ru"},
                                              {"ru_direct", false},
                                              {"trial_id", 77},
                                              {"ended_at", "2026-03-01T10:00:00.000Z"}},
                                         "a", 1);
  ASSERT_TRUE(pair);
  EXPECT_TRUE(pair->pair);
  EXPECT_EQ(pair->entry->countryCode, "RU");
  EXPECT_EQ(pair->direct->country, "RU");
  // A direct choice that is switched off is still a choice: the value is present with on as false,
  // unlike the absent one above.
  EXPECT_FALSE(pair->direct->on);
  EXPECT_EQ(pair->trialId, 77);
  // The answer's own ended_at wins over the time passed in, which is 1 here.
  EXPECT_EQ(pair->savedAtMs,
            QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC).toMSecsSinceEpoch());
}

TEST(NopayBootInstall, HooksOnceAndTheAccountWatch) {
  // The boot is process-wide: an earlier case's install would leave its
  // hooks and the account it watched.
  NopayBoot::resetForTesting();
  // Resets in a destructor, so the boot is also cleaned up when an ASSERT leaves the case early.
  struct Reset {
    ~Reset() { NopayBoot::resetForTesting(); }
  } reset;
  freshIdentityPrefs();
  NopayBoot::setSecureStoreForTesting(std::make_shared<sys::MemorySecureStore>());
  // The token is set before the install, so acc-1 is the account the watch starts from.
  services::MyAPI::accessToken = tolvan::testing::tokenFor("acc-1", 1);
  NopayBoot::install();
  ASSERT_TRUE(services::ApiEndpoint::candidateHook);
  ASSERT_TRUE(NopayAuthBinding::source);
  EXPECT_TRUE(services::ApiEndpoint::doorHook().has_value());
  // The hook is emptied by hand to make a second install visible: had it installed again, the hook
  // would be set once more.
  services::ApiEndpoint::candidateHook = {};
  NopayBoot::install();
  EXPECT_FALSE(services::ApiEndpoint::candidateHook);

  // Stores and reads under whatever account key is current at the time of the call, so both
  // helpers follow the token when it changes.
  auto storeOffer = [] {
    async::waitFor(NopayBoot::offerCache().store(
        NopayOffer::fromJson(Json{{"contract", "nopay-1"}, {"eligible", true}}),
        NopayBoot::accountKey()));
  };
  auto cached = [] {
    return async::waitFor(NopayBoot::offerCache().read(NopayBoot::accountKey())).has_value();
  };
  storeOffer();
  auto& revision = services::MyAPI::accountRevision();
  revision.setValue(revision.value() + 1);  // same account
  EXPECT_TRUE(cached());
  services::MyAPI::accessToken = tolvan::testing::tokenFor("acc-2", 2);
  // The offer is stored again under acc-2 before the revision moves. cached() reads with the same
  // key, so when it turns false the watch must have dropped the offer; a mere change of key cannot
  // explain it.
  storeOffer();
  revision.setValue(revision.value() + 1);
  // The watch clears the cache asynchronously, so the case has to let the event loop run. The
  // expectation after it is what reports a drop that did not happen.
  tolvan::testing::spinUntil([&] { return !cached(); });
  EXPECT_FALSE(cached());
  services::MyAPI::accessToken.reset();
  EXPECT_EQ(NopayBoot::accountKey(), "");
}

}  // namespace
}  // namespace tolvan::nopay
