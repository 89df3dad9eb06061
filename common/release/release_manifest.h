#pragma once

// The release manifest ("latest/release.json") and the version numbers it
// carries. Pure values, free of Qt so that the fuzz build links them as they
// are: parsing never throws on bad input, except for a version number that
// overflows 64 bits, which is an error and not a mismatch.
//
//   auto manifest = ReleaseManifest::tryParse(nlohmann::json::parse(text));
//   if (manifest && manifest->files.count(linuxPackageKey())) ...

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvan::update {

// The Windows installer's file key in the manifest, a wire value.
inline constexpr const char* kWindowsInstallerKey = "TolvanVPN-Setup.exe";
// The Debian package this program updates itself with, and its file key in
// the manifest: one per architecture, this build's ("tolvan-vpn_amd64.deb").
inline constexpr const char* kLinuxPackageName = "tolvan-vpn";
std::string debianArchitecture();
std::string linuxPackageKey();

// True when `url` is an absolute https URL with a host (the scheme compared
// without regard to case, as URL parsing lower-cases it).
bool isHttpsUrl(const std::string& url);

struct ReleaseFile {
  std::string key;
  std::string version;  // trimmed
  std::int64_t bytes = 0;
  std::string sha256;  // 64 lower-case hex digits
  std::string url;
  std::optional<std::string> versioned_url;

  // Where to download it from, in order.
  std::vector<std::string> urls() const;
  static std::optional<ReleaseFile> tryParse(const nlohmann::json& entry);
  bool operator==(const ReleaseFile&) const = default;
};

struct ReleaseManifest {
  std::optional<std::string> version;
  std::map<std::string, std::string> fileVersions;  // every entry with a key and a version
  std::map<std::string, std::string> channels;
  std::map<std::string, ReleaseFile> files;  // only the valid entries

  static std::optional<ReleaseManifest> tryParse(const nlohmann::json& json);
};

// A version number's part does not fit a signed 64-bit integer.
class VersionOverflow : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AppVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  std::optional<std::int64_t> build;

  std::string marketing() const;
  int compareMarketing(const AppVersion& other) const;
  // Builds count only when both versions carry one.
  int compareFull(const AppVersion& other) const;
  // "v1.4", "1.4.0+57" and the like; nothing for any other text. Throws
  // VersionOverflow for a number beyond 64 bits.
  static std::optional<AppVersion> tryParse(const std::optional<std::string>& text);
};

std::string trimmed(const std::string& text);

}  // namespace tolvan::update
