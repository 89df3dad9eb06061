/*
 * Sends requests through HttpClient to small servers on this machine and checks what the caller
 * gets: a Response, or an HttpError whose kind tells what went wrong. A test gives its TestServer
 * a handler, starts a call as a task and runs it to its end with waitFor; the server's record of
 * requests and connections then shows what was really sent. Trust in the test CA sits in Qt's
 * default TLS configuration, which the whole process shares, so a test that replaces it has to put
 * it back before it ends.
 */
#include "app/services/http/http_client.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QSslConfiguration>
#include <QTimer>
#include <thread>

#include "platform/async/wait.h"
#include "tests/app/services/support/test_server.h"

namespace tolvan::http {
namespace {

using namespace std::chrono_literals;
using tolvan::async::waitFor;
using tolvan::testing::ServerReply;
using tolvan::testing::ServerRequest;
using tolvan::testing::TestPki;
using tolvan::testing::TestServer;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { TestPki::instance().trustInDefaultConfiguration(); }
};

// Runs a task that is expected to fail and gives the kind of its HttpError. A task that succeeds
// marks the test as failed and returns unknown, since a value is needed; FAIL would not compile
// here, as it returns none.
ErrorKind failureKind(async::Task<Response> task) {
  try {
    waitFor(std::move(task));
  } catch (const HttpError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "request did not fail";
  return ErrorKind::unknown;
}

TEST_F(HttpClientTest, SendsJsonDecodesRepliesAndKeepsRepeatedSetCookie) {
  TestServer server;
  server.handler = [](const ServerRequest& r) {
    auto reply = ServerReply::json(200, {{"status", "success"}, {"echo", r.body.toStdString()}});
    reply.with("Set-Cookie", "a=1; Path=/");
    reply.with("Set-Cookie", "refresh_token=abc==; HttpOnly");
    return reply;
  };
  HttpClient client;
  client.options.headers.set("X-Client-Platform", "windows");
  auto request = std::make_shared<RequestOptions>();
  request->headers.set("X-Extra", "1");
  Response r = waitFor(client.post(server.base() + "/api/x", Json{{"k", 12}}, request));
  EXPECT_EQ(r.statusCode, 200);
  EXPECT_EQ(r.data["status"], "success");
  EXPECT_EQ(r.data["echo"], R"({"k":12})");
  // Each Set-Cookie stays a value of its own, in the order sent. Joined into one line they could
  // be hard to tell apart, since a cookie's attributes may hold commas. The == shows that a value
  // keeps its equals signs.
  EXPECT_EQ(r.headers.values("set-cookie"),
            (QList<QString>{"a=1; Path=/", "refresh_token=abc==; HttpOnly"}));
  ASSERT_EQ(server.requests.size(), 1);
  EXPECT_EQ(server.requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(server.requests[0].header("X-Client-Platform"), "windows");
  EXPECT_EQ(server.requests[0].header("X-Extra"), "1");
}

TEST_F(HttpClientTest, StatusOutsideTwoHundredIsABadResponseUnlessEveryStatusIsAccepted) {
  TestServer server;
  server.handler = [](const ServerRequest&) { return ServerReply::text(404, "<html>no</html>"); };
  HttpClient client;
  try {
    waitFor(client.get(server.base() + "/x"));
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::badResponse);
    ASSERT_TRUE(e.response());
    EXPECT_EQ(e.response()->statusCode, 404);
    EXPECT_EQ(e.response()->data, "<html>no</html>");
  }
  // The same 404 now comes back as a Response: the option changes how the status is judged, not
  // what is sent.
  auto request = std::make_shared<RequestOptions>();
  request->acceptAnyStatus = true;
  EXPECT_EQ(waitFor(client.get(server.base() + "/x", request)).statusCode, 404);
}

TEST_F(HttpClientTest, ConnectSendAndReceiveTimeoutsAreTold) {
  // The first server leaves the TLS handshake open, the second finishes it and then does not
  // answer. With both limits at 300 ms, the kind alone tells which phase ran out, and the
  // handshake counts towards connecting.
  TestServer silentTls(TestServer::Tls::neverHandshake);
  TestServer stalling;
  stalling.handler = [](const ServerRequest&) { return ServerReply::stall(); };
  HttpClient client;
  client.options.connectTimeout = 300ms;
  client.options.receiveTimeout = 300ms;
  EXPECT_EQ(failureKind(client.get(silentTls.base() + "/x")), ErrorKind::connectionTimeout);
  EXPECT_EQ(failureKind(client.get(stalling.base() + "/x")), ErrorKind::receiveTimeout);
}

TEST_F(HttpClientTest, ReceiveLimitHoldsOnAPooledConnection) {
  TestServer server;
  bool stall = false;
  server.handler = [&](const ServerRequest&) {
    return stall ? ServerReply::stall() : ServerReply::json(200, {{"ok", true}});
  };
  HttpClient client;
  client.options.receiveTimeout = 300ms;
  EXPECT_EQ(waitFor(client.get(server.base() + "/x")).data["ok"], true);
  stall = true;  // the next GET reuses the connection: no handshake starts its limit
  EXPECT_EQ(failureKind(client.get(server.base() + "/x")), ErrorKind::receiveTimeout);
}

TEST_F(HttpClientTest, TheDeadlineBoundsTheWholeRequestAndItsResends) {
  TestServer stalling;
  stalling.handler = [](const ServerRequest&) { return ServerReply::stall(); };
  HttpClient client;
  client.options.deadline = 400ms;  // no receive limit: only the deadline ends it
  auto request = std::make_shared<RequestOptions>();
  try {
    waitFor(client.get(stalling.base() + "/x", request));
    FAIL() << "a stalled request ended without an error";
  } catch (const HttpError& e) {
    // The phase it fell in names the kind: on a loaded machine the handshake may still run.
    EXPECT_TRUE(e.kind() == ErrorKind::receiveTimeout || e.kind() == ErrorKind::connectionTimeout)
        << errorKindName(e.kind());
    EXPECT_TRUE(e.message().contains("took longer than 400 ms in all"))
        << e.message().toStdString();
  }
  // A copy re-sent (another base) shares the deadline that has passed.
  TestServer fine;
  fine.handler = [](const ServerRequest&) { return ServerReply::json(200, {{"ok", true}}); };
  // The copy is made from the options object the first call was given, because that is where the
  // running deadline is kept. With its 400 ms used up, the second server must not see a request.
  auto again = copyOptions(*request);
  again->url = QUrl(fine.base() + "/x");
  EXPECT_EQ(failureKind(client.fetch(again)), ErrorKind::receiveTimeout);
  EXPECT_TRUE(fine.requests.isEmpty()) << "nothing was sent past the deadline";
  EXPECT_EQ(waitFor(client.get(fine.base() + "/x")).data["ok"], true);
}

TEST_F(HttpClientTest, ABodyLongerThanItsCapEndsTheRequest) {
  TestServer server;
  // One byte past the cap of 4,194,304, while /exact fills it to the last byte, so the two sit on
  // either side of the limit. The quotes put at both ends make the body one JSON string, which
  // decodes to two characters fewer: 4,194,303 for /big and 4,194,302 for /exact.
  const qint64 big = kDefaultMaxResponseBytes + 1;
  server.handler = [&](const ServerRequest& r) {
    const qint64 size = r.path == "/exact" ? kDefaultMaxResponseBytes : big;
    QByteArray body(size, 'a');
    body[0] = '"';
    body[size - 1] = '"';
    return ServerReply::text(200, body).with("Content-Type", "application/json");
  };
  HttpClient client;
  try {
    waitFor(client.get(server.base() + "/big"));
    FAIL() << "a body past the cap was read";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::unknown);
    // No response comes with the error, so a caller cannot take a cut body for the server's
    // answer.
    EXPECT_FALSE(e.response());
    EXPECT_TRUE(e.message().contains("larger than the 4194304 bytes")) << e.message().toStdString();
  }
  EXPECT_EQ(waitFor(client.get(server.base() + "/exact")).data.get<std::string>().size(),
            size_t(kDefaultMaxResponseBytes - 2));
  // The cap is the operation's: a larger one reads the same body.
  auto larger = std::make_shared<RequestOptions>();
  larger->maxResponseBytes = 2 * kDefaultMaxResponseBytes;
  EXPECT_EQ(waitFor(client.get(server.base() + "/big", larger)).data.get<std::string>().size(),
            size_t(big - 2));
}

// A small compressed body that unpacks far past the cap: Qt gives up on it
// and says so with a content error, beside the 200 the server sent; the
// request fails instead of handing on the bytes it could not unpack.
TEST_F(HttpClientTest, ACompressedBodyThatUnpacksPastTheCapFailsTheRequest) {
  // 64 MiB is sixteen times the default cap, and a single repeated character packs very small.
  QByteArray plain(64 * 1024 * 1024, ' ');
  plain[0] = '"';
  plain[plain.size() - 1] = '"';
  // qCompress puts a length in front of the zlib stream that "deflate" carries.
  const QByteArray packed = qCompress(plain, 9).mid(4);
  plain = QByteArray();
  // Below 262,144 bytes the packed body is far under the cap, so a failure has to come from the
  // unpacked size and not from the bytes on the wire.
  ASSERT_LT(packed.size(), kDefaultMaxResponseBytes / 16);
  TestServer server;
  server.handler = [&](const ServerRequest&) {
    return ServerReply::text(200, packed)
        .with("Content-Type", "application/json")
        .with("Content-Encoding", "deflate");
  };
  HttpClient client;
  try {
    const Response r = waitFor(client.get(server.base() + "/packed"));
    FAIL() << "a body that could not be unpacked was answered as " << r.statusCode;
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::unknown);
    EXPECT_LE(e.message().size(), kBodyPrefixChars + 100) << e.message().toStdString();
  }
}

