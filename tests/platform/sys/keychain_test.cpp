// The keychain store against a real Secret Service: gnome-keyring on a
// session bus of our own, with a throw-away home. Skipped where either
// program is missing.

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <sys/stat.h>

#include "platform/async/wait.h"
#include "platform/sys/fallback_secure_store.h"
#include "platform/sys/keychain_secure_store.h"
#include "tests/platform/sys/private_bus.h"

namespace tolvan::sys {
namespace {

using namespace std::chrono_literals;
using async::waitFor;

class SecretService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (QStandardPaths::findExecutable("gnome-keyring-daemon").isEmpty()) return;
    home_ = new QTemporaryDir;
    ::chmod(QFile::encodeName(home_->path()).constData(), 0700);
    qputenv("HOME", home_->path().toUtf8());
    qputenv("XDG_RUNTIME_DIR", home_->path().toUtf8());
    qputenv("XDG_DATA_HOME", (home_->path() + "/data").toUtf8());
    qunsetenv("DISPLAY");
    bus_ = new tolvan::testing::PrivateBus;
    if (bus_->address().isEmpty()) return;
    keyring_ = new QProcess;
    keyring_->start("gnome-keyring-daemon", {"--unlock", "--components=secrets", "--foreground"});
    if (!keyring_->waitForStarted(2000)) return;
    keyring_->write("test-password");
    keyring_->closeWriteChannel();
    // Up once it answers on the bus.
    KeychainSecureStore probe("Tolvan VPN test");
    for (int i = 0; i < 20 && !ready_; ++i) ready_ = waitFor(probe.answers(500ms));
  }
  static void TearDownTestSuite() {
    if (keyring_) {
      keyring_->terminate();
      if (!keyring_->waitForFinished(2000)) keyring_->kill();
      keyring_->waitForFinished(1000);
    }
    delete keyring_;
    keyring_ = nullptr;
    delete bus_;
    bus_ = nullptr;
    delete home_;
    home_ = nullptr;
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no dbus-daemon or gnome-keyring-daemon here";
  }
  static inline QTemporaryDir* home_ = nullptr;
  static inline tolvan::testing::PrivateBus* bus_ = nullptr;
  static inline QProcess* keyring_ = nullptr;
  static inline bool ready_ = false;
};

TEST_F(SecretService, KeepsReadsAndDeletesValuesAndIsChosenOverTheFile) {
  auto keychain = std::make_shared<KeychainSecureStore>("Tolvan VPN test", 5s);
  EXPECT_EQ(waitFor(keychain->read("access_token")), std::nullopt) << "absent, not an error";
  waitFor(keychain->write("access_token", "eyJ.payload.sig="));
  EXPECT_EQ(waitFor(keychain->read("access_token")), "eyJ.payload.sig=");
  waitFor(keychain->remove("access_token"));
  EXPECT_EQ(waitFor(keychain->read("access_token")), std::nullopt);
  EXPECT_NO_THROW(waitFor(keychain->remove("access_token"))) << "deleting an absent key is no failure";

  QTemporaryDir dir;
  auto file = std::make_shared<FileSecureStore>(dir.path() + "/secure");
  FallbackSecureStore store(keychain, [keychain] { return keychain->answers(3s); }, file);
  waitFor(store.write("refresh_token", "r=="));
  EXPECT_TRUE(waitFor(store.usesKeychain()));
  EXPECT_EQ(waitFor(keychain->read("refresh_token")), "r==");
  EXPECT_FALSE(QFile::exists(file->path())) << "nothing in the clear";
  waitFor(store.remove("refresh_token"));
  EXPECT_EQ(waitFor(store.read("refresh_token")), std::nullopt);
}

}  // namespace
}  // namespace tolvan::sys
