// App routes: the routes document, the owner lookup against this process's
// own kernel sockets, the cached hints, and the tunnel's flows that follow
// them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include <filesystem>

#include <gtest/gtest.h>

#include <map>

#include "core/appowner/flow_owner.h"
#include "core/tunnel/app_routes.h"
#include "core/tunnel/stack_tunnel.h"
#include "platform/netcfg/socket_creators.h"
#include "tests/support/bound_socket.h"
#include "tunnel_test_support.h"

namespace orvix::tunnel::testing {
namespace {

// Stands in for the owner lookup. Each question is kept as text, "protocol source:port
// destination:port", and the reply is whatever `answer` holds at that moment, so a test can change
// the reply between calls and then check exactly what was asked.
struct FakeOwner : appowner::FlowOwner {
  std::string OwnerPackages(int protocol, std::string_view src, int sport, std::string_view dst,
                            int dport) override {
    asked.push_back(std::to_string(protocol) + " " + std::string(src) + ":" +
                    std::to_string(sport) + " " + std::string(dst) + ":" + std::to_string(dport));
    return answer;
  }
  std::string answer;
  std::vector<std::string> asked;
};

// Each row's outcome is reduced to one string so that three kinds fit one table: the error's
// message, "cleared" when parsing succeeds without a table, or the number of routes. A "?" asks
// only for a failure and leaves its message open.
TEST(AppRoutes, DocumentTable) {
  FakeOwner owner;
  std::string many = "{";
  // The 513 paths run from /p0 to /p512 and all differ, so the refusal comes from their number and
  // not from a repeated key.
  for (int i = 0; i < 513; ++i)
    many += (i ? ",\"/p" : "\"/p") + std::to_string(i) + "\":\"direct\"";
  many += "}";
  const std::pair<std::string, std::string> cases[] = {
      {"", "cleared"},
      {"  \n", "cleared"},
      {" {} ", "cleared"},
      {R"({"/usr/bin/curl":"direct","/opt/x/*/x":"12345"})", "2"},
      {many, "too many app routes"},
      {R"({"/a":"012"})", "invalid app route"},
      {R"({"/a":"1234567890123456789"})", "invalid app route"},
      {R"({"/a":"Direct"})", "invalid app route"},
      {R"({"/a":""})", "invalid app route"},
      {R"({"":"direct"})", "invalid app route"},
      {"{\"/" + std::string(1024, 'a') + "\":\"direct\"}", "invalid app route"},
      {R"({"/a":"direct","/a":"1"})", protocol::ErrProtocol.message()},
      {R"({"/a":1})", "?"},
      {R"(["/a"])", protocol::ErrProtocol.message()},
  };
  for (const auto& [text, want] : cases) {
    auto parsed = parseAppRoutes(text, &owner);
    // Two layers are unpacked here: first whether parsing succeeded, then whether the value holds
    // a table. An empty document is a success without a table, which must stay distinct from an
    // error.
    const std::string got = !parsed          ? parsed.error().message()
                            : parsed.value() ? std::to_string(parsed.value()->size())
                                             : "cleared";
    if (want == "?") {
      EXPECT_FALSE(parsed) << text;
    } else {
      // The text is cut to 80 characters because the 513-entry and 1024-letter rows would flood a
      // failure message.
      EXPECT_EQ(got, want) << text.substr(0, 80);
    }
  }
  // With no owner to ask, a valid document still parses without error but gives no table, the same
  // result as a cleared one.
  EXPECT_FALSE(parseAppRoutes(R"({"/a":"direct"})", nullptr).value());
  // Linux paths keep their case: these are two programs.
  auto two = parseAppRoutes(R"({"/opt/App":"direct","/opt/app":"7"})", &owner);
  // Had the case been folded, the two keys would collide and be refused like the repeated "/a" in
  // the table above.
  EXPECT_EQ(two.value()->size(), 2u);
}

// The clock is passed in, so the test steps through the five-second life of a cached hint without
// sleeping: asked at 0 s, reused at 4 s, asked again at 6 s.
TEST(AppRoutes, HintsAreCachedPerFlowSourceForFiveSeconds) {
  FakeOwner owner;
  // The owner replies with the exact path and its starred form, parted by a comma. Only the
  // starred form is a key of the table, so a hint of "77" shows that the whole list is tried.
  owner.answer = "/opt/tool/2.4.1/bin/tool,/opt/tool/*/bin/tool";
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(3));
  // The lambda captures `now` by reference, so each later `now +=` moves the clock that the routes
  // read.
  appRoutes routes({{"/opt/tool/*/bin/tool", "77"}}, &owner, [&] { return now; });
  // The leading false marks a TCP flow: the recorded question below starts with protocol 6.
  const flowSource source{false, "10.203.0.2", 40000, "203.0.113.5", 443};
  EXPECT_EQ(routes.hintFor(source), "77");
  now += 4s;
  EXPECT_EQ(routes.hintFor(source), "77");
  // Two calls but one lookup: the second, four seconds in, was answered from the cache.
  EXPECT_EQ(routes.lookups(), 1u);
  EXPECT_EQ(owner.asked, std::vector<std::string>{"6 10.203.0.2:40000 203.0.113.5:443"});
  now += 2s;
  // The reply is emptied along with the clock step, so a hint that is still "77" would reveal a
  // stale cache entry. At 6 s the entry is past its five seconds and the owner is asked again.
  owner.answer = "";
  EXPECT_EQ(routes.hintFor(source), "");
  EXPECT_EQ(routes.lookups(), 2u);
  // Asking for a hint counts a lookup only. The hinted, direct and fallback counters stay at 0
  // because no flow was dialled.
  EXPECT_EQ(routes.status(), "apps=1 lookups=2 hinted=0 direct=0 fallback=0");
}

// A directory made of two to four dot-separated numbers becomes "*", and so does such a version
// after a name and a dash: "app-1.0.9013" gives "app-*". One number, five numbers, an empty part,
// a letter prefix or a suffix leaves the directory as it is.
TEST(AppOwner, VersionlessPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/tool/2.4.1/bin/tool", "/opt/tool/*/bin/tool"},
      {"/home/a/.local/chat/app-1.0.9013/chat", "/home/a/.local/chat/app-*/chat"},
      {"/opt/x/1.2/x", "/opt/x/*/x"},
      {"/opt/x/1.2.3.4/x", "/opt/x/*/x"},
      {"/opt/x/1/x", "/opt/x/1/x"},
      {"/opt/x/1.2.3.4.5/x", "/opt/x/1.2.3.4.5/x"},
      {"/opt/x/v12/x", "/opt/x/v12/x"},
      {"/opt/x/app-1/x", "/opt/x/app-1/x"},
      {"/opt/x/1..2/x", "/opt/x/1..2/x"},
      {"/opt/x/1.2-beta/x", "/opt/x/1.2-beta/x"},
      {"/usr/bin/curl", "/usr/bin/curl"},
      {"/opt/1.0", "/opt/1.0"},  // the program's own name stays
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(appowner::Versionless(in), out) << in;
}

// Facts given by the test, counting the walks over the processes.
class ScriptedSource : public appowner::OwnerSource {
 public:
  // Looks only at the source port; addresses and far port are ignored, so tests must give each
  // flow its own port. No entry means that no connect was recorded, and the owner has to go on to
  // its next means.
  std::optional<SocketFacts> Connected(std::string_view, int port, std::string_view, int) override {
    auto it = connected.find(port);
    if (it == connected.end()) return std::nullopt;
    SocketFacts facts;
    facts.creator = it->second.first;
    facts.createdAt = it->second.second;
    return facts;
  }
  // A socket is found for any port, but creator facts are filled in only where the test recorded
  // them. Without them the owner must match the inode against a walk.
  std::optional<SocketFacts> Socket(int, std::string_view, int port, std::string_view,
                                    int) override {
    ++socketQueries;
    SocketFacts facts;
    facts.inode = static_cast<std::uint64_t>(port);  // the source port stands for the inode
    if (auto it = creators.find(port); it != creators.end()) {
      facts.creator = it->second.first;
      facts.createdAt = it->second.second;
    }
    return facts;
  }
  std::optional<SocketOwners> Owners() override {
    // Counted before the failure check, so a walk that fails still shows up in `walks`.
    ++walks;
    if (failWalk) return std::nullopt;
    return owners;
  }
  std::string ImagePath(int pid) override {
    ++pathReads;
    // Moves the start time on in the middle of the read, as if the PID had passed to a new process
    // between the owner's checks before and after it.
    if (replaceDuringRead) ++started[pid];
    return paths[pid];
  }
  // No entry means that no process has this PID. The values are compared with the recorded
  // creation times, so both must be on the same scale.
  std::optional<std::uint64_t> Started(int pid) override {
    auto it = started.find(pid);
    if (it == started.end()) return std::nullopt;
    return it->second;
  }
  // Inode to PID, as a walk would find them. Since the source port serves as the inode, {1000, 42}
  // says that PID 42 holds the socket with source port 1000.
  SocketOwners owners;
  std::map<int, std::pair<int, std::uint64_t>> creators;   // port to recorded PID and time
  std::map<int, std::pair<int, std::uint64_t>> connected;  // likewise, recorded at connect
  std::map<int, std::string> paths;
  std::map<int, std::uint64_t> started;
  int walks = 0, pathReads = 0, socketQueries = 0;
  // Switches that a test flips midway: one makes walks fail, the other makes a process change
  // while its path is read.
  bool failWalk = false, replaceDuringRead = false;
};

TEST(AppOwner, AWalkServesTheLookupsThatBeganNoLaterAndPathsAreCheckedByStartTime) {
  ScriptedSource source;
  // PID 42 holds two sockets, which lets the test tell a new walk from a new path read: port 1001
  // needs the first but not the second.
  source.owners = {{1000, 42}, {1001, 42}, {1002, 43}};
  source.paths = {{42, "/opt/app/1.2.3/app"}, {43, "/usr/bin/curl"}};
  source.started = {{42, 7}, {43, 9}};
  // The clock stands still until the test moves it, so whether two lookups share a walk depends on
  // the steps below and not on how fast the machine runs.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  appowner::Owner owner(source, [&] { return now; });

  // The first lookup walks, then reads the path of PID 42. A path with a version directory comes
  // back twice, exact and starred; the plain curl path below comes back once.
  EXPECT_EQ(owner.OwnerPackages(6, "10.0.0.2", 1000, "203.0.113.5", 443),
            "/opt/app/1.2.3/app,/opt/app/*/app");
  EXPECT_EQ(owner.OwnerPackages(17, "10.0.0.2", 1002, "203.0.113.5", 53), "/usr/bin/curl");
  EXPECT_EQ(source.walks, 1) << "lookups begun at the walk's time share it";
  // One millisecond is enough: a socket opened after the earlier walk would be absent from it, so
  // that walk may not answer this lookup.
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(owner.OwnerPackages(6, "10.0.0.2", 1001, "203.0.113.5", 443),
            "/opt/app/1.2.3/app,/opt/app/*/app");
  EXPECT_EQ(source.walks, 2) << "a later lookup needs a walk that saw its socket";
  // Three lookups so far but two reads, one for each PID.
  EXPECT_EQ(source.pathReads, 2) << "PID 42's path came from the cache";

  // The PID now belongs to another process: its path is read again.
  source.started[42] = 8;
  source.paths[42] = "/usr/bin/wget";
  // The cached path was stored with start time 7 and the process now reports 8, so the entry no
  // longer counts although it has not yet expired.
  EXPECT_EQ(owner.path(42), "/usr/bin/wget");
  // Replaced while its path was read: no answer, nothing cached.
  now += appowner::Owner::kPathFor;
  source.replaceDuringRead = true;
  // The start time goes from 9 to 10 during the read, so the path cannot be tied to one process
  // and is dropped.
  EXPECT_EQ(owner.path(43), "");
  source.replaceDuringRead = false;
  // The correct answer straight afterwards shows that the failed attempt left no empty path in the
  // cache.
  EXPECT_EQ(owner.path(43), "/usr/bin/curl");
  EXPECT_EQ(owner.path(44), "") << "no start time: no process";

  // A failed walk answers nothing; a source port of 0 reads nothing.
  now += std::chrono::milliseconds(1);
  source.failWalk = true;
  EXPECT_EQ(owner.OwnerPackages(6, "10.0.0.2", 1000, "203.0.113.5", 443), "");
  EXPECT_EQ(owner.OwnerPackages(6, "10.0.0.2", 0, "203.0.113.5", 443), "");
  // The failed walk made it three. The lookup with source port 0 added none, so it was turned away
  // before any walk.
  EXPECT_EQ(source.walks, 3);
}

// A recorded creator counts only if its process started no later than the socket was made. With a
// creation time of 9, starts at 7 and 9 are accepted; a start at 10 means that the PID was reused,
// and the walk decides instead.
TEST(AppOwner, ARecordedCreatorAnswersUnlessItsPidNowNamesALaterProcess) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> creatorStarted;  // none: no such process
    std::uint64_t createdAt;
    const char* owner;
    int walks;
  };
  const Case cases[] = {
      {"began before its socket", 7, 9, "/usr/bin/app", 0},
      {"began in the socket's clock tick", 9, 9, "/usr/bin/app", 0},
      {"PID now a later process's", 10, 9, "/usr/bin/holder", 1},
      {"exited", std::nullopt, 9, "/usr/bin/holder", 1},
  };
  for (const auto& c : cases) {
    ScriptedSource source;
    // The walk names another process than the record does, so the path returned tells which of the
    // two answered.
    source.owners = {{1000, 43}};
    source.creators = {{1000, {42, c.createdAt}}};
    source.paths = {{42, "/usr/bin/app"}, {43, "/usr/bin/holder"}};
    // The holder always runs. The creator is added below only when the case gives it a start time,
    // since a missing entry is how the source says "exited".
    source.started = {{43, 5}};
    if (c.creatorStarted) source.started[42] = *c.creatorStarted;
    appowner::Owner owner(source);
    EXPECT_EQ(owner.OwnerPackages(6, "10.0.0.2", 1000, "203.0.113.5", 443), c.owner) << c.name;
    // The walk count guards the cost as well as the answer: a valid record must spare the walk
    // entirely.
    EXPECT_EQ(source.walks, c.walks) << c.name;
  }
}

// The connect record comes before the socket query and is held to the same start-time rule. If it
// fails, one query follows; no creator is recorded there, so the walk's holder is the answer.
TEST(AppOwner, ATcpFlowsConnectRecordAnswersWithoutASocketQueryWhileItsCreatorRuns) {
  struct Case {
    const char* name;
    int protocol;
    std::optional<std::uint64_t> creatorStarted;  // none: no such process
    const char* owner;
    int socketQueries;
  };
  const Case cases[] = {
      {"creator began before its connect", 6, 7, "/usr/bin/app", 0},
      {"creator's PID now a later process's", 6, 10, "/usr/bin/holder", 1},
      {"creator exited", 6, std::nullopt, "/usr/bin/holder", 1},
      // UDP sockets never pass the connect hook: a TCP record on the same
      // addresses is another socket's.
      {"udp", 17, 7, "/usr/bin/holder", 1},
  };
  for (const auto& c : cases) {
    ScriptedSource source;
    source.owners = {{1000, 43}};
    // Connected at time 9 by PID 42: a start at 7 fits, a start at 10 is a later process.
    source.connected = {{1000, {42, 9}}};
    source.paths = {{42, "/usr/bin/app"}, {43, "/usr/bin/holder"}};
    source.started = {{43, 5}};
    if (c.creatorStarted) source.started[42] = *c.creatorStarted;
    appowner::Owner owner(source);
    EXPECT_EQ(owner.OwnerPackages(c.protocol, "10.0.0.2", 1000, "203.0.113.5", 443), c.owner)
        << c.name;
    EXPECT_EQ(source.socketQueries, c.socketQueries) << c.name;
  }
}

// A connected pair of kernel sockets on loopback, this process's own.
struct LoopbackPair {
  // Port 0 lets the kernel choose the server's port, which comes back in `port` and is where the
  // client then connects. The pair owns its descriptors and closes them when it goes out of scope.
  explicit LoopbackPair(int type) {
    std::uint16_t port = 0;
    server = tolvan::test::boundSocket(type, tolvan::test::loopbackAt(0), &port, 1);
    serverPort = port;
    sockaddr_in a = tolvan::test::loopbackAt(port);
    socklen_t len = sizeof a;
    client = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The client was never bound, so its port exists only once connect has chosen one; it has to
    // be read back afterwards.
    sockaddr_in c{};
    len = sizeof c;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&c), &len);
    clientPort = ntohs(c.sin_port);
    // Only a stream socket has a connection to accept. For datagrams `accepted` stays -1 and the
    // destructor passes over it.
    if (type == SOCK_STREAM) accepted = ::accept(server, nullptr, nullptr);
  }
  ~LoopbackPair() {
    ::close(client);
    if (accepted >= 0) ::close(accepted);
    ::close(server);
  }
  int server = -1, client = -1, accepted = -1;
  int serverPort = 0, clientPort = 0;
};

