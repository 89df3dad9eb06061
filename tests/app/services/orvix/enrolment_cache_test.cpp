// Enrolment against the testbed backend over HTTPS, and the profile cache on
// disk.

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include "app/services/my_api.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/orvix_attempt_facts.h"
#include "app/services/orvix_service_advice.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"
#include "tests/app/services/orvix/orvix_test_support.h"
#include "tests/app/services/support/api_base_override.h"
#include "tests/app/services/support/testbed_backend.h"

namespace tolvan::orvix {
namespace {

using namespace std::chrono_literals;
using async::waitFor;
using services::MyAPI;
using tolvan::testing::ApiBaseOverride;
using Json = nlohmann::ordered_json;

// Runs enrolment over HTTPS against one testbed backend shared by the suite, then checks the
// profile cache files alone under a hand-moved clock. The code under test keeps its state in
// statics, so each fixture swaps in its own stores, folder, clock or limits in SetUp and puts the
// usual ones back in TearDown. An enrolment test queues faults by route, runs the coroutine
// through waitFor, and counts challenge and enroll requests in the backend's log to tell a shared,
// retried or refused exchange apart. Cache tests look at file names and revision counters instead.
// Cache writes are queued, so a test waits on a later invalidation before it looks at the folder.
class Enrolment : public ::testing::Test {
 protected:
  // The backend outlives the single tests, so its log and faults do too; SetUp has to clear both
  // or the request counts would include earlier tests.
  static void SetUpTestSuite() { backend_ = new tolvan::testing::TestbedBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    // Built here rather than as a plain member because it needs the backend's address and the
    // temporary folder, and so that TearDown can end it at a set moment.
    api.emplace(QStringList{backend().base()}, ApiBaseOverride::memorySessions(dir.path()));
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    app::SharedPreferences::resetInstance();
    OrvixIdentityStore::setStoreForTesting(keys);
    OrvixProfileCache::setFolderForTesting(dir.path() + "/cache");
    OrvixVPNProtocol::resetEnrollmentForTesting();
    // Only the testbed's signing key is trusted, under the id its envelopes carry. Without this
    // root the enrolled envelopes would fail verification.
    OrvixVPNProtocol::setTrustRootsForTesting(
        nlohmann::json{{"testbed-1", backend().signingPublicBase64()}}.dump());
    backend().clearLog();
    backend().clearFaults();
    ApiBaseOverride::signIn(backend().session());
  }
  // Tests change the clock and the limits in place, and a failed ASSERT leaves a test early, so
  // the values are put back here instead of at the end of each test.
  void TearDown() override {
    // One test installs a clock that holds a reference to its own local variable; it must be gone
    // before anything asks for the time again.
    MyAPI::nowUtc = [] { return QDateTime::currentDateTimeUtc(); };
    OrvixVPNProtocol::replacingEnrollLimit = 4000ms;
    MyAPI::challengeReceiveLimit = 8'000ms;
    OrvixVPNProtocol::setTrustRootsForTesting(std::nullopt);
    OrvixProfileCache::setFolderForTesting({});
    OrvixIdentityStore::setStoreForTesting(nullptr);
    api.reset();
  }
  static tolvan::testing::TestbedBackend& backend() { return *backend_; }
  // Matches the full path of service 101 only. Requests for a free session go to another path and
  // are not counted here.
  size_t requests(const std::string& kind) {
    size_t n = 0;
    for (const auto& e : backend().log())
      if (e["path"] == "/services/101/orvix/" + kind) ++n;
    return n;
  }
  QString owner() const { return MyAPI::accessTokenOwner(MyAPI::accessToken); }
  // Goes through verification, so an envelope with a bad signature or expiry throws instead of
  // handing back a credential.
  nlohmann::json credentialOf(const std::string& envelope) {
    return OrvixVPNProtocol::verifyEnvelope(envelope)["credential"];
  }
  // Answers the next requests of this kind with a 403. The message matters as much as the status:
  // the tests use wordings that are taken as a revoked key. A count of 2 also covers the retry
  // after a key rotation.
  void refuseNext(const char* kind, const char* message, int times = 1) {
    backend().fault({{"route", std::string("POST /services/{id}/orvix/") + kind},
                     {"status", 403},
                     {"body", {{"status", "error"}, {"message", message}}},
                     {"times", times}});
  }

