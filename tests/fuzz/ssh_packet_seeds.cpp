/*
 * Encodes the same three payloads under each cipher suite and returns one seed per suite: a
 * selector byte, then the packets as one stream.
 */
#include <vector>

#include "platform/ssh/kex.h"
#include "platform/ssh/packet.h"
#include "tests/fuzz/ssh_packet_fuzz_common.h"

using namespace tolvan::ssh;

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  KexInit k;
  k.cookie = Bytes(16, 1);
  k.kex = {"curve25519-sha256", "ext-info-c"};
  k.hostKey = {"ssh-ed25519"};
  k.cipherCs = k.cipherSc = {"aes128-gcm@openssh.com"};
  k.macCs = k.macSc = {"hmac-sha2-256-etm@openssh.com"};
  k.compCs = k.compSc = {"none"};
  const std::vector<Bytes> payloads = {
      encodeKexInit(k),
      Writer(7).u32(1).string("server-sig-algs").string("ssh-ed25519").bytes(),
      Writer(94).u32(0).string("channel data").bytes(),
  };
  std::vector<std::vector<uint8_t>> seeds;
  for (int suite = 0; suite < fuzz::kSuites; ++suite) {
    // Each suite gets a new encoder, as the target makes a new decoder for each input, so both
    // sides start from the same cipher state.
    PacketEncoder encoder;
    encoder.setCipher(fuzz::fuzzCipher(suite, true));
    // The target takes this byte modulo kSuites, which is 4, so 0 to 3 come back unchanged and the
    // matching cipher is chosen.
    Bytes seed = {uint8_t(suite)};
    for (const auto& p : payloads) encoder.encode(p, seed);
    seeds.push_back(seed);
  }
  return seeds;
}
