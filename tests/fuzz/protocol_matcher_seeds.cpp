/*
 * Seeds the matcher target with rule lines followed by hosts to look up, many of them where rules
 * overlap: in the third text both domains cover deep.mail.example.com, and the earlier rule must
 * win.
 */
#include <string>
#include <vector>

std::vector<std::vector<uint8_t>> fuzzSeeds() {
  // The second newline ending the last text makes an empty host, which is looked up too.
  const std::string texts[] = {
      "N 10.0.0.0/8\nD example.com\n+D mail.example.com\n+N 2001:db8::/32\n"
      "10.1.2.3\nMAIL.Example.COM.\nother.example.com\n2001:db8::1%eth0\n::ffff:10.9.9.9\n",
      "N 0.0.0.0/0\nN ::/0\nD a.io\n192.0.2.1\n::1\na.io..\nb.a.io\n",
      "D deep.mail.example.com\nD example.com\ndeep.mail.example.com\nx.deep.mail.example.com\n",
      "N ::ffff:0.0.0.0/96\n::ffff:0:1\n::ffff:1.2.3.4\n",
      "N 10.1.2.3/8\n+N 10.1.0.0/16\n10.1.200.1\n\n",
  };
  std::vector<std::vector<uint8_t>> seeds;
  for (const auto& t : texts) seeds.emplace_back(t.begin(), t.end());
  return seeds;
}
