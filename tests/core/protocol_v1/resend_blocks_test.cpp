#include "core/protocol/resend_blocks.h"

#include <gtest/gtest.h>

#include <numeric>

namespace orvix::protocol {
namespace {

// Three blocks holding stream offsets 100..129, bytes numbered by offset.
ResendBlocks held() {
  ResendBlocks blocks;
  std::vector<uint8_t> bytes(30);
  std::iota(bytes.begin(), bytes.end(), uint8_t{100});
  blocks.append(100, std::span(bytes).first(10));
  blocks.append(110, std::span(bytes).subspan(10, 15));
  blocks.append(125, std::span(bytes).subspan(25));
  return blocks;
}

// An acknowledgement drops whole blocks below it and cuts into the one it
// falls in; a resend starts at its offset and runs to the end of that block.
TEST(ResendBlocks, AcknowledgementsCutAndResendsStartWhereAsked) {
  struct Case {
    uint64_t ack;
    size_t bytesLeft;
    uint64_t cursor;
    size_t resendLength;  // 0: nothing held there
    uint8_t firstByte;
  };
  const Case cases[] = {
      {0, 30, 100, 10, 100},    // an old acknowledgement changes nothing
      {100, 30, 105, 5, 105},   // inside the first block
      {110, 20, 110, 15, 110},  // exactly at a block's start
      {117, 13, 117, 8, 117},   // cut into the middle block
      {117, 13, 112, 0, 0},     // below what is held: already acknowledged
      {130, 0, 130, 0, 0},      // all acknowledged
      {500, 0, 125, 0, 0},      // beyond the end: nothing held, nothing underflows
      {100, 30, 130, 0, 0},     // not written yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ack " << c.ack << " cursor " << c.cursor);
    ResendBlocks blocks = held();
    blocks.acknowledge(c.ack);
    EXPECT_EQ(blocks.bytes(), c.bytesLeft);
    const auto resend = blocks.from(c.cursor);
    ASSERT_EQ(resend.size(), c.resendLength);
    if (!resend.empty()) {
      EXPECT_EQ(resend.front(), c.firstByte);
    }
  }
  ResendBlocks blocks = held();
  blocks.clear();
  EXPECT_EQ(blocks.bytes(), 0u);
  EXPECT_TRUE(blocks.from(100).empty());
}

}  // namespace
}  // namespace orvix::protocol
