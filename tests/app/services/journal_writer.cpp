// A writer for the crash tests, killed with SIGKILL at random moments:
//   journal_writer journal <folder>          appends large lines straight to the journal
//   journal_writer pipeline <folder> <base>  records events that are delivered at once
//   journal_writer drain <folder> <base>     delivers what is left, then prints "drained"
// Each id or sequence number is printed once its write is done.

#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUuid>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/services/api_deployment.h"
#include "app/services/api_endpoint.h"
#include "app/services/diagnostic_event_journal.h"
#include "app/services/trial_offer_analytics.h"

using namespace tolvan;
using services::TrialOfferAnalytics;

namespace {

void print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

async::Task<> pipeline(bool drain) {
  if (drain) {
    for (int i = 0; i < 20; ++i) co_await TrialOfferAnalytics::flushNow(std::chrono::seconds(10));
    print("drained");
    QCoreApplication::exit(0);
    co_return;
  }
  const std::string run = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
  for (int i = 0;; ++i) {
    const std::string seq = run + "-" + std::to_string(i);
    nlohmann::ordered_json props = nlohmann::ordered_json::object();
    props["seq"] = seq;
    const std::string name = "crash_event";
    co_await TrialOfferAnalytics::recordAnywhere(name, std::move(props));
    co_await TrialOfferAnalytics::settle();
    print(seq);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const QString folder = QString::fromLocal8Bit(argv[2]);
  if (mode == "journal") {
    const auto journal = services::DiagnosticEventJournal::openAt(folder);
    const std::string pad(512 * 1024, 'p');
    for (;;) {
      const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
      journal.append("crash", nlohmann::ordered_json{{"event_id", id}, {"pad", pad}}.dump());
      print(id);
    }
  }
  if (argc < 5) return 2;
  QFile ca(QString::fromLocal8Bit(argv[4]));
  if (!ca.open(QIODevice::ReadOnly)) return 3;
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.addCaCertificates(QSslCertificate::fromData(ca.readAll()));
  QSslConfiguration::setDefaultConfiguration(config);
  services::ApiDeployment::current().baseOverride = QStringList{QString::fromLocal8Bit(argv[3])};
  services::ApiEndpoint::resetForTesting();
  TrialOfferAnalytics::journalFolder = folder;
  TrialOfferAnalytics::deliveryCoalesce = std::chrono::milliseconds(0);
  async::detach(pipeline(mode == "drain"));
  return app.exec();
}
