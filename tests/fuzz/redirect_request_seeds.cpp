/*
 * Seeds the redirect reader with a code, a refusal and requests that stray from them: another path
 * or method, a repeated state, a bad percent escape.
 */
#include <cstdint>
#include <string>
#include <vector>

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  // Must stay equal to the state in the fuzz target, or no seed could reach a decision.
  const std::string state = "Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4cXV1eHF1dXg";
  // The fifth text lacks the closing blank line, so it reads as incomplete.
  const std::string seeds[] = {
      "GET /?code=4%2F0Ab&scope=email&state=" + state +
          " HTTP/1.1\r\nHost: 127.0.0.1:41234\r\nUser-Agent: x\r\n\r\n",
      "GET /?error=access_denied&state=" + state + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /favicon.ico HTTP/1.1\r\n\r\n",
      "POST /?code=x&state=" + state + " HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
      "GET /?code=a&error=b&state=" + state + "&state=x HTTP/1.1\r\n",
      "GET http://127.0.0.1/?code=%zz&state=" + state + "#frag HTTP/1.0\r\n\r\n",
  };
  std::vector<std::vector<uint8_t>> out;
  for (const auto& seed : seeds) out.emplace_back(seed.begin(), seed.end());
  return out;
}
