/*
 * Writes values as tagged bytes and reads them back, alone or laid end to end as method calls and
 * replies. Encoding recurses through writeValue, which appends everything to one buffer. Decoding
 * runs one Reader over the input: a read that fails records a DecodeError and returns false, the
 * callers stop there, and that error becomes the result. EncodableValueLess orders values of any
 * kinds, and it and Less call each other for nested lists and maps.
 */
#include "platform/channels/standard_codec.h"

#include "common/text/utf8.h"

#include <bit>
#include <compare>
#include <cstring>

namespace tolvan::channels {

namespace {

// These numbers are the bytes on the wire, shared by writeValue and Reader::readValue, so
// renumbering one breaks the exchange with a peer that keeps the old numbers.
enum Tag : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kDouble = 5,
  kString = 6,
  kBytes = 7,
  kInt32List = 8,
  kInt64List = 9,
  kDoubleList = 10,
  kList = 11,
  kMap = 12,
};

static_assert(std::endian::native == std::endian::little, "the codec writes host-order numbers");

// Emits seven bits at a time, lowest first, with the top bit set while more follow: 300 leaves
// 0x2c with 2 still to come, so it becomes 0xac 0x02. Testing after the shift gives the shortest
// form, the one readSize accepts, and zero still writes one byte.
void writeSize(uint64_t size, ByteList& out) {
  do {
    uint8_t byte = size & 0x7f;
    size >>= 7;
    if (size != 0) byte |= 0x80;
    out.push_back(byte);
  } while (size != 0);
}

template <typename T>
void writeRaw(const T& value, ByteList& out) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

template <typename T>
void writeArray(const std::vector<T>& values, ByteList& out) {
  writeSize(values.size(), out);
  const auto* p = reinterpret_cast<const uint8_t*>(values.data());
  out.insert(out.end(), p, p + values.size() * sizeof(T));
}

void writeValue(const EncodableValue& value, ByteList& out) {
  struct Writer {
    ByteList& out;
    void operator()(std::monostate) { out.push_back(kNull); }
    void operator()(bool b) { out.push_back(b ? kTrue : kFalse); }
    void operator()(int32_t v) {
      out.push_back(kInt32);
      writeRaw(v, out);
    }
    void operator()(int64_t v) {
      out.push_back(kInt64);
      writeRaw(v, out);
    }
    void operator()(double v) {
      out.push_back(kDouble);
      writeRaw(v, out);
    }
    void operator()(const std::string& s) {
      out.push_back(kString);
      writeSize(s.size(), out);
      out.insert(out.end(), s.begin(), s.end());
    }
    void operator()(const ByteList& v) {
      out.push_back(kBytes);
      writeArray(v, out);
    }
    void operator()(const Int32List& v) {
      out.push_back(kInt32List);
      writeArray(v, out);
    }
    void operator()(const Int64List& v) {
      out.push_back(kInt64List);
      writeArray(v, out);
    }
    void operator()(const DoubleList& v) {
      out.push_back(kDoubleList);
      writeArray(v, out);
    }
    void operator()(const EncodableList& list) {
      out.push_back(kList);
      writeSize(list.size(), out);
      for (const auto& item : list) writeValue(item, out);
    }
    void operator()(const EncodableMap& map) {
      out.push_back(kMap);
      writeSize(map.size(), out);
      for (const auto& [key, item] : map) {
        writeValue(key, out);
        writeValue(item, out);
      }
    }
  };
  std::visit(Writer{out}, static_cast<const EncodableVariant&>(value));
}

// Reads one input front to back; every read checks the bytes that remain.
class Reader {
 public:
  explicit Reader(ByteSpan bytes, const DecodeLimits& limits = {})
      : bytes_(bytes), limits_(limits) {}

  bool atEnd() const { return pos_ == bytes_.size(); }
  size_t position() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  const std::optional<DecodeError>& failure() const { return failure_; }

  // Keeps only the first failure, with the position at that moment, and returns false so that a
  // read can end with `return fail(...)`.
  bool fail(std::string what) {
    if (!failure_) failure_ = DecodeError{what + " at byte " + std::to_string(pos_)};
    return false;
  }

