#pragma once

// vpn_bridge.log: the step lines, warnings and errors of the bridge and the
// network helpers. Appended to across runs. Each line is "[%6lu ms] " + text
// + LF, timed from the last clock restart. Under systemd (stderr is the
// journal's stream) the lines go to the journal instead, with the level of
// their "ERROR:" or "WARNING:" head, and the journal rotates them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tolvan::service {

// Opens <folder>/vpn_bridge.log for appending unless the log is open already
// or goes to the journal. A failure leaves it closed (lines are dropped) and
// the next call tries again. Past kBridgeLogLimit bytes the log moves to
// vpn_bridge.log.1 (replacing the one before) and starts anew.
void OpenBridgeLog(const std::filesystem::path& folder);
inline constexpr std::int64_t kBridgeLogLimit = 4 << 20;

// The folder every OpenBridgeLog opens the log in from now on, whatever
// folder it names: the service's, which keeps it out of the program's
// folder. Made (0700, its parents too) when missing.
void SetBridgeLogFolder(const std::filesystem::path& folder);

// Whether stderr is the journal's stream: systemd names its device and inode
// in JOURNAL_STREAM, which a child that inherited the variable but not the
// stream does not match.
bool StderrIsJournal();

// One line to stderr; with the sd-daemon "<N>" level prefix where stderr is
// the journal, else after "<program>: ".
enum class LogLevel { error = 3, warning = 4, info = 6 };
void SystemLog(LogLevel level, std::string_view program, std::string_view text);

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
void SetBridgeLogLimitForTesting(std::int64_t bytes);
void CloseBridgeLogForTesting();

}  // namespace tolvan::service
