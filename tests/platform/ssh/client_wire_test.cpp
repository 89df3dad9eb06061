// The client against a scripted server that breaks the packet protocol: each
// fault ends the connection with its own clear error.

#include <gtest/gtest.h>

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
    ClientConfig cfg;
    cfg.transport.hostKeyCallback = pinnedHostKey(server.hostKey());
    cfg.auth.user = "u";
    try {
      test::runSync(io, [&]() -> asio::awaitable<std::shared_ptr<Connection>> {
        asio::ip::tcp::socket sock(io);
        co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), server.port()},
                                    asio::use_awaitable);
        co_return co_await Connection::connect(std::move(sock), cfg, "127.0.0.1");
      }());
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
  ClientConfig cfg;
  cfg.transport.hostKeyCallback = pinnedHostKey(server.hostKey());
  cfg.auth.user = "u";
  cfg.keepaliveInterval = std::chrono::milliseconds(10);
  cfg.keepaliveCountMax = 2;
  std::exception_ptr why = test::runSync(io, [&]() -> asio::awaitable<std::exception_ptr> {
    asio::ip::tcp::socket sock(io);
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), server.port()},
                                asio::use_awaitable);
    auto conn = co_await Connection::connect(std::move(sock), cfg, "127.0.0.1");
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
