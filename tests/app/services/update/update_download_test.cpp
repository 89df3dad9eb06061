// The signed manifest and the staging of the installer, against the testbed
// backend serving as the build bucket and its mirror.

#include "app/services/update/update_download.h"

#include <QCryptographicHash>
#include <QFileInfo>

#include "tests/app/services/update/update_fixture.h"

namespace tolvan::services {
namespace {

using testing::UpdateFixture;
using Json = nlohmann::ordered_json;

class UpdateDownloadTest : public UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    folder_ = data_.filePath("updates");
    downloader_ = std::make_unique<UpdateDownloader>(
        std::make_shared<UpdateTransport>(), [this]() -> async::Task<QString> { co_return folder_; }, verifier());
  }

  // The failure a task raises, or none.
  template <typename T>
  std::optional<UpdateFailure> failureOf(async::Task<T> task) {
    try {
      run(std::move(task));
    } catch (const UpdateFailure& f) {
      return f;
    }
    return std::nullopt;
  }

  update::ReleaseFile fileOf(const QByteArray& data, const std::string& name = "TolvanVPN-Setup.exe") {
    return *update::ReleaseFile::tryParse(nlohmann::json::parse(entryFor(data, "1.5.0+3", name).dump()));
  }

  QString folder_;
  std::unique_ptr<UpdateDownloader> downloader_;
  std::vector<std::pair<qint64, qint64>> progress_;
  std::function<void(qint64, qint64)> record_ = [this](qint64 r, qint64 t) { progress_.emplace_back(r, t); };
};

TEST_F(UpdateDownloadTest, SignedManifestComesFromThePlaceWhoseSignatureHolds) {
  const std::string good = publishRelease(installerBytes(1000), "1.5.0");
  struct Case {
    const char* name;
    Json faults;
    bool preferMirror;
    std::optional<QString> source;  // none: the failure below
    UpdateFailure failure{UpdateFailureKind::network, {}};
  };
  const std::vector<Case> cases = {
      {"both good", Json::array(), false, QStringLiteral("bucket")},
      {"mirror preferred", Json::array(), true, QStringLiteral("mirror")},
      {"signature missing at the bucket",
       Json::array({{{"place", "bucket"}, {"path", "/latest/release.json.asc"}, {"mode", "404"}}}), false,
       QStringLiteral("mirror")},
      {"bad signature at both", Json::array({{{"path", "/latest/release.json.asc"}, {"mode", "corrupt"}}}), false,
       std::nullopt, UpdateFailure(UpdateFailureKind::integrity, QStringLiteral("signature"))},
      {"changed manifest at both", Json::array({{{"path", "/latest/release.json"}, {"mode", "corrupt"}}}), false,
       std::nullopt, UpdateFailure(UpdateFailureKind::integrity, QStringLiteral("signature"))},
      {"both unreachable", Json::array({{{"path", "/latest/release.json"}, {"mode", "404"}}}), false, std::nullopt,
       UpdateFailure(UpdateFailureKind::network, QStringLiteral("manifest_unreachable"))},
      {"signature missing at both", Json::array({{{"path", "/latest/release.json.asc"}, {"mode", "404"}}}), false,
       std::nullopt, UpdateFailure(UpdateFailureKind::network, QStringLiteral("manifest_unreachable"))},
      {"bucket unreachable, bad signature at the mirror",
       Json::array({{{"place", "bucket"}, {"path", "/latest/release.json"}, {"mode", "404"}},
                    {{"place", "mirror"}, {"path", "/latest/release.json.asc"}, {"mode", "corrupt"}}}),
       false, std::nullopt, UpdateFailure(UpdateFailureKind::integrity, QStringLiteral("signature"))},
      {"endless manifest", Json::array({{{"path", "/latest/release.json"}, {"mode", "endless"}}}), false,
       std::nullopt, UpdateFailure(UpdateFailureKind::network, QStringLiteral("manifest_unreachable"))},
  };
  for (const Case& c : cases) {
    faults(c.faults);
    if (c.source) {
      const SignedManifest signed_ = run(downloader_->fetchSignedManifest(c.preferMirror));
      EXPECT_EQ(signed_.source, *c.source) << c.name;
      EXPECT_EQ(signed_.manifest.files.count(update::linuxPackageKey()), 1u) << c.name;
    } else {
      EXPECT_EQ(failureOf(downloader_->fetchSignedManifest(c.preferMirror)), c.failure) << c.name;
    }
  }
  faults(Json::array());
  // Another key's signature, and signed bodies that are not manifests.
  publishManifest(good, other_);
  EXPECT_EQ(failureOf(downloader_->fetchSignedManifest(false)),
            UpdateFailure(UpdateFailureKind::integrity, QStringLiteral("signature")));
  for (const std::string& body : {std::string("{\"version\": \"1.5.0\xff\"}"), std::string("not json"),
                                  std::string("{\"other\": 1}"), std::string("[1, 2]")}) {
    publishManifest(body);
    EXPECT_EQ(failureOf(downloader_->fetchSignedManifest(false)),
              UpdateFailure(UpdateFailureKind::integrity, QStringLiteral("signature")))
        << body;
  }
  // A body past the cap counts as that place failing, signed or not.
  publishManifest("{\"version\": \"1.5.0\", \"pad\": \"" + std::string(1024 * 1024, 'p') + "\"}");
  EXPECT_EQ(failureOf(downloader_->fetchSignedManifest(false)),
            UpdateFailure(UpdateFailureKind::network, QStringLiteral("manifest_unreachable")));
}

