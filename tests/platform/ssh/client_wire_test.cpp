// The client against a scripted server that breaks the packet protocol: each
// fault ends the connection with its own clear error.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <thread>

#include "platform/ssh/client.h"
#include "platform/ssh/crypto.h"
#include "platform/ssh/error.h"
#include "platform/ssh/messages.h"
#include "tests/platform/ssh/scripted_server.h"
#include "tests/platform/ssh/ssh_test_util.h"

namespace tolvan::ssh {
namespace {

using test::ScriptedServer;
using test::ScriptedSession;

constexpr uint32_t kServerChannel = 7;

ClientConfig configFor(const ScriptedServer& server) {
  ClientConfig cfg;
  cfg.transport.hostKeyCallback = pinnedHostKey(server.hostKey());
  cfg.auth.user = "u";
  return cfg;
}

asio::awaitable<std::shared_ptr<Connection>> connectTo(asio::io_context& io,
                                                       const ScriptedServer& server,
                                                       ClientConfig cfg) {
  asio::ip::tcp::socket sock(io);
  co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), server.port()},
                              asio::use_awaitable);
  co_return co_await Connection::connect(std::move(sock), std::move(cfg), "127.0.0.1");
}

// The server's side of a login with "none" and of one session channel, which
// it confirms with `window` and `maxPacket`; returns the client's channel id.
asio::awaitable<uint32_t> acceptSession(ScriptedSession& s, uint32_t window, uint32_t maxPacket) {
  co_await s.read();
  co_await s.send(Writer(msg::kServiceAccept).string("ssh-userauth").bytes());
  co_await s.read();
  co_await s.send(Writer(msg::kUserauthSuccess).bytes());
  std::optional<Bytes> open = co_await s.read();
  if (!open || (*open)[0] != msg::kChannelOpen) throw std::runtime_error("no channel open");
  Reader r(*open);
  r.byte();
  r.text();
  const uint32_t id = r.u32();
  co_await s.send(Writer(msg::kChannelOpenConfirmation)
                      .u32(id)
                      .u32(kServerChannel)
                      .u32(window)
                      .u32(maxPacket)
                      .bytes());
  co_return id;
}

// The server's side of channel data up to the client's EOF: the bytes in
// order and, where asked, each packet's size.
asio::awaitable<void> readDataUntilEof(ScriptedSession& s, Bytes& received,
                                       std::vector<size_t>* sizes) {
  while (std::optional<Bytes> p = co_await s.read()) {
    Reader r(*p);
    const uint8_t type = r.byte();
    if (type == msg::kChannelEof) break;
    if (type != msg::kChannelData) continue;
    r.u32();
    ByteView data = r.string();
    if (sizes) sizes->push_back(data.size());
    received.insert(received.end(), data.begin(), data.end());
  }
}

// Runs the io_context until `done`.
void runUntil(asio::io_context& io, const bool& done) {
  io.restart();
  while (!done && io.run_one()) {
  }
}

// The server's transport messages a server may send while a key exchange
// runs, and channel data as OpenSSH's client takes it there.
ScriptedSession::Step sendsDuringKex(uint32_t channel) {
  return [channel](ScriptedSession& s) -> asio::awaitable<void> {
    co_await s.send(Writer(msg::kIgnore).string("padding").bytes());
    co_await s.send(Writer(msg::kDebug).boolean(false).string("debug").string("").bytes());
    if (channel != kServerChannel)
      co_await s.send(Writer(msg::kChannelData).u32(channel).string("mid").bytes());
  };
}

