#include "core/protocol/strict_json.h"

#include <set>

#include "common/json/json_text.h"

namespace orvix::protocol {
namespace {

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Walker {
 public:
  explicit Walker(std::string_view data) : s_(data) {}

  Result<Json> document() {
    Json root;
    if (Error err = value(0, root)) return err;
    skipSpace();
    if (pos_ != s_.size()) return ErrProtocol;  // a second value or stray data
    return root;
  }

 private:
  Error syntax(std::string_view context) {
    if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
    std::string shown(1, s_[pos_]);
    return Error::New("invalid character '" + shown + "' " + std::string(context) + " at offset " +
                      std::to_string(pos_));
  }

  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Error value(int depth, Json& out) {
    skipSpace();
    if (depth > kMaxJSONDepth) return ErrProtocol;
    if (pos_ >= s_.size()) return syntax("looking for beginning of value");
    switch (s_[pos_]) {
      case '{':
        return object(depth, out);
      case '[':
        return array(depth, out);
      case '"': {
        std::string text;
        if (Error err = string(text)) return err;
        out = std::move(text);
        return {};
      }
      case 't':
        if (!literal("true")) return syntax("in literal true");
        out = true;
        return {};
      case 'f':
        if (!literal("false")) return syntax("in literal false");
        out = false;
        return {};
      case 'n':
        if (!literal("null")) return syntax("in literal null");
        out = nullptr;
        return {};
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return number(out);
        return syntax("looking for beginning of value");
    }
  }

  Error number(Json& out) {
    const size_t start = pos_;
    const bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (!digit()) return syntax("in numeric literal");
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    bool integer = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return syntax("after decimal point in numeric literal");
      while (digit()) ++pos_;
      integer = false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return syntax("in exponent of numeric literal");
      while (digit()) ++pos_;
      integer = false;
    }
    const std::string_view text = s_.substr(start, pos_ - start);
    if (negative || !integer || text.size() > 10) return ErrProtocol;
    uint64_t v = 0;
    for (char c : text) v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFu) return ErrProtocol;
    out = v;
    return {};
  }

  Error hex4(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (pos_ >= s_.size()) return syntax("in \\u hexadecimal character escape");
      const char c = s_[pos_];
      int v = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (v < 0) return syntax("in \\u hexadecimal character escape");
      out = out << 4 | static_cast<uint32_t>(v);
    }
    return {};
  }

  Error string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= s_.size()) return syntax("in string literal");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (static_cast<uint8_t>(c) < 0x20) return syntax("in string literal");
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return syntax("in string escape code");
      const char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp;
          if (Error err = hex4(cp)) return err;
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            const size_t save = pos_;
            pos_ += 2;
            uint32_t low;
            if (Error err = hex4(low)) return err;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;  // the second escape stands on its own
            }
          }
          // A surrogate without its partner reads as U+FFFD.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          appendUTF8(out, cp);
          break;
        }
        default:
          --pos_;
          return syntax("in string escape code");
      }
    }
  }

  Error object(int depth, Json& out) {
    ++pos_;
    out = Json::object();
    std::set<std::string> keys;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') {
        return syntax("looking for beginning of object key string");
      }
      std::string key;
      if (Error err = string(key)) return err;
      if (!keys.insert(key).second) return ErrProtocol;  // before the key moves on
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return syntax("after object key");
      ++pos_;
      Json member;
      if (Error err = value(depth + 1, member)) return err;
      // Appended in document order; keys are already known to be unique, so
      // no lookup is needed (an ordered object's own insert searches linearly).
      out.get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(member));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return ErrProtocol;
    }
  }

  Error array(int depth, Json& out) {
    ++pos_;
    out = Json::array();
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      Json element;
      if (Error err = value(depth + 1, element)) return err;
      out.push_back(std::move(element));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return ErrProtocol;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

template <typename T>
Error decodeInteger(const Json& j, T& out, const char* type) {
  if (j.is_null()) return {};
  if (j.is_number_unsigned()) {
    const uint64_t v = j.get<uint64_t>();
    if (v <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(v);
      return {};
    }
  } else if (j.is_number_integer()) {
    const int64_t v = j.get<int64_t>();
    if (std::numeric_limits<T>::is_signed &&
        v >= static_cast<int64_t>(std::numeric_limits<T>::min())) {
      out = static_cast<T>(v);
      return {};
    }
  }
  if (j.is_number()) return Error::New("json: number " + j.dump() + " does not fit " + type);
  return jsonTypeError(j, type);
}

}  // namespace

Result<Json> StrictParse(std::string_view data) {
  if (!json::IsValidUtf8(data)) return ErrProtocol;
  return Walker(data).document();
}

Error jsonTypeError(const Json& j, std::string_view into) {
  return Error::New("json: cannot decode " + std::string(j.type_name()) + " into " +
                    std::string(into));
}

Error decodeValue(const Json& j, std::string& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return jsonTypeError(j, "text");
  out = j.get<std::string>();
  return {};
}

Error decodeValue(const Json& j, bool& out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return jsonTypeError(j, "bool");
  out = j.get<bool>();
  return {};
}

Error decodeValue(const Json& j, uint16_t& out) {
  return decodeInteger(j, out, "uint16");
}
Error decodeValue(const Json& j, uint32_t& out) {
  return decodeInteger(j, out, "uint32");
}
Error decodeValue(const Json& j, int64_t& out) {
  return decodeInteger(j, out, "int64");
}
Error decodeValue(const Json& j, uint64_t& out) {
  return decodeInteger(j, out, "uint64");
}

Error decodeObject(const Json& j, std::string_view record,
                   std::initializer_list<JsonField> fields) {
  if (j.is_null()) return {};
  if (!j.is_object()) return jsonTypeError(j, record);
  for (const auto& [key, value] : j.items()) {
    const JsonField* match = nullptr;
    for (const auto& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const auto& f : fields) {
        if (equalFoldASCII(f.name, key)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) continue;
    if (Error err = match->decode(value, match->target)) return err;
  }
  return {};
}

}  // namespace orvix::protocol
