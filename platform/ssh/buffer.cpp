#include "platform/ssh/buffer.h"

#include "platform/ssh/error.h"

namespace tolvan::ssh {

namespace {
[[noreturn]] void shortInput() {
  throw Error(ErrorKind::kParse, "ssh: truncated field");
}
}  // namespace

ByteView Reader::raw(size_t n) {
  if (n > remaining()) shortInput();
  ByteView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

ByteView Reader::rest() {
  return raw(remaining());
}

uint8_t Reader::byte() {
  return raw(1)[0];
}

uint32_t Reader::u32() {
  ByteView b = raw(4);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

uint64_t Reader::u64() {
  uint64_t hi = u32();
  return hi << 32 | u32();
}

ByteView Reader::string() {
  uint32_t n = u32();
  return raw(n);
}

ByteView Reader::mpint() {
  ByteView b = string();
  if (!b.empty() && (b[0] & 0x80)) throw Error(ErrorKind::kParse, "ssh: negative mpint");
  return b;
}

std::vector<std::string> Reader::nameList() {
  return splitNames(text());
}

void Reader::expectEnd() const {
  if (!empty()) throw Error(ErrorKind::kParse, "ssh: trailing bytes in message");
}

Writer& Writer::byte(uint8_t v) {
  out_.push_back(v);
  return *this;
}

Writer& Writer::u32(uint32_t v) {
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  out_.insert(out_.end(), b, b + 4);
  return *this;
}

Writer& Writer::u64(uint64_t v) {
  u32(uint32_t(v >> 32));
  return u32(uint32_t(v));
}

Writer& Writer::string(ByteView v) {
  u32(uint32_t(v.size()));
  return raw(v);
}

Writer& Writer::mpint(ByteView m) {
  size_t i = 0;
  while (i < m.size() && m[i] == 0) ++i;
  ByteView trimmed = m.subspan(i);
  bool pad = !trimmed.empty() && (trimmed[0] & 0x80);
  u32(uint32_t(trimmed.size() + (pad ? 1 : 0)));
  if (pad) byte(0);
  return raw(trimmed);
}

Writer& Writer::nameList(const std::vector<std::string>& names) {
  return string(joinNames(names));
}

Writer& Writer::raw(ByteView v) {
  out_.insert(out_.end(), v.begin(), v.end());
  return *this;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

std::vector<std::string> splitNames(std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    out.emplace_back(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace tolvan::ssh
