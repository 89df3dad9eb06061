// Seeds: status files as the helper writes them, and deployment files.

#include <cstdint>
#include <string>
#include <vector>

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  // An even first byte selects the status reader, an odd one the release key reader. 4294967295 is
  // the largest unsigned 32-bit uid. The third status lacks its closing brace, like a file cut
  // short, and the last key file has an empty key and a number as fingerprint.
  const std::string seeds[] = {
      std::string(1, '\0') + "{\"state\":\"running\",\"code\":0,\"words\":\"\",\"uid\":1000}\n",
      std::string(1, '\0') +
          "{\"state\":\"failed\",\"code\":100,\"words\":\"E: Broken "
          "packages\",\"uid\":4294967295}\n",
      std::string(1, '\0') + "{\"state\":\"installed\",\"code\":0,\"words\":\"\",\"uid\":0",
      std::string(1, '\1') +
          "{\"service_socket\":\"/run/x.sock\",\"update_release_key\":\"AAAA\","
          "\"update_release_fingerprint\":\"0123456789ABCDEF0123456789ABCDEF01234567\"}",
      std::string(1, '\1') + "{\"update_release_key\":\"\",\"update_release_fingerprint\":7}",
  };
  std::vector<std::vector<uint8_t>> out;
  for (const auto& seed : seeds) out.emplace_back(seed.begin(), seed.end());
  return out;
}