  QTemporaryDir dir;
  // Shared with the identity store, so a test can look straight at the stored entries.
  std::shared_ptr<sys::MemorySecureStore> keys = std::make_shared<sys::MemorySecureStore>();
  std::optional<ApiBaseOverride> api;
  static inline tolvan::testing::TestbedBackend* backend_ = nullptr;
};

TEST_F(Enrolment, TheSignedChallengeGivesAProfileBoundToTheAccountsKey) {
  const std::string envelope = waitFor(OrvixVPNProtocol::enrollShared_(QStringLiteral("101"), {}));
  // The enrolment has already made the account's key, so this load returns that same key and can
  // be compared with the credential.
  const OrvixIdentity identity = waitFor(OrvixIdentityStore::load(owner()));
  const auto credential = credentialOf(envelope);
  EXPECT_EQ(credential["key_id"], identity.keyId.toStdString());
  EXPECT_EQ(credential["public_key"], identity.publicKey.toStdString());
  EXPECT_EQ(requests("challenge"), 1u);
  EXPECT_EQ(requests("enroll"), 1u);
  EXPECT_EQ(services::OrvixAttemptFacts::enrolled(QStringLiteral("101"))->port, 22);

  // A service due for a probe keeps the profile; no file holds a secret in the clear.
  const auto cached = OrvixProfileCache::load(QStringLiteral("101"));
  // An ASSERT, since the lines below read through the optional.
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->envelope, envelope);
  EXPECT_EQ(cached->owner, owner());
  // The seed is searched for in base64, the form in which the identity entry holds it; the whole
  // entry is searched for as well.
  const QString seed = QString::fromStdString(::orvix::protocol::EncodeBase64(identity.seed));
  const QString entry = keys->values.begin()->second;
  for (QDirIterator it(dir.path() + "/cache", QDir::Files); it.hasNext();) {
    QFile f(it.next());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    EXPECT_FALSE(text.contains(seed)) << f.fileName().toStdString();
    EXPECT_FALSE(text.contains(entry)) << f.fileName().toStdString();
    EXPECT_FALSE(text.contains(*MyAPI::accessToken)) << f.fileName().toStdString();
    // A leftover temporary file would mean that a write was not finished by its rename.
    EXPECT_FALSE(f.fileName().endsWith(".tmp"));
  }
}

// What a sign-out or an account switch forgets of the core: every cached
// profile (the canary marks stay) and the signed-in owner's device key, not
// another account's.
TEST_F(Enrolment, ForgettingTheIdentityDropsTheOwnersKeyAndEveryCachedProfile) {
  waitFor(OrvixVPNProtocol::enrollShared_(QStringLiteral("101"), {}));
  ASSERT_TRUE(OrvixProfileCache::load(QStringLiteral("101")));
  // Set so that the test can show the mark outliving the profiles.
  OrvixProfileCache::setCanary(QStringLiteral("101"), true);
  const OrvixIdentity before = waitFor(OrvixIdentityStore::load(owner()));
  // Loading makes a key for an account that is not signed in, the bystander that must survive.
  waitFor(OrvixIdentityStore::load(QStringLiteral("other-owner")));
  // Taken before the clean-up, because the global count is what marks profiles of every service as
  // outdated at once.
  const auto global = OrvixProfileCache::revisionFor(QStringLiteral("101")).global;

  waitFor(MyAPI::forgetOrvixIdentity_());
  // Behind the detached clean-up in the cache's write queue.
  waitFor(OrvixProfileCache::invalidate(QStringLiteral("none")));
  EXPECT_GT(OrvixProfileCache::revisionFor(QStringLiteral("101")).global, global);
  EXPECT_FALSE(OrvixProfileCache::load(QStringLiteral("101")));
  // The prefix also covers offline copies, which are named profile_offline_ and the service id.
  for (QDirIterator it(dir.path() + "/cache", QDir::Files); it.hasNext();)
    EXPECT_FALSE(it.next().contains("/profile_"));
  EXPECT_TRUE(OrvixProfileCache::isCanary(QStringLiteral("101")));
  EXPECT_FALSE(keys->values.count(OrvixIdentityStore::nameFor(owner())));
  EXPECT_TRUE(keys->values.count(OrvixIdentityStore::nameFor(QStringLiteral("other-owner"))));
  // With the old entry gone, a load makes a fresh key, so the id must differ.
  EXPECT_NE(waitFor(OrvixIdentityStore::load(owner())).keyId, before.keyId);
}

TEST_F(Enrolment, RacingConnectsShareOneExchange) {
  // Both calls are made before either is waited for, so the second finds an exchange under way and
  // gets its envelope: two results, one challenge, one enroll.
  auto first = OrvixVPNProtocol::enrollShared_(QStringLiteral("101"), {});
  auto second = OrvixVPNProtocol::enrollShared_(QStringLiteral("101"), {});
  EXPECT_EQ(waitFor(std::move(first)), waitFor(std::move(second)));
  EXPECT_EQ(requests("challenge"), 1u);
  EXPECT_EQ(requests("enroll"), 1u);
}

TEST_F(Enrolment, ARevokedPersonalKeyIsReplacedOnce) {
  // Loaded beforehand to learn the id of the key that is about to be refused.
  const OrvixIdentity old = waitFor(OrvixIdentityStore::load(owner()));
  refuseNext("enroll", "Device revoked");
  const std::string envelope = waitFor(OrvixVPNProtocol::enrollShared_(QStringLiteral("101"), {}));
  // The rotation's own cache invalidation does not make the retried enrolment stale.
  EXPECT_NE(credentialOf(envelope)["key_id"], old.keyId.toStdString());
  // A challenge serves one attempt. The refused enroll used the first, and the retry with the new
  // key asks for a second.
  EXPECT_EQ(requests("challenge"), 2u);
  // The rotation invalidated the service's cache once, and the retry added nothing to the count.
  EXPECT_EQ(OrvixProfileCache::revisionFor(QStringLiteral("101")).service, 1);

  // A second refusal after the rotation is the caller's.
  backend().clearLog();
  // Two refusals: one for the first attempt, one for the retry with the rotated key.
  refuseNext("enroll", "Device key is revoked or unavailable", 2);
  try {
    waitFor(OrvixVPNProtocol::enrollShared_(QStringLiteral("101"), {}));
    ADD_FAILURE() << "a twice refused key must fail";
  } catch (const http::HttpError& e) {
    // current_exception is only set inside the handler, so the text has to be checked here. The
    // server's message becomes the stable code in front.
    EXPECT_EQ(enrollmentFailureDetail(std::current_exception()),
              "ORVIX_DEVICE_REVOKED: ORVIX enrollment failed: server refused it (HTTP 403)");
  }
  // The log was cleared above, so two means one rotation and no third attempt.
  EXPECT_EQ(requests("challenge"), 2u);
}

TEST_F(Enrolment, FreeAndCompanyKeysAreNotRotatedHere) {
  const QString free = QStringLiteral("free:0123abcd-0000-4000-8000-00000000beef");
  // Two refusals are queued though one request is expected, so a wrong retry would be refused as
  // well and show up in the count.
  backend().fault({{"route", "POST /services/{id}/orvix/challenge"},
                   {"status", 403},
                   {"body", {{"status", "error"}, {"message", "Device revoked"}}},
                   {"times", 2}});
  EXPECT_THROW(waitFor(OrvixVPNProtocol::enrollShared_(free, {})), http::HttpError);
  // Counted by hand because requests() looks at service 101 only.
  size_t challenges = 0;
  for (const auto& e : backend().log())
    if (e["path"].get<std::string>().ends_with("/orvix/challenge")) ++challenges;
  EXPECT_EQ(challenges, 1u);
  // One of the two queued refusals is still unused; left in place it would hit the company half's
  // challenge instead of its enroll.
  backend().clearFaults();

  app::SharedPreferences* prefs = waitFor(app::SharedPreferences::getInstance());
  const QString scope(64, QLatin1Char('c'));
  // This preference, keyed by owner and service, ties service 101 to a company scope. The
  // 64-character scope then becomes part of the key's name in the store.
  waitFor(prefs->setString(("orvix.corporate.scope." + owner() + ".101").toStdString(), scope));
  refuseNext("enroll", "Device revoked");
  // A company key gets its own exception type, so a caller can tell it from an ordinary refusal.
  EXPECT_THROW(waitFor(OrvixVPNProtocol::enrollShared_(QStringLiteral("101"), {})),
               CorporateDeviceKeyRevoked);
  // The refusal is also published with owner and service, for whoever watches the value.
  EXPECT_EQ(OrvixVPNProtocol::corporateKeyRevoked.value(),
            (OrvixCorporateKeyRevoked{owner(), QStringLiteral("101")}));
  EXPECT_EQ(requests("challenge"), 1u);
  // The refused key is still stored: it was neither deleted nor replaced.
  EXPECT_EQ(keys->values.count("tolvan.orvix.corporate.ed25519.v1." + owner() + "." + scope), 1u);
}

TEST_F(Enrolment, AnOverlongChallengeIsRefusedBeforeSigning) {
  // Builds a successful challenge answer in which only the length varies; the expiry is far off so
  // that it cannot be the reason for a refusal.
  const auto challengeOf = [](size_t n) {
    const Json data{{"challenge_id", "c"},
                    {"challenge", std::string(n, 'x')},
                    {"expires_at", "2030-01-01T00:00:00Z"}};
    return Json{{"route", "POST /services/{id}/orvix/challenge"},
                {"status", 200},
                {"body", {{"status", "success"}, {"data", data}}}};
  };
  backend().fault(challengeOf(4097));
  try {
    waitFor(OrvixVPNProtocol::enrollShared_(QStringLiteral("101"), {}));
    ADD_FAILURE() << "a 4097-character challenge must be refused";
  } catch (const services::FormatError& e) {
    EXPECT_STREQ(e.what(), "ORVIX invalid enrollment challenge");
  }
  // No enroll request went out, so the refusal came before anything was signed and sent.
  EXPECT_EQ(requests("enroll"), 0u);
  // 4096 characters are signed and sent (the backend no longer knows that challenge).
  backend().fault(challengeOf(4096));
  // An HTTP error instead of a format error shows that 4096 characters passed the length check and
  // the server did the refusing.
  EXPECT_THROW(waitFor(OrvixVPNProtocol::enrollShared_(QStringLiteral("101"), {})),
               http::HttpError);
  EXPECT_EQ(requests("enroll"), 1u);
}

TEST_F(Enrolment, PreEnrolledProfilesLastTwoMinutes) {
  QDateTime now = QDateTime::currentDateTimeUtc();
  // Holds the local by reference, so each change of now below moves the clock of the code under
  // test.
  MyAPI::nowUtc = [&now] { return now; };
  EXPECT_TRUE(waitFor(OrvixVPNProtocol::preEnroll(QStringLiteral("101"))));
  // Exactly 120 seconds is still in time; the second round shows 121 is too late.
  now = now.addSecs(120);
  EXPECT_TRUE(OrvixVPNProtocol::takePreEnrolled_(QStringLiteral("101")).has_value());
  // Taking a profile removes it, so one pre-enrolment serves one connect.
  EXPECT_FALSE(OrvixVPNProtocol::takePreEnrolled_(QStringLiteral("101")).has_value());  // taken

  EXPECT_TRUE(waitFor(OrvixVPNProtocol::preEnroll(QStringLiteral("101"))));
  now = now.addSecs(121);
  EXPECT_FALSE(OrvixVPNProtocol::takePreEnrolled_(QStringLiteral("101")).has_value());

  // A cache invalidation makes a pre-enrolled profile unusable.
  EXPECT_TRUE(waitFor(OrvixVPNProtocol::preEnroll(QStringLiteral("101"))));
  // The profile is still fresh by the clock, so only the invalidation can make the next take come
  // back empty.
  waitFor(OrvixProfileCache::invalidate(QStringLiteral("101")));
  EXPECT_FALSE(OrvixVPNProtocol::takePreEnrolled_(QStringLiteral("101")).has_value());
}

TEST_F(Enrolment, ARecoveryEnrolmentGivesUpAfterItsLimit) {
  // Well under the 800 ms stall, while the receive limit of 5 s is well over it, so only this
  // limit can end the attempt.
  OrvixVPNProtocol::replacingEnrollLimit = 300ms;
  MyAPI::challengeReceiveLimit = 5'000ms;
  backend().fault(
      {{"route", "POST /services/{id}/orvix/challenge"}, {"mode", "stall"}, {"delay_ms", 800}});
  // Running out of time is reported as false, not thrown.
  EXPECT_FALSE(waitFor(OrvixVPNProtocol::preEnrollReplacing(QStringLiteral("101"))));
  backend().clearFaults();
  OrvixVPNProtocol::replacingEnrollLimit = 4000ms;
  // The abandoned attempt must not block a new one or leave its result behind.
  EXPECT_TRUE(waitFor(OrvixVPNProtocol::preEnrollReplacing(QStringLiteral("101"))));
  EXPECT_TRUE(OrvixVPNProtocol::takePreEnrolled_(QStringLiteral("101")).has_value());
}

TEST_F(Enrolment, ASecondConnectStartsFromTheCacheAndAnOfflineCopyIsChecked) {
  const QString id = QStringLiteral("101");
  const OrvixIdentity identity = waitFor(OrvixIdentityStore::load(owner()));
  const auto scope = MyAPI::captureAccountRequestScope();
  // The cache is empty, so this call enrols and stores the profile; the same call below is
  // answered from the cache. The single enroll request confirms it.
  const auto first =
      waitFor(OrvixVPNProtocol::canaryEnvelope_(id, identity.keyId, scope, false, {}));
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->hit);
  const auto second =
      waitFor(OrvixVPNProtocol::canaryEnvelope_(id, identity.keyId, scope, false, {}));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->hit);
  EXPECT_EQ(second->envelope, first->envelope);
  EXPECT_EQ(requests("enroll"), 1u);

  waitFor(OrvixVPNProtocol::rememberOffline_(id, first->envelope, {}, identity.keyId, owner()));
  EXPECT_EQ(waitFor(OrvixVPNProtocol::offlineEnvelope_(id, identity.keyId, scope, {})),
            first->envelope);
  // A copy made for another device key is not handed out, even though its signature still holds.
  EXPECT_EQ(waitFor(OrvixVPNProtocol::offlineEnvelope_(id, "other-key", scope, {})), std::nullopt);
  // An offline copy whose signature no longer holds is deleted.
  OrvixVPNProtocol::setTrustRootsForTesting(nlohmann::json{
      {"testbed-1", ::orvix::protocol::EncodeBase64(std::vector<uint8_t>(
                        32, 1))}}.dump());
  // The root now has the same id but different key bytes, so the signing key is known and it is
  // the signature that fails.
  EXPECT_EQ(waitFor(OrvixVPNProtocol::offlineEnvelope_(id, identity.keyId, scope, {})),
            std::nullopt);
  EXPECT_FALSE(OrvixProfileCache::loadOffline(id).has_value());
}

