// OpenVPN profiles as the engine itself reads them, the check every profile
// passes, and the profile the engine is then handed.
//
// The engine runs as root, so the app and the service must both see exactly
// the directives the engine will see: the reader follows the engine's own
// rules (lines of at most 255 bytes, ASCII blanks, its quotes, escapes and
// comments, case-sensitive names, blocks opened by a line of one "<tag>"
// word and closed by the first line that starts with "</tag>"), and the
// engine is handed a profile written back from the accepted directives, not
// the text received. Qt-free, so that the service and the fuzz build link it.

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::vpn::openvpn {

// The engine reads a line into 256 bytes: at most 255 of the text.
inline constexpr size_t kLinePiece = 255;
// More words than any directive we allow takes; the engine drops the rest
// of a line after its sixteenth word.
inline constexpr size_t kMaxWords = 14;

struct Directive {
  // The name ("--" removed) and its arguments, quotes and escapes undone.
  // A block has its tag as its only word.
  std::vector<std::string> words;
  // The text between "<tag>" and "</tag>", exactly as the engine keeps it.
  std::optional<std::string> body;
  int line = 0;  // where it starts, counted in the engine's line pieces
  // The piece of text it came from (not for blocks), for the byte checks.
  std::string source;
};

struct Reading {
  std::vector<Directive> directives;
  // Set when the engine would refuse the text, or read it in a way the
  // directives cannot show (a quote left open, a bad escape, too many words).
  std::optional<std::string> error;
};

Reading read(std::string_view text);

// The profile that reads back as `directives`; none when a directive cannot
// be written so (a word with control characters, a line too long).
std::optional<std::string> write(const std::vector<Directive>& directives);

struct CheckedProfile {
  std::optional<std::string> refusal;  // why it is refused; none when accepted
  std::string profile;                 // what the engine is handed, when accepted
};

// The one check the app and the service apply before the engine sees a profile.
CheckedProfile check(std::string_view text);

}  // namespace tolvan::vpn::openvpn
