/*
 * Feeds networkd, resolvconf and dhclient text to the parsers, then checks which source read()
 * picks for a link. The parser tests work on strings alone. The fixture test writes real files
 * below a scratch directory that read() takes as its root, so the host's own network files play no
 * part. An empty source is how the results say that nothing is known of the link.
 */
#include "platform/netcfg/link_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace tolvan::netcfg::linkfiles {
namespace {

// The result is the bare address in network order, 4 or 16 bytes, and empty for text that is
// refused. A port, a "#name" and a "%zone" are cut off, so the scope of a link-local address is
// lost here. "[::1" fails because its bracket never closes.
TEST(LinkFilesTest, ParseAddress) {
  const std::vector<std::pair<std::string, IpBytes>> cases = {
      {"192.0.2.1", {192, 0, 2, 1}},
      {" 192.0.2.1:53 ", {192, 0, 2, 1}},
      {"192.0.2.1#dns.example", {192, 0, 2, 1}},
      {"[2001:db8::1]:53", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"fe80::1%eth0", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"not-an-address", {}},
      {"", {}},
      {"[::1", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseAddress(text), want) << text;
}

TEST(LinkFilesTest, NetworkdFiles) {
  // "lab." must come out as "lab", without the root dot, and the server's ":53" is dropped. "corp"
  // is a routing domain, so it must not turn up among the search suffixes.
  const auto link = parseNetworkdLink(
      "# This is private data. Do not parse.\nADMIN_STATE=configured\n"
      "DNS=192.168.1.1 fe80::1%2 192.168.1.2:53\nDOMAINS=office lab.\nROUTE_DOMAINS=corp\n"
      "LLMNR=yes\n");
  EXPECT_EQ(link.servers,
            (std::vector<IpBytes>{{192, 168, 1, 1},
                                  {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                  {192, 168, 1, 2}}));
  EXPECT_EQ(link.searchSuffixes, (std::vector<std::string>{"office", "lab"}));
  EXPECT_EQ(link.source, "networkd");

  const auto lease = parseNetworkdLease(
      "ADDRESS=192.168.1.20\nDNS=192.168.1.1\nDOMAINNAME=home.arpa\n"
      "DOMAIN_SEARCH_LIST=a.example b.example\n");
  EXPECT_EQ(lease.servers, (std::vector<IpBytes>{{192, 168, 1, 1}}));
  // The lease's single domain name and its search list stay in separate fields; neither is merged
  // into the other.
  EXPECT_EQ(lease.connectionSuffix, "home.arpa");
  EXPECT_EQ(lease.searchSuffixes, (std::vector<std::string>{"a.example", "b.example"}));
  // A lease with an address but no DNS data counts as knowing nothing.
  EXPECT_EQ(parseNetworkdLease("ADDRESS=192.168.1.20\n").source, "");
}

TEST(LinkFilesTest, Resolvconf) {
  // Covers a tab and a double space as separators and both comment signs. "~route.example" is left
  // out of the search list, and the bogus server is skipped without spoiling the two good ones.
  const auto d = parseResolvconf(
      "# generated\nnameserver 10.0.0.53\nnameserver\t2001:db8::53\ndomain office.example\n"
      "search lab.example  dev.example ~route.example\n; comment\nnameserver bogus\n");
  EXPECT_EQ(d.servers.size(), 2u);
  EXPECT_EQ(d.connectionSuffix, "office.example");
  EXPECT_EQ(d.searchSuffixes, (std::vector<std::string>{"lab.example", "dev.example"}));
}

TEST(LinkFilesTest, DhclientTakesTheLinksLastLease) {
  const char* leases = R"(lease {
  interface "eth0";
  fixed-address 192.168.1.20;
  option domain-name-servers 192.168.1.1;
  option domain-name "old.example";
}
lease {
  interface "wlan0";
  option domain-name-servers 172.16.0.1;
}
lease {
  interface "eth0";
  option subnet-mask 255.255.255.0;
  option domain-name-servers 192.168.1.1, 192.168.1.2;
  option domain-name "home.example";
  option domain-search "a.example", "b.example";
  renew 4 2026/12/17 10:00:00;
}
)";
  // Both the first and the third block name eth0; the later one replaces the earlier instead of
  // adding to it, so "old.example" is gone.
  const auto eth = parseDhclientLeases(leases, "eth0");
  EXPECT_EQ(eth.servers, (std::vector<IpBytes>{{192, 168, 1, 1}, {192, 168, 1, 2}}));
  EXPECT_EQ(eth.connectionSuffix, "home.example");
  EXPECT_EQ(eth.searchSuffixes, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(eth.source, "dhclient");
  EXPECT_EQ(parseDhclientLeases(leases, "wlan0").servers, (std::vector<IpBytes>{{172, 16, 0, 1}}));
  EXPECT_EQ(parseDhclientLeases(leases, "eth1").source, "");
  // A lease cut off before its end is not taken.
  EXPECT_EQ(
      parseDhclientLeases("lease {\n interface \"eth0\";\n option domain-name \"x\";\n", "eth0")
          .source,
      "");
}

class LinkFilesRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp overwrites the X's in place.
    char tmpl[] = "/tmp/tolvan-linkfiles-XXXXXX";
    root = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((root / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // test calls read().
    std::ofstream(root / rel) << text;
  }
  std::filesystem::path root;
};

// Sources are added weakest first, and each new one must displace the last: dhclient, resolvconf,
// networkd's lease, networkd's link file.
TEST_F(LinkFilesRootTest, FirstSourceThatKnowsTheLinkAnswers) {
  EXPECT_EQ(read(root, 7, "eth0").source, "");
  write("var/lib/dhcp/dhclient.eth0.leases",
        "lease {\n interface \"eth0\";\n option domain-name-servers 10.1.1.1;\n}\n");
  EXPECT_EQ(read(root, 7, "eth0").source, "dhclient");
  write("run/resolvconf/interface/eth0.inet", "nameserver 10.2.2.2\nsearch static.example\n");
  write("run/resolvconf/interface/eth0.dhclient", "nameserver 10.3.3.3\ndomain dhcp.example\n");
  write("run/resolvconf/interface/eth01.dhclient", "nameserver 10.9.9.9\n");  // another link
  const auto rc = read(root, 7, "eth0");
  EXPECT_EQ(rc.source, "resolvconf");
  // The link's two resolvconf records are merged, the dhclient one ahead of the inet one although
  // it was written later.
  EXPECT_EQ(rc.servers, (std::vector<IpBytes>{{10, 3, 3, 3}, {10, 2, 2, 2}}));
  EXPECT_EQ(rc.connectionSuffix, "dhcp.example");
  EXPECT_EQ(rc.searchSuffixes, (std::vector<std::string>{"static.example"}));
  write("run/systemd/netif/leases/7", "DNS=10.4.4.4\n");
  EXPECT_EQ(read(root, 7, "eth0").servers, (std::vector<IpBytes>{{10, 4, 4, 4}}));
  write("run/systemd/netif/links/7", "DNS=10.5.5.5\n");
  EXPECT_EQ(read(root, 7, "eth0").servers, (std::vector<IpBytes>{{10, 5, 5, 5}}));
  EXPECT_EQ(read(root, 8, "eth0").source, "resolvconf");  // networkd files are per index
  // Names that would leave the folder find nothing.
  write("run/resolvconf/x", "nameserver 10.6.6.6\n");
  // Joined to the interface folder, "../x" would reach the file just written. Index 9 has no
  // networkd files that could answer instead.
  EXPECT_EQ(read(root, 9, "../x").source, "");
}

}  // namespace
}  // namespace tolvan::netcfg::linkfiles