TEST_F(UpdateDownloadTest, TamperedTransfersAreRefusedAndLeaveNothingRunnable) {
  const QByteArray data = installerBytes(300 * 1024);
  write("/releases/TolvanVPN-Setup.exe", data);
  const update::ReleaseFile file = fileOf(data);
  const QString finalPath = folder_ + "/" + UpdateDownloader::fileNameFor(file);
  struct Case {
    const char* mode;
    UpdateFailure failure;
    bool partialKept;
  };
  const Case cases[] = {
      {"404", {UpdateFailureKind::network, QStringLiteral("download")}, false},
      {"long", {UpdateFailureKind::integrity, QStringLiteral("size")}, false},
      {"endless", {UpdateFailureKind::integrity, QStringLiteral("size")}, false},
      {"corrupt", {UpdateFailureKind::integrity, QStringLiteral("sha256")}, false},
  };
  for (const Case& c : cases) {
    QDir(folder_).removeRecursively();
    faults(Json::array({{{"path", "/releases/TolvanVPN-Setup.exe"}, {"mode", c.mode}}}));
    progress_.clear();
    auto cancel = std::make_shared<UpdateCancel>();
    EXPECT_EQ(failureOf(downloader_->download(file, cancel, record_, false)), c.failure) << c.mode;
    EXPECT_FALSE(QFileInfo::exists(finalPath)) << c.mode;
    EXPECT_EQ(QFileInfo::exists(finalPath + ".part"), c.partialKept) << c.mode;
    // Never more than the manifest's size reaches the disk or the progress.
    for (const auto& [received, total] : progress_) EXPECT_LE(received, total) << c.mode;
    if (QFileInfo::exists(finalPath + ".part")) {
      EXPECT_LE(QFileInfo(finalPath + ".part").size(), data.size());
    }
    // Both places were tried.
    EXPECT_EQ(requestsTo("/releases/TolvanVPN-Setup.exe").size(), 1u) << c.mode;
    EXPECT_EQ(requestsTo("/__builds/releases/TolvanVPN-Setup.exe").size(), 1u) << c.mode;
    backend_->clearLog();
  }
  // A body 10 bytes short at the bucket stays, and the mirror is asked for the rest.
  QDir(folder_).removeRecursively();
  faults(Json::array({{{"place", "bucket"}, {"path", "/releases/TolvanVPN-Setup.exe"}, {"mode", "short"}}}));
  {
    auto cancel = std::make_shared<UpdateCancel>();
    EXPECT_EQ(run(downloader_->download(file, cancel, record_, false)), finalPath);
    const auto resumed = requestsTo("/__builds/releases/TolvanVPN-Setup.exe");
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0]["headers"].value("range", ""), "bytes=" + std::to_string(data.size() - 10) + "-");
    EXPECT_EQ(resumed[0]["headers"].value("host", ""), "localhost:" + std::to_string(backend_->port()));
  }
  // Short at both: the second place has nothing more to give.
  QDir(folder_).removeRecursively();
  faults(Json::array({{{"path", "/releases/TolvanVPN-Setup.exe"}, {"mode", "short"}}}));
  {
    auto cancel = std::make_shared<UpdateCancel>();
    EXPECT_TRUE(failureOf(downloader_->download(file, cancel, record_, false)).has_value());
    EXPECT_FALSE(QFileInfo::exists(finalPath));
    EXPECT_TRUE(QFileInfo::exists(finalPath + ".part"));
  }
  // A wrong digest at the first place and a good file at the mirror stages the mirror's.
  faults(Json::array({{{"place", "bucket"}, {"path", "/releases/TolvanVPN-Setup.exe"}, {"mode", "corrupt"}}}));
  QDir(folder_).removeRecursively();
  auto cancel = std::make_shared<UpdateCancel>();
  EXPECT_EQ(run(downloader_->download(file, cancel, record_, false)), finalPath);
  QFile staged(finalPath);
  ASSERT_TRUE(staged.open(QIODevice::ReadOnly));
  EXPECT_EQ(staged.readAll(), data);
  // A wrong digest first and a failing second: the last failure counts.
  faults(Json::array({{{"place", "bucket"}, {"path", "/releases/TolvanVPN-Setup.exe"}, {"mode", "corrupt"}},
                      {{"place", "mirror"}, {"path", "/releases/TolvanVPN-Setup.exe"}, {"mode", "404"}}}));
  QDir(folder_).removeRecursively();
  EXPECT_EQ(failureOf(downloader_->download(file, cancel, record_, false)),
            UpdateFailure(UpdateFailureKind::network, QStringLiteral("download")));
}

