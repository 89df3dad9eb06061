/*
 * Checks that waiting on a call destroys what was built for it exactly once, by running a table of
 * call shapes through three endings. Counted objects enter their address in a shared set when
 * built and take it out when destroyed: a second destruction finds nothing to take out, and a
 * missing one leaves an entry behind. The use count of a shared_ptr passed through each shape is a
 * second witness. The set and the counter are reset before each run and read once the task has
 * ended.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include <QString>

#include "platform/async/task.h"
#include "platform/async/wait.h"
#include "tests/platform/async/test_support.h"

namespace tolvan::async {
namespace {

using namespace testing;

// g++ 12 destroys a co_await operand's lambda closures, braced aggregates and
// the temporaries of a ?: branch twice. The source rules send those out of
// the operand and let the shapes below stay in it; each must destroy what it
// built exactly once, whether the awaited call returns or throws.

std::set<const void*> alive;
int destroyedTwice = 0;

// Copying and moving enter the new object's own address, so a moved-from object still has to be
// destroyed. Assignment builds nothing and leaves the set alone.
struct Counted {
  Counted() { alive.insert(this); }
  Counted(const Counted&) { alive.insert(this); }
  Counted(Counted&&) noexcept { alive.insert(this); }
  Counted& operator=(const Counted&) = default;
  ~Counted() {
    if (!alive.erase(this)) ++destroyedTwice;
  }
};

struct Args {
  Counted counted;
  std::shared_ptr<int> held;
};

enum class End { returns, throwsAfterWaiting, throwsAtOnce };

// The awaited call: it holds what it is given across a wait, then ends.
template <typename... A>
Task<int> call(End end, A...) {
  // The exception is stored in the returned task and reaches the caller at its co_await, not at
  // the call.
  if (end == End::throwsAtOnce) throw std::runtime_error("refused at once");
  co_await QCoro::sleepFor(1ms);
  if (end == End::throwsAfterWaiting) throw std::runtime_error("refused");
  co_return 1;
}

// Not a coroutine itself: it moves its arguments on into call, whose frame holds them across the
// wait.
Task<int> callWithGuard(End end, QString suffix, std::shared_ptr<int> scope,
                        std::function<bool()> isCurrent, std::string path = {}) {
  return call(end, std::move(suffix), std::move(scope), std::move(isCurrent), std::move(path));
}

Counted made() {
  return {};
}

// run is a plain function pointer, so the lambdas in the table capture nothing and get what they
// need as parameters, which live in the coroutine's frame.
struct Case {
  const char* what;
  Task<int> (*run)(End end, std::shared_ptr<int> held);
};

const Case cases[] = {
    {"a guard lambda and its request named before the wait",
     [](End end, std::shared_ptr<int> held) -> Task<int> {
       // The closure owns a share of held and a Counted, so each copy of the std::function adds
       // one of both.
       const std::function<bool()> current = [held, counted = Counted()] {
         (void)counted;
         return *held > 0;
       };
       // The call has already run up to its first wait here; the operand below only moves a named
       // task.
       auto request = callWithGuard(end, QString(), held, current);
       co_return co_await std::move(request);
     }},
    {"a braced aggregate named before the wait",
     [](End end, std::shared_ptr<int> held) -> Task<int> {
       const Args args{Counted(), held};
       co_return co_await call(end, args);
     }},
    {"a ?: of built values named before the wait",
     [](End end, std::shared_ptr<int> held) -> Task<int> {
       const QString kind = *held > 0 ? QStringLiteral("news") : QStringLiteral("reminder");
       const Counted chosen = *held > 0 ? Counted() : made();
       co_return co_await call(end, kind, chosen, held);
     }},
    {"constructor calls, a call's result and a shared_ptr in the operand",
     [](End end, std::shared_ptr<int> held) -> Task<int> {
       co_return co_await call(end, Counted(), made(), std::make_shared<Counted>(), held,
                               std::string(40, 'x'));
     }},
    {"string literals converted to QString and std::string in the operand",
     [](End end, std::shared_ptr<int> held) -> Task<int> {
       // nullptr gives an empty std::function, which call never invokes.
       co_return co_await callWithGuard(end, "/split-tunneling", held, nullptr,
                                        "a path longer than the small string buffer");
     }},
    {"a lambda capturing only by reference in the operand",
     [](End end, std::shared_ptr<int> held) -> Task<int> {
       // The reference is to this coroutine's own parameter, which stays in its frame until the
       // wait is over.
       co_return co_await callWithGuard(end, QString(), held, [&held] { return *held > 0; });
     }},
};

TEST(AwaitTemporaries, WhatTheSourceRulesAllowIsDestroyedOnce) {
  for (const Case& c : cases) {
    for (End end : {End::returns, End::throwsAfterWaiting, End::throwsAtOnce}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", end " << static_cast<int>(end));
      alive.clear();
      destroyedTwice = 0;
      auto held = std::make_shared<int>(1);
      const std::weak_ptr<int> watch = held;
      // Turns the expected exception into -1, so all three endings give a value to compare.
      auto outer = [](const Case& c, End end, std::shared_ptr<int> held) -> Task<int> {
        try {
          co_return co_await c.run(end, std::move(held));
        } catch (const std::runtime_error&) {
          co_return -1;
        }
      };
      auto task = outer(c, end, held);
      EXPECT_EQ(waitFor(std::move(task)), end == End::returns ? 1 : -1);
      EXPECT_EQ(destroyedTwice, 0);
      EXPECT_TRUE(alive.empty()) << alive.size() << " never destroyed";
      // The local held is the one owner that should remain. A leaked copy would raise the count
      // above 1, an extra release would lower it.
      EXPECT_EQ(watch.use_count(), 1) << "the holder's count changed";
    }
  }
}

}  // namespace
}  // namespace tolvan::async
