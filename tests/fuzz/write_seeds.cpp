// Writes a fuzz target's seeds into a corpus folder.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

// Defined by the seeds source this program is linked with, so the same main serves different
// targets.
std::vector<std::vector<uint8_t>> fuzzSeeds();

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  int n = 0;
  for (const auto& seed : fuzzSeeds()) {
    // The folder must exist already, since ofstream creates files but no folders.
    std::ofstream out(std::string(argv[1]) + "/seed-" + std::to_string(n++), std::ios::binary);
    out.write(reinterpret_cast<const char*>(seed.data()),
              static_cast<std::streamsize>(seed.size()));
    // A failed open leaves the stream in a failed state, so one check after the write covers it
    // too.
    if (!out) return 1;
  }
  return 0;
}
