/*
 * Supplies request lines for the control pipe target, each behind the mode byte that sets its
 * chunking.
 */
#include <cstdint>
#include <string>
#include <vector>

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  const std::string seeds[] = {
      std::string("\x00", 1) + "{\"id\":7,\"method\":\"status\"}\n",
      std::string("\x06", 1) +
          "{\"id\":\"a\",\"method\":\"connect\",\"params\":{\"service\":\" x \","
          "\"wait\":true,\"mtu\":\"0x10\",\"dns\":[\" 1.1.1.1 \",null,\"\",5]}}\r\n",
      std::string("\x0f", 1) + "abcdefgh\nnext\n",
      std::string("\x02", 1) + "a\nb\r\nc",
      std::string("\x10", 1) + "\xef\xbb\xbf {\"params\":[1]}\n   \n[1]\n{}\n\xff\xfe\n",
      std::string("\x03", 1) +
          "{\"id\":1.5,\"method\":true,\"params\":{\"id\":-9223372036854775808}}\n",
  };
  std::vector<std::vector<uint8_t>> out;
  for (const auto& seed : seeds) out.emplace_back(seed.begin(), seed.end());
  return out;
}
