// Measures a catalogue the way the change-location page's picker does and
// prints each country's round-trip label as one JSON line; then one line per
// extra host with the direct probe's failure; then the best-location test's
// ranking of the same catalogue, measured afresh with the page's own probe,
// with the monotonic time it started at. Run inside the client namespace of
// the round-trip road test.
//
//   rtt_road_probe <catalogue.json> <extra-host> <ca.pem>...

#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/features/best_location/best_location_controller.h"
#include "app/features/best_location/https_location_probe.h"
#include "app/features/best_location/picker_rtt_refresher.h"
#include "app/localization/translations.h"
#include "app/features/best_location/location_picker.h"
#include "app/services/location_rtt_cache.h"
#include "app/services/preferences_store.h"
#include "app/services/shared_preferences.h"
#include "platform/async/wait.h"
#include "tests/support/wait_until.h"

using namespace tolvan;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 4) return 2;
  // The test CAs beside the system's roots, as the program adds its own.
  auto tls = QSslConfiguration::defaultConfiguration();
  for (int i = 3; i < argc; ++i) {
    QFile ca(QString::fromLocal8Bit(argv[i]));
    if (!ca.open(QIODevice::ReadOnly)) return 3;
    tls.addCaCertificates(QSslCertificate::fromData(ca.readAll()));
  }
  QSslConfiguration::setDefaultConfiguration(tls);
  // A step that never ends fails the probe (its test reads the reason) rather than hanging it.
  async::setWaitDeadline(test::kEventDeadline);
  async::waitFor(app::Translations::instance().initialize(QString("en")));
  app::PreferencesStore::setInstance(std::make_unique<app::InMemoryPreferencesStore>());
  services::RttVantage::read = [](std::optional<QString>) -> async::Task<services::RttVantage> {
    co_return services::RttVantage{QStringLiteral("road"), false, std::nullopt};
  };

  QFile file(QString::fromLocal8Bit(argv[1]));
  if (!file.open(QIODevice::ReadOnly)) return 4;
  std::vector<models::VpnCountry> countries;
  for (const auto& c : nlohmann::json::parse(file.readAll().toStdString()))
    if (auto country = models::VpnCountry::fromJson(models::Json(c))) countries.push_back(*country);

  app::LocationPickerState picker;
  picker.rttLabelFor = [](const models::VpnCountry& c, const models::VpnCity* city) {
    return app::LocationPickerState::labelFor(c, city);
  };
  picker.probeFactory = [] { return best_location::PickerRttRefresher::stockProbe(); };
  bool measured = false;
  picker.onMeasured = [&] { measured = true; };
  picker.setCountries(countries);
  if (!QTest::qWaitFor([&] { return measured; }, test::kEventDeadlineMs)) {
    std::fprintf(stderr, "no measurement within the deadline\n");
    return 1;
  }
  for (const auto& row : picker.rows()) {
    const QVariantMap m = row.toMap();
    const QVariantMap rtt = m.value("rtt").toMap();
    nlohmann::json line{{"key", m.value("key").toString().toStdString()},
                        {"text", rtt.value("text").toString().toStdString()},
                        {"color", rtt.value("color").toString().toStdString()},
                        {"note", rtt.value("note").toBool()}};
    std::printf("%s\n", line.dump().c_str());
  }

  best_location::HttpsLocationProbe probe(1, std::chrono::seconds(3));
  models::VpnPackage extra;
  extra.id = "extra";
  extra.location = argv[2];
  extra.probeUrl = std::string("https://") + argv[2] + "/ping";
  const auto r = async::waitFor(probe.measure(extra));
  probe.close();
  nlohmann::json line{{"host", argv[2]},
                      {"answered", r.has_value()},
                      {"failure", probe.lastFailure().toStdString()}};
  std::printf("%s\n", line.dump().c_str());

  best_location::BestLocationController::Inputs in;
  in.countries = countries;
  in.probe = std::make_shared<best_location::HttpsLocationProbe>();
  in.isCurrent = [] { return true; };
  best_location::BestLocationController controller(std::move(in));
  const double startedAt =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  async::waitFor(controller.start(false));
  nlohmann::json ranked = nlohmann::json::array();
  for (const auto& e : controller.outcome().entries)
    ranked.push_back(
        {{"id", e.package.id}, {"ms", e.latency ? nlohmann::json(e.ms()) : nlohmann::json()}});
  nlohmann::json best{{"phase", best_location::phaseName(controller.phase()).toStdString()},
                      {"started_at", startedAt},
                      {"ranked", ranked}};
  std::printf("%s\n", best.dump().c_str());
  std::fflush(stdout);
  return 0;
}
