#pragma once

// The one reader and writer for SSH wire fields (RFC 4251 section 5). Every
// field a parser takes goes through `Reader`, which checks the remaining length
// before it touches a byte and throws a parse error on short input, so no
// parser indexes raw memory.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::ssh {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView view(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  uint8_t byte();
  bool boolean() { return byte() != 0; }
  uint32_t u32();
  uint64_t u64();
  // A string's bytes, viewing into the reader's input.
  ByteView string();
  std::string_view text() { return asText(string()); }
  // An mpint as its two's-complement bytes; negative values are refused.
  ByteView mpint();
  // A comma-separated name-list.
  std::vector<std::string> nameList();
  ByteView raw(size_t n);
  ByteView rest();

  size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  // Fails unless every byte was consumed.
  void expectEnd() const;

 private:
  ByteView data_;
  size_t pos_ = 0;
};

class Writer {
 public:
  Writer() = default;
  explicit Writer(uint8_t messageNumber) { byte(messageNumber); }

  Writer& byte(uint8_t v);
  Writer& boolean(bool v) { return byte(v ? 1 : 0); }
  Writer& u32(uint32_t v);
  Writer& u64(uint64_t v);
  Writer& string(ByteView v);
  Writer& string(std::string_view v) { return string(view(v)); }
  Writer& string(const char* v) { return string(std::string_view(v)); }
  Writer& string(const Bytes& v) { return string(ByteView(v)); }
  // An mpint from unsigned big-endian magnitude bytes.
  Writer& mpint(ByteView magnitude);
  Writer& nameList(const std::vector<std::string>& names);
  Writer& raw(ByteView v);

  const Bytes& bytes() const& { return out_; }
  Bytes&& bytes() && { return std::move(out_); }
  size_t size() const { return out_.size(); }

 private:
  Bytes out_;
};

std::string joinNames(const std::vector<std::string>& names);
std::vector<std::string> splitNames(std::string_view list);

}  // namespace tolvan::ssh