// The client's KEXINIT leaves with its version line, before the server has
// sent anything: a server that waits for it before its own KEXINIT costs no
// round trip.
TEST(ClientWireTest, KexInitLeavesWithTheVersionLine) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  timeval limit{30, 0};  // for a client that never sends
  ::setsockopt(server.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ClientConfig cfg;
  cfg.transport.hostKeyCallback = pinnedHostKey(Bytes(32, 1));
  cfg.auth.user = "u";
  asio::co_spawn(io, Connection::connect(std::move(client), std::move(cfg), "127.0.0.1"),
                 [](std::exception_ptr, std::shared_ptr<Connection>) {});
  std::thread loop([&] { io.run(); });
  std::string got;
  const auto complete = [&] {
    const size_t end = got.find("\r\n");
    return end != std::string::npos && got.size() >= end + 2 + 6;
  };
  std::array<char, 4096> buf{};
  while (!complete()) {
    const ssize_t n = ::recv(server.native_handle(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got.append(buf.data(), size_t(n));
  }
  ASSERT_TRUE(complete()) << got;
  EXPECT_EQ(got.rfind("SSH-2.0-", 0), 0u);
  // After the line: packet length (4), padding length (1), the message type.
  EXPECT_EQ(uint8_t(got[got.find("\r\n") + 2 + 5]), msg::kKexInit);
  server.close();
  loop.join();
}

TEST(ClientWireTest, StrictKeyExchangeAllowsNothingElseOnlyInTheFirstExchange) {
  {
    SCOPED_TRACE("first exchange");
    asio::io_context io;
    ScriptedServer server(io);
    asio::co_spawn(io,
                   server.serve([](ScriptedSession&) -> asio::awaitable<void> { co_return; },
                                sendsDuringKex(kServerChannel)),
                   asio::detached);
    try {
      test::runSync(io, connectTo(io, server, configFor(server)));
      ADD_FAILURE() << "connected";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kProtocol);
      EXPECT_STREQ(e.what(), "ssh: unexpected message 2 during key exchange");
    }
  }
  SCOPED_TRACE("re-key");
  asio::io_context io;
  ScriptedServer server(io);
  asio::co_spawn(io, server.serve([](ScriptedSession& s) -> asio::awaitable<void> {
    const uint32_t id = co_await acceptSession(s, 1 << 20, 32768);
    co_await s.rekey({}, sendsDuringKex(id));
    co_await s.send(Writer(msg::kChannelData).u32(id).string("end").bytes());
    co_await s.send(Writer(msg::kChannelEof).u32(id).bytes());
    co_await s.drain();
  }),
                 asio::detached);
  auto conn = test::runSync(io, connectTo(io, server, configFor(server)));
  std::string got = test::runSync(io, [&]() -> asio::awaitable<std::string> {
    auto ch = co_await conn->openSession();
    std::string out;
    uint8_t buf[64];
    while (size_t n = co_await ch->read(buf)) out.append(reinterpret_cast<char*>(buf), n);
    co_return out;
  }());
  EXPECT_EQ(got, "midmidend");
  EXPECT_TRUE(conn->transport().strictKex());
  EXPECT_EQ(conn->transport().keyExchanges(), 2u);
  conn->close();
}

// A maximum packet size of 0 could never carry a byte and is refused; one
// beyond what a packet frames is clamped, so large writes still go out.
TEST(ClientWireTest, ClampsThePeersMaximumPacketSizeAndRefusesAnUnusableOne) {
  struct Case {
    uint32_t maxPacket;
    bool refused;
  };
  for (const Case& c : {Case{0, true}, Case{63, true}, Case{64, false}, Case{1 << 20, false}}) {
    SCOPED_TRACE(c.maxPacket);
    asio::io_context io;
    ScriptedServer server(io);
    bool serverDone = false;
    Bytes received;
    size_t largest = 0;
    bool closedByClient = false;
    asio::co_spawn(io, server.serve([&](ScriptedSession& s) -> asio::awaitable<void> {
      const uint32_t id = co_await acceptSession(s, 1 << 24, c.maxPacket);
      while (std::optional<Bytes> p = co_await s.read()) {
        Reader r(*p);
        const uint8_t type = r.byte();
        if (type == msg::kChannelClose) {
          closedByClient = r.u32() == kServerChannel;
          co_await s.send(Writer(msg::kChannelClose).u32(id).bytes());
          break;
        }
        if (type == msg::kChannelEof) break;
        if (type != msg::kChannelData) continue;
        r.u32();
        ByteView data = r.string();
        largest = std::max(largest, data.size());
        received.insert(received.end(), data.begin(), data.end());
      }
      serverDone = true;
    }),
                   asio::detached);
    auto conn = test::runSync(io, connectTo(io, server, configFor(server)));
    const Bytes payload = crypto::randomBytes(256 * 1024);
    test::runSync(io, [&]() -> asio::awaitable<void> {
      try {
        auto ch = co_await conn->openSession();
        EXPECT_FALSE(c.refused);
        co_await ch->write(payload);
        ch->closeWrite();
      } catch (const Error& e) {
        EXPECT_TRUE(c.refused) << e.what();
        EXPECT_EQ(e.kind(), ErrorKind::kChannelOpen);
      }
    }());
    runUntil(io, serverDone);
    if (c.refused) {
      EXPECT_TRUE(closedByClient);
      EXPECT_TRUE(received.empty());
    } else {
      EXPECT_EQ(received, payload);
      EXPECT_LE(largest, std::min<size_t>(c.maxPacket, kMaxPeerMaxPacket));
    }
    conn->close();
  }
}

// Pieces written together fill each CHANNEL_DATA up to the peer's maximum,
// across piece boundaries (empty pieces included), in order.
TEST(ClientWireTest, GatheredPiecesFillWholePackets) {
  constexpr uint32_t kMaxPacket = 32768;
  asio::io_context io;
  ScriptedServer server(io);
  bool serverDone = false;
  Bytes received;
  std::vector<size_t> sizes;
  asio::co_spawn(io, server.serve([&](ScriptedSession& s) -> asio::awaitable<void> {
    co_await acceptSession(s, 1 << 24, kMaxPacket);
    co_await readDataUntilEof(s, received, &sizes);
    serverDone = true;
  }),
                 asio::detached);
  auto conn = test::runSync(io, connectTo(io, server, configFor(server)));
  // Frame-like pieces: a small header, then a payload, and one empty piece.
  std::vector<Bytes> owned;
  for (int i = 0; i < 8; ++i) {
    owned.push_back(crypto::randomBytes(16));
    owned.push_back(crypto::randomBytes(16384));
  }
  owned.insert(owned.begin() + 5, Bytes{});
  std::vector<ByteView> pieces(owned.begin(), owned.end());
  Bytes expected;
  for (const auto& b : owned) expected.insert(expected.end(), b.begin(), b.end());
  test::runSync(io, [&]() -> asio::awaitable<void> {
    auto ch = co_await conn->openSession();
    const std::span<const ByteView> all(pieces);
    co_await ch->writeGather(all);
    ch->closeWrite();
  }());
  runUntil(io, serverDone);
  EXPECT_EQ(received, expected);
  ASSERT_EQ(sizes.size(), (expected.size() + kMaxPacket - 1) / kMaxPacket);
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], kMaxPacket) << i;
  conn->close();
}

