// Signed profile envelopes and the device identity store.

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "app/services/my_api.h"
#include "app/services/orvix/orvix_vpn_protocol.h"
#include "app/services/orvix_identity_store.h"
#include "platform/async/wait.h"
#include "tests/app/services/orvix/orvix_test_support.h"
#include "tests/app/services/support/test_tokens.h"

namespace tolvan::orvix {
namespace {

using namespace std::chrono_literals;
using async::waitFor;
using services::FormatError;
using services::MyAPI;
using services::StateError;
using testing::payloadExpiring;
using testing::Signer;

// Checks the signed profile envelope first, then the store of device keys. The envelope tests sign
// payloads with a test signer under a clock fixed at this moment, change one thing at a time, and
// compare the refusal text that failureOf returns. The identity tests put entries straight into an
// in-memory secure store, run load, rotate or forget through waitFor, and look at what is left in
// it. Clock, access token and secure store are process-wide, so both fixtures set them before a
// test and put them back after it.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);  // 2027-01-15T08:00Z

// Only format errors become text; any other exception escapes and fails the test, so a refusal of
// the wrong kind cannot pass for an expected one.
std::string failureOf(const std::string& envelope) {
  try {
    OrvixVPNProtocol::verifyEnvelope(envelope);
  } catch (const FormatError& e) {
    return e.what();
  }
  return "passed";
}

class Envelope : public ::testing::Test {
 protected:
  void SetUp() override {
    MyAPI::nowUtc = [] { return kNow; };
    MyAPI::accessToken = tolvan::testing::tokenFor("1001", 1);
  }
  // Verifying an envelope also records the server's clock skew, so that is reset along with the
  // clock and the token.
  void TearDown() override {
    MyAPI::nowUtc = [] { return QDateTime::currentDateTimeUtc(); };
    MyAPI::accessToken.reset();
    OrvixVPNProtocol::resetServerClockForTesting();
  }
  Signer signer;
};

TEST_F(Envelope, ChecksSizeSignatureShapeAndExpiry) {
  // An expiry equal to the present moment still passes; one second earlier, below, is refused.
  const nlohmann::json good = payloadExpiring("2027-01-15T08:00:00Z");  // expires right now
  EXPECT_EQ(failureOf(signer.sign(good.dump())), "passed");
  EXPECT_EQ(OrvixVPNProtocol::verifyEnvelope(signer.sign(good.dump()))["device_id"],
            std::string(32, 'a'));
  EXPECT_EQ(failureOf(signer.sign(payloadExpiring("2027-01-15T07:59:59Z").dump())),
            "ORVIX invalid or expired profile");

  // Padded to exactly the limit, then one byte over it.
  nlohmann::json padded = good;
  padded["pad"] = "";
  // Measured with an empty pad, so each x added afterwards is one more byte and the total can be
  // set exactly. The limit applies to the payload text, before base64.
  const size_t base = padded.dump().size();
  padded["pad"] = std::string(32'768 - base, 'x');
  ASSERT_EQ(padded.dump().size(), 32'768u);
  EXPECT_EQ(failureOf(signer.sign(padded.dump())), "passed");
  padded["pad"] = std::string(32'769 - base, 'x');
  EXPECT_EQ(failureOf(signer.sign(padded.dump())), "ORVIX oversized profile");

  nlohmann::json tampered = nlohmann::json::parse(signer.sign(good.dump()));
  nlohmann::json other = good;
  other["device_id"] = std::string(32, 'b');
  const std::string otherText = other.dump();
  // The payload is exchanged while the signature stays that of the old text. The new payload is
  // valid in itself, so only the signature can give it away.
  tampered["payload"] =
      ::orvix::protocol::EncodeBase64(std::vector<uint8_t>(otherText.begin(), otherText.end()));
  EXPECT_EQ(failureOf(tampered.dump()), "ORVIX invalid signature");
  tampered = nlohmann::json::parse(signer.sign(good.dump()));
  // An id with no trusted key is reported as such, apart from a signature that does not hold.
  tampered["key_id"] = "orvix-test";
  EXPECT_EQ(failureOf(tampered.dump()), "ORVIX unknown signing key");

  for (const char* key : {"protocol", "subsystem"}) {
    // A fresh copy each time, so the two wrong fields are tested one by one.
    nlohmann::json p = good;
    p[key] = "orvix";
    EXPECT_EQ(failureOf(signer.sign(p.dump())), "ORVIX invalid or expired profile") << key;
  }
  nlohmann::json noExpiry = good;
  noExpiry.erase("expires_at");
  // A missing expiry counts as expired, not as valid for ever.
  EXPECT_EQ(failureOf(signer.sign(noExpiry.dump())), "ORVIX invalid or expired profile");
  // Valid JSON, but an array where an object is needed.
  EXPECT_EQ(failureOf("[]"), "ORVIX invalid envelope");
}

TEST_F(Envelope, AFreeProfileSignedByAnotherKeyOrWithAZeroSignatureIsRefused) {
  nlohmann::json payload = payloadExpiring("2027-01-16T08:00:00Z");
  payload["profile_type"] = "free";
  payload["free_session_id"] = "0a1b2c3d-0000-4000-8000-00000000abcd";
  const std::string text = payload.dump();
  // The untouched envelope must pass first; otherwise the refusals below would prove nothing about
  // the signature.
  ASSERT_EQ(failureOf(signer.sign(text)), "passed");

  std::array<uint8_t, 32> otherSeed{};
  otherSeed.fill(7);
  // The signed bytes are a fixed context followed by the payload text. The foreign signature is
  // made over exactly the same bytes, so that the key is the only thing wrong with it.
  std::vector<uint8_t> message(::orvix::protocol::kProfileSignatureContext.begin(),
                               ::orvix::protocol::kProfileSignatureContext.end());
  message.insert(message.end(), text.begin(), text.end());
  nlohmann::json foreign = nlohmann::json::parse(signer.sign(text));
  // Only the signature is replaced; the envelope still names the trusted key.
  foreign["signature"] =
      ::orvix::protocol::EncodeBase64(ssh::crypto::ed25519Sign(otherSeed, message));
  EXPECT_EQ(failureOf(foreign.dump()), "ORVIX invalid signature")
      << "another key's signature under the trusted key's id";

  nlohmann::json zero = nlohmann::json::parse(signer.sign(text));
  // 64 bytes is the right length, so this gets past the shape check and has to be refused by the
  // verification itself.
  zero["signature"] = ::orvix::protocol::EncodeBase64(std::vector<uint8_t>(64, 0));
  EXPECT_EQ(failureOf(zero.dump()), "ORVIX invalid signature");
}

TEST_F(Envelope, SignatureLengthAndDescriptorShapes) {
  nlohmann::json e = nlohmann::json::parse(signer.sign("{}"));
  // Looks at the form only: an empty payload would not verify as a profile, yet this is an
  // envelope.
  EXPECT_TRUE(OrvixVPNProtocol::hasEnvelope(e.dump()));
  // An Ed25519 signature is 64 bytes; one less and one more are both refused.
  for (size_t n : {63u, 65u}) {
    e["signature"] = ::orvix::protocol::EncodeBase64(std::vector<uint8_t>(n, 1));
    EXPECT_FALSE(OrvixVPNProtocol::hasEnvelope(e.dump())) << n;
  }
  const nlohmann::json descriptor{
      {"protocol", "tolvan-orvix"}, {"profile_schema_version", 1}, {"enrollment_required", true}};
  EXPECT_TRUE(OrvixVPNProtocol::isEnrollmentDescriptor(descriptor.dump()));
  nlohmann::json big = descriptor;
  // The pad alone is 4096 bytes, so the whole text is longer than that. The fields are still
  // right, which leaves the size as the reason for the refusal.
  big["pad"] = std::string(4096, ' ');
  EXPECT_FALSE(OrvixVPNProtocol::isEnrollmentDescriptor(big.dump()));
}

TEST_F(Envelope, TheIssueTimeFeedsTheServerClock) {
  nlohmann::json p = payloadExpiring("2027-01-16T08:00:00Z");
  p["issued_at"] = "2027-01-15T07:00:00+00:00";
  OrvixVPNProtocol::verifyEnvelope(signer.sign(p.dump()));
  // The profile was issued at 07:00 and the local clock says 08:00, so the skew is local time
  // minus server time, one hour.
  EXPECT_EQ(OrvixVPNProtocol::serverClockSkew(), std::chrono::milliseconds(1h));
  p.erase("issued_at");  // then the expiry a day back stands in for it
  OrvixVPNProtocol::verifyEnvelope(signer.sign(p.dump()));
  // The expiry on the 16th at 08:00 less one day is the 15th at 08:00, the same as the local
  // clock, so the skew falls back to zero.
  EXPECT_EQ(OrvixVPNProtocol::serverClockSkew(), std::chrono::milliseconds(0));
}

TEST_F(Envelope, FreeProfilesBelongOnlyToTheirSession) {
  const QString id = QStringLiteral("free:0123abcd-0000-4000-8000-00000000beef");
  const nlohmann::json free{{"profile_type", "free"},
                            {"free_session_id", "0123abcd-0000-4000-8000-00000000beef"}};
  EXPECT_TRUE(OrvixVPNProtocol::profileMatchesService(free, id));
  // The id is put in upper case and its prefix then restored, so only the session part differs,
  // 0123ABCD against 0123abcd. The comparison is case-sensitive.
  EXPECT_FALSE(
      OrvixVPNProtocol::profileMatchesService(free, id.toUpper().replace("FREE:", "free:")));
  EXPECT_FALSE(OrvixVPNProtocol::profileMatchesService(free, QStringLiteral("101")));
  // A profile without a type or a session belongs to an ordinary service.
  EXPECT_TRUE(OrvixVPNProtocol::profileMatchesService(nlohmann::json::object(), "101"));
  // A session id by itself, with no profile type, is enough to keep a profile away from an
  // ordinary service.
  EXPECT_FALSE(OrvixVPNProtocol::profileMatchesService({{"free_session_id", "x"}}, "101"));
}

TEST_F(Envelope, SavedRoutingMustArriveUntilReleased) {
  // The routing text travels beside the payload, and the signed payload holds its SHA-256, which
  // ties the two together. Returns the payload too, because the check takes both.
  const auto withRouting = [&](int revision) {
    const std::string routing = nlohmann::json{{"revision", revision}, {"rules", {1}}}.dump();
    const auto sha = ::orvix::protocol::Sha256(
        std::span(reinterpret_cast<const uint8_t*>(routing.data()), routing.size()));
    nlohmann::json p = payloadExpiring("2027-01-16T08:00:00Z");
    p["routing_sha256"] = ::orvix::protocol::LowerHex(sha);
    return std::pair{signer.sign(p.dump(), routing), p};
  };
  const QString id = QStringLiteral("101");
  const auto [six, sixPayload] = withRouting(6);
  const auto [seven, sevenPayload] = withRouting(7);
  // Nothing has been registered for the service yet, so any revision will do.
  EXPECT_TRUE(OrvixVPNProtocol::routingSatisfiesSave(id, six, sixPayload));

  // From here until the release, only routing of revision 7 is accepted: 6 is too old.
  const auto releaseFirst = OrvixVPNProtocol::requireSavedRouting(id, 7);
  EXPECT_FALSE(OrvixVPNProtocol::routingSatisfiesSave(id, six, sixPayload));
  EXPECT_TRUE(OrvixVPNProtocol::routingSatisfiesSave(id, seven, sevenPayload));
  nlohmann::json wrongDigest = sevenPayload;
  // The revision is right but the digest does not belong to the routing text, so it does not count
  // as arrived.
  wrongDigest["routing_sha256"] = std::string(64, '0');
  EXPECT_FALSE(OrvixVPNProtocol::routingSatisfiesSave(id, seven, wrongDigest));

  // A later registration outlives the earlier one's release.
  const auto releaseSecond = OrvixVPNProtocol::requireSavedRouting(id, std::nullopt);
  releaseFirst();
  // Had the first release removed the newer registration, this would pass again.
  EXPECT_FALSE(OrvixVPNProtocol::routingSatisfiesSave(id, seven, sevenPayload));
  const std::string plain = signer.sign(payloadExpiring("2027-01-16T08:00:00Z").dump());
  // The expiry is not a date at all, which does no harm: this check reads the routing and leaves
  // the time to verifyEnvelope.
  EXPECT_TRUE(OrvixVPNProtocol::routingSatisfiesSave(id, plain, payloadExpiring("x")));
  releaseSecond();
  EXPECT_TRUE(OrvixVPNProtocol::routingSatisfiesSave(id, six, sixPayload));
}

// A store whose next reads or writes fail, as a locked keyring does for a moment.
class FlakyStore : public sys::MemorySecureStore {
 public:
  // The number of reads still to fail; each failing read takes one off, so the store recovers by
  // itself.
  int readFailures = 0;
  // Counts failed reads as well, which lets a test tell one retry from several.
  int reads = 0;
  async::Task<std::optional<QString>> read(const QString& key) override {
    ++reads;
    if (readFailures > 0) {
      --readFailures;
      throw sys::SecureStoreError("locked");
    }
    co_return co_await MemorySecureStore::read(key);
  }
};

class Identity : public ::testing::Test {
 protected:
  void SetUp() override { OrvixIdentityStore::setStoreForTesting(store); }
  void TearDown() override { OrvixIdentityStore::setStoreForTesting(nullptr); }
  std::shared_ptr<FlakyStore> store = std::make_shared<FlakyStore>();
  // Builds an entry in the stored form with a seed of any length, so that tests can also plant
  // entries that must be refused.
  static QString entry(int seedBytes, const char* keyId = "k-old") {
    return QString::fromStdString(nlohmann::json{
        {"key_id", keyId},
        {"seed", ::orvix::protocol::EncodeBase64(std::vector<uint8_t>(
                     seedBytes, 3))}}.dump());
  }
};

TEST_F(Identity, EachAccountHasItsOwnKeyInTheSecureStore) {
  OrvixIdentity a = waitFor(OrvixIdentityStore::load(QStringLiteral("1001")));
  // Blanks around the owner are cut off, so this is the same account and the same key.
  OrvixIdentity again = waitFor(OrvixIdentityStore::load(QStringLiteral(" 1001 ")));
  OrvixIdentity b = waitFor(OrvixIdentityStore::load(QStringLiteral("1002")));
  EXPECT_EQ(a.keyId, again.keyId);
  EXPECT_EQ(a.seed, again.seed);
  EXPECT_NE(a.keyId, b.keyId);
  EXPECT_NE(a.seed, b.seed);
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(a.keyId).hasMatch());
  ASSERT_EQ(store->values.count("tolvan.orvix.device.ed25519.v2.1001"), 1u);
  ASSERT_EQ(store->values.count("tolvan.orvix.device.ed25519.v2.1002"), 1u);

  // The public key is the SSH wire form of the seed's Ed25519 key.
  const auto pub = ssh::crypto::ed25519PublicFromSeed(a.seed);
  // Each part has a four-byte big-endian length in front: 11 for the name, 32 for the key, so 4 +
  // 11 + 4 + 32 = 51 bytes in all.
  std::vector<uint8_t> wire{0, 0, 0, 11};
  for (char c : std::string("ssh-ed25519")) wire.push_back(uint8_t(c));
  wire.insert(wire.end(), {0, 0, 0, 32});
  wire.insert(wire.end(), pub.begin(), pub.end());
  EXPECT_EQ(a.publicKey.toStdString(), "ssh-ed25519 " + ::orvix::protocol::EncodeBase64(wire));

  waitFor(OrvixIdentityStore::forget(QStringLiteral("1001")));
  EXPECT_EQ(store->values.count("tolvan.orvix.device.ed25519.v2.1001"), 0u);
  EXPECT_EQ(store->values.count("tolvan.orvix.device.ed25519.v2.1002"), 1u);
  // Clears the seed in this copy; the stored entry of the other account is not involved.
  a.wipe();
  EXPECT_EQ(a.seed, (std::array<uint8_t, 32>{}));
}

TEST_F(Identity, TheLegacyEntryMovesToTheFirstValidOwnerOnly) {
  const QString legacy = QString::fromLatin1(OrvixIdentityStore::kLegacyName);
  store->values[legacy] = entry(32);
  // An owner that cannot name an entry uses the device-wide one and leaves it in place.
  for (const QString& odd : {QStringLiteral("a@b"), QString(65, QLatin1Char('x'))}) {
    EXPECT_EQ(waitFor(OrvixIdentityStore::load(odd)).keyId, "k-old");
    EXPECT_EQ(store->values.count(legacy), 1u);
  }
  // The first owner with a usable name takes the old entry over: it is written under the owner's
  // name unchanged and then removed from its old place, so no second account can get the same key.
  EXPECT_EQ(waitFor(OrvixIdentityStore::load(QStringLiteral("1001"))).keyId, "k-old");
  EXPECT_EQ(store->values.count(legacy), 0u);
  EXPECT_EQ(store->values["tolvan.orvix.device.ed25519.v2.1001"], entry(32));
  EXPECT_EQ(waitFor(OrvixIdentityStore::readExisting(QStringLiteral("1001"), std::nullopt))->keyId,
            "k-old");
  // The device-wide entry has moved away, and readExisting makes no new key, so this owner has
  // nothing.
  EXPECT_EQ(waitFor(OrvixIdentityStore::readExisting(QStringLiteral("a@b"), std::nullopt)),
            std::nullopt);
}

TEST_F(Identity, BadSeedsAndScopesAreRefused) {
  // One byte short of the 32-byte seed and one byte over it.
  for (int bytes : {31, 33}) {
    store->values["tolvan.orvix.device.ed25519.v2.1001"] = entry(bytes);
    try {
      waitFor(OrvixIdentityStore::load(QStringLiteral("1001")));
      ADD_FAILURE() << bytes;
    } catch (const FormatError& e) {
      EXPECT_STREQ(e.what(), "ORVIX invalid local key");
    }
    EXPECT_EQ(store->values["tolvan.orvix.device.ed25519.v2.1001"], entry(bytes));  // kept
  }
  const QString scope(64, QLatin1Char('a'));
  // The leading blank stays in a company key's name, unlike in a device key's, where the owner is
  // trimmed.
  EXPECT_EQ(OrvixIdentityStore::nameFor(QStringLiteral(" 1001"), scope),
            "tolvan.orvix.corporate.ed25519.v1. 1001." + scope);
  // The scope becomes part of the name as it stands, so upper case is refused rather than
  // converted.
  EXPECT_THROW(OrvixIdentityStore::nameFor(QStringLiteral("1001"), scope.toUpper()), FormatError);
}

TEST_F(Identity, RotateDeletesOnlyTheKeyItWasToldOf) {
  store->values["tolvan.orvix.device.ed25519.v2.1001"] = entry(32, "k-new");
  // The caller names a key that has since been replaced. Deleting the newer one would throw away a
  // good key because of an old refusal.
  waitFor(OrvixIdentityStore::rotate(QStringLiteral("1001"), QStringLiteral("k-old")));
  EXPECT_EQ(store->values.count("tolvan.orvix.device.ed25519.v2.1001"), 1u);
  waitFor(OrvixIdentityStore::rotate(QStringLiteral("1001"), QStringLiteral("k-new")));
  EXPECT_EQ(store->values.count("tolvan.orvix.device.ed25519.v2.1001"), 0u);
  // Rotation only deletes; the new key is made by the next load.
  EXPECT_NE(waitFor(OrvixIdentityStore::load(QStringLiteral("1001"))).keyId, "k-new");
}

TEST_F(Identity, AStoreErrorIsRetriedOnceAfter150Ms) {
  store->values["tolvan.orvix.device.ed25519.v2.1001"] = entry(32);
  // One failure is hidden from the caller: the first read throws, and the second, after the pause,
  // returns the entry.
  store->readFailures = 1;
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(waitFor(OrvixIdentityStore::load(QStringLiteral("1001"))).keyId, "k-old");
  EXPECT_GE(clock.elapsed(), 150);
  EXPECT_EQ(store->reads, 2);

  store->reads = 0;
  store->readFailures = 2;
  // Both reads fail and the error reaches the caller. A failing store must not be taken for an
  // empty one, or a new key would replace the existing one.
  EXPECT_THROW(waitFor(OrvixIdentityStore::load(QStringLiteral("1001"))), sys::SecureStoreError);
  EXPECT_EQ(store->reads, 2);
}

TEST_F(Identity, WorkThatLostItsOwnerStopsAndWritesNothing) {
  int checks = 0;
  OrvixIdentityStore::LoadOptions options;
  // Says yes to the first three checks and no from the fourth on, so ownership is lost in the
  // middle of the load and not before it starts.
  options.isCurrent = [&checks]() -> std::optional<bool> { return ++checks < 4; };
  try {
    waitFor(OrvixIdentityStore::load(QStringLiteral("1001"), options));
    ADD_FAILURE() << "a stale load must fail";
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "ORVIX identity ownership changed");
  }
  // A key made for an owner who has gone must not reach the store.
  EXPECT_TRUE(store->values.empty());
  // The queue goes on after a failed operation.
  EXPECT_FALSE(waitFor(OrvixIdentityStore::load(QStringLiteral("1001"))).keyId.isEmpty());
}

TEST_F(Identity, OperationsRunOneAfterAnother) {
  // Two first loads at once make one key, not two.
  auto first = OrvixIdentityStore::load(QStringLiteral("1001"));
  auto second = OrvixIdentityStore::load(QStringLiteral("1001"));
  const OrvixIdentity a = waitFor(std::move(first));
  const OrvixIdentity b = waitFor(std::move(second));
  EXPECT_EQ(a.keyId, b.keyId);
  // The second load waits its turn and then finds the key that the first one wrote, so the store
  // is written once.
  EXPECT_EQ(store->writes, 1);
}

}  // namespace
}  // namespace tolvan::orvix
