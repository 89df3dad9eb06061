// Places one order against a testbed backend and waits for its answer; the
// restart test kills it while the request is out.
//
//   order_writer <api base> <ca.pem> <access token> <keys folder> <pricing id>

#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <cstdio>

#include "app/services/api_deployment.h"
#include "app/services/api_endpoint.h"
#include "app/services/checkout_keys.h"
#include "app/services/my_api.h"

using namespace tolvan;

async::Task<> run(QString pricingId) {
  auto placing =
      services::MyAPI::createOrder(pricingId, QStringLiteral("EUR"), QStringLiteral("card"),
                                   QStringLiteral("7"), {}, std::nullopt);
  const auto result = co_await std::move(placing);
  std::printf("%s\n", result.isSuccess() ? "ordered" : "failed");
  std::fflush(stdout);
  QCoreApplication::exit(0);
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 6) return 2;
  QFile ca(QString::fromLocal8Bit(argv[2]));
  if (!ca.open(QIODevice::ReadOnly)) return 3;
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.addCaCertificates(QSslCertificate::fromData(ca.readAll()));
  QSslConfiguration::setDefaultConfiguration(config);
  services::ApiDeployment::current().baseOverride = QStringList{QString::fromLocal8Bit(argv[1])};
  services::ApiEndpoint::resetForTesting();
  services::MyAPI::accessToken = QString::fromLocal8Bit(argv[3]);
  services::MyAPI::accountRevision().setValue(1);
  const QString keys = QString::fromLocal8Bit(argv[4]);
  services::CheckoutKeys::folder = [keys]() -> std::optional<QString> { return keys; };
  async::detach(run(QString::fromLocal8Bit(argv[5])));
  return app.exec();
}
