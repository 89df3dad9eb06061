/*
 * Turns the text typed for a custom preset into separate lists of networks and domains. The check
 * and the build both take their entries from entryLines(), so they see the same trimmed entries
 * without repeats. The build does not validate anything, so checkCustomPreset() has to pass first.
 * domainCovers() stands apart from that path and tells whether two domains overlap.
 */
#include "app/pages/settings/custom_preset_entries.h"

#include <arpa/inet.h>

#include <QRegularExpression>
#include <array>
#include <cctype>
#include <set>

#include "app/localization/translations.h"

namespace tolvan::app::split {

namespace {

// The casts to unsigned char are needed here and in the helpers below, because the character
// functions are undefined for negative values, such as the bytes of non-ASCII text where char is
// signed.
std::string entryTrim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string entryLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The address's family and bytes; strict text forms only (no "10.1").
struct Address {
  int family = 0;
  // IPv4 uses only the first four bytes, and the rest stay zero.
  std::array<unsigned char, 16> bytes{};
  int bits() const { return family == AF_INET ? 32 : 128; }
};

std::optional<Address> parseAddress(const std::string& text) {
  Address a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

// The limit of three digits keeps the value at 999 or below, so it cannot overflow. Whether it
// fits the address family is left to the caller.
std::optional<int> parsePrefix(const std::string& text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

// "*.Example.com." becomes "Example.com"; the case is kept here and lowered only when the preset
// is built. "*." becomes empty, which validEntry() refuses.
std::string normalizeEntry(const std::string& entry) {
  std::string s = entryTrim(entry);
  if (s.rfind("*.", 0) == 0) s = s.substr(2);
  if (!s.empty() && s.back() == '.' && s.find('/') == std::string::npos) s.pop_back();
  return s;
}

bool validEntry(const std::string& entry) {
  if (parseAddress(entry)) return true;
  if (entry.find('/') != std::string::npos) {
    const size_t slash = entry.find('/');
    if (entry.find('/', slash + 1) != std::string::npos) return false;
    const auto address = parseAddress(entry.substr(0, slash));
    const auto prefix = parsePrefix(entry.substr(slash + 1));
    // The bound depends on the family: /33 is refused for IPv4 but accepted for IPv6, and /0 is
    // accepted for both.
    return address && prefix && *prefix <= address->bits();
  }
  // At least two labels are required, so "localhost" is refused. Each label has 1 to 63 characters
  // and neither starts nor ends with a hyphen.
  static const QRegularExpression host(
      QStringLiteral(
          R"(^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+$)"),
      QRegularExpression::CaseInsensitiveOption);
  return entry.size() <= 253 && host.match(QString::fromStdString(entry)).hasMatch();
}

// Any slash counts as a network, so the answer is meaningful only for entries that validEntry()
// has accepted.
bool isNetworkEntry(const std::string& entry) {
  return entry.find('/') != std::string::npos || parseAddress(entry).has_value();
}

std::string canonicalNetwork(const std::string& entry) {
  const size_t slash = entry.find('/');
  // Without a slash the position is npos and the whole entry is taken as the address, which then
  // gets the full prefix, /32 or /128.
  const auto address = parseAddress(entry.substr(0, slash));
  if (!address) return entry;
  Address masked = *address;
  int prefix = masked.bits();
  if (slash != std::string::npos) prefix = parsePrefix(entry.substr(slash + 1)).value_or(prefix);
  for (int i = 0; i < masked.bits() / 8; ++i) {
    const int keep = std::min(8, std::max(0, prefix - 8 * i));
    masked.bytes[i] &= static_cast<unsigned char>(keep == 0 ? 0 : (0xFF << (8 - keep)) & 0xFF);
  }
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(masked.family, masked.bytes.data(), text, sizeof text);
  return std::string(text) + "/" + std::to_string(prefix);
}

std::vector<std::string> entryLines(const QString& text) {
  static const QRegularExpression separators(QStringLiteral("[\\s,;]+"));
  std::vector<std::string> lines;
  std::set<std::string> seen;
  for (const QString& piece : text.split(separators, Qt::SkipEmptyParts)) {
    std::string entry = normalizeEntry(piece.toStdString());
    // Repeats are found after normalizing, so "*.a.com" and "a.com" give one entry, at the place
    // of the first.
    if (seen.insert(entry).second) lines.push_back(std::move(entry));
  }
  return lines;
}

CustomPresetCheck checkCustomPreset(const QString& name, const QString& entries) {
  CustomPresetCheck check;
  if (name.trimmed().isEmpty())
    check.nameError = app::tr(QStringLiteral("location_split_required"));
  const std::vector<std::string> lines = entryLines(entries);
  for (const std::string& line : lines) {
    // Stops at the first bad entry and names it in the error; a name error found above is returned
    // along with it.
    if (!validEntry(line)) {
      check.entriesError = app::tr(QStringLiteral("location_split_invalid_line"),
                                   {{QStringLiteral("0"), QString::fromStdString(line)}});
      return check;
    }
  }
  // The limit counts entries after repeats are dropped, not the lines as typed.
  if (lines.empty() || lines.size() > kCustomEntryLimit)
    check.entriesError = app::tr(QStringLiteral("location_split_invalid"));
  return check;
}

models::TrafficPreset buildCustomPreset(const QString& name, const QString& entries,
                                        std::optional<std::string> id, long long nowMicros) {
  models::TrafficPreset preset;
  // A given id is kept, so an edited preset stays the same one; a new preset takes its id from the
  // time passed in.
  preset.id = id ? *id : "custom:" + std::to_string(nowMicros);
  preset.name = name.trimmed().left(kCustomNameLimit).toStdString();
  for (const std::string& line : entryLines(entries)) {
    if (isNetworkEntry(line))
      preset.networks.push_back(canonicalNetwork(line));
    else
      preset.domains.push_back(entryLower(line));
  }
  return preset;
}

bool domainCovers(const std::string& domain, const std::string& protectedDomain) {
  const std::string d = entryLower(domain);
  const std::string p = entryLower(protectedDomain);
  auto endsWithDot = [](const std::string& longer, const std::string& shorter) {
    // The size test comes first so that the index of the dot below stays within the string, with
    // at least one character before it.
    return longer.size() > shorter.size() + 1 &&
           longer.compare(longer.size() - shorter.size(), shorter.size(), shorter) == 0 &&
           longer[longer.size() - shorter.size() - 1] == '.';
  };
  return !d.empty() && (d == p || endsWithDot(d, p) || endsWithDot(p, d));
}

}  // namespace tolvan::app::split