TEST_F(UpdateDownloadTest, ResumeReuseAndCancel) {
  const QByteArray data = installerBytes(100);
  write("/releases/TolvanVPN-Setup.exe", data);
  const update::ReleaseFile file = fileOf(data);
  const QString finalPath = folder_ + "/" + UpdateDownloader::fileNameFor(file);
  QDir().mkpath(folder_);
  const auto partial = [&](const QByteArray& bytes) {
    QFile part(finalPath + ".part");
    ASSERT_TRUE(part.open(QIODevice::WriteOnly | QIODevice::Truncate));
    part.write(bytes);
  };
  auto cancel = std::make_shared<UpdateCancel>();

  // 40 of 100 bytes: the rest is asked for and appended.
  partial(data.left(40));
  EXPECT_EQ(run(downloader_->download(file, cancel, record_, false)), finalPath);
  auto asked = requestsTo("/releases/TolvanVPN-Setup.exe");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["headers"].value("range", ""), "bytes=40-");
  EXPECT_EQ(asked[0]["headers"].value("cache-control", ""), "no-cache");
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.front(), std::make_pair(qint64{100}, qint64{100}));

  // The final file is reused without a request: one report of (bytes, bytes).
  backend_->clearLog();
  progress_.clear();
  EXPECT_EQ(run(downloader_->download(file, cancel, record_, false)), finalPath);
  EXPECT_TRUE(requestsTo("/releases/TolvanVPN-Setup.exe").empty());
  EXPECT_EQ(progress_, (std::vector<std::pair<qint64, qint64>>{{100, 100}}));

  // A final file of the right length but another digest goes, and the server ignoring the range
  // rewrites the partial file from its start.
  QFile changed(finalPath);
  ASSERT_TRUE(changed.open(QIODevice::WriteOnly | QIODevice::Truncate));
  changed.write(QByteArray(100, 'x'));
  changed.close();
  partial(QByteArray(40, 'y'));
  faults(Json::array({{{"path", "/releases/TolvanVPN-Setup.exe"}, {"mode", "ignore_range"}}}));
  backend_->clearLog();
  progress_.clear();
  EXPECT_EQ(run(downloader_->download(file, cancel, record_, false)), finalPath);
  EXPECT_EQ(requestsTo("/releases/TolvanVPN-Setup.exe").at(0)["headers"].value("range", ""), "bytes=40-");
  ASSERT_TRUE(changed.open(QIODevice::ReadOnly));
  EXPECT_EQ(changed.readAll(), data);
  changed.close();
  ASSERT_FALSE(progress_.empty());
  EXPECT_LE(progress_.front().first, 100);
  EXPECT_EQ(progress_.back().first, 100);

  // A partial file as long as the whole is dropped: no range is asked for.
  QFile::remove(finalPath);
  partial(QByteArray(100, 'y'));
  faults(Json::array());
  backend_->clearLog();
  EXPECT_EQ(run(downloader_->download(file, cancel, record_, false)), finalPath);
  EXPECT_EQ(requestsTo("/releases/TolvanVPN-Setup.exe").at(0)["headers"].value("range", ""), "");

  // Cancelled before the first place: no request.
  QFile::remove(finalPath);
  backend_->clearLog();
  auto gone = std::make_shared<UpdateCancel>();
  gone->cancel();
  EXPECT_EQ(failureOf(downloader_->download(file, gone, record_, false)),
            UpdateFailure(UpdateFailureKind::network, QStringLiteral("cancelled")));
  EXPECT_TRUE(requestsTo("/releases/TolvanVPN-Setup.exe").empty());
}

