// Interface DNS settings, the primary-adapter override and its undo on an
// in-memory network table and override record.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "service/netctl/interface_dns.h"

namespace tolvan::service {
namespace {

using netcfg::InterfaceDns;
using netcfg::IpBytes;
using netcfg::Route;

// Each test starts from three interfaces and one default route through index 2, so eth0 is the
// adapter the override picks by itself. The functions under test share three things: net holds the
// settings in force, record holds what a later start can read, and state holds what the running
// process knows of its own override. The tests compare the three after each step, since an undo
// may work from state or from record alone.
class InterfaceDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net.setInterface({1, "lo", true, true, 65536, true});
    net.setInterface({2, "eth0", true, true, 1500, false});
    net.setInterface({3, "wlan0", true, true, 1500, false});
    net.setRoutes(AF_INET, {Route{AF_INET, {0, 0, 0, 0}, 0, {192, 168, 1, 1}, 2, 100, 254}});
  }
  std::vector<IpBytes> servers(uint32_t index) { return net.interfaceDns(index).value.servers; }

  netcfg::MemoryNetConfig net;
  MemoryRecord record;
  NetworkState state;
};

TEST_F(InterfaceDnsTest, ServerListsKeepIPv4Only) {
  // One usable IPv4 address is enough for success: the IPv6 address and the unreadable "x" are
  // dropped without an error.
  EXPECT_EQ(SetInterfaceDnsServers(net, 2, {"1.1.1.1", "2606:4700::1111", "x"}), 0u);
  EXPECT_EQ(servers(2), (std::vector<IpBytes>{{1, 1, 1, 1}}));
  // With no IPv4 address left the call is refused, not treated as an empty list, which would wipe
  // the server set above.
  EXPECT_EQ(SetInterfaceDnsServers(net, 2, {"2606:4700::1111"}), ERROR_INVALID_PARAMETER);
  // The length 12 counts the 7 address characters, the NUL and "junk". Without it the string would
  // end at the NUL and be a valid address.
  EXPECT_EQ(SetInterfaceDnsServers(net, 2, {std::string("9.9.9.9\0junk", 12)}),
            ERROR_INVALID_PARAMETER)
      << "an address with a NUL in it";
  EXPECT_EQ(servers(2), (std::vector<IpBytes>{{1, 1, 1, 1}}));
  EXPECT_EQ(ClearInterfaceDnsServers(net, 2), 0u);
  EXPECT_TRUE(servers(2).empty());
  net.failDnsSettings(ENOTSUP);
  EXPECT_EQ(ClearInterfaceDnsServers(net, 2), ERROR_PROC_NOT_FOUND);
  // The flush does not depend on the per-link settings that were just made to fail. A count of 1
  // also shows that the set and clear calls above did not flush.
  EXPECT_TRUE(FlushDnsCache(net));
  EXPECT_EQ(net.dnsFlushes(), 1);
}

TEST_F(InterfaceDnsTest, SuffixesAreNormalisedAndBounded) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A name is lowercased and loses one trailing dot. A leading dot, an empty label or a space
  // refuses the whole name, and the empty result means refused.
  for (const Case c : {Case{"Corp.Example.", "corp.example"}, Case{".corp", ""}, Case{"a..b", ""},
                       Case{"a b", ""}, Case{"", ""}, Case{"x", "x"}, Case{"...", ""},
                       Case{"under_score-1.example", "under_score-1.example"}}) {
    EXPECT_EQ(NormalizeDnsSuffix(c.in), c.out) << c.in;
  }
  // A single label of 254 characters exceeds both DNS limits, 63 for a label and 253 for a whole
  // name.
  EXPECT_EQ(NormalizeDnsSuffix(std::string(254, 'a')), "");

  InterfaceDns dns;
  dns.connectionSuffix = "";
  // With no connection suffix, the first valid search suffix becomes the domain. "bad suffix" is
  // dropped for its space, "First.Example" is taken in lower case, its duplicate disappears, and
  // of s1 to s9 the first eight stay in the list.
  dns.searchSuffixes = {"bad suffix",
                        "First.Example",
                        "first.example",
                        "s1",
                        "s2",
                        "s3",
                        "s4",
                        "s5",
                        "s6",
                        "s7",
                        "s8",
                        "s9"};
  net.setDns(2, dns);
  std::string domain;
  std::vector<std::string> list;
  ASSERT_EQ(GetInterfaceDnsSuffixes(net, 2, domain, list), 0u);
  EXPECT_EQ(domain, "first.example");
  EXPECT_EQ(list, (std::vector<std::string>{"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"}));
  EXPECT_EQ(GetInterfaceDnsSuffixes(net, 99, domain, list), ERROR_NOT_FOUND);

  ASSERT_EQ(SetInterfaceDnsSuffixes(net, 2, "corp.example", {"a.example"}), 0u);
  EXPECT_EQ(net.interfaceDns(2).value.connectionSuffix, "corp.example");
  // Clearing takes the search list away together with the connection suffix, though the name
  // speaks of one suffix.
  ASSERT_EQ(ClearInterfaceDnsSuffix(net, 2), 0u);
  EXPECT_TRUE(net.interfaceDns(2).value.searchSuffixes.empty());
}

