#include <cstdint>
#include <vector>

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  return {
      // Choice, then a reply with an IPv4, an IPv6 address and a name.
      {5, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38},
      {5, 0, 5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90, 'x'},
      {5, 0, 5, 0, 0, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 53},
      {5, 0, 5, 0, 0, 1, 10, 0, 0, 1, 0, 0},
      // Refusals: authentication wanted, a failed command, another version.
      {5, 2},
      {5, 0, 5, 4, 0, 1, 0, 0, 0, 0, 0, 0},
      {4, 0, 5, 0, 0, 1},
      // Datagrams from the relay.
      {0, 0, 0, 1, 192, 0, 2, 1, 0, 53, 'd', 'n', 's'},
      {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187, 'q'},
      {0, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 80, 'p'},
      {0, 0, 1, 1, 192, 0, 2, 1, 0, 53},
  };
}