// Asks the real kernel tables about sockets of this process, once for TCP (6) and once for UDP
// (17). Both ends are held here, so this test cannot tell whether the right end was read; the test
// with another program does that.
TEST(AppOwner, FindsThisProgramsPathFromTheKernelsSocketTables) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    LoopbackPair pair(type);
    const int protocol = type == SOCK_STREAM ? 6 : 17;
    EXPECT_EQ(appowner::systemFlowOwner().OwnerPackages(protocol, "127.0.0.1", pair.clientPort,
                                                        "127.0.0.1", pair.serverPort),
              self)
        << protocol;
  }
  // Neither a source port of 0 nor text that is no address can name a socket: both give an empty
  // answer rather than an error.
  EXPECT_EQ(appowner::systemFlowOwner().OwnerPackages(6, "127.0.0.1", 0, "127.0.0.1", 1), "");
  EXPECT_EQ(appowner::systemFlowOwner().OwnerPackages(6, "not an address", 1, "127.0.0.1", 1), "");
}

// A socket made here and then held by another program: the child execs
// sleep with the socket open, so the owner is a process that is not this
// test and whose path is not this test's.
struct SocketInAnotherProgram {
  // `peer` is where the socket connects; 0 leaves it unconnected, bound
  // to the wildcard address. `wanted`, when not 0, is the PID the child
  // must have (root only; -1 in `pid` when it cannot be had).
  SocketInAnotherProgram(int type, int peer, pid_t wanted = 0) {
    // The pipe does two jobs: it carries the port number from the child, and its closing tells the
    // parent that the exec has happened.
    int ready[2];
    // On failure `pid` stays -1 and `port` stays 0, which callers check before they use the
    // socket.
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (wanted > 0) {
      // fork cannot choose a PID, so clone3 is called directly. With no flags and no stack given,
      // the child goes on from here as after fork, and SIGCHLD as the exit signal lets waitpid
      // collect it in the usual way.
      clone_args args{};
      args.exit_signal = SIGCHLD;
      args.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
      // One entry sets the PID in the innermost PID namespace only. The call fails when that PID
      // is in use.
      args.set_tid_size = 1;
      pid = static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
    } else {
      pid = ::fork();
    }
    if (pid < 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    if (pid == 0) {
      const int fd = ::socket(AF_INET, type, 0);  // no CLOEXEC: sleep keeps it
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(peer ? INADDR_LOOPBACK : INADDR_ANY);
      if (peer) {
        a.sin_port = htons(static_cast<std::uint16_t>(peer));
        // A failed child leaves through _exit, so it does not run the exit handlers or flush the
        // buffers it copied from the test program.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
      } else if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::_exit(1);
      }
      // Connect or bind has given the socket its local port by now, whichever branch was taken.
      sockaddr_in bound{};
      socklen_t len = sizeof bound;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
      const std::uint16_t p = ntohs(bound.sin_port);
      // Sent before the exec, because sleep knows nothing of the pipe.
      if (::write(ready[1], &p, sizeof p) != sizeof p) ::_exit(1);
      ::execl("/bin/sleep", "sleep", "600", nullptr);
      ::_exit(1);
    }
    ::close(ready[1]);
    // The parent's write end is closed first. While it stayed open, the read that waits for end of
    // file would never return.
    std::uint16_t p = 0;
    // If the child exits early the read meets end of file instead of two bytes, and `port` stays
    // 0.
    if (::read(ready[0], &p, sizeof p) == sizeof p) port = p;
    // This wait makes the constructor return only once the child runs sleep or has exited. Before
    // the exec the child is still a copy of this test, and a lookup would give this test's path.
    char rest;
    (void)::read(ready[0], &rest, 1);  // end of file: the exec closed the pipe
    ::close(ready[0]);
  }
  ~SocketInAnotherProgram() {
    // The check matters beyond tidiness: kill with a PID of -1 would signal every process the user
    // may signal. The waitpid that follows collects the child, which frees its PID.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
  int port = 0;
};

TEST(AppOwner, FindsTheProgramThatHoldsAFlowsSocket) {
  // The links are resolved because a process's executable is known by its real path, and
  // /bin/sleep may be a symbolic link.
  const std::string sleep = std::filesystem::canonical("/bin/sleep").string();
  // This test's own sockets: the peer of each flow, which a lookup that
  // reads the wrong side would find instead.
  LoopbackPair tcp(SOCK_STREAM), udp(SOCK_DGRAM);
  // `peer` is the port the held socket connects to, 0 for none; `local` is the source address as
  // the lookup is given it, which may be written as IPv4-mapped.
  struct Case {
    const char* name;
    int protocol, type, peer;
    const char* local;
  };
  const Case cases[] = {
      {"tcp", 6, SOCK_STREAM, tcp.serverPort, "127.0.0.1"},
      {"connected udp", 17, SOCK_DGRAM, udp.serverPort, "127.0.0.1"},
      {"udp bound to the wildcard", 17, SOCK_DGRAM, 0, "127.0.0.1"},
      {"ipv4-mapped", 17, SOCK_DGRAM, udp.serverPort, "::ffff:127.0.0.1"},
  };
  for (const auto& c : cases) {
    SocketInAnotherProgram held(c.type, c.peer);
    // Needed before the lookup, since port 0 would give an empty answer and hide that the child
    // failed.
    ASSERT_GT(held.port, 0) << c.name;
    // An unconnected socket has no far end of its own, so any port will do for the question; the
    // wildcard-bound socket must be found all the same.
    const int remotePort = c.peer ? c.peer : 53;
    EXPECT_EQ(appowner::systemFlowOwner().OwnerPackages(c.protocol, c.local, held.port, "127.0.0.1",
                                                        remotePort),
              sleep)
        << c.name;
  }
}

// The machine's facts, counting the walks over its processes.
struct CountingSource : appowner::OwnerSource {
  std::optional<SocketFacts> Connected(std::string_view src, int srcPort, std::string_view dst,
                                       int dstPort) override {
    return system.Connected(src, srcPort, dst, dstPort);
  }
  // The base class does not require this method, as ScriptedSource leaves it out. Without the
  // forward the code would still compile, but the machine's datagram records would never reach the
  // owner.
  std::optional<SocketFacts> Datagram(std::string_view src, int srcPort, std::string_view dst,
                                      int dstPort) override {
    return system.Datagram(src, srcPort, dst, dstPort);
  }
  std::optional<SocketFacts> Socket(int protocol, std::string_view src, int srcPort,
                                    std::string_view dst, int dstPort) override {
    ++socketQueries;
    // Counted here and not in the two methods above, because the tests use this count to show that
    // the records alone were enough.
    return system.Socket(protocol, src, srcPort, dst, dstPort);
  }
  // Also optional in the base class, so it too must be passed on by hand to take effect on the
  // real source.
  void Watch() override { system.Watch(); }
  std::optional<SocketOwners> Owners() override {
    ++walks;
    return system.Owners();
  }
  std::string ImagePath(int pid) override { return system.ImagePath(pid); }
  std::optional<std::uint64_t> Started(int pid) override { return system.Started(pid); }
  // Borrowed and not owned: separate CountingSource objects share one system source, and only the
  // counters are their own.
  appowner::OwnerSource& system = appowner::systemOwnerSource();
  std::atomic<int> walks{0}, socketQueries{0};
};

// Why the kernel's record of socket creators cannot be kept here; empty
// when it can. Its hook hangs on the cgroup v2 root, which a network
// namespace's own /sys (`ip netns exec`) lacks.
std::string noCreatorRecord() {
  // The returned text doubles as the skip message. Root is checked first, then the mount.
  if (::geteuid() != 0) return "the kernel's record of socket creators needs root";
  if (tolvan::netcfg::SocketCreators::cgroupMount().empty())
    return "no cgroup v2 hierarchy is mounted here: the kernel's record of socket creators hangs "
           "on its root";
  return {};
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // Waits up to 30 seconds, so a child that never connects or sends fails the test instead of
  // hanging it.
  return ::poll(&p, 1, 30'000) == 1;
}

TEST(AppOwner, AProgramJustStartedIsFoundFromTheKernelsRecordWithoutAWalk) {
  if (const std::string why = noCreatorRecord(); !why.empty()) GTEST_SKIP() << why;
  // Order matters from here on: source, owner, then routes, so that the record is already running
  // when the child makes its sockets.
  CountingSource source;
  appowner::Owner owner(source);
  appRoutes routes({{"/usr/bin/none", "direct"}}, &owner);  // installing routes starts the record
  std::uint16_t tcpPort = 0, udpPort = 0;
  const int tcp = tolvan::test::boundSocket(SOCK_STREAM, tolvan::test::loopbackAt(0), &tcpPort, 1);
  const int udp = tolvan::test::boundSocket(SOCK_DGRAM, tolvan::test::loopbackAt(0), &udpPort, 1);
  // Built before the fork, so that the child has only to exec.
  const std::string tcpArg = std::to_string(tcpPort), udpArg = std::to_string(udpPort);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/bin/python3", "python3", "-c",
            "import socket, sys, time\n"
            "t = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
            "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "u.connect(('127.0.0.1', int(sys.argv[2])))\n"
            "u.send(b'x')\n"
            "time.sleep(600)\n",
            tcpArg.c_str(), udpArg.c_str(), nullptr);
    ::_exit(1);
  }
  ASSERT_GT(pid, 0);
  // python3 is often a link to a versioned file; the lookup gives the file that is really running.
  const std::string python = std::filesystem::canonical("/usr/bin/python3").string();
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ASSERT_TRUE(readable(tcp));
  // The peer of the accepted connection is the child's own end, so its port is the flow's source
  // port in the question.
  const int accepted = ::accept(tcp, reinterpret_cast<sockaddr*>(&peer), &len);
  EXPECT_EQ(owner.OwnerPackages(6, "127.0.0.1", ntohs(peer.sin_port), "127.0.0.1", tcpPort),
            python);
  ASSERT_TRUE(readable(udp));
  char byte;
  // accept has written to `len`, so it is set again before the next call reads it as the buffer's
  // size.
  len = sizeof peer;
  ::recvfrom(udp, &byte, 1, 0, reinterpret_cast<sockaddr*>(&peer), &len);
  EXPECT_EQ(owner.OwnerPackages(17, "127.0.0.1", ntohs(peer.sin_port), "127.0.0.1", udpPort),
            python);
  // Zero walks is the point of the test: a process started a moment ago is found without looking
  // through the processes.
  EXPECT_EQ(source.walks.load(), 0);
  EXPECT_EQ(source.socketQueries.load(), 0)
      << "the TCP flow is answered by its connect's record, the UDP flow by its socket's";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(accepted);
  ::close(tcp);
  ::close(udp);
}

