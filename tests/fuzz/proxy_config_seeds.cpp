/*
 * Seeds the proxy target with vless, trojan, ss, vmess and socks links, a host and port text, and
 * an Xray configuration in JSON.
 */
#include <string>
#include <vector>

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  // The trojan link writes the @ of its password as %40, so that it does not end the user part
  // early, and brackets its IPv6 host to keep the address's colons apart from the port's.
  const std::string seeds[] = {
      "vless://123e4567-e89b-12d3-a456-426614174000@vpn.example.com:443?type=ws&security=tls"
      "&path=%2Fws&host=cdn.example.com&sni=a.example#name",
      "trojan://p%40ss@[2001:db8::1]:443?sni=vpn.example.com",
      "ss://YWVzLTI1Ni1nY206cHc@vpn.example.com:8388#n",
      "vmess://"
      "eyJhZGQiOiJ2cG4uZXhhbXBsZS5jb20iLCJwb3J0IjoiNDQzIiwiaWQiOiIxMjNlNDU2Ny1lODliLTEyZDMtYTQ1Ni00"
      "MjY2MTQxNzQwMDAiLCJuZXQiOiJ3cyJ9",
      "socks://dTpw@vpn.example.com:1080",
      "host=vpn.example.com\nport=1080\n",
      R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"a.example",)"
      R"("port":443,"users":[{"id":"123e4567e89b12d3a456426614174000"}]}]}}]})",
  };
  std::vector<std::vector<uint8_t>> out;
  for (const auto& seed : seeds) out.emplace_back(seed.begin(), seed.end());
  return out;
}
