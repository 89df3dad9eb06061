#pragma once

// Starting, waiting for and stopping the outside programs of the engines,
// and a few facts read out of configuration texts. None of these log.
//
// Programs are started from an argument vector, never through a shell.

#include <string>
#include <vector>

namespace tolvan::runner {

// Splits an argument text the way a command line is split into words:
// blanks separate, double quotation marks group, a backslash before a
// quotation mark escapes it.
std::vector<std::string> SplitCommandLine(const std::string& text);

// Starts a program that nobody waits for and that outlives the runner
// (an installer). 0 once started; else the errno of the failure.
int StartDetached(const std::vector<std::string>& argv);

}  // namespace tolvan::runner
