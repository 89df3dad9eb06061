// The trial's state machine as one transition table over every event and
// phase, then the rules inside the cells that the table cannot show.

#include <gtest/gtest.h>

#include "app/features/nopay/state/nopay_machine.h"
#include "platform/async/wait.h"

namespace tolvan::nopay {
namespace {

using P = NopayPhase;
// All times here are offsets from this UTC instant. The status texts use the same day with a Z
// suffix, so "2026-03-01T10:00:10Z" is T0 plus 10 s.
const QDateTime T0(QDate(2026, 3, 1), QTime(10, 0, 0), Qt::UTC);

Json machineJson(const char* text) {
  return Json::parse(text);
}

TrialStatus status(const char* json) {
  return TrialStatus::fromJson(machineJson(json));
}

// A state of each phase, with every field its phase may hold.
NopayState inPhase(P phase) {
  NopayState s;
  s.phase = phase;
  if (phase == P::none) return s;
  s.trialId = 7;
  // Held in each phase but none, and well past the table's T0 + 30 s, so no deadline falls due in
  // the tick row.
  s.startExpiresAt = T0.addSecs(600);
  if (phase == P::connecting) {
    s.connectRequestId = "c1";
    s.connectIssuedAt = T0;
  }
  // A paused state keeps its expiry next to the 900 s left. The two differ on purpose: the
  // remaining time of a paused trial must come from the second.
  if (phase == P::active || phase == P::paused) s.expiresAt = T0.addSecs(1800);
  if (phase == P::paused) s.pausedRemainingS = 900;
  if (phase == P::ended) {
    s.endedAt = T0;
    s.endReason = NopayEndReason::expired;
    // The ended state carries an available bonus, and the tests that connect from it expect a
    // further session rather than a refusal.
    s.status = status(R"({"state":"ended","bonus_available":true})");
  }
  return s;
}

struct Event {
  const char* name;
  std::function<NopayState(const NopayState&)> apply;
};

TEST(NopayMachine, TransitionTable) {
  // The onStarted lambda captures this by reference, as the others do with now, so both must
  // outlive the events.
  NopayStart start = NopayStart::fromJson(machineJson(R"({"trial_id":9,"trial_secret":"s"})"));
  const QDateTime now = T0.addSecs(30);
  const std::vector<Event> events = {
      {"onStarted", [&](const NopayState&) { return NopayMachine::onStarted(start); }},
      {"connect prepared",
       [&](const NopayState& s) {
         // The true flag marks a prepared request: it is stored beside the started phase and does
         // not move the trial to connecting.
         return NopayMachine::onConnectIssued(s, {"p1", true, 60}, now);
       }},
      {"connect",
       [&](const NopayState& s) {
         return NopayMachine::onConnectIssued(s, {"c2", false, 90}, now);
       }},
      {"status active",
       [&](const NopayState& s) {
         return NopayMachine::onStatus(s, status(R"({"state":"active"})"), now);
       }},
      {"status unknown",
       [&](const NopayState& s) {
         return NopayMachine::onStatus(s, status(R"({"state":"zzz"})"), now);
       }},
      {"unauthorized",
       [&](const NopayState& s) {
         return NopayMachine::onError(s, NopayError(NopayErrorCode::unauthorized), now);
       }},
      {"leaseLapsed",
       [&](const NopayState& s) {
         return NopayMachine::onError(s, NopayError(NopayErrorCode::leaseLapsed), now);
       }},
      {"revoked",
       [&](const NopayState& s) {
         return NopayMachine::onError(s, NopayError(NopayErrorCode::revoked), now);
       }},
      {"busy",
       [&](const NopayState& s) {
         return NopayMachine::onError(s, NopayError(NopayErrorCode::busy), now);
       }},
      {"localEnd",
       [&](const NopayState& s) {
         return NopayMachine::onLocalEnd(s, NopayEndReason::stopped, now);
       }},
      {"tick", [&](const NopayState& s) { return NopayMachine::tick(s, now); }},
  };
  // Expected phase per event (rows) and phase (columns none … ended); 'u'
  // marks a cell where the state must come back unchanged.
  const char* u = "u";
  // Rows are matched to events by position and columns by the phase's enum value. A new event or
  // phase needs its row or column at the same index, because the loop below indexes without a
  // bounds check.
  const std::vector<std::vector<const char*>> table = {
      {"started", "started", "started", "started", "started", "started"},
      {u, "started", u, u, u, u},
      {u, "connecting", "connecting", u, u, "connecting"},
      {"active", "active", "active", "active", "active", "active"},
      {"none", "started", "connecting", "active", "paused", "ended"},
      {"none", "none", "none", "none", "none", "none"},
      {"none", "started", "started", "active", "paused", "ended"},
      {"ended", "ended", "ended", "ended", "ended", "ended"},
      {u, u, u, u, u, u},
      {u, "ended", "ended", "ended", "ended", u},
      {u, u, u, u, u, u},
  };
  for (size_t e = 0; e < events.size(); ++e) {
    for (int p = 0; p <= int(P::ended); ++p) {
      const NopayState before = inPhase(P(p));
      const NopayState after = events[e].apply(before);
      const QString cell = QString::fromLatin1(table[e][p]);
      const auto where =
          QStringLiteral("%1 in %2").arg(events[e].name, phaseName(P(p))).toStdString();
      // The text "u" demands that the whole state be equal, while a phase name checks the phase
      // alone. So "connect prepared" in started reads "started" and not u: the phase stays, but
      // the request id is added.
      if (cell == "u")
        EXPECT_TRUE(after.sameAs(before)) << where << ": " << after.toString().toStdString();
      else
        EXPECT_EQ(phaseName(after.phase), cell) << where;
    }
  }
}

TEST(NopayMachine, StatusRules) {
  // The held status is stamped 10 s after T0. That server stamp, not the local time passed in,
  // decides whether a later status is older.
  NopayState held = NopayMachine::onStatus(
      inPhase(P::started),
      status(R"({"trial_id":7,"state":"connecting","server_now":"2026-03-01T10:00:10Z"})"), T0);
  // One second older than the held status: ignored.
  const NopayState stale = NopayMachine::onStatus(
      held, status(R"({"state":"active","server_now":"2026-03-01T10:00:09Z"})"), T0);
  EXPECT_TRUE(stale.sameAs(held));
  // Without "server_now" it is always taken; trial id 0 keeps the held one.
  const NopayState taken =
      NopayMachine::onStatus(held, status(R"({"trial_id":0,"state":"active"})"), T0);
  EXPECT_EQ(taken.phase, P::active);
  EXPECT_EQ(taken.trialId, 7);

  const QDateTime at1003 = T0.addSecs(180);
  const NopayState expired = NopayMachine::onStatus(
      inPhase(P::active),
      status(R"({"state":"ended","end_reason":"expired","expires_at":"2026-03-01T10:00:00Z"})"),
      at1003);
  // A trial that ended by expiry is dated by its expires_at, 10:00:00, although the status arrives
  // at 10:03:00.
  EXPECT_EQ(expired.endedAt, T0);
  const NopayState stopped = NopayMachine::onStatus(
      inPhase(P::active), status(R"({"state":"ended","end_reason":"stopped"})"), at1003);
  // With any other reason shown here the end is the time of arrival, even though the state still
  // held an expiry 1800 s after T0.
  EXPECT_EQ(stopped.endedAt, at1003);
  const NopayState again = NopayMachine::onStatus(
      stopped, status(R"({"state":"ended","end_reason":"stopped"})"), at1003.addSecs(60));
  // Hearing of the same end a minute later must not move the recorded end.
  EXPECT_EQ(again.endedAt, at1003);
  EXPECT_EQ(
      NopayMachine::onStatus(inPhase(P::active), status(R"({"state":"ended"})"), T0).endReason,
      NopayEndReason::unknown);
  const NopayState paused =
      NopayMachine::onStatus(inPhase(P::active), status(R"({"state":"paused"})"), T0);
  // A paused status that gives no remaining time leaves it empty instead of deriving it from the
  // expiry, which is kept.
  EXPECT_FALSE(paused.pausedRemainingS);
  EXPECT_EQ(paused.expiresAt, T0.addSecs(1800));
}

TEST(NopayMachine, TicksAndDeadlines) {
  NopayState active = inPhase(P::active);
  // The local clock gets 5 s of grace: 4.9 s past the expiry is still active, 5 s past is ended.
  // The end is then dated at the expiry itself, without the grace.
  EXPECT_EQ(NopayMachine::tick(active, active.expiresAt->addMSecs(4900)).phase, P::active);
  const NopayState ended = NopayMachine::tick(active, active.expiresAt->addSecs(5));
  EXPECT_EQ(ended.phase, P::ended);
  EXPECT_EQ(ended.endReason, NopayEndReason::expired);
  EXPECT_EQ(ended.endedAt, active.expiresAt);

  NopayState connecting = inPhase(P::connecting);
  // The start deadline is moved far away so that the connect lease alone decides. Issued at T0
  // with 90 s plus 5 s of grace, it holds at 94 s and lapses at 95 s.
  connecting.startExpiresAt = T0.addSecs(3600);
  const NopayState back = NopayMachine::tick(connecting, T0.addSecs(95));
  EXPECT_EQ(back.phase, P::started);
  EXPECT_FALSE(back.connectRequestId);
  EXPECT_EQ(NopayMachine::tick(connecting, T0.addSecs(94)).phase, P::connecting);
  // The same lapse with a start deadline already behind it has no started phase to go back to, so
  // the trial ends as abandoned, dated at that deadline.
  connecting.startExpiresAt = T0.addSecs(60);
  const NopayState abandoned = NopayMachine::tick(connecting, T0.addSecs(95));
  EXPECT_EQ(abandoned.phase, P::ended);
  EXPECT_EQ(abandoned.endReason, NopayEndReason::abandoned);
  EXPECT_EQ(abandoned.endedAt, T0.addSecs(60));

  NopayState prepared = NopayMachine::onConnectIssued(inPhase(P::started), {"p", true, 60}, T0);
  // Without a start deadline, just the prepared request's own 60 s lease plus 5 s of grace can
  // act: kept at 64 s, dropped at 65 s.
  prepared.startExpiresAt.reset();
  EXPECT_EQ(NopayMachine::tick(prepared, T0.addSecs(64)).preparedRequestId, "p");
  EXPECT_FALSE(NopayMachine::tick(prepared, T0.addSecs(65)).preparedRequestId);
}

TEST(NopayMachine, BonusSessionAndRemaining) {
  const NopayState ended = inPhase(P::ended);
  // The bonus is open for a day after endedAt, which is T0 here: one second before 86400 s it
  // connects as session 2, one second after it the state stays as it was. The first session's
  // expiry and end reason must not leak into the second.
  const NopayState bonus =
      NopayMachine::onConnectIssued(ended, {"b", false, 90}, T0.addSecs(86399));
  EXPECT_EQ(bonus.phase, P::connecting);
  EXPECT_EQ(bonus.sessionNo, 2);
  EXPECT_FALSE(bonus.expiresAt);
  EXPECT_FALSE(bonus.endReason);
  EXPECT_TRUE(
      NopayMachine::onConnectIssued(ended, {"b", false, 90}, T0.addSecs(86401)).sameAs(ended));

  NopayState active = inPhase(P::active);
  // Remaining time is rounded up to whole seconds, so 1.2 s reads 2 and 0.4 s reads 1, and 0
  // appears once the expiry is reached. An expiry in the past gives 0, never a negative number.
  active.expiresAt = T0.addMSecs(1200);
  EXPECT_EQ(NopayMachine::remainingSeconds(active, T0), 2);
  active.expiresAt = T0.addMSecs(400);
  EXPECT_EQ(NopayMachine::remainingSeconds(active, T0), 1);
  active.expiresAt = T0.addSecs(-3);
  EXPECT_EQ(NopayMachine::remainingSeconds(active, T0), 0);
  EXPECT_EQ(NopayMachine::remainingSeconds(inPhase(P::paused), T0), 900);
  // No value differs from 0: a connecting trial has no countdown yet, while an ended one has run
  // out.
  EXPECT_EQ(NopayMachine::remainingSeconds(inPhase(P::connecting), T0), std::nullopt);
  EXPECT_EQ(NopayMachine::remainingSeconds(ended, T0), 0);

  // An unauthorized answer clears the trial back to the defaults, including the session number and
  // the lease length.
  const NopayState reset =
      NopayMachine::onError(active, NopayError(NopayErrorCode::unauthorized), T0);
  EXPECT_EQ(reset.sessionNo, 1);
  EXPECT_EQ(reset.leaseSeconds, 90);
}

TEST(NopayMachineId, HashesTheTrimmedLowerCaseGuid) {
  // Seven characters remain after trimming, too few for an id.
  EXPECT_FALSE(NopayMachineId::of(QStringLiteral(" 1234567 ")));
  const auto id = NopayMachineId::of(QStringLiteral("ABCDEF12-3456"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 64);
  EXPECT_EQ(NopayMachineId::of(QStringLiteral("  abcdef12-3456 ")), id);
  auto failing = []() -> async::Task<std::optional<QString>> {
    throw std::runtime_error("no channel to the service");
    // Never reached, but it makes the lambda a coroutine, so the throw surfaces when the task is
    // awaited. The reader's failure must then come out as a missing id, not as an exception.
    co_return std::nullopt;
  };
  EXPECT_FALSE(async::waitFor(NopayMachineId::current(failing)));
  auto reading = []() -> async::Task<std::optional<QString>> {
    co_return QStringLiteral("abcdef12-3456");
  };
  EXPECT_EQ(async::waitFor(NopayMachineId::current(reading)), id);
}

}  // namespace
}  // namespace tolvan::nopay
