// The pipelined public-key login on the wire, against a scripted server and
// against OpenSSH's sshd.

#include "core/ssh_ext/pipelined_auth.h"

#include <gtest/gtest.h>

#include "platform/ssh/crypto.h"
#include "platform/ssh/error.h"
#include "platform/ssh/messages.h"
#include "tests/platform/ssh/scripted_server.h"
#include "tests/platform/ssh/ssh_test_util.h"
#include "tests/platform/ssh/sshd_server.h"

namespace orvix::ssh_ext {
namespace {

using namespace tolvan::ssh;
namespace msg = tolvan::ssh::msg;
using test::ScriptedServer;
using test::ScriptedSession;

// A key whose type is not Ed25519; it must never be pipelined or signed.
class RsaLikeSigner final : public Signer {
 public:
  // The exponent bytes 1, 0, 1 give 65537 and the modulus is 256 bytes of 0xab. Nothing is ever
  // computed with this key, so the modulus need not be a real one; what counts is the type name at
  // the front.
  Bytes PublicKey() const override {
    Bytes n(256, 0xab);
    return Writer().string("ssh-rsa").mpint(Bytes{1, 0, 1}).mpint(n).bytes();
  }
  // Throwing makes any attempt to sign with this key end the login, which
  // OffMeansTheOrdinaryClient would report as a failure.
  Bytes Sign(ByteView) override { throw std::runtime_error("must not sign"); }
};

// What a client packet is, in a word or two.
std::string describe(const Bytes& p) {
  // The reader consumes fields in order, so each case below starts just after the message number.
  Reader r(p);
  switch (r.byte()) {
    case msg::kServiceRequest:
      return "service " + std::string(r.text());
    case msg::kUserauthRequest: {
      // The user name and the service name come before the method and are skipped.
      r.text();
      r.text();
      std::string method(r.text());
      if (method != "publickey") return method;
      // The flag after the method says whether a signature follows: false asks whether the key
      // would do, true is the login itself.
      return r.boolean() ? "publickey signed" : "publickey query";
    }
    case msg::kDisconnect:
      return "disconnect";
    default:
      // Any other message keeps its number, so an unexpected packet can be told from the failed
      // comparison.
      return "message " + std::to_string(p[0]);
  }
}

// Keeps one entry per packet in the order of arrival, so comparing whole lists also catches
// missing, extra and reordered packets.
std::vector<std::string> describeAll(const std::vector<Bytes>& packets) {
  std::vector<std::string> out;
  for (const auto& p : packets) out.push_back(describe(p));
  return out;
}

// The 1 is the number of extensions; one name and value pair follows.
Bytes extInfo() {
  return Writer(msg::kExtInfo).u32(1).string("server-sig-algs").string("ssh-ed25519").bytes();
}
Bytes serviceAccept() {
  return Writer(msg::kServiceAccept).string("ssh-userauth").bytes();
}
// The empty second string is the language tag, which the message format requires.
Bytes banner(std::string_view text) {
  return Writer(msg::kUserauthBanner).string(text).string("").bytes();
}
Bytes success() {
  return Writer(msg::kUserauthSuccess).bytes();
}
// The false flag means no partial success; the case that needs it true builds its own message.
Bytes failure(std::string_view methods) {
  return Writer(msg::kUserauthFailure).string(methods).boolean(false).bytes();
}

// Client and scripted server take turns on one io_context in the test's thread, so scripts and
// callbacks can use the fixture's members without locks.
class PipelinedAuthTest : public ::testing::Test {
 protected:
  PipelinedAuthTest()
      : server_(io_), signer_(std::make_shared<Ed25519Signer>(crypto::randomBytes(32))) {}

  // The ordinary method is given signer_ in every case, while `pipelined` goes only to the
  // pipelined login; null leaves that off. The host key is read from server_ here, so a test that
  // swaps in another server must do so before calling this.
  ClientConfig config(std::shared_ptr<Signer> pipelined) {
    ClientConfig c;
    c.transport.hostKeyCallback = pinnedHostKey(server_.hostKey());
    c.auth.user = "vq_device";
    c.auth.methods = {publicKeyMethod({signer_})};
    // The text is copied because the callback gets only a view of it. The callback holds `this`,
    // so the config must not be used after the fixture is gone.
    c.auth.bannerCallback = [this](std::string_view b) { banners_.emplace_back(b); };
    usePipelinedPublicKey(c, std::move(pipelined));
    return c;
  }

