/*
 * Reads parsed JSON into release values and compares version numbers. ReleaseManifest::tryParse
 * walks the file list and passes each usable entry to ReleaseFile::tryParse, keeping an entry's
 * version even when its download details are refused. Bad input gives nullopt or a skipped entry,
 * while a well-formed version with a number too large for 64 bits throws. The functions share no
 * state and can be called in any order.
 */
#include "common/release/release_manifest.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace tolvan::update {

namespace {

using Json = nlohmann::json;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Points into `object`, so the result is good only while that JSON value lives unchanged. A
// missing key and a value that is no string both give null.
const std::string* textAt(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Upper-case digits fail here, so callers lower the text first.
bool isHex64(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A run of 0-9 read as a signed 64-bit number.
std::int64_t number(const std::string& digits) {
  std::int64_t value = 0;
  for (char c : digits) {
    const int d = c - '0';
    // Tested before the multiplication, because signed overflow is undefined. With value
    // 922337203685477580 a next digit of 7 just reaches the maximum and passes; an 8 lowers the
    // limit to 922337203685477579 and throws.
    if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10)
      throw VersionOverflow("version number out of range: " + digits);
    value = value * 10 + d;
  }
  return value;
}

int sign(std::int64_t a, std::int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

std::string trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string debianArchitecture() {
  return TOLVAN_DEB_ARCH;
}

std::string linuxPackageKey() {
  return std::string(kLinuxPackageName) + "_" + debianArchitecture() + ".deb";
}

bool isHttpsUrl(const std::string& url) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos || lowered(url.substr(0, colon)) != "https") return false;
  if (url.compare(colon, 3, "://") != 0) return false;
  // The authority: up to the first "/", "?" or "#"; a host must remain after
  // any user part and before any port.
  const size_t start = colon + 3;
  const size_t stop = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
  // The last "@" ends the user part: "a@b@host" leaves "host".
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host = authority;
  // A bracketed host holds colons of its own, so it is cut at "]" before any search for a port:
  // "[::1]:443" gives "::1". Empty brackets are refused.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos || close == 1) return false;
    const std::string rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    host = host.substr(1, close - 1);
  } else if (const size_t portAt = host.find(':'); portAt != std::string::npos) {
    // "host:" with an empty port passes; otherwise up to five digits are allowed.
    const std::string port = host.substr(portAt + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        port.size() > 5)
      return false;
    host.erase(portAt);
  }
  if (host.empty()) return false;
  // The whole URL is checked, not just the host. The cast matters where char is signed: bytes from
  // 0x80 up would otherwise be negative and count as control characters.
  return std::none_of(url.begin(), url.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '\\';
  });
}

std::vector<std::string> ReleaseFile::urls() const {
  std::vector<std::string> out;
  if (versioned_url) out.push_back(*versioned_url);
  out.push_back(url);
  return out;
}

