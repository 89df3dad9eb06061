#include <string>
#include <vector>

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  const std::string seeds[] = {
      "client\ndev tun\nproto udp\nremote vpn.example.com 1194 udp\nnobind\npersist-key\n"
      "remote-cert-tls server\ncipher AES-256-GCM\nverb 3\nca [inline]\n<ca>\n"
      "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</ca>\n"
      "tls-auth [inline] 1\n<tls-auth>\nkey\n</tls-auth>\n",
      "--client\r\n--dev TAP0\r\n--remote 10.0.0.1 443 tcp-client\r\nsetenv FORWARD_COMPATIBLE "
      "1\r\n",
      "client\ndev tun\nremote a 1\nup /bin/sh\nscript-security 2\n",
      "client\ndev tun\nremote a 1\n<key>\nup x\n</key>\nauth-user-pass\n",
      // Blocks the engine closes or opens where a line-by-line reader would not.
      "client\ndev tun\nremote a 1\n<ca>\nx\n</ca>x\nup "
      "/bin/sh\n<cert>\n</ca>\n<cert>\ny\n</cert>\n",
      "client\ndev tun\nremote a 1\n<ca>\nx\n</CA>\n<key>\n</ca>\nlog /x\n<cert>\n</key>\n",
      "setenv FORWARD_COMPATIBLE 1\nclient\ndev tun\nremote a 1\n<tls-crypt-v2>\xC2\xA0\nup x\n"
      "</tls-crypt-v2>\n",
      "client\ndev tun\nremote a 1\n<ca>\n" + std::string(255, 'A') +
          "</ca>\nup x\n<cert>\n</ca>\n",
      "client\n\"dev\" 'tun'\nremote a\\ b 1\n\\#up x\n--<key>\n k\n  </key> x\n",
      // The engine's own spellings: a byte-order mark, its other blanks, a
      // quote that ends a word, the words past its sixteenth, a NUL.
      "\xEF\xBB\xBF\v\fclient\v\ndev\f\"tun\"'x'\nremote a 1 udp\n<ca>\n\r</ca>\n",
      "client\ndev tun\nremote a 1\npull-filter ignore a b c d e f g h i j k l m n \"o\n",
      std::string("client\ndev tun\nremote a 1\nverb 3\0\nup x\n", 39),
  };
  std::vector<std::vector<uint8_t>> out;
  for (const auto& seed : seeds) out.emplace_back(seed.begin(), seed.end());
  return out;
}
