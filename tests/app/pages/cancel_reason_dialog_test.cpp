// The cancel-reason dialog's state and its comment limit.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/pages/subscription/cancel_reason_dialog.h"

namespace tolvan::app {
namespace {

// The cursor sits at the end with nothing selected, and -1 for both composing ends means that no
// text is being composed: typed("ab") is {"ab", 2, 2, -1, -1}.
TextEditingValue typed(const QString& text, int composingStart = -1, int composingEnd = -1) {
  return {text, static_cast<int>(text.size()), static_cast<int>(text.size()), composingStart,
          composingEnd};
}

TEST(Utf8LengthLimit, KeepsWholeCharactersWithin500Bytes) {
  const QString full(500, 'a');
  const QString euro = QString::fromUtf8("\u20ac");       // three bytes
  const QString emoji = QString::fromUtf8("\U0001F600");  // four bytes, two UTF-16 units
  const struct {
    const char* why;
    TextEditingValue before, after, expected;
  } cases[] = {
      {"within the limit", typed("ab"), typed("abc"), typed("abc")},
      {"typing into a full comment changes nothing", typed(full, 3, 3), typed(full + "b"),
       typed(full, 3, 3)},
      {"800 bytes pasted into an empty comment", typed(""), typed(QString(800, 'x')),
       typed(QString(500, 'x'))},
      {"cut before a character that does not fit", typed(""), typed(QString(499, 'x') + euro),
       typed(QString(499, 'x'))},
      {"a surrogate pair is never split", typed(""), typed(QString(498, 'x') + emoji + emoji),
       typed(QString(498, 'x'))},
      {"text being composed is never cut", typed(full), typed(full + euro, 500, 501),
       typed(full + euro, 500, 501)},
      {"an empty composing range does not count", typed("a"), typed(QString(600, 'y'), 4, 4),
       typed(QString(500, 'y'))},
  };
  // Whole values are compared, cursor and composing range included. 499 letters and a euro sign
  // make 502 bytes, so the sign goes; 498 letters and one emoji make 502 too, so both emoji go.
  // Typing into a full comment gives back the old value with its 3,3 range, while a cut paste
  // loses its empty range. With 500 to 501 being composed, 503 bytes pass untouched.
  for (const auto& c : cases)
    EXPECT_EQ(Utf8LengthLimit::formatEditUpdate(c.before, c.after), c.expected) << c.why;
}

TEST(CancelReasonDialog, NothingWithoutAReasonAndTheKeepButtonGivesNothing) {
  CancelReasonDialogState dialog;
  // The order is checked as well as the content.
  EXPECT_EQ(dialog.reasons(), QStringList({"too_expensive", "not_working", "slow", "no_location",
                                           "found_other", "not_needed", "testing", "other"}));
  // A spy counts only what is emitted after it is connected, so it comes before the first button.
  QSignalSpy finished(&dialog, &CancelReasonDialogState::finished);
  dialog.confirm_();
  dialog.askHelp();
  EXPECT_EQ(finished.count(), 0);
  EXPECT_EQ(dialog.retentionKey(), "");
  // An unknown key is ignored and does not become the selection.
  dialog.select("no_such_reason");
  EXPECT_FALSE(dialog.hasSelection());
  dialog.keep();
  ASSERT_EQ(finished.count(), 1);
  // The dialog has finished, yet without an answer: an empty result is how keeping the
  // subscription is told from cancelling it.
  EXPECT_EQ(dialog.result(), std::nullopt);
  dialog.select("slow");
  dialog.confirm_();  // only the first answer counts
  EXPECT_EQ(finished.count(), 1);
}

TEST(CancelReasonDialog, RetentionOfferFollowsTheReason) {
  const struct {
    bool offerConnectionCheck;
    const char* reason;
    const char* key;
    bool check;
  } cases[] = {
      {true, "not_working", "cancel_offer_not_working_no_failures", true},
      {false, "not_working", "cancel_offer_not_working", false},
      {true, "slow", "cancel_offer_slow", false},
      {true, "other", "cancel_offer_other", false},
  };
  // The connection check needs both the caller's offer and the reason "not_working". With "slow"
  // the flag changes nothing, and without the flag "not_working" gets its plain text.
  for (const auto& c : cases) {
    CancelReasonDialogState dialog;
    dialog.setOfferConnectionCheck(c.offerConnectionCheck);
    dialog.select(c.reason);
    EXPECT_EQ(dialog.retentionKey(), c.key) << c.reason;
    EXPECT_EQ(dialog.offerCheck_(), c.check) << c.reason;
    // Pressing this finishes the dialog only where the check is on offer; in the other rows it has
    // no effect.
    dialog.askCheck();
    EXPECT_EQ(dialog.isFinished(), c.check) << c.reason;
  }
}

TEST(CancelReasonDialog, AnswersCarryTheReasonAndTheTrimmedComment) {
  using models::CancelReasonChoice;
  const struct {
    // A pointer to the button's method lets one loop drive all three buttons; the last two flags
    // of the expected answer tell help from check.
    void (CancelReasonDialogState::*press)();
    CancelReasonChoice expected;
  } cases[] = {
      {&CancelReasonDialogState::confirm_, {"not_working", "drops every hour", false, false}},
      {&CancelReasonDialogState::askHelp, {"not_working", "drops every hour", true, false}},
      {&CancelReasonDialogState::askCheck, {"not_working", "drops every hour", false, true}},
  };
  for (const auto& c : cases) {
    CancelReasonDialogState dialog;
    dialog.setOfferConnectionCheck(true);
    dialog.select("slow");
    // The later choice replaces the earlier one, so "slow" must not appear in the answer.
    dialog.select("not_working");
    dialog.setComment("  drops every hour \n");
    (dialog.*c.press)();
    ASSERT_TRUE(dialog.isFinished());
    EXPECT_EQ(dialog.result(), c.expected);
  }
}

TEST(CancelReasonDialog, LimitCommentAsTheInputCallsIt) {
  CancelReasonDialogState dialog;
  const QString full(500, 'a');
  // The arguments are the old text and cursor, the new text and cursor, and whether text is being
  // composed. A refused letter also gives back the old cursor, 10 and not 11.
  auto taken = dialog.limitComment(full, 10, full + "b", 11, false);
  EXPECT_EQ(taken["text"].toString(), full);
  EXPECT_EQ(taken["cursor"].toInt(), 10);
  taken = dialog.limitComment("", 0, QString(800, 'z'), 800, false);
  EXPECT_EQ(taken["text"].toString(), QString(500, 'z'));
  // The cursor came in at 800 and is pulled back to the end of the cut text.
  EXPECT_EQ(taken["cursor"].toInt(), 500);
  // The same kind of input as the first call, but composing, so 501 bytes are let through.
  taken = dialog.limitComment(full, 500, full + "c", 501, true);
  EXPECT_EQ(taken["text"].toString(), full + "c");
}

}  // namespace
}  // namespace tolvan::app
