#pragma once

// The standard method codec: the one binary form in which the app and the
// window program exchange values, method calls and replies.
//
// A value is a one-byte kind tag followed by its payload; integers and doubles
// are little-endian, sizes and counts are canonical unsigned LEB128 (at most
// 2^32 - 1). Decoding never trusts the input: every length is checked against
// the bytes that remain before anything is allocated, strings must be valid
// UTF-8, nesting is bounded and nothing may follow the top-level value.
//
//   0 null   1 true   2 false   3 int32   4 int64   5 double
//   6 string (size, UTF-8)      7 bytes (size, bytes)
//   8 int32 list  9 int64 list  10 double list  (count, elements)
//   11 list (count, values)     12 map (count, key and value pairs)
//
// A method call is its name (a string value) followed by its arguments (one
// value). A reply is one of: 0 then the result value (success); 1 then the
// code (string), the message (string or null) and the details (any value)
// (error); or no bytes at all (the method is not implemented).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "platform/channels/encodable_value.h"

namespace tolvan::channels {

using ByteSpan = std::span<const uint8_t>;

// Deeper input is refused; far beyond anything a caller builds.
inline constexpr int kMaxNestingDepth = 256;

// Bounds for input from a peer that is not trusted (the service's callers):
// each list or map holds at most `maxEntries`, the whole input at most
// `maxValues` values, so that memory follows what the calls really carry.
struct DecodeLimits {
  uint32_t maxEntries = UINT32_MAX;
  uint64_t maxValues = UINT64_MAX;
};
// No call carries more than a few thousand entries (app routes, hold nodes).
inline constexpr DecodeLimits kCallLimits{4096, 65536};

struct DecodeError {
  std::string message;
};

// The outcome of a decode: a value, or a DecodeError that says what was wrong and where.
template <typename T>
class Decoded {
 public:
  Decoded(T value) : result_(std::move(value)) {}
  Decoded(DecodeError error) : result_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(result_); }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<T>(result_); }
  T&& value() && { return std::get<T>(std::move(result_)); }
  const std::string& error() const { return std::get<DecodeError>(result_).message; }

 private:
  std::variant<T, DecodeError> result_;
};

struct MethodCall {
  std::string method;
  EncodableValue arguments;
};

struct SuccessEnvelope {
  EncodableValue result;
};
struct ErrorEnvelope {
  std::string code;
  std::optional<std::string> message;
  EncodableValue details;
};
struct NotImplementedEnvelope {};

using Envelope = std::variant<SuccessEnvelope, ErrorEnvelope, NotImplementedEnvelope>;

class StandardCodec {
 public:
  static ByteList encode(const EncodableValue& value);
  static void encodeTo(const EncodableValue& value, ByteList& out);
  static Decoded<EncodableValue> decode(ByteSpan bytes);
};

class StandardMethodCodec {
 public:
  static ByteList encodeMethodCall(const MethodCall& call);
  static Decoded<MethodCall> decodeMethodCall(ByteSpan bytes, const DecodeLimits& limits = {});

  static ByteList encodeSuccessEnvelope(const EncodableValue& result);
  static ByteList encodeErrorEnvelope(const std::string& code,
                                      const std::optional<std::string>& message,
                                      const EncodableValue& details = {});
  // Not implemented is the empty reply.
  static ByteList encodeNotImplemented() { return {}; }
  static Decoded<Envelope> decodeEnvelope(ByteSpan bytes);
};

}  // namespace tolvan::channels
