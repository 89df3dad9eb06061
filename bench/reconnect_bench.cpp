// Disconnect and connect cycles through the privileged service, as the
// window drives it: the real tolvan-vpnd, started as its unit starts it in
// the client namespace, called over its socket on the core's channel
// ("connect" with the window's arguments, then "disconnect"), which runs the
// whole of a user's connect (the core, the adapter, addresses, capture and
// carrier routes, DNS confinement). The node is the test node under
// OpenSSH's sshd with no tuning of its limits (MaxStartups stays at its
// default 10:30:100, which refuses logins past ten at once), serving the
// carriers' fallback ports as the service's nodes do.
//
// A connect counts as done when a page behind the node has been fetched
// through the tunnel, not when the service answers: the page's namespace is
// reachable from the node alone, which does not forward. For Orvix v1, v2
// and hybrid, over a veth pair, through the delay line at a 40 ms round
// trip, then through it with 1 % loss as well: the connect time's median
// and 99th percentile against the first connect of the same series (a
// fresh service, as after a boot), and the failed starts, which must be
// none: each is printed, and any makes the exit status 1.
// Needs root (namespaces, mounts, TUN, sshd, the service).
//
//   reconnect_bench [v1|v2|hybrid]... [direct|delay|lossy]...
//     (none of a kind: all of it)
//   RECONNECT_BENCH_CYCLES=N or N,M: N cycles a series on the clean paths,
//     M with loss (default 200,50; N alone sets both)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/channels/event_loop_messenger.h"
#include "platform/channels/service_socket.h"
#include "platform/channels/socket_channel_client.h"
#include "platform/ssh/crypto.h"
#include "platform/ssh/signer.h"
#include "platform/svc/cgroup.h"
#include "testbed/netns/delay_line.h"
#include "testbed/netns/netns.h"
#include "tests/core/tunnel/grant_test_support.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/unit_service.h"
#include "tests/platform/ssh/node_sshd.h"
#include "tests/support/own_cgroup_base.h"
#include "tests/support/qt_wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolvan::channels::ByteList;
using tolvan::channels::EncodableMap;
using tolvan::channels::EncodableValue;
using tolvan::channels::MethodResponse;
using tolvan::testbed::NetNamespace;

constexpr const char* kOrvix = "app.tolvanvpn/orvix";
constexpr const char* kClientAddress = "10.78.0.1";
constexpr const char* kNodeAddress = "10.78.0.2";
// Outside the private ranges, whose flows leave beside the tunnel.
constexpr const char* kPage = "203.0.113.200";
constexpr uint16_t kPagePort = 8080;
constexpr size_t kPageBytes = 4096;
// How long a started tunnel may take to carry the fetch before the start
// counts as failed; the service's own connect deadline is 30 s.
constexpr auto kCarryDeadline = std::chrono::seconds(30);
// The failures whose logs are printed in full; later ones get a line each.
constexpr int kDetailedFailures = 3;