  // Runs the script against one client login; returns the client's error,
  // if any, and leaves the server's record of what the client sent.
  std::exception_ptr login(ClientConfig cfg, ScriptedServer::Script script) {
    // Set by the completion handler when the script ends, and polled by the loop further down.
    bool served = false;
    asio::co_spawn(io_, server_.serve(std::move(script)), [&](std::exception_ptr e) {
      served = true;
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const tolvan::ssh::Error& x) {
          // A client that gives up may leave before the key exchange ends.
          if (x.kind() != tolvan::ssh::ErrorKind::kClosed)
            ADD_FAILURE() << "scripted server failed: " << x.what();
        } catch (const std::exception& x) {
          // Recorded as a test failure instead of thrown on: this handler runs inside the
          // io_context, so an escaping exception would surface in whichever call is driving it and
          // look like the client's error.
          ADD_FAILURE() << "scripted server failed: " << x.what();
        }
      }
    });
    std::exception_ptr error;
    try {
      // The lambda object lives until the end of this full expression, so its captures stay valid
      // while the coroutine runs. Keeping the awaitable for later would leave them dangling.
      auto conn = test::runSync(io_, [&]() -> asio::awaitable<std::shared_ptr<Connection>> {
        asio::ip::tcp::socket s(io_);
        co_await s.async_connect({asio::ip::make_address("127.0.0.1"), server_.port()},
                                 asio::use_awaitable);
        co_return co_await Connection::connect(std::move(s), cfg, "127.0.0.1");
      }());
      // Reached only after a successful login, which is why just those tests expect a closing
      // "disconnect".
      conn->close();
    } catch (...) {
      error = std::current_exception();
    }
    // The client may finish first. Running on until the script ends completes the server's record
    // before the caller reads it; run_one returns 0 once there is no work left, so the loop cannot
    // spin for ever.
    while (!served && io_.run_one()) {
    }
    return error;
  }

  // Reads the session of the current server_, so it is meant for use after login() and before
  // another server is swapped in.
  std::vector<std::string> sent() { return describeAll(server_.session()->received()); }

  // Declared first because server_ is constructed from it; members are initialised in this order
  // and destroyed in reverse.
  asio::io_context io_;
  ScriptedServer server_;
  std::shared_ptr<Ed25519Signer> signer_;
  std::vector<std::string> banners_;
};

// The server's half of the ordinary sequence: "none" refused, the key found
// acceptable, the signature accepted; then reads until the client leaves.
asio::awaitable<void> answerOrdinaryLogin(ScriptedSession& s, Signer& signer) {
  while (true) {
    std::optional<Bytes> p = co_await s.read();
    // An empty result means the client has left. Packets that match none of the answers below,
    // such as its disconnect, are read and left without a reply.
    if (!p) break;
    std::string what = describe(*p);
    if (what == "none") co_await s.send(failure("publickey"));
    // The reply repeats the algorithm and the key blob, which tells the client which key was found
    // acceptable.
    if (what == "publickey query")
      co_await s.send(
          Writer(msg::kUserauthPkOk).string("ssh-ed25519").string(signer.PublicKey()).bytes());
    // Any signed request is accepted here without checking the signature;
    // SucceedsInOneFlightWithExtInfoAndBanners does that check.
    if (what == "publickey signed") co_await s.send(success());
  }
}

// The two requests arrive before the server has said anything.
asio::awaitable<void> readPair(ScriptedSession& s) {
  // A client that waited for the service accept before sending its login would leave the second
  // read without a request, so getting past both shows the pair was pipelined.
  co_await s.read();
  co_await s.read();
}

