#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QTimer>
#include <atomic>
#include <thread>

#include "app/features/best_location/https_location_probe.h"
#include "app/features/best_location/location_latency.h"
#include "app/models/vpn_package_model.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/test_server.h"
#include "tests/support/loopback_only_child.h"

namespace tolvan::best_location {
namespace {

using namespace std::chrono;
using async::waitFor;
using tolvan::testing::ServerReply;
using tolvan::testing::TestServer;

models::VpnPackage packageFor(const QString& url) {
  models::VpnPackage p;
  p.id = "pkg";
  p.location = "de1.example";
  p.probeUrl = url.toStdString();
  return p;
}

class LocationProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tolvan::testing::TestPki::instance().trustInDefaultConfiguration(); }
};

TEST_F(LocationProbeTest, TargetIsAnHttpsUrlWithAHost) {
  struct Case {
    std::optional<std::string> url;
    bool target;
  };
  const std::vector<Case> cases = {{std::nullopt, false},
                                   {"", false},
                                   {"http://de1.example/ping", false},
                                   {"https:///ping", false},
                                   {"ftp://de1.example/", false},
                                   {"https://de1.example/ping", true},
                                   {"https://de1.example:8443/ping", true}};
  for (const Case& c : cases) {
    models::VpnPackage p;
    p.probeUrl = c.url;
    EXPECT_EQ(HttpsLocationProbe::targetFor(p).has_value(), c.target) << c.url.value_or("none");
  }
  TestServer server;
  server.handler = [](const auto&) { return ServerReply::text(200, "ok"); };
  HttpsLocationProbe probe;
  EXPECT_FALSE(
      waitFor(probe.measure(packageFor("http://127.0.0.1:" + QString::number(server.port())))));
  EXPECT_EQ(server.connections, 0);
}

TEST_F(LocationProbeTest, MedianIsTheUpperMiddleOfTheSortedDurations) {
  struct Case {
    std::vector<int> ms;
    std::optional<int> median;
  };
  const std::vector<Case> cases = {
      {{30, 10, 40, 20}, 30}, {{10, 20, 30}, 20}, {{7}, 7}, {{50, 20}, 50}, {{}, std::nullopt}};
  for (const Case& c : cases) {
    std::vector<microseconds> d;
    for (int v : c.ms) d.push_back(milliseconds(v));
    const auto m = HttpsLocationProbe::medianOf(d);
    EXPECT_EQ(m.has_value(), c.median.has_value());
    if (m && c.median) {
      EXPECT_EQ(*m, milliseconds(*c.median));
    }
  }
}

// Warm-up, then four samples answered after 600, 200, 800 and 400 ms: the
// result is the third of the sorted four. The steps are wide so that a
// loaded machine's handshakes cannot reorder them.
TEST_F(LocationProbeTest, MeasuresWarmUpAndSamplesAgainstARealServer) {
  TestServer server;
  const std::vector<int> delays = {0, 600, 200, 800, 400};
  server.handler = [&](const auto&) {
    ServerReply r = ServerReply::text(200, "pong");
    r.delayMs = delays[std::min<size_t>(server.requests.size() - 1, delays.size() - 1)];
    return r;
  };
  HttpsLocationProbe probe(4, seconds(10));
  const auto result = waitFor(probe.measure(packageFor(server.base() + "/ping?x=1")));
  ASSERT_TRUE(result);
  EXPECT_GE(*result, milliseconds(600));
  EXPECT_LT(*result, milliseconds(800));
  ASSERT_EQ(server.requests.size(), 5);
  EXPECT_EQ(server.connections, 1) << "the samples did not reuse the warm-up's connection";
  for (const auto& r : server.requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/ping?x=1");
    EXPECT_EQ(r.header("cache-control"), "no-store");
  }
  EXPECT_FALSE(probe.hasIPv4Client());
}

