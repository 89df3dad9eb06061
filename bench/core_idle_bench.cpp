// What the core costs a computer that keeps a tunnel up all day with
// nothing to carry, in the process that holds it (as the service does): CPU
// in per cent of one core and its threads' wake-ups a second, loaded with no
// tunnel, then connected on the v1 pool of four carriers and on a v2 session,
// each with the service's four adapter queues, against OpenSSH's `ssh -N`
// holding a session to the same sshd over the same stretch of time. Then a
// burst of 5,000 spoofed SYNs into the adapter: a real connection's time to
// its first byte during and after the burst against before it, and the
// process's resident memory 60 s after the burst against before it.
// Needs root (namespaces, TUN, sshd).
//
//   core_idle_bench [seconds per case, default 20]

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ssh_bench_support.h"
#include "bench/started_core.h"
#include "bench/thread_usage.h"
#include "platform/netstack/header/ip.h"
#include "platform/netstack/header/tcp.h"
#include "tests/core/tunnel/grant_test_support.h"
#include "tests/e2e/e2e_support.h"
#include "tests/platform/ssh/node_sshd.h"

using namespace orvix;
using namespace tolvan::bench::started;
using tolvan::bench::Clock;
using tolvan::bench::must;
using tolvan::bench::since;
namespace sshtest = tolvan::ssh::test;

namespace {

constexpr int kQueues = 4;  // the service's adapter queues on this machine's processors
constexpr double kGoalCore = 0.2;
constexpr double kGoalWakeups = 5.0;

using tolvan::bench::Cost;
using tolvan::bench::costOf;
using tolvan::bench::Usage;
using tolvan::bench::usageOf;

// This process: the threads that ended within the stretch count too.
Usage usageOfSelf() {
  Usage u = usageOf(::getpid());
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  u.whole = tolvan::bench::ThreadUsage{double(ts.tv_sec) + double(ts.tv_nsec) / 1e9,
                                       r.ru_nvcsw + r.ru_nivcsw, ""};
  return u;
}

// Ours and the baseline's cost over the same `seconds`.
std::pair<Cost, Cost> measure(pid_t baseline, double seconds) {
  const Usage ours0 = usageOfSelf(), base0 = usageOf(baseline);
  const auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double took = since(begin);
  return {costOf(ours0, usageOfSelf(), took), costOf(base0, usageOf(baseline), took)};
}

int missed = 0;

void print(const char* what, const Cost& ours, const Cost& ssh) {
  const bool met = ours.corePercent <= kGoalCore && ours.wakeupsPerSecond <= kGoalWakeups;
  if (!met) ++missed;
  // An idle ssh -N often wakes not once in the stretch: its ratio is then
  // taken against one wake-up in the stretch, the resolution of the count.
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.1f",
                ours.wakeupsPerSecond / std::max(ssh.wakeupsPerSecond, 1.0 / ours.seconds));
  std::printf(
      "core_idle %-22s: %6.3f %% of a core, %6.1f wake-ups/s; ssh -N idle %6.3f %%, %6.1f "
      "wake-ups/s; wake-up ratio %s (goal <= %.1f %% and <= %.0f wake-ups/s: %s)\n",
      what, ours.corePercent, ours.wakeupsPerSecond, ssh.corePercent, ssh.wakeupsPerSecond, ratio,
      kGoalCore, kGoalWakeups, met ? "met" : "MISSED");
  std::printf("  woken most: %s\n", ours.wakers.c_str());
  std::fflush(stdout);
}

double residentMiB() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// SYN `n` of the burst, from a source that never answers, to the greeter.
std::vector<std::uint8_t> spoofedSyn(std::uint32_t n) {
  namespace h = tolvan::netstack::header;
  const auto src = tolvan::netstack::Address::v4(10, 111, static_cast<std::uint8_t>(n >> 8),
                                                 static_cast<std::uint8_t>(1 + n % 250));
  const auto dst = *tolvan::netstack::Address::parse(kTarget);
  h::TcpHeader t;
  t.srcPort = static_cast<std::uint16_t>(20000 + n % 40000);
  t.dstPort = kGreeterPort;
  t.seq = 1000 + n;
  t.flags = h::kTcpSyn;
  t.window = 65535;
  std::vector<std::uint8_t> tcp(h::kTcpMinHeader);
  h::writeTcp(tcp.data(), t);
  h::finishTcpChecksum(tcp, src, dst);
  std::vector<std::uint8_t> p(20 + tcp.size());
  h::Ipv4Header ip;
  ip.headerLength = 20;
  ip.totalLength = static_cast<std::uint16_t>(p.size());
  ip.ttl = 64;
  ip.protocol = 6;
  ip.src = src;
  ip.dst = dst;
  h::writeIpv4(p.data(), ip);
  std::copy(tcp.begin(), tcp.end(), p.begin() + 20);
  return p;
}

// Seconds from connect to the greeter's byte through the tunnel.
double firstByte(const NetNamespace& client) {
  const auto begin = Clock::now();
  if (!readFirstByte(client, kTarget, kGreeterPort, false))
    throw std::runtime_error("no first byte through the tunnel");
  return since(begin);
}