TEST(AppOwner, AUdpSocketOlderThanTheLastSixteenThousandSocketsIsFoundWithoutAWalk) {
  if (const std::string why = noCreatorRecord(); !why.empty()) GTEST_SKIP() << why;
  CountingSource source;
  appowner::Owner owner(source);
  appRoutes routes({{"/usr/bin/none", "direct"}}, &owner);  // installing routes starts the record
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Both sockets are made before the flood below, one connected and held by this test, one
  // unconnected and held by sleep, so that each kind of UDP record is put to the test.
  LoopbackPair connected(SOCK_DGRAM);
  SocketInAnotherProgram unconnected(SOCK_DGRAM, 0);
  ASSERT_GT(unconnected.port, 0);
  const std::string sleep = std::filesystem::canonical("/bin/sleep").string();
  // Records kept by socket cookie hold the last 16384 sockets made on the
  // machine: a long-lived socket's goes, and its flows took a walk.
  for (int i = 0; i < 3 * 16384; ++i) ::close(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // The loop has made 49152 sockets, three times what the cookie records hold, so an answer
  // without a walk has to come from a record kept in another way.
  EXPECT_EQ(
      owner.OwnerPackages(17, "127.0.0.1", connected.clientPort, "127.0.0.1", connected.serverPort),
      self);
  // The socket was made before its process ran sleep. A record names a PID, which exec does not
  // change, so the path read now is that of sleep.
  EXPECT_EQ(owner.OwnerPackages(17, "127.0.0.1", unconnected.port, "127.0.0.1", 53), sleep);
  EXPECT_EQ(source.walks.load(), 0);
}

TEST(AppOwner, IPv6AndDualStackUdpFlowsAreAnsweredByTheirSocketsRecord) {
  if (const std::string why = noCreatorRecord(); !why.empty()) GTEST_SKIP() << why;
  CountingSource source;
  appowner::Owner owner(source);
  appRoutes routes({{"/usr/bin/none", "direct"}}, &owner);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // A dual-stack server: the far end of every flow.
  const int server = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Turned off explicitly because the system default may be on, and then the IPv4 flows below
  // would never arrive.
  const int off = 0;
  ::setsockopt(server, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_addr = in6addr_any;
  socklen_t len = sizeof at;
  // The second call fills in the port that bind chose; the cases below copy it from `at`.
  if (::bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(server, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    ::close(server);
    GTEST_SKIP() << "no IPv6 here";
  }
  // `to` and `seen` differ for IPv4 flows on an IPv6 socket: the program uses the mapped form,
  // while the question uses plain IPv4. The owner has to bring the two together.
  struct Case {
    const char* name;
    const char* to;  // where the flow goes, as the socket is told
    bool connected;
    const char* seen;  // both ends as the tunnel sees them
  };
  const Case cases[] = {
      {"ipv6, connected", "::1", true, "::1"},
      {"ipv6, sendto", "::1", false, "::1"},
      {"dual-stack socket, ipv4 flow, connected", "::ffff:127.0.0.1", true, "127.0.0.1"},
      {"dual-stack socket, ipv4 flow, sendto", "::ffff:127.0.0.1", false, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Copies the family and the server's port, then puts the case's address in place of the
    // wildcard.
    sockaddr_in6 to = at;
    ::inet_pton(AF_INET6, c.to, &to.sin6_addr);
    const auto* peer = reinterpret_cast<const sockaddr*>(&to);
    const char byte = 0;
    // Both ways of sending come down to one number: 1 for the byte sent, -1 for a failure,
    // including a connect that failed before the send.
    ASSERT_EQ(c.connected ? (::connect(fd, peer, sizeof to) == 0 ? ::send(fd, &byte, 1, 0) : -1)
                          : ::sendto(fd, &byte, 1, 0, peer, sizeof to),
              1)
        << c.name;
    // Read after the send, since an unbound socket gets its port only when it first connects or
    // sends.
    sockaddr_in6 from{};
    len = sizeof from;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &len);
    EXPECT_EQ(owner.OwnerPackages(17, c.seen, ntohs(from.sin6_port), c.seen, ntohs(at.sin6_port)),
              self)
        << c.name;
    ::close(fd);
  }
  // One total for all four cases: each was answered without a socket query.
  EXPECT_EQ(source.socketQueries.load(), 0);
  ::close(server);
}

// A python program that connects to `port` on loopback, from `local` and
// `from` (any port when 0; the address may still be another socket's), and
// then waits.
pid_t pythonConnecting(std::uint16_t port, const char* local, std::uint16_t from) {
  // The child receives the far port, the local port and the local address in that order, as
  // argv[1] to argv[3]. The caller must end it with stop(), or it sleeps on for ten minutes.
  const std::string portArg = std::to_string(port), fromArg = std::to_string(from);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/bin/python3", "python3", "-c",
            "import socket, sys, time\n"
            "t = socket.socket()\n"
            "t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "t.bind((sys.argv[3], int(sys.argv[2])))\n"
            "t.connect(('127.0.0.1', int(sys.argv[1])))\n"
            "time.sleep(600)\n",
            portArg.c_str(), fromArg.c_str(), local, nullptr);
    ::_exit(1);
  }
  // This is -1 when the fork failed, so callers check for a positive value before they pass it to
  // stop().
  return pid;
}

// Needs a positive PID, as kill gives 0 and -1 a wider meaning. Waiting for the child also frees
// its PID, which the test of a reused PID depends on.
void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The local port of the next connection on `listener`, accepted into `accepted`.
int acceptPeerPort(int listener, int& accepted) {
  // Returns 0 when nothing arrives in time and leaves `accepted` alone. A failed accept gives 0 as
  // well, because `peer` starts out zeroed.
  if (!readable(listener)) return 0;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
  return ntohs(peer.sin_port);
}

// Two programs use the same addresses and ports one after the other. The second lookup asks the
// very same question as the first, so an answer kept from the first flow would show as this test's
// own path.
TEST(AppOwner, ANewProgramOnAddressesThisTestJustUsedIsFoundAsItself) {
  if (const std::string why = noCreatorRecord(); !why.empty()) GTEST_SKIP() << why;
  CountingSource source;
  appowner::Owner owner(source);
  appRoutes routes({{"/usr/bin/none", "direct"}}, &owner);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string python = std::filesystem::canonical("/usr/bin/python3").string();
  std::uint16_t port = 0;
  const int listener =
      tolvan::test::boundSocket(SOCK_STREAM, tolvan::test::loopbackAt(0), &port, 4);
  // This test's own flow, then closed by a reset, which leaves its
  // addresses free at once. From a loopback address of its own: other
  // programs' connections from 127.0.0.1 could take the port meanwhile.
  constexpr const char* kLocal = "127.0.0.77";
  // Bound to an address but with port 0, so the kernel picks the port that the second program must
  // later take over.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(client, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in mine = tolvan::test::loopbackAt(0);
  ::inet_pton(AF_INET, kLocal, &mine.sin_addr);
  ASSERT_EQ(::bind(client, reinterpret_cast<sockaddr*>(&mine), sizeof mine), 0);
  sockaddr_in to = tolvan::test::loopbackAt(port);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int accepted = -1;
  const int from = acceptPeerPort(listener, accepted);
  ASSERT_GT(from, 0);
  EXPECT_EQ(owner.OwnerPackages(6, kLocal, from, "127.0.0.1", port), self);
  // Lingering for zero seconds makes close send a reset, which skips the TIME_WAIT state that
  // would otherwise hold on to the port.
  const linger reset{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(client);
  ::close(accepted);

  const pid_t pid = pythonConnecting(port, kLocal, static_cast<std::uint16_t>(from));
  ASSERT_GT(pid, 0);
  int again = -1;
  // Checks that the ports really are the same; without that the lookup below would say nothing
  // about reused addresses.
  ASSERT_EQ(acceptPeerPort(listener, again), from);
  EXPECT_EQ(owner.OwnerPackages(6, kLocal, from, "127.0.0.1", port), python);
  // Both flows, the old and the new, were answered by connect records.
  EXPECT_EQ(source.socketQueries.load(), 0);
  stop(pid);
  ::close(again);
  ::close(listener);
}

TEST(AppOwner, IPv6AndDualStackTcpFlowsAreAnsweredByTheirConnectRecord) {
  if (const std::string why = noCreatorRecord(); !why.empty()) GTEST_SKIP() << why;
  CountingSource source;
  appowner::Owner owner(source);
  appRoutes routes({{"/usr/bin/none", "direct"}}, &owner);
  const std::string python = std::filesystem::canonical("/usr/bin/python3").string();
  // A dual-stack listener: IPv6 peers and IPv4 ones (seen IPv4-mapped).
  const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int off = 0;
  ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_addr = in6addr_any;
  socklen_t len = sizeof at;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    ::close(listener);
    GTEST_SKIP() << "no IPv6 here";
  }
  // The port the kernel chose, as the text argument that the child reads.
  const std::string port = std::to_string(ntohs(at.sin6_port));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/bin/python3", "python3", "-c",
            "import socket, sys, time\n"
            "a = socket.socket(socket.AF_INET6)\n"
            "a.connect(('::1', int(sys.argv[1])))\n"
            "b = socket.socket(socket.AF_INET6)\n"
            "b.connect(('::ffff:127.0.0.1', int(sys.argv[1])))\n"
            "time.sleep(600)\n",
            port.c_str(), nullptr);
    ::_exit(1);
  }
  ASSERT_GT(pid, 0);
  // The child connects twice, first over IPv6 and then to the mapped address, and both connections
  // arrive at the one listener.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(readable(listener));
    sockaddr_in6 peer{};
    len = sizeof peer;
    const int accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &peer.sin6_addr, text, sizeof text);
    // The tunnel sees an IPv4-mapped flow as IPv4.
    const bool mapped = IN6_IS_ADDR_V4MAPPED(&peer.sin6_addr);
    // Both ends have to be put in the same form: plain IPv4 for the mapped flow, the IPv6 loopback
    // for the other.
    const std::string local = mapped ? "127.0.0.1" : text;
    EXPECT_EQ(owner.OwnerPackages(6, local, ntohs(peer.sin6_port), mapped ? "127.0.0.1" : "::1",
                                  ntohs(at.sin6_port)),
              python)
        << text;
    ::close(accepted);
  }
  EXPECT_EQ(source.socketQueries.load(), 0);
  stop(pid);
  ::close(listener);
}

