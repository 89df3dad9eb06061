// The AmneziaWG parameters card: the local checks that send nothing, the
// presets that follow the typing, and the read-back after a save until the
// server has applied exactly the sent values, over hand-driven ports.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include "app/features/network/tolvan_awg_params_page.h"
#include "app/localization/translations.h"
#include "platform/async/completer.h"
#include "platform/async/wait.h"

namespace tolvan::app {
namespace {

using async::waitFor;
using models::TolvanAWGParams;
using Result = TolvanAWGParamsPageModel::Result;

// Drives the page model over ports the case controls: reads come from first and answers, writes
// are recorded in sent and echoed back, waits and reconnects are noted. saveNow runs check, write,
// polling and reconnect to the end, so counts can be compared afterwards.
class AwgParamsCard : public ::testing::Test {
 protected:
  std::unique_ptr<TolvanAWGParamsPageModel> make() {
    TolvanAWGParamsPageModel::Verify verify;
    // Returns at once unless sleepGate is set, so 59 waits cost no time while a case can still
    // hold one open.
    verify.sleep = [this](std::chrono::milliseconds d) -> async::Task<> {
      sleeps.push_back(d);
      if (sleepGate) co_await *sleepGate;
    };
    verify.reconnect = [this](QString id) { reconnects << id; };
    return std::make_unique<TolvanAWGParamsPageModel>(
        "101",
        [this](QString) -> async::Task<Result> {
          ++reads;
          // The first read, the page's load, gets first; later reads take answers in turn and the
          // last one repeats. With answers A and B the reads give first, A, B, B.
          if (reads == 1 || answers.empty()) co_return first;
          Result next = answers.front();
          if (answers.size() > 1) answers.erase(answers.begin());
          co_return next;
        },
        [this](QString, TolvanAWGParams p) -> async::Task<Result> {
          sent.push_back(p);
          // The echo alone does not count as applied; that is decided by the reads that follow.
          co_return Result::success(p);
        },
        verify);
  }
  // The other values keep their defaults, so an answer differs from the card's typed set in jc
  // alone.
  static TolvanAWGParams withJc(std::int64_t jc, bool applying = false,
                                std::optional<bool> active = std::nullopt) {
    TolvanAWGParams p;
    p.jc = jc;
    p.tolvanAwgApplying = applying;
    p.tolvanAwgActive = active;
    return p;
  }

  Result first = Result::success(TolvanAWGParams{});
  std::vector<Result> answers;
  int reads = 0;
  std::vector<TolvanAWGParams> sent;
  std::vector<std::chrono::milliseconds> sleeps;
  std::shared_ptr<async::Completer<>> sleepGate;
  QStringList reconnects;
};

TEST_F(AwgParamsCard, BadNumbersAndRuleBreakingSetsSendNothing) {
  auto card = make();
  waitFor(card->loadNow());
  ASSERT_TRUE(card->editing());
  // The second text has 21 digits, more than a 64-bit integer can hold.
  for (const QString& text : {QString(), QStringLiteral("123456789012345678901")}) {
    card->setField("jmax", text);
    waitFor(card->saveNow());
    EXPECT_EQ(card->validationError(), tr("tolvan_awg_error_invalid_number"));
  }
  // jmax is made valid again, so that the next error can come only from jc.
  card->setField("jmax", "50");
  card->setField("jc", "1x3");  // digits only: 13
  waitFor(card->saveNow());
  EXPECT_EQ(card->validationError(), tr("tolvan_awg_error_jc_out_of_range"));
  EXPECT_TRUE(sent.empty());
}

TEST_F(AwgParamsCard, APresetFollowsTheTypedValuesAndFillsTheFieldsWithoutSending) {
  auto card = make();
  waitFor(card->loadNow());
  EXPECT_EQ(card->matchingPreset(), "default");
  // Setting these seven is enough for medium; the fields not listed already match as loaded.
  const std::vector<std::pair<QString, QString>> medium{
      {"jc", "8"},   {"jmin", "20"}, {"jmax", "100"}, {"h1", "10"},
      {"h2", "20"},  {"h3", "30"},   {"h4", "40"}};
  QSignalSpy rebuilt(card.get(), &TolvanAWGParamsPageModel::fieldsChanged);
  for (const auto& [key, text] : medium) card->setField(key, text);
  EXPECT_EQ(card->matchingPreset(), "medium");
  EXPECT_EQ(rebuilt.count(), 0) << "typing keeps the fields, and so the focus, where they are";
  card->setField("s3", "");
  EXPECT_EQ(card->matchingPreset(), "");
  // 13 is out of range for jc, which leaves an error standing for applyPreset to clear.
  card->setField("jc", "13");
  card->setField("s3", "12");
  waitFor(card->saveNow());
  ASSERT_FALSE(card->validationError().isEmpty());
  card->applyPreset("hard");
  EXPECT_EQ(rebuilt.count(), 1);
  EXPECT_EQ(card->matchingPreset(), "hard");
  EXPECT_TRUE(card->validationError().isEmpty());
  EXPECT_EQ(card->fields()[7].toMap()["text"], "1000");
  EXPECT_TRUE(sent.empty());
}

TEST_F(AwgParamsCard, AFirstPollConfirmationAppliesAndReconnectsOnce) {
  answers = {Result::success(withJc(7, false, true))};
  auto card = make();
  waitFor(card->loadNow());
  card->setField("jc", "7");
  waitFor(card->saveNow());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].jc, 7);
  EXPECT_EQ(card->applyPhase(), "applied");
  // The first poll comes right after the write, before any wait.
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(reconnects, QStringList{"101"});
  EXPECT_EQ(card->fields()[0].toMap()["text"], "7");
}

