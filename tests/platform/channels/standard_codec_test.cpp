/*
 * Tests a binary codec from both ends. Values go through StandardCodec::encode and back through
 * decode, and hand-written bytes go to decode alone, so an encoder and a decoder that share a
 * mistake are still caught. The bytes show the form: a tag, then for sized kinds a count in groups
 * of seven bits, low group first, then the payload. StandardMethodCodec builds on this, with a
 * call being a name value followed by an argument value, and a reply being a kind byte followed by
 * its values. The later tests cover depth, truncation, corruption and the limits put on a peer's
 * calls.
 */
#include "platform/channels/standard_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tolvan::channels {
namespace {

// Takes ints so that hex numbers and character literals can stand in one list; the cast keeps the
// low eight bits, so 0xff becomes the byte 255.
ByteList bytes(std::initializer_list<int> values) {
  ByteList out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// One value that nests most kinds, shared by the round-trip, truncation and corruption tests. The
// inner map mixes string, int and null keys, and the text holds two-, three- and four-byte UTF-8
// sequences, so a cut or changed byte can land inside any of them.
EncodableValue richValue() {
  EncodableMap inner{{"k", Int64List{1, -1}}, {7, DoubleList{0.5}}, {EncodableValue(), "null key"}};
  return EncodableMap{
      {"list", EncodableList{1, int64_t{2}, 3.5, "four", ByteList{5}, inner, EncodableList{}}},
      {"ints", Int32List{std::numeric_limits<int32_t>::min(), 0}},
      {"text", "Grüße, 世界 🌍"},
      {"flag", false},
  };
}

// Values whose round trip must give the same value and the same bytes again.
TEST(StandardCodec, RoundTripsEveryKindExactly) {
  // The cases sit on borders: int32 and int64 zero must stay different kinds, and int32 max + 1
  // needs the wide form. The string with a NUL gives its length, 10, because a plain literal would
  // end at the NUL. The last map holds 1 as int32, 1 as int64 and true, which must remain three
  // separate keys.
  const std::vector<EncodableValue> cases = {
      EncodableValue(),
      true,
      false,
      0,
      std::numeric_limits<int32_t>::min(),
      std::numeric_limits<int32_t>::max(),
      int64_t{0},
      std::numeric_limits<int64_t>::min(),
      std::numeric_limits<int64_t>::max(),
      int64_t{std::numeric_limits<int32_t>::max()} + 1,
      0.0,
      -0.0,
      1.5e-320,  // subnormal
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::max(),
      std::string(),
      "ascii",
      "Привет, мир",
      "中文 and 🙂 (four bytes)",
      std::string("nul\0inside", 10),
      std::string(300, 'x'),  // a two-byte size
      ByteList{},
      ByteList{0, 1, 127, 128, 255},
      Int32List{},
      Int32List{std::numeric_limits<int32_t>::min(), -1, 0, std::numeric_limits<int32_t>::max()},
      Int64List{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()},
      DoubleList{},
      DoubleList{-0.0, 1e308, std::numeric_limits<double>::denorm_min()},
      EncodableList{},
      EncodableMap{},
      EncodableList{EncodableList{EncodableList{EncodableMap{{"deep", EncodableList{}}}}}},
      EncodableMap{{1, "int key"}, {int64_t{1}, "long key"}, {true, "bool key"}},
      richValue(),
  };
  for (const auto& value : cases) {
    const ByteList encoded = StandardCodec::encode(value);
    const auto decoded = StandardCodec::decode(encoded);
    // ASSERT ends the test here, since the next lines read value(), which a refused result does
    // not have.
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded.value(), value);
    // Comparing values is not enough: -0.0 == 0.0 holds for doubles, so a lost sign bit shows only
    // in the bytes.
    EXPECT_EQ(StandardCodec::encode(decoded.value()), encoded);
  }
}

// NaN compares unequal even to itself, so the value comparison of the other round trips would fail
// here. The bytes are compared instead, and -nan adds a second bit pattern with the sign flipped.
TEST(StandardCodec, NanRoundTripsBitForBit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const ByteList encoded = StandardCodec::encode(DoubleList{nan, -nan});
  const auto decoded = StandardCodec::decode(encoded);
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(std::isnan(decoded.value().getIf<DoubleList>()->at(0)));
  EXPECT_EQ(StandardCodec::encode(decoded.value()), encoded);
}

// The wire form is fixed: these bytes are what the other side reads.
TEST(StandardCodec, GoldenBytes) {
  struct Case {
    EncodableValue value;
    ByteList expected;
  };
  // Numbers are little-endian: int64 -2 is 0xfe followed by seven 0xff, and 1.0, whose bits are
  // 0x3ff0000000000000, ends in 0xf0, 0x3f. A string's size counts bytes and not characters, so
  // "é" has size 2. In the map, 'B' (0x42) comes before 'a' (0x61), 'b' (0x62) and "é" (0xc3
  // 0xa9), which no locale-aware sort would promise.
  const std::vector<Case> cases = {
      {EncodableValue(), bytes({0x00})},
      {true, bytes({0x01})},
      {false, bytes({0x02})},
      {1, bytes({0x03, 0x01, 0x00, 0x00, 0x00})},
      {int64_t{-2}, bytes({0x04, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {1.0, bytes({0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x3f})},
      {"ab", bytes({0x06, 0x02, 'a', 'b'})},
      {"é", bytes({0x06, 0x02, 0xc3, 0xa9})},
      {ByteList{9}, bytes({0x07, 0x01, 0x09})},
      {Int32List{1}, bytes({0x08, 0x01, 0x01, 0x00, 0x00, 0x00})},
      {EncodableList{EncodableValue(), true}, bytes({0x0b, 0x02, 0x00, 0x01})},
      // Map keys in ascending byte order, whatever order they were given in.
      {EncodableMap{{"b", 1}, {"é", 2}, {"a", 3}, {"B", 4}},
       bytes({0x0c, 0x04,                                      //
              0x06, 0x01, 'B',  0x03, 0x04, 0x00, 0x00, 0x00,  //
              0x06, 0x01, 'a',  0x03, 0x03, 0x00, 0x00, 0x00,  //
              0x06, 0x01, 'b',  0x03, 0x01, 0x00, 0x00, 0x00,  //
              0x06, 0x02, 0xc3, 0xa9, 0x03, 0x02, 0x00, 0x00, 0x00})},
  };
  for (const auto& c : cases) EXPECT_EQ(StandardCodec::encode(c.value), c.expected);

  // 300 is 2 * 128 + 44. The low group goes first with the continuation bit set, 44 | 0x80 = 0xac,
  // and then 0x02.
  ByteList longText = StandardCodec::encode(std::string(300, 'x'));
  EXPECT_EQ(ByteList(longText.begin(), longText.begin() + 3), bytes({0x06, 0xac, 0x02}));
}

TEST(StandardCodec, RefusesMalformedInput) {
  // Each input breaks one rule, and the name is printed when it is wrongly accepted. Sizes: 0x80
  // 0x00 spells zero in two bytes where one will do, and ff ff ff ff 1f gives 2^33 - 1, while a
  // last byte of 0f would give exactly 2^32 - 1. UTF-8: c0 80 is a two-byte NUL, ed a0 80 is
  // U+D800, and f4 90 80 80 is U+110000. The duplicate key is null given twice, with different
  // values.
  std::vector<std::pair<const char*, ByteList>> cases = {
      {"empty input", {}},
      {"unknown tag", bytes({0x0d})},
      {"unknown high tag", bytes({0xff})},
      {"truncated int32", bytes({0x03, 0x01, 0x02})},
      {"truncated int64", bytes({0x04, 0x01, 0x02, 0x03, 0x04})},
      {"truncated double", bytes({0x05, 0x00})},
      {"string beyond input", bytes({0x06, 0x05, 'a'})},
      {"size without end", bytes({0x06, 0x80})},
      {"non-canonical size", bytes({0x06, 0x80, 0x00})},
      {"size above 2^32-1", bytes({0x06, 0xff, 0xff, 0xff, 0xff, 0x1f})},
      {"six-byte size", bytes({0x06, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
      {"invalid UTF-8 byte", bytes({0x06, 0x01, 0xff})},
      {"overlong UTF-8", bytes({0x06, 0x02, 0xc0, 0x80})},
      {"UTF-8 surrogate", bytes({0x06, 0x03, 0xed, 0xa0, 0x80})},
      {"UTF-8 above U+10FFFF", bytes({0x06, 0x04, 0xf4, 0x90, 0x80, 0x80})},
      {"cut UTF-8 sequence", bytes({0x06, 0x02, 0xe4, 0xb8})},
      {"bytes beyond input", bytes({0x07, 0x03, 0x01})},
      {"int32 list beyond input", bytes({0x08, 0x02, 0x01, 0x00, 0x00, 0x00})},
      {"huge int64 list", bytes({0x09, 0xff, 0xff, 0xff, 0xff, 0x0f})},
      {"double list beyond input", bytes({0x0a, 0x01, 0x00})},
      {"list count beyond input", bytes({0x0b, 0x05, 0x00})},
      {"huge list count", bytes({0x0b, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x00})},
      {"map count beyond input", bytes({0x0c, 0x03, 0x00, 0x00})},
      {"map key without value", bytes({0x0c, 0x01, 0x00})},
      {"duplicate map key", bytes({0x0c, 0x02, 0x00, 0x01, 0x00, 0x02})},
      {"trailing bytes", bytes({0x00, 0x00})},
  };
  ByteList deep;
  // The <= makes one list more than the limit. Each is a list of one entry, and the null pushed
  // afterwards completes the innermost, so the input is well formed apart from its depth.
  for (int i = 0; i <= kMaxNestingDepth; ++i) deep.insert(deep.end(), {0x0b, 0x01});
  deep.push_back(0x00);
  cases.emplace_back("nesting too deep", deep);

  for (const auto& [name, input] : cases) {
    const auto decoded = StandardCodec::decode(input);
    EXPECT_FALSE(decoded.ok()) << name;
    // EXPECT lets the loop go on after a failure, so error() is read only when the result really
    // is a refusal.
    if (!decoded.ok()) {
      EXPECT_FALSE(decoded.error().empty()) << name;
    }
  }
}

// The counterpart of the "nesting too deep" case: exactly kMaxNestingDepth lists around an int
// must still decode. Together the two fix the limit to a single value.
TEST(StandardCodec, AcceptsNestingUpToTheLimit) {
  EncodableValue value = 1;
  for (int i = 0; i < kMaxNestingDepth; ++i) value = EncodableList{value};
  const auto decoded = StandardCodec::decode(StandardCodec::encode(value));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded.value(), value);
}

TEST(StandardCodec, EveryTruncationIsRefused) {
  const ByteList encoded = StandardCodec::encode(richValue());
  // The full length is left out, as that one must decode. Each shorter prefix lacks part of what
  // the outer map's count of four entries announces, and length 0 is the empty input.
  for (size_t length = 0; length < encoded.size(); ++length) {
    EXPECT_FALSE(StandardCodec::decode(ByteSpan(encoded.data(), length)).ok()) << length;
  }
}

TEST(StandardCodec, CorruptBytesNeverCrash) {
  // Every single-byte change of a rich value either decodes or is refused;
  // under the sanitizer build this also proves no read past the input.
  const ByteList encoded = StandardCodec::encode(richValue());
  for (size_t i = 0; i < encoded.size(); ++i) {
    // The sum wraps modulo 256, so 0xff subtracts one and 0x80 flips the top bit. None of the
    // deltas is zero modulo 256, so the byte really changes each time.
    for (int delta : {1, 0x7f, 0x80, 0xff}) {
      ByteList corrupt = encoded;
      corrupt[i] = static_cast<uint8_t>(corrupt[i] + delta);
      const auto decoded = StandardCodec::decode(corrupt);
      if (decoded.ok()) {
        // Only sizes are compared. Encoding sorts map keys, so an entry whose key was changed may
        // belong at another place, but moving entries does not alter the total length.
        EXPECT_EQ(StandardCodec::encode(decoded.value()).size(), corrupt.size());
      }
    }
  }
}

TEST(StandardMethodCodec, MethodCallsRoundTrip) {
  const MethodCall call{"connect", richValue()};
  const auto decoded =
      StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall(call));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded.value().method, "connect");
  EXPECT_EQ(decoded.value().arguments, call.arguments);

  // An int32 followed by a valid null argument, so the type of the name is the only thing wrong.
  EXPECT_FALSE(StandardMethodCodec::decodeMethodCall(bytes({0x03, 0x01, 0, 0, 0, 0x00})).ok())
      << "a method name must be a string";
  EXPECT_FALSE(StandardMethodCodec::decodeMethodCall(bytes({0x06, 0x01, 'm'})).ok())
      << "the arguments are required";
  // The first null is the argument; the second is left over, and a call must use up its whole
  // input.
  EXPECT_FALSE(StandardMethodCodec::decodeMethodCall(bytes({0x06, 0x01, 'm', 0x00, 0x00})).ok());
}

TEST(StandardMethodCodec, EnvelopesRoundTrip) {
  auto success =
      StandardMethodCodec::decodeEnvelope(StandardMethodCodec::encodeSuccessEnvelope("ok"));
  ASSERT_TRUE(success.ok());
  // std::get throws if the variant holds another envelope, so it checks the kind as well as giving
  // access to the result.
  EXPECT_EQ(std::get<SuccessEnvelope>(success.value()).result, EncodableValue("ok"));

  auto error = StandardMethodCodec::decodeEnvelope(
      StandardMethodCodec::encodeErrorEnvelope("OPERATION_BUSY", "busy", EncodableMap{{"n", 1}}));
  ASSERT_TRUE(error.ok());
  const auto& e = std::get<ErrorEnvelope>(error.value());
  EXPECT_EQ(e.code, "OPERATION_BUSY");
  EXPECT_EQ(e.message, std::optional<std::string>("busy"));
  EXPECT_EQ(e.details, EncodableValue(EncodableMap{{"n", 1}}));

  // An absent message must come back as absent and not as an empty string.
  auto noMessage = StandardMethodCodec::decodeEnvelope(
      StandardMethodCodec::encodeErrorEnvelope("CONNECT_CANCELLED", std::nullopt));
  ASSERT_TRUE(noMessage.ok());
  EXPECT_FALSE(std::get<ErrorEnvelope>(noMessage.value()).message.has_value());

  auto notImplemented =
      StandardMethodCodec::decodeEnvelope(StandardMethodCodec::encodeNotImplemented());
  ASSERT_TRUE(notImplemented.ok());
  EXPECT_TRUE(std::holds_alternative<NotImplementedEnvelope>(notImplemented.value()));
}

TEST(StandardMethodCodec, RefusesMalformedEnvelopes) {
  // An error needs code, message and details in that order. In the last case the null after 'E' is
  // taken as the absent message, which leaves nothing for the details.
  const std::vector<std::pair<const char*, ByteList>> cases = {
      {"unknown kind", bytes({0x02, 0x00})},
      {"success without value", bytes({0x00})},
      {"success with trailing bytes", bytes({0x00, 0x00, 0x00})},
      {"error code not a string", bytes({0x01, 0x00, 0x00, 0x00})},
      {"error message not a string", bytes({0x01, 0x06, 0x01, 'E', 0x01, 0x00})},
      {"error without details", bytes({0x01, 0x06, 0x01, 'E', 0x00})},
  };
  for (const auto& [name, input] : cases) {
    EXPECT_FALSE(StandardMethodCodec::decodeEnvelope(input).ok()) << name;
  }
}

// What a call may carry from an untrusted peer: lists and maps of a few
// thousand entries and a bounded number of values in all, refused from their
// count before anything is built for them.
TEST(StandardMethodCodec, CallsFromPeersAreBoundedByWhatCallsCarry) {
  // Builds n null entries. The parentheses in EncodableList(n) matter, as braces would make a list
  // of one number. Map keys count up from 0, so they are distinct and the map really has n
  // entries.
  auto withEntries = [](size_t n, bool map) {
    if (!map) return EncodableValue(EncodableList(n));
    EncodableMap m;
    for (size_t i = 0; i < n; ++i) m.emplace(EncodableValue(int32_t(i)), EncodableValue());
    return EncodableValue(std::move(m));
  };
  EncodableList wide;
  // 40 lists of 2,000 nulls hold 80,000 values besides the lists themselves, so this case is meant
  // to fail on the total and not on one list's length.
  for (int i = 0; i < 40; ++i) wide.emplace_back(EncodableList(2000));
  const struct {
    const char* name;
    EncodableValue arguments;
    bool fits;
  } cases[] = {
      {"a list at the bound", withEntries(kCallLimits.maxEntries, false), true},
      {"a list past it", withEntries(kCallLimits.maxEntries + 1, false), false},
      {"a map at the bound", withEntries(kCallLimits.maxEntries, true), true},
      {"a map past it", withEntries(kCallLimits.maxEntries + 1, true), false},
      {"many short lists, too many values in all", EncodableValue(wide), false},
  };
  for (const auto& c : cases) {
    // Inside this loop the name bytes hides the helper function above.
    const ByteList bytes = StandardMethodCodec::encodeMethodCall({"m", c.arguments});
    EXPECT_EQ(StandardMethodCodec::decodeMethodCall(bytes, kCallLimits).ok(), c.fits) << c.name;
    // The same input decodes without limits, which shows that a refusal above came from
    // kCallLimits and not from a badly formed call.
    EXPECT_TRUE(StandardMethodCodec::decodeMethodCall(bytes).ok()) << c.name << ": unbounded";
  }
  // A count of millions behind a few bytes is refused by its count alone.
  ByteList huge = StandardMethodCodec::encodeMethodCall({"m", {}});
  // Removes the null argument, a single 0x00, so that the map header written next takes its place
  // after the name.
  huge.pop_back();
  // The count is 0x60 + 0x65 * 128 + 0x24 * 16384 + 1 * 2097152 = 2,700,000.
  for (uint8_t b : {uint8_t{12}, uint8_t{0xe0}, uint8_t{0xe5}, uint8_t{0xa4}, uint8_t{0x01}})
    huge.push_back(b);  // a map of 2,700,000 entries
  // A map entry takes at least two bytes, so 2,700,000 of them need 5,400,000. With 6,000,000
  // zeros behind it the count does not exceed the input, and only the entry limit can refuse it up
  // front.
  huge.resize(huge.size() + 6'000'000, 0);
  const auto refused = StandardMethodCodec::decodeMethodCall(huge, kCallLimits);
  ASSERT_FALSE(refused.ok());
  // The zeros would also read as repeated null keys, so the message is checked to make sure the
  // count was the reason.
  EXPECT_NE(refused.error().find("map of more than"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace tolvan::channels
