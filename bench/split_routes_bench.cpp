// Two costs of the tunnel's split routing, each against a baseline from the
// same run:
//  - with 500 other processes running, 500 new flows, dialled by 8 tasks at
//    once, each from a socket made just before it, with an app route for
//    this program (each flow looks up its owner, then dials direct) against
//    as many flows without app routes, taken in turns with them: the 99th
//    percentile of the time per flow, the owner lookups and the process
//    walks (snapshots) they read; a line each for TCP connections, UDP from
//    connected sockets (as resolvers and QUIC clients send) and UDP from
//    unconnected sockets' sendto;
//  - fake-address answers for planned names against queries forwarded to a
//    DNS server on the loopback: answers per second.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/appowner/flow_owner.h"
#include "core/tunnel/app_routes.h"
#include "core/tunnel/mem_pipe.h"
#include "core/tunnel/socket_dial.h"
#include "core/tunnel/split_dialer.h"
#include "tests/support/bound_socket.h"

using namespace orvix;
using namespace orvix::tunnel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFlows = 500;

// Hands out an in-memory connection at once, or for the DNS service a UDP
// socket to the loopback server.
class InstantDialer : public Dialer {
 public:
  explicit InstantDialer(std::string dns = "") : dns_(std::move(dns)) {}
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) override {
    if (!dns_.empty() && network == "udp" && address == kTunnelDNSAddress) {
      return sockets_->DialContext(ctx, "udp", dns_);
    }
    return newMemPipe().first;
  }

 private:
  std::string dns_;
  std::shared_ptr<Dialer> sockets_ =
      newSocketDialer(std::chrono::seconds(2), [](int, const sockaddr&) { return Error(); });
};

protocol::split::Plan plan() {
  protocol::split::Plan p;
  p.revision = 1;
  p.entry_service_id = "svc-entry";
  p.rules = {{{}, {"routed.example"}, "svc-exit"}};
  p.others = "svc-entry";
  return p;
}

int listener(std::uint16_t& port, int type) {
  return tolvan::test::boundSocket(type, tolvan::test::loopbackAt(0), &port, kFlows + 16);
}

std::uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Nanoseconds this thread has waited for a CPU while it could run (its own
// descriptor, opened once: a read is then one call).
double runQueueNanos() {
  thread_local const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  char text[128];
  const ssize_t n = fd < 0 ? -1 : ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  double running = 0, waiting = 0;
  std::sscanf(text, "%lf %lf", &running, &waiting);
  return waiting;
}

// Microseconds the current dial spent so far in each of the machine's facts
// its owner lookup reads.
struct FactTimes {
  double connected = 0, socket = 0, started = 0, image = 0;
  long blocked = 0;  // times the dial's thread gave up its CPU to wait (a lock, the kernel)
  long faults = 0;   // page faults the dial's thread took meanwhile
};

// The thread's voluntary switches and page faults so far.
std::pair<long, long> switchesAndFaults() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return {ru.ru_nvcsw, ru.ru_minflt + ru.ru_majflt};
}
thread_local FactTimes factTimes;
// Set for the burst that shows where the time goes only: timing each fact
// reads the thread's counters four times, work the flows without routes
// would not pay.
std::atomic<bool> timingFacts{false};

// Runs f, adding its time less the thread's wait for a CPU meanwhile.
template <class F>
auto timed(double& into, F&& f) {
  if (!timingFacts.load(std::memory_order_relaxed)) return f();
  const double waited = runQueueNanos();
  const auto start = Clock::now();
  auto out = f();
  const double wall = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  into += std::max(0.0, wall - (runQueueNanos() - waited) / 1000);
  return out;
}

// The times of one burst's dials, in microseconds, sorted: wall time, and
// wall time less the dialling thread's wait for a CPU meanwhile (what is
// left is the dial's own work and its waits on locks and the kernel).
struct Burst {
  std::vector<double> wall, own;
  // Each dial's own time with the facts' share of it, unsorted.
  std::vector<std::pair<double, FactTimes>> split;
};