TEST_F(AwgParamsCard, AppliedButNotActiveOrNeverConfirmedTimesOut) {
  // Applying, then the same values with applying false and active false.
  answers = {Result::success(withJc(7, true)), Result::success(withJc(7, false, false))};
  auto card = make();
  waitFor(card->loadNow());
  card->setField("jc", "7");
  waitFor(card->saveNow());
  // One load and two polls: the inactive answer ends the polling at once instead of using up the
  // sixty reads.
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(card->saveError(), tr("tolvan_awg_verify_timeout"));
  EXPECT_EQ(card->applyPhase(), "");
  EXPECT_TRUE(reconnects.isEmpty());

  // Other values all along: 60 reads, 59 waits of 3 s.
  answers = {Result::success(withJc(9))};
  // Counting from zero again makes the new card's load read number 1, which gets first and not the
  // 9 in answers.
  reads = 0;
  sleeps.clear();
  auto other = make();
  waitFor(other->loadNow());
  other->setField("jc", "7");
  waitFor(other->saveNow());
  EXPECT_EQ(reads, 1 + 60);
  ASSERT_EQ(sleeps.size(), 59u);
  EXPECT_EQ(sleeps[0], std::chrono::seconds(3));
  EXPECT_EQ(other->saveError(), tr("tolvan_awg_verify_timeout"));
  EXPECT_EQ(other->fields()[0].toMap()["text"], "7") << "the typed values stay";
}

TEST_F(AwgParamsCard, AnEmptyAnswerShowsNothingAndALeftPageNeverReconnects) {
  // Neither a success nor a failure, so there is nothing to edit and no error to show.
  first = Result{};
  auto empty = make();
  waitFor(empty->loadNow());
  EXPECT_FALSE(empty->editing());
  EXPECT_TRUE(empty->loadError().isEmpty());

  first = Result::success(TolvanAWGParams{});
  answers = {Result::success(withJc(9))};
  // Holds the first wait open, so that the page can be destroyed in the middle of its polling.
  sleepGate = async::Completer<>::create();
  auto card = make();
  waitFor(card->loadNow());
  card->setField("jc", "7");
  // save is used and not saveNow, since waiting here for the end would block on the closed gate.
  card->save();
  ASSERT_TRUE(QTest::qWaitFor([&] { return sleeps.size() == 1; }, 10000));
  const int readsAtLeave = reads;
  card.reset();
  // The wait resumes through a posted event; after it the loop has ended.
  sleepGate->complete();
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(reads, readsAtLeave);
  EXPECT_TRUE(reconnects.isEmpty());
}

}  // namespace
}  // namespace tolvan::app
