// Feeds arbitrary bytes to the SSH packet decoder under each cipher suite and
// every payload it yields to the message parsers. Errors are expected; a
// crash, a leak or an out-of-bounds read is the finding.

#include <cstdint>
#include <cstdlib>

#include "platform/ssh/error.h"
#include "platform/ssh/kex.h"
#include "platform/ssh/packet.h"
#include "tests/fuzz/ssh_packet_fuzz_common.h"

using namespace tolvan::ssh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  PacketDecoder decoder;
  decoder.setCipher(fuzz::fuzzCipher(data[0] % fuzz::kSuites, false));
  ByteView rest(data + 1, size - 1);
  try {
    // Two pieces, so a packet split across reads is exercised.
    size_t half = rest.size() / 2;
    decoder.feed(rest.first(half));
    while (decoder.next()) {
    }
    decoder.feed(rest.subspan(half));
    while (auto p = decoder.next()) {
      const ByteView payload = p->bytes;
      if (payload.empty()) continue;
      try {
        if (payload[0] == 20) (void)parseKexInit(payload);
        if (payload[0] == 7) (void)parseExtInfo(payload);
        Reader r(payload);
        r.byte();
        (void)r.nameList();
        (void)r.mpint();
      } catch (const Error&) {
      }
    }
  } catch (const Error&) {
  }
  return 0;
}
