// The door TXT record from real DNS servers (dnsmasq, and unbound when
// installed) through the testbed backend's two DNS-over-HTTPS resolvers, by
// name and by IPv4 address, into the door list.

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <stdexcept>

#include "app/features/nopay/api/nopay_http.h"
#include "app/features/nopay/doors/nopay_doors.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"
#include "tests/app/features/nopay/nopay_fakes.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/support/wait_until.h"

namespace tolvan::nopay {
namespace {

const NopayDoorNames kTxtNames{"tolvanvpn.net", "tolvanvpn.com", {"gate", "porta"}};
const QString kRecord = QStringLiteral("_doors.tolvanvpn.net");

// A loopback port free for UDP and TCP alike (both servers listen on both).
int freePort() {
  for (;;) {
    QUdpSocket udp;
    QTcpServer tcp;
    if (udp.bind(QHostAddress::LocalHost, 0) && tcp.listen(QHostAddress::LocalHost, udp.localPort()))
      return udp.localPort();
  }
}

// One DNS server serving the door record on a loopback port of its own.
class DnsServer {
 public:
  DnsServer(QString kind, QStringList hosts) : kind_(std::move(kind)) { start(hosts); }
  ~DnsServer() { stop(); }
  void start(const QStringList& hosts) {
    hosts_ = hosts;
    port_ = freePort();
    QStringList quoted;
    for (const QString& h : hosts) quoted.append('"' + h + '"');
    QStringList args;
    QString program;
    if (kind_ == "dnsmasq") {
      program = QStringLiteral("dnsmasq");
      args = {"--no-daemon",
              "--no-resolv",
              "--no-hosts",
              "--conf-file=/dev/null",
              "--bind-interfaces",
              "--listen-address=127.0.0.1",
              "--pid-file=" + dir_.filePath("dnsmasq.pid"),
              QStringLiteral("--port=%1").arg(port_),
              "--txt-record=" + kRecord + "," + quoted.join(',')};
    } else {
      QFile conf(dir_.filePath("unbound.conf"));
      conf.open(QIODevice::WriteOnly);
      conf.write(QStringLiteral("server:\n  interface: 127.0.0.1\n  port: %1\n"
                                "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
                                "  pidfile: \"\"\n  use-syslog: no\n  do-ip6: no\n"
                                "  local-zone: \"tolvanvpn.net.\" static\n"
                                "  local-data: '%2. 60 IN TXT %3'\n")
                     .arg(port_)
                     .arg(kRecord, quoted.join(' '))
                     .toUtf8());
      conf.close();
      program = QStringLiteral("unbound");
      args = {"-d", "-c", conf.fileName()};
    }
    process_.setProcessChannelMode(QProcess::ForwardedChannels);
    process_.start(program, args);
    ASSERT_TRUE(process_.waitForStarted());
  }
  void stop() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(10000)) process_.kill(), process_.waitForFinished();
  }
  void restart(const QStringList& hosts) {
    stop();
    start(hosts);
  }
  // Another process may take the port between its choice and the server's
  // bind, and the server then exits: it starts again on another port.
  // True when it did.
  bool keepUp() {
    if (process_.state() != QProcess::NotRunning) return false;
    start(hosts_);
    return true;
  }
  QString address() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }
  static bool installed(const QString& kind) {
    return !QStandardPaths::findExecutable(kind, {"/usr/sbin", "/usr/bin", "/sbin"}).isEmpty();
  }

 private:
  QString kind_;
  QStringList hosts_;
  QTemporaryDir dir_;
  QProcess process_;
  int port_ = 0;
};

class DoorTxt : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!DnsServer::installed(GetParam())) GTEST_SKIP() << GetParam() << " is not installed";
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    app::SharedPreferences::resetInstance();
  }
};

