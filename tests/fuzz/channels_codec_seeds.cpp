/*
 * Encodes one mixed value as a bare value, a method call and both envelopes, and adds a run of
 * socket frames and an empty input.
 */
#include <vector>

#include "platform/channels/socket_frames.h"
#include "platform/channels/standard_codec.h"

using namespace tolvan::channels;

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  // 1 << 40 does not fit in 32 bits, and the inner map has a bool key with a null value.
  const EncodableValue rich = EncodableMap{
      {"args",
       EncodableList{1, int64_t{1} << 40, 2.5, "text", ByteList{1, 2}, Int32List{3}, Int64List{4},
                     DoubleList{5.0}, EncodableMap{{true, EncodableValue()}}}},
      {"name", "Grüße 世界"},
  };
  ByteList frames;
  // Three frames share one buffer; the target feeds it in two halves, so a frame can straddle the
  // reads.
  appendFrame(CallFrame{1, "app.tolvanvpn/vpn", StandardMethodCodec::encodeMethodCall({"x", rich})},
              frames);
  appendFrame(ReplyFrame{1, std::nullopt}, frames);
  appendFrame(EventFrame{"e", ByteList{1}}, frames);
  return {
      frames,
      StandardCodec::encode(rich),
      StandardMethodCodec::encodeMethodCall({"connect", rich}),
      StandardMethodCodec::encodeSuccessEnvelope(rich),
      StandardMethodCodec::encodeErrorEnvelope("CODE", "message", rich),
      {},
  };
}