// Bursts of flows: kDialers program threads at once each make a connected
// loopback socket and hand its flow to kDialers flow workers, as the
// tunnel's stack hands a new connection to its flow workers; each program
// takes its flows in turns with app routes and without (the first of each
// pair alternating), so that the machine's other work meets both alike.
// The program's socket and connect run on threads of their own: on the
// worker's thread they took several times a lookup's CPU, so its time
// slice ran out every few milliseconds, and the flow it was on then waited
// behind the machine's other work for a CPU, whichever kind it was. The
// threads last from burst to burst, as the tunnel's workers do, so that the
// warm-up burst also warms them (a new thread's first allocations took
// page faults).
constexpr int kDialers = 8;
// How the program's flows leave it.
enum class flowKind { tcp, connectedUdp, sentUdp };
struct Bursts {
  Burst plain, routed;
};
class burstThreads {
 public:
  burstThreads(flowKind kind, std::uint16_t port, splitDialer& dialer)
      : kind_(kind), port_(port), dialer_(dialer) {
    for (int t = 0; t < kDialers; ++t) {
      threads_.emplace_back([this, t] { program(t); });
      threads_.emplace_back([this, t] { worker(t); });
    }
  }
  ~burstThreads() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    started_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // One burst; `routes` none: every flow without.
  Bursts run(appRoutes* routes) {
    std::unique_lock lock(mu_);
    routes_ = routes;
    times_.assign(kDialers, {});
    programsLeft_ = workersLeft_ = kDialers;
    ++generation_;
    started_.notify_all();
    finished_.wait(lock, [&] { return workersLeft_ == 0; });
    Bursts all;
    for (auto& v : times_) {
      for (auto [from, to] : {std::pair{&v.plain, &all.plain}, std::pair{&v.routed, &all.routed}}) {
        to->wall.insert(to->wall.end(), from->wall.begin(), from->wall.end());
        to->own.insert(to->own.end(), from->own.begin(), from->own.end());
        to->split.insert(to->split.end(), from->split.begin(), from->split.end());
      }
    }
    for (Burst* b : {&all.plain, &all.routed}) {
      std::sort(b->wall.begin(), b->wall.end());
      std::sort(b->own.begin(), b->own.end());
    }
    return all;
  }

 private:
  struct perThread {
    Burst plain, routed;
  };
  struct newFlow {
    int fd;
    bool routed;
    flowSource flow;
  };

  // Waits for the next burst; false at the end.
  bool nextBurst(std::uint64_t& seen, appRoutes*& routes) {
    std::unique_lock lock(mu_);
    started_.wait(lock, [&] { return quit_ || generation_ != seen; });
    seen = generation_;
    routes = routes_;
    return !quit_;
  }

  void program(int t) {
    std::uint64_t seen = 0;
    appRoutes* routes = nullptr;
    while (nextBurst(seen, routes)) {
      for (int i = t; i < kFlows; i += kDialers) {
        for (int turn = 0; turn < 2; ++turn) {
          const bool routed = routes && (i / kDialers + turn) % 2 == 1;
          const int fd = newFlowSocket();
          {
            std::lock_guard lock(mu_);
            queue_.push_back(
                {fd,
                 routed,
                 {kind_ != flowKind::tcp, "127.0.0.1", localPort(fd), "127.0.0.1", port_}});
          }
          arrived_.notify_one();
        }
      }
      {
        std::lock_guard lock(mu_);
        --programsLeft_;
      }
      arrived_.notify_all();
    }
  }

  // The program's socket once its flow's first packet left: a TCP connect,
  // or a UDP datagram from a connected socket or by sendto from an
  // unconnected one (which takes its port then).
  int newFlowSocket() const {
    const bool tcp = kind_ == flowKind::tcp;
    const int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    const sockaddr_in a = tolvan::test::loopbackAt(port_);
    const auto* to = reinterpret_cast<const sockaddr*>(&a);
    const char byte = 0;
    const bool sent = kind_ == flowKind::sentUdp ? ::sendto(fd, &byte, 1, 0, to, sizeof a) == 1
                                                 : ::connect(fd, to, sizeof a) == 0 &&
                                                       (tcp || ::send(fd, &byte, 1, 0) == 1);
    if (!sent) {
      std::perror("new flow");
      std::exit(1);
    }
    return fd;
  }

  void worker(int t) {
    std::uint64_t seen = 0;
    appRoutes* routes = nullptr;
    while (nextBurst(seen, routes)) {
      while (true) {
        newFlow job;
        {
          std::unique_lock lock(mu_);
          arrived_.wait(lock, [&] { return !queue_.empty() || programsLeft_ == 0; });
          if (queue_.empty()) break;
          job = std::move(queue_.back());  // newest first, as the flow workers take them
          queue_.pop_back();
        }
        dial(t, routes, job);
      }
      std::lock_guard lock(mu_);
      if (--workersLeft_ == 0) finished_.notify_one();
    }
  }