TEST_F(HttpClientTest, BodyPrefixKeepsAShortStartOfAnyBody) {
  // A JSON string gives its bare text, without quotes; an object gives its serialised form.
  EXPECT_EQ(bodyPrefix(Json("short")), "short");
  EXPECT_EQ(bodyPrefix(Json{{"a", 1}}), R"({"a":1})");
  const QString cut = bodyPrefix(Json(std::string(1 << 20, 'x')));
  EXPECT_EQ(cut.size(), kBodyPrefixChars + 1);
  EXPECT_TRUE(cut.endsWith(QChar(0x2026)));
  // Four-byte characters are never cut in half.
  std::string wide;
  // Each round adds a character of four UTF-8 bytes that takes two QChars, so the text is 1600
  // bytes or 800 QChars. A cut that counted bytes could fall inside a character, and decoding the
  // broken rest would give U+FFFD.
  for (int i = 0; i < 400; ++i) wide += "\xF0\x9F\x98\x80";
  const QString emoji = bodyPrefix(Json(wide));
  EXPECT_LE(emoji.size(), kBodyPrefixChars + 1);
  EXPECT_FALSE(emoji.contains(QChar(0xFFFD)));
  // The JSON library's dump throws on such bytes by default, so the prefix has to be made in a way
  // that does not.
  EXPECT_FALSE(bodyPrefix(Json("\xff\xfe")).isEmpty()) << "bytes that are no UTF-8 still show";
}