// The connect records kept in memory this process maps share a slot among
// local ports 16384 apart: a flow whose slot another program's later
// connect took is still its own program's, and that program's is its own.
TEST(AppOwner, AFlowWhoseMappedSlotALaterConnectTookKeepsItsOwnOwner) {
  if (const std::string why = noCreatorRecord(); !why.empty()) GTEST_SKIP() << why;
  CountingSource source;
  appowner::Owner owner(source);
  appRoutes routes({{"/usr/bin/none", "direct"}}, &owner);
  // Without the mapped records the answers would come by another route and the shared slot would
  // not be tried at all.
  ASSERT_TRUE(tolvan::netcfg::socketCreators().fastConnects());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string python = std::filesystem::canonical("/usr/bin/python3").string();
  std::uint16_t port = 0;
  const int listener =
      tolvan::test::boundSocket(SOCK_STREAM, tolvan::test::loopbackAt(0), &port, 4);
  // Ours from a port whose slot-sharing partner (bit 14 flipped) is free.
  auto bindTo = [](std::uint16_t at) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = tolvan::test::loopbackAt(at);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  };
  int mine = -1;
  std::uint16_t minePort = 0, theirPort = 0;
  // The partner of a given port may be in use, so up to 64 ports are tried before the test gives
  // up.
  for (int tries = 0; tries < 64 && mine < 0; ++tries) {
    const int fd = bindTo(0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    minePort = ntohs(a.sin_port);
    // Flipping bit 14 moves the port by 16384: 40000 becomes 56384, and 56384 becomes 40000.
    theirPort = minePort ^ 0x4000;
    // Port 16384 has 0 as its partner, and binding to 0 would mean any port, so that pair is ruled
    // out.
    const int probe = theirPort == 0 ? -1 : bindTo(theirPort);
    if (probe >= 0) {
      ::close(probe);
      // The probe is closed again to leave the port for the child, while our own socket stays open
      // and keeps its port.
      mine = fd;
    } else {
      ::close(fd);
    }
  }
  ASSERT_GE(mine, 0);
  sockaddr_in to = tolvan::test::loopbackAt(port);
  // Our connect has to come first, so that the child's later one takes over the slot.
  ASSERT_EQ(::connect(mine, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int accepted = -1;
  ASSERT_EQ(acceptPeerPort(listener, accepted), minePort);
  ::close(accepted);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string from = std::to_string(theirPort), at = std::to_string(port);
    ::execl("/usr/bin/python3", "python3", "-c",
            "import socket, sys, time\n"
            "s = socket.socket()\n"
            "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
            "s.connect(('127.0.0.1', int(sys.argv[2])))\n"
            "time.sleep(600)\n",
            from.c_str(), at.c_str(), nullptr);
    ::_exit(1);
  }
  ASSERT_GT(pid, 0);
  // Only the server's end of our flow was closed; `mine` stays open, so both flows have a living
  // owner when they are looked up.
  ASSERT_EQ(acceptPeerPort(listener, accepted), theirPort);
  EXPECT_EQ(owner.OwnerPackages(6, "127.0.0.1", theirPort, "127.0.0.1", port), python);
  // The harder of the two lookups: the slot now holds the child's record, which must not be taken
  // for ours.
  EXPECT_EQ(owner.OwnerPackages(6, "127.0.0.1", minePort, "127.0.0.1", port), self);
  // Losing the slot does not cost a socket query either: another record still covers our flow.
  EXPECT_EQ(source.socketQueries.load(), 0);
  stop(pid);
  ::close(accepted);
  ::close(mine);
  ::close(listener);
}

// An unconnected UDP socket's sends leave its record under its addresses
// in a table this process maps: a flow from it is answered without a
// system call, under the address the socket is bound to (or none), and
// only while the socket lives, so that a later socket on the same port and
// far end, connected and so never seen by that hook, is its own program's.
TEST(AppOwner, AnUnconnectedUdpSocketsSendsAnswerFromTheMappedTableWhileItLives) {
  if (const std::string why = noCreatorRecord(); !why.empty()) GTEST_SKIP() << why;
  CountingSource source;
  appowner::Owner owner(source);
  appRoutes routes({{"/usr/bin/none", "direct"}}, &owner);
  // The tests below ask this table directly through sent(), because a lookup by the owner would
  // not show which source had answered.
  auto& creators = tolvan::netcfg::socketCreators();
  ASSERT_TRUE(creators.fastSends());
  const std::string python = std::filesystem::canonical("/usr/bin/python3").string();
  std::uint16_t port = 0;
  const int server = tolvan::test::boundSocket(SOCK_DGRAM, tolvan::test::loopbackAt(0), &port, 1);
  // `other` is set only for the bound socket. An unbound one has no address of its own for the
  // question to miss.
  struct Case {
    const char* name;
    const char* bound;  // the socket's own address; nullptr: left to the route
    const char* other;  // a local address under which its flow is not found
  };
  const Case cases[] = {
      {"unbound", nullptr, nullptr},
      {"bound to its own address", "127.0.0.77", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = tolvan::test::loopbackAt(0);
    // Without a bind the kernel assigns the port at the first send, and the record has to match by
    // that port under any local address.
    if (c.bound) {
      ::inet_pton(AF_INET, c.bound, &from.sin_addr);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << c.name;
    }
    const sockaddr_in to = tolvan::test::loopbackAt(port);
    const char byte = 0;
    ASSERT_EQ(::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1)
        << c.name;
    // Fills in the port. For the unbound socket the address read back is the wildcard, so
    // `seenFrom` below supplies the loopback address that its packets really carry.
    socklen_t len = sizeof from;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &len);
    const int local = ntohs(from.sin_port);
    char got;
    ASSERT_TRUE(readable(server)) << c.name;
    ASSERT_EQ(::recv(server, &got, 1, 0), 1) << c.name;
    const char* seenFrom = c.bound ? c.bound : "127.0.0.1";
    const auto seen = creators.sent(seenFrom, local, "127.0.0.1", port);
    ASSERT_TRUE(seen) << c.name;
    EXPECT_EQ(seen->pid, ::getpid()) << c.name;
    // The far port is part of the key, so a neighbouring port must find nothing. 65535 wraps to 1,
    // because adding one would leave the range of ports.
    EXPECT_FALSE(creators.sent("127.0.0.1", local, "127.0.0.1", port == 65535 ? 1 : port + 1))
        << c.name << ": another far end";
    if (c.other) {
      EXPECT_FALSE(creators.sent(c.other, local, "127.0.0.1", port)) << c.name;
    }
    ::close(fd);
    // The same question that succeeded above must now fail: closing the socket withdraws its
    // record.
    EXPECT_FALSE(creators.sent(seenFrom, local, "127.0.0.1", port)) << c.name << ": closed";

    // Another program's connected socket on the closed one's port and far end.
    const std::string portArg = std::to_string(port), fromArg = std::to_string(local);
    // The child binds to the closed socket's port, on the wildcard where ours was unbound, then
    // connects. A record left behind by our sends would wrongly name this test.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/bin/python3", "python3", "-c",
              "import socket, sys, time\n"
              "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
              "u.bind((sys.argv[3], int(sys.argv[2])))\n"
              "u.connect(('127.0.0.1', int(sys.argv[1])))\n"
              "u.send(b'x')\n"
              "time.sleep(600)\n",
              portArg.c_str(), fromArg.c_str(), c.bound ? c.bound : "0.0.0.0", nullptr);
      ::_exit(1);
    }
    ASSERT_GT(pid, 0);
    sockaddr_in peer{};
    len = sizeof peer;
    ASSERT_TRUE(readable(server)) << c.name;
    ::recvfrom(server, &got, 1, 0, reinterpret_cast<sockaddr*>(&peer), &len);
    // Confirms that the child really got the old port, without which the lookup below would prove
    // nothing.
    ASSERT_EQ(ntohs(peer.sin_port), local) << c.name;
    EXPECT_EQ(owner.OwnerPackages(17, seenFrom, local, "127.0.0.1", port), python) << c.name;
    stop(pid);
  }
  ::close(server);
}

