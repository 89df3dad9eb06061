#pragma once

// A throw-away GnuPG home with keys made at test time, signing as a release
// would be signed: the real OpenPGP peer of the signature check.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvan::testing {

// Standard Base64 with padding.
std::string base64(const std::vector<std::uint8_t>& data);

class GpgHome {
 public:
  GpgHome();
  ~GpgHome();
  GpgHome(const GpgHome&) = delete;
  GpgHome& operator=(const GpgHome&) = delete;

  // Makes an RSA key of `bits` for `uid`; gives its fingerprint (40 upper-case hex digits).
  std::string makeKey(const std::string& uid, int bits);
  // The standard Base64 of the key's public-key packet body, as the app holds it.
  std::string publicKeyBase64(const std::string& fingerprint);
  // An armored detached signature of `data`; `extra` adds gpg options
  // ("--digest-algo", "SHA384", "--textmode").
  std::string sign(const std::string& fingerprint, const std::string& data,
                   const std::vector<std::string>& extra = {});
  // gpgv's verdict on the signature with this key alone.
  bool gpgvAccepts(const std::string& fingerprint, const std::string& data, const std::string& signature);
  const std::filesystem::path& folder() const { return home_; }

 private:
  int run(const std::vector<std::string>& argv, std::string* out = nullptr, const std::string& in = {});
  std::filesystem::path home_;
};

}  // namespace tolvan::testing