// A write's progress is told packet by packet: the bytes that fitted the
// window are reported taken while the rest still waits for the peer's
// adjust, and the last report covers the whole write.
TEST(ClientWireTest, GatheredWriteReportsWhatEachPacketTook) {
  constexpr uint32_t kWindow = 40000, kMaxPacket = 32768;
  asio::io_context io;
  ScriptedServer server(io);
  bool serverDone = false;
  std::vector<size_t> taken, takenAtWindowEnd;
  Bytes received;
  asio::co_spawn(io, server.serve([&](ScriptedSession& s) -> asio::awaitable<void> {
    const uint32_t id = co_await acceptSession(s, kWindow, kMaxPacket);
    while (received.size() < kWindow) {
      std::optional<Bytes> p = co_await s.read();
      if (!p) co_return;
      Reader r(*p);
      if (r.byte() != msg::kChannelData) continue;
      r.u32();
      ByteView data = r.string();
      received.insert(received.end(), data.begin(), data.end());
    }
    takenAtWindowEnd = taken;
    co_await s.send(Writer(msg::kChannelWindowAdjust).u32(id).u32(1 << 20).bytes());
    co_await readDataUntilEof(s, received, nullptr);
    serverDone = true;
  }),
                 asio::detached);
  auto conn = test::runSync(io, connectTo(io, server, configFor(server)));
  std::vector<Bytes> owned;
  for (int i = 0; i < 3; ++i) owned.push_back(crypto::randomBytes(16384));
  std::vector<ByteView> pieces(owned.begin(), owned.end());
  const std::function<void(size_t)> note = [&](size_t n) { taken.push_back(n); };
  test::runSync(io, [&]() -> asio::awaitable<void> {
    auto ch = co_await conn->openSession();
    co_await ch->writeGather(std::span<const ByteView>(pieces), &note);
    ch->closeWrite();
  }());
  runUntil(io, serverDone);
  EXPECT_EQ(takenAtWindowEnd, (std::vector<size_t>{32768, 40000}));
  EXPECT_EQ(taken, (std::vector<size_t>{32768, 40000, 49152}));
  EXPECT_EQ(received.size(), 49152u);
  conn->close();
}

