/*
 * Gives the configuration fuzz target its starting texts, from full interface and peer sections
 * down to short fragments, and returns them as bytes.
 */
#include <string>
#include <vector>

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  // Being a std::string, this makes each + chain below a concatenation; two bare literals cannot
  // be added.
  const std::string key = "YAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  // No seed holds a carriage return, so one that passes a check also goes through the target's
  // CRLF pass.
  const std::string seeds[] = {
      "[Interface]\nPrivateKey = " + key + "\nAddress = 10.8.0.2/32, fd00::2\nDNS = 1.1.1.1\n\n" +
          "[Peer]\nPublicKey = " + key + "\nPresharedKey = " + key +
          "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = [2001:db8::1]:51820\n",
      "[Interface]\nPrivateKey = " + key + "\nAddress = 10.8.0.2\nJc = 4\nJmin = 40\nJmax = 70\n" +
          "S1 = 20\nS2 = 30\nS3 = 40\nS4 = 50\nH1 = 1-5\nH2 = 6\nH3 = 7\nH4 = 8\n" +
          "HeaderProtectionKey = " + key + "\nI1 = <b 0x01><r 16>\n[Peer]\nPublicKey = " + key +
          "\nAllowedIPs = 0.0.0.0/0\nEndpoint = vpn.example.com:51820\n",
      "[Interface]\nPostUp = id\n",
      "; c\n[peer]\nendpoint=a:1\n",
  };
  std::vector<std::vector<uint8_t>> out;
  for (const auto& seed : seeds) out.emplace_back(seed.begin(), seed.end());
  return out;
}