  bool readByte(uint8_t& out) {
    if (remaining() < 1) return fail("truncated input");
    out = bytes_[pos_++];
    return true;
  }

  bool readSize(uint32_t& out) {
    uint64_t value = 0;
    const size_t start = pos_;
    for (int shift = 0;; shift += 7) {
      uint8_t byte;
      if (!readByte(byte)) return false;
      // The fifth byte holds bits 28 to 31, so only its low four bits may be set. The mask also
      // covers the continuation bit, which ends the loop here at the latest and keeps the shift in
      // range.
      if (shift == 28 && (byte & 0xf0) != 0) return fail("size beyond 2^32 - 1");
      value |= uint64_t(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) {
        // A last byte of zero after others adds nothing: 0x80 0x00 would be a second spelling of
        // 0. A lone 0x00 is the proper zero and passes.
        if (byte == 0 && pos_ - start > 1) return fail("non-canonical size");
        break;
      }
    }
    out = static_cast<uint32_t>(value);
    return true;
  }

  template <typename T>
  bool readRaw(T& out) {
    if (remaining() < sizeof(T)) return fail("truncated input");
    std::memcpy(&out, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }

  template <typename T>
  bool readArray(std::vector<T>& out) {
    uint32_t count;
    if (!readSize(count)) return false;
    // Dividing avoids the overflow a product could have, and checking before resize keeps a false
    // count from allocating. With 20 bytes left and 8-byte elements, 20 / 8 allows 2, so a count
    // of 3 is refused.
    if (count > remaining() / sizeof(T)) return fail("list longer than the input");
    out.resize(count);
    if (count != 0) std::memcpy(out.data(), bytes_.data() + pos_, size_t(count) * sizeof(T));
    pos_ += size_t(count) * sizeof(T);
    return true;
  }

  bool readString(std::string& out) {
    uint32_t size;
    if (!readSize(size)) return false;
    if (size > remaining()) return fail("string longer than the input");
    const uint8_t* p = bytes_.data() + pos_;
    if (!tolvan::text::isValidUtf8({reinterpret_cast<const char*>(p), size}))
      return fail("invalid UTF-8 in string");
    out.assign(reinterpret_cast<const char*>(p), size);
    pos_ += size;
    return true;
  }

  // Calls itself for the items of lists and maps, with `depth` 0 at the top. `out` is assigned
  // only after its value was read whole, so a failed read leaves it as it was.
  bool readValue(EncodableValue& out, int depth) {
    // Bounds the recursion and with it the stack: a value at depth 256 is still read, one at 257
    // is refused.
    if (depth > kMaxNestingDepth)
      return fail("nesting deeper than " + std::to_string(kMaxNestingDepth));
    if (++values_ > limits_.maxValues)
      return fail("more than " + std::to_string(limits_.maxValues) + " values");
    uint8_t tag;
    if (!readByte(tag)) return false;
    switch (tag) {
      case kNull:
        out = std::monostate{};
        return true;
      case kTrue:
        out = true;
        return true;
      case kFalse:
        out = false;
        return true;
      case kInt32: {
        int32_t v;
        if (!readRaw(v)) return false;
        out = v;
        return true;
      }
      case kInt64: {
        int64_t v;
        if (!readRaw(v)) return false;
        out = v;
        return true;
      }
      case kDouble: {
        double v;
        if (!readRaw(v)) return false;
        out = v;
        return true;
      }
      case kString: {
        std::string s;
        if (!readString(s)) return false;
        out = std::move(s);
        return true;
      }
      case kBytes:
        return readTyped<ByteList>(out);
      case kInt32List:
        return readTyped<Int32List>(out);
      case kInt64List:
        return readTyped<Int64List>(out);
      case kDoubleList:
        return readTyped<DoubleList>(out);
      case kList: {
        uint32_t count;
        if (!readSize(count)) return false;
        // Every element takes at least one byte.
        if (count > remaining()) return fail("list longer than the input");
        // An EncodableValue takes far more memory than the single byte an element may occupy in
        // the input, so this limit has to hold before the list is allocated at full size.
        if (count > limits_.maxEntries)
          return fail("list of more than " + std::to_string(limits_.maxEntries) + " entries");
        EncodableList list(count);
        for (auto& item : list) {
          if (!readValue(item, depth + 1)) return false;
        }
        out = std::move(list);
        return true;
      }
      case kMap: {
        uint32_t count;
        if (!readSize(count)) return false;
        // A pair takes at least two bytes, one for each tag: 5 bytes left can hold 2 entries at
        // most.
        if (count > remaining() / 2) return fail("map longer than the input");
        if (count > limits_.maxEntries)
          return fail("map of more than " + std::to_string(limits_.maxEntries) + " entries");
        EncodableMap map;
        for (uint32_t i = 0; i < count; ++i) {
          const size_t keyAt = pos_;
          EncodableValue key, item;
          if (!readValue(key, depth + 1) || !readValue(item, depth + 1)) return false;
          if (!map.emplace(std::move(key), std::move(item)).second) {
            // Steps back so that the error points at the repeated key and not past its item.
            pos_ = keyAt;
            return fail("duplicate map key");
          }
        }
        out = std::move(map);
        return true;
      }
      default:
        // readByte has already passed the tag; stepping back makes the error name its byte.
        --pos_;
        return fail("unknown value tag " + std::to_string(tag));
    }
  }

 private:
  template <typename L>
  bool readTyped(EncodableValue& out) {
    L list;
    if (!readArray(list)) return false;
    out = std::move(list);
    return true;
  }

  // A view, not a copy: the input must outlive the Reader.
  ByteSpan bytes_;
  DecodeLimits limits_;
  uint64_t values_ = 0;
  // Never passes bytes_.size(), as each read checks what remains before moving it; remaining()
  // would wrap around otherwise.
  size_t pos_ = 0;
  std::optional<DecodeError> failure_;
};

// Call this only after a read or fail() returned false: the optional is dereferenced unchecked.
template <typename T>
Decoded<T> failed(const Reader& reader) {
  return *reader.failure();
}

bool readTrailingFree(Reader& reader) {
  return reader.atEnd() || reader.fail("trailing bytes after the message");
}

// Orders doubles by the IEEE total order, so that a map may hold NaN keys.
std::strong_ordering compareDouble(double a, double b) {
  return std::strong_order(a, b);
}

// Compares two payloads of one type. DoubleList needs its own branch, as a plain `<` on it would
// compare the elements with the ordinary double `<`.
struct Less {
  template <typename T>
  bool operator()(const T& a, const T& b) const {
    if constexpr (std::is_same_v<T, double>) {
      return compareDouble(a, b) < 0;
    } else if constexpr (std::is_same_v<T, DoubleList>) {
      return std::lexicographical_compare(
          a.begin(), a.end(), b.begin(), b.end(),
          [](double x, double y) { return compareDouble(x, y) < 0; });
    } else if constexpr (std::is_same_v<T, EncodableList>) {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          EncodableValueLess{});
    } else if constexpr (std::is_same_v<T, EncodableMap>) {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          [](const auto& x, const auto& y) {
                                            const EncodableValueLess less;
                                            if (less(x.first, y.first)) return true;
                                            // Without this reverse test a greater key would fall
                                            // through to the items: {2: 0} would come before {1:
                                            // 5} by 0 < 5, while {1: 5} also comes before {2: 0}
                                            // by its key.
                                            if (less(y.first, x.first)) return false;
                                            return less(x.second, y.second);
                                          });
    } else {
      return a < b;
    }
  }
};

}  // namespace