// A writer that encodes without yielding still feeds the socket as it goes,
// and what the socket cannot take at once follows in order.
TEST(ClientWireTest, EncodedBytesLeaveBeforeTheWriterYields) {
  constexpr size_t kFirst = 1 << 20, kTotal = 6 << 20;
  asio::io_context io;
  ScriptedServer server(io);
  bool serverDone = false;
  Bytes received;
  asio::co_spawn(io, server.serve([&](ScriptedSession& s) -> asio::awaitable<void> {
    co_await acceptSession(s, 1u << 30, 32768);
    co_await readDataUntilEof(s, received, nullptr);
    serverDone = true;
  }),
                 asio::detached);
  auto conn = test::runSync(io, connectTo(io, server, configFor(server)));
  auto ch = test::runSync(io, conn->openSession());
  const Bytes payload = crypto::randomBytes(kTotal);
  size_t queuedBeforeYield = 0;
  test::runSync(io, [&]() -> asio::awaitable<void> {
    // Below the high-water mark nothing here waits, so the executor has had
    // no turn to run a posted write.
    co_await ch->write(ByteView(payload).first(kFirst));
    queuedBeforeYield = conn->transport().queuedBytes();
    co_await ch->write(ByteView(payload).subspan(kFirst));
    ch->closeWrite();
  }());
  runUntil(io, serverDone);
  // Held back whole, it would be all of the first write and its framing.
  EXPECT_LT(queuedBeforeYield, kFirst / 2) << queuedBeforeYield;
  EXPECT_EQ(received, payload);
  conn->close();
}

// Outside the coroutine: g++ 12 cannot keep initializer lists in a frame.
Bytes publicKeyOnly() {
  return Writer(msg::kUserauthFailure).nameList({"publickey"}).boolean(false).bytes();
}

// PK_OK must repeat the algorithm and key that were asked about.
TEST(ClientWireTest, PublicKeyLoginChecksWhatPkOkNames) {
  auto signer = std::make_shared<Ed25519Signer>(crypto::randomBytes(32));
  const Bytes otherKey = Ed25519Signer(crypto::randomBytes(32)).PublicKey();
  struct Case {
    const char* name;
    std::string algorithm;
    Bytes key;
    bool accepted;
  };
  for (const Case& c : {Case{"the key asked about", "ssh-ed25519", signer->PublicKey(), true},
                        Case{"another key", "ssh-ed25519", otherKey, false},
                        Case{"another algorithm", "ssh-rsa", signer->PublicKey(), false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedServer server(io);
    asio::co_spawn(io, server.serve([&](ScriptedSession& s) -> asio::awaitable<void> {
      co_await s.read();
      co_await s.send(Writer(msg::kServiceAccept).string("ssh-userauth").bytes());
      co_await s.read();
      co_await s.send(publicKeyOnly());
      co_await s.read();
      co_await s.send(Writer(msg::kUserauthPkOk).string(c.algorithm).string(c.key).bytes());
      std::optional<Bytes> signedRequest = co_await s.read();
      if (signedRequest && (*signedRequest)[0] == msg::kUserauthRequest)
        co_await s.send(Writer(msg::kUserauthSuccess).bytes());
      co_await s.drain();
    }),
                   asio::detached);
    ClientConfig cfg = configFor(server);
    cfg.auth.methods = {publicKeyMethod({signer})};
    try {
      test::runSync(io, connectTo(io, server, cfg))->close();
      EXPECT_TRUE(c.accepted);
    } catch (const Error& e) {
      EXPECT_FALSE(c.accepted) << e.what();
      EXPECT_EQ(e.kind(), ErrorKind::kProtocol);
      EXPECT_STREQ(e.what(), "ssh: PK_OK names a key that was not asked about");
    }
  }
}

// Packets held while a key exchange runs count as queued, so a writer waits
// instead of buffering without bound until the server answers.
TEST(ClientWireTest, PacketsHeldDuringAKeyExchangeCountAsQueued) {
  constexpr size_t kTotal = 16 << 20;
  asio::io_context io;
  ScriptedServer server(io);
  std::shared_ptr<Connection> conn;
  bool writeDone = false;
  bool serverDone = false;
  size_t queuedAtKexInit = 0;
  bool writeDoneAtKexInit = true;
  uint64_t received = 0;
  asio::co_spawn(io, server.serve([&](ScriptedSession& s) -> asio::awaitable<void> {
    const uint32_t id = co_await acceptSession(s, 1u << 30, 32768);
    std::optional<Bytes> p;
    while (true) {
      p = co_await s.read();
      if (!p || (*p)[0] == msg::kKexInit) break;
    }
    // The client's writer has run as far as it can by now.
    queuedAtKexInit = conn->transport().queuedBytes();
    writeDoneAtKexInit = writeDone;
    co_await s.rekey(std::move(*p));
    while (true) {
      p = co_await s.read();
      if (!p || (*p)[0] == msg::kChannelEof) break;
      Reader r(*p);
      if (r.byte() != msg::kChannelData) continue;
      r.u32();
      received += r.string().size();
    }
    co_await s.send(Writer(msg::kChannelClose).u32(id).bytes());
    serverDone = true;
  }),
                 asio::detached);
  conn = test::runSync(io, connectTo(io, server, configFor(server)));
  auto ch = test::runSync(io, conn->openSession());
  conn->transport().rekey();
  const Bytes payload(kTotal, 0x5a);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await ch->write(payload);
        ch->closeWrite();
        writeDone = true;
      },
      asio::detached);
  runUntil(io, serverDone);
  EXPECT_FALSE(writeDoneAtKexInit);
  EXPECT_LE(queuedAtKexInit, size_t(2 << 20) + 64 * 1024);
  EXPECT_TRUE(writeDone);
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(conn->transport().keyExchanges(), 2u);
  conn->close();
}