  void dial(int t, appRoutes* routes, const newFlow& job) {
    Burst& into = job.routed ? times_[static_cast<std::size_t>(t)].routed
                             : times_[static_cast<std::size_t>(t)].plain;
    const flowSource& flow = job.flow;
    const std::string dest = flow.dst + ":" + std::to_string(flow.dstPort);
    const char* network = flow.udp ? "udp" : "tcp";
    factTimes = {};
    const auto [switchesBefore, faultsBefore] = switchesAndFaults();
    const double waitedBefore = runQueueNanos();
    const auto start = Clock::now();
    if (job.routed) {
      const appDestination app{routes->hintFor(flow), &routes->counters()};
      auto conn = dialer_.dialWith(Context::Background(), network, dest, &app);
      if (conn) conn.value()->Close();
    } else {
      auto conn = dialer_.DialContext(Context::Background(), network, dest);
      if (conn) conn.value()->Close();
    }
    const double wall = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    const double waited = (runQueueNanos() - waitedBefore) / 1000;
    into.wall.push_back(wall);
    into.own.push_back(std::max(0.0, wall - waited));
    const auto [switchesAfter, faultsAfter] = switchesAndFaults();
    factTimes.blocked = switchesAfter - switchesBefore;
    factTimes.faults = faultsAfter - faultsBefore;
    into.split.emplace_back(std::max(0.0, wall - waited), factTimes);
    ::close(job.fd);
  }

  const flowKind kind_;
  const std::uint16_t port_;
  splitDialer& dialer_;
  std::mutex mu_;
  std::condition_variable started_, arrived_, finished_;
  std::uint64_t generation_ = 0;
  bool quit_ = false;
  appRoutes* routes_ = nullptr;
  std::vector<newFlow> queue_;
  int programsLeft_ = 0, workersLeft_ = 0;
  std::vector<perThread> times_;  // written by each worker at its own index
  std::vector<std::thread> threads_;
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

// Other programs' processes: each holds a socket and waits to be killed.
// Returns once every one of them runs its program: each holds the pipe's
// writing end until its exec closes it.
constexpr int kProcesses = 500;
std::vector<pid_t> otherProcesses() {
  int started[2];
  if (::pipe2(started, O_CLOEXEC) != 0) return {};
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      (void)fd;
      ::execl("/bin/sleep", "sleep", "600", nullptr);
      ::_exit(1);
    }
    if (pid > 0) pids.push_back(pid);
  }
  ::close(started[1]);
  char byte;
  while (::read(started[0], &byte, 1) > 0) {
  }
  ::close(started[0]);
  return pids;
}

std::vector<std::uint8_t> query(const std::string& name, std::uint16_t id) {
  std::vector<std::uint8_t> m = {static_cast<std::uint8_t>(id >> 8),
                                 static_cast<std::uint8_t>(id),
                                 1,
                                 0,
                                 0,
                                 1,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0};
  std::size_t start = 0;
  while (start < name.size()) {
    const auto dot = std::min(name.find('.', start), name.size());
    m.push_back(static_cast<std::uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start),
             name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  for (std::uint8_t b : {0, 0, 1, 0, 1}) m.push_back(b);
  return m;
}

double answersPerSecond(splitDialer& dialer, const std::string& name, double seconds) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t answered = 0;
  const auto start = Clock::now();
  for (std::uint16_t id = 1; Clock::now() < until; ++id) {
    auto reply = dialer.answer(Context::Background(), query(name, id));
    if (reply) ++answered;
  }
  return answered / std::chrono::duration<double>(Clock::now() - start).count();
}