bool EncodableValueLess::operator()(const EncodableValue& a, const EncodableValue& b) const {
  // The kind decides before the content, so an int32 5 and an int64 5 are never equal. Equal
  // indexes also guarantee that std::get<T>(b) below finds its type.
  if (a.index() != b.index()) return a.index() < b.index();
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        return Less{}(x, std::get<T>(b));
      },
      static_cast<const EncodableVariant&>(a));
}

ByteList StandardCodec::encode(const EncodableValue& value) {
  ByteList out;
  writeValue(value, out);
  return out;
}

void StandardCodec::encodeTo(const EncodableValue& value, ByteList& out) {
  writeValue(value, out);
}

Decoded<EncodableValue> StandardCodec::decode(ByteSpan bytes) {
  Reader reader(bytes);
  EncodableValue value;
  if (!reader.readValue(value, 0) || !readTrailingFree(reader))
    return failed<EncodableValue>(reader);
  return value;
}

ByteList StandardMethodCodec::encodeMethodCall(const MethodCall& call) {
  ByteList out;
  writeValue(EncodableValue(call.method), out);
  writeValue(call.arguments, out);
  return out;
}

Decoded<MethodCall> StandardMethodCodec::decodeMethodCall(ByteSpan bytes,
                                                          const DecodeLimits& limits) {
  // One Reader serves both values, so the position and the value count run on: with maxValues at
  // 65536 the name uses one and leaves 65535 for the arguments.
  Reader reader(bytes, limits);
  EncodableValue name;
  MethodCall call;
  if (!reader.readValue(name, 0)) return failed<MethodCall>(reader);
  if (!name.is<std::string>()) {
    reader.fail("method name is not a string");
    return failed<MethodCall>(reader);
  }
  call.method = std::get<std::string>(std::move(name));
  if (!reader.readValue(call.arguments, 0) || !readTrailingFree(reader))
    return failed<MethodCall>(reader);
  return call;
}

