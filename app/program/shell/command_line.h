#pragma once

// What `tolvan-vpn` answers on its command line without opening a window:
// --help and --version print and end the program, with no display, no
// instance lock and no service needed.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::program {

// The exit code when `args` (without the program path) ask for an answer
// only, written to `out`; none when the window starts.
std::optional<int> AnswerCommandLine(const std::vector<std::string>& args, std::FILE* out);

}  // namespace tolvan::program
