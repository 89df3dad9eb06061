// The tunnel core's journal as events may carry it: secret lines never
// leave whole or in part, the excerpt keeps to its time and its budget, and
// the stop reason and carrier cause come from the newest line that says so.

#include <gtest/gtest.h>

#include "app/services/connection_events.h"

namespace tolvan::app {
namespace {

class JournalExcerptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stamps in the lines carry month, day and time but no year, so reading them needs a known
    // present time.
    ConnectionEvents::now = [this] { return clock; };
  }
  void TearDown() override {
    ConnectionEvents::now = [] { return QDateTime::currentDateTime(); };
  }
  QDateTime clock{QDate(2026, 6, 10), QTime(12, 0, 0)};
};

// Seven of the nine lines are dropped. The words match in any letter case (Token, COOKIE, Seed),
// and a link, a "key:" pair or a long encoded run is enough too.
TEST_F(JournalExcerptTest, SecretLinesAreLeftOutWhole) {
  const std::vector<QString> lines = {
      "06-10 11:59:50 carrier up",
      "06-10 11:59:51 got Token abc",
      "06-10 11:59:52 COOKIE jar",
      "06-10 11:59:53 fetch https://node.example/x",
      "06-10 11:59:54 Seed loaded",
      "06-10 11:59:55 key: value",
      "06-10 11:59:56 id Zm9vYmFyMTIzNDU2Nzg5MGFiY2Q=",
      "06-10 11:59:57 stopping: revoked by token refresh",
      "06-10 11:59:58 nothing to hide here",
  };
  // Without a start time no line is dropped for its age, so only the secret rules decide here.
  const QString excerpt = ConnectionEvents::journalExcerpt(lines, std::nullopt);
  EXPECT_EQ(excerpt, "06-10 11:59:50 carrier up\n06-10 11:59:58 nothing to hide here");
  // The secret stop line never becomes the reason either.
  EXPECT_EQ(ConnectionEvents::stopReason(lines), std::nullopt);
}

TEST_F(JournalExcerptTest, SelectionAndBudget) {
  std::vector<QString> unstamped;
  for (int i = 0; i < 50; ++i) unstamped.push_back("line " + QString::number(i));
  // With no start time the last 30 lines are taken: of 0 to 49, that is 20 to 49.
  const QStringList last = ConnectionEvents::journalExcerpt(unstamped, std::nullopt).split('\n');
  ASSERT_EQ(last.size(), 30);
  EXPECT_EQ(last.first(), "line 20");

  // With a start time a line needs a stamp to be kept. A line one second early still passes, one
  // three seconds early does not.
  const QDateTime since = clock.addSecs(-60);  // 11:59:00
  const std::vector<QString> stamped = {"06-10 11:58:57 three seconds early", "unstamped",
                                        "06-10 11:58:59 one second early",
                                        "06-10 11:59:30 " + QString(500, 'x')};
  const QStringList kept = ConnectionEvents::journalExcerpt(stamped, since).split('\n');
  ASSERT_EQ(kept.size(), 2);
  EXPECT_EQ(kept[0], "06-10 11:58:59 one second early");
  // The line has 15 characters of stamp and 500 of text, and is cut from 515 to 400.
  EXPECT_EQ(kept[1].size(), 400);

  // Newest first into the budget; a line that does not fit ends the walk.
  EXPECT_EQ(ConnectionEvents::journalExcerpt({"aaaa", "bbbb", "cccc"}, std::nullopt, 9),
            "bbbb\ncccc");
  // The newest line alone exceeds the budget, so the walk ends there and never reaches "a", which
  // would have fitted.
  EXPECT_EQ(ConnectionEvents::journalExcerpt({"a", QString(20, 'z')}, std::nullopt, 10), "");
}

TEST_F(JournalExcerptTest, LineTimeAcrossTheYear) {
  const QDateTime newYear(QDate(2027, 1, 1), QTime(0, 0, 10));
  // Taken as 2027 this stamp would lie almost a year ahead, so it belongs to the year before.
  EXPECT_EQ(ConnectionEvents::lineTime("12-31 23:59:59 x", newYear),
            QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59)));
  EXPECT_EQ(ConnectionEvents::lineTime("01-01 00:00:05 x", newYear),
            QDateTime(QDate(2027, 1, 1), QTime(0, 0, 5)));
  EXPECT_EQ(ConnectionEvents::lineTime("no stamp", newYear), std::nullopt);
}

TEST_F(JournalExcerptTest, StopReasonAndCarrierCause) {
  const std::vector<QString> lines = {
      "06-10 11:59:00 stopping: old reason",
      "06-10 11:59:10 carrier down, cause read timeout, first cause idle",
      "06-10 11:59:20 stopping: user request, memory 12 MiB",
      "06-10 11:59:30 fine",
  };
  // The later of the two stopping lines wins, and the reason ends at the comma before the memory
  // figure.
  EXPECT_EQ(ConnectionEvents::stopReason(lines), QString("user request"));
  // A revoked session has no "stopping:" mark, so the whole text after the stamp is the reason.
  EXPECT_EQ(ConnectionEvents::stopReason({"06-10 11:59:00 session revoked by node"}),
            QString("session revoked by node"));
  // The start is 11:58:00, before the carrier line of 11:59:10. The value of "cause" is taken, not
  // that of "first cause".
  EXPECT_EQ(ConnectionEvents::carrierCause(lines, clock.addSecs(-120)), QString("read timeout"));
  // The start is now 11:59:15, five seconds after the carrier line, so there is no cause to
  // report.
  EXPECT_EQ(ConnectionEvents::carrierCause(lines, clock.addSecs(-45)), std::nullopt);
  // The spaces are trimmed before the cut; otherwise they would use up two of the three
  // characters.
  EXPECT_EQ(ConnectionEvents::cap(QString("  abcdef "), 3), QString("abc"));
  EXPECT_EQ(ConnectionEvents::cap(std::nullopt, 3), std::nullopt);
}

}  // namespace
}  // namespace tolvan::app