ByteList StandardMethodCodec::encodeSuccessEnvelope(const EncodableValue& result) {
  // The braces make one byte of value 0. Parentheses would make an empty list, and the result's
  // tag would then be read as the reply kind.
  ByteList out{0};
  writeValue(result, out);
  return out;
}

ByteList StandardMethodCodec::encodeErrorEnvelope(const std::string& code,
                                                  const std::optional<std::string>& message,
                                                  const EncodableValue& details) {
  // One byte of value 1; `out(1)` would be one zero byte, which marks success.
  ByteList out{1};
  writeValue(EncodableValue(code), out);
  writeValue(message ? EncodableValue(*message) : EncodableValue(), out);
  writeValue(details, out);
  return out;
}

Decoded<Envelope> StandardMethodCodec::decodeEnvelope(ByteSpan bytes) {
  // Must come before the kind is read: an empty reply has a meaning of its own, and with it
  // handled here readByte below cannot fail, so its result goes unused.
  if (bytes.empty()) return Envelope{NotImplementedEnvelope{}};
  Reader reader(bytes);
  uint8_t kind;
  reader.readByte(kind);
  if (kind == 0) {
    SuccessEnvelope success;
    if (!reader.readValue(success.result, 0) || !readTrailingFree(reader))
      return failed<Envelope>(reader);
    return Envelope{std::move(success)};
  }
  if (kind != 1) {
    reader.fail("unknown reply kind " + std::to_string(kind));
    return failed<Envelope>(reader);
  }
  ErrorEnvelope error;
  EncodableValue code, message;
  if (!reader.readValue(code, 0)) return failed<Envelope>(reader);
  if (!code.is<std::string>()) {
    reader.fail("error code is not a string");
    return failed<Envelope>(reader);
  }
  if (!reader.readValue(message, 0)) return failed<Envelope>(reader);
  if (!message.isNull() && !message.is<std::string>()) {
    reader.fail("error message is neither a string nor null");
    return failed<Envelope>(reader);
  }
  if (!reader.readValue(error.details, 0) || !readTrailingFree(reader))
    return failed<Envelope>(reader);
  error.code = std::get<std::string>(std::move(code));
  // A null leaves error.message unset, which keeps an absent message apart from an empty one.
  if (message.is<std::string>()) error.message = std::get<std::string>(std::move(message));
  return Envelope{std::move(error)};
}

}  // namespace tolvan::channels
