// The OpenVPN profile check, shared by the openvpn and softether protocols.
//
// The engine runs as root, so a profile may use only a closed list of client
// directives: anything that runs a script (up, down, route-up, tls-verify,
// ...), loads a plug-in, opens a management port, writes a log, pid or status
// file, or prompts for credentials is refused with its name, and keys and
// certificates must be inline rather than name files. The profile is read as
// the engine reads it (openvpn_profile_reader.cpp), and what passes is
// written back from the directives read, for the engine.

#include <set>

#include "common/text/text_codec.h"
#include "common/vpn_protocol/config_lines.h"
#include "common/vpn_protocol/openvpn_profile.h"

namespace tolvan::vpn {

namespace {

namespace text = models::text;
using config_lines::toLower;

const std::set<std::string>& inlineFileDirectives() {
  static const std::set<std::string> names{"ca",       "cert",      "key",
                                           "tls-auth", "tls-crypt", "tls-crypt-v2"};
  return names;
}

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

bool isTransport(const std::string& word) {
  static const std::set<std::string> names{
      "udp", "udp4", "udp6", "tcp", "tcp4", "tcp6", "tcp-client", "tcp4-client", "tcp6-client"};
  return names.count(toLower(text::trim(word))) != 0;
}

// Directives that hand the engine a command, code or a file to write; named
// with the reason, since a user may wonder why a profile from elsewhere fails.
const char* dangerFor(const std::string& name) {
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
  if (name == "management" || name.rfind("management-", 0) == 0) {
    return "it would open a control port";
  }
  if (files.count(name)) return "it would write or use files on this computer";
  if (name == "config") return "it would read another file";
  return nullptr;
}

// tun or tap, in any letter case, with an optional number.
bool isDeviceName(const std::string& word) {
  const std::string lower = toLower(word);
  if (lower.rfind("tun", 0) != 0 && lower.rfind("tap", 0) != 0) return false;
  for (size_t i = 3; i < lower.size(); ++i) {
    if (lower[i] < '0' || lower[i] > '9') return false;
  }
  return true;
}

// Windows-only directives that this platform's engine refuses as unknown:
// accepted, so that a profile made for Windows still connects, and left out
// of the profile the engine is handed.
bool isWindowsOnly(const std::string& name) {
  return name == "block-outside-dns" || name == "register-dns" || name == "windows-driver";
}

// Outside blocks a directive's line is plain ASCII, so that no other reader
// sees a blank (U+00A0) or a line break (a lone CR) the engine does not.
// Comment lines are left out of what the engine is handed, so their text
// (a server's name in its own script) is not examined.
std::optional<std::string> byteRefusal(const openvpn::Directive& directive) {
  const std::string& s = directive.source;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const bool lineEnd = c == '\n' || (c == '\r' && i + 2 == s.size() && s[i + 1] == '\n');
    if (c >= 0x80 || (c < 0x20 && c != '\t' && !lineEnd) || c == 0x7f) {
      return "line " + std::to_string(directive.line) +
             " of the OpenVPN profile holds a character outside printable ASCII";
    }
  }
  return std::nullopt;
}

}  // namespace

