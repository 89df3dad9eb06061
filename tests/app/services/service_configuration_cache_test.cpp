// The service configuration cache on a real folder with an in-memory secure store.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

#include "app/services/active_services_cache_service.h"
#include "app/services/my_api.h"
#include "app/services/sealed_bytes.h"
#include "app/services/service_configuration_cache.h"
#include "platform/async/wait.h"

namespace tolvan::services {
namespace {

using async::waitFor;
using models::Json;

// The sealed-file test searches the raw bytes on disk for the encoded part of this text, without
// its padding, so it has to be distinctive enough not to turn up there by chance.
const std::string kSecret = "PrivateKey = c2MmpvB9JNoreA6rNQFrqsipfO==";

// Goes through fromJson, so a missing version leaves the key out altogether instead of storing an
// empty one. The filler only makes a record bigger: lookups elsewhere leave it out and still hit.
models::ActiveService service(const std::string& id, const std::optional<std::string>& version,
                              const std::string& filler = {}) {
  Json json{{"id", id},
            {"label", filler},
            {"protocols",
             Json::array({Json{{"name", "wireguard"}, {"artefacts", {{"peer1_conf", kSecret}}}}})}};
  if (version) json["configuration_version"] = *version;
  return *models::ActiveService::fromJson(json);
}

// Each case gets its own folder, key store and clock, but the cache itself is one instance for the
// process, so every test works through whatever install() set last.
class ServiceConfigurationCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { install(); }
  // The installed cache reads this case's folder, clock and rename: a later
  // case's sign-out clears the process's cache without waiting, and would
  // write through them once they are gone.
  void TearDown() override {
    // These options hold no callback into the fixture. TearDown runs before the members are
    // destroyed, so the swap comes while the old callbacks are still valid.
    ServiceConfigurationCache::Options memory;
    memory.memoryOnly = true;
    ServiceConfigurationCache::install(memory);
  }

  // Calling this again within a test acts as a restart: the new instance starts without the old
  // one's memory, while the file and the key store stay. Leaving the folder out means the
  // temporary one; passing a null QString means there is no folder.
  void install(std::optional<QString> folder = {}) {
    ServiceConfigurationCache::Options o;
    o.supportFolder = [this, folder] { return folder.value_or(dir.path()); };
    o.secureStore = store;
    o.now = [this] { return now; };
    // Reads the flag at each call, so a test can make renames fail and work again on the same
    // instance. std::rename replaces an existing target, which repeated writes rely on;
    // QFile::rename would refuse.
    o.rename = [this](const QString& from, const QString& to) {
      return !failRename && std::rename(QFile::encodeName(from).constData(),
                                        QFile::encodeName(to).constData()) == 0;
    };
    ServiceConfigurationCache::install(o);
  }
  ServiceConfigurationCache& cache() { return ServiceConfigurationCache::instance(); }