double medianFirstByte(const NetNamespace& client, int n) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) t.push_back(firstByte(client));
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// The burst goes into the adapter as the computer's stack would send it:
// through a raw socket in the client namespace, routed to the device.
void synBurst(const NetNamespace& client, std::uint32_t count) {
  int fd = -1;
  client.enter([&] { fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW); });
  if (fd < 0) throw std::runtime_error("no raw socket");
  sockaddr_in to = tolvan::bench::addressOf(kTarget, kGreeterPort);
  for (std::uint32_t n = 0; n < count; ++n) {
    const auto p = spoofedSyn(n);
    if (::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      ::close(fd);
      throw std::runtime_error("spoofed SYN not sent");
    }
  }
  ::close(fd);
}

// Packets the device's queues dropped on their way to the core's pumps.
long long deviceDrops(const NetNamespace& client) {
  std::string out;
  if (client.run({"cat", std::string("/sys/class/net/") + kAdapter + "/statistics/tx_dropped"},
                 &out) != 0)
    return -1;
  return std::atoll(out.c_str());
}

void burstLine(const NetNamespace& client, const char* pool) {
  constexpr std::uint32_t kBurst = 5000;
  const double before = medianFirstByte(client, 5);
  const double rssBefore = residentMiB();
  const long long drops = deviceDrops(client);
  synBurst(client, kBurst);
  const double during = firstByte(client);
  const long long dropped = deviceDrops(client) - drops;
  const double rssAfterBurst = residentMiB();
  std::this_thread::sleep_for(std::chrono::seconds(60));
  const double after = medianFirstByte(client, 5);
  const double rssLater = residentMiB();
  const bool met = rssLater - rssBefore <= 10 && during < 1.0;
  if (!met) ++missed;
  std::printf(
      "core_syn_burst %-17s: first byte %.1f ms during %u spoofed SYNs (%lld dropped by the "
      "device's queues before the core), %.1f ms after, against %.1f ms before (ratio %.2f); "
      "resident %.1f MiB before, %.1f MiB after the burst, %.1f MiB 60 s later (goal: answered "
      "at once, within 10 MiB: %s)\n",
      pool, during * 1e3, kBurst, dropped, after * 1e3, before * 1e3,
      before > 0 ? during / before : 0, rssBefore, rssAfterBurst, rssLater, met ? "met" : "MISSED");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  if (!sshtest::NodeSshd::available() || !tolvan::testbed::haveNetAdmin()) {
    std::printf("core_idle_bench: needs root, /usr/sbin/sshd and /dev/net/tun; skipped\n");
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  useQueues(kQueues);
  try {
    OwnedCore owned;
    tolvan::bench::ClientKey key("idlebench");
    protocol::testing::TestKey root;
    const std::string roots = tolvan::test::rootsOf(root);
    const std::string seed = protocol::EncodeBase64(sshtest::readOpenSshEd25519Seed(key.path()));
    const std::string user = tolvan::test::loginUser(tolvan::test::kDevice);
    NetNamespace client("cicl"), node("cind");
    must(client.veth("veth0", node, "veth1"), "veth");
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "10.79.0.1/24", "dev", "veth0"},
             {"ip", "link", "set", "veth0", "up"},
             {"ip", "route", "add", "default", "via", "10.79.0.2"}})
      must(client.run(cmd), "client set-up");
    nodeSetUp(node, "10.79.0.2/24", "veth1");
    sshtest::NodeSshd sshd(key.signer()->PublicKey(), {.program = ORVIX_NODE_PATH,
                                                       .ns = &node,
                                                       .listenAddress = "10.79.0.2",
                                                       .hub = true,
                                                       .loginUser = user,
                                                       .execProgram = ORVIX_NODE_PATH,
                                                       .execArguments = {"--orvix2"}});
    Greeter greeter(node);
    const std::string envelope =
        tolvan::test::signedNodeProfile(root, tolvan::test::kDevice, "10.79.0.2", sshd.port(),
                                        sshd.hostKey(), key.signer()->PublicKey());
    const std::string v2Grant =
        tunnel::testing::signedFeatures(root, "root-1", tolvan::test::kDevice, {"v2"});
    // The baseline: an idle OpenSSH session to the same sshd.
    tolvan::bench::SshForward ssh(client, sshd.port(), "10.79.0.2", key.path(), kTarget);
    std::this_thread::sleep_for(std::chrono::seconds(2));

    auto [loaded, sshLoaded] = measure(ssh.pid(), seconds);
    print("loaded, no tunnel", loaded, sshLoaded);
    struct pool {
      const char* name;
      std::string features;
    };
    const pool pools[] = {{"v1 pool connected", ""}, {"v2 session connected", v2Grant}};
    int operations = 0;
    for (const pool& p : pools) {
      const std::string id = operationId(++operations);
      owned.start(client, id, p.features, envelope, seed, roots);
      // The carriers' set-up and a first flow, then nothing more.
      (void)firstByte(client);
      std::this_thread::sleep_for(std::chrono::seconds(3));
      auto [ours, base] = measure(ssh.pid(), seconds);
      print(p.name, ours, base);
      burstLine(client, p.name);
      owned.stop(id);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "core_idle_bench: %s\n", e.what());
    return 1;
  }
  if (missed > 0) std::printf("core_idle: %d case(s) above the goal\n", missed);
  return 0;
}