// The undo puts back the servers the adapter had, not the automatic ones.
TEST_F(InterfaceDnsTest, UndoRestoresTheServersTheAdapterHad) {
  InterfaceDns statics;
  statics.servers = {{192, 0, 2, 53}, {192, 0, 2, 54}};
  net.setDns(2, statics);
  ASSERT_TRUE(OverridePrimaryAdapterDns(net, record, state, "8.8.8.8", "77.88.8.8"));
  EXPECT_EQ(state.overriddenAlias, "eth0");
  EXPECT_EQ(servers(2), (std::vector<IpBytes>{{8, 8, 8, 8}, {77, 88, 8, 8}}));
  EXPECT_EQ(record.values.at(kDnsOverrideValue), "eth0");
  // A second override keeps what was there before the first.
  ASSERT_TRUE(OverridePrimaryAdapterDns(net, record, state, "8.8.8.8", ""));
  EXPECT_TRUE(RestoreOverriddenDns(net, record, state));
  EXPECT_EQ(servers(2), statics.servers);
  // The undo clears the flag and the record together. A record left behind would make the next
  // start restore an adapter that is no longer overridden.
  EXPECT_FALSE(state.dnsOverridden);
  EXPECT_TRUE(record.values.empty());

  // An adapter with automatic servers goes back to automatic.
  net.setDns(2, {});
  ASSERT_TRUE(OverridePrimaryAdapterDns(net, record, state, "8.8.8.8", "77.88.8.8"));
  // The general restore includes the DNS undo. An empty server list is how the table shows
  // automatic servers.
  RestoreNetworkState(net, record, state);
  EXPECT_TRUE(servers(2).empty());
}

// A new process has no NetworkState from the old run, so RestoreSavedDns is given only the table
// and the record.
TEST_F(InterfaceDnsTest, StartupRestoreUsesTheRecordOfACrashedRun) {
  InterfaceDns statics;
  statics.servers = {{192, 0, 2, 53}};
  net.setDns(2, statics);
  ASSERT_TRUE(OverridePrimaryAdapterDns(net, record, state, "8.8.8.8", "77.88.8.8"));
  // The process dies here; the next start finds the record.
  EXPECT_TRUE(RestoreSavedDns(net, record));
  EXPECT_EQ(servers(2), statics.servers);
  EXPECT_TRUE(record.values.empty());
  EXPECT_FALSE(RestoreSavedDns(net, record));  // nothing recorded, nothing written

  // Implausible records are removed without acting on them.
  for (const std::string& bad : {std::string("eth|0"), std::string(600, 'e'), std::string()}) {
    // Static servers are set again in each round, so a restore that wrongly acted on the bad
    // record would show as a change.
    net.setDns(2, statics);
    record.values[kDnsOverrideValue] = bad;
    EXPECT_FALSE(RestoreSavedDns(net, record));
    EXPECT_TRUE(record.values.empty());
    EXPECT_EQ(servers(2), statics.servers);
  }
  record.values[kDnsOverrideValue] = "eth0";
  // A record that cannot be read is removed like an implausible one. The check looks at the map
  // directly, so the failing reads do not affect it.
  record.failReads = true;
  EXPECT_FALSE(RestoreSavedDns(net, record));
  EXPECT_TRUE(record.values.empty());
}

TEST_F(InterfaceDnsTest, FailedOverrideStaysRecordedForTheNextStart) {
  net.failDnsSettings(EIO);
  EXPECT_FALSE(OverridePrimaryAdapterDns(net, record, state, "8.8.8.8", "77.88.8.8"));
  EXPECT_FALSE(state.dnsOverridden);
  // The failed call leaves its record in place but does not set the flag, so the two undo
  // functions below behave differently.
  EXPECT_EQ(record.values.count(kDnsOverrideValue), 1u);
  // True here means there was nothing to undo, not that servers were restored.
  EXPECT_TRUE(RestoreOverriddenDns(net, record, state));  // acts only on an override in force
  EXPECT_EQ(record.values.count(kDnsOverrideValue), 1u);
  EXPECT_TRUE(RestoreSavedDns(net, record));
  EXPECT_TRUE(record.values.empty());

  // No adapter at all: nothing is recorded.
  netcfg::MemoryNetConfig empty;
  NetworkState fresh;
  MemoryRecord untouched;
  // Without a default route there is no adapter to choose, and the record must not be written
  // before one is found.
  EXPECT_FALSE(OverridePrimaryAdapterDns(empty, untouched, fresh, "8.8.8.8", "77.88.8.8"));
  EXPECT_TRUE(untouched.values.empty());
}