// --- the cache files

class ProfileCache : public ::testing::Test {
 protected:
  // This fixture needs no backend. The clock reads the fixture's now through this, so TearDown
  // must replace it before the fixture is destroyed.
  void SetUp() override {
    OrvixProfileCache::setFolderForTesting(dir.path());
    MyAPI::nowUtc = [this] { return now; };
  }
  void TearDown() override {
    MyAPI::nowUtc = [] { return QDateTime::currentDateTimeUtc(); };
    OrvixProfileCache::setFolderForTesting({});
  }
  // A complete profile that verdict() accepts for key k1 and owner 1001; tests vary the service id
  // and the seconds left. A day is far above the renewal threshold.
  OrvixCachedProfile profile(const QString& serviceId, qint64 expiresIn = 86'400) const {
    OrvixCachedProfile p;
    p.serviceId = serviceId;
    p.owner = QStringLiteral("1001");
    p.keyId = QStringLiteral("k1");
    p.deviceId = QString(32, QLatin1Char('a'));
    p.envelope = "{}";
    p.expiresAt = now.addSecs(expiresIn);
    p.storedAt = now;
    p.hostKey = QStringLiteral("ssh-ed25519 AAAA");
    return p;
  }
  bool exists(const QString& name) const { return QFile::exists(dir.path() + "/" + name); }

