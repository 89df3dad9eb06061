// The offer a manifest makes, the order of the update places, and the check
// with its four-hour cache against the testbed backend as bucket and mirror.

#include "app/services/update_check.h"

#include "app/services/client_identity.h"
#include "app/services/http/http_overrides.h"
#include "app/services/site_endpoint.h"
#include "tests/app/services/update/update_fixture.h"

namespace tolvan::services {
namespace {

using testing::UpdateFixture;
using Json = nlohmann::ordered_json;

// Tests how an update is found, from comparing versions in a manifest to fetching that manifest
// from two places. The first tests call the offer and mirror functions directly with made-up
// values. The fixture tests run whole checks against a local backend that serves the bucket's
// paths and, under /__builds, the mirror's. A recording adapter sits between the check's client
// and the network and keeps the options of each request. The cache, the clock, the client version,
// the deployment and the HTTP overrides are process-wide, so tests that change them must set them
// up before a check and put them back afterwards.
update::ReleaseManifest manifestWith(const std::string& version) {
  // The parse result is dereferenced unchecked, so the JSON must be a valid manifest. The nested
  // braces make files a list with a single entry.
  return *update::ReleaseManifest::tryParse(
      nlohmann::json{{"files", {{{"key", update::linuxPackageKey()}, {"version", version}}}}});
}

TEST(UpdateOfferTest, TheInstallerVersionDecidesAgainstTheRunningOne) {
  struct Case {
    const char* running;
    const char* offered;
    std::optional<QString> version;  // none: no offer
  };
  // A build number counts only if both sides have one: 58 beats 57, but 1.4.0 against 1.4.0+57 is
  // no update in either direction. Spaces around an offered version are trimmed while its v is
  // kept. An unreadable running version or an offered pre-release gives no offer.
  const Case cases[] = {
      {"1.4.0+57", "1.4.0+58", QStringLiteral("1.4.0+58")},
      {"1.4.0+57", "1.4.0", std::nullopt},
      {"1.4.0", "1.4.0+58", std::nullopt},
      {"1.4.0", " v1.5 ", QStringLiteral("v1.5")},
      {"", "1.5.0", std::nullopt},
      {"garbage", "1.5.0", std::nullopt},
      {"1.4.0", "1.5.0-beta", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto m = manifestWith(c.offered);
    const auto offer = updateOffer(std::nullopt, InstallChannel::unknown, c.running, std::nullopt,
                                   &m, UpdatePlatform::windows, std::nullopt,
                                   QStringLiteral("https://tolvanvpn.com//"));
    ASSERT_EQ(offer.has_value(), c.version.has_value()) << c.running << " " << c.offered;
    // Rows without an expected version end here, since there is no offer to read.
    if (!offer) continue;
    EXPECT_EQ(offer->version, *c.version);
    EXPECT_EQ(offer->target, UpdateTarget::download);
    // The base was passed with two slashes at its end; both are removed before the path is added.
    EXPECT_EQ(offer->url.toString(), "https://tolvanvpn.com/download/windows");
  }
  EXPECT_FALSE(updateOffer(std::nullopt, InstallChannel::unknown, "1.0", std::nullopt, nullptr,
                           UpdatePlatform::windows, std::nullopt, "https://x"));
  const auto m = manifestWith("1.5.0");
  // 1.5.0 is newer than 1.0, so the platform is what prevents the offer here.
  EXPECT_FALSE(updateOffer(std::nullopt, InstallChannel::unknown, "1.0", std::nullopt, &m,
                           UpdatePlatform::linuxDesktop, std::nullopt, "https://x"));
  const auto overflow = manifestWith("99999999999999999999.0");
  // Twenty nines do not fit into a 64-bit number. This is reported by an exception, unlike an
  // unreadable running version, which quietly gives no offer.
  EXPECT_THROW(updateOffer(std::nullopt, InstallChannel::unknown, "1.0", std::nullopt, &overflow,
                           UpdatePlatform::windows, std::nullopt, "https://x"),
               update::VersionOverflow);
  // Labels tell two builds of one version apart.
  UpdateOffer offer{QStringLiteral("1.4.0+58"), UpdateTarget::download, {}};
  // The build appears in parentheses only when the running version has the same number, 1.4.0
  // here. Against 1.3.0 the number is enough. A short version is filled up, so v1.5 reads 1.5.0,
  // and a text that is no version is shown as it is.
  EXPECT_EQ(offer.label("1.4.0+57"), "1.4.0 (58)");
  EXPECT_EQ(offer.label("1.3.0"), "1.4.0");
  offer.version = QStringLiteral("v1.5");
  EXPECT_EQ(offer.label("1.4.0+57"), "1.5.0");
  offer.version = QStringLiteral("soon");
  EXPECT_EQ(offer.label("1.4.0"), "soon");
  // This system's release is its Debian package for this machine's architecture.
  EXPECT_EQ(directUpdateKey(InstallChannel::unknown),
            QStringLiteral("tolvan-vpn_") + QString::fromStdString(update::debianArchitecture()) + ".deb");
}

// Records the options of every request the check's client sends.
class RecordingOverrides : public http::HttpOverrides {
 public:
  std::shared_ptr<http::HttpAdapter> createAdapter(
      const http::QtHttpAdapter::BadCertificateCallback& bad) override {
    struct Adapter : http::HttpAdapter {
      std::shared_ptr<http::QtHttpAdapter> inner;
      // Points into the overrides object, which must therefore outlive every adapter it has
      // created.
      std::vector<http::RequestOptions>* seen;
      async::Task<http::Response> fetch(http::RequestPtr request) override {
        // The options are copied before the request is sent, so a request that fails is recorded
        // as well.
        seen->push_back(*request);
        co_return co_await inner->fetch(request);
      }
      void close(bool force) override { inner->close(force); }
    };
    auto adapter = std::make_shared<Adapter>();
    // The certificate callback is handed on, so recording does not change which connections are
    // accepted.
    adapter->inner = std::make_shared<http::QtHttpAdapter>(bad);
    adapter->seen = &seen;
    return adapter;
  }
  std::vector<http::RequestOptions> seen;
};

class UpdateCheckTest : public UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    UpdateCheck::resetForTesting();
    now_ = QDateTime::currentDateTime();
    // The clock refers to this fixture, so it must not be called once the test has ended.
    UpdateCheck::now = [this] { return now_; };
    run(ClientIdentity::load());
    // Set after load(), so that whatever load() finds cannot replace it. Against 1.4.0+1 a release
    // 1.5.0 is newer and a plain 1.4.0 is not.
    ClientIdentity::version = QStringLiteral("1.4.0+1");
    saved_ = http::HttpOverrides::current();
    overrides_ = std::make_shared<RecordingOverrides>();
    http::HttpOverrides::setCurrent(overrides_);
  }
  void TearDown() override {
    // The fixture's own changes are undone first and the base class is taken down last, the
    // reverse of SetUp().
    http::HttpOverrides::setCurrent(saved_);
    UpdateCheck::resetForTesting();
    UpdateFixture::TearDown();
  }
  // Adds up both places, so zero means that neither the bucket nor the mirror was asked.
  size_t manifestRequests() {
    return requestsTo("/latest/release.json").size() +
           requestsTo("/__builds/latest/release.json").size();
  }

