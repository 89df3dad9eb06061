// Staging a 256 MiB installer from the testbed's build bucket over TLS: the
// updater's transport and digest (into the updates folder, proven against
// the entry's size and SHA-256) against curl plus sha256sum of the same file
// in the same run; and the longest gap between two ticks of a 1 ms timer on
// the event loop over the whole staging, from the last byte to the proven
// file, and while the staged file is hashed again alone.

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <random>

#include "app/services/update/update_download.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/testbed_backend.h"

using namespace tolvan;

namespace {

constexpr qint64 kBytes = 256LL << 20;

// Random bytes written in 4 MiB blocks; gives the file's SHA-256.
std::string writeInstaller(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return {};
  QCryptographicHash hash(QCryptographicHash::Sha256);
  std::mt19937_64 random(85);
  QByteArray block(4 << 20, Qt::Uninitialized);
  for (qint64 done = 0; done < kBytes; done += block.size()) {
    auto* words = reinterpret_cast<std::uint64_t*>(block.data());
    for (qsizetype i = 0; i < block.size() / 8; ++i) words[i] = random();
    hash.addData(block);
    file.write(block);
  }
  return hash.result().toHex().toStdString();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  testing::TestbedBackend backend;
  const QString releases = backend.releaseFolder() + QStringLiteral("/releases");
  QDir().mkpath(releases);
  const std::string sha256 = writeInstaller(releases + QStringLiteral("/TolvanVPN-Setup.exe"));
  if (sha256.empty()) return 1;
  const std::string url = backend.base().toStdString() + "/releases/TolvanVPN-Setup.exe";
  QTemporaryDir dir;

  // Baseline: curl to a file, then sha256sum of it.
  QElapsedTimer clock;
  clock.start();
  const QString fetched = dir.filePath(QStringLiteral("curl.bin"));
  QProcess curl;
  curl.start(QStringLiteral("curl"),
             {QStringLiteral("-sf"), QStringLiteral("--cacert"), backend.caPath(),
              QStringLiteral("-o"), fetched, QString::fromStdString(url)});
  curl.waitForFinished(600'000);
  QProcess sum;
  sum.start(QStringLiteral("sha256sum"), {fetched});
  sum.waitForFinished(600'000);
  const qint64 baselineMs = clock.elapsed();
  if (curl.exitCode() != 0 ||
      !sum.readAllStandardOutput().startsWith(QByteArray::fromStdString(sha256))) {
    std::fprintf(stderr, "curl or sha256sum failed\n");
    return 1;
  }
  QFile::remove(fetched);

  // The updater's staging, with the loop's gaps measured meanwhile.
  update::ReleaseFile entry;
  entry.key = "TolvanVPN-Setup.exe";
  entry.version = "99.0.0";
  entry.bytes = kBytes;
  entry.sha256 = sha256;
  entry.url = url;
  const QString updates = dir.filePath(QStringLiteral("updates"));
  services::UpdateDownloader downloader(
      std::make_shared<services::UpdateTransport>(),
      [updates]() -> async::Task<QString> { co_return updates; },
      [](std::string_view, std::string_view) { return true; });
  bool hashing = false;
  qint64 longestWhileHashing = 0, longest = 0, longestHashAlone = 0;
  QElapsedTimer gap;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(1);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 ms = gap.restart();
    longest = std::max(longest, ms);
    if (hashing) longestWhileHashing = std::max(longestWhileHashing, ms);
    longestHashAlone = std::max(longestHashAlone, ms);
  });
  // The transfer has ended once the file holds every byte; the digest follows.
  std::function<void(qint64, qint64)> onProgress = [&](qint64 received, qint64 total) {
    if (total > 0 && received >= total) hashing = true;
  };
  clock.restart();
  gap.start();
  tick.start();
  auto cancel = std::make_shared<services::UpdateCancel>();
  async::Task<QString> staging = downloader.download(entry, cancel, std::move(onProgress), false);
  QString staged;
  try {
    staged = async::waitFor(std::move(staging));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "staging failed: %s\n", e.what());
    return 1;
  }
  const qint64 stagingMs = clock.elapsed();
  // The digest alone, as the restart proves the staged file again.
  longestHashAlone = 0;
  clock.restart();
  gap.restart();
  const std::optional<QString> again = async::waitFor(services::UpdateDownloader::sha256Of(staged));
  const qint64 hashMs = clock.elapsed();
  tick.stop();
  if (again != QString::fromStdString(sha256)) {
    std::fprintf(stderr, "the staged file's digest differs\n");
    return 1;
  }

  const double mib = double(kBytes) / (1 << 20);
  std::printf("update staging of %.0f MiB over TLS from the testbed bucket:\n", mib);
  std::printf("  transport + digest: %lld ms (%.0f MiB/s)\n", static_cast<long long>(stagingMs),
              mib * 1000.0 / double(std::max<qint64>(stagingMs, 1)));
  std::printf("  curl + sha256sum:   %lld ms (%.0f MiB/s)\n", static_cast<long long>(baselineMs),
              mib * 1000.0 / double(std::max<qint64>(baselineMs, 1)));
  // A ratio of speeds, as the other benchmarks print: above 1, the staging is faster.
  std::printf("  ratio (staging speed / baseline speed): %.2f (above 1: ours is faster)\n",
              double(baselineMs) / double(std::max<qint64>(stagingMs, 1)));
  std::printf(
      "  longest event-loop stall: %lld ms from the last byte to the proven file, %lld ms over the "
      "whole staging\n",
      static_cast<long long>(longestWhileHashing), static_cast<long long>(longest));
  std::printf("  the digest again alone: %lld ms, longest event-loop stall meanwhile %lld ms\n",
              static_cast<long long>(hashMs), static_cast<long long>(longestHashAlone));
  return staged.isEmpty() ? 1 : 0;
}