// The samples go over the warm-up's connection, so that they time the
// request and not a new handshake; a server that asks to close, or that
// answers as HTTP/1.0, gets a new connection for each request.
TEST_F(LocationProbeTest, SamplesReuseTheWarmUpsConnectionUnlessTheServerEndsIt) {
  struct Case {
    const char* name;
    QString header;
    QString value;
    int connections;
  };
  const std::vector<Case> cases = {{"kept alive", {}, {}, 1},
                                   {"connection: close", "Connection", "close", 4},
                                   {"keep-alive, Close", "Connection", "keep-alive, Close", 4}};
  for (const Case& c : cases) {
    TestServer server;
    server.handler = [&](const auto&) {
      ServerReply r = ServerReply::text(200, "pong");
      if (!c.header.isEmpty()) r.with(c.header, c.value);
      return r;
    };
    HttpsLocationProbe probe(3, seconds(10));
    EXPECT_TRUE(waitFor(probe.measure(packageFor(server.base() + "/ping")))) << c.name;
    EXPECT_EQ(server.requests.size(), 4) << c.name;
    EXPECT_EQ(server.connections, c.connections) << c.name;
    probe.close();
  }
  // Closed while its warm-up waits for the answer: the waiting connection
  // ends, and no IPv4 client opens another after the close.
  TestServer server;
  HttpsLocationProbe probe(1, seconds(10));
  QObject closer;
  server.handler = [&](const auto&) {
    QTimer::singleShot(0, &closer, [&] { probe.close(); });
    ServerReply r = ServerReply::text(200, "pong");
    r.delayMs = 2000;
    return r;
  };
  EXPECT_FALSE(waitFor(probe.measure(packageFor(server.base() + "/ping"))));
  EXPECT_FALSE(probe.hasIPv4Client());
  EXPECT_EQ(server.connections, 1);
  EXPECT_EQ(server.requests.size(), 1);
}

// Freezes the loop once, right after the client has been told its answer is
// there and before anything that notice queues runs, as a busy loop with
// several measurements would.
class FreezeAfterAnswer : public QObject {
 public:
  std::atomic<bool> armed{false};
  std::chrono::milliseconds freeze;
  explicit FreezeAfterAnswer(std::chrono::milliseconds freeze) : freeze(freeze) {
    QCoreApplication::instance()->installEventFilter(this);
  }
  ~FreezeAfterAnswer() override { QCoreApplication::instance()->removeEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::SockAct || !armed) return false;
    auto* notifier = qobject_cast<QSocketNotifier*>(watched);
    if (notifier == nullptr || notifier->type() != QSocketNotifier::Read) return false;
    for (QObject* o = watched; o != nullptr; o = o->parent())
      if (auto* ssl = qobject_cast<QSslSocket*>(o); ssl && ssl->mode() == QSslSocket::SslClientMode) {
        armed = false;
        QMetaObject::invokeMethod(
            this, [f = freeze] { std::this_thread::sleep_for(f); }, Qt::QueuedConnection);
        break;
      }
    return false;
  }
};

// The sample is the time to the answer, not to when a busy loop gets round
// to the waiting measurement.
TEST_F(LocationProbeTest, ABusyLoopAfterTheAnswerIsNotCountedAsRoundTrip) {
  TestServer server;
  FreezeAfterAnswer freeze(milliseconds(1500));
  server.handler = [&](const auto&) {
    // The sample's request: freeze once its answer reaches the client.
    if (server.requests.size() == 2) freeze.armed = true;
    return ServerReply::text(200, "pong");
  };
  HttpsLocationProbe probe(1, seconds(10));
  const auto result = waitFor(probe.measure(packageFor(server.base() + "/ping")));
  ASSERT_TRUE(result);
  EXPECT_FALSE(freeze.armed) << "the loop was never frozen";
  EXPECT_LT(*result, milliseconds(1500));
  EXPECT_EQ(server.connections, 1);
}

TEST_F(LocationProbeTest, FailedWarmUpTakesNoSamples) {
  TestServer server;
  server.handler = [](const auto&) { return ServerReply::drop(); };
  HttpsLocationProbe probe(3, seconds(10));
  EXPECT_FALSE(waitFor(probe.measure(packageFor(server.base() + "/ping"))));
  // The warm-up on the primary client and once more over IPv4, nothing after.
  EXPECT_EQ(server.requests.size(), 2);
  EXPECT_TRUE(probe.hasIPv4Client());
}