  QDateTime now_;
  std::shared_ptr<http::HttpOverrides> saved_;
  std::shared_ptr<RecordingOverrides> overrides_;
};

TEST(UpdateMirrorsTest, MirrorCopiesComeFirstOnlyWhenPreferred) {
  // A copy, restored in the last line. The test uses EXPECT throughout, because a failing ASSERT
  // would return early and leave the made-up places to later tests.
  const ApiDeployment saved = ApiDeployment::current();
  ApiDeployment::current().updateBucketBase = "https://builds.example";
  ApiDeployment::current().updateMirrorBase = "https://mirror.example/";
  ApiDeployment::current().updateMirrorDomainName = "example-mirror";
  const QUrl a("https://builds.example/releases/1.5.0/TolvanVPN-Setup.exe?x=1");
  const QUrl b("https://builds.example/releases/TolvanVPN-Setup.exe");
  const QUrl other("https://elsewhere.example/TolvanVPN-Setup.exe");
  const QUrl mirrorA("https://mirror.example/__builds/releases/1.5.0/TolvanVPN-Setup.exe");
  const QUrl mirrorB("https://mirror.example/__builds/releases/TolvanVPN-Setup.exe");
  EXPECT_EQ(UpdateMirrors::manifestUri(), QUrl("https://builds.example/latest/release.json"));
  // Mirror copies keep the path under /__builds and lose the query. The file on the other host has
  // no copy, so three locations become five.
  EXPECT_EQ(UpdateMirrors::candidates({a, b, other}, false),
            (QList<QUrl>{a, b, other, mirrorA, mirrorB}));
  EXPECT_EQ(UpdateMirrors::candidates({a, b, other}, true),
            (QList<QUrl>{mirrorA, mirrorB, a, b, other}));
  // A list that already holds a mirror location does not repeat it.
  EXPECT_EQ(UpdateMirrors::candidates({b, mirrorB}, false), (QList<QUrl>{b, mirrorB}));
  // The scheme has to match too: plain http on the bucket's host is not the bucket.
  EXPECT_FALSE(UpdateMirrors::mirrorOf(QUrl("http://builds.example/x")));
  EXPECT_TRUE(UpdateMirrors::onMirrorDomain("https://www.example-mirror.net"));
  EXPECT_FALSE(UpdateMirrors::onMirrorDomain("https://tolvanvpn.com"));
  ApiDeployment::current() = saved;
}

TEST_F(UpdateCheckTest, ChecksAreCachedForFourHoursAndFetchedWithTheirLimits) {
  publishRelease(installerBytes(100), "1.5.0");
  const UpdateCheckResult first = run(UpdateCheck::check());
  ASSERT_TRUE(first.offer);
  EXPECT_EQ(first.offer->version, "1.5.0");
  EXPECT_TRUE(first.ok);
  EXPECT_TRUE(first.supported);
  ASSERT_EQ(requestsTo("/latest/release.json").size(), 1u);
  EXPECT_EQ(requestsTo("/latest/release.json")[0]["headers"].value("cache-control", ""),
            "no-cache");
  ASSERT_FALSE(overrides_->seen.empty());
  // A reference into the list of recorded requests. A later request may move the list's storage,
  // so it is read before the next check is made.
  const http::RequestOptions& sent = overrides_->seen.back();
  EXPECT_EQ(sent.connectTimeout, std::chrono::milliseconds(6000));
  EXPECT_EQ(sent.sendTimeout, std::chrono::milliseconds(6000));
  EXPECT_EQ(sent.receiveTimeout, std::chrono::milliseconds(6000));
  EXPECT_EQ(sent.deadline, std::chrono::milliseconds(12000));
  EXPECT_EQ(sent.maxResponseBytes, 1024 * 1024);

  // Within four hours of the first check, either way, no request; a forced
  // check always asks.
  const QDateTime checked = now_;
  // Four hours are 14400 seconds, so 14399 is the last second that still counts. The negative
  // value covers a clock that was set back: the distance matters, not its direction.
  for (qint64 seconds : {3600LL, 14399LL, -14399LL}) {
    backend_->clearLog();
    now_ = checked.addSecs(seconds);
    EXPECT_TRUE(run(UpdateCheck::check()).offer) << seconds;
    EXPECT_EQ(manifestRequests(), 0u) << seconds;
  }
  backend_->clearLog();
  EXPECT_TRUE(run(UpdateCheck::check(true)).offer);
  EXPECT_EQ(manifestRequests(), 1u);
  // A fetch that finds nothing keeps the older entry for the next unforced check.
  faults(Json::array({{{"path", "/latest/release.json"}, {"mode", "404"}}}));
  // The fault names no place, so the mirror fails in the same way as the bucket.
  const UpdateCheckResult failed = run(UpdateCheck::check(true));
  EXPECT_FALSE(failed.offer);
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.supported);
  EXPECT_TRUE(failed.serverAnswered) << "a 404 is an answer";
  backend_->clearLog();
  EXPECT_TRUE(run(UpdateCheck::check()).offer);
  EXPECT_EQ(manifestRequests(), 0u);
  // Past four hours the entry is stale: both places are asked, bucket first.
  backend_->clearLog();
  // The loop left the clock at 14399 seconds before the first check, and the forced check renewed
  // the entry at that time. Adding 14400 reaches exactly four hours after it, which is already
  // stale, yet just one second after the first check.
  now_ = now_.addSecs(14400);
  // The places still answer 404, and the stale entry is not used in their stead.
  EXPECT_FALSE(run(UpdateCheck::check()).ok);
  const auto log = backend_->loggedTargets();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "/latest/release.json");
  EXPECT_EQ(log[1], "/__builds/latest/release.json");
}

