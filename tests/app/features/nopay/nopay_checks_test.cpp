// The trial's checks, head and speed probes, after-test check and end-trace
// ledger against real HTTPS servers on loopback that stand in for the check
// targets: per category, a slow one, a 503 one and a 3,000,000-byte download.

#include <gtest/gtest.h>

#include "app/features/nopay/checks/nopay_checks.h"
#include "app/features/nopay/checks/nopay_post_end_net.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"
#include "tests/app/features/nopay/nopay_fakes.h"
#include "tests/app/features/nopay/nopay_trial_fakes.h"
#include "tests/app/services/support/test_server.h"
#include "tests/support/loopback_only_child.h"

namespace tolvan::nopay {
namespace {

using namespace std::chrono_literals;
using tolvan::testing::ServerReply;
using tolvan::testing::TestServer;

using fakes::RecordingSink;

// Paths answer as their names say; "/slow" stalls, "/flaky" follows `flaky`.
struct Sites {
  TestServer server;
  bool flakyUp = true;
  // The test certificates have to be trusted before a probe connects, or its TLS handshake would
  // fail. The handler captures `this`, so a Sites object must stay where it was built.
  Sites() {
    tolvan::testing::TestPki::instance().trustInDefaultConfiguration();
    server.handler = [this](const tolvan::testing::ServerRequest& r) {
      if (r.path.startsWith("/slow")) return ServerReply::stall();
      if (r.path.startsWith("/503")) return ServerReply::text(503, "down");
      if (r.path.startsWith("/404")) return ServerReply::text(404, "none");
      if (r.path.startsWith("/moved"))
        return ServerReply::text(302, "").with("Location", "/elsewhere");
      if (r.path.startsWith("/down")) return ServerReply::text(200, QByteArray(3'000'000, 'x'));
      if (r.path.startsWith("/empty")) return ServerReply::text(200, "");
      if (r.path.startsWith("/flaky"))
        return flakyUp ? ServerReply::text(200, "") : ServerReply::stall();
      // Other paths, such as "/ok1" and "/elsewhere", end up here. A redirect that was followed
      // would thus succeed, and only the request count can reveal it.
      return ServerReply::text(200, "ok");
    };
  }
  QUrl url(const char* path) const { return QUrl(server.base() + path); }
};

// Holds two clocks: `clock` runs on the fake time that the scheduler advances, `realClock` on real
// time for the case where the length of a failure matters. The members that others refer to are
// declared before them.
struct Checks : ::testing::Test {
  Sites sites;
  HttpNopayHeadProbe probe;
  fakes::FakeTime time;
  NopayClock clock{time.stopwatch(), time.wallClock()};
  NopayClock realClock;
  fakes::FakeScheduler scheduler{time};
  RecordingSink outbox;
  NopayFeed feed{outbox};
  std::vector<std::chrono::milliseconds> delays;