TEST_F(HttpClientTest, RequestAfterAConnectTimeoutGetsAFreshConnection) {
  // The timed-out connection is still in its handshake: reusing it would time out again.
  TestServer server(TestServer::Tls::neverHandshake);
  server.handler = [](const ServerRequest&) { return ServerReply::json(200, {{"ok", true}}); };
  HttpClient client;
  client.options.connectTimeout = 300ms;
  auto slowNeighbour =
      client.get(server.base("localhost") + "/slow");  // another host, same adapter
  EXPECT_EQ(failureKind(client.get(server.base() + "/x")), ErrorKind::connectionTimeout);
  // The handshake works for connections made from here on, so the next request succeeds only if it
  // does not wait on the old one.
  server.setTls(TestServer::Tls::on);
  EXPECT_EQ(waitFor(client.get(server.base() + "/x")).data["ok"], true);
  EXPECT_EQ(failureKind(std::move(slowNeighbour)), ErrorKind::connectionTimeout)
      << "ends on its own, not torn down";
}

TEST_F(HttpClientTest, RefusedConnectionCarriesASocketCauseWithErrno) {
  // The server takes a port and gives it up at the end of the block, so that nothing listens there
  // when the client connects.
  quint16 port;
  {
    TestServer gone;
    port = gone.port();
  }
  HttpClient client;
  try {
    waitFor(client.get(QStringLiteral("https://127.0.0.1:%1/x").arg(port)));
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::connectionError);
    ASSERT_NE(e.causeAs<SocketCause>(), nullptr);
    // The value Linux gives for a refused connection, which ties the test to that platform.
    EXPECT_EQ(e.causeAs<SocketCause>()->osError, 111);
  }
}