TEST_F(PipelinedAuthTest, SucceedsInOneFlightWithExtInfoAndBanners) {
  auto error = login(config(signer_), [&](ScriptedSession& s) -> asio::awaitable<void> {
    co_await readPair(s);
    // One EXT_INFO comes before the service accept and one after it, with two banners in between.
    // The login has to pass over all four and still take the success at the end.
    for (const Bytes& p :
         {extInfo(), serviceAccept(), banner("one"), banner("two"), extInfo(), success()})
      co_await s.send(p);
    // The script stays after the success so that the client's disconnect gets into the record
    // compared below.
    co_await s.drain();
  });
  ASSERT_FALSE(error);
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"service ssh-userauth", "publickey signed", "disconnect"}));
  EXPECT_EQ(banners_, (std::vector<std::string>{"one", "two"}));

  // The request is exactly the signed public-key login, over this session.
  Reader r(server_.session()->received()[1]);
  // Packet 0 is the service request and packet 1 the login; this skips its message number.
  r.byte();
  EXPECT_EQ(r.text(), "vq_device");
  EXPECT_EQ(r.text(), "ssh-connection");
  EXPECT_EQ(r.text(), "publickey");
  EXPECT_TRUE(r.boolean());
  EXPECT_EQ(r.text(), "ssh-ed25519");
  ByteView key = r.string();
  // The signature field is a string that itself holds an algorithm name and the raw signature,
  // hence a second reader.
  Reader sig(r.string());
  // Nothing may follow the signature in the outer packet.
  r.expectEnd();
  EXPECT_EQ(Bytes(key.begin(), key.end()), signer_->PublicKey());
  EXPECT_EQ(sig.text(), "ssh-ed25519");
  ByteView sigBytes = sig.string();
  // The key blob starts with its type name; skipping it leaves the raw public key that the
  // verification takes.
  Reader keyReader(key);
  keyReader.text();
  // The signed data includes the session id, so a signature made for another connection would not
  // verify here.
  Bytes data = publicKeySignedData(server_.session()->sessionId(), "vq_device", "ssh-ed25519", key);
  EXPECT_TRUE(crypto::ed25519Verify(keyReader.string(), data, sigBytes));
}

// Every way the pipelined reply can fall short ends in the ordinary sequence:
// "none" first, then the query and the signature with the same key.
TEST_F(PipelinedAuthTest, FallsBackToTheOrdinarySequence) {
  struct Case {
    const char* name;
    std::vector<Bytes> reply;  // after the service accept
  };
  // The third case sends two EXT_INFOs after the accept, where the one-flight test sends a single
  // one and succeeds; the second is what forces the fallback.
  std::vector<Case> cases = {
      {"failure listing publickey", {failure("publickey")}},
      {"partial success",
       {Writer(msg::kUserauthFailure).string("publickey").boolean(true).bytes()}},
      {"two EXT_INFOs after the accept", {extInfo(), extInfo()}},
      {"an unexpected message", {Writer(msg::kServiceAccept).string("ssh-userauth").bytes()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(io_);
    // Each case gets a server with an empty record. The swap comes before config(), which pins the
    // host key of whatever server_ holds, and the used server goes away with this iteration.
    std::swap(server, server_);
    auto error = login(config(signer_), [&](ScriptedSession& s) -> asio::awaitable<void> {
      co_await readPair(s);
      co_await s.send(serviceAccept());
      for (const auto& p : c.reply) co_await s.send(p);
      co_await answerOrdinaryLogin(s, *signer_);
    });
    EXPECT_FALSE(error);
    // There is only one service request: the fallback continues on the same connection, with the
    // service already accepted. The first "publickey signed" is the pipelined attempt, the second
    // the ordinary login.
    EXPECT_EQ(sent(),
              (std::vector<std::string>{"service ssh-userauth", "publickey signed", "none",
                                        "publickey query", "publickey signed", "disconnect"}));
  }
}

TEST_F(PipelinedAuthTest, DisconnectEndsTheLoginWithoutFallback) {
  auto error = login(config(signer_), [&](ScriptedSession& s) -> asio::awaitable<void> {
    co_await readPair(s);
    co_await s.send(serviceAccept());
    // The reason code 2 and the text must both come out in the client's error.
    co_await s.send(
        Writer(msg::kDisconnect).u32(2).string("pipelining refused").string("").bytes());
    co_await s.drain();
  });
  // Rethrowing a null exception_ptr is undefined, so the test has to stop here if the login
  // succeeded.
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const tolvan::ssh::Error& e) {
    EXPECT_EQ(e.kind(), tolvan::ssh::ErrorKind::kDisconnect);
    EXPECT_EQ(e.reason(), 2u);
    EXPECT_NE(std::string(e.what()).find("pipelining refused"), std::string::npos);
  }
  // No "none" follows the pair, so the client did not try the ordinary sequence after being
  // disconnected.
  EXPECT_EQ(sent(), (std::vector<std::string>{"service ssh-userauth", "publickey signed"}));
}

TEST_F(PipelinedAuthTest, SigningErrorEndsTheLogin) {
  class FailingSigner final : public Signer {
   public:
    // The blob has the Ed25519 type, so the key qualifies for pipelining and the login gets as far
    // as Sign.
    Bytes PublicKey() const override { return ed25519PublicKeyBlob(Bytes(32, 7)); }
    Bytes Sign(ByteView) override { throw std::runtime_error("ORVIX signer closed"); }
  };
  // The script only reads, since the client gives up by itself and no answer is needed.
  auto error = login(config(std::make_shared<FailingSigner>()),
                     [&](ScriptedSession& s) -> asio::awaitable<void> { co_await s.drain(); });
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const std::runtime_error& e) {
    // The signer's own message arrives unchanged, although signer_ was there for an ordinary
    // login: a signing error is not turned into a fallback.
    EXPECT_STREQ(e.what(), "ORVIX signer closed");
  }
}

