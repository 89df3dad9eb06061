/*
 * Provides NUL-terminated argument lists, including empty arguments and unterminated tails.
 */
#include <cstdint>
#include <string>
#include <vector>

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  // Explicit lengths keep the embedded NULs: 19 + 1 + 11 + 1 = 32 for the first.
  const std::string seeds[] = {
      std::string("/usr/bin/tolvan_vpn\0--minimized\0", 32),
      std::string("tolvanvpn://share?token=abc\0", 28),
      std::string("\0\0\0", 3),
      std::string("no end"),
      std::string("a\0b\0trailing", 12),
  };
  std::vector<std::vector<uint8_t>> out;
  for (const auto& seed : seeds) out.emplace_back(seed.begin(), seed.end());
  return out;
}
