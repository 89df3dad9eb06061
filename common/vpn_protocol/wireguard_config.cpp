/*
 * Turns configuration text into sections of checked settings, or into one error. read goes through
 * the lines once: it cuts comments and blanks, opens a section at a header, and tests each
 * remaining setting first against the key set of its section, then against the numeric ranges. The
 * first refusal ends the reading and empties the sections, so a caller sees either the full result
 * or an error, not a part. merged is a later step, which folds one section into a single value per
 * key.
 */
#include "common/vpn_protocol/wireguard_config.h"

#include <optional>
#include <set>

#include "common/vpn_protocol/config_lines.h"

namespace tolvan::vpn::wireguard {

namespace {

// Names here are in lower case because read lowers a key before looking it up; an entry with a
// capital would not match.
const std::set<std::string>& wireGuardInterfaceKeys() {
  static const std::set<std::string> keys{"privatekey", "address",    "dns",
                                          "mtu",        "listenport", "publickey"};
  return keys;
}

const std::set<std::string>& peerKeys() {
  static const std::set<std::string> keys{"publickey", "presharedkey", "allowedips", "endpoint",
                                          "persistentkeepalive"};
  return keys;
}

// The engine's obfuscation keys, with the retired ones (J1-J3, Itime) that
// the service still knows and the app's check refuses by name.
const std::set<std::string>& tolvanInterfaceKeys() {
  // Starts from a copy of the WireGuard set, so a key added there is accepted for this family as
  // well.
  static const std::set<std::string> keys = [] {
    std::set<std::string> k = wireGuardInterfaceKeys();
    for (const char* extra : {"headerprotectionkey",
                              "s1",
                              "s2",
                              "s3",
                              "s4",
                              "h1",
                              "h2",
                              "h3",
                              "h4",
                              "jc",
                              "jmin",
                              "jmax",
                              "rekeyaftertime",
                              "rekeytimeout",
                              "rejectaftertime",
                              "keepalivetimeout",
                              "maxhandshakeattempts",
                              "contentpaddingaddition",
                              "randomtrailers",
                              "disablecookies",
                              "i1",
                              "i2",
                              "i3",
                              "i4",
                              "i5",
                              "j1",
                              "j2",
                              "j3",
                              "itime"}) {
      k.insert(extra);
    }
    return k;
  }();
  return keys;
}

bool isHookKey(const std::string& key) {
  return key == "preup" || key == "postup" || key == "predown" || key == "postdown";
}

// Runs after the key set lookup has failed, so it chooses the wording and not the outcome. A hook
// key added to one of the sets would pass without coming here.
std::string refusalFor(const std::string& key, const char* family, const std::string& shown) {
  if (isHookKey(key)) {
    return shown + " is not allowed in a " + family + " configuration: it would run a command";
  }
  if (key == "saveconfig") {
    return shown + " is not allowed in a " + family + " configuration: it would write files";
  }
  return shown + " is not a known " + family + " configuration key";
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The numbers the engine takes: a tunnel MTU the service sets (IPv4's least
// datagram up to the largest link MTU), a UDP port (0 picks one), and a
// keepalive interval in seconds that wg and wireguard-go read as 16 bits.
struct Range {
  // Compared with Setting::key, hence lower case.
  const char* key;
  long min, max;
  bool off;  // "off" stands for 0
};
constexpr Range kRanges[] = {
    {"mtu", 576, 65535, false},
    {"listenport", 0, 65535, false},
    {"persistentkeepalive", 0, 65535, true},
};

// Why a numeric setting is refused, or none; digits only, as the engine reads them.
std::optional<std::string> rangeRefusal(const Setting& setting, Family family) {
  for (const Range& r : kRanges) {
    if (setting.key != r.key) continue;
    // The tolvan check reads its keepalive as a header range of its own.
    if (family == Family::tolvan && setting.key == "persistentkeepalive") return std::nullopt;
    if (r.off && setting.value == "off") return std::nullopt;
    const std::string& v = setting.value;
    // Ten digits at most keep std::stoll from throwing: 9999999999 still fits a long long. The
    // limit counts leading zeros, so 00000001420 is refused although its value is in range.
    bool digits = !v.empty() && v.size() <= 10;
    for (char c : v) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      const long long n = std::stoll(v);
      // Both ends are allowed: an mtu of 576 passes, while 575 falls through to the message below.
      if (n >= r.min && n <= r.max) return std::nullopt;
    }
    return setting.shown + " must be a whole number from " + std::to_string(r.min) + " to " +
           std::to_string(r.max) + (r.off ? " or off" : "");
  }
  // A key without a row in kRanges has no numeric rule, so its value is accepted as it stands.
  return std::nullopt;
}

}  // namespace

Reading read(std::string_view text, Family family) {
  const char* name = family == Family::tolvan ? "tolvan" : "WireGuard";
  const std::set<std::string>& interfaceKeys =
      family == Family::tolvan ? tolvanInterfaceKeys() : wireGuardInterfaceKeys();
  Reading reading;
  // Sections read so far are dropped before the error is set, so a caller that overlooks the error
  // finds no settings to use.
  auto refuse = [&](std::string why) {
    reading.sections.clear();
    reading.error = std::move(why);
    return reading;
  };
  int number = 0;
  for (std::string line : config_lines::splitLines(std::string(text))) {
    // Counts lines skipped below as blank or comment too, so the numbers in messages follow the
    // lines as split.
    ++number;
    const std::string where = "line " + std::to_string(number);
    // Takes the carriage return of a CRLF line end, which the byte check below would otherwise
    // refuse as a control character.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Runs before comments are cut, so an accented letter in a comment refuses the text as well.
    for (char c : line) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x80 || byte == 0x7f || (byte < 0x20 && c != '\t')) {
        return refuse(where + " of the " + std::string(name) +
                      " configuration holds a character outside printable ASCII");
      }
    }
    std::string_view view = line;
    if (const size_t hash = view.find('#'); hash != std::string_view::npos) {
      view = view.substr(0, hash);
    }
    view = trimmed(view);
    if (view.empty() || view.front() == ';') continue;
    if (view.front() == '[') {
      // A closing bracket means the view holds at least two characters, so size() - 2 cannot wrap.
      // "[ Peer ]" gives "peer"; "[]" and "[Peer" give an empty name, which is refused.
      const std::string section =
          view.back() == ']' ? lower(trimmed(view.substr(1, view.size() - 2))) : "";
      if (section != "interface" && section != "peer") {
        return refuse(config_lines::shownName(std::string(view)) + " is not a section of a " +
                      name + " configuration");
      }
      // Each header opens a section of its own, so two [Peer] blocks stay two peers.
      reading.sections.push_back({section == "peer", {}});
      continue;
    }
    // Splits at the first "=", so the padding of a base64 key stays in the value: "PublicKey =
    // abc=" gives "abc=".
    const size_t eq = view.find('=');
    if (eq == std::string_view::npos || trimmed(view.substr(0, eq)).empty()) {
      return refuse(where + " of the " + std::string(name) + " configuration is not a setting");
    }
    Setting setting;
    setting.shown = config_lines::shownName(std::string(trimmed(view.substr(0, eq))));
    setting.key = lower(trimmed(view.substr(0, eq)));
    setting.value = std::string(trimmed(view.substr(eq + 1)));
    setting.line = number;
    // Stands before the test for an empty value, so even "DNS =" is refused ahead of the first
    // header.
    if (reading.sections.empty()) {
      return refuse(setting.shown + " stands outside a section of the " + name + " configuration");
    }
    // An empty setting is inert, whatever its key.
    if (setting.value.empty()) continue;
    const bool peer = reading.sections.back().peer;
    // Peer keys are the same for both families; the family changes the [Interface] set alone.
    if (!(peer ? peerKeys() : interfaceKeys).count(setting.key)) {
      return refuse(refusalFor(setting.key, name, setting.shown));
    }
    if (auto why = rangeRefusal(setting, family)) return refuse(where + ": " + *why);
    reading.sections.back().settings.push_back(std::move(setting));
  }
  return reading;
}

std::map<std::string, std::string> merged(const Section& section) {
  std::map<std::string, std::string> out;
  for (const Setting& setting : section.settings) {
    const bool list =
        setting.key == "address" || setting.key == "dns" || setting.key == "allowedips";
    // Inserts when the key is new and otherwise leaves the stored value as it is, so the next
    // lines decide how a repeat is treated.
    auto [it, fresh] = out.try_emplace(setting.key, setting.value);
    if (fresh) continue;
    it->second = list ? it->second + ", " + setting.value : setting.value;
  }
  return out;
}

}  // namespace tolvan::vpn::wireguard