// Without an Ed25519 pipelining key the client's packets are the ordinary
// client's, byte for byte apart from the session-bound signature.
TEST_F(PipelinedAuthTest, OffMeansTheOrdinaryClient) {
  auto ordinaryScript = [&](ScriptedSession& s) -> asio::awaitable<void> {
    // Only the service request is read before the accept, because an ordinary client sends nothing
    // more until it has that answer.
    co_await s.read();
    co_await s.send(serviceAccept());
    co_await answerOrdinaryLogin(s, *signer_);
  };
  // Drops the signature, the one field bound to the session.
  auto normalise = [](std::vector<Bytes> packets) {
    for (auto& p : packets) {
      if (describe(p) != "publickey signed") continue;
      Reader r(p);
      r.byte();
      // Skips user, service and method; the flag, the algorithm and the key blob follow. What
      // remains unread is the signature field, and cutting that many bytes off the end removes
      // exactly it.
      for (int i = 0; i < 3; ++i) r.string();
      r.boolean();
      r.string();
      r.string();
      p.resize(p.size() - r.remaining());
    }
    return packets;
  };
  std::vector<std::vector<Bytes>> runs;
  // Variant 0 has no pipelining signer, variant 1 has the hook installed without a signer, and
  // variant 2 has a signer of the wrong key type.
  for (int variant = 0; variant < 3; ++variant) {
    ScriptedServer server(io_);
    std::swap(server, server_);
    ClientConfig cfg = config(nullptr);
    if (variant == 1) {
      cfg.auth.hook = std::make_shared<PipelinedPublicKeyAuth>();  // hook on, signer empty
    } else if (variant == 2) {
      usePipelinedPublicKey(cfg, std::make_shared<RsaLikeSigner>());
    }
    ASSERT_FALSE(login(cfg, ordinaryScript)) << variant;
    // The packets are kept per run because the next iteration replaces the server that recorded
    // them.
    runs.push_back(normalise(server_.session()->received()));
  }
  EXPECT_EQ(describeAll(runs[0]),
            (std::vector<std::string>{"service ssh-userauth", "none", "publickey query",
                                      "publickey signed", "disconnect"}));
  EXPECT_EQ(runs[1], runs[0]);
  EXPECT_EQ(runs[2], runs[0]);
}

