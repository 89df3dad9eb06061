// The keychain store against a real Secret Service: gnome-keyring on a
// session bus of our own, with a throw-away home. Skipped where either
// program is missing.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <utility>
#include <vector>

#include "platform/async/wait.h"
#include "platform/sys/fallback_secure_store.h"
#include "platform/sys/keychain_secure_store.h"
#include "tests/platform/sys/private_bus.h"

namespace tolvan::sys {
namespace {

using namespace std::chrono_literals;
using async::waitFor;

// The keychain reaches the bus through libsecret's GIO connection, which
// raises SIGTERM in this process once its bus closes: every later suite of
// the program would die with it. GIO is asked not to, where libsecret
// loaded it (the test builds against no GIO of its own).
void keepGioFromEndingTheProgramWithItsBus() {
  void* gio = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (gio == nullptr) return;
  using BusGet = void* (*)(int type, void* cancellable, void** error);
  using SetExitOnClose = void (*)(void* connection, int exit);
  using Unref = void (*)(void* object);
  const auto get = reinterpret_cast<BusGet>(::dlsym(gio, "g_bus_get_sync"));
  const auto setExit =
      reinterpret_cast<SetExitOnClose>(::dlsym(gio, "g_dbus_connection_set_exit_on_close"));
  const auto unref = reinterpret_cast<Unref>(::dlsym(gio, "g_object_unref"));
  constexpr int kSessionBus = 2;  // G_BUS_TYPE_SESSION
  if (get && setExit && unref) {
    if (void* session = get(kSessionBus, nullptr, nullptr)) {
      setExit(session, 0);
      unref(session);
    }
  }
  ::dlclose(gio);
}

class SecretService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (QStandardPaths::findExecutable("gnome-keyring-daemon").isEmpty()) return;
    for (const char* name : kEnvironment) saved_.emplace_back(name, qgetenv(name));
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
    if (bus_ && !bus_->address().isEmpty()) keepGioFromEndingTheProgramWithItsBus();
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
    for (const auto& [name, value] : saved_) {
      if (value.isNull())
        qunsetenv(name);
      else
        qputenv(name, value);
    }
    saved_.clear();
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no dbus-daemon or gnome-keyring-daemon here";
  }
  // What it sets for the keyring, put back for the program's later suites.
  static constexpr const char* kEnvironment[] = {"HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME",
                                                 "DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
  static inline std::vector<std::pair<const char*, QByteArray>> saved_;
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