TEST_F(LocationProbeTest, FailedSampleIsDroppedAndTheOthersCount) {
  TestServer server;
  server.handler = [&](const auto&) {
    const auto n = server.requests.size();
    if (n == 3 || n == 4) return ServerReply::drop();  // the second sample, on both clients
    ServerReply r = ServerReply::text(200, "pong");
    r.delayMs = n == 2 ? 100 : n == 5 ? 300 : 0;
    return r;
  };
  HttpsLocationProbe probe(3, seconds(10));
  const auto result = waitFor(probe.measure(packageFor(server.base() + "/ping")));
  ASSERT_TRUE(result);
  EXPECT_GE(*result, milliseconds(300));
  EXPECT_EQ(server.requests.size(), 5);
}

TEST_F(LocationProbeTest, HostWithOnlyIPv6AddressesHasNoIPv4Fallback) {
  TestServer server;  // listens on 127.0.0.1 only
  server.handler = [](const auto&) { return ServerReply::text(200, "pong"); };
  HttpsLocationProbe probe(1, seconds(10));
  EXPECT_FALSE(waitFor(
      probe.measure(packageFor("https://[::1]:" + QString::number(server.port()) + "/ping"))));
  EXPECT_EQ(probe.lastFailure(), "No IPv4 address for ::1");
  EXPECT_EQ(server.requests.size(), 0);
}

// probe.test and wrong.test resolve nowhere (the case runs where only loopback
// is, never asking the system's resolver), so the primary client fails and the
// IPv4 client reaches the server through its lookup; the certificate names
// probe.test but not wrong.test.
TEST_F(LocationProbeTest, IPv4FallbackKeepsThePortAndChecksTheCertificateAgainstTheUrlHost) {
  if (!test::inLoopbackOnlyChild()) return test::runInLoopbackOnlyChild();
  TestServer server;
  server.handler = [](const auto&) { return ServerReply::text(200, "pong"); };
  std::vector<QString> looked;
  HttpsLocationProbe probe(1, seconds(10));
  probe.lookupIPv4 = [&](QString host, milliseconds) -> async::Task<QList<QHostAddress>> {
    looked.push_back(host);
    co_return QList<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.1"))};
  };
  const QString port = QString::number(server.port());
  EXPECT_TRUE(waitFor(probe.measure(packageFor("https://probe.test:" + port + "/ping"))));
  EXPECT_EQ(server.requests.size(), 2);
  EXPECT_EQ(server.requests.front().header("host"), "probe.test:" + port);

  EXPECT_FALSE(waitFor(probe.measure(packageFor("https://wrong.test:" + port + "/ping"))));
  EXPECT_EQ(server.requests.size(), 2);
  EXPECT_EQ(looked.back(), "wrong.test");
  EXPECT_TRUE(probe.lastFailure().contains("host name did not match"))
      << probe.lastFailure().toStdString();
}

TEST_F(LocationProbeTest, LatencyRecordGivesWholeMilliseconds) {
  LocationLatency l;
  EXPECT_EQ(l.ms(), 0);
  l.latency = microseconds(41'999);
  EXPECT_EQ(l.ms(), 41);
  DownloadMeasurement d{65'536, microseconds(500'000), std::nullopt};
  EXPECT_TRUE(d.valid());
  EXPECT_DOUBLE_EQ(*d.mbps(), 65'536 * 8.0 / 500'000);
  EXPECT_FALSE((DownloadMeasurement{65'535, seconds(1), std::nullopt}.valid()));
  EXPECT_FALSE((DownloadMeasurement{1 << 20, microseconds(499'999), std::nullopt}.valid()));
  EXPECT_FALSE((DownloadMeasurement{1 << 20, seconds(1), "busy"}.mbps()));
}

}  // namespace
}  // namespace tolvan::best_location