TEST_F(HttpClientTest, UntrustedCertificateIsBadUnlessTheCallbackAcceptsIt) {
  TestServer server;
  server.handler = [](const ServerRequest&) { return ServerReply::json(200, {{"ok", true}}); };
  // Trust only the system store here: the test CA is unknown to this request.
  QSslConfiguration strict = QSslConfiguration::defaultConfiguration();
  // Despite its name, strict is the configuration that trusts the test CA, kept to be put back at
  // the end; withoutCa is the one in force during the test. It has to be installed before the
  // requests, and left in place it would reach beyond this test.
  QSslConfiguration withoutCa = strict;
  withoutCa.setCaCertificates(QSslConfiguration::systemCaCertificates());
  QSslConfiguration::setDefaultConfiguration(withoutCa);

  HttpClient rejecting;
  try {
    waitFor(rejecting.get(server.base() + "/x"));
    // Records the failure without returning, so the test still gets to the line that restores the
    // configuration.
    ADD_FAILURE();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::badCertificate);
    EXPECT_NE(e.causeAs<TlsHandshakeCause>(), nullptr);
  }

  QString seenHost;
  int seenPort = 0;
  HttpClient accepting(
      std::make_shared<QtHttpAdapter>([&](const QSslCertificate& c, const QString& h, int p) {
        seenHost = h;
        seenPort = p;
        return c.toDer() == TestPki::instance().serverDer;
      }));
  EXPECT_EQ(waitFor(accepting.get(server.base() + "/x")).statusCode, 200);
  EXPECT_EQ(seenHost, "127.0.0.1");
  EXPECT_EQ(seenPort, server.port());
  QSslConfiguration::setDefaultConfiguration(strict);
}

TEST_F(HttpClientTest, RedirectsCanBeTurnedOffPerRequest) {
  TestServer server;
  server.handler = [&](const ServerRequest& r) {
    if (r.path == "/from") {
      ServerReply reply = ServerReply::text(302, "");
      reply.with("Location", "/to");
      return reply;
    }
    return ServerReply::json(200, {{"at", r.path.toStdString()}});
  };
  HttpClient client;
  EXPECT_EQ(waitFor(client.get(server.base() + "/from")).data["at"], "/to");
  auto manual = std::make_shared<RequestOptions>();
  manual->followRedirects = false;
  // Needed because an unfollowed 302 lies outside the 200 range and would otherwise be thrown as a
  // bad response.
  manual->acceptAnyStatus = true;
  Response r = waitFor(client.get(server.base() + "/from", manual));
  EXPECT_EQ(r.statusCode, 302);
  EXPECT_EQ(r.headers.value("location"), "/to");
}

TEST_F(HttpClientTest, CredentialsNeverFollowARedirectToAnotherOrigin) {
  TestServer first;
  TestServer other;
  const QString elsewhere = other.base("localhost") + "/landing";
  first.handler = [&](const ServerRequest& r) {
    if (r.path == "/same") return ServerReply::text(302, "").with("Location", "/there");
    if (r.path == "/away") return ServerReply::text(307, "").with("Location", elsewhere);
    return ServerReply::json(200, {{"at", r.path.toStdString()}});
  };
  other.handler = [](const ServerRequest&) { return ServerReply::json(200, {{"at", "other"}}); };
  HttpClient client;
  struct Case {
    const char* header;
    const char* value;
  };
  // Each header is sent alone, so each has to be enough by itself to hold the redirect back.
  for (const Case& c : {Case{"Authorization", "Bearer secret"},
                        Case{"Cookie", "refresh_token=secret"}, Case{"X-Device-ID", "device-1"}}) {
    SCOPED_TRACE(c.header);
    auto onOrigin = std::make_shared<RequestOptions>();
    onOrigin->headers.set(c.header, c.value);
    EXPECT_EQ(waitFor(client.get(first.base() + "/same", onOrigin)).data["at"], "/there");
    EXPECT_EQ(first.requests.last().header(c.header), c.value) << "its own origin still gets them";

    auto away = std::make_shared<RequestOptions>();
    away->headers.set(c.header, c.value);
    away->acceptAnyStatus = true;
    Response r = waitFor(client.get(first.base() + "/away", away));
    EXPECT_EQ(r.statusCode, 307) << "the redirect comes back unfollowed";
    EXPECT_EQ(r.headers.value("location"), elsewhere);
  }
  // Has to be checked before the next call, which does reach the other server; the count of one
  // after it shows that this call was the only one.
  EXPECT_TRUE(other.requests.isEmpty()) << "nothing reached the other origin";
  // Without credentials a redirect to another origin is followed as before.
  EXPECT_EQ(waitFor(client.get(first.base() + "/away")).data["at"], "other");
  ASSERT_EQ(other.requests.size(), 1);
}

