#pragma once

// The release side for the updater's tests: the testbed backend as the build
// bucket (https://127.0.0.1:<port>) and as the API mirror
// (https://localhost:<port>/__builds), a release key made with GnuPG, and
// helpers that publish a signed manifest and an installer.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "app/services/api_deployment.h"
#include "app/services/atomic_prefs_store.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "app/services/update/update_download.h"
#include "common/release/release_manifest.h"
#include "common/release/release_signature.h"
#include "platform/async/task.h"
#include "tests/app/services/support/testbed_backend.h"
#include "tests/app/services/update/gpg_home.h"

namespace tolvan::testing {

class UpdateFixture : public ::testing::Test {
 protected:
  using Json = nlohmann::ordered_json;

  static void SetUpTestSuite() {
    backend_ = new TestbedBackend();
    gpg_ = new GpgHome();
    fingerprint_ = gpg_->makeKey("Tolvan Releases <releases@example.test>", 4096);
    other_ = gpg_->makeKey("Not Tolvan <other@example.test>", 2048);
    key_ = gpg_->publicKeyBase64(fingerprint_);
  }
  static void TearDownTestSuite() {
    delete backend_;
    delete gpg_;
    backend_ = nullptr;
    gpg_ = nullptr;
  }

  void SetUp() override {
    saved_ = services::ApiDeployment::current();
    auto& d = services::ApiDeployment::current();
    d.updateBucketBase = bucket();
    d.updateMirrorBase = QStringLiteral("https://localhost:%1").arg(backend_->port());
    d.updateMirrorDomainName = QStringLiteral("localhost");
    d.updateReleaseKey = QString::fromStdString(key_);
    d.updateReleaseFingerprint = QString::fromStdString(fingerprint_);
    QDir(backend_->releaseFolder()).removeRecursively();
    QDir().mkpath(backend_->releaseFolder() + "/latest");
    QDir().mkpath(backend_->releaseFolder() + "/releases");
    faults(Json::array());
    backend_->clearLog();
    app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
    app::SharedPreferences::resetInstance();
  }
  void TearDown() override { services::ApiDeployment::current() = saved_; }

  static QString bucket() { return backend_->base(); }

  // Replaces the bucket's and the mirror's faults: [{"place", "path", "mode", "times"}].
  static void faults(const Json& list) { backend_->call("POST", "/_testbed/releases", Json{{"faults", list}}); }

  static void write(const QString& path, const QByteArray& data) {
    QFile file(backend_->releaseFolder() + path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(data);
  }

  // Random bytes of an installer.
  static QByteArray installerBytes(int size, unsigned seed = 7) {
    std::mt19937 random(seed);
    QByteArray data(size, Qt::Uninitialized);
    for (char& c : data) c = static_cast<char>(random() & 0xff);
    return data;
  }
  // This program's Debian package at `version`, as dpkg-deb builds it: what
  // the service installs of a release; `depends`, its Depends field.
  static QByteArray packageBytes(const std::string& version, const std::string& depends = {}) {
    QTemporaryDir dir;
    const std::filesystem::path tree = std::filesystem::path(dir.path().toStdString()) / "pkg";
    std::filesystem::create_directories(tree / "DEBIAN");
    std::ofstream(tree / "DEBIAN" / "control")
        << "Package: " << update::kLinuxPackageName << "\nVersion: " << version
        << "\nArchitecture: all\nMaintainer: Tests <tests@example.test>\nDescription: a release\n"
        << (depends.empty() ? "" : "Depends: " + depends + "\n");
    const std::string deb = tree.string() + ".deb";
    if (std::system(("dpkg-deb --root-owner-group -Znone --build " + tree.string() + " " + deb + " >/dev/null").c_str()) != 0)
      return {};
    std::ifstream in(deb, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return QByteArray::fromStdString(bytes);
  }
  static std::string sha256Hex(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString();
  }

  // A manifest entry for `data` served at "/releases/<name>".
  static Json entryFor(const QByteArray& data, const std::string& version, const std::string& name) {
    return Json{{"key", update::linuxPackageKey()},
                {"version", version},
                {"bytes", data.size()},
                {"sha256", sha256Hex(data)},
                {"url", bucket().toStdString() + "/releases/" + name}};
  }

  // Publishes the manifest text and its signature by `signer` (the release key by default).
  static void publishManifest(const std::string& text, const std::string& signer = {}) {
    write("/latest/release.json", QByteArray::fromStdString(text));
    const std::string signature = gpg_->sign(signer.empty() ? fingerprint_ : signer, text);
    write("/latest/release.json.asc", QByteArray::fromStdString(signature));
  }
  // A release of `data` as version `version`; gives the manifest's text.
  static std::string publishRelease(const QByteArray& data, const std::string& version) {
    write("/releases/TolvanVPN-Setup.exe", data);
    const std::string text = Json{{"version", version}, {"files", {entryFor(data, version, "TolvanVPN-Setup.exe")}}}.dump();
    publishManifest(text);
    return text;
  }

  static services::UpdateDownloader::Verify verifier() {
    return [check = std::make_shared<update::ReleaseSignature>(key_, fingerprint_)](std::string_view data,
                                                                                     std::string_view sig) {
      return check->verify(data, sig);
    };
  }

  // The requests for one path (its query aside), oldest first.
  static std::vector<Json> requestsTo(const std::string& path) {
    std::vector<Json> out;
    for (const auto& r : backend_->log())
      if (r.value("path", "") == path) out.push_back(r);
    return out;
  }

  static void settle() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  }
  // Runs the event loop until the task ends: a minute at most.
  template <typename T>
  static T run(async::Task<T> task) {
    QDeadlineTimer deadline(60000);
    while (!task.isReady()) {
      if (deadline.hasExpired()) throw std::runtime_error("the task did not end within a minute");
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return std::move(task).result();
  }
  template <typename Pred>
  static bool waitFor(Pred pred, int ms = 30000) {
    QDeadlineTimer deadline(ms);
    while (!pred()) {
      if (deadline.hasExpired()) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
  }

  static inline TestbedBackend* backend_ = nullptr;
  static inline GpgHome* gpg_ = nullptr;
  static inline std::string fingerprint_;
  static inline std::string other_;
  static inline std::string key_;
  services::ApiDeployment saved_;
  QTemporaryDir data_;
};

}  // namespace tolvan::testing