TEST(ClientWireTest, BrokenPacketsEndTheConnectionWithAClearError) {
  struct Case {
    const char* name;
    std::function<Bytes(ScriptedSession&)> wire;  // sent in place of SERVICE_ACCEPT
    ErrorKind kind;
  };
  const Bytes accept = Writer(msg::kServiceAccept).string("ssh-userauth").bytes();
  std::vector<Case> cases = {
      {"tampered",
       [&](ScriptedSession& s) {
         Bytes f = s.frame(accept);
         f[f.size() / 2] ^= 0x40;
         return f;
       },
       ErrorKind::kMac},
      {"truncated",
       [&](ScriptedSession& s) {
         Bytes f = s.frame(accept);
         f.resize(f.size() - 3);
         return f;
       },
       ErrorKind::kClosed},
      {"oversized length", [&](ScriptedSession&) { return Bytes{0x7f, 0xff, 0xff, 0xf0, 0, 0}; },
       ErrorKind::kPacketTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedServer server(io);
    asio::co_spawn(io, server.serve([&](ScriptedSession& s) -> asio::awaitable<void> {
      co_await s.read();
      co_await s.sendRaw(c.wire(s));
      s.closeSocket();
    }),
                   asio::detached);
    try {
      test::runSync(io, connectTo(io, server, configFor(server)));
      ADD_FAILURE() << "connected";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("ssh: ", 0), 0u);
    }
  }
}

// Keepalives go out on the interval; a server that answers keeps the
// connection, one that stops answering loses it after the allowed count.
TEST(ClientWireTest, KeepalivesDetectASilentServer) {
  asio::io_context io;
  ScriptedServer server(io);
  int keepalives = 0;
  const int answered = 3;
  asio::co_spawn(io, server.serve([&](ScriptedSession& s) -> asio::awaitable<void> {
    co_await s.read();
    co_await s.send(Writer(msg::kServiceAccept).string("ssh-userauth").bytes());
    co_await s.read();
    co_await s.send(Writer(msg::kUserauthSuccess).bytes());
    while (true) {
      std::optional<Bytes> p = co_await s.read();
      if (!p) break;
      if ((*p)[0] != msg::kGlobalRequest) continue;
      Reader r(*p);
      r.byte();
      EXPECT_EQ(r.text(), "keepalive@openssh.com");
      EXPECT_TRUE(r.boolean());
      if (++keepalives <= answered) co_await s.send(Writer(msg::kRequestFailure).bytes());
    }
  }),
                 asio::detached);
  ClientConfig cfg = configFor(server);
  cfg.keepaliveInterval = std::chrono::milliseconds(10);
  cfg.keepaliveCountMax = 2;
  std::exception_ptr why = test::runSync(io, [&]() -> asio::awaitable<std::exception_ptr> {
    auto conn = co_await connectTo(io, server, cfg);
    co_return co_await conn->wait();
  }());
  ASSERT_TRUE(why);
  try {
    std::rethrow_exception(why);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kClosed);
    EXPECT_STREQ(e.what(), "ssh: server stopped answering");
  }
  // Three answered, then two more unanswered before the third one is due.
  EXPECT_EQ(keepalives, answered + 2);
}

}  // namespace
}  // namespace tolvan::ssh
