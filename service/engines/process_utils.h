#pragma once

// Starting, waiting for and stopping the outside programs of the engines,
// and a few facts read out of configuration texts. None of these log.
//
// Programs are started from an argument vector, never through a shell: a
// command line is split into words the way a command line is (see
// SplitCommandLine), and its first word is the program's path.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/svc/process.h"

namespace tolvan::service {

class VpnBridge;

// The exit code read from a program still running after the wait.
inline constexpr int STILL_ACTIVE = 259;

// Splits an argument text into words: blanks separate, double quotation
// marks group, a backslash before a quotation mark escapes it.
std::vector<std::string> SplitCommandLine(const std::string& text);

// Starts `program` with the words of `arguments`, its output discarded, in
// `folder` (the service's own when empty), and puts it into the child job.
// An engine (`engine` names it, as in kHoldEnginePrograms) runs in its
// EngineCgroup. An invalid process when it cannot be started.
svc::Process LaunchHiddenProcess(const std::string& program, const std::string& arguments,
                                 const std::string& folder, const std::string& engine = {});

// Runs a command line (the caller quotes the program) with no input and its
// output discarded, and waits up to `wait` for it: its exit code, -1 when
// it could not start, STILL_ACTIVE when it still runs (it is left running
// and stays out of the child job).
int RunHiddenAndWait(const std::string& commandLine,
                     std::chrono::milliseconds wait = std::chrono::milliseconds(10000));

// Ends tun2socksProcess, then engineProcess, waiting up to 3 s for each;
// both are cleared. wstunnelProcess is left alone.
void TerminateTunnelProcesses(VpnBridge& bridge);

// The service's child job: made at first use, once per process, and kept
// until the process ends; its members die with the service. A job that could
// not be made is not tried again: programs then run without it.
std::shared_ptr<svc::KillOnCloseJob> CreateKillOnCloseJob();
void AddToChildJob(const svc::Process& process);
std::shared_ptr<svc::KillOnCloseJob> ChildJob();
bool JobIsEmpty(const svc::KillOnCloseJob* job);

// A dotted text (digits and dots only) or an empty one as it is; else the
// first IPv4 address the system resolver gives, or empty.
std::string ResolveIPv4(const std::string& host);

// Whether a WireGuard or OpenVPN configuration routes IPv6: an AllowedIPs
// line with a colon, or a redirect-gateway line naming ipv6.
bool ConfigRoutesIPv6(const std::string& text);

}  // namespace tolvan::service
