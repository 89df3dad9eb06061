/*
 * Cuts incoming bytes into lines, reads a line as one JSON request, and writes answers as one JSON
 * object per line. Bytes go through CliLineAssembler, which keeps an unfinished line between
 * calls, so each stream needs an assembler of its own. CliRequest::tryParse then gives a request
 * or nothing, and its accessors convert single parameters, with an empty result for missing and
 * unusable values alike. On the way back, the toJson() forms of the results serve as the data that
 * CliResponse wraps.
 */
#include "app/services/cli_control_protocol.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "common/text/utf8.h"

namespace tolvan::services {

namespace {

// Deeper requests are refused: copying or freeing a value recurses once per
// level, and one 1 MiB line could otherwise nest half a million levels.
constexpr std::size_t kMaxDepth = 64;

bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

// The code point that ends `text` and its length in bytes; 0 when malformed.
std::size_t lastSequence(std::string_view text, char32_t& c) {
  // Steps back over continuation bytes to the byte that starts the sequence, then checks that the
  // sequence fills all n bytes. E3 80 80 (U+3000) is found at n = 3; "a" followed by a stray 80
  // has length 1 at n = 2 and gives 0.
  for (std::size_t n = 1; n <= 4 && n <= text.size(); ++n) {
    const auto byte = static_cast<unsigned char>(text[text.size() - n]);
    if ((byte & 0xC0) == 0x80) continue;
    return text::utf8SequenceLength(text.substr(text.size() - n), &c) == n ? n : 0;
  }
  return 0;
}

std::string textForm(const CliJson& value) {
  if (value.is_string()) return value.get<std::string>();
  // Unsigned is tested first, since the library counts unsigned numbers as integers too, and a
  // value above 2^63 - 1 does not fit the signed branch.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return value.dump(-1, ' ', false, CliJson::error_handler_t::replace);
}

// Without an indent, dump() puts no raw line break in the text and escapes those inside strings,
// so the one added here ends the message. Malformed UTF-8 is replaced instead of making dump()
// throw.
std::string line(const CliJson& object) {
  std::string out = object.dump(-1, ' ', false, CliJson::error_handler_t::replace);
  out.push_back('\n');
  return out;
}

CliJson withId(const std::string& id) {
  CliJson object = CliJson::object();
  if (!id.empty()) object["id"] = id;
  return object;
}

// A decimal or "0x" hexadecimal literal with an optional sign; none when
// it is no such literal or leaves 64 bits.
std::optional<std::int64_t> integerLiteral(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  // The magnitude may reach 2^63 only for a negative value.
  const std::uint64_t limit =
      negative ? std::uint64_t(1) << 63 : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  for (const char ch : text) {
    unsigned digit;
    if (ch >= '0' && ch <= '9')
      digit = unsigned(ch - '0');
    else if (base == 16 && ch >= 'a' && ch <= 'f')
      digit = unsigned(ch - 'a' + 10);
    else if (base == 16 && ch >= 'A' && ch <= 'F')
      digit = unsigned(ch - 'A' + 10);
    else
      return std::nullopt;
    // Tests for overflow before multiplying. For a positive decimal with magnitude
    // 922337203685477580, a next digit of 7 passes and 8 does not, as (limit - 8) / 10 is one less
    // than the magnitude.
    if (magnitude > (limit - digit) / base) return std::nullopt;
    magnitude = magnitude * base + digit;
  }
  if (!negative) return std::int64_t(magnitude);
  // +2^63 does not fit in int64_t, so the minimum is returned directly instead of by negation.
  return magnitude == (std::uint64_t(1) << 63) ? std::numeric_limits<std::int64_t>::min()
                                               : -std::int64_t(magnitude);
}

}  // namespace

// Copies valid runs whole and puts U+FFFD for each byte that starts no valid sequence: 61 FF 62
// becomes 61 EF BF BD 62.
std::string cliDecodeUtf8(std::string bytes) {
  if (text::isValidUtf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size() + 16);
  const std::string_view in(bytes);
  std::size_t start = 0;  // the valid run not yet copied
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t n = text::utf8SequenceLength(in.substr(i));
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(in.data() + start, i - start);
    out.append("\xEF\xBF\xBD");
    start = ++i;
  }
  out.append(in.data() + start, in.size() - start);
  return out;
}