TEST_F(InterfaceDnsTest, SecondHardeningKeepsTheFirstAdapter) {
  std::mutex logMu;  // the hardening's task logs from its own thread
  std::vector<std::string> log;
  DnsHardening hardening(net, record, state, [&](const std::string& l) {
    std::lock_guard lock(logMu);
    log.push_back(l);
  });
  // Calling the restore before any hardening is allowed and returns without logging.
  hardening.RestoreDNSSync();
  EXPECT_TRUE(log.empty());  // no task: no waiting lines

  hardening.HardenPrimaryAdapterDns("step8 (bg): primary-adapter DNS hardening done");
  // This waits for the background task and then undoes its override. Once it returns the task is
  // over, so the log can be read below without the lock.
  hardening.RestoreDNSSync();
  // The task may finish before or after the restore starts waiting for it,
  // but always before the restore goes on.
  ASSERT_EQ(log.size(), 3u);
  // The first two lines are compared as a set because the task and the waiting restore may log in
  // either order. The completion line must come third.
  EXPECT_EQ(std::set<std::string>(log.begin(), log.begin() + 2),
            (std::set<std::string>{"RestoreDNSSync: waiting for in-flight DNS setup",
                                   "step8 (bg): primary-adapter DNS hardening done"}));
  EXPECT_EQ(log[2], "RestoreDNSSync: bg DNS setup completed");
  EXPECT_TRUE(servers(2).empty());

  // wlan0 becomes primary; eth0 still exists and is reused.
  net.setRoutes(AF_INET, {Route{AF_INET, {0, 0, 0, 0}, 0, {10, 0, 0, 1}, 3, 10, 254}});
  hardening.HardenPrimaryAdapterDns("step7 (bg): primary-adapter DNS hardening done");
  hardening.RestoreDNSSync();
  // The alias outlives the undo, so it still names the adapter that the second hardening took,
  // although the default route now leads through wlan0.
  EXPECT_EQ(state.overriddenAlias, "eth0");
  EXPECT_TRUE(servers(3).empty());
}

// Where the system takes no per-link DNS servers the hardening redirects
// queries instead, and says so; with neither it warns, never "done".
TEST_F(InterfaceDnsTest, HardeningWithoutPerLinkDnsRedirectsOrSaysItFailed) {
  for (const bool withFilters : {true, false}) {
    SCOPED_TRACE(withFilters ? "with filters" : "without filters");
    net.failDnsSettings(ENOTSUP);
    auto filters = std::make_shared<filter::MemoryEngine>();
    std::mutex logMu;
    std::vector<std::string> log;
    {
      // The hardening lives in an inner scope so that it is destroyed before the open sessions are
      // counted.
      DnsHardening hardening(
          net, record, state,
          [&](const std::string& l) {
            std::lock_guard lock(logMu);
            log.push_back(l);
          },
          withFilters ? filters : nullptr);
      hardening.HardenPrimaryAdapterDns("done");
      hardening.RestoreDNSSync();
      // Declared after the hardening, the lock is released before the hardening's destructor runs.
      // In the other order, a destructor that logged would block on this mutex.
      std::lock_guard lock(logMu);
      if (withFilters) {
        // The caller's "done" line is extended with the redirect's target, so the log tells which
        // of the two ways was used.
        EXPECT_NE(std::find(log.begin(), log.end(), "done (queries redirected to 8.8.8.8)"),
                  log.end());
      } else {
        EXPECT_EQ(std::find(log.begin(), log.end(), "done"), log.end());
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
          // rfind with position 0 matches only at the start, so the warning may go on with any
          // text.
          return l.rfind("WARNING: primary-adapter DNS hardening failed", 0) == 0;
        }));
      }
    }
    if (withFilters) {
      EXPECT_EQ(filters->openSessions(), 0) << "the redirect outlived the restore";
    }
  }
  // The filters themselves, as a session holds them.
  filter::MemoryEngine engine;
  int error = 0;
  auto session = engine.open(error);
  ASSERT_EQ(session->begin(), 0);
  ASSERT_EQ(AddDnsRedirectFilters(*session, {8, 8, 8, 8}, "t"), 0);
  ASSERT_EQ(session->commit(), 0);
  const auto filters = engine.filters();
  ASSERT_FALSE(filters.empty());
  // The redirect is expected last in the list, and the loop below checks the filters before it as
  // its exceptions.
  const auto& redirect = filters.back().filter;
  EXPECT_EQ(redirect.action, filter::Action::kRedirect);
  EXPECT_EQ(redirect.layer, filter::Layer::kRedirectV4);
  EXPECT_EQ(redirect.conditions.redirectTo, (IpBytes{8, 8, 8, 8}));
  EXPECT_EQ(redirect.conditions.remotePort, 53);
  for (size_t i = 0; i + 1 < filters.size(); ++i) {
    EXPECT_EQ(filters[i].filter.action, filter::Action::kPermit);
    // The heavier filter wins. An exception at or below the redirect's weight would not keep its
    // queries from being redirected.
    EXPECT_GT(filters[i].filter.weight, redirect.weight) << "an exception loses to the redirect";
  }
  // Three bytes are not an IPv4 address, so the call is refused.
  EXPECT_EQ(AddDnsRedirectFilters(*session, {8, 8, 8}, "t"), EINVAL);
}

}  // namespace
}  // namespace tolvan::service
