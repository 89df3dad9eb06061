// Runs a fuzz target without libFuzzer: over a fixed set of seeds and a
// bounded number of deterministic mutations of them, so that the ordinary and
// sanitizer builds exercise the target too.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
std::vector<std::vector<uint8_t>> fuzzSeeds();

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
  std::mt19937_64 random(20261215);
  const auto seeds = fuzzSeeds();
  for (const auto& seed : seeds) LLVMFuzzerTestOneInput(seed.data(), seed.size());
  for (long i = 0; i < iterations; ++i) {
    std::vector<uint8_t> input = seeds[random() % seeds.size()];
    const int edits = 1 + random() % 4;
    for (int e = 0; e < edits; ++e) {
      switch (random() % 4) {
        case 0:
          if (!input.empty()) input[random() % input.size()] = static_cast<uint8_t>(random());
          break;
        case 1:
          input.insert(input.begin() + (input.empty() ? 0 : random() % input.size()),
                       static_cast<uint8_t>(random()));
          break;
        case 2:
          if (!input.empty()) input.erase(input.begin() + random() % input.size());
          break;
        default:
          input.resize(input.empty() ? 0 : random() % input.size());
      }
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%ld inputs, no finding\n", iterations + static_cast<long>(seeds.size()));
  return 0;
}