  QTemporaryDir dir;
  // A whole second in UTC, 2027-01-15T08:00:00Z, which the expiry texts below are written against.
  QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
};

TEST_F(ProfileCache, VerdictByOwnerKeyAndTimeLeft) {
  // Both limits are inclusive on the stricter side: above 7200 s a profile is used as it is, from
  // 7200 down to 901 s it is used and renewed, and at 900 s or less it is enrolled again.
  const std::pair<qint64, OrvixCacheVerdict> cases[] = {
      {7'201, OrvixCacheVerdict::use},
      {7'200, OrvixCacheVerdict::useAndRenew},
      {901, OrvixCacheVerdict::useAndRenew},
      {900, OrvixCacheVerdict::enroll},
  };
  for (const auto& [left, verdict] : cases)
    EXPECT_EQ(OrvixProfileCache::verdict(profile("1", left), "k1", "1001"), verdict) << left;
  // A day is left here, so the wrong key or the wrong owner alone forces the new enrolment.
  EXPECT_EQ(OrvixProfileCache::verdict(profile("1"), "k2", "1001"), OrvixCacheVerdict::enroll);
  EXPECT_EQ(OrvixProfileCache::verdict(profile("1"), "k1", "1002"), OrvixCacheVerdict::enroll);
  EXPECT_EQ(OrvixProfileCache::verdict(std::nullopt, "k1", "1001"), OrvixCacheVerdict::enroll);
}

TEST_F(ProfileCache, FilesAreWrittenWholeAndReadBackOnlyForTheirService) {
  waitFor(OrvixProfileCache::store(profile("a/b")));
  // The slash cannot stay in a file name and becomes an underscore, so a/b and a_b share one file.
  // The service id stored inside is what tells them apart on loading.
  ASSERT_TRUE(exists("profile_a_b.json"));
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"profile_a_b.json"});
  const auto back = OrvixProfileCache::load("a/b");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->toJson(), profile("a/b").toJson());
  std::vector<std::string> keys;
  // Kept in a variable because items() only refers to the object; looping over a temporary would
  // read it after its end.
  const nlohmann::ordered_json stored = back->toJson();
  for (const auto& [k, v] : stored.items()) keys.push_back(k);
  // Ordered JSON keeps the insertion order, so this pins both the field names and their order on
  // disk.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "service_id", "owner", "key_id",
                                            "device_id", "envelope", "expires_at", "stored_at",
                                            "host", "ipv6", "host_key", "routing_sha256"}));
  EXPECT_EQ(OrvixProfileCache::load("a_b"), std::nullopt);  // same file, other service

  // A write that lost its owner while the file was being made leaves nothing behind.
  bool current = true;
  auto write = OrvixProfileCache::store(profile("7"), [&current] { return current; });
  // Flipped after the store call but before the wait, so the write meets the change on its way and
  // has to drop its work.
  current = false;
  waitFor(std::move(write));
  EXPECT_FALSE(exists("profile_7.json"));
  EXPECT_EQ(QDir(dir.path()).entryList({"*.tmp"}, QDir::Files), QStringList{});
}