  void SetUp() override {
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    // Drops the cached preferences, so that the next use reads the new empty store and not what an
    // earlier test left.
    app::SharedPreferences::resetInstance();
    target({"/ok1", "/ok2", "/ok3"}, "/ok", "/ok", "/ok");
  }
  // The targets are set for the whole process, so they have to be taken back, or later tests would
  // use addresses of a server that is gone.
  void TearDown() override { NopayCheckTargets::setForTesting(std::nullopt); }
  // Begins with the defaults and replaces the direct target of RU alone. A test that checks the
  // direct route therefore has to configure RU to stay on the loopback servers.
  void target(std::vector<const char*> foreign, const char* video, const char* social,
              const char* messenger, const char* ru = "/ok") {
    NopayCheckTargets t = NopayCheckTargets::defaults();
    t.foreign.clear();
    for (const char* f : foreign) t.foreign.push_back(sites.url(f));
    t.video = sites.url(video);
    t.social = sites.url(social);
    t.messenger = sites.url(messenger);
    t.speed = sites.url("/down");
    t.localDirect["RU"] = sites.url(ru);
    NopayCheckTargets::setForTesting(t);
  }
  // The delay hook notes each pause and returns at once, so pauses between tries cost no real
  // time.
  std::unique_ptr<NopayChecks> checks() {
    return std::make_unique<NopayChecks>(
        probe, feed, clock, []() -> async::Task<bool> { co_return true; }, scheduler,
        [this](std::chrono::milliseconds d) -> async::Task<> {
          delays.push_back(d);
          co_return;
        });
  }
};

TEST_F(Checks, HeadAndSpeedProbeOutcomes) {
  // Its unresolvable name fails here without asking the system's resolver.
  if (!test::inLoopbackOnlyChild()) return test::runInLoopbackOnlyChild();
  struct Row {
    QUrl url;
    bool ok;
    std::optional<QString> err;
  };
  // Opened just to get a port and closed again, so that a connection to that port is refused.
  TestServer closed;
  const QUrl refused(closed.base() + "/");
  closed.close();
  // An answer below 500 shows that the site was reached, so 404 and 302 pass while 503 fails.
  const std::vector<Row> rows = {
      {sites.url("/404"), true, {}},
      {sites.url("/moved"), true, {}},
      {sites.url("/503"), false, "http_5xx"},
      {sites.url("/slow"), false, "timeout"},
      {refused, false, "refused"},
      {QUrl("https://nosuch.invalid/"), false, "dns"},
  };
  for (const Row& r : rows) {
    const NopayHeadOutcome o = async::waitFor(probe.head(r.url, 700ms));
    EXPECT_EQ(o.ok, r.ok) << r.url.toString().toStdString();
    EXPECT_EQ(o.err, r.err) << r.url.toString().toStdString();
  }
  EXPECT_EQ(sites.server.count("/elsewhere"), 0);  // a redirect is not followed
  const std::optional<std::int64_t> mbps = async::waitFor(probe.speed(sites.url("/down"), 5s));
  ASSERT_TRUE(mbps);
  EXPECT_GT(*mbps, 0);
  // An empty body gives no figure at all, not a speed of 0.
  EXPECT_FALSE(async::waitFor(probe.speed(sites.url("/empty"), 2s)));
}

TEST_F(Checks, TargetsForTheDirectRoute) {
  const NopayCheckTargets t = NopayCheckTargets::defaults();
  EXPECT_EQ(t.localDirect.size(), 29u);
  // The country is looked up without regard to case. The user's own address replaces the table's
  // entry only if it is HTTPS; it is trimmed first.
  EXPECT_EQ(t.localDirectFor(QStringLiteral("kz"), std::nullopt), t.localDirect.at("KZ"));
  EXPECT_EQ(t.localDirectFor(QStringLiteral("kz"), QStringLiteral("http://plain.example/")),
            t.localDirect.at("KZ"));
  EXPECT_EQ(t.localDirectFor(QStringLiteral("kz"), QStringLiteral(" https://own.example/x ")),
            QUrl("https://own.example/x"));
  EXPECT_FALSE(t.localDirectFor(QStringLiteral("ZZ"), std::nullopt));
  // A deployment's own targets; a plain-HTTP one is not taken.
  const NopayCheckTargets bed = NopayCheckTargets::over(
      t,
      R"({"foreign":["https://a.test/x"],"video":"http://v.test/","local_direct":{"ru":"https://r.test/"}})");
  // The given foreign list replaces the default one and is not added to it. The video address is
  // plain HTTP, so the default stays, and the key "ru" is stored so that the lookup for RU finds
  // it.
  EXPECT_EQ(bed.foreign, std::vector<QUrl>{QUrl("https://a.test/x")});
  EXPECT_EQ(bed.video, t.video);
  EXPECT_EQ(bed.russian(), QUrl("https://r.test/"));
}

TEST_F(Checks, ForeignPassesAtItsSecondSuccessAndTimeoutsAreLookedAtAgain) {
  // One foreign page stalls; the video site times out twice.
  target({"/slow", "/ok1", "/ok2"}, "/slow", "/ok", "/503");
  auto c = checks();
  c->configure(QStringLiteral("RU"), true);
  const NopayCheckRun run = async::waitFor(c->run(NopayCheckRunKind::initial, 1500ms));
  const NopayCheckResult* foreign = run.result(NopayCheckCategory::foreign);
  ASSERT_TRUE(foreign);
  EXPECT_TRUE(foreign->ok);
  // Less than the 1500 ms limit, because the two good pages settle the category and the stalled
  // one is not waited for.
  EXPECT_LT(foreign->ms, 1500);
  // A second timeout makes the category "unchecked" and not failed with "timeout"; the 503 keeps
  // its own error code.
  EXPECT_EQ(run.result(NopayCheckCategory::video)->err, "unchecked");
  EXPECT_EQ(run.result(NopayCheckCategory::messenger)->err, "http_5xx");
  EXPECT_TRUE(run.result(NopayCheckCategory::localDirect)->ok);
  // Single mode needs two of video, social and messenger; the pair foreign only.
  EXPECT_FALSE(run.passesPickFor(NopayMode::single));
  // Only social passed of the three that single mode looks at, one short of two. Foreign passed,
  // which is all the pair asks for.
  EXPECT_TRUE(run.passesPickFor(NopayMode::pair));
  // The confirm request carries the direct result under both names with the same value, whereas
  // the logged event uses "ru_direct" alone.
  const Json confirm = run.confirmChecks();
  EXPECT_TRUE(confirm.contains("local_direct"));
  EXPECT_EQ(confirm["ru_direct"], confirm["local_direct"]);
  const auto logged = outbox.named("nopay_checks_result");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["run"], "initial");
  EXPECT_EQ(logged[0]["retry"], true);
  EXPECT_TRUE(logged[0].contains("ru_direct"));
  EXPECT_FALSE(logged[0].contains("local_direct"));
}

TEST_F(Checks, TheBackgroundPassLogsOnlyAChange) {
  target({"/ok1", "/ok2", "/ok3"}, "/flaky", "/ok", "/ok");
  auto c = checks();
  c->configure(std::nullopt, false);
  c->startBackground();
  auto passes = [&] { return c->runs(); };
  scheduler.advance(60s);
  // The fake minute starts the pass, but its requests take real time. Waiting for each pass to
  // finish before the next minute keeps the count exact.
  ASSERT_TRUE(tolvan::testing::spinUntil([&] { return passes() == 1; }, 10s));
  scheduler.advance(60s);
  ASSERT_TRUE(tolvan::testing::spinUntil([&] { return passes() == 2; }, 10s));
  // Two equal passes log nothing, and that includes the very first.
  EXPECT_TRUE(outbox.named("nopay_checks_result").empty());
  // From here the video site stalls, so the third pass has to run into real timeouts and gets a
  // longer wait below.
  sites.flakyUp = false;
  scheduler.advance(60s);
  ASSERT_TRUE(tolvan::testing::spinUntil([&] { return passes() == 3; }, 15s));
  const auto logged = outbox.named("nopay_checks_result");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["run"], "change");
  EXPECT_EQ(logged[0]["video"]["ok"], false);
  // Finishing logs the totals whether or not anything changed: three passes, with one failure for
  // video.
  c->finish();
  const Json final = outbox.named("nopay_checks_result").back();
  EXPECT_EQ(final["run"], "final");
  EXPECT_EQ(final["runs"], 3);
  EXPECT_EQ(final["fails"]["video"], 1);
}

TEST_F(Checks, TheAfterTestCheckRetriesOnlyAFastFailure) {
  struct Case {
    const char* name;
    const char* foreign;
    const char* ru;
    bool ok;
    std::size_t waits;
    std::optional<const char*> err;
  };
  // The 503 comes back at once, so it is followed by one wait and a second try. The stalled pages
  // use up the whole timeout, and such a failure is taken as final without a wait.
  for (const Case& k : {Case{"fine", "/ok1", "/ok", true, 0, {}},
                        Case{"fast failure", "/503", "/503", false, 1, "http_5xx"},
                        Case{"slow failure", "/slow", "/slow", false, 0, "timeout"}}) {
    SCOPED_TRACE(k.name);
    // Cleared for each case, since the event is read from position 0 below.
    outbox.events.clear();
    delays.clear();
    target({k.foreign}, "/ok", "/ok", "/ok", k.ru);
    // Needs the real clock: on the fake one no time would pass during a request, and a slow
    // failure would look like a fast one.
    NopayPostEndNet net(probe, feed, realClock,
                        [this](std::chrono::milliseconds d) -> async::Task<> {
                          delays.push_back(d);
                          co_return;
                        });
    net.timeout = 1000ms;
    EXPECT_EQ(async::waitFor(net.run()), k.ok);
    EXPECT_EQ(delays.size(), k.waits);
    const Json logged = outbox.named("nopay_post_end_net").at(0);
    EXPECT_EQ(logged["ok"], k.ok);
    if (k.err)
      EXPECT_EQ(logged["err_code"], *k.err);
    else
      EXPECT_FALSE(logged.contains("err_code"));
  }
}

TEST_F(Checks, EachEndMarkIsClaimedOncePerTrialAlsoAfterARestart) {
  {
    NopayEndTraceLedger ledger;
    EXPECT_TRUE(async::waitFor(ledger.claim(7, NopayEndMark::postEndNet)));
    // The same mark is refused a second time, while another mark of the same trial is still free.
    EXPECT_FALSE(async::waitFor(ledger.claim(7, NopayEndMark::postEndNet)));
    EXPECT_TRUE(async::waitFor(ledger.claim(7, NopayEndMark::selfStopped)));
  }
  // Stands in for a restart: the cached values go, but the store from SetUp stays, so the second
  // ledger has to read the claim back from it.
  app::SharedPreferences::resetInstance();
  NopayEndTraceLedger next;
  EXPECT_FALSE(async::waitFor(next.claim(7, NopayEndMark::postEndNet)));
  EXPECT_TRUE(async::waitFor(next.claim(8, NopayEndMark::postEndNet)));
  // The claim for trial 8 displaced the marks of trial 7, so 7 can be claimed again. The ledger
  // remembers the latest trial only, and the order of these checks matters.
  EXPECT_TRUE(async::waitFor(next.claim(7, NopayEndMark::postEndNet)));
}

TEST(CheckRun, CustomAddresses) {
  // An address without a scheme gets https. An explicit http one is accepted here, unlike in the
  // deployment's targets.
  EXPECT_EQ(NopayChecks::parseCustomAddress(" example.org/path "),
            QUrl("https://example.org/path"));
  EXPECT_TRUE(NopayChecks::parseCustomAddress("http://example.org/"));
  // Refused are a space inside, a user name, another scheme and a text of 201 characters.
  for (const QString& bad : {QString("exa mple.org"), QString("https://user@example.org/"),
                             QString("ftp://example.org/"), QString(201, 'a')})
    EXPECT_FALSE(NopayChecks::parseCustomAddress(bad)) << bad.toStdString();
}

}  // namespace
}  // namespace tolvan::nopay
