#pragma once

// The installer the app asks the service to start lies in the user's
// writable updates folder, and the service starts it with its own rights.
// So the service never runs that path: it opens the file once without
// following links, refuses anything but a regular file, copies it into a
// folder only root may write while hashing the bytes it copies, and runs
// the copy only when its size and SHA-256 are those of the signed entry.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/release/release_manifest.h"

namespace tolvan::service {

struct VerifiedInstaller {
  int code = 0;      // 0, or the error code "launchInstaller" answers
  std::string path;  // the proven copy when code is 0
};

// Who asked for the launch, when another user than the service's own: the
// file is opened with their rights (as if they had opened it and handed it
// over), and must be theirs.
struct InstallerCaller {
  uid_t uid = 0;
  gid_t gid = 0;
};

// `sha256`: 64 lower-case hex digits; `folder`: the root-only folder for the copy.
VerifiedInstaller CopyVerifiedInstaller(const std::string& path, const std::string& sha256, std::int64_t bytes,
                                        const std::filesystem::path& folder,
                                        const std::optional<InstallerCaller>& caller = std::nullopt);

// Every update leaves its copy in `folder` (one per caller), and a setup
// that has started needs no file any more (a running one keeps its open
// inode): once a new copy passed every check, the others go, so the folder
// does not grow by a setup per update.
void ForgetEarlierCopies(const std::filesystem::path& folder, const std::string& keep);

// The release key as the deployment file names it ("update_release_key",
// "update_release_fingerprint").
struct ReleaseKey {
  std::string keyBase64;
  std::string fingerprint;
};

// The release key of `file`, read only while root alone may change the file
// and every folder from it up to `root` (the program's folder): a key another
// user could replace would let them sign what root runs. None, with the
// reason in `why`.
std::optional<ReleaseKey> ReadReleaseKey(const std::filesystem::path& file, const std::filesystem::path& root,
                                         std::string& why);
// The key of a deployment file's text; none when it names none.
std::optional<ReleaseKey> ParseReleaseKey(const std::string& text);

// The installer's entry of a release manifest whose detached signature holds
// under `key`, when that entry is newer than `running` (an older signed
// release is a downgrade the user did not choose). None, with the reason.
std::optional<update::ReleaseFile> SignedNewerInstaller(const std::string& manifest, const std::string& signature,
                                                        const ReleaseKey& key, const std::string& running,
                                                        std::string& why);

// On Linux a release is a Debian package: `copy` (a proven copy) when its
// bytes are one, named so that apt reads it as a package file (renamed to end
// in ".deb" where it does not). None for any other file.
std::optional<std::filesystem::path> DebianPackageCopy(const std::filesystem::path& copy);

// The command that installs a package file unattended, the file's path to
// be appended (run by the install helper of package_install.h).
std::vector<std::string> PackageInstallCommand();

// Whether systemd manages this machine's services.
bool SystemdIsRunning();

// The error code of an errno, as the app reads launch codes: 2 no such
// file, 3 no such folder, 5 access denied, 31 any other failure.
int InstallerErrorCode(int error);

}  // namespace tolvan::service