TEST_F(ProfileCache, InvalidationKeepsWhatItShould) {
  for (const char* id : {"1", "2"}) {
    waitFor(OrvixProfileCache::store(profile(id)));
    waitFor(OrvixProfileCache::storeOffline(profile(id)));
  }
  OrvixProfileCache::setCanary("2", false);     // drops the profile, keeps the offline copy
  waitFor(OrvixProfileCache::invalidate("9"));  // queued behind the canary's invalidation
  EXPECT_FALSE(exists("profile_2.json"));
  EXPECT_TRUE(exists("profile_offline_2.json"));
  EXPECT_TRUE(exists("canary.json"));
  // Dropping the canary counted as one invalidation of this service.
  EXPECT_EQ(OrvixProfileCache::revisionFor("2").service, 1);

  // The last argument keeps the offline copy, so only the normal profile goes.
  waitFor(OrvixProfileCache::invalidate("1", {}, true));
  EXPECT_TRUE(exists("profile_offline_1.json"));
  waitFor(OrvixProfileCache::invalidateAll());
  // Invalidating everything takes the offline copies too, including the two kept so far; the
  // canary marks are not profiles and stay.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"canary.json"});
  // One from invalidateAll and one from invalidating service 1. The calls for 2 and 9 left no
  // trace here.
  EXPECT_EQ(OrvixProfileCache::revisionFor("1"), (OrvixCacheRevision{1, 1}));
}

