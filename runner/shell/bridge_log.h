#pragma once

// vpn_bridge.log: the step lines, warnings and errors of the bridge and the
// network helpers. Appended to across runs, never rotated. Each line is
// "[%6lu ms] " + text + CR LF, timed from the last clock restart.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tolvan::runner {

// Opens <folder>/vpn_bridge.log for appending unless the log is open already.
// A failure leaves it closed (lines are dropped) and the next call tries again.
void OpenBridgeLog(const std::filesystem::path& folder);

// Line times count from now.
void RestartBridgeLogClock();

// Appends one line and flushes it; dropped while the log is not open. Lines of
// different threads never interleave.
void BridgeLog(std::string_view text);

// "[  1234 ms] ": padded to six digits, cut at 15 characters like the
// 16-byte buffer it was sized for.
std::string BridgeLogPrefix(uint32_t elapsedMs);

// For tests: the millisecond tick source (default: the steady clock, taken
// modulo 2^32), and closing the log again.
void SetBridgeLogTicksForTesting(std::function<uint32_t()> ticks);
void CloseBridgeLogForTesting();

}  // namespace tolvan::runner
