// The connect attempts' ownership: one call in flight at a time, an attempt
// current only while the account, the selection, its operation and its
// intent revision stay as they were, the adoptions an outer flow's restart
// may hand it, and a caller's cancel before admission.

#include <gtest/gtest.h>

#include "app/services/connect/connect_attempts.h"
#include "app/services/my_vpn/my_vpn.h"

namespace tolvan::app {
namespace {

using vpn::VPNProtocolType;

// Holds the state an attempt is tested against. The lambdas read its fields through `this`, so a
// test changes a field and the next check sees the change; a copied Page would still read the
// first one. `attempts` comes after `life` because members are initialised in declaration order
// and its initialiser reads `life`.
struct Page {
  std::shared_ptr<bool> life = std::make_shared<bool>(true);
  ConnectAttempts::Selection selection{std::string("svc-1"), VPNProtocolType::tolvanOrvix, 4};
  bool account = true;
  ConnectAttempts attempts{life, [this] { return selection; }};

  // Begins an attempt and claims the flight for it. When begin() refuses, the null pointer is
  // returned unclaimed, so callers assert on it first.
  ConnectAttemptPtr claimed(ConnectArgs args = {}) {
    ConnectAttemptPtr a = attempts.begin(std::move(args), [this] { return account; });
    if (a) attempts.claim(a);
    return a;
  }
};

TEST(ConnectAttempts, OneCallInFlightAtATime) {
  Page page;
  std::vector<int> owned;
  ConnectArgs args;
  args.onOwnOperation = [&](int n) { owned.push_back(n); };
  const ConnectAttemptPtr first = page.claimed(args);
  ASSERT_TRUE(first);
  EXPECT_TRUE(page.attempts.inFlight());
  // By the time claimed() returns, the caller has been told its operation number once; on a new
  // Page that number is 1.
  EXPECT_EQ(owned, std::vector<int>{1});
  EXPECT_FALSE(page.attempts.begin({}, {})) << "a second attempt while the call is in flight";

  // A later operation (a stop) took over: the first attempt's release leaves
  // the flight to it.
  page.attempts.nextOperation();
  page.attempts.release(*first);
  EXPECT_TRUE(page.attempts.inFlight());
  // The release above belonged to operation 1, which no longer owned the flight, so the flight has
  // to be ended outright before another attempt can begin.
  page.attempts.endFlight();
  const ConnectAttemptPtr second = page.claimed();
  ASSERT_TRUE(second);
  // Operation 1 was the first attempt and 2 the nextOperation() call, so the second attempt starts
  // at 3.
  EXPECT_EQ(second->start, 3);
  page.attempts.release(*second);
  EXPECT_FALSE(page.attempts.inFlight());
}

TEST(ConnectAttempts, CurrentOnlyWhileNothingItCapturedMoved) {
  struct Case {
    const char* name;
    // Runs after both checks were built, so a case proves that they read the state when called,
    // not when made.
    std::function<void(Page&, const ConnectAttemptPtr&)> change;
    bool current;
    bool owner;  // the owner test leaves the intent and the caller's own test out
  };
  const Case cases[] = {
      {"nothing moved", [](Page&, const ConnectAttemptPtr&) {}, true, true},
      {"another service",
       [](Page& p, const ConnectAttemptPtr&) { p.selection.serviceId = "svc-2"; }, false, false},
      {"no service", [](Page& p, const ConnectAttemptPtr&) { p.selection.serviceId.reset(); },
       false, false},
      {"another protocol",
       [](Page& p, const ConnectAttemptPtr&) { p.selection.protocol = VPNProtocolType::wireguard; },
       false, false},
      {"a switch began", [](Page& p, const ConnectAttemptPtr&) { ++p.selection.switchSeq; }, false,
       false},
      {"another operation", [](Page& p, const ConnectAttemptPtr&) { p.attempts.nextOperation(); },
       false, false},
      {"an outer restart's operation, adopted",
       [](Page& p, const ConnectAttemptPtr& a) {
         // The attempt holds operation 1 and nextOperation() returns 2. One ahead is taken over,
         // so both checks go on holding.
         ConnectAttempts::ownOperation(a)(p.attempts.nextOperation());
       },
       true, true},
      {"an operation two ahead is not adopted",
       [](Page& p, const ConnectAttemptPtr& a) {
         // This takes operation 2 without offering it. The next line offers 3, two ahead of the
         // attempt's 1, and it is refused.
         p.attempts.nextOperation();
         ConnectAttempts::ownOperation(a)(p.attempts.nextOperation());
       },
       false, false},
      {"another flow's intent", [](Page&, const ConnectAttemptPtr&) { MyVPN::intentRevision += 1; },
       false, true},
      {"its own start's intent, adopted",
       [](Page&, const ConnectAttemptPtr& a) {
         ConnectAttempts::ownIntent(a)(++MyVPN::intentRevision);
       },
       true, true},
      {"an intent two ahead is not adopted",
       [](Page&, const ConnectAttemptPtr& a) {
         // The attempt is offered a revision two past its own and refuses it. Only the attempt
         // check fails, since the owner check does not look at the intent.
         MyVPN::intentRevision += 2;
         ConnectAttempts::ownIntent(a)(MyVPN::intentRevision);
       },
       false, true},
      {"another account", [](Page& p, const ConnectAttemptPtr&) { p.account = false; }, false,
       false},
      {"the page is gone", [](Page& p, const ConnectAttemptPtr&) { *p.life = false; }, false,
       false},
      {"the caller's own test failed",
       [](Page&, const ConnectAttemptPtr& a) { a->args.isCurrent = [] { return false; }; }, false,
       true},
      {"the caller's owner test failed",
       [](Page&, const ConnectAttemptPtr& a) { a->args.ownerCurrent = [] { return false; }; },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own Page, as the changes stay in it. MyVPN::intentRevision is static and
    // keeps the moves of earlier cases, which does no harm because a new attempt starts from the
    // value it finds.
    Page page;
    const ConnectAttemptPtr a = page.claimed();
    ASSERT_TRUE(a);
    const Check current = page.attempts.attemptCheck(a);
    const Check owner = page.attempts.ownerCheck(a);
    ASSERT_TRUE(current());
    c.change(page, a);
    EXPECT_EQ(current(), c.current);
    EXPECT_EQ(owner(), c.owner);
    // currentHolds() takes no attempt and answers for the claimed one, so it must agree with that
    // attempt's own check.
    EXPECT_EQ(page.attempts.currentHolds(), c.current);
  }
}

TEST(ConnectAttempts, TheOwnIntentsReachTheCaller) {
  Page page;
  std::vector<int> told;
  ConnectArgs args;
  args.onOwnIntent = [&](int r) { told.push_back(r); };
  const ConnectAttemptPtr a = page.claimed(args);
  const int start = MyVPN::intentRevision;
  const Adopt own = ConnectAttempts::ownIntent(a);
  own(start + 1);
  // This is two past the revision just adopted, so the caller is not told. The repeated start + 1
  // below is the revision already held, and it is passed on again.
  own(start + 3);
  own(start + 1);
  EXPECT_EQ(told, (std::vector<int>{start + 1, start + 1}));
}

TEST(ConnectAttempts, ACancelBeforeAdmissionEndsTheAttemptOnce) {
  {
    Page page;
    const ConnectAttemptPtr a = page.claimed();
    EXPECT_TRUE(page.attempts.admissionCancel(a)());
    EXPECT_FALSE(page.attempts.inFlight());
    EXPECT_FALSE(page.attempts.attemptCheck(a)());
    EXPECT_FALSE(page.attempts.admissionCancel(a)()) << "a second cancel";
  }
  {
    SCOPED_TRACE("an attempt no longer current is marked, and the flight stays");
    Page page;
    const ConnectAttemptPtr a = page.claimed();
    // The selection moves before the cancel, so the cancel returns false and leaves the flight
    // alone, yet still marks the attempt.
    page.selection.serviceId = "svc-2";
    EXPECT_FALSE(page.attempts.admissionCancel(a)());
    EXPECT_TRUE(a->cancelledBeforeAdmission);
    EXPECT_TRUE(page.attempts.inFlight());
  }
  {
    SCOPED_TRACE("once admitted, the cancel is the call's own");
    Page page;
    const ConnectAttemptPtr a = page.claimed();
    // Set by hand in place of an admission. From here the cancel returns false and leaves the
    // attempt current.
    a->admissionPending = false;
    EXPECT_FALSE(page.attempts.admissionCancel(a)());
    EXPECT_TRUE(page.attempts.attemptCheck(a)());
  }
}

}  // namespace
}  // namespace tolvan::app