TEST_P(DoorTxt, AChangedRecordReachesTheDoorList) {
  tolvan::testing::TestbedBackend backend;
  DnsServer dns(GetParam(), {"d1.tolvanvpn.net", "api.tolvanvpn.com", "x.example.org",
                             "a.b.tolvanvpn.net", "d2.tolvanvpn.com"});
  backend.patchAccount({{"nopay_dns", dns.address().toStdString()}});
  const QString port = QString::number(backend.port());
  // All four slots are real: both paths, by name and by address.
  const std::vector<NopayDohResolver> resolvers{{"https://localhost:" + port, "/resolve"},
                                                {"https://localhost:" + port, "/dns-query"},
                                                {"https://127.0.0.1:" + port, "/resolve"},
                                                {"https://127.0.0.1:" + port, "/dns-query"}};
  NopayClientHttp transport(std::make_shared<NopayDoorPins>());
  // The lookup's slower resolvers answer after it has decided: waited for
  // before the DNS server changes and before the case ends.
  fakes::CountingHttp http(transport);
  NopayDoorTxtResolver resolver(http, kRecord, resolvers);
  // The server may take a moment to listen.
  std::optional<QString> answer;
  auto keepUp = [&] {
    if (dns.keepUp()) backend.patchAccount({{"nopay_dns", dns.address().toStdString()}});
  };
  ASSERT_TRUE(test::waitUntil([&] {
    keepUp();
    return (answer = async::waitFor(resolver.lookup())).has_value();
  }));
  EXPECT_TRUE(answer->contains("d1.tolvanvpn.net"));
  for (const char* path : {"/resolve", "/dns-query"}) {
    NopayHttpRequest r;
    r.baseUrl = "https://127.0.0.1:" + port;
    r.path = path;
    r.query = std::vector<std::pair<QString, QString>>{{"name", kRecord}, {"type", "TXT"}};
    EXPECT_TRUE(NopayDoorTxtResolver::parseAnswer(async::waitFor(http.send(r)))) << path;
  }

  QDateTime now = QDateTime::currentDateTimeUtc();
  NopayDoorList list(kTxtNames, [&] { return now; });
  auto hosts = [](const std::vector<Door>& doors) {
    QStringList out;
    for (const Door& d : doors) out.append(d.host);
    return out;
  };
  async::waitFor(list.refreshFromDns(resolver));
  EXPECT_TRUE(list.txtDoors().empty());  // no server doors yet: no lookup
  async::waitFor(list.update({Door::fromHost("s1.tolvanvpn.net")}, NopayDoorsScope::nopay));
  async::waitFor(list.refreshFromDns(resolver));
  EXPECT_EQ(hosts(list.txtDoors()), QStringList({"d1.tolvanvpn.net", "d2.tolvanvpn.com"}));

  ASSERT_TRUE(http.settle());
  dns.restart({"d3.tolvanvpn.net"});
  backend.patchAccount({{"nopay_dns", dns.address().toStdString()}});
  now = now.addSecs(1800);
  async::waitFor(list.refreshFromDns(resolver));
  EXPECT_EQ(hosts(list.txtDoors()), QStringList({"d1.tolvanvpn.net", "d2.tolvanvpn.com"}));
  now = now.addSecs(1800);
  ASSERT_TRUE(test::waitUntil([&] {
    keepUp();
    async::waitFor(list.refreshFromDns(resolver));
    return hosts(list.txtDoors()) == QStringList({"d3.tolvanvpn.net"});
  }));
  EXPECT_EQ(hosts(list.doors()), QStringList({"s1.tolvanvpn.net", "d3.tolvanvpn.net",
                                              "gate.tolvanvpn.net", "porta.tolvanvpn.net"}));

  // Kept across a restart.
  async::waitFor(list.persisted());
  app::SharedPreferences::resetInstance();
  NopayDoorList later(kTxtNames, [&] { return now; });
  async::waitFor(later.load());
  EXPECT_EQ(hosts(later.txtDoors()), QStringList({"d3.tolvanvpn.net"}));
  EXPECT_FALSE(later.txtIsStale());
  EXPECT_TRUE(http.settle());
}

INSTANTIATE_TEST_SUITE_P(Servers, DoorTxt, ::testing::Values("dnsmasq", "unbound"));

}  // namespace
}  // namespace tolvan::nopay