// The result points into the argument's text, which must outlive it. A malformed sequence at
// either end stops the trimming there.
std::string_view cliTrim(std::string_view text) {
  char32_t c = 0;
  while (!text.empty()) {
    const std::size_t n = text::utf8SequenceLength(text, &c);
    if (n == 0 || !isUnicodeSpace(c)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const std::size_t n = lastSequence(text, c);
    if (n == 0 || !isUnicodeSpace(c)) break;
    text.remove_suffix(n);
  }
  return text;
}

// Completed lines are returned and an unfinished tail stays in buffer_ for the next call. The
// limit counts the bytes before the line feed, a carriage return included; a longer line is
// dropped and counted once, however many chunks it spans.
CliFrames CliLineAssembler::add(std::string_view chunk) {
  CliFrames frames;
  const char* const data = chunk.data();
  const std::size_t size = chunk.size();
  std::size_t start = 0;
  while (start < size) {
    const void* found = std::memchr(data + start, '\n', size - start);
    if (found == nullptr) break;
    const std::size_t lf = std::size_t(static_cast<const char*>(found) - data);
    if (discarding_) {
      discarding_ = false;  // the tail of a line already counted
    } else if (buffer_.size() + (lf - start) <= kMaxLineBytes) {
      std::string_view piece(data + start, lf - start);
      if (buffer_.empty()) {
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        frames.lines.push_back(cliDecodeUtf8(std::string(piece)));
      } else {
        buffer_.append(piece);
        // Checked on the joined line, because the carriage return may have ended an earlier chunk
        // and the line feed started this one.
        if (buffer_.back() == '\r') buffer_.pop_back();
        frames.lines.push_back(cliDecodeUtf8(std::move(buffer_)));
        buffer_ = std::string();
      }
    } else {
      std::string().swap(buffer_);
      ++frames.dropped;
    }
    start = lf + 1;
  }
  if (start < size && !discarding_) {
    if (buffer_.size() + (size - start) <= kMaxLineBytes) {
      buffer_.append(data + start, size - start);
    } else {
      std::string().swap(buffer_);
      discarding_ = true;
      ++frames.dropped;
    }
  }
  return frames;
}

std::optional<CliRequest> CliRequest::tryParse(std::string_view text) {
  const std::string_view trimmed = cliTrim(text);
  if (trimmed.empty()) return std::nullopt;
  bool tooDeep = false;
  const CliJson::parser_callback_t depthCheck = [&tooDeep](int depth, CliJson::parse_event_t event,
                                                           CliJson&) {
    // Depth is 0 for the outermost value, so 64 nested levels pass and the 65th is refused.
    if ((event == CliJson::parse_event_t::object_start ||
         event == CliJson::parse_event_t::array_start) &&
        std::size_t(depth) >= kMaxDepth) {
      // Returning false drops just this value and could leave a valid object with a part missing,
      // so the flag is what rejects the whole request.
      tooDeep = true;
      return false;
    }
    return !tooDeep;
  };
  CliJson value = CliJson::parse(trimmed.begin(), trimmed.end(), depthCheck, false);
  if (tooDeep || value.is_discarded() || !value.is_object()) return std::nullopt;
  CliRequest request;
  if (const auto it = value.find("id"); it != value.end() && !it->is_null())
    request.id = textForm(*it);
  if (const auto it = value.find("method"); it != value.end() && !it->is_null())
    request.method = textForm(*it);
  if (const auto it = value.find("params"); it != value.end() && it->is_object())
    request.params = std::move(*it);
  return request;
}

std::optional<std::string> CliRequest::optionalString(const std::string& key) const {
  const auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::nullopt;
  const std::string text = textForm(*it);
  const std::string_view trimmed = cliTrim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::int64_t> CliRequest::optionalInt(const std::string& key) const {
  const auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return std::int64_t(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    // Only a truncation that lands inside 64 bits is defined.
    const double truncated = std::trunc(it->get<double>());
    // -2^63 is exact as a double and allowed, while 2^63 is one past the largest int64_t and
    // refused. The negated form makes NaN fail too. 3.9 gives 3 and -3.9 gives -3.
    if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0))
      return std::nullopt;
    return std::int64_t(truncated);
  }
  // Strings reach the literal reader, so "0x1F" gives 31; a boolean becomes the text "true" or
  // "false" and gives none.
  const std::string text = textForm(*it);
  return integerLiteral(cliTrim(text));
}

