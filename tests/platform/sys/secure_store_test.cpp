// The secure stores: the private file, the choice between keychain and file,
// and the real keychain when no Secret Service answers on the session bus.

#include <gtest/gtest.h>

#include <qcoro/qcorotimer.h>
#include <sys/stat.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include "platform/async/wait.h"
#include "platform/sys/fallback_secure_store.h"
#include "platform/sys/private_file.h"
#include "platform/sys/keychain_secure_store.h"
#include "tests/platform/sys/private_bus.h"

namespace tolvan::sys {
namespace {

using namespace std::chrono_literals;
using async::waitFor;

// Only the permission bits, without the file type. The struct starts zeroed, so a path that cannot
// be read gives 0, which matches neither 0700 nor 0600.
unsigned modeOf(const QString& path) {
  struct stat st {};
  ::stat(QFile::encodeName(path).constData(), &st);
  return st.st_mode & 0777;
}

// A data folder an earlier build left open is closed at start, to the
// bottom, and a link in it leads nowhere it changes.
TEST(PrivateTree, FoldersOpenToOthersAreClosedAndLinksAreNotFollowed) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::filesystem::path root = dir.path().toStdString();
  const auto data = root / "Tolvan" / "tolvan_vpn";
  std::filesystem::create_directories(data / "secure" / "deep");
  std::filesystem::create_directories(root / "elsewhere");
  std::filesystem::create_directory_symlink(root / "elsewhere", data / "link");
  for (const auto& folder : {data, data / "secure", data / "secure" / "deep", root / "elsewhere"})
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
  std::ofstream(data / "secure" / "store.json") << "{}";
  std::filesystem::permissions(data / "secure" / "store.json", std::filesystem::perms(0600));
  ASSERT_TRUE(sys::makePrivateTree(QString::fromStdString(data.string())));
  // symlink_status looks at a link itself instead of its target, and the mask includes the set-id
  // and sticky bits, so an extra one of those would fail the comparison too.
  const auto mode = [](const std::filesystem::path& p) {
    return std::filesystem::symlink_status(p).permissions() & std::filesystem::perms::all;
  };
  for (const auto& folder : {data, data / "secure", data / "secure" / "deep"})
    EXPECT_EQ(mode(folder), std::filesystem::perms(0700)) << folder;
  EXPECT_EQ(mode(data / "secure" / "store.json"), std::filesystem::perms(0600));
  // The target of the link still has the mode it was given above; a change of mode through the
  // link would have made it 0700.
  EXPECT_EQ(mode(root / "elsewhere"), std::filesystem::perms(0755));
  // Made when missing, parents too.
  ASSERT_TRUE(sys::makePrivateTree(QString::fromStdString((root / "new" / "data").string())));
  EXPECT_EQ(mode(root / "new" / "data"), std::filesystem::perms(0700));
}

TEST(FileSecureStore, PrivateFileAndAbsentKeysApartFromErrors) {
  QTemporaryDir dir;
  FileSecureStore store(dir.path() + "/secure");
  EXPECT_EQ(waitFor(store.read("k")), std::nullopt) << "no file yet: absent";
  waitFor(store.write("k", "v="));
  // A second key, to show that removing one leaves the rest of the file intact.
  waitFor(store.write("other", "w"));
  EXPECT_EQ(waitFor(store.read("k")), "v=");
  EXPECT_EQ(modeOf(dir.path() + "/secure"), 0700u);
  EXPECT_EQ(modeOf(store.path()), 0600u);
  waitFor(store.remove("k"));
  EXPECT_EQ(waitFor(store.read("k")), std::nullopt);
  EXPECT_EQ(waitFor(store.read("other")), "w");

  QFile damaged(store.path());
  ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
  damaged.write("{not json");
  damaged.close();
  EXPECT_THROW(waitFor(store.read("other")), SecureStoreError)
      << "a damaged store is an error, not an absent key";

  // A value that no text can hold (a lone surrogate) is damage too, not a changed secret.
  ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
  damaged.write(R"({"k":"ab\ud800c","other":"w"})");
  damaged.close();
  EXPECT_THROW(waitFor(store.read("other")), SecureStoreError);

  // Written back as compact JSON that keeps every value exactly, numbers in the file skipped.
  ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
  damaged.write(R"({"n": 12, "k": "\u00e9\"/"})");
  damaged.close();
  EXPECT_EQ(waitFor(store.read("n")), std::nullopt);
  // Writing one key rewrites the whole file, which brings out how the values already in it are
  // carried over.
  waitFor(store.write("z", "x y"));
  EXPECT_EQ(waitFor(store.read("k")), "\u00e9\"/");
  QFile written(store.path());
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  // The escaped letter comes back as its two UTF-8 bytes, the quote stays escaped and the slash
  // does not. The number "n" is gone, since the store holds only text.
  EXPECT_EQ(written.readAll(), QByteArray("{\"k\":\"\xc3\xa9\\\"/\",\"z\":\"x y\"}"));
}

// The parts of a fallback store, kept reachable so that tests can look into either side. The probe
// points back to this object, so it has to outlive the store: declare it first.
struct Choosing {
  QTemporaryDir dir;
  std::shared_ptr<MemorySecureStore> keychain = std::make_shared<MemorySecureStore>();
  std::shared_ptr<FileSecureStore> file = std::make_shared<FileSecureStore>(dir.path() + "/secure");
  int probes = 0;
  FallbackSecureStore make(bool answers) {
    return FallbackSecureStore(
        keychain,
        [this, answers]() -> async::Task<bool> {
          // Counted before the pause, so a second probe would show even while the first is still
          // waiting. The captures live in the lambda object, not in the coroutine, so the lambda
          // has to stay alive until the probe ends.
          ++probes;
          co_await QCoro::sleepFor(20ms);
          co_return answers;
        },
        file);
  }
};