TEST_F(UpdateDownloadTest, CancelDuringAnEndlessTransferStopsIt) {
  write("/releases/TolvanVPN-Setup.exe", installerBytes(1000));
  update::ReleaseFile file = fileOf(installerBytes(1000));
  file.bytes = 1LL << 40;  // a size the endless body never reaches first
  faults(Json::array({{{"path", "/releases/TolvanVPN-Setup.exe"}, {"mode", "endless"}}}));
  auto cancel = std::make_shared<UpdateCancel>();
  std::function<void(qint64, qint64)> onProgress = [cancel](qint64 received, qint64) {
    if (received > 256 * 1024) cancel->cancel();
  };
  EXPECT_EQ(failureOf(downloader_->download(file, cancel, onProgress, false)),
            UpdateFailure(UpdateFailureKind::network, QStringLiteral("cancelled")));
  const QString part = folder_ + "/" + UpdateDownloader::fileNameFor(file) + ".part";
  EXPECT_TRUE(QFileInfo::exists(part));
  // Only the bucket was asked: a cancel ends the loop.
  EXPECT_TRUE(requestsTo("/__builds/releases/TolvanVPN-Setup.exe").empty());
}

TEST_F(UpdateDownloadTest, PruneEmptiesTheFolderAndDownloadsWaitForIt) {
  EXPECT_EQ(UpdateDownloader::fileNameFor(fileOf(installerBytes(10), "TolvanVPN-Setup.exe")).left(8), "1.5.0-3-");
  update::ReleaseFile beta = fileOf(installerBytes(10));
  beta.version = "2.0 beta+3";
  EXPECT_EQ(UpdateDownloader::fileNameFor(beta),
            "2.0-beta-3-" + QString::fromStdString(beta.sha256.substr(0, 12)) + "-" + QString::fromStdString(update::linuxPackageKey()));
  run(downloader_->prune());  // no folder: nothing happens
  QDir().mkpath(folder_ + "/sub/deeper");
  for (const char* name : {"/a.exe.part", "/b.exe", "/sub/deeper/c"}) {
    QFile f(folder_ + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
  }
  // The download starts while the prune has not run yet: it waits, and its files stay.
  const QByteArray data = installerBytes(5000);
  write("/releases/TolvanVPN-Setup.exe", data);
  const update::ReleaseFile file = fileOf(data);
  auto cancel = std::make_shared<UpdateCancel>();
  async::Task<> pruning = downloader_->prune();
  async::Task<QString> staging = downloader_->download(file, cancel, record_, false);
  run(std::move(pruning));
  const QString staged = run(std::move(staging));
  EXPECT_EQ(QDir(folder_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QFileInfo(staged).fileName()});
  run(downloader_->prune());
  EXPECT_TRUE(QDir(folder_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

// The digest streamed beside the transfer equals the file's: the bytes there
// before it began, then each chunk from memory or, past the queue's bound,
// read back from the file.
TEST_F(UpdateDownloadTest, StreamedDigestCoversPrefixAndEveryChunk) {
  const QByteArray data = installerBytes(3 * 1024 * 1024 + 17);
  const QString path = data_.filePath("streamed.part");
  const QString expected = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
  for (const qint64 bound : {StreamingSha256::kMaxQueued, qint64{0}, qint64{1 << 20}}) {
    const qint64 prefix = 1000;
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(data.left(prefix)), prefix);
    ASSERT_TRUE(file.flush());
    StreamingSha256 digest(bound);
    digest.start(path, prefix);
    for (qint64 at = prefix; at < data.size(); at += 300 * 1024) {
      const QByteArray chunk = data.mid(at, 300 * 1024);
      ASSERT_EQ(file.write(chunk), chunk.size());
      if (digest.full(chunk.size())) {
        ASSERT_TRUE(file.flush());
      }
      digest.add(chunk);
    }
    EXPECT_EQ(run(digest.result()).value_or(QString()).toStdString(), expected.toStdString()) << bound;
    file.close();
  }
  // A prefix that the file does not hold gives no digest, never a wrong one.
  StreamingSha256 missing;
  missing.start(data_.filePath("absent.part"), 10);
  missing.add(data.left(10));
  EXPECT_FALSE(run(missing.result()).has_value());
}

}  // namespace
}  // namespace tolvan::services
