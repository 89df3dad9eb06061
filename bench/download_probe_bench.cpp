// The download probe against curl, both fetching the same 62 MiB from the
// same measurement point of the testbed backend over TLS pinned to its
// certificate; one line with both speeds and their ratio.

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <cstdio>
#include <ctime>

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

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  testing::TestbedBackend::Options options;
  options.speedPoints = {"auto"};
  testing::TestbedBackend backend(options);

  // curl: one timed fetch of the same size from a lease of its own.
  const Json curlLease = lease(backend, "00000000000000000000000000000001");
  if (curlLease.is_null()) return 1;
  QTemporaryDir dir;
  const QString pem = dir.filePath(QStringLiteral("point.pem"));
  {
    QFile f(pem);
    if (!f.open(QIODevice::WriteOnly)) return 1;
    f.write(QByteArray::fromStdString(curlLease["certificate_pem"].get<std::string>()));
  }
  QProcess curl;
  curl.start(
      QStringLiteral("curl"),
      {QStringLiteral("-sSf"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
       QStringLiteral("--cacert"), pem, QStringLiteral("-H"),
       QString::fromStdString("Authorization: Bearer " + curlLease["token"].get<std::string>()),
       QStringLiteral("-w"), QStringLiteral("%{speed_download}"),
       QString::fromStdString(curlLease["url"].get<std::string>() + "/download?bytes=65011712")});
  if (!curl.waitForFinished(120'000) || curl.exitStatus() != QProcess::NormalExit ||
      curl.exitCode() != 0) {
    std::fprintf(stderr, "download_probe: curl failed on the point (exit %d): %s\n",
                 curl.exitCode(), curl.readAllStandardError().constData());
    return 1;
  }
  const double curlMbps = curl.readAllStandardOutput().trimmed().toDouble() * 8.0 / 1e6;

  // The probe: the same point through its own lease; the lease stays with the server.
  best_location::HttpsDownloadProbe::Operations ops;
  ops.reserve = [&backend](QString, QString,
                           std::shared_ptr<http::CancelToken>) -> async::Task<http::Json> {
    co_return http::Json::parse(lease(backend, "00000000000000000000000000000002").dump());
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
  const best_location::DownloadMeasurement m = async::waitFor(probe.measure(package, {}));
  // On loopback the sample may end under the probe's half-second floor ("short_sample"): the
  // rate still counts here.
  const double probeMbps =
      m.elapsed.count() > 0 ? double(m.bytes) * 8.0 / double(m.elapsed.count()) : 0.0;
  const bool measured = !m.error || *m.error == "short_sample";
  std::printf("download_probe %.1f Mbit/s, curl %.1f Mbit/s, ratio %.2f%s\n", probeMbps, curlMbps,
              curlMbps > 0 ? probeMbps / curlMbps : 0.0,
              m.error ? (" (probe: " + *m.error + ")").c_str() : "");
  return measured ? 0 : 1;
}