TEST_F(HttpClientTest, CertificateCallbackIsAskedForTheHostARedirectReached) {
  TestServer first;
  TestServer second(TestServer::Tls::otherCertificate);
  first.handler = [&](const ServerRequest&) {
    return ServerReply::text(302, "").with("Location", second.base("localhost") + "/to");
  };
  second.handler = [](const ServerRequest&) { return ServerReply::json(200, {{"ok", true}}); };
  QSslConfiguration strict = QSslConfiguration::defaultConfiguration();
  QSslConfiguration withoutCa = strict;
  withoutCa.setCaCertificates(QSslConfiguration::systemCaCertificates());
  QSslConfiguration::setDefaultConfiguration(withoutCa);
  // Accepts the first host's certificate only, as a pin for one host would.
  QList<std::pair<QString, int>> asked;
  HttpClient client(
      std::make_shared<QtHttpAdapter>([&](const QSslCertificate&, const QString& h, int p) {
        asked.append({h, p});
        return h == "127.0.0.1" && p == first.port();
      }));
  EXPECT_EQ(failureKind(client.get(first.base() + "/from")), ErrorKind::badCertificate);
  // The callback is asked once for each server, with the host and port actually reached. Had the
  // second question named the first server's address, the callback would have said yes to a
  // certificate it was not meant to accept.
  EXPECT_EQ(asked, (QList<std::pair<QString, int>>{{"127.0.0.1", first.port()},
                                                   {"localhost", second.port()}}));
  EXPECT_TRUE(second.requests.isEmpty());
  QSslConfiguration::setDefaultConfiguration(strict);
}

// Writes each hook it passes through to a shared log, under its own name, so a test can compare
// the order in which several interceptors run. The log is borrowed: it must be set before the
// first request and outlive the calls.
struct Recorder : Interceptor {
  std::vector<std::string>* log;
  std::string name;
  bool resendOnError = false;
  async::Task<void> onRequest(RequestOptions& o) override {
    log->push_back(name + " request " + o.url.path().toStdString());
    co_return;
  }
  async::Task<Response> onResponse(Response r) override {
    log->push_back(name + " response " + std::to_string(r.statusCode));
    co_return r;
  }
  async::Task<Response> onError(HttpError e, HttpClient& client) override {
    log->push_back(name + " error " + errorKindName(e.kind()));
    // The flag is set on the copy that is re-sent. If that one fails too, its error carries the
    // flagged options and is thrown on, so there is one resend and no endless round.
    if (resendOnError && !e.request()->extra.flag("resent")) {
      auto again = copyOptions(*e.request());
      again->extra.set("resent", true);
      again->url.setPath("/good");
      // Goes through fetch of the same client, so the interceptors run again for the new request;
      // the response it gives takes the place of the error for the first caller.
      co_return co_await client.fetch(again);
    }
    throw e;
  }
};

TEST_F(HttpClientTest, InterceptorsRunInOrderAndAnErrorHandlerMayResend) {
  TestServer server;
  server.handler = [](const ServerRequest& r) {
    return r.path == "/good" ? ServerReply::json(200, {}) : ServerReply::json(500, {});
  };
  std::vector<std::string> log;
  HttpClient client;
  auto first = std::make_shared<Recorder>();
  first->log = &log;
  first->name = "1";
  first->resendOnError = true;
  auto second = std::make_shared<Recorder>();
  second->log = &log;
  second->name = "2";
  client.addInterceptor(first);
  client.addInterceptor(second);
  EXPECT_EQ(waitFor(client.get(server.base() + "/bad")).statusCode, 200);
  // The 500 on /bad goes to the first handler, which recovers with /good. The second does not see
  // the error, and the recovered response, which has passed both interceptors in the inner round,
  // is not sent through them again.
  EXPECT_EQ(log, (std::vector<std::string>{"1 request /bad", "2 request /bad",
                                           "1 error badResponse", "1 request /good",
                                           "2 request /good", "1 response 200", "2 response 200"}));
}

