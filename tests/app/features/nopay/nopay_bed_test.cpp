// The trial API client against servers on port 443 under the deployment's
// own kind of names: this process moves into a network and mount namespace
// of its own, where /etc/hosts sends the main host, the second domain, the
// core domain, a regional mirror and four doors to testbed backends, each
// with a certificate of its own. Needs root.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <QFile>
#include <QSslCertificate>
#include <QTemporaryDir>

#include "app/features/nopay/api/nopay_api.h"
#include "app/features/nopay/doors/nopay_doors.h"
#include "app/services/nopay_spki.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"
#include "testbed/netns/netns.h"
#include "tests/app/features/nopay/nopay_fakes.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::nopay {
namespace {

using tolvan::testing::TestbedBackend;

enum Server { primary, fallback, core, mirror, door1, door2, door3, door4, kServers };
struct Host {
  const char* name;
  const char* ip;
  int port;
};
constexpr Host kHosts[kServers] = {
    {"api.tolvan-api.test", "127.0.1.1", 443},  {"api.tolvan-second.test", "127.0.1.2", 443},
    {"www.tolvan-core.test", "127.0.1.3", 443}, {"de.tolvan-core.test", "127.0.1.4", 443},
    {"d1.tolvan-core.test", "127.0.1.5", 443},  {"d2.tolvan-core.test", "127.0.1.6", 443},
    {"d3.tolvan-core.test", "127.0.1.7", 8443}, {"d4.tolvan-core.test", "127.0.1.8", 443},
};

QString host(Server s) {
  return QString::fromLatin1(kHosts[s].name);
}
QString coreBase(Server s) {
  return "https://" + host(s) + "/__api/api";
}

struct TrialBed : ::testing::Test {
  static inline std::unique_ptr<QTemporaryDir> etc;
  static inline std::vector<std::unique_ptr<TestbedBackend>> servers;
  static inline std::string unavailable;

  static void SetUpTestSuite() {
    if (!testbed::haveNetAdmin()) {
      unavailable = "needs root";
      return;
    }
    // The main thread's namespaces; the backends and Qt's network threads,
    // all started from it, inherit them.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      unavailable = "no namespace";
      return;
    }
    ASSERT_EQ(testbed::runCommand({"ip", "link", "set", "lo", "up"}), 0);
    etc = std::make_unique<QTemporaryDir>();
    QFile hosts(etc->filePath("hosts"));
    ASSERT_TRUE(hosts.open(QIODevice::WriteOnly));
    hosts.write("127.0.0.1 localhost\n");
    for (const Host& h : kHosts) hosts.write(QByteArray(h.ip) + ' ' + h.name + '\n');
    hosts.close();
    ASSERT_EQ(::mount(hosts.fileName().toLocal8Bit().constData(), "/etc/hosts", nullptr, MS_BIND,
                      nullptr),
              0);
    for (const Host& h : kHosts) {
      TestbedBackend::Options o;
      o.host = h.ip;
      o.port = h.port;
      o.names = {h.name};
      servers.push_back(std::make_unique<TestbedBackend>(o));
    }
  }
  static void TearDownTestSuite() { servers.clear(); }

  static TestbedBackend& at(Server s) { return *servers[s]; }
  static QString pinOf(Server s) {
    QFile cert(at(s).caPath().replace("ca.pem", "server.pem"));
    if (!cert.open(QIODevice::ReadOnly)) return {};
    return NopaySpki::sha256Base64(QSslCertificate(cert.readAll()).toDer()).value_or(QString());
  }
  static Door door(Server s, std::optional<QString> pin) {
    Door d = Door::fromHost(host(s));
    d.ip = kHosts[s].ip;
    d.spkiSha256 = std::move(pin);
    return d;
  }
  // The requests to a route; a door's arrive under its base's path.
  static std::vector<TestbedBackend::Json> logged(Server s, const std::string& method,
                                                  const std::string& route) {
    std::vector<TestbedBackend::Json> out;
    for (const auto& r : at(s).log()) {
      const std::string path = r["path"];
      if (r["method"] == method && (path == route || path == "/__api/api" + route))
        out.push_back(r);
    }
    return out;
  }
  static std::size_t requests(Server s, const std::string& method, const std::string& route) {
    return logged(s, method, route).size();
  }

  NopayDoorList doorList{NopayDoorNames{"tolvan-core.test", "tolvan-api.test", {}}};
  NopayClientHttp transport{doorList.pins()};
  fakes::CountingHttp http{transport};
  NopayClock clock;
  std::unique_ptr<NopayApi> api;

  void SetUp() override {
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    ASSERT_EQ(servers.size(), std::size_t(kServers));
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    app::SharedPreferences::resetInstance();
    for (auto& s : servers) {
      s->clearFaults();
      s->clearLog();
      s->patchAccount({{"nopay_need_key", false},
                       {"nopay_contract", "nopay-1"},
                       {"nopay_doors", TestbedBackend::Json::array()}});
    }
    makeApi();
  }
  void TearDown() override {
    api.reset();
    EXPECT_TRUE(http.settle()) << "requests still in flight";
  }

  void makeApi() {
    api = std::make_unique<NopayApi>(
        http, NopayEndpoints::over(doorList, fixed()),
        NopayClientInfo::make("2.3.1+417", "direct", "de", "Linux 6.1"), clock,
        [] { return std::optional<NopayTrialCredentials>(); },
        [] { return std::optional<QString>(); });
  }
  static NopayEndpoints::Fixed fixed() {
    return {"https://" + host(primary) + "/api",
            "https://" + host(fallback) + "/api",
            coreBase(core),
            {coreBase(mirror)}};
  }
  void setDoors(std::vector<Door> doors) {
    async::waitFor(doorList.update(std::move(doors), NopayDoorsScope::all));
  }
  void unhealthy(Server s, int status = 503) {
    at(s).fault({{"route", "GET /health"}, {"status", status}, {"body", nullptr}, {"times", 100}});
  }
  NopayErrorCode offerFailure() {
    try {
      async::waitFor(api->fetchOffer({}));
    } catch (const NopayError& e) {
      return e.code;
    }
    ADD_FAILURE() << "the offer was answered";
    return NopayErrorCode::unknown;
  }
};

