// Feeds arbitrary text to the OpenVPN profile check. A refusal is valid
// UTF-8 and agrees with the yes-or-no check. An accepted text and the profile
// written back from it are read here as Debian's openvpn 2.6 reads a profile
// file, rule for rule and apart from the check's own reader:
//  - its line reader (fgets into 256 bytes) hands over pieces that run
//    through the next line feed but hold at most 255 bytes, and each piece
//    is a C string, so it ends at its first NUL;
//  - a piece of 255 bytes outside a block is a fatal error;
//  - the first piece may start with a UTF-8 byte-order mark, passed over;
//  - a piece is cut into words by the engine's parser: blanks are isspace
//    in the C locale (the NUL that ends the piece too), "#" or ";" where a
//    word would start ends the line, a word is unquoted, "double quoted"
//    (backslash escapes) or 'single quoted' (none), a closing quote ends a
//    word even with no blank after it, and a backslash may only escape a
//    backslash, a double quote or a blank; a bad escape or an open quote is
//    fatal; after 16 words the rest of the piece is dropped;
//  - "--" is dropped from a first word of three bytes or more;
//  - a line of exactly one word that starts with "<" and ends with ">"
//    opens a block; the block ends at the first piece that, after blanks,
//    starts with "</tag>" (whatever follows it), and its body is the pieces
//    before that one; a block never closed is fatal;
//  - a key or certificate directive takes its last setting, and a line
//    names a file (even "ca [inline]") unless a block of its name follows.
// Neither text may hold a directive that runs a command, loads code, names a
// file, asks for a password or makes the engine pass over unknown
// directives; the engine reads exactly the directives the check read, and
// the written profile holds exactly those the engine is handed. The written
// profile is accepted again and written back unchanged.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/vpn_protocol/vpn_protocol_factory.h"
#include "common/text/utf8.h"
#include "common/vpn_protocol/openvpn_profile.h"

using tolvan::vpn::VPNProtocolFactory;
namespace openvpn = tolvan::vpn::openvpn;

