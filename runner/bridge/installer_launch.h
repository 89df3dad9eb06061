#pragma once

// The installer the app asks the runner to start lies in the user's
// writable updates folder, and the runner starts it with its own rights.
// So the runner never runs that path: it opens the file once without
// following links, refuses anything but a regular file, copies it into a
// folder only root may write while hashing the bytes it copies, and runs
// the copy only when its size and SHA-256 are those of the signed entry.

#include <cstdint>
#include <filesystem>
#include <string>

namespace tolvan::runner {

struct VerifiedInstaller {
  int code = 0;      // 0, or the error code "launchInstaller" answers
  std::string path;  // the proven copy when code is 0
};

// `sha256`: 64 lower-case hex digits; `folder`: the root-only folder for the copy.
VerifiedInstaller CopyVerifiedInstaller(const std::string& path, const std::string& sha256, std::int64_t bytes,
                                        const std::filesystem::path& folder);

// The error code of an errno, as the app reads launch codes: 2 no such
// file, 3 no such folder, 5 access denied, 31 any other failure.
int InstallerErrorCode(int error);

}  // namespace tolvan::runner