TEST_F(ProfileCache, CanaryVerdictsAreProbedAgainAfterTwelveHours) {
  EXPECT_TRUE(OrvixProfileCache::shouldProbe("1"));  // never asked
  OrvixProfileCache::setCanary("1", false);
  EXPECT_FALSE(OrvixProfileCache::isCanary("1"));
  // 43200 s is twelve hours exactly, which is still within the wait; one second more makes the
  // probe due.
  now = now.addSecs(43'200);
  EXPECT_FALSE(OrvixProfileCache::shouldProbe("1"));
  now = now.addSecs(1);
  EXPECT_TRUE(OrvixProfileCache::shouldProbe("1"));
  OrvixProfileCache::setCanary("1", true);
  EXPECT_TRUE(OrvixProfileCache::isCanary("1"));
  // A positive verdict gives no waiting time: the service is probed again even right after it was
  // set.
  EXPECT_TRUE(OrvixProfileCache::shouldProbe("1"));
}

TEST_F(ProfileCache, ProfilesFromEnvelopes) {
  testing::Signer signer;
  // Expires exactly one day after the fixture's now, which the expiry check below relies on.
  nlohmann::json payload = testing::payloadExpiring("2027-01-16T08:00:00Z");
  const std::string envelope = signer.sign(payload.dump());
  const auto p = OrvixCachedProfile::fromEnvelope(envelope, "1001", "101", QStringLiteral("k1"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->host, "192.0.2.7");
  EXPECT_EQ(p->hostKey, "ssh-ed25519 BBBB");  // without its comment
  EXPECT_EQ(p->expiresAt, now.addDays(1));
  // The payload belongs to k1, so asking for it under k2 gives no profile.
  EXPECT_EQ(OrvixCachedProfile::fromEnvelope(envelope, "1001", "101", QStringLiteral("k2")),
            std::nullopt);
  payload.erase("device_id");
  // No key id is passed, so the missing device id is the only reason left for a refusal.
  EXPECT_EQ(OrvixCachedProfile::fromEnvelope(signer.sign(payload.dump()), "1001", "101"),
            std::nullopt);

  // The host key carries a different trailing comment from the envelope's, and still matches
  // because comments are cut off before comparing.
  const auto revision = OrvixRevision::fromJson(
      {{"profile_cache", true},
       {"lease_active", true},
       {"device_id", std::string(32, 'a')},
       {"endpoint", {{"host", "192.0.2.7"}, {"host_key", "ssh-ed25519 BBBB other"}}}});
  ASSERT_TRUE(revision.has_value());
  EXPECT_TRUE(OrvixProfileCache::matches(*p, *revision));
  OrvixRevision moved = *revision;
  // The same server key at another address is enough to need a new connection.
  moved.host = "192.0.2.8";
  EXPECT_TRUE(OrvixProfileCache::needsReconnect(*p, moved));
  // A server that turns the profile cache off gives no revision to compare with.
  EXPECT_EQ(OrvixRevision::fromJson({{"profile_cache", false}}), std::nullopt);
}

}  // namespace
}  // namespace tolvan::orvix
