/*
 * Seeds the reply decoder with envelopes of expected and unexpected types, then with texts aimed
 * at the depth count, a byte order mark and a byte that is not UTF-8.
 */
#include <string>
#include <vector>

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  // The text starting with 7 gives its length, since the NUL would otherwise be cut off.
  const std::string seeds[] = {
      R"({"status":"success","data":[{"id":1042,"location":"Frankfurt-2","protocols":[]}]})",
      R"({"status":1,"data":null})",
      R"({"status":null,"message":{"a":[1,2,{"b":"c"}]}})",
      R"({"status":"error","message":"no","error_code":"x"})",
      R"({"status":"success","data":[{"id":"1","share_id":7.0,"dns_servers":"10.0.0.1"},3]})",
      std::string(200, '[') + std::string(200, ']'),
      std::string(128, '[') + std::string(128, ']'),
      std::string("7\0", 2) + std::string(200, '['),
      R"(["\"[[[[","\\",{"k":"[{"}])",
      "\xEF\xBB\xBF{}",
      "{\"a\":\"\xff\"}",
  };
  std::vector<std::vector<uint8_t>> out;
  for (const auto& seed : seeds) out.emplace_back(seed.begin(), seed.end());
  return out;
}
