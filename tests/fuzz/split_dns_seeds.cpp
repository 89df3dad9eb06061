/*
 * Builds seeds of two kinds, binary DNS queries and plain text such as HTTP requests and JSON
 * documents, and returns them all as byte vectors. Both kinds pass through std::string, which
 * keeps the zero bytes a query is full of.
 */
#include <cstdint>
#include <string>
#include <vector>

namespace {

// A query for `name` of `type`, with ID 0x1234 and recursion desired.
std::string query(const std::string& name, std::uint16_t type) {
  // The 12-byte header, with a question count of 1. A brace list keeps its zeros, where a plain
  // literal would end at the first.
  std::string m = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::size_t start = 0;
  while (start < name.size()) {
    // On the last label find gives npos, so min falls back to the name's end and start then passes
    // it, ending the loop. "direct.example" becomes 6 direct 7 example.
    const auto dot = std::min(name.find('.', start), name.size());
    m += static_cast<char>(dot - start);
    m += name.substr(start, dot - start);
    start = dot + 1;
  }
  m += '\0';
  // High byte first: type 65 is written 0x00, 0x41.
  m += static_cast<char>(type >> 8);
  m += static_cast<char>(type & 0xff);
  m += std::string("\x00\x01", 2);
  return m;
}

}  // namespace

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  const std::string seeds[] = {
      query("www.routed.example", 1),
      query("www.routed.example", 28),
      query("direct.example", 65),
      query("other.example", 1),
      "GET / HTTP/1.1\r\nHost: blocked.example:80\r\n\r\n",
      "GET / HTTP/1.0\r\nhost : <x>\r\n\r\n",
      R"({"/usr/bin/curl":"direct","/opt/app/1.2.3/app":"7"})",
      R"({"schema_version":1,"owner_epoch":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
      R"("auth_binding":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
      R"("payload_sha256":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",)"
      R"("command_nonce":"0123456789abcdef0123456789abcdef","service_id":"42","title":"T",)"
      R"("body":"B\nb","action_title":"A","enabled":true,"permission":"unknown"})",
      R"({"orvix_request":"block_notice_snapshot",)"
      R"("owner_epoch":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
      R"("command_nonce":"0123456789abcdef0123456789abcdef",)"
      R"("auth_binding":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"})",
  };
  std::vector<std::vector<uint8_t>> out;
  for (const auto& s : seeds) out.emplace_back(s.begin(), s.end());
  return out;
}
