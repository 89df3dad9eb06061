/*
 * Offers one sample text for each kind of link file; the target runs all its parsers on whichever
 * it gets.
 */
#include <string>
#include <vector>

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  std::vector<std::vector<uint8_t>> seeds;
  for (std::string text : {
           // This text mixes a scoped address, a port with a server name, a "~" domain and a
           // trailing dot. The lease below names eth0, the interface the target asks for.
           std::string(
               "DNS=192.168.1.1 fe80::1%2 10.0.0.1:53#dns.example\nDOMAINS=office ~corp lab.\n"),
           std::string(
               "DNS=10.0.0.1\nDOMAINNAME=home.arpa\nDOMAIN_SEARCH_LIST=a.example b.example\n"),
           std::string(
               "nameserver 10.0.0.53\nnameserver [2001:db8::53]:53\ndomain office\nsearch a b\n"),
           std::string(
               "lease {\n  interface \"eth0\";\n  option domain-name-servers 192.168.1.1, "
               "192.168.1.2;\n  option domain-name \"home.example\";\n  option domain-search "
               "\"a.example\", \"b.example\";\n}\n"),
       }) {
    seeds.emplace_back(text.begin(), text.end());
  }
  return seeds;
}