TEST(FallbackSecureStore, KeychainWhenItAnswersAndTheFileCopyIsRetired) {
  Choosing c;
  waitFor(c.file->write("access_token", "from-a-run-without-keychain"));
  auto store = c.make(true);
  // Both reads are created before either is waited for, and the probe takes 20 ms, so the second
  // use arrives while the choice is still open.
  auto first = store.read("access_token");
  auto second = store.read("missing");
  EXPECT_EQ(waitFor(std::move(first)), "from-a-run-without-keychain")
      << "a key only the file holds is still read";
  EXPECT_EQ(waitFor(std::move(second)), std::nullopt);
  EXPECT_EQ(c.probes, 1) << "one probe for concurrent first uses";

  waitFor(store.write("access_token", "new"));
  EXPECT_EQ(c.keychain->values["access_token"], "new");
  // Read from the file store directly: the fallback store would find the keychain's value and hide
  // a copy left behind.
  EXPECT_EQ(waitFor(c.file->read("access_token")), std::nullopt) << "the clear copy is gone";
  waitFor(store.remove("access_token"));
  EXPECT_EQ(waitFor(store.read("access_token")), std::nullopt);

  // The file has no such key by now, so falling back to it would turn the failure into "absent"
  // and look like a signed-out user.
  c.keychain->failReads = true;
  EXPECT_THROW(waitFor(store.read("access_token")), SecureStoreError)
      << "a keychain error is not an absent key";
}

TEST(FallbackSecureStore, FileWhenNoKeychainAnswers) {
  Choosing c;
  auto store = c.make(false);
  waitFor(store.write("refresh_token", "r"));
  // Checked on both sides, because a read through the store alone would not tell where the value
  // went.
  EXPECT_TRUE(c.keychain->values.empty());
  EXPECT_EQ(waitFor(c.file->read("refresh_token")), "r");
  EXPECT_EQ(waitFor(store.read("refresh_token")), "r");
  EXPECT_FALSE(waitFor(store.usesKeychain()));
  // Three operations, one probe: the negative answer is remembered as well, so the store does not
  // change sides midway.
  EXPECT_EQ(c.probes, 1);

  // Signing out: the tokens leave the file, and no read returns them.
  waitFor(store.remove("refresh_token"));
  EXPECT_EQ(waitFor(store.read("refresh_token")), std::nullopt);
  EXPECT_EQ(waitFor(c.file->read("refresh_token")), std::nullopt);
}

TEST(FallbackSecureStore, RemovingInKeychainModeAlsoRemovesACopyOnlyTheFileHolds) {
  Choosing c;
  waitFor(c.file->write("access_token", "from-a-run-without-keychain"));
  auto store = c.make(true);
  // The keychain never held this key. If only the keychain were cleared, the next read would find
  // the file's copy, as in the first test of this store, and bring the token back.
  waitFor(store.remove("access_token"));
  EXPECT_TRUE(waitFor(store.usesKeychain()));
  EXPECT_EQ(waitFor(c.file->read("access_token")), std::nullopt);
  EXPECT_EQ(waitFor(store.read("access_token")), std::nullopt);
}

// A session bus of our own with no Secret Service on it, as on a desktop-less
// machine; without dbus-daemon, a bus address nobody listens on.
class NoSecretService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = new tolvan::testing::PrivateBus;
    // With an empty address PrivateBus has not set the variable, so it is pointed at a socket path
    // with this process's id in it.
    if (bus_->address().isEmpty())
      qputenv("DBUS_SESSION_BUS_ADDRESS",
              ("unix:path=" + QDir::tempPath() + "/tolvan-no-bus-" + QString::number(::getpid()))
                  .toUtf8());
    qunsetenv("DISPLAY");
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  static inline tolvan::testing::PrivateBus* bus_ = nullptr;
};

TEST_F(NoSecretService, KeychainAnswersNothingAndTheStoreFallsBackToTheFile) {
  auto keychain = std::make_shared<KeychainSecureStore>("Tolvan VPN test", 3s);
  QElapsedTimer clock;
  clock.start();
  EXPECT_FALSE(waitFor(keychain->answers(3s)));
  // The probe may use its full 3000 ms; the other 500 are slack for the machine. A probe that
  // ignored its limit would hold up the first use of the store.
  EXPECT_LT(clock.elapsed(), 3500);
  EXPECT_THROW(waitFor(keychain->read("access_token")), SecureStoreError)
      << "no answer is an error, not an absent key";

  QTemporaryDir dir;
  auto file = std::make_shared<FileSecureStore>(dir.path() + "/secure");
  // The lambda holds its own shared pointer, so the keychain lives as long as the probe can be
  // called.
  FallbackSecureStore store(
      keychain, [keychain] { return keychain->answers(3s); }, file);
  waitFor(store.write("access_token", "a"));
  EXPECT_FALSE(waitFor(store.usesKeychain()));
  EXPECT_EQ(waitFor(store.read("access_token")), "a");
  // Read past the fallback store, to show that the value really is in the file.
  EXPECT_EQ(waitFor(file->read("access_token")), "a");
  EXPECT_EQ(modeOf(file->path()), 0600u);
}

}  // namespace
}  // namespace tolvan::sys