TEST_F(TrialBed, TheRaceTakesTheFirstHealthyBase) {
  unhealthy(primary);
  unhealthy(fallback, 404);
  // Healthy too, but late.
  at(mirror).fault({{"route", "GET /health"}, {"mode", "stall"}, {"delay_ms", 3000}, {"times", 1}});
  const NopayRaceResult r = async::waitFor(api->raceBases());
  ASSERT_TRUE(r.winner);
  EXPECT_EQ(*r.winner, (NopayBase{NopayVia::mirror, coreBase(core)}));
  ASSERT_FALSE(r.attempts.empty());
  EXPECT_TRUE(r.attempts.back().ok);
  for (std::size_t i = 0; i + 1 < r.attempts.size(); ++i) {
    EXPECT_FALSE(r.attempts[i].ok);
    EXPECT_TRUE(r.attempts[i].errCode == "http_5xx" || r.attempts[i].errCode == "refused");
  }
  EXPECT_LE(r.attempts.size(), 3u);  // the late mirror's answer is not among them
}

TEST_F(TrialBed, WhenEveryBaseAnswers503TheRaceEndsAtTheLastAnswer) {
  setDoors({door(door1, pinOf(door1))});
  for (Server s : {primary, fallback, core, mirror, door1}) unhealthy(s);
  const NopayRaceResult r = async::waitFor(api->raceBases());
  EXPECT_FALSE(r.winner);
  ASSERT_EQ(r.attempts.size(), 5u);
  for (const auto& a : r.attempts) EXPECT_EQ(a.errCode, "http_5xx");
  EXPECT_EQ(r.eventProps()["winner"], "none");
}

// The start answer's doors: only the pinned key lets a door in, and a door on
// another port or with a query is never asked anything.
TEST_F(TrialBed, PinnedDoorsAndDoorsNeverUsed) {
  Door onOtherPort = door(door3, pinOf(door3));
  onOtherPort.port = 8443;
  onOtherPort.base = "https://" + host(door3) + ":8443/__api/api";
  Door withQuery = door(door4, pinOf(door4));
  withQuery.base = coreBase(door4) + "?via=txt";
  TestbedBackend::Json doors = TestbedBackend::Json::array();
  for (const Door& d :
       {door(door1, pinOf(door1)), door(door2, QString(43, 'A') + "="), onOtherPort, withQuery})
    doors.push_back(d.toJson());
  // Whichever regular base wins the start's race answers with them.
  for (Server s : {primary, fallback, core, mirror})
    at(s).patchAccount({{"nopay_doors", doors}, {"nopay_doors_scope", "all"}});
  NopayStartRequest request;
  request.attemptId = "att-1";
  request.analyticsDeviceId = "dev-1";
  request.lang = "de";
  const NopayStart started = async::waitFor(api->start(request, std::nullopt));
  ASSERT_EQ(started.doors.size(), 4u);
  EXPECT_EQ(started.doorsScope, NopayDoorsScope::all);
  setDoors(started.doors);
  for (Server s : {primary, fallback, core, mirror}) unhealthy(s);
  // The start's winner would be reused for ten minutes: the doors must race.
  makeApi();

  std::vector<QString> doorBases;
  for (const auto& b : api->endpoints().candidates())
    if (b.via == NopayVia::door) doorBases.push_back(b.url);
  EXPECT_EQ(doorBases, (std::vector<QString>{coreBase(door1), coreBase(door2)}));

  // The rightly pinned door wins; the wrongly pinned one fails its handshake.
  const NopayRaceResult r = async::waitFor(api->raceBases());
  ASSERT_TRUE(r.winner);
  EXPECT_EQ(*r.winner, (NopayBase{NopayVia::door, coreBase(door1)}));
  async::waitFor(api->fetchOffer({}));
  ASSERT_EQ(requests(door1, "GET", "/nopay/offer"), 1u);
  EXPECT_EQ(logged(door1, "GET", "/nopay/offer")[0]["headers"]["x-nopay-api-via"], "door");

  // The last winner's pin changes under it: the call fails without a resend.
  setDoors({door(door1, QString(43, 'B') + "=")});
  EXPECT_EQ(offerFailure(), NopayErrorCode::doorPinMismatch);
  EXPECT_EQ(requests(door1, "GET", "/nopay/offer"), 1u);
  for (Server s : {primary, fallback, core, mirror, door2})
    EXPECT_EQ(requests(s, "GET", "/nopay/offer"), 0u) << host(s).toStdString();

  // The next call races again and finds the door under its right pin.
  setDoors({door(door1, pinOf(door1))});
  const std::size_t healthBefore = requests(door1, "GET", "/health");
  async::waitFor(api->fetchOffer({}));
  EXPECT_GT(requests(door1, "GET", "/health"), healthBefore);
  EXPECT_EQ(requests(door1, "GET", "/nopay/offer"), 2u);

  // The handshake with a wrong pin never gets as far as a request.
  EXPECT_TRUE(at(door2).log().empty());
  EXPECT_TRUE(at(door3).log().empty());
  EXPECT_TRUE(at(door4).log().empty());
}

}  // namespace
}  // namespace tolvan::nopay
