#pragma once

// A release that is a Debian package is installed by the package tool in a
// process of its own: the package's scripts restart the service, so the
// service cannot wait for the tool itself. A small helper (the service's
// own program in its install mode) runs the tool, passes its output on to
// its own stderr (the journal under systemd), and records the outcome in a
// status file in the service's state folder, which the service, old or
// restarted, answers "installerStatus" from.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::service {

struct PackageInstallStatus {
  std::string state;  // "running", "installed" or "failed"
  int code = 0;       // the tool's exit code (128 + signal when it died)
  std::string words;  // the tool's own words about a failure, one line
  uid_t uid = 0;      // who asked for the install
};

// Written atomically; false when it could not be.
bool WriteInstallStatus(const std::filesystem::path& file, const PackageInstallStatus& status);
// None when the file is absent or not a status.
std::optional<PackageInstallStatus> ReadInstallStatus(const std::filesystem::path& file);
// The same of the file's text.
std::optional<PackageInstallStatus> ParseInstallStatus(const std::string& text);

// The line of `output` that says why the tool failed: its last error line
// ("E: ..."), else its last line with text; at most 300 bytes.
std::string FailureWords(const std::string& output);

// apt's summary line ("N upgraded, M newly installed, ...") when it says
// that nothing was upgraded or newly installed: a tool that exits 0 after
// installing nothing has not installed the release. None otherwise, also
// when `output` holds no summary.
std::optional<std::string> NothingInstalled(const std::string& output);

// The lock the helper holds while the package tool runs (beside the status
// file): another install waits for no one, it is refused.
std::filesystem::path InstallLockFile(const std::filesystem::path& statusFile);
// Whether an install runs: its helper holds the lock, or it was recorded
// "running" within `launchGrace` (a helper starting, not yet at its lock).
bool InstallRuns(const std::filesystem::path& statusFile, std::chrono::seconds launchGrace);

// A package's name, version and architecture, as its control fields give them.
struct PackageFacts {
  std::string package, version, architecture;
};
// The package file `deb`'s fields (dpkg-deb --field); none when it is no
// package dpkg-deb reads.
std::optional<PackageFacts> PackageFileFacts(const std::filesystem::path& deb);
// Why `facts` is not this program's package (tolvan-vpn, for this build's
// architecture) at `version`; empty when it is. An empty `version` is any.
std::string ReleasePackageMismatch(const PackageFacts& facts, const std::string& version);
// The version of `package` that dpkg holds installed ("ii"); none otherwise.
std::optional<std::string> InstalledVersion(const std::string& package);

// Runs `command` to its end, under the install lock, its output passed on to
// stderr, and records "installed" or "failed" for `uid` in `statusFile`:
// installed only once apt's summary says it installed something and dpkg
// shows this program's package at `version` (when one is given). The
// tool's exit code, or 1 when it ended well but another version stands.
int RunPackageInstall(const std::vector<std::string>& command, const std::filesystem::path& statusFile,
                      uid_t uid, const std::string& version = {});

// The helper's command line: `helper` (the service's program) in its install
// mode for `package`, in a transient unit of its own under systemd (the
// service's sandbox keeps the system's folders read-only, and the restart
// must not take the install down with it).
std::vector<std::string> PackageInstallLaunch(bool underSystemd, const std::filesystem::path& helper,
                                              const std::filesystem::path& package,
                                              const std::filesystem::path& statusFile, uid_t uid,
                                              const std::string& version);

// The helper's arguments, as PackageInstallLaunch gives them.
inline constexpr const char* kInstallPackageFlag = "--install-package=";
inline constexpr const char* kInstallStatusFlag = "--install-status=";
inline constexpr const char* kInstallForFlag = "--install-for=";
inline constexpr const char* kInstallVersionFlag = "--install-version=";

}  // namespace tolvan::service