namespace openvpn {

CheckedProfile check(std::string_view text) {
  const std::string invalid = "not a valid OpenVPN profile";
  CheckedProfile result;
  auto refuse = [&](std::string why) {
    result.refusal = std::move(why);
    result.profile.clear();
    return result;
  };
  if (text::isBlank(text)) return refuse(invalid);
  Reading reading = read(text);
  if (reading.error) return refuse(invalid + ": " + *reading.error);
  std::set<std::string> blocksSeen;
  // "ca [inline]" names a file called "[inline]" to the engine, unless its
  // block comes after it and takes its place.
  std::set<std::string> awaitingBlock;
  bool client = false;
  bool deviceSeen = false;
  bool remote = false;
  std::vector<Directive> handed;
  for (Directive& directive : reading.directives) {
    const std::string& name = directive.words.front();
    if (directive.body) {
      if (!inlineFileDirectives().count(name)) {
        // Appended rather than "<" + …: g++ 12 at -O2 warns falsely about the prefix copy.
        std::string refusal = config_lines::shownName(name);
        refusal.insert(refusal.begin(), '<');
        refusal += "> is not allowed in an OpenVPN profile";
        return refuse(refusal);
      }
      if (!blocksSeen.insert(name).second) return refuse(invalid);
      awaitingBlock.erase(name);
      handed.push_back(std::move(directive));
      continue;
    }
    if (auto bad = byteRefusal(directive)) return refuse(*bad);
    const std::vector<std::string> args(directive.words.begin() + 1, directive.words.end());
    const size_t n = args.size();

    if (inlineFileDirectives().count(name)) {
      if (n == 0) return refuse(invalid);
      if (toLower(args[0]) != "[inline]") {
        return refuse(config_lines::shownName(name) +
                      " must be inline in an OpenVPN profile, not name a file");
      }
      const bool directionOk = name == "tls-auth" && n == 2 && (args[1] == "0" || args[1] == "1");
      if (n != 1 && !directionOk) return refuse(invalid);
      awaitingBlock.insert(name);
      handed.push_back(std::move(directive));
      continue;
    }
    if (name == "auth-user-pass") {
      return refuse(
          "auth-user-pass is not allowed in an OpenVPN profile: it would ask for a password");
    }
    // Each makes the engine pass over directives it does not know, which
    // would let one past this check.
    if (name == "ignore-unknown-option" ||
        (name == "setenv" && n >= 1 && (args[0] == "opt" || args[0] == "FORWARD_COMPATIBLE"))) {
      return refuse(
          config_lines::shownName(name) + (n >= 1 ? " " + config_lines::shownName(args[0]) : "") +
          " is not allowed in an OpenVPN profile: it would hide directives from this check");
    }
    if (!allowedDirectives().count(name)) {
      const char* danger = dangerFor(name);
      return refuse(config_lines::shownName(name) + " is not allowed in an OpenVPN profile" +
                    (danger ? std::string(": ") + danger : std::string()));
    }
    if (flagDirectives().count(name)) {
      if (n != 0) return refuse(invalid);
      if (name == "client" || name == "tls-client") client = true;
      if (!isWindowsOnly(name)) handed.push_back(std::move(directive));
      continue;
    }
    bool ok = true;
    if (name == "dev") {
      ok = n == 1 && isDeviceName(args[0]);
      deviceSeen = deviceSeen || ok;
    } else if (name == "dev-type") {
      ok = n == 1 && (toLower(args[0]) == "tun" || toLower(args[0]) == "tap");
    } else if (name == "proto" || name == "proto-force") {
      ok = n == 1 && isTransport(args[0]);
    } else if (name == "remote") {
      ok = (n == 2 || n == 3) && config_lines::isValidHost(args[0]) &&
           config_lines::isPortText(args[1]) && (n == 2 || isTransport(args[2]));
      remote = remote || ok;
    } else if (name == "remote-cert-tls" || name == "ns-cert-type") {
      ok = n == 1 && toLower(args[0]) == "server";
    } else if (name == "key-direction") {
      ok = n == 1 && (args[0] == "0" || args[0] == "1");
    } else if (name == "comp-lzo") {
      ok = n <= 1;
    } else {
      ok = n >= 1;
    }
    if (!ok) return refuse(invalid);
    if (!isWindowsOnly(name)) handed.push_back(std::move(directive));
  }
  if (!awaitingBlock.empty()) {
    const std::string name = config_lines::shownName(*awaitingBlock.begin());
    return refuse(name + " [inline] must come before its <" + name +
                  "> block in an OpenVPN profile: the engine would read a file of that name");
  }
  if (!client || !deviceSeen || !remote) return refuse(invalid);
  auto profile = write(handed);
  if (!profile) return refuse(invalid);
  result.profile = std::move(*profile);
  return result;
}

}  // namespace openvpn

}  // namespace tolvan::vpn
