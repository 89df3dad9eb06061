// The engine's reading of a profile, and the profile written back from
// directives. Every rule here is the engine's, checked against Debian's
// openvpn 2.6 (see the engine test beside the bridge's tests).

#include <string>

#include "common/vpn_protocol/config_lines.h"
#include "common/vpn_protocol/openvpn_profile.h"

namespace tolvan::vpn::openvpn {

namespace {

using config_lines::isAsciiSpace;

// The engine's blanks are the C library's isspace in the C locale; the end
// of the line ends a word too.
bool endsWord(char c) {
  return c == '\0' || isAsciiSpace(c);
}

std::string where(int line) {
  return "line " + std::to_string(line);
}

// The words of one line piece, as the engine's line parser gives them.
std::optional<std::string> parseWords(std::string_view piece, int line,
                                      std::vector<std::string>& out) {
  enum class State { initial, unquoted, quoted, singleQuoted };
  State state = State::initial;
  bool backslash = false;
  std::string word;
  // The parser also looks at the terminating NUL, which ends an unquoted word.
  for (size_t i = 0; i <= piece.size(); ++i) {
    const char in = i < piece.size() ? piece[i] : '\0';
    if (!backslash && in == '\\' && state != State::singleQuoted) {
      backslash = true;
      continue;
    }
    char emitted = 0;
    bool done = false;
    switch (state) {
      case State::initial:
        if (!endsWord(in)) {
          if (in == ';' || in == '#') return std::nullopt;  // the rest is a comment
          if (!backslash && in == '"') {
            state = State::quoted;
          } else if (!backslash && in == '\'') {
            state = State::singleQuoted;
          } else {
            emitted = in;
            state = State::unquoted;
          }
        }
        break;
      case State::unquoted:
        if (!backslash && endsWord(in)) {
          done = true;
        } else {
          emitted = in;
        }
        break;
      case State::quoted:
        if (!backslash && in == '"') {
          done = true;
        } else {
          emitted = in;
        }
        break;
      case State::singleQuoted:
        if (in == '\'') {
          done = true;
        } else {
          emitted = in;
        }
        break;
    }
    if (done) {
      out.push_back(std::move(word));
      word.clear();
      state = State::initial;
    }
    if (backslash && emitted != 0 && !(emitted == '\\' || emitted == '"' || endsWord(emitted))) {
      return "a backslash escapes something other than a blank, a quote or a backslash at " +
             where(line);
    }
    backslash = false;
    if (emitted != 0) word += emitted;
    if (out.size() > kMaxWords) return "too many words at " + where(line);
  }
  if (state == State::quoted || state == State::singleQuoted) {
    return "a quotation is not closed at " + where(line);
  }
  if (state != State::initial) return "an escape ends " + where(line);
  return std::nullopt;
}

// Quoted when the engine would otherwise read the word differently.
std::string written(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\"'\\#;") == std::string::npos) return word;
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Reading read(std::string_view text) {
  Reading reading;
  // The engine's line reader stops at a NUL byte, where this reading would not.
  if (text.find('\0') != std::string_view::npos) {
    reading.error = "the profile holds a NUL byte";
    return reading;
  }
  size_t at = 0;
  int line = 0;
  std::optional<Directive> block;
  std::string closeTag;
  while (at < text.size()) {
    // One piece as the engine's line reader takes it: through the next line
    // feed, but never more than 255 bytes.
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    if (end - at > kLinePiece) end = at + kLinePiece;
    std::string_view piece = text.substr(at, end - at);
    at = end;
    ++line;
    if (block) {
      size_t first = 0;
      while (first < piece.size() && isAsciiSpace(piece[first])) ++first;
      if (piece.substr(first).substr(0, closeTag.size()) == closeTag) {
        reading.directives.push_back(std::move(*block));
        block.reset();
      } else {
        *block->body += piece;
      }
      continue;
    }
    if (piece.size() == kLinePiece) {
      reading.error = where(line) + " is longer than the engine reads";
      return reading;
    }
    // The engine reads past a byte-order mark on the first line.
    if (line == 1 && piece.substr(0, 3) == "\xEF\xBB\xBF") piece.remove_prefix(3);
    Directive directive;
    directive.line = line;
    directive.source = std::string(piece);
    if (auto error = parseWords(piece, line, directive.words)) {
      reading.error = std::move(error);
      return reading;
    }
    if (directive.words.empty()) continue;
    std::string& name = directive.words.front();
    if (name.rfind("--", 0) == 0) name.erase(0, 2);
    if (directive.words.size() == 1 && name.size() >= 2 && name.front() == '<' &&
        name.back() == '>') {
      name = name.substr(1, name.size() - 2);
      closeTag = "</" + name + ">";
      directive.body.emplace();
      directive.source.clear();
      block = std::move(directive);
      continue;
    }
    reading.directives.push_back(std::move(directive));
  }
  if (block) {
    reading.error =
        "the block <" + config_lines::shownName(block->words.front()) + "> is not closed";
  }
  return reading;
}

std::optional<std::string> write(const std::vector<Directive>& directives) {
  std::string out;
  for (const Directive& directive : directives) {
    for (const std::string& word : directive.words) {
      for (char c : word) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
      }
    }
    if (directive.words.empty()) return std::nullopt;
    if (directive.body) {
      // The body starts on a line of its own and is written as it was read,
      // so the engine cuts it into the same pieces and ends it where it ended.
      out += "<" + directive.words.front() + ">\n" + *directive.body + "</" +
             directive.words.front() + ">\n";
      continue;
    }
    std::string line;
    for (const std::string& word : directive.words) {
      if (!line.empty()) line += ' ';
      line += written(word);
    }
    line += '\n';
    if (line.size() >= kLinePiece) return std::nullopt;
    out += line;
  }
  return out;
}

}  // namespace tolvan::vpn::openvpn
