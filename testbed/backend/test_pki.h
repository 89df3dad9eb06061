#pragma once

// The backend's throw-away key material, made on first start in its state
// folder: a CA and a server certificate for 127.0.0.1, localhost and the
// address it listens on (the tests add the CA as a trust root) and the
// Ed25519 key that signs profiles and feature grants.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvan::testbed {

struct BackendKeys {
  std::string caPem;     // state/ca.pem
  std::string certPath;  // state/server.pem
  std::string keyPath;   // state/server.key
  std::array<uint8_t, 32> signingSeed{};
  std::array<uint8_t, 32> signingPublic{};
  std::string signingKeyId = "testbed-1";
};

// Reads the files when they exist, else makes and writes them (0600 keys);
// the server's certificate names localhost, 127.0.0.1, `host` and `names`
// (addresses among them as IP names).
BackendKeys loadOrMakeKeys(const std::string& stateDir, const std::string& host = "127.0.0.1",
                           const std::vector<std::string>& names = {});

// A self-signed certificate of its own for one IPv4 address (in its
// subjectAltName), with no CA behind it: the measurement points' kind, which
// a client trusts by that certificate alone.
struct SelfSignedKeys {
  std::string certPem;
  std::string certPath;
  std::string keyPath;
};
SelfSignedKeys makeSelfSigned(const std::string& dir, const std::string& name,
                              const std::string& ipv4);

}  // namespace tolvan::testbed