// Prints one kind's lines: the percentiles of a burst's routed flows
// against its flows without routes, and where another burst's slowest went.
void report(const char* what, std::size_t others, const Bursts& bursts, const Burst& timedBurst,
            std::uint64_t lookups, std::uint64_t walks, const std::string& status) {
  const Burst &plainBurst = bursts.plain, &routedBurst = bursts.routed;
  const std::vector<double>&plain = plainBurst.wall, &routed = routedBurst.wall;
  const double plain99 = percentile(plain, 0.99), routed99 = percentile(routed, 0.99);
  std::printf(
      "app routes, %s%d new flows beside %zu other processes: 99th percentile %.1f us against "
      "%.1f us without routes: %.1f us added per flow (median %.1f us against %.1f us), ratio "
      "%.1f; %llu owner lookups reading %llu process snapshots, %s\n",
      what, kFlows, others, routed99, plain99, routed99 - plain99, percentile(routed, 0.5),
      percentile(plain, 0.5), plain99 > 0 ? routed99 / plain99 : 0.0,
      static_cast<unsigned long long>(lookups), static_cast<unsigned long long>(walks),
      status.c_str());
  // The same flows less each dialling thread's wait for a CPU: the part of the
  // tail that is the machine's load, not the lookup's.
  const double ownPlain99 = percentile(plainBurst.own, 0.99),
               ownRouted99 = percentile(routedBurst.own, 0.99);
  std::printf(
      "  the same flows less their threads' wait for a CPU: 99th percentile %.1f us against %.1f "
      "us: %.1f us added per flow (median %.1f us against %.1f us)\n",
      ownRouted99, ownPlain99, ownRouted99 - ownPlain99, percentile(routedBurst.own, 0.5),
      percentile(plainBurst.own, 0.5));
  // Page faults among each kind's slowest 1 % by own time.
  auto faulted = [](const Burst& b) {
    const double at = percentile(b.own, 0.99);
    int slow = 0, faults = 0;
    for (const auto& [t, f] : b.split) {
      if (t < at) continue;
      ++slow;
      faults += f.faults > 0 ? 1 : 0;
    }
    return std::pair{slow, faults};
  };
  const auto [slowRouted, faultsRouted] = faulted(routedBurst);
  const auto [slowPlain, faultsPlain] = faulted(plainBurst);
  std::printf("  page faults in the slowest: %d of %d routed flows, %d of %d without routes\n",
              faultsRouted, slowRouted, faultsPlain, slowPlain);
  // Where the slowest 1 % of another routed burst's own time went, on
  // average, each fact timed.
  {
    FactTimes tail;
    double own = 0;
    int n = 0;
    const double timed99 = percentile(timedBurst.own, 0.99);
    for (const auto& [t, f] : timedBurst.split) {
      if (t < timed99) continue;
      own += t;
      tail.connected += f.connected;
      tail.socket += f.socket;
      tail.started += f.started;
      tail.image += f.image;
      tail.blocked += f.blocked > 0 ? 1 : 0;
      tail.faults += f.faults > 0 ? 1 : 0;
      ++n;
    }
    if (n > 0)
      std::printf(
          "  another burst with each fact timed, its slowest %d flows' own time, on average %.1f "
          "us: kernel's record %.1f us, socket table query %.1f us, owner's start time %.1f us, "
          "owner's program %.1f us, the rest (dial, locks, caches) %.1f us; %ld of them gave up "
          "the CPU to wait meanwhile, %ld took a page fault\n",
          n, own / n, tail.connected / n, tail.socket / n, tail.started / n, tail.image / n,
          (own - tail.connected - tail.socket - tail.started - tail.image) / n, tail.blocked,
          tail.faults);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 2.0;

  // App routes: flows to a loopback listener, beside 500 other processes.
  const auto others = otherProcesses();
  std::uint16_t port = 0;
  const int server = listener(port, SOCK_STREAM);
  // Takes the connections as they come, so the backlog never fills.
  std::atomic<bool> accepting{true};
  std::thread acceptor([&] {
    while (accepting.load()) {
      const int fd = ::accept(server, nullptr, nullptr);
      if (fd >= 0) ::close(fd);
    }
  });
  auto dialer =
      newSplitDialer(std::make_shared<InstantDialer>(), std::make_shared<InstantDialer>(), plan())
          .value();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The machine's facts, counting the walks over its processes.
  class countingSource : public appowner::OwnerSource {
   public:
    std::optional<SocketFacts> Socket(int protocol, std::string_view src, int srcPort,
                                      std::string_view dst, int dstPort) override {
      return timed(factTimes.socket,
                   [&] { return system.Socket(protocol, src, srcPort, dst, dstPort); });
    }
    std::optional<SocketFacts> Connected(std::string_view src, int srcPort, std::string_view dst,
                                         int dstPort) override {
      return timed(factTimes.connected,
                   [&] { return system.Connected(src, srcPort, dst, dstPort); });
    }
    std::optional<SocketFacts> Datagram(std::string_view src, int srcPort, std::string_view dst,
                                        int dstPort) override {
      return timed(factTimes.connected,
                   [&] { return system.Datagram(src, srcPort, dst, dstPort); });
    }
    void Watch() override { system.Watch(); }
    std::optional<SocketOwners> Owners() override {
      walks.fetch_add(1);
      return system.Owners();
    }
    std::string ImagePath(int pid) override {
      return timed(factTimes.image, [&] { return system.ImagePath(pid); });
    }
    std::optional<std::uint64_t> Started(int pid) override {
      return timed(factTimes.started, [&] { return system.Started(pid); });
    }
    appowner::OwnerSource& system = appowner::systemOwnerSource();
    std::atomic<std::uint64_t> walks{0};
  } source;
  appowner::Owner owner(source);
  // The UDP flows' server: takes their datagrams as they come.
  std::uint16_t udpPort = 0;
  const int udpServer = listener(udpPort, SOCK_DGRAM);
  std::atomic<bool> draining{true};
  std::thread drain([&] {
    char byte;
    while (draining.load()) ::recv(udpServer, &byte, 1, 0);
  });
  const struct {
    flowKind kind;
    const char* what;
    std::uint16_t port;
  } kinds[] = {
      {flowKind::tcp, "", port},
      {flowKind::connectedUdp, "UDP from connected sockets, ", udpPort},
      {flowKind::sentUdp, "UDP by sendto from unconnected sockets, ", udpPort},
  };
  for (const auto& kind : kinds) {
    // Routes of their own: no flow answers from another kind's cached hints.
    appRoutes routes({{normalizeOwner(self), "direct"}}, &owner);
    const auto walksBefore = source.walks.load();
    burstThreads threads(kind.kind, kind.port, *dialer);
    timingFacts.store(false);
    // Warm-up: threads, sockets, caches, and the routed path's own stack and
    // allocations, as a tunnel's long-lived workers have them after their
    // first flows (on new threads the measured burst's first routed flows
    // took the page faults of their first deep calls).
    {
      appRoutes warming({{normalizeOwner(self), "direct"}}, &owner);
      threads.run(&warming);
    }
    const Bursts bursts = threads.run(&routes);
    const auto lookups = routes.lookups();
    const auto walks = source.walks.load() - walksBefore;
    const std::string status = routes.status();
    timingFacts.store(true);
    const Burst timedBurst = threads.run(&routes).routed;
    report(kind.what, others.size(), bursts, timedBurst, lookups, walks, status);
    if (routes.counters().direct.load() != static_cast<std::uint64_t>(2 * kFlows)) {
      std::fprintf(stderr, "%sonly %llu of %d flows found their route\n", kind.what,
                   static_cast<unsigned long long>(routes.counters().direct.load()), 2 * kFlows);
    }
  }
  timingFacts.store(false);
  draining.store(false);
  {
    // Wakes the drain from its wait for a datagram.
    const int waker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in at = tolvan::test::loopbackAt(udpPort);
    const char byte = 0;
    ::sendto(waker, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    drain.join();
    ::close(waker);
    ::close(udpServer);
  }
  accepting.store(false);
  ::shutdown(server, SHUT_RDWR);
  acceptor.join();
  ::close(server);
  for (pid_t pid : others) ::kill(pid, SIGKILL);
  for (pid_t pid : others) ::waitpid(pid, nullptr, 0);

  // DNS: a loopback server that answers each query with itself as the reply.
  std::uint16_t dnsPort = 0;
  const int dns = listener(dnsPort, SOCK_DGRAM);
  std::atomic<bool> stop{false};
  std::thread responder([&] {
    std::uint8_t buffer[512];
    while (!stop.load()) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n =
          ::recvfrom(dns, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      buffer[2] |= 0x80;
      ::sendto(dns, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               len);
    }
  });
  auto dnsDialer =
      newSplitDialer(std::make_shared<InstantDialer>("127.0.0.1:" + std::to_string(dnsPort)),
                     std::make_shared<InstantDialer>(), plan())
          .value();
  const double fake = answersPerSecond(*dnsDialer, "www.routed.example", seconds);
  const double forwarded = answersPerSecond(*dnsDialer, "other.example", seconds);
  std::printf("fake-address DNS: %.0f answers/s against %.0f forwarded queries/s (x%.1f)\n", fake,
              forwarded, forwarded > 0 ? fake / forwarded : 0.0);
  stop.store(true);
  ::shutdown(dns, SHUT_RDWR);
  // Wakes the responder if shutdown left it waiting.
  sockaddr_in self4{};
  self4.sin_family = AF_INET;
  self4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  self4.sin_port = htons(dnsPort);
  const int waker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const std::uint8_t nothing[12] = {};
  ::sendto(waker, nothing, sizeof nothing, 0, reinterpret_cast<sockaddr*>(&self4), sizeof self4);
  responder.join();
  ::close(waker);
  ::close(dns);
  return 0;
}