std::optional<bool> CliRequest::optionalBool(const std::string& key) const {
  const auto it = params.find(key);
  if (it == params.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// [" a ", null, 5, ""] gives "a" and "5"; a missing key and a value that is no array both give an
// empty list.
std::vector<std::string> CliRequest::stringList(const std::string& key) const {
  std::vector<std::string> out;
  const auto it = params.find(key);
  if (it == params.end() || !it->is_array()) return out;
  for (const CliJson& element : *it) {
    if (element.is_null()) continue;
    const std::string text = textForm(element);
    const std::string_view trimmed = cliTrim(text);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::string CliRequest::toString() const {
  return "CliRequest(id: " + id + ", method: " + method + ", " + std::to_string(params.size()) +
         " param(s))";
}

// text_ is built from the members, as the parameters have been moved from by then. This needs
// code_ and message_ declared before text_.
CliError::CliError(std::string code, std::string message)
    : code_(std::move(code)),
      message_(std::move(message)),
      text_("CliError(" + code_ + ": " + message_ + ")") {}

namespace CliResponse {

std::string ok(const std::string& id, const CliJson& data) {
  CliJson object = withId(id);
  object["ok"] = true;
  object["data"] = data;
  return line(object);
}

std::string failure(const std::string& id, const std::string& code, const std::string& message) {
  CliJson object = withId(id);
  object["ok"] = false;
  object["error"] = CliJson{{"code", code}, {"message", message}};
  return line(object);
}

std::string event(const std::string& id, const CliJson& data) {
  CliJson object = withId(id);
  object["ok"] = true;
  object["data"] = data;
  object["event"] = "status";
  return line(object);
}

}  // namespace CliResponse

namespace {
// An empty text leaves the key out, while orNull() keeps the key and gives it null.
void putIfSet(CliJson& object, const char* key, const std::string& value) {
  if (!value.empty()) object[key] = value;
}
CliJson orNull(const std::optional<std::string>& value) {
  return value ? CliJson(*value) : CliJson(nullptr);
}
}  // namespace

// state and signed_in are always present. The backend compares this text to detect a change, so a
// field added here also triggers new status events.
CliJson CliStatus::toJson() const {
  CliJson object = CliJson::object();
  object["state"] = state;
  putIfSet(object, "service", service);
  putIfSet(object, "service_name", serviceName);
  putIfSet(object, "protocol", protocol);
  putIfSet(object, "endpoint", endpoint);
  putIfSet(object, "location", location);
  putIfSet(object, "last_error", lastError);
  object["signed_in"] = signedIn;
  putIfSet(object, "email", email);
  return object;
}

CliJson CliDevice::toJson() const {
  CliJson object = CliJson::object();
  object["id"] = id;
  object["current"] = current;
  object["login_method"] = orNull(loginMethod);
  object["platform"] = orNull(platform);
  object["app_version"] = orNull(appVersion);
  object["install"] = orNull(install);
  object["device_name"] = orNull(deviceName);
  object["ip"] = orNull(ip);
  object["created_at"] = createdAt;
  object["last_seen_at"] = lastSeenAt;
  return object;
}

CliJson CliService::toJson() const {
  CliJson object = CliJson::object();
  object["id"] = id;
  putIfSet(object, "name", name);
  putIfSet(object, "location", location);
  putIfSet(object, "host", host);
  putIfSet(object, "expires", expires);
  if (!protocols.empty()) object["protocols"] = protocols;
  // Written only when true, so readers must take a missing key as false.
  if (current) object["current"] = true;
  return object;
}

CliJson CliProtocolEntry::toJson() const {
  CliJson object = CliJson::object();
  object["name"] = name;
  object["title"] = title;
  object["available"] = available;
  putIfSet(object, "reason", reason);
  putIfSet(object, "engine", engine);
  return object;
}

CliJson CliAccount::toJson() const {
  CliJson object = CliJson::object();
  object["signed_in"] = signedIn;
  putIfSet(object, "email", email);
  putIfSet(object, "store", store);
  return object;
}

}  // namespace tolvan::services
