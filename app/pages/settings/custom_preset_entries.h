#pragma once

// The entries of a custom traffic preset as the user types them: domains,
// wildcards, addresses and networks, separated by blanks, commas or
// semicolons. Each entry is normalised before it is checked, so "*.a.com"
// and "A.com." both store "a.com"; networks are kept in canonical form with
// the host bits cleared.

#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "app/models/location_split_config.h"

namespace tolvan::app::split {

inline constexpr int kCustomNameLimit = 120;
inline constexpr size_t kCustomEntryLimit = 4096;

// Trimmed, without a leading "*." and without one trailing "." (unless the
// entry holds a "/").
std::string normalizeEntry(const std::string& entry);
// An address, an address with a fitting prefix, or a host name of two or more labels.
bool validEntry(const std::string& entry);
// Holds a "/" or is an address.
bool isNetworkEntry(const std::string& entry);
// "203.0.113.77/24" → "203.0.113.0/24"; a bare address gets its full length.
std::string canonicalNetwork(const std::string& entry);
// The normalised, distinct entries of the text, in first-seen order.
std::vector<std::string> entryLines(const QString& text);

// What the preset's two fields say: an error text each, or none.
struct CustomPresetCheck {
  std::optional<QString> nameError;
  std::optional<QString> entriesError;
  bool ok() const { return !nameError && !entriesError; }
};
CustomPresetCheck checkCustomPreset(const QString& name, const QString& entries);

// The preset the fields give; `id` is kept for an edit, else a new
// "custom:<µs>" id is made from `nowMicros`.
models::TrafficPreset buildCustomPreset(const QString& name, const QString& entries,
                                        std::optional<std::string> id, long long nowMicros);

// Whether a domain covers a protected one: the same, a subdomain or a parent.
bool domainCovers(const std::string& domain, const std::string& protectedDomain);

}  // namespace tolvan::app::split