TEST(PipelinedAuthSshdTest, LogsInWithoutQueryAgainstSshd) {
  if (!test::SshdServer::available()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
  auto signer = std::make_shared<Ed25519Signer>(crypto::randomBytes(32));
  test::SshdServer sshd(signer->PublicKey());
  asio::io_context io;
  ClientConfig cfg;
  cfg.transport.hostKeyCallback = pinnedHostKey(sshd.hostKey("ed25519"));
  cfg.auth.user = "root";
  cfg.auth.methods = {publicKeyMethod({signer})};
  // The key sshd accepts serves both as the pipelined key and for the ordinary method, so a
  // fallback would log in as well; the log checks below tell the two apart.
  usePipelinedPublicKey(cfg, signer);
  auto conn = test::runSync(io, [&]() -> asio::awaitable<std::shared_ptr<Connection>> {
    asio::ip::tcp::socket s(io);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), sshd.port()},
                             asio::use_awaitable);
    co_return co_await Connection::connect(std::move(s), cfg, "127.0.0.1");
  }());
  bool ran = test::runSync(io, [&]() -> asio::awaitable<bool> {
    auto ch = co_await conn->openSession();
    co_return co_await ch->exec("hello");
  }());
  EXPECT_TRUE(ran);
  conn->close();
  std::string log = sshd.log();
  // This line alone would also appear after a fallback, so the check for a query below is needed
  // too.
  EXPECT_NE(log.find("Accepted publickey for root"), std::string::npos) << log;
  // sshd logs "Postponed" when it answers an acceptability query.
  EXPECT_EQ(log.find("Postponed publickey"), std::string::npos) << log;
}

// The session channel's open sent with the pipelined login: taken by the
// first openSession when the login succeeds (the answer to both came in one
// flight), void when it falls back, where sshd refused the open as sent
// before the login and the session is opened afresh.
TEST(PipelinedAuthSshdTest, SessionOpenedWithTheLoginServesAndAFallbackOpensAgain) {
  if (!test::SshdServer::available()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
  auto signer = std::make_shared<Ed25519Signer>(crypto::randomBytes(32));
  test::SshdServer sshd(signer->PublicKey());
  struct Case {
    const char* name;
    bool pipelinedKnown;
    uint32_t firstId;
  };
  // firstId is the local id of the first usable channel. When the login is accepted, the channel
  // opened with it is number 0 and is handed out, giving ids 0 and 1. In the fallback, number 0
  // went to the refused open, giving 1 and 2.
  for (const Case& c : {Case{"accepted", true, 0}, Case{"fallback", false, 1}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ClientConfig cfg;
    cfg.transport.hostKeyCallback = pinnedHostKey(sshd.hostKey("ed25519"));
    cfg.auth.user = "root";
    cfg.auth.methods = {publicKeyMethod({signer})};
    // A fresh random key is unknown to sshd, so the pipelined login is refused, while the ordinary
    // method still holds the accepted key.
    usePipelinedPublicKey(cfg, c.pipelinedKnown
                                   ? std::shared_ptr<Signer>(signer)
                                   : std::make_shared<Ed25519Signer>(crypto::randomBytes(32)));
    cfg.sessionWithLogin = true;
    auto conn = test::runSync(io, [&]() -> asio::awaitable<std::shared_ptr<Connection>> {
      asio::ip::tcp::socket s(io);
      co_await s.async_connect({asio::ip::make_address("127.0.0.1"), sshd.port()},
                               asio::use_awaitable);
      co_return co_await Connection::connect(std::move(s), cfg, "127.0.0.1");
    }());
    std::vector<uint32_t> ids;
    std::vector<std::string> outputs;
    test::runSync(io, [&]() -> asio::awaitable<void> {
      // The second round shows that only the first openSession takes the early channel and that
      // later ones open their own.
      for (int i = 0; i < 2; ++i) {
        auto ch = co_await conn->openSession();
        ids.push_back(ch->localId());
        // Leaving early makes the lists shorter than expected, so a failed exec shows up in the
        // comparisons below.
        if (const auto awaited = co_await ch->exec("hello"); !awaited) co_return;
        std::string out;
        uint8_t buf[256];
        while (size_t n = co_await ch->read(buf)) out.append(reinterpret_cast<char*>(buf), n);
        outputs.push_back(out);
        co_await ch->waitClosed();
      }
    }());
    EXPECT_EQ(ids, (std::vector<uint32_t>{c.firstId, c.firstId + 1}));
    EXPECT_EQ(outputs, (std::vector<std::string>{"hello\n", "hello\n"}));
    conn->close();
  }
}

}  // namespace
}  // namespace orvix::ssh_ext