TEST_F(UpdateCheckTest, ASiteOnTheMirrorsDomainAsksTheMirrorFirst) {
  publishRelease(installerBytes(100), "1.5.0");
  run(SiteEndpoint::restore());
  const QString site = QUrl(SiteEndpoint::current()).host();
  ASSERT_FALSE(site.isEmpty());
  // Using the current site's own host as the mirror's domain name makes the check prefer the
  // mirror.
  ApiDeployment::current().updateMirrorDomainName = site;
  // The mirror is made to fail so that the check goes on to the bucket and the log shows the order
  // of both.
  faults(Json::array({{{"place", "mirror"}, {"path", "/latest/release.json"}, {"mode", "404"}}}));
  EXPECT_TRUE(run(UpdateCheck::check(true)).offer);
  EXPECT_EQ(backend_->loggedTargets(),
            (std::vector<std::string>{"/__builds/latest/release.json", "/latest/release.json"}));
}

TEST_F(UpdateCheckTest, TheMirrorStandsInAndOtherBodiesAreNoManifest) {
  publishRelease(installerBytes(100), "1.5.0");
  faults(Json::array({{{"place", "bucket"}, {"path", "/latest/release.json"}, {"mode", "404"}}}));
  EXPECT_TRUE(run(UpdateCheck::check(true)).offer);
  EXPECT_EQ(requestsTo("/__builds/latest/release.json").size(), 1u);
  // Clears the faults, so that the bodies written below are what the bucket serves.
  faults(Json::array());
  // An object without files, a list, a plain string and a text that is no JSON are treated alike:
  // the check fails, but the server counts as having answered.
  for (const char* body : {"{\"other\": 1}", "[1]", "\"text\"", "not json"}) {
    write("/latest/release.json", body);
    const UpdateCheckResult r = run(UpdateCheck::check(true));
    EXPECT_FALSE(r.offer) << body;
    EXPECT_FALSE(r.ok) << body;
    EXPECT_TRUE(r.serverAnswered) << body;
  }
  // A manifest without a newer installer: up to date.
  publishRelease(installerBytes(100), "1.4.0");
  // The running 1.4.0+1 has a build and the offered 1.4.0 has none, so the build is ignored and
  // the versions are equal.
  const UpdateCheckResult same = run(UpdateCheck::check(true));
  EXPECT_FALSE(same.offer);
  EXPECT_TRUE(same.ok);
  // No place answers at all: that one is the connection's failure.
  ApiDeployment::current().updateBucketBase = "https://127.0.0.1:9/";
  // An empty base removes the mirror, so no second place can answer for the bucket.
  ApiDeployment::current().updateMirrorBase = "";
  const UpdateCheckResult unreachable = run(UpdateCheck::check(true));
  EXPECT_FALSE(unreachable.ok);
  EXPECT_FALSE(unreachable.serverAnswered);
}