double msSince(Clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

void must(int rc, const std::string& what) {
  if (rc != 0) throw std::runtime_error(what);
}

std::string tail(const std::string& text, size_t lines) {
  size_t at = text.size();
  for (size_t n = 0; at > 0 && n <= lines; --at)
    if (text[at - 1] == '\n') ++n;
  return at == 0 ? text : text.substr(at + 1);
}

// The service keeps its socket, records and learned policy in the machine's
// folders: empty ones of this run's own in a mount namespace (as the tests
// that start it have), with the cgroup v2 hierarchy that a namespace's own
// /sys lacks. Before any thread starts.
const char* const kMachineFolders[] = {"/var/lib/TolvanVPN", "/run/tolvanvpn", "/run/wireguard",
                                       "/run/tolvan-vpnd"};

void takeOwnMachineFolders() {
  if (::unshare(CLONE_NEWNS) != 0)
    throw std::runtime_error(std::string("no mount namespace: ") + std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    throw std::runtime_error(std::string("mounts not private: ") + std::strerror(errno));
  if (tolvan::svc::cgroupMount().empty())
    ::mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr);
  for (const char* folder : kMachineFolders) {
    ::mkdir(folder, 0755);
    if (::mount("none", folder, "tmpfs", 0, "mode=0755") != 0)
      throw std::runtime_error(std::string("no folder of its own on ") + folder + ": " +
                               std::strerror(errno));
  }
}

// What a stopped service left, so that each series starts as a fresh one.
void emptyMachineFolders() {
  std::error_code ec;
  for (const char* folder : kMachineFolders)
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
      std::filesystem::remove_all(entry.path(), ec);
}

// Answers every GET on kPage:kPagePort in `ns` with a page of kPageBytes.
class PageServer {
 public:
  explicit PageServer(const NetNamespace& ns) {
    ns.enter([&] { fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = address(kPage, kPagePort);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("the page server cannot listen");
    thread_ = std::thread([this] {
      const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string(kPageBytes) + "\r\n\r\n" +
                                std::string(kPageBytes, 'p');
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        // One at a time: the bench fetches one page at a time. A client that
        // never sends its request holds it up two seconds at most.
        timeval tv{2, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string request;
        char buf[1024];
        for (ssize_t n;
             request.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0;)
          request.append(buf, size_t(n));
        if (request.rfind("GET ", 0) == 0)
          (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~PageServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  static sockaddr_in address(const char* host, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &a.sin_addr);
    return a;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

// One GET of the page from `client`; empty when the whole page came, else why not.
std::string fetchPage(const NetNamespace& client) {
  std::string why;
  client.enter([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval connectWait{2, 0}, readWait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connectWait, sizeof connectWait);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &readWait, sizeof readWait);
    sockaddr_in a = PageServer::address(kPage, kPagePort);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      why = std::string("connect: ") + std::strerror(errno);
      ::close(fd);
      return;
    }
    const std::string request = std::string("GET / HTTP/1.0\r\nHost: ") + kPage + "\r\n\r\n";
    std::string got;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
      char buf[8192];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    }
    const int readError = errno;
    ::close(fd);
    const auto body = got.find("\r\n\r\n");
    if (got.rfind("HTTP/1.0 200 ", 0) != 0 || body == std::string::npos ||
        got.size() - body - 4 != kPageBytes)
      why = "an incomplete page (" + std::to_string(got.size()) + " bytes" +
            (got.empty() ? std::string(": ") + std::strerror(readError) : "") + ")";
  });
  return why;
}

struct Protocol {
  const char* name;
  std::vector<std::string> features;  // what the grant names; none for v1
};
const Protocol kProtocols[] = {{"v1", {}}, {"v2", {"v2"}}, {"hybrid", {"v2", "u2_hybrid"}}};

struct Path {
  const char* name;
  const char* text;  // as the line names it
  bool delayed;
  double loss;
};
const Path kPaths[] = {{"direct", "direct (veth)", false, 0},
                       {"delay", "delay line 40 ms RTT", true, 0},
                       {"lossy", "delay line 40 ms RTT, 1 % loss", true, 0.01}};

// The namespaces of one path: `client` (the computer, its default route to
// the node), `node` (sshd with the test node) and `site` behind the node,
// whose page only the tunnel reaches.
class Bed {
 public:
  Bed(const Path& path, const tolvan::ssh::Ed25519Signer& device)
      : client_("rbcl"), node_("rbnd"), site_("rbst") {
    if (!client_.ok() || !node_.ok() || !site_.ok())
      throw std::runtime_error("cannot make the namespaces");
    if (path.delayed) {
      line_ = std::make_unique<tolvan::testbed::DelayLine>(
          client_, node_,
          tolvan::testbed::DelayLineOptions{.delay = std::chrono::milliseconds(20),
                                            .loss = path.loss});
      if (!line_->ok()) throw std::runtime_error("delay line: " + line_->error());
    } else {
      must(client_.veth("veth0", node_, "veth1"), "veth");
      must(client_.run({"ip", "addr", "add", std::string(kClientAddress) + "/24", "dev", "veth0"}),
           "client address");
      must(client_.run({"ip", "link", "set", "veth0", "up"}), "client link");
      must(node_.run({"ip", "addr", "add", std::string(kNodeAddress) + "/24", "dev", "veth1"}),
           "node address");
      must(node_.run({"ip", "link", "set", "veth1", "up"}), "node link");
    }
    must(client_.run({"ip", "link", "set", "lo", "up"}), "client loopback");
    must(client_.run({"ip", "route", "add", "default", "via", kNodeAddress}), "client route");
    must(node_.run({"ip", "link", "set", "lo", "up"}), "node loopback");
    must(node_.veth("rbs0", site_, "rbs1"), "site veth");
    must(node_.run({"ip", "addr", "add", "203.0.113.201/24", "dev", "rbs0"}), "node site address");
    must(node_.run({"ip", "link", "set", "rbs0", "up"}), "node site link");
    must(site_.run({"ip", "link", "set", "lo", "up"}), "site loopback");
    must(site_.run({"ip", "addr", "add", std::string(kPage) + "/24", "dev", "rbs1"}),
         "site address");
    must(site_.run({"ip", "link", "set", "rbs1", "up"}), "site link");
    page_ = std::make_unique<PageServer>(site_);
    // One sshd for the three: the subsystem for v1, the exec command for v2,
    // every carrier through one hub so that a session's carriers meet.
    sshd_ = std::make_unique<tolvan::ssh::test::NodeSshd>(
        device.PublicKey(), tolvan::ssh::test::NodeSshdOptions{
                                .program = ORVIX_NODE_PATH,
                                .ns = &node_,
                                .listenAddress = kNodeAddress,
                                .extraPorts = tolvan::ssh::test::kServiceCarrierPorts,
                                .hub = true,
                                .loginUser = tolvan::test::loginUser(tolvan::test::kDevice),
                                .execProgram = ORVIX_NODE_PATH,
                                .execArguments = {"--orvix2"}});
    // Nothing passes beside the tunnel: without it the page is out of reach.
    if (fetchPage(client_).empty())
      throw std::runtime_error("the page answers without the tunnel: the bed leaks");
  }

  const NetNamespace& client() const { return client_; }
  tolvan::ssh::test::NodeSshd& sshd() { return *sshd_; }

 private:
  NetNamespace client_, node_, site_;
  std::unique_ptr<tolvan::testbed::DelayLine> line_;
  std::unique_ptr<PageServer> page_;
  std::unique_ptr<tolvan::ssh::test::NodeSshd> sshd_;
};

// The node's signed profile, the trust root and the device's key, as the
// window hands them to the service.
struct Identity {
  std::vector<uint8_t> seed = tolvan::ssh::crypto::randomBytes(32);
  tolvan::ssh::Ed25519Signer device{seed};
  orvix::protocol::testing::TestKey root;
  std::string roots = tolvan::test::rootsOf(root);
};

struct Series {
  std::vector<double> done;      // ms from the call to the fetched page
  std::vector<double> answered;  // ms from the call to the service's reply
  int failed = 0;
  int failedStops = 0;
};

double nearestRank(std::vector<double> values, double quantile) {
  std::sort(values.begin(), values.end());
  const size_t rank = size_t(std::ceil(quantile * double(values.size())));
  return values[std::min(values.size(), std::max<size_t>(rank, 1)) - 1];
}

std::string describe(const MethodResponse& r) {
  if (!r.ok()) return r.code + " " + r.message.value_or("");
  const bool* yes = r.result.getIf<bool>();
  return std::string("the service answered ") + (yes ? (*yes ? "true" : "false") : "no yes or no");
}

// One call on the core's channel, answered or not: each call has a reply
// slot of its own, so that a reply that comes after its wait was given up
// is still told apart from the next call's.
class Call {
 public:
  Call(tolvan::channels::SocketChannelClient& window, const std::string& method,
       const EncodableValue& args = {})
      : reply_(std::make_shared<std::optional<MethodResponse>>()), sent_(Clock::now()) {
    tolvan::channels::MethodChannel(window, kOrvix)
        .invokeMethod(method, args, [reply = reply_](MethodResponse r) { *reply = std::move(r); });
  }
  // Runs the event loop until the reply or `limit`; true when it came.
  bool wait(std::chrono::milliseconds limit) {
    return tolvan::test::runEventsUntil([&] { return reply_->has_value(); }, limit);
  }
  bool answered() const { return reply_->has_value(); }
  const MethodResponse& reply() const { return **reply_; }
  double msSinceSent() const { return msSince(sent_); }

 private:
  std::shared_ptr<std::optional<MethodResponse>> reply_;
  Clock::time_point sent_;
};

std::string commandOutput(const NetNamespace& ns, const std::vector<std::string>& cmd) {
  std::string out;
  ns.run(cmd, &out);
  return out;
}

class Runner {
 public:
  Runner(const std::string& unitPath, const Identity& identity)
      : unit_(tolvan::test::UnitFile::read(unitPath)), identity_(identity) {
    if (unit_.get("ExecStart").empty()) throw std::runtime_error("no unit at " + unitPath);
  }

  // `cycles` connects and disconnects of `protocol` through a fresh service.
  Series run(Bed& bed, const Path& path, const Protocol& protocol, int cycles) {
    emptyMachineFolders();
    Series series;
    tolvan::test::UnitService service;
    if (!service.start(unit_, bed.client().name(), TOLVAN_DAEMON)) {
      // Counted, and the other series still run.
      series.failed = cycles;
      failures_ += cycles;
      std::printf(
          "reconnect_bench: FAILED: the service did not serve in 30 s for Orvix %s, %s:\n%s\n",
          protocol.name, path.text, tail(service.log(), 40).c_str());
      return series;
    }
    tolvan::channels::EventLoopMessenger local;
    tolvan::channels::SocketChannelClient window(tolvan::channels::ServiceSocketPath(),
                                                 tolvan::channels::ServiceChannels(), local);
    if (!window.connected()) throw std::runtime_error("no connection to the service's socket");
    const std::string envelope = tolvan::test::signedNodeProfile(
        identity_.root, tolvan::test::kDevice, kNodeAddress, bed.sshd().port(),
        bed.sshd().hostKey(), identity_.device.PublicKey());
    const std::string features =
        protocol.features.empty()
            ? std::string()
            : orvix::tunnel::testing::signedFeatures(identity_.root, "root-1",
                                                     tolvan::test::kDevice, protocol.features);
    for (int i = 0; i < cycles; ++i) {
      char id[33];
      std::snprintf(id, sizeof id, "%032x", ++operations_);
      // What the window sends for an owned start.
      EncodableMap args{{EncodableValue("operation_id"), EncodableValue(std::string(id))},
                        {EncodableValue("profile"), EncodableValue(envelope)},
                        {EncodableValue("seed"),
                         EncodableValue(ByteList(identity_.seed.begin(), identity_.seed.end()))},
                        {EncodableValue("key_id"), EncodableValue("device-key-1")},
                        {EncodableValue("trust_roots"), EncodableValue(identity_.roots)}};
      if (!features.empty()) args[EncodableValue("features")] = EncodableValue(features);
      const auto begin = Clock::now();
      Call connect(window, "connect", EncodableValue(args));
      std::string why;
      double answered = -1;
      if (!connect.wait(kAnswerWait)) {
        why = "connect: no answer in " + std::to_string(kAnswerWait.count() / 1000) + " s";
      } else {
        answered = msSince(begin);
        const bool* yes = connect.reply().result.getIf<bool>();
        if (!connect.reply().ok() || !yes || !*yes) why = "connect: " + describe(connect.reply());
      }
      if (why.empty()) {
        const auto carryEnd = Clock::now() + kCarryDeadline;
        std::string last;
        while (!(last = fetchPage(bed.client())).empty() && Clock::now() < carryEnd)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!last.empty())
          why = "the service said connected after " + std::to_string(int(answered)) +
                " ms, but nothing was carried " + std::to_string(kCarryDeadline.count()) +
                " s later (" + last + ")";
      }
      const double done = msSince(begin);
      if (why.empty()) {
        series.done.push_back(done);
        series.answered.push_back(answered);
      } else {
        ++series.failed;
        ++failures_;
        std::printf("reconnect_bench: FAILED start %d of %d, Orvix %s, %s, after %.0f ms: %s\n",
                    i + 1, cycles, protocol.name, path.text, done, why.c_str());
        if (failures_ <= kDetailedFailures) evidence(service, window, bed);
        std::fflush(stdout);
      }
      // As the window stops (or cancels a start still under way).
      Call stop(window, "disconnect",
                EncodableValue(EncodableMap{
                    {EncodableValue("operation_id"), EncodableValue(std::string(id))}}));
      const bool stopped = stop.wait(kAnswerWait);
      if (!stopped || !stop.reply().ok()) {
        ++series.failedStops;
        ++failures_;
        std::printf("reconnect_bench: FAILED stop %d of %d, Orvix %s, %s: %s\n", i + 1, cycles,
                    protocol.name, path.text,
                    stopped ? describe(stop.reply()).c_str() : "no answer in time");
      }
      // A start that was never answered: when and how it ended, if it did.
      if (!connect.answered()) {
        if (connect.wait(kAnswerWait))
          std::printf("reconnect_bench: start %d answered %.0f ms after it was sent: %s\n", i + 1,
                      connect.msSinceSent(), describe(connect.reply()).c_str());
        else
          std::printf("reconnect_bench: start %d still unanswered %.0f ms after it was sent\n",
                      i + 1, connect.msSinceSent());
      }
      std::fflush(stdout);
    }
    window.finish(std::chrono::seconds(30));
    service.stop();
    return series;
  }

  int failures() const { return failures_; }

 private:
  static constexpr std::chrono::milliseconds kAnswerWait{120'000};

  // What the service, its core, the client's sockets and the node said, for
  // a failed start.
  void evidence(tolvan::test::UnitService& service, tolvan::channels::SocketChannelClient& window,
                Bed& bed) {
    Call journal(window, "diagnostics");
    const bool got = journal.wait(std::chrono::seconds(10));
    const std::string* text = got ? journal.reply().result.getIf<std::string>() : nullptr;
    const std::filesystem::path bridgeLog =
        std::filesystem::path(TOLVAN_DAEMON).parent_path() / "vpn" / "vpn_bridge.log";
    std::string bridge;
    {
      std::ifstream in(bridgeLog);
      bridge.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::printf(
        "--- the core's journal:\n%s\n--- the service's bridge log:\n%s\n--- the service:\n%s\n"
        "--- the client's TCP sockets:\n%s--- sshd:\n%s\n---\n",
        text  ? tail(*text, 40).c_str()
        : got ? describe(journal.reply()).c_str()
              : "no answer",
        tail(bridge, 30).c_str(), tail(service.log(), 10).c_str(),
        commandOutput(bed.client(), {"ss", "-tan"}).c_str(), tail(bed.sshd().log(), 30).c_str());
  }

  tolvan::test::UnitFile unit_;
  const Identity& identity_;
  int operations_ = 0;
  int failures_ = 0;
};

void print(const Protocol& protocol, const Path& path, int cycles, const Series& s) {
  if (s.done.empty()) {
    std::printf(
        "reconnect_bench Orvix %s, %s: %d cycles, no start carried traffic; failed "
        "starts %d\n",
        protocol.name, path.text, cycles, s.failed);
    return;
  }
  // The first start of the series, if it carried; else the first that did.
  const double first = s.done.front();
  const double median = nearestRank(s.done, 0.5), p99 = nearestRank(s.done, 0.99);
  std::printf(
      "reconnect_bench Orvix %s, %s: %d disconnect/connect cycles through the service; connect "
      "to the first page fetched through the tunnel: median %.1f ms, p99 %.1f ms, against the "
      "first connect %.1f ms (ratio median %.2fx, p99 %.2fx; below 1: quicker than the first); "
      "the service answered at median %.1f ms; failed starts %d%s\n",
      protocol.name, path.text, cycles, median, p99, first, median / first, p99 / first,
      nearestRank(s.answered, 0.5), s.failed,
      s.failedStops ? (", failed stops " + std::to_string(s.failedStops)).c_str() : "");
  std::fflush(stdout);
}

// RECONNECT_BENCH_CYCLES: "N" or "N,M".
std::pair<int, int> cycleCounts() {
  const char* set = std::getenv("RECONNECT_BENCH_CYCLES");
  if (!set || !*set) return {200, 50};
  char* end = nullptr;
  const long clean = std::strtol(set, &end, 10);
  long lossy = clean;
  if (*end == ',') lossy = std::strtol(end + 1, &end, 10);
  if (*end != '\0' || clean < 1 || lossy < 1 || clean > 100000 || lossy > 100000)
    throw std::runtime_error("RECONNECT_BENCH_CYCLES is N or N,M with counts from 1");
  return {int(clean), int(lossy)};
}

}  // namespace

int main(int argc, char** argv) {
  if (!tolvan::ssh::test::NodeSshd::available() || !tolvan::testbed::haveNetAdmin()) {
    std::printf("reconnect_bench: needs root, /usr/sbin/sshd and /dev/net/tun; skipped\n");
    return 0;
  }
  std::vector<const Protocol*> protocols;
  std::vector<const Path*> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    bool known = false;
    for (const auto& p : kProtocols)
      if (word == p.name) protocols.push_back(&p), known = true;
    for (const auto& p : kPaths)
      if (word == p.name) paths.push_back(&p), known = true;
    if (!known) {
      std::fprintf(stderr, "reconnect_bench: unknown %s (v1, v2, hybrid, direct, delay, lossy)\n",
                   word.c_str());
      return 2;
    }
  }
  if (protocols.empty())
    for (const auto& p : kProtocols) protocols.push_back(&p);
  if (paths.empty())
    for (const auto& p : kPaths) paths.push_back(&p);
  int failures = 0;
  try {
    const auto [clean, lossy] = cycleCounts();
    takeOwnMachineFolders();
    // The service's cgroups below a base of this run's own.
    tolvan::test::OwnCgroupBase cgroups;
    ::unsetenv(tolvan::channels::kServiceSocketVariable);
    ::signal(SIGPIPE, SIG_IGN);
    QCoreApplication application(argc, argv);
    const Identity identity;
    Runner runner(TOLVAN_UNIT, identity);
    for (const Path* path : paths) {
      Bed bed(*path, identity.device);
      for (const Protocol* protocol : protocols) {
        const int cycles = path->loss > 0 ? lossy : clean;
        print(*protocol, *path, cycles, runner.run(bed, *path, *protocol, cycles));
      }
    }
    failures = runner.failures();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reconnect_bench: %s\n", e.what());
    return 1;
  }
  if (failures > 0) {
    std::printf("reconnect_bench: %d failed start(s) or stop(s)\n", failures);
    return 1;
  }
  return 0;
}