  void put(const std::string& owner, const models::ActiveService& s,
           const std::string& protocol = "wireguard", bool qr = false) {
    waitFor(cache().put(owner, s, protocol, qr, {}));
  }
  std::optional<models::ActiveService> get(const std::string& owner, const models::ActiveService& s,
                                           const std::string& protocol = "wireguard",
                                           bool qr = false) {
    return waitFor(cache().get(owner, s, protocol, qr, {}));
  }
  QString path() const { return dir.filePath(ServiceConfigurationCache::kFileName); }
  QByteArray fileBytes() const {
    QFile f(path());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // Needs an earlier put that stored a key, because at() throws when the entry is missing.
  QByteArray key() const {
    return QByteArray::fromBase64(store->values.at(ServiceConfigurationCache::kKeyName).toLatin1());
  }
  // A failed open ends only this helper, not the calling test. The bytes are flushed when f goes
  // out of scope, before the caller reinstalls the cache.
  void writeFile(const QByteArray& bytes) {
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }

  QTemporaryDir dir;
  // Shared by every install of a case, so a file sealed before a simulated restart can still be
  // opened after it.
  std::shared_ptr<sys::MemorySecureStore> store = std::make_shared<sys::MemorySecureStore>();
  QDateTime now = QDateTime(QDate(2026, 12, 15), QTime(12, 0), Qt::UTC);
  bool failRename = false;
};

TEST_F(ServiceConfigurationCacheTest, KeepsRecordsSealedInAPrivateFile) {
  put("alice", service("s1", "7"));
  const auto hit = get("alice", service("s1", "7"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->protocols.at(0).artefacts.at("peer1_conf"), kSecret);
  const QByteArray bytes = fileBytes();
  EXPECT_FALSE(bytes.isEmpty());
  EXPECT_FALSE(bytes.contains("c2XqmyI9HObcqN3tYFDfrtomfH")) << "secret in the clear";
  EXPECT_FALSE(bytes.contains("alice"));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(QFile::exists(path() + ".tmp"));

  // A fresh process reads the file back.
  install();
  EXPECT_TRUE(get("alice", service("s1", "7")));
  // This and the next two lookups each change one part of the match: owner, version, protocol.
  EXPECT_FALSE(get("bob", service("s1", "7")));
  EXPECT_FALSE(get("alice", service("s1", "8")));
  EXPECT_FALSE(get("alice", service("s1", "7"), "tolvan"));
}

TEST_F(ServiceConfigurationCacheTest, PreconditionsAndAge) {
  // An empty owner and a service without a version are each refused before anything is written,
  // hence no file at all.
  put("", service("s1", "7"));
  put("alice", service("s2", std::nullopt));
  EXPECT_FALSE(QFile::exists(path()));
  EXPECT_FALSE(get("alice", service("s2", std::nullopt)));

  put("alice", service("s1", "7"));
  // 23 h 59 min is 86,340 s; the 60 s added below make 86,400 s, and a record of exactly that age
  // already misses.
  now = now.addSecs(23 * 3600 + 59 * 60);
  EXPECT_TRUE(get("alice", service("s1", "7")));
  now = now.addSecs(60);
  EXPECT_FALSE(get("alice", service("s1", "7"))) << "exactly 24 h old";
}

TEST_F(ServiceConfigurationCacheTest, QrRecordsServeRequestsWithoutQr) {
  put("alice", service("s1", "7"), "wireguard", true);
  // A record with a QR code has all that a plain request needs, but not the other way round.
  EXPECT_TRUE(get("alice", service("s1", "7"), "wireguard", false));
  put("alice", service("s2", "7"), "wireguard", false);
  EXPECT_FALSE(get("alice", service("s2", "7"), "wireguard", true));
}

TEST_F(ServiceConfigurationCacheTest, NewVersionReplacesTheOwnersOldOnes) {
  put("alice", service("s1", "6"), "wireguard", false);
  // Differs from the first record in protocol and QR flag, to show that a new version removes all
  // of the owner's older variants of the service.
  put("alice", service("s1", "6"), "tolvan", true);
  put("bob", service("s1", "6"));
  put("alice", service("s1", "7"));
  EXPECT_FALSE(get("alice", service("s1", "6"), "wireguard"));
  EXPECT_FALSE(get("alice", service("s1", "6"), "tolvan", true));
  EXPECT_TRUE(get("bob", service("s1", "6")));
}

TEST_F(ServiceConfigurationCacheTest, EvictsTheOldestByCountAndSize) {
  // p0 to p31 fill the cache. Storing p0 again does not make it newer, so p32, the 33rd record,
  // pushes out p0 and not p1.
  for (int i = 0; i < 32; ++i) put("alice", service("s1", "7"), "p" + std::to_string(i));
  put("alice", service("s1", "7"), "p0");  // keeps its place
  put("alice", service("s1", "7"), "p32");
  EXPECT_FALSE(get("alice", service("s1", "7"), "p0"));
  EXPECT_TRUE(get("alice", service("s1", "7"), "p1"));
  EXPECT_TRUE(get("alice", service("s1", "7"), "p32"));

  // Each record carries 460,800 bytes of filler. Four of them (1,843,200) fit, the fifth
  // (2,304,000) does not, so big0 goes and big1 stays.
  const std::string filler(450 * 1024, 'x');
  for (int i = 0; i < 5; ++i) put("bob", service("big" + std::to_string(i), "1", filler));
  // The limit counts the content before sealing, so the file may be larger by the sealing
  // overhead.
  EXPECT_LE(fileBytes().size(),
            static_cast<qint64>(ServiceConfigurationCache::kMaxBytes + sealed::kOverheadBytes));
  EXPECT_TRUE(get("bob", service("big4", "1")));
  EXPECT_TRUE(get("bob", service("big1", "1")));
  EXPECT_FALSE(get("bob", service("big0", "1")));
}

TEST_F(ServiceConfigurationCacheTest, ReconcileAndInvalidate) {
  put("alice", service("s1", "7"));
  put("alice", service("s2", "3"));
  put("bob", service("s1", "7"));
  const QByteArray before = fileBytes();
  waitFor(cache().reconcile("alice", {service("s1", "7"), service("s2", "3")}, {}));
  EXPECT_EQ(fileBytes(), before) << "nothing changed, nothing written";
  // s1 is absent from this list and s2 has moved from version 3 to 4, so both of alice's records
  // go. Reconciling touches one owner; invalidate below drops the service for all owners.
  waitFor(cache().reconcile("alice", {service("s2", "4")}, {}));
  EXPECT_FALSE(get("alice", service("s1", "7")));
  EXPECT_FALSE(get("alice", service("s2", "3")));
  EXPECT_TRUE(get("bob", service("s1", "7")));

  put("alice", service("s1", "7"));
  waitFor(cache().invalidate("s1", {}));
  EXPECT_FALSE(get("alice", service("s1", "7")));
  EXPECT_FALSE(get("bob", service("s1", "7")));
  install();
  EXPECT_FALSE(get("bob", service("s1", "7"))) << "also on disk";
}

TEST_F(ServiceConfigurationCacheTest, ClearMakesEarlierOperationsStale) {
  put("alice", service("s1", "7"));
  // Both operations are created before the clear and awaited after it, so they must notice that
  // they were overtaken: the get misses and the put stores nothing, in memory or on disk.
  auto pendingGet = cache().get("alice", service("s1", "7"), "wireguard", false, {});
  auto pendingPut = cache().put("alice", service("s2", "1"), "wireguard", false, {});
  waitFor(cache().clear());
  EXPECT_FALSE(waitFor(std::move(pendingGet)));
  waitFor(std::move(pendingPut));
  EXPECT_FALSE(get("alice", service("s2", "1")));
  install();
  EXPECT_FALSE(get("alice", service("s1", "7")));
  EXPECT_FALSE(get("alice", service("s2", "1")));
  EXPECT_FALSE(QFile::exists(path() + ".tmp"));
  EXPECT_TRUE(QFile::exists(path())) << "emptied, not deleted";
  EXPECT_TRUE(fileBytes().isEmpty());

  // A caller's test that fails stops the operation too.
  waitFor(cache().put("alice", service("s3", "1"), "wireguard", false, [] { return false; }));
  EXPECT_FALSE(get("alice", service("s3", "1")));
}

TEST_F(ServiceConfigurationCacheTest, DamagedFilesAreAnEmptyCacheAndGetReplaced) {
  put("alice", service("s1", "7"));
  const QByteArray good = fileBytes();
  // Taken before the loop, because the last case empties the key store.
  const QByteArray k = key();
  // Must equal the purpose the cache uses. Otherwise the two JSON cases would already fail at
  // unsealing and never reach the parser.
  const QByteArray purpose = "service_configurations_v1";
  struct Case {
    const char* what;
    QByteArray bytes;
    bool dropKey = false;
  };
  // The flipped byte is the last one, set to B if it was A and to A otherwise, so it always
  // changes. The lost key comes last since the cases before it are sealed with k.
  const Case cases[] = {
      {"garbage", "not a sealed file at all"},
      {"empty", ""},
      {"truncated", good.left(good.size() / 2)},
      {"one byte flipped",
       QByteArray(good).replace(good.size() - 1, 1, good.right(1) == "A" ? "B" : "A")},
      {"3 MB", QByteArray(3 * 1024 * 1024, 'x')},
      {"a JSON array", sealed::seal(k, "[1,2]", purpose)},
      {"invalid JSON", sealed::seal(k, "{\"a\":", purpose)},
      {"sealed for another use", sealed::seal(k, "{}", "other")},
      {"key gone", good, true},
  };
  for (const Case& c : cases) {
    writeFile(c.bytes);
    if (c.dropKey) store->values.clear();
    install();
    EXPECT_FALSE(get("alice", service("s1", "7"))) << c.what;
    // A damaged file must not block later writes: the new record has to survive another restart.
    put("alice", service("s2", "1"));
    install();
    EXPECT_TRUE(get("alice", service("s2", "1"))) << c.what;
  }
  // Non-object records are dropped, the rest served.
  const Json mixed{{"x", "text"}};
  // Asks for the key again instead of using k, which was lost in the last case and replaced by the
  // put after it.
  writeFile(sealed::seal(key(), QByteArray::fromStdString(mixed.dump()), purpose));
  install();
  EXPECT_FALSE(get("alice", service("s2", "1")));
}

TEST_F(ServiceConfigurationCacheTest, FailedRenameLeavesTheDiskUntrusted) {
  put("alice", service("s1", "7"));
  const QByteArray before = fileBytes();
  failRename = true;
  put("alice", service("s2", "1"));
  EXPECT_EQ(fileBytes(), before);
  EXPECT_FALSE(get("alice", service("s1", "7"))) << "the old file is on disk, but untrusted";
  EXPECT_FALSE(QFile::exists(path() + ".tmp"));
  failRename = false;
  // The same instance that saw the failure does this write, so it must start from nothing and not
  // merge in the old file's records.
  put("alice", service("s3", "1"));
  install();
  EXPECT_TRUE(get("alice", service("s3", "1")));
  EXPECT_FALSE(get("alice", service("s1", "7"))) << "the next write holds only its own record";
}

TEST_F(ServiceConfigurationCacheTest, ForcedServiceRefreshClearsIt) {
  put("alice", service("s1", "7"));
  // The counter belongs to the process and other tests may have raised it, so only the difference
  // is checked.
  const int generation = MyAPI::configurationGeneration;
  waitFor(ActiveServicesCacheService::instance().requestRefresh(nullptr, [] { return false; }));
  EXPECT_TRUE(get("alice", service("s1", "7"))) << "a stale request does nothing";
  EXPECT_EQ(MyAPI::configurationGeneration, generation);
  waitFor(ActiveServicesCacheService::instance().requestRefresh());
  EXPECT_FALSE(get("alice", service("s1", "7")));
  EXPECT_EQ(MyAPI::configurationGeneration, generation + 1) << "downloads in flight are superseded";
}

TEST_F(ServiceConfigurationCacheTest, NoSupportFolderKeepsNothing) {
  install(QString());
  put("alice", service("s1", "7"));
  EXPECT_FALSE(get("alice", service("s1", "7")));
  // Nothing may fall back to the fixture's folder either.
  EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty());
}

}  // namespace
}  // namespace tolvan::services
