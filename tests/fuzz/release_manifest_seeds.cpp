// Manifests as the bucket serves them and armored signatures of the shapes
// GnuPG writes (the packets are not valid signatures of the fuzz key).

#include <cstdint>
#include <string>
#include <vector>

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  const std::string sig =
      "-----BEGIN PGP SIGNATURE-----\nComment: x\n\n"
      "iQEzBAABCAAdFiEEAAAAAAAAAAAAAAAAAAAAAAAAAAAFAmAAAAAACgkQAAAAAAAAAAAAAAAA\n"
      "=AAAA\n-----END PGP SIGNATURE-----\n";
  const std::vector<std::string> seeds = {
      R"({"version":"1.5.0","files":[{"key":"TolvanVPN-Setup.exe","version":"1.5.0","bytes":100,)"
      R"("sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
      R"("url":"https://bucket.example/TolvanVPN-Setup.exe","versioned_url":"https://bucket.example/1.5.0/x.exe"}],)"
      R"("channels":{"play":"1.4.0"}})",
      R"({"files":[{"key":"TolvanVPN-Setup.exe","version":"1.99999999999999999999"}]})",
      "{\"a\":1}\n" + sig,
      "data\r\n" + sig,
      "\n-----BEGIN PGP SIGNATURE-----\n\nwsBcBAABCAAQBQJgAAAACRAAAAAAAAAAAAAA\n-----END PGP SIGNATURE-----",
  };
  std::vector<std::vector<uint8_t>> out;
  for (const auto& seed : seeds) out.emplace_back(seed.begin(), seed.end());
  return out;
}