namespace {

// isspace in the C locale, and the end of the C string.
bool engineSpace(char c) {
  return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct EngineDirective {
  std::vector<std::string> words;
  std::optional<std::string> body;
  bool operator==(const EngineDirective&) const = default;
};

struct EngineReading {
  std::vector<EngineDirective> directives;
  bool fatal = false;  // the engine would refuse to start
  bool cut = false;    // a line had words the engine drops
};

constexpr size_t kEngineParams = 16;

// The engine's parser over one C string; false when it reports an error.
bool engineWords(const std::string& line, std::vector<std::string>& out, bool& cut) {
  enum { initial, unquoted, quoted, singleQuoted, done } state = initial;
  bool backslash = false;
  std::string parm;
  const char* c = line.c_str();
  do {
    const char in = *c;
    char emitted = 0;
    if (!backslash && in == '\\' && state != singleQuoted) {
      backslash = true;
    } else {
      if (state == initial) {
        if (!engineSpace(in)) {
          if (in == ';' || in == '#') break;
          if (!backslash && in == '"') {
            state = quoted;
          } else if (!backslash && in == '\'') {
            state = singleQuoted;
          } else {
            emitted = in;
            state = unquoted;
          }
        }
      } else if (state == unquoted) {
        if (!backslash && engineSpace(in)) {
          state = done;
        } else {
          emitted = in;
        }
      } else if (state == quoted) {
        if (!backslash && in == '"') {
          state = done;
        } else {
          emitted = in;
        }
      } else if (state == singleQuoted) {
        if (in == '\'') {
          state = done;
        } else {
          emitted = in;
        }
      }
      if (state == done) {
        out.push_back(parm);
        parm.clear();
        state = initial;
      }
      if (backslash && emitted != 0 &&
          !(emitted == '\\' || emitted == '"' || engineSpace(emitted))) {
        return false;
      }
      backslash = false;
    }
    if (emitted != 0) parm += emitted;
    if (out.size() >= kEngineParams) {
      cut = true;
      break;
    }
  } while (*c++ != '\0');
  return state == initial;
}

EngineReading engineRead(std::string_view text) {
  EngineReading reading;
  size_t at = 0;
  int number = 0;
  // The next piece fgets hands over, as the C string the engine sees.
  auto nextPiece = [&](std::string& piece) {
    if (at >= text.size()) return false;
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    if (end - at > 255) end = at + 255;
    piece.assign(text.substr(at, end - at));
    at = end;
    ++number;
    return true;
  };
  auto cString = [](const std::string& piece) { return std::string(piece.c_str()); };
  std::string piece;
  while (nextPiece(piece)) {
    std::string line = cString(piece);
    if (line.size() == 255) {
      reading.fatal = true;
      return reading;
    }
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    EngineDirective directive;
    if (!engineWords(line, directive.words, reading.cut)) {
      reading.fatal = true;
      return reading;
    }
    if (directive.words.empty()) continue;
    std::string& first = directive.words.front();
    if (first.size() >= 3 && first.rfind("--", 0) == 0) first.erase(0, 2);
    if (directive.words.size() == 1 && !first.empty() && first.front() == '<' &&
        first.back() == '>') {
      first = first.substr(1, first.size() - 2);
      const std::string close = "</" + first + ">";
      directive.body.emplace();
      bool closed = false;
      while (nextPiece(piece)) {
        const std::string inside = cString(piece);
        size_t start = 0;
        while (start < inside.size() && engineSpace(inside[start])) ++start;
        if (inside.compare(start, close.size(), close) == 0) {
          closed = true;
          break;
        }
        *directive.body += inside;
      }
      if (!closed) {
        reading.fatal = true;
        return reading;
      }
    }
    reading.directives.push_back(std::move(directive));
  }
  return reading;
}

bool forbidden(const EngineDirective& directive) {
  static const std::set<std::string> names{"up",
                                           "down",
                                           "route-up",
                                           "route-pre-down",
                                           "ipchange",
                                           "tls-verify",
                                           "learn-address",
                                           "client-connect",
                                           "client-disconnect",
                                           "auth-user-pass-verify",
                                           "script-security",
                                           "iproute",
                                           "plugin",
                                           "engine",
                                           "providers",
                                           "pkcs11-providers",
                                           "management",
                                           "management-client-user",
                                           "management-client-group",
                                           "log",
                                           "log-append",
                                           "writepid",
                                           "status",
                                           "tls-export-cert",
                                           "config",
                                           "cd",
                                           "chroot",
                                           "tmp-dir",
                                           "replay-persist",
                                           "daemon",
                                           "auth-user-pass",
                                           "askpass",
                                           "http-proxy-user-pass",
                                           "secret",
                                           "dh",
                                           "pkcs12",
                                           "crl-verify",
                                           "extra-certs",
                                           "capath",
                                           "ignore-unknown-option"};
  const std::string& name = directive.words.front();
  if (names.count(name)) return true;
  if (name == "setenv" && directive.words.size() > 1 &&
      (directive.words[1] == "opt" || directive.words[1] == "FORWARD_COMPATIBLE")) {
    return true;
  }
  return false;
}

// Keys and certificates only inline: the engine takes the last setting of
// each, and a line ("ca [inline]" too) names a file unless a block follows.
bool namesAFile(const std::vector<EngineDirective>& directives) {
  static const std::set<std::string> files{"ca",        "cert",         "key",        "tls-auth",
                                           "tls-crypt", "tls-crypt-v2", "secret",     "dh",
                                           "pkcs12",    "crl-verify",   "extra-certs"};
  std::set<std::string> named;
  for (const auto& directive : directives) {
    const std::string& name = directive.words.front();
    if (!files.count(name)) continue;
    if (directive.body) {
      named.erase(name);
    } else {
      named.insert(name);
    }
  }
  return !named.empty();
}

bool windowsOnly(const std::string& name) {
  return name == "block-outside-dns" || name == "register-dns" || name == "windows-driver";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto refusal = VPNProtocolFactory::openVpnProfileRefusal(text);
  const bool valid = VPNProtocolFactory::isValidSafeOpenVpnProfile_(text);
  if (valid == refusal.has_value()) std::abort();
  if (refusal && (refusal->empty() || !tolvan::text::isValidUtf8(*refusal))) std::abort();
  if (!valid) return 0;

  const EngineReading engine = engineRead(text);
  if (engine.fatal || engine.cut) std::abort();
  for (const auto& directive : engine.directives) {
    if (forbidden(directive)) std::abort();
  }
  if (namesAFile(engine.directives)) std::abort();
  // The check read what the engine reads.
  const auto checkerReading = openvpn::read(text);
  if (checkerReading.error) std::abort();
  std::vector<EngineDirective> seen;
  for (const auto& directive : checkerReading.directives) {
    seen.push_back({directive.words, directive.body});
  }
  if (seen != engine.directives) std::abort();

  const auto checked = openvpn::check(text);
  if (checked.refusal || checked.profile.empty()) std::abort();
  const EngineReading handed = engineRead(checked.profile);
  if (handed.fatal || handed.cut) std::abort();
  std::vector<EngineDirective> expected;
  for (const auto& directive : engine.directives) {
    if (!windowsOnly(directive.words.front())) expected.push_back(directive);
  }
  if (handed.directives != expected || namesAFile(handed.directives)) std::abort();
  const auto again = openvpn::check(checked.profile);
  if (again.refusal || again.profile != checked.profile) std::abort();
  return 0;
}