TEST_F(HttpClientTest, CancelEndsARequestInFlightAndProgressIsReported) {
  TestServer server;
  server.handler = [](const ServerRequest&) { return ServerReply::stall(); };
  HttpClient client;
  auto request = std::make_shared<RequestOptions>();
  request->cancelToken = std::make_shared<CancelToken>();
  auto task = client.get(server.base() + "/x", request);
  // Fires while waitFor serves events, so the cancel lands on a request under way. The reason
  // given here is what the caller finds as the error's message.
  QTimer::singleShot(50ms, [&] { request->cancelToken->cancel("account_request_superseded"); });
  try {
    waitFor(std::move(task));
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::cancel);
    EXPECT_EQ(e.message(), "account_request_superseded");
  }

  TestServer big;
  big.handler = [](const ServerRequest&) {
    return ServerReply::text(200, QByteArray(200000, 'x'));
  };
  qint64 lastReceived = 0;
  auto progress = std::make_shared<RequestOptions>();
  // The first argument is the running total, so the last call has to report the body's full
  // 200,000 bytes.
  progress->onReceiveProgress = [&](qint64 got, qint64) { lastReceived = got; };
  waitFor(client.get(big.base() + "/x", progress));
  EXPECT_EQ(lastReceived, 200000);
}

// A cancel that lands after the connection already failed, while that failure
// is still on its way to this thread: the request ends as cancelled, and Qt
// is not told of a second error for the one reply (it warns of that, and the
// page tests fail on any warning).
TEST_F(HttpClientTest, ACancelAfterTheConnectionFailedEndsTheRequestWithoutASecondError) {
  quint16 port;
  {
    TestServer gone;
    port = gone.port();
  }
  // Static because Qt takes a message handler as a plain function pointer, so its lambda can
  // capture nothing; cleared because it keeps its content if the test runs again in the same
  // process.
  static QStringList warnings;
  warnings.clear();
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type == QtWarningMsg) warnings << message;
      });
  HttpClient client;
  auto request = std::make_shared<RequestOptions>();
  request->cancelToken = std::make_shared<CancelToken>();
  auto task = client.get(QStringLiteral("http://127.0.0.1:%1/x").arg(port), request);
  // A 0 ms timer fires as soon as the event loop turns. The sleep then blocks this thread while
  // the refusal comes in elsewhere, so on waking the cancel runs before the queued failure is
  // delivered.
  QTimer::singleShot(0ms, [&] {
    // Not serving events meanwhile: the refusal is queued for this thread.
    std::this_thread::sleep_for(300ms);
    request->cancelToken->cancel("account_request_superseded");
  });
  // Stays unknown if the request succeeds, and the check below then fails. The test does not
  // return early here, because the message handler has to be put back first.
  ErrorKind kind = ErrorKind::unknown;
  try {
    waitFor(std::move(task));
  } catch (const HttpError& e) {
    kind = e.kind();
  }
  // Whatever else was queued for the reply arrives before the handler goes.
  QEventLoop settle;
  QTimer::singleShot(50ms, &settle, &QEventLoop::quit);
  settle.exec();
  qInstallMessageHandler(previous);
  EXPECT_EQ(kind, ErrorKind::cancel);
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

TEST_F(HttpClientTest, ReplacingTheAdapterDropsPooledConnections) {
  TestServer server;
  server.handler = [](const ServerRequest&) { return ServerReply::json(200, {}); };
  HttpClient client;
  waitFor(client.get(server.base() + "/a"));
  waitFor(client.get(server.base() + "/b"));
  EXPECT_EQ(server.connections, 1) << "the pool reuses its connection";
  // setAdapter hands back the adapter that was in use, and closing it lets go of its pooled
  // connection. The new one starts with an empty pool, so /c needs a second connection.
  auto old = client.setAdapter(std::make_shared<QtHttpAdapter>());
  old->close();
  waitFor(client.get(server.base() + "/c"));
  EXPECT_EQ(server.connections, 2);
}

}  // namespace
}  // namespace tolvan::http
