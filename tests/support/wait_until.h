#pragma once

// Waiting for a state that another thread or process reaches: `done` is
// asked again and again until it holds or the deadline passes. The deadline
// is there for faults only; a busy machine must never reach it, so it is
// tens of seconds, and the pauses grow from a millisecond so that a quick
// event is seen at once and a slow one costs little.
//
//   ASSERT_TRUE(waitUntil([&] { return log().find("ready") != npos; }));

#include <algorithm>
#include <chrono>
#include <thread>

namespace tolvan::test {

inline constexpr std::chrono::seconds kEventDeadline{30};
// The same for Qt's waits, which take milliseconds (QTest::qWaitFor).
inline constexpr int kEventDeadlineMs = int(std::chrono::milliseconds(kEventDeadline).count());

template <class Done>
bool waitUntil(Done&& done, std::chrono::steady_clock::duration deadline = kEventDeadline) {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + deadline;
  auto pause = 1ms;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace tolvan::test