std::optional<ReleaseFile> ReleaseFile::tryParse(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const std::string* key = textAt(entry, "key");
  const std::string* version = textAt(entry, "version");
  const auto bytes = entry.find("bytes");
  if (key == nullptr || version == nullptr || bytes == entry.end()) return std::nullopt;
  // An integer as written: 1.0 and 1e6 are floats to the parser.
  std::int64_t size = 0;
  // This test must come first, since is_number_integer() is also true for unsigned values, and one
  // above the signed maximum would not survive the conversion.
  if (bytes->is_number_unsigned()) {
    const auto u = bytes->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    size = static_cast<std::int64_t>(u);
  } else if (bytes->is_number_integer()) {
    size = bytes->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  if (size <= 0) return std::nullopt;
  const std::string* digest = textAt(entry, "sha256");
  if (digest == nullptr || !isHex64(lowered(*digest))) return std::nullopt;
  const std::string* url = textAt(entry, "url");
  if (url == nullptr || !isHttpsUrl(*url)) return std::nullopt;
  ReleaseFile file;
  file.key = *key;
  file.version = trimmed(*version);
  file.bytes = size;
  file.sha256 = lowered(*digest);
  file.url = *url;
  // A missing or unusable versioned URL does not cost the entry; urls() then offers `url` alone.
  if (const std::string* versioned = textAt(entry, "versioned_url"); versioned && isHttpsUrl(*versioned))
    file.versioned_url = *versioned;
  return file;
}

std::optional<ReleaseManifest> ReleaseManifest::tryParse(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  ReleaseManifest manifest;
  if (const std::string* version = textAt(json, "version")) {
    const std::string t = trimmed(*version);
    if (!t.empty()) manifest.version = t;
  }
  if (const auto files = json.find("files"); files != json.end() && files->is_array()) {
    for (const Json& entry : *files) {
      if (!entry.is_object()) continue;
      const std::string* key = textAt(entry, "key");
      const std::string* version = textAt(entry, "version");
      if (key == nullptr || version == nullptr || version->empty()) continue;
      // Stored before the full parse and as written, whereas ReleaseFile::version is trimmed.
      manifest.fileVersions[*key] = *version;
      if (auto file = ReleaseFile::tryParse(entry)) manifest.files[*key] = std::move(*file);
    }
  }
  if (const auto channels = json.find("channels"); channels != json.end() && channels->is_object()) {
    for (const auto& [name, value] : channels->items())
      if (value.is_string() && !value.get_ref<const std::string&>().empty())
        manifest.channels[name] = value.get<std::string>();
  }
  // `files` needs no test of its own: each file in it also put its key into fileVersions.
  if (manifest.fileVersions.empty() && manifest.channels.empty() && !manifest.version)
    return std::nullopt;
  return manifest;
}

std::string AppVersion::marketing() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// The first part that differs decides, so 1.10.0 is above 1.9.9.
int AppVersion::compareMarketing(const AppVersion& other) const {
  if (const int c = sign(major, other.major)) return c;
  if (const int c = sign(minor, other.minor)) return c;
  return sign(patch, other.patch);
}

// A build missing on either side counts as equal: 1.4.0+57 and 1.4.0+58 both equal 1.4.0, yet
// differ from each other. The result is therefore no strict ordering for sorting or map keys.
int AppVersion::compareFull(const AppVersion& other) const {
  if (const int c = compareMarketing(other)) return c;
  if (build && other.build) return sign(*build, *other.build);
  return 0;
}

std::optional<AppVersion> AppVersion::tryParse(const std::optional<std::string>& text) {
  // v?(\d+)(\.\d+)?(\.\d+)?(\+\d+)? read by hand: outside text never meets a regex here.
  const std::string t = trimmed(text.value_or(std::string()));
  size_t i = 0;
  if (i < t.size() && t[i] == 'v') ++i;
  // Reads the run of digits at `i` and moves `i` past it; with no digit there, `i` stays and
  // nothing is returned.
  const auto digits = [&]() -> std::optional<std::string> {
    const size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return std::nullopt;
    return t.substr(start, i - start);
  };
  std::vector<std::string> parts;
  const auto first = digits();
  if (!first) return std::nullopt;
  parts.push_back(*first);
  while (parts.size() < 3 && i < t.size() && t[i] == '.') {
    ++i;
    const auto next = digits();
    if (!next) return std::nullopt;
    parts.push_back(*next);
  }
  std::optional<std::string> build;
  if (i < t.size() && t[i] == '+') {
    ++i;
    build = digits();
    if (!build) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  AppVersion v;
  // Numbers are converted only once the whole text has the right form, so an oversized number
  // followed by junk gives nullopt rather than VersionOverflow. Absent parts become 0: "v1.4" is
  // 1.4.0.
  v.major = number(parts[0]);
  v.minor = parts.size() > 1 ? number(parts[1]) : 0;
  v.patch = parts.size() > 2 ? number(parts[2]) : 0;
  if (build) v.build = number(*build);
  return v;
}

}  // namespace tolvan::update
