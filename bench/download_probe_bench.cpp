// The download probe against curl, both fetching the same 2 MiB warm-up and
// then 62 MiB on the same connection from the same measurement point of the
// testbed backend over TLS pinned to its certificate. Each takes the same
// span of the timed transfer, from its response to its last byte, in several
// paired samples (the order alternating within a pair); one line with both
// medians and the median of the pairs' ratios.

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/features/best_location/https_download_probe.h"
#include "app/services/speed_recovery.h"
#include "platform/async/wait.h"
#include "tests/app/services/support/testbed_backend.h"

using namespace tolvan;
using Json = nlohmann::ordered_json;

namespace {

// A lease as the app reserves one: the recovery key, its deadline and the proof that binds
// them to the device and region. Null, with the backend's answer printed, when it refuses.
Json lease(testing::TestbedBackend& backend, const std::string& device) {
  const std::string region = "fra";
  QByteArray raw(32, Qt::Uninitialized);
  QRandomGenerator::system()->generate(raw.begin(), raw.end());
  const std::string key = raw.toHex().toStdString();
  const std::int64_t notAfter = static_cast<std::int64_t>(std::time(nullptr)) + 120;
  const auto answer = backend.request(
      "POST", "/speed-check/recoverable-lease-v1",
      {{"device_id", device},
       {"region", region},
       {"recovery_key", key},
       {"recovery_not_after", notAfter},
       {"recovery_id", services::SpeedRecoveryJournal::proofId(device, region, notAfter, key)}});
  const Json data = answer.body.is_object() ? answer.body.value("data", Json()) : Json();
  if (answer.status == 200 && data.is_object() && data.value("url", Json()).is_string() &&
      data.value("token", Json()).is_string() && data.value("certificate_pem", Json()).is_string())
    return data;
  std::fprintf(stderr, "download_probe: the backend refused the lease for %s: status %d, %s\n",
               device.c_str(), answer.status, answer.body.dump().c_str());
  return Json();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// CPU nanoseconds so far of each thread of this process, by thread id, with its name.
struct ThreadCpu {
  std::string name;
  double ns = 0;
};
std::map<std::string, ThreadCpu> threadCpu() {
  std::map<std::string, ThreadCpu> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ThreadCpu t;
    std::getline(std::ifstream(task.path() / "comm"), t.name);
    std::ifstream(task.path() / "schedstat") >> t.ns;
    out[task.path().filename().string()] = t;
  }
  return out;
}

std::string deviceNumber(int n) {
  char id[33];
  std::snprintf(id, sizeof id, "%032d", n);
  return id;
}

// curl on a lease of its own: the warm-up, then the timed count on the same connection. Its
// rate over the timed transfer from its first response byte to its last; 0 when it failed.
double curlMbps(testing::TestbedBackend& backend, const std::string& device, const QString& dir) {
  const Json grant = lease(backend, device);
  if (grant.is_null()) return 0;
  const QString pem = dir + QStringLiteral("/point.pem");
  {
    QFile f(pem);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
    f.write(QByteArray::fromStdString(grant["certificate_pem"].get<std::string>()));
  }
  using Probe = best_location::HttpsDownloadProbe;
  const std::string base = grant["url"].get<std::string>() + "/download?bytes=";
  QProcess curl;
  curl.start(QStringLiteral("curl"),
             {QStringLiteral("-sSf"), QStringLiteral("--cacert"), pem, QStringLiteral("-H"),
              QString::fromStdString("Authorization: Bearer " + grant["token"].get<std::string>()),
              QStringLiteral("-w"),
              QStringLiteral("%{size_download} %{time_starttransfer} %{time_total}\n"),
              QStringLiteral("-o"), QStringLiteral("/dev/null"),
              QString::fromStdString(base + std::to_string(Probe::warmupBytes)),
              QStringLiteral("-o"), QStringLiteral("/dev/null"),
              QString::fromStdString(base + std::to_string(Probe::timedBytes))});
  if (!curl.waitForFinished(120'000) || curl.exitStatus() != QProcess::NormalExit ||
      curl.exitCode() != 0) {
    std::fprintf(stderr, "download_probe: curl failed on the point (exit %d): %s\n",
                 curl.exitCode(), curl.readAllStandardError().constData());
    return 0;
  }
  // One line a transfer; the timed one is the last.
  const QList<QByteArray> lines = curl.readAllStandardOutput().trimmed().split('\n');
  const QList<QByteArray> f = lines.last().simplified().split(' ');
  if (lines.size() != 2 || f.size() != 3) return 0;
  const double bytes = f[0].toDouble(), first = f[1].toDouble(), last = f[2].toDouble();
  if (bytes != double(Probe::timedBytes) || last <= first) return 0;
  return bytes * 8.0 / ((last - first) * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  testing::TestbedBackend::Options options;
  options.speedPoints = {"auto"};
  testing::TestbedBackend backend(options);
  QTemporaryDir dir;

  // The probe on a lease of its own device each time; the lease stays with the server.
  std::string probeDevice;
  best_location::HttpsDownloadProbe::Operations ops;
  ops.reserve = [&backend, &probeDevice](
                    QString, QString,
                    std::shared_ptr<http::CancelToken>) -> async::Task<http::Json> {
    co_return http::Json::parse(lease(backend, probeDevice).dump());
  };
  ops.reserveAlternative = [](QString, QString, std::shared_ptr<http::CancelToken>, QString,
                              QString) -> async::Task<http::Json> { co_return http::Json(); };
  ops.release = [](QString, QString) -> async::Task<void> { co_return; };
  ops.deviceId = []() -> async::Task<QString> { co_return QStringLiteral("bench"); };
  ops.hasTime = [](qint64) { return true; };
  best_location::HttpsDownloadProbe probe(ops, {});
  models::VpnPackage package;
  package.id = "p-fra";
  package.location = "fra";
  std::optional<std::string> probeError;
  // Each thread's CPU over the timed transfers, from their start to their last progress
  // report (the point's client, and any thread of it, is gone when the release is reported).
  std::map<std::string, ThreadCpu> before, last;
  std::map<std::string, double> busy;
  std::chrono::steady_clock::time_point started, lastAt;
  double timedWall = 0;
  const best_location::DownloadProgress watch = [&](best_location::DownloadStage stage,
                                                    std::int64_t bytes, std::chrono::microseconds) {
    if (stage == best_location::DownloadStage::downloading) {
      (bytes == 0 ? before : last) = threadCpu();
      (bytes == 0 ? started : lastAt) = std::chrono::steady_clock::now();
    } else if (stage == best_location::DownloadStage::releasing && !last.empty()) {
      timedWall += std::chrono::duration<double>(lastAt - started).count();
      for (const auto& [tid, t] : last) {
        const auto was = before.find(tid);
        busy[t.name] += t.ns - (was != before.end() ? was->second.ns : 0);
      }
      last.clear();
    }
  };
  const auto probeMbps = [&]() -> double {
    const best_location::DownloadMeasurement m = async::waitFor(probe.measure(package, watch));
    // On loopback the sample may end under the probe's half-second floor ("short_sample"): the
    // rate still counts here.
    if (m.error) probeError = m.error;
    if (m.error && *m.error != "short_sample") return 0;
    return m.elapsed.count() > 0 ? double(m.bytes) * 8.0 / double(m.elapsed.count()) : 0.0;
  };

  std::vector<double> ours, theirs, ratios;
  for (int i = 0; i < pairs; ++i) {
    probeDevice = deviceNumber(2 * i + 2);
    double p = 0, c = 0;
    if (i % 2 == 0) {
      c = curlMbps(backend, deviceNumber(2 * i + 1), dir.path());
      p = probeMbps();
    } else {
      p = probeMbps();
      c = curlMbps(backend, deviceNumber(2 * i + 1), dir.path());
    }
    if (p <= 0 || c <= 0) {
      std::fprintf(stderr, "download_probe: sample %d failed (probe %.1f, curl %.1f, probe: %s)\n",
                   i + 1, p, c, probeError ? probeError->c_str() : "measured");
      return 1;
    }
    ours.push_back(p);
    theirs.push_back(c);
    ratios.push_back(p / c);
  }
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf(
      "download_probe %.1f Mbit/s, curl %.1f Mbit/s (medians of %d paired samples, each from the "
      "response to the last byte after a warm-up on the same connection), ratio %.2f (pairs %.2f "
      "to %.2f)%s\n",
      median(ours), median(theirs), pairs, median(ratios), *low, *high,
      probeError ? (" (probe: " + *probeError + ")").c_str() : "");
  std::vector<std::pair<double, std::string>> threads;
  for (const auto& [name, ns] : busy) threads.emplace_back(ns, name);
  std::sort(threads.rbegin(), threads.rend());
  std::string shares;
  for (std::size_t i = 0; i < std::min<std::size_t>(3, threads.size()); ++i)
    shares += (i ? ", " : "") + threads[i].second + " " +
              std::to_string(int(100 * threads[i].first / 1e9 / std::max(timedWall, 1e-9))) + "%";
  std::printf("  the probe's busiest threads over its timed transfers (of one core): %s\n",
              shares.c_str());
  return 0;
}
