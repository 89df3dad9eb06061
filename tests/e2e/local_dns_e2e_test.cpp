// Local names inside the tunnel on a home network, under the service's DNS
// confinement: the client's physical side is a home router with its own
// dnsmasq, which the link's DNS settings name; the node's dnsmasq answers
// everything else. Each resolver's query log tells who was asked.

#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/filter/filter.h"
#include "service/engines/dns_confinement.h"
#include "tests/e2e/split_dns_bed.h"

namespace orvix {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHomeHosts =
    "192.168.77.10 printer\n192.168.77.11 nas.lan\n192.168.77.20 wiki.corp.test\n"
    "192.168.77.21 www.corp.test\n192.168.77.30 db.office.test\n";
// The company's own resolver for "office.test", which is the home router here.
constexpr const char* kOverrides =
    R"({"local_dns":[{"domain":"office.test","resolvers":["192.168.77.1"]}]})";

class LocalDNSRoad : public e2e::SplitDNSBed {
 protected:
  // No routing plan: the tunnel's DNS connections are the local router's.
  LocalDNSRoad() : e2e::SplitDNSBed(/*homeNetwork=*/true, /*routing=*/"") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(e2e::SplitDNSBed::SetUp());
    if (IsSkipped()) return;
    std::ofstream(dir_ / "home-hosts") << kHomeHosts;
    ASSERT_NO_FATAL_FAILURE(startHomeResolver("home-hosts", {"lan", "corp.test", "office.test"}));
  }
  void TearDown() override {
    confinement_.reset();
    e2e::SplitDNSBed::TearDown();
  }

  // Starts the core with the link's DNS settings in files only its threads
  // see: a mount namespace of their own with an empty /run, where the
  // settings of the client's physical link are what networkd would have
  // written (no resolver service answers there), a public server beside
  // the home router's. Then closes port 53 around the tunnel as the service
  // does.
  void startConfined() {
    ASSERT_NO_FATAL_FAILURE(start(kOverrides, [] {
      ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
      ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
      ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
      fs::create_directories("/run/systemd/netif/links");
      std::ofstream(fs::path("/run/systemd/netif/links") /
                    std::to_string(::if_nametoindex("veth0")))
          << "# This is private data. Do not parse.\nADMIN_STATE=configured\n"
             "DNS=198.51.100.53 192.168.77.1\nDOMAINS=corp.test\n";
    }));
    client_->enter([&] {
      auto engine = tolvan::filter::nftablesEngine();
      confinement_ = tolvan::service::OpenDnsConfinement(
          *engine, ::if_nametoindex(e2e::kSplitAdapter), [](std::string_view) {}, {});
    });
    ASSERT_TRUE(confinement_);
  }
  std::string homeLog() const { return readBedFile("home.log"); }
  std::string nodeLog() const { return readBedFile("dnsmasq.log"); }

  std::unique_ptr<tolvan::filter::Session> confinement_;
};

// Whether a dnsmasq query log ("query[A] name from …") holds `name`.
bool asked(const std::string& log, const std::string& name) {
  return log.find("] " + name + " from") != std::string::npos;
}

TEST_F(LocalDNSRoad, LocalNamesAreAskedOfTheHomeResolverAndTheRestOfTheNode) {
  ASSERT_NO_FATAL_FAILURE(startConfined());
  // The confinement holds: a query around the tunnel from a program gets
  // nowhere, while the core's own (marked) queries reach the home router.
  const std::string around = dig("printer", "A", {"+tries=1", "+time=2"}, "192.168.77.1");
  EXPECT_EQ(around.find("192.168.77.10"), std::string::npos) << around;

  // Local namespaces, single labels and private reverse zones: the home
  // router answers, and the node never hears of them.
  EXPECT_EQ(digShort("printer"), "192.168.77.10");
  EXPECT_EQ(digShort("nas.lan"), "192.168.77.11");
  EXPECT_EQ(digShort("10.77.168.192.in-addr.arpa", "PTR"), "printer.");
  // A name under the network's suffix is the tunnel's first: the node's
  // answer stands, and the home router is asked only after its NXDOMAIN.
  EXPECT_EQ(digShort("www.corp.test"), "10.97.0.3");
  EXPECT_EQ(digShort("wiki.corp.test"), "192.168.77.20");
  // An override's name goes to its resolver.
  const std::string overridden = dig("db.office.test", "A");
  EXPECT_NE(overridden.find("192.168.77.30"), std::string::npos) << overridden;
  // Any other name is the node's.
  EXPECT_EQ(digShort("web.example"), "10.97.0.1");

  const std::string home = homeLog(), node = nodeLog();
  for (const char* name : {"printer", "nas.lan", "10.77.168.192.in-addr.arpa", "db.office.test"}) {
    EXPECT_TRUE(asked(home, name)) << name << "\n" << home;
    EXPECT_FALSE(asked(node, name)) << name << "\n" << node;
  }
  EXPECT_TRUE(asked(node, "wiki.corp.test")) << node;
  EXPECT_TRUE(asked(home, "wiki.corp.test")) << home;
  EXPECT_TRUE(asked(node, "www.corp.test")) << node;
  EXPECT_FALSE(asked(home, "www.corp.test")) << home;
  EXPECT_FALSE(asked(home, "web.example")) << home;
}

TEST_F(LocalDNSRoad, AnOverriddenNameWithThePhysicalNetworkDownGetsServfail) {
  ASSERT_NO_FATAL_FAILURE(startConfined());
  EXPECT_NE(dig("db.office.test", "A").find("192.168.77.30"), std::string::npos);
  // No default route outside the tunnel: the physical network is down. The
  // carrier keeps its own route to the node.
  ASSERT_EQ(client_->run({"ip", "route", "del", "default", "via", "192.168.77.1"}), 0);
  std::string answer;
  ASSERT_TRUE(tolvan::test::waitUntil([&] {
    answer = dig("db.office.test", "A");
    return answer.find("status: SERVFAIL") != std::string::npos;
  })) << answer;
  // dig checks the reply's ID against its query's; RA is set.
  EXPECT_NE(answer.find("flags: qr rd ra;"), std::string::npos) << answer;
  EXPECT_NE(answer.find("ANSWER: 0"), std::string::npos) << answer;
  // The tunnel still answers what is its own.
  EXPECT_EQ(digShort("web.example"), "10.97.0.1");
}

}  // namespace
}  // namespace orvix
