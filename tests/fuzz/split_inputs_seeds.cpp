/*
 * Gives the split-tunnelling fuzz target its starting inputs, written as text and returned as raw
 * bytes, since the target takes a pointer and a size.
 */
#include <string>
#include <vector>

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  // The last seed states its length, 8 + 1 + 4 = 13, because a string built from the bare literal
  // would end at the embedded NUL.
  const std::string seeds[] = {
      "https://WWW.Example.COM/a/b",
      "[2001:db8::1]:443",
      "10.0.0.0/8",
      "vless://b831381d-6324-4d53-ad4f-8cda48b30811@[2001:db8::1]:443?security=reality&pbk=K"
      "&type=xhttp&path=%2Fx&mode=auto#name",
      "vmess://"
      "eyJhZGQiOiJhLmV4YW1wbGUiLCJwb3J0IjoiNDQzIiwiaWQiOiJ4IiwibmV0Ijoid3MiLCJ0bHMiOiJ0bHMifQ==",
      "trojan://p%40ss@t.example:443?sni=s&type=grpc&serviceName=g",
      "ss://YWVzLTEyOC1nY206cHc@s.example:8388#x",
      "ss://YWVzLTEyOC1nY206cHdAcy5leGFtcGxlOjgzODg#old",
      "socks://dTpw@192.0.2.1:1080",
      std::string("10.0.0.1\0junk", 13),
  };
  std::vector<std::vector<uint8_t>> out;
  for (const auto& s : seeds) out.emplace_back(s.begin(), s.end());
  return out;
}