// Does not need the kernel's record: it tests that a path cached under a PID is not given out for
// the next process with that PID.
TEST(AppOwner, AnExitedProgramsPidTakenByAnotherGivesTheNewOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "a child's PID can be chosen by root only";
  CountingSource source;
  appowner::Owner owner(source);
  appRoutes routes({{"/usr/bin/none", "direct"}}, &owner);
  const std::string python = std::filesystem::canonical("/usr/bin/python3").string();
  const std::string sleep = std::filesystem::canonical("/bin/sleep").string();
  std::uint16_t port = 0;
  const int listener =
      tolvan::test::boundSocket(SOCK_STREAM, tolvan::test::loopbackAt(0), &port, 4);
  // A source port of 0 lets the kernel choose; which port the first program uses does not matter
  // here.
  const pid_t first = pythonConnecting(port, "127.0.0.1", 0);
  ASSERT_GT(first, 0);
  int accepted = -1;
  const int from = acceptPeerPort(listener, accepted);
  ASSERT_GT(from, 0);
  // Its path and start time are now cached under its PID.
  EXPECT_EQ(owner.OwnerPackages(6, "127.0.0.1", from, "127.0.0.1", port), python);
  // Also waits for the child, so that its PID is free to be taken again.
  stop(first);
  ::close(accepted);

  // Another program under the same PID, at once.
  {
    // The inner block ends this process before the listener closes, and on the skip below as well.
    SocketInAnotherProgram held(SOCK_STREAM, port, first);
    // Another process may have taken the PID since, and then clone3 fails and `pid` is -1. That
    // says nothing about the lookup, so the test is skipped and not failed.
    if (held.pid != first) {
      ::close(listener);
      GTEST_SKIP() << "PID " << first << " was taken meanwhile";
    }
    ASSERT_GT(held.port, 0);
    int again = -1;
    ASSERT_GT(acceptPeerPort(listener, again), 0);
    // An answer of python here would mean that the cached path was used without comparing start
    // times.
    EXPECT_EQ(owner.OwnerPackages(6, "127.0.0.1", held.port, "127.0.0.1", port), sleep);
    ::close(again);
  }
  ::close(listener);
}