TEST_F(UpdateCheckTest, DisabledRunsAskNothing) {
  qputenv(UpdateCheck::kDisabledVariable, "1");
  // The reset follows the change of the variable, so nothing remembered under the earlier setting
  // is carried over; the clock is then set again.
  UpdateCheck::resetForTesting();
  UpdateCheck::now = [this] { return now_; };
  const UpdateCheckResult r = run(UpdateCheck::check(true));
  EXPECT_FALSE(r.offer);
  // A disabled check is no failure: ok stays true, and supported tells it apart from being up to
  // date.
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.supported);
  EXPECT_FALSE(run(UpdateCheck::isSupported()));
  EXPECT_EQ(manifestRequests(), 0u);
  // The variable belongs to the whole process and would switch off the checks of later tests.
  qunsetenv(UpdateCheck::kDisabledVariable);
  UpdateCheck::resetForTesting();
  EXPECT_TRUE(run(UpdateCheck::isSupported()));
  // Dismissed versions are stored.
  EXPECT_FALSE(run(UpdateCheck::isDismissed("1.5.0")));
  run(UpdateCheck::dismiss("1.5.0"));
  EXPECT_TRUE(run(UpdateCheck::isDismissed("1.5.0")));
  EXPECT_FALSE(run(UpdateCheck::isDismissed("1.6.0")));
}

// A build without the release key could trust no manifest: it asks for none
// and says updates are not its own to make.
TEST_F(UpdateCheckTest, WithoutTheBuildsReleaseKeyNothingIsAsked) {
  for (const char* missing : {"update_release_key", "update_release_fingerprint"}) {
    // The deployment is copied and put back in each round, so the second round blanks the
    // fingerprint while the key is present again. Either one missing is enough to ask nothing.
    const ApiDeployment kept = ApiDeployment::current();
    (std::string(missing) == "update_release_key" ? ApiDeployment::current().updateReleaseKey
                                                  : ApiDeployment::current().updateReleaseFingerprint) = "";
    const UpdateCheckResult r = run(UpdateCheck::check(true));
    EXPECT_FALSE(r.offer) << missing;
    EXPECT_TRUE(r.ok) << missing;
    EXPECT_FALSE(r.supported) << missing;
    EXPECT_FALSE(run(UpdateCheck::isSupported())) << missing;
    EXPECT_EQ(manifestRequests(), 0u) << missing;
    ApiDeployment::current() = kept;
  }
  // No reset is needed after the values are back, so support is worked out anew at each call.
  EXPECT_TRUE(run(UpdateCheck::isSupported()));
}

}  // namespace
}  // namespace tolvan::services
