// The one reader of WireGuard-family configurations, for the app's checks
// and for the service, which hands the engine what it reads: both see the
// same sections, keys and values, so a key the check passes is never one
// the service drops. Qt-free, so that the service and the fuzz build link it.
//
// Rules: plain ASCII only; "#" starts a comment anywhere and a line that
// starts with ";" is one; blanks are spaces and tabs; sections are
// [Interface] and [Peer]; every setting is "Key = Value" inside one, its key
// in any letter case and known to the family; a setting with an empty value
// is left out, whatever its key; MTU, ListenPort and PersistentKeepalive
// hold numbers in the ranges the engine takes.

#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::vpn::wireguard {

// WireGuard itself, or the tolvan (AmneziaWG-based) engine with its obfuscation keys.
enum class Family { wireGuard, tolvan };

struct Setting {
  std::string key;    // lower case
  std::string shown;  // as written, fit for a message
  std::string value;
  int line = 0;
};

struct Section {
  bool peer = false;  // else [Interface]
  std::vector<Setting> settings;
};

struct Reading {
  std::vector<Section> sections;
  std::optional<std::string> error;  // why the text is refused, naming the key or line
};

Reading read(std::string_view text, Family family);

// A section's settings by key: the list keys (Address, DNS, AllowedIPs)
// gather every line's items, comma-separated; any other key keeps its last value.
std::map<std::string, std::string> merged(const Section& section);

}  // namespace tolvan::vpn::wireguard