// Two fake dialers stand for the two ways out, and the lists of their dials show which one each
// flow took: `physical` for the direct route, `carrier` for the tunnel.
TEST(AppRoutes, TheTunnelsFlowsFollowTheirProgramsHints) {
  RecordingWriter writer;
  auto carrier = std::make_shared<FakeDialer>();
  auto physical = std::make_shared<FakeDialer>();
  auto tunnel = StackTunnel::New(Context::Background(), carrier, &writer).value();
  FakeOwner owner;
  // Set before any routes are installed, so the flows below get scripted owners and no kernel
  // lookup is made.
  tunnel->setFlowOwner(&owner);
  tunnel->setLocalNetwork(physical, nullptr);
  EXPECT_EQ(tunnel->AppRoutesStatus(), "off");
  ASSERT_EQ(
      tunnel->SetAppRoutes(R"({"/usr/bin/direct-tool":"direct","/usr/bin/exit-tool":"5"})").value(),
      "installed (no routing entry: other VPNs follow the tunnel)");
  // A failed document keeps the table.
  EXPECT_EQ(tunnel->SetAppRoutes(R"({"/a":"05"})").error().message(), "invalid app route");

  // The ends are named from the stack's side: local is the destination the program asked for,
  // remote is the program's own address and port. A flow's source therefore comes from the remote
  // fields.
  ns::TransportEndpointId id{443, v4("203.0.113.9"), 40001, v4("10.203.0.2")};
  owner.answer = "/usr/bin/direct-tool";
  ASSERT_TRUE(tunnel->dialFlow(Context(), false, "tcp", "203.0.113.9:443", &id));
  EXPECT_EQ(physical->dials(), std::vector<std::string>{"tcp 203.0.113.9:443"});
  // A new source port makes this a new flow. With the old one the hint cached for the first
  // program would be used again.
  id.remotePort = 40002;
  owner.answer = "/usr/bin/exit-tool";
  ASSERT_TRUE(tunnel->dialFlow(Context(), false, "tcp", "203.0.113.9:443", &id));
  EXPECT_EQ(carrier->dials(), std::vector<std::string>{"tcp 203.0.113.9:443"});
  // The second flow has the hint "5" but went out by the plain carrier dial, so it counts as a
  // fallback and not as hinted. Two flows from two source ports took two lookups.
  EXPECT_EQ(tunnel->AppRoutesStatus(), "apps=2 lookups=2 hinted=0 direct=1 fallback=1");
  // A blank document removes the table, and the status returns to what it was before any routes
  // were set.
  EXPECT_EQ(tunnel->SetAppRoutes(" ").value(), "cleared");
  EXPECT_EQ(tunnel->AppRoutesStatus(), "off");
  tunnel->Stop();
}

}  // namespace
}  // namespace orvix::tunnel::testing
