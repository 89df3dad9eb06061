// Flow B's quiz rules: distances, the exit orders (unmeasured exits last),
// the test exit, the plans and the answers' JSON, and the session's signals.

#include <gtest/gtest.h>

#include "app/features/nopay/flow_b/quiz_countries.h"
#include "app/features/nopay/flow_b/quiz_logic.h"
#include "platform/async/wait.h"

namespace tolvan::nopay {
namespace {

NopayQuizExit exitIn(const char* cid, const char* country, std::int64_t ms,
                     std::optional<bool> ruOpen = std::nullopt) {
  return {cid, country, QString(country) + " name", ms, ruOpen};
}

std::vector<QString> cids(const std::vector<NopayQuizExit>& exits) {
  std::vector<QString> out;
  for (const auto& e : exits) out.push_back(e.cid);
  return out;
}

NopayQuizAnswers purpose(NopayQuizPurpose p, std::optional<QString> wanted = std::nullopt) {
  NopayQuizAnswers a;
  a.purpose = p;
  a.countryWanted = std::move(wanted);
  return a;
}

TEST(NopayQuiz, Distances) {
  EXPECT_NEAR(*nopayCountryDistanceKm("RU", "DE"), 2020.0, 0.05);
  EXPECT_NEAR(*nopayCountryDistanceKm("de", "NL"), 367.8, 0.05);
  EXPECT_NEAR(*nopayCountryDistanceKm("DE", "us"), 6204.9, 0.05);
  EXPECT_EQ(*nopayCountryDistanceKm("DE", "de"), 0.0);
  EXPECT_FALSE(nopayCountryDistanceKm("DE", "XX"));
  EXPECT_FALSE(nopayCountryCentre("ZZ"));
}

TEST(NopayQuiz, OrdersTable) {
  const std::vector<NopayQuizExit> mixed{exitIn("nl", "NL", 0), exitIn("us", "US", 40),
                                         exitIn("de", "DE", 90), exitIn("xx", "XX", 10)};
  struct Row {
    const char* name;
    NopayQuizAnswers answers;
    QString home;
    std::vector<NopayQuizExit> exits;
    std::vector<QString> order;
  } rows[] = {
      {"speed: unmeasured last",
       purpose(NopayQuizPurpose::speed),
       "",
       {exitIn("a", "NL", 120), exitIn("b", "DE", 0), exitIn("c", "US", 80)},
       {"c", "a", "b"}},
      {"speed: unmeasured keep input order",
       purpose(NopayQuizPurpose::speed),
       "",
       {exitIn("a", "NL", 0), exitIn("b", "DE", 5), exitIn("c", "US", 0)},
       {"b", "a", "c"}},
      {"country de: own country, then distance, unknown last",
       purpose(NopayQuizPurpose::country, "de"),
       "",
       {exitIn("nl", "NL", 1), exitIn("us", "US", 1), exitIn("de", "DE", 900),
        exitIn("xx", "XX", 1)},
       {"de", "nl", "us", "xx"}},
      {"country: equal keys by time, unmeasured last",
       purpose(NopayQuizPurpose::country, "DE"),
       "",
       {exitIn("d1", "DE", 0), exitIn("d2", "DE", 70), exitIn("d3", "DE", 30)},
       {"d3", "d2", "d1"}},
      {"country without a code: by time",
       purpose(NopayQuizPurpose::country),
       "",
       mixed,
       {"xx", "us", "de", "nl"}},
      {"home ru in lower case: open first",
       NopayQuizAnswers{},
       "ru",
       {exitIn("a", "NL", 10), exitIn("b", "DE", 50, true), exitIn("c", "US", 0, true),
        exitIn("d", "FI", 5, false)},
       {"b", "c", "d", "a"}},
      {"home de: by time",
       NopayQuizAnswers{},
       "DE",
       {exitIn("a", "NL", 10, false), exitIn("b", "DE", 50, true)},
       {"a", "b"}},
  };
  for (const Row& r : rows) {
    NopayQuizMeasure m;
    m.exits = r.exits;
    m.homeCountry = r.home;
    EXPECT_EQ(cids(nopayQuizOrder(r.answers, m)), r.order) << r.name;
  }

  EXPECT_EQ(cids(nopayNearestFirst("de", mixed)), (std::vector<QString>{"de", "nl", "us", "xx"}));
}

TEST(NopayQuiz, TestExit) {
  EXPECT_FALSE(nopayTestExitFor("DE", {}));
  // The country's own exit wins over a faster one elsewhere.
  EXPECT_EQ(nopayTestExitFor("de", {exitIn("nl", "NL", 5), exitIn("de", "DE", 500)})->cid, "de");
  // Nearest; an equal distance goes to the faster, never to an unmeasured one.
  EXPECT_EQ(
      nopayTestExitFor("DE", {exitIn("us", "US", 5), exitIn("n1", "NL", 0), exitIn("n2", "NL", 80)})
          ->cid,
      "n2");
  // No known distance: the fastest measured, the earlier on a tie.
  EXPECT_EQ(nopayTestExitFor(
                "DE", {exitIn("x0", "XX", 0), exitIn("x1", "XX", 30), exitIn("x2", "XX", 30)})
                ->cid,
            "x1");
  EXPECT_EQ(nopayTestExitFor("QQ", {exitIn("x0", "XX", 0), exitIn("y0", "YY", 0)})->cid, "x0");
}

TEST(NopayQuiz, PlansAndAnswers) {
  NopayQuizMeasure m;
  m.exits = {exitIn("nl", "NL", 40), exitIn("us", "US", 20), exitIn("fi", "FI", 0)};
  m.pairAvailable = true;
  m.entryCount = 1;
  m.pairExitCountry = "se";
  m.pairExitName = "Sweden";

  NopayQuizAnswers wanted = purpose(NopayQuizPurpose::country, "de");
  wanted.countryWantedName = "Germany";
  wanted.direct = NopayQuizDirect::yes;
  const NopayB5Plan p = nopayPlanB5(wanted, m);
  EXPECT_EQ(p.top->cid, "nl");
  EXPECT_EQ(p.wantedMissing, "Germany");
  EXPECT_TRUE(p.pairPossible);
  EXPECT_FALSE(p.pairOnly);
  const NopayPickPlan single = p.pickPlan(wanted, false);
  EXPECT_EQ(single.exitCountry, "DE");
  EXPECT_EQ(single.exitName, "Germany");
  EXPECT_EQ(single.localDirect, true);
  EXPECT_EQ(single.orderCids, (std::vector<QString>{"nl", "fi", "us"}));
  const NopayPickPlan pair = p.pickPlan(wanted, true);
  EXPECT_EQ(pair.exitCountry, "SE");
  EXPECT_EQ(pair.exitName, "Sweden");
  EXPECT_TRUE(pair.pair);

  // A wanted country that the top exit lies in is not missing.
  EXPECT_FALSE(nopayPlanB5(purpose(NopayQuizPurpose::country, "nl"), m).wantedMissing);

  // Skipped with no wanted country: the quiz order, no aim.
  const NopayPickPlan skipped = nopaySkipPlan(NopayQuizAnswers{}, m);
  EXPECT_EQ(skipped.orderCids, (std::vector<QString>{"us", "nl", "fi"}));
  EXPECT_FALSE(skipped.exitCountry);
  EXPECT_EQ(skipped.exitName, "");
  EXPECT_FALSE(skipped.localDirect);
  // Pair without its exit country: no aim either.
  NopayQuizMeasure noPairExit = m;
  noPairExit.pairExitCountry.clear();
  const NopayPickPlan pairBlind = nopayPlanB5(NopayQuizAnswers{}, noPairExit).pickPlan({}, true);
  EXPECT_EQ(pairBlind.orderCids, (std::vector<QString>{"us", "nl", "fi"}));
  EXPECT_FALSE(pairBlind.exitCountry);
  // No measure at all: an empty order, aimed at a chosen country.
  const NopayPickPlan blind = nopaySkipPlan(wanted, std::nullopt);
  EXPECT_TRUE(blind.orderCids.empty());
  EXPECT_FALSE(blind.pair);
  EXPECT_EQ(blind.exitCountry, "DE");
  NopayQuizMeasure pairOnly;
  pairOnly.pairAvailable = true;
  pairOnly.entryCount = 2;
  const NopayB5Plan onlyPair = nopayPlanB5({}, pairOnly);
  EXPECT_TRUE(onlyPair.exitIds.empty());
  EXPECT_TRUE(onlyPair.pairOnly);

  EXPECT_EQ(nopaySkippedAnswers(NopayQuizAnswers{}, 1, true).toJson().dump(),
            R"({"purpose":"foreign_any","country_wanted":null,"ru_direct":"skipped",)"
            R"("net":"skipped","entry":"skipped","skipped_at":"q1"})");
  EXPECT_EQ(nopaySkippedAnswers(NopayQuizAnswers{}, 3, false).entry, NopayQuizEntry::notAsked);
  EXPECT_EQ(wanted.toJson().dump(),
            R"({"purpose":"country:de","country_wanted":"de","ru_direct":"yes",)"
            R"("net":"skipped","entry":"not_asked","skipped_at":null})");
  EXPECT_EQ(purpose(NopayQuizPurpose::country).purposeWire(), "foreign_any");
  NopayQuizAnswers::Changes net;
  net.net = NopayQuizNet::both;
  EXPECT_EQ(wanted.copyWith(net).net, NopayQuizNet::both);
  EXPECT_EQ(wanted.copyWith(net).countryWanted, "de");
}

TEST(NopayQuiz, SessionSignals) {
  NopayQuizSession session;
  NopayQuizMeasure m;
  m.homeCountry = "RU";
  // Asked for a plan before any start record: the start completes with none.
  auto planned = session.waitForPlan({}, m);
  EXPECT_FALSE(async::waitFor([&]() -> async::Task<std::optional<NopayQuizStarted>> {
    co_return co_await *session.startedSignal();
  }()));
  EXPECT_EQ(async::waitFor([&]() -> async::Task<std::optional<NopayQuizMeasure>> {
              co_return co_await *session.measureSignal();
            }())
                ->homeCountry,
            "RU");
  session.markStarted(NopayQuizStarted{});
  EXPECT_FALSE(session.started);

  NopayPickPlan first, second;
  first.orderCids = {"a"};
  second.orderCids = {"b"};
  session.submit(first);
  session.submit(second);
  session.cancel();
  EXPECT_EQ(session.plan->orderCids, first.orderCids);
  const auto delivered = async::waitFor(
      [&]() -> async::Task<std::optional<NopayPickPlan>> { co_return co_await *planned; }());
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->orderCids, first.orderCids);

  NopayQuizStarted home;
  home.homeCountry = "ru";
  home.entryCountry = "RU";
  EXPECT_TRUE(home.entryHome());
  home.entryCountry.clear();
  EXPECT_FALSE(home.entryHome());
}

}  // namespace
}  // namespace tolvan::nopay
