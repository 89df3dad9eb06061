#include <cstdint>
#include <vector>

namespace {

// One step: the op byte, the stream's index, then the op's own fields.
void step(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes) {
  out.insert(out.end(), bytes);
}

}  // namespace

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  std::vector<std::vector<uint8_t>> seeds;
  for (uint8_t flags : {0, 1, 2, 3}) {
    // In order on a flow, then a gap and a run of early chunks past it.
    std::vector<uint8_t> early = {flags};
    step(early, {0, 1, 0, 0, 1, 0x40, 0x00, 3});
    step(early, {0, 1, 0, 5, 1, 0x3f, 0xff, 40});
    step(early, {6, 0, 0x10, 0x00});
    seeds.push_back(early);
    // Early chunks on the control stream, far apart, and one-byte ones.
    std::vector<uint8_t> control = {flags};
    step(control, {0x40, 0, 0, 9, 1, 0x3f, 0xff, 200});
    step(control, {0xa0, 2, 0, 3, 1, 0, 0, 255});
    step(control, {0, 2, 0, 2, 1, 0, 0, 255});
    seeds.push_back(control);
    // A probe flood on one carrier, answers on another, time between.
    std::vector<uint8_t> probes = {flags};
    step(probes, {3, 0, 0, 0, 0, 7, 0, 20, 100});
    step(probes, {6, 0, 0x0f, 0xa0});
    step(probes, {0x4b, 0, 0, 0, 0, 7, 0, 20, 1});
    seeds.push_back(probes);
    // Writes that the pump sends, their acknowledgements, a FIN, a resume,
    // a read and a close.
    std::vector<uint8_t> acks = {flags};
    step(acks, {0x47, 0, 0, 0x9c, 0x40});
    step(acks, {6, 0, 0, 40});
    step(acks, {1, 1, 1, 0, 0, 0xff, 0xff, 2, 1, 2, 4, 3, 0, 0, 0, 9, 0, 0, 0, 9});
    step(acks, {0x41, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0x80, 0});
    step(acks, {2, 1, 4});
    step(acks, {4, 1, 2, 0});
    step(acks, {5, 1, 1});
    step(acks, {7, 1, 1, 0x10, 0});
    step(acks, {0x87, 1, 0});
    step(acks, {0, 4, 0, 1, 1, 0, 9, 2});
    seeds.push_back(acks);
  }
  return seeds;
}
