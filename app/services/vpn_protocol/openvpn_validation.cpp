// The OpenVPN profile check, shared by the openvpn and softether protocols.
//
// The engine runs as root, so a profile may use only a closed list of client
// directives: anything that runs a script (up, down, route-up, tls-verify,
// ...), loads a plug-in, opens a management port, writes a log, pid or status
// file, or prompts for credentials is refused with its name, and keys and
// certificates must be inline rather than name files.

#include <set>

#include "app/models/json_read.h"
#include "app/models/text_codec.h"
#include "app/services/vpn_protocol/config_lines.h"
#include "app/services/vpn_protocol/vpn_protocol_factory.h"

namespace tolvan::vpn {

namespace {

namespace text = models::text;
using models::json::toLower;

// These names are used in two ways: as the tag of an inline block, and as a directive whose
// argument must be "[inline]". None of them is in the allowed list, so the check has to look here
// first.
const std::set<std::string>& inlineFileDirectives() {
  static const std::set<std::string> names{"ca",       "cert",      "key",
                                           "tls-auth", "tls-crypt", "tls-crypt-v2"};
  return names;
}

// A directive missing from this list is refused, whether or not a reason is known for it. Names
// are stored in lower case because the lookup uses the lowered name. A new entry that is no flag
// and has no rule of its own in openVpnProfileRefusal is only checked for having at least one
// argument.
const std::set<std::string>& allowedDirectives() {
  static const std::set<std::string> names{"allow-compression",
                                           "auth",
                                           "auth-nocache",
                                           "auth-retry",
                                           "bind",
                                           "block-outside-dns",
                                           "cipher",
                                           "client",
                                           "comp-lzo",
                                           "compress",
                                           "connect-retry",
                                           "connect-retry-max",
                                           "connect-timeout",
                                           "data-ciphers",
                                           "data-ciphers-fallback",
                                           "dev",
                                           "dev-type",
                                           "dhcp-option",
                                           "explicit-exit-notify",
                                           "fast-io",
                                           "float",
                                           "fragment",
                                           "hand-window",
                                           "ifconfig-nowarn",
                                           "ignore-unknown-option",
                                           "inactive",
                                           "key-direction",
                                           "keepalive",
                                           "link-mtu",
                                           "lport",
                                           "machine-readable-output",
                                           "mssfix",
                                           "mute",
                                           "mute-replay-warnings",
                                           "ncp-ciphers",
                                           "nobind",
                                           "ns-cert-type",
                                           "passtos",
                                           "peer-fingerprint",
                                           "persist-key",
                                           "persist-tun",
                                           "ping",
                                           "ping-exit",
                                           "ping-restart",
                                           "ping-timer-rem",
                                           "proto",
                                           "proto-force",
                                           "pull",
                                           "pull-filter",
                                           "push-peer-info",
                                           "rcvbuf",
                                           "redirect-gateway",
                                           "redirect-private",
                                           "register-dns",
                                           "remote",
                                           "remote-cert-tls",
                                           "remote-random",
                                           "reneg-sec",
                                           "replay-window",
                                           "resolv-retry",
                                           "route",
                                           "route-ipv6",
                                           "route-noexec",
                                           "route-nopull",
                                           "server-poll-timeout",
                                           "setenv",
                                           "sndbuf",
                                           "tcp-nodelay",
                                           "tls-cipher",
                                           "tls-ciphersuites",
                                           "tls-client",
                                           "tls-exit",
                                           "tls-timeout",
                                           "tls-version-max",
                                           "tls-version-min",
                                           "topology",
                                           "tran-window",
                                           "tun-mtu",
                                           "tun-mtu-extra",
                                           "verb",
                                           "verify-x509-name",
                                           "windows-driver"};
  return names;
}

// Directives that must stand alone. Each must be in the allowed list as well, since that list is
// consulted first and would otherwise refuse the name before this one is reached.
const std::set<std::string>& flagDirectives() {
  static const std::set<std::string> names{"auth-nocache",
                                           "block-outside-dns",
                                           "client",
                                           "fast-io",
                                           "float",
                                           "ifconfig-nowarn",
                                           "machine-readable-output",
                                           "mute-replay-warnings",
                                           "nobind",
                                           "passtos",
                                           "persist-key",
                                           "persist-tun",
                                           "ping-timer-rem",
                                           "pull",
                                           "push-peer-info",
                                           "register-dns",
                                           "remote-random",
                                           "route-noexec",
                                           "route-nopull",
                                           "tcp-nodelay",
                                           "tls-client",
                                           "tls-exit"};
  return names;
}

// Accepts the word in any letter case, so "UDP" and "tcp4-client" pass, while "tcp-server" is not
// in the set and fails.
bool isTransport(const std::string& word) {
  static const std::set<std::string> names{
      "udp", "udp4", "udp6", "tcp", "tcp4", "tcp6", "tcp-client", "tcp4-client", "tcp6-client"};
  return names.count(toLower(text::trim(word))) != 0;
}

// Directives that hand the engine a command, code or a file to write; named
// with the reason, since a user may wonder why a profile from elsewhere fails.
const char* dangerFor(const std::string& name) {
  // These sets only explain a refusal and do not cause it: the function is called for names the
  // allowed list has already turned down. Adding a name here blocks nothing by itself, and a name
  // put on the allowed list never reaches this point.
  static const std::set<std::string> commands{"up",
                                              "down",
                                              "route-up",
                                              "route-pre-down",
                                              "ipchange",
                                              "tls-verify",
                                              "auth-user-pass-verify",
                                              "learn-address",
                                              "client-connect",
                                              "client-disconnect",
                                              "script-security",
                                              "iproute",
                                              "ifconfig-ipv6-pool"};
  static const std::set<std::string> files{
      "log", "log-append", "writepid", "status", "replay-persist", "cd", "chroot", "tmp-dir"};
  if (name == "plugin") return "it would load code into the engine";
  if (commands.count(name)) return "it would run a command";
  // The prefix test covers the whole family of management options without listing them.
  if (name == "management" || name.rfind("management-", 0) == 0) {
    return "it would open a control port";
  }
  if (files.count(name)) return "it would write or use files on this computer";
  if (name == "config") return "it would read another file";
  // Null means no special reason; the caller then refuses the directive by name alone.
  return nullptr;
}

// Splits at runs of ASCII white space, so repeated blanks give no empty words. Quotes are ordinary
// characters here: a quoted phrase with a blank inside counts as two words.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && config_lines::isAsciiSpace(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !config_lines::isAsciiSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// "<tag>" with a tag of letters, digits and hyphens; the tag, or none.
// (No std::regex over whole lines: its recursion grows with the length.)
std::optional<std::string> openingTag(const std::string& line) {
  // The shortest tag is one character between the brackets, so "<>" is none.
  if (line.size() < 3 || line.front() != '<' || line.back() != '>') return std::nullopt;
  const std::string tag = line.substr(1, line.size() - 2);
  for (char c : tag) {
    const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (!((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '-')) {
      return std::nullopt;
    }
  }
  // Lowered so that "<TLS-Auth>" matches the directive set and can later be compared with its
  // closing line.
  return toLower(tag);
}

// tun or tap, in any letter case, with an optional number.
bool isDeviceName(const std::string& word) {
  // Both prefixes are three characters long, so everything from index 3 on must be a digit: "tun",
  // "TAP" and "tun0" pass, "tun0a" and "utun3" do not.
  const std::string lower = toLower(word);
  if (lower.rfind("tun", 0) != 0 && lower.rfind("tap", 0) != 0) return false;
  for (size_t i = 3; i < lower.size(); ++i) {
    if (lower[i] < '0' || lower[i] > '9') return false;
  }
  return true;
}

}  // namespace

// Walks the profile line by line and stops at the first line it cannot accept. A malformed profile
// gets the one general message, while a forbidden directive is reported by name. An empty optional
// means accepted, so callers must read a value as failure.
std::optional<std::string> VPNProtocolFactory::openVpnProfileRefusal(
    const std::optional<std::string>& raw) {
  const std::string invalid = "not a valid OpenVPN profile";
  if (isBlank_(raw)) return invalid;
  std::set<std::string> blocksSeen;
  // The lower-case tag of the block being read, empty outside one. It carries over from line to
  // line and decides whether a line is block data or a directive.
  std::optional<std::string> openBlock;
  bool client = false;
  bool deviceSeen = false;
  bool remote = false;
  for (const std::string& line : config_lines::trimmedLines(*raw)) {
    // Must come before the other tests: key and certificate lines are data, and read as directives
    // they would be refused as unknown names. The closing tag has to fill the line, in any letter
    // case.
    if (openBlock) {
      if (toLower(line) == "</" + *openBlock + ">") openBlock.reset();
      continue;
    }
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // No block is open at this point, so a closing tag has nothing to close.
    if (line.rfind("</", 0) == 0) return invalid;
    if (const auto opened = openingTag(line)) {
      const std::string& tag = *opened;
      // Well-formed but unknown tags are named in the refusal, so the user can see which block is
      // in the way.
      if (!inlineFileDirectives().count(tag)) {
        // Appended rather than "<" + …: g++ 12 at -O2 warns falsely about the prefix copy.
        std::string refusal = config_lines::shownName(tag);
        refusal.insert(refusal.begin(), '<');
        refusal += "> is not allowed in an OpenVPN profile";
        return refusal;
      }
      // Each kind of block may appear once: a second "<ca>" makes the profile invalid, even with
      // the same content.
      if (!blocksSeen.insert(tag).second) return invalid;
      openBlock = tag;
      continue;
    }
    // What still starts with "<" is no proper tag, such as "<ca" without its bracket or "<my ca>"
    // with a blank inside.
    if (line[0] == '<') return invalid;

    std::vector<std::string> args = words(line);
    // Guards the call to front() on the next line.
    if (args.empty()) return invalid;
    std::string name = toLower(args.front());
    // Directives may be written as on the command line: "--dev tun" is looked up as "dev".
    if (name.rfind("--", 0) == 0) name.erase(0, 2);
    // From here on args holds the arguments only, and n counts them without the name.
    args.erase(args.begin());
    const size_t n = args.size();

    if (inlineFileDirectives().count(name)) {
      if (n == 0) return invalid;
      // "ca [inline]" passes and "ca ca.crt" is refused by name. The marker does not prove that
      // the matching block is there; this loop does not compare the two.
      if (toLower(args[0]) != "[inline]") {
        return config_lines::shownName(name) +
               " must be inline in an OpenVPN profile, not name a file";
      }
      // Only tls-auth may have a second argument, its key direction: "tls-auth [inline] 1" passes,
      // "ca [inline] 1" does not.
      const bool directionOk = name == "tls-auth" && n == 2 && (args[1] == "0" || args[1] == "1");
      if (n != 1 && !directionOk) return invalid;
      continue;
    }
    // The allowed list would refuse this name too, but without a reason; handled here, the message
    // tells the user why.
    if (name == "auth-user-pass") {
      return "auth-user-pass is not allowed in an OpenVPN profile: it would ask for a password";
    }
    if (!allowedDirectives().count(name)) {
      const char* danger = dangerFor(name);
      return config_lines::shownName(name) + " is not allowed in an OpenVPN profile" +
             (danger ? std::string(": ") + danger : std::string());
    }
    if (flagDirectives().count(name)) {
      // A flag with an argument is malformed: "nobind" passes, "nobind 1" does not.
      if (n != 0) return invalid;
      // Either directive marks the profile as a client's, which the final test demands.
      if (name == "client" || name == "tls-client") client = true;
      continue;
    }
    // One branch per directive whose arguments have a known form. In each, the count is tested
    // before args is indexed, and that order must stay, since args may be empty.
    bool ok = true;
    if (name == "dev") {
      ok = n == 1 && isDeviceName(args[0]);
      deviceSeen = deviceSeen || ok;
    } else if (name == "dev-type") {
      ok = n == 1 && (toLower(args[0]) == "tun" || toLower(args[0]) == "tap");
    } else if (name == "proto" || name == "proto-force") {
      ok = n == 1 && isTransport(args[0]);
    } else if (name == "remote") {
      // Needs a host and a port, with the transport optional: "remote vpn.example 1194" and
      // "remote vpn.example 1194 udp" pass, while a host without a port fails. Several remote
      // lines may follow each other, but one bad line refuses the profile.
      ok = (n == 2 || n == 3) && isValidHost_(args[0]) && isPortText_(args[1]) &&
           (n == 2 || isTransport(args[2]));
      remote = remote || ok;
    } else if (name == "remote-cert-tls" || name == "ns-cert-type") {
      ok = n == 1 && toLower(args[0]) == "server";
    } else if (name == "key-direction") {
      ok = n == 1 && (args[0] == "0" || args[0] == "1");
    } else if (name == "ignore-unknown-option") {
      ok = n == 1 && toLower(args[0]) == "block-outside-dns";
    } else if (name == "setenv") {
      // Two forms only. The words of the first match in any letter case; FORWARD_COMPATIBLE must
      // be written exactly so and have the value 1.
      ok = n == 2 && ((toLower(args[0]) == "opt" && toLower(args[1]) == "block-outside-dns") ||
                      (args[0] == "FORWARD_COMPATIBLE" && args[1] == "1"));
    } else if (name == "comp-lzo") {
      // The one directive in this chain that may stand without an argument.
      ok = n <= 1;
    } else {
      // Other allowed directives need at least one argument, whose content is not examined: "verb
      // 3" passes, "verb" alone does not.
      ok = n >= 1;
    }
    if (!ok) return invalid;
  }
  // Judged only after the last line, since directives may come in any order. A block never closed
  // has swallowed the rest of the text, and a dev-type line does not stand in for the missing dev.
  if (openBlock || !client || !deviceSeen || !remote) return invalid;
  return std::nullopt;
}

// Turns the refusal into a yes or no for callers that have no use for the reason.
bool VPNProtocolFactory::isValidSafeOpenVpnProfile_(const std::optional<std::string>& text) {
  return !openVpnProfileRefusal(text);
}

std::optional<std::string> VPNProtocolFactory::validatedSoftEtherProfile_(
    const models::ServiceProtocol& entry) {
  // Both values must match: an openvpn entry on another server gives nothing here, whatever
  // profiles it holds.
  if (entry.effectiveClientProtocol() != "openvpn" ||
      entry.effectiveServerImplementation() != "softether") {
    return std::nullopt;
  }
  // Tries the profiles in the entry's order and returns the text of the first that passes; one bad
  // profile does not spoil the others.
  for (const models::ProtocolArtifact& artifact : entry.exportableArtifacts()) {
    const std::string& kind = artifact.kind();
    // Compares the last five characters, and the length test before it keeps the unsigned
    // subtraction from wrapping: "client_ovpn" is taken, "ovpn" with its four characters is
    // skipped.
    if (kind.size() < 5 || kind.compare(kind.size() - 5, 5, "_ovpn") != 0) continue;
    auto profile = artifactText_(artifact);
    if (profile && isValidSafeOpenVpnProfile_(profile)) return profile;
  }
  return std::nullopt;
}

}  // namespace tolvan::vpn
